// The linear congruential and named-pipe generator methods.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/err.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {
namespace {

// The sequence as stated: s = s * 22695477 + 1 (mod 2^64), byte = bits 16..23.
std::string lcg_reference(uint64_t s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    s = s * 0x15A4E35u + 1u;
    out.push_back(static_cast<char>((s >> 16) & 0xFF));
  }
  return out;
}

TEST(RandCrand, SequenceSeedAndCleanup) {
  const RAND_METHOD* m = RAND_crand();
  unsigned char seed = 0x05;
  ASSERT_EQ(m->seed(&seed, 99), 1);
  unsigned char b[12];
  ASSERT_EQ(m->bytes(b, 1), 1);
  EXPECT_EQ(b[0], 0xC3);
  // A second call continues the same sequence.
  ASSERT_EQ(m->bytes(b + 1, 11), 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 12), lcg_reference(5, 12));
  // Cleanup restarts from state 0.
  ASSERT_EQ(m->cleanup(), 1);
  ASSERT_EQ(m->bytes(b, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), lcg_reference(0, 3));
  EXPECT_EQ(m->seed(nullptr, 1), 0);
}

TEST(RandCrand, IsPseudoThroughTheService) {
  const RAND_METHOD* saved = RAND_get_rand_method();
  RAND_set_rand_method(RAND_crand());
  EXPECT_EQ(RAND_is_pseudo(), 1);
  unsigned char seed = 0x05, b = 0;
  EXPECT_EQ(RAND_seed(&seed, 1), 1);
  EXPECT_EQ(RAND_bytes(&b, 1), 1);
  EXPECT_EQ(b, 0xC3);
  RAND_set_rand_method(saved);
}

class RandPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorna_pipe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    m_ = RAND_dev_rand();
    m_->cleanup();
    ERR_clear_error();
  }
  void TearDown() override {
    m_->cleanup();
    std::system(("rm -rf " + dir_).c_str());
    ERR_clear_error();
  }
  std::string fifo(const std::string& name) {
    std::string p = dir_ + "/" + name;
    EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  // Opens the FIFO for writing once a reader appears and writes `data`.
  static std::thread writer(const std::string& path, std::string data) {
    return std::thread([path, data] {
      int fd = open(path.c_str(), O_WRONLY);
      if (fd >= 0) {
        (void)!write(fd, data.data(), data.size());
        close(fd);
      }
    });
  }
  std::string dir_;
  const RAND_METHOD* m_ = nullptr;
};

TEST_F(RandPipe, SeedRulesBesideWriterThread) {
  std::string longer = fifo("a_much_longer_fifo_name");
  std::string shorter = fifo("s");
  std::string missing = dir_ + "/missing";
  unsigned char b[4];
  EXPECT_EQ(m_->bytes(b, 4), 0);  // no path: nothing, no error
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(m_->seed(missing.data(), 0), 0);
  EXPECT_EQ(m_->seed(longer.data(), 0), 1);
  EXPECT_EQ(m_->seed(shorter.data(), 0), 0);  // one path at a time
  EXPECT_EQ(m_->cleanup(), 1);
  EXPECT_EQ(m_->seed(shorter.data(), 0), 1);
  // The shorter path is used exactly: the write to it is what is read.
  std::thread w = writer(shorter, "wxyz");
  EXPECT_EQ(m_->bytes(b, 4), 4);
  w.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "wxyz");
}

TEST_F(RandPipe, ReadFailuresBesideWriterThreads) {
  std::string regular = dir_ + "/regular";
  ASSERT_EQ(std::system(("echo 0123456789 > " + regular).c_str()), 0);
  unsigned char b[16];
  ASSERT_EQ(m_->seed(regular.data(), 0), 1);
  EXPECT_EQ(m_->bytes(b, 8), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(69, 101, 101));

  // A short write fails the read, and the path stays set for the next one.
  m_->cleanup();
  std::string p = fifo("short");
  ASSERT_EQ(m_->seed(p.data(), 0), 1);
  std::thread w = writer(p, "abc");
  int r = m_->bytes(b, 16);
  w.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 2);
  std::thread w2 = writer(p, std::string(16, 'k'));
  EXPECT_EQ(m_->bytes(b, 16), 16);
  w2.join();
}

// The read waits 10 seconds for a writer: run by the "slow" test label only.
TEST_F(RandPipe, DISABLED_TimeOutWithoutWriter) {
  std::string p = fifo("idle");
  ASSERT_EQ(m_->seed(p.data(), 0), 1);
  unsigned char b[8];
  EXPECT_EQ(m_->bytes(b, 8), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(69, 101, 2));
}

}  // namespace
}  // namespace vorna
