// Key files through the path layer: never written through a link planted at
// their name, private whatever the umask, close-on-exec, refused when they
// are no regular file, and no copy of their bytes left in freed stream
// buffers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "core/bio.hpp"
#include "core/buffer.hpp"
#include "tests/core/path_fixture.hpp"
#include "core/err.hpp"
#include "core/path.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {

namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::slurp;
using test::spit;
class KeyFile : public test::TempDirTest {};

const char kSecret[] = "0123456789abcdef-key-bytes";

struct Writer {
  const char* name;
  // Writes kSecret to dst; 1 on success.
  int (*write)(const std::string& dir, const std::string& dst);
};

const Writer kWriters[] = {
    {"CADB_write_file", [](const std::string&, const std::string& dst) {
       return CADB_write_file(dst.c_str(), kSecret, sizeof kSecret) == static_cast<int>(sizeof kSecret) ? 1 : 0;
     }},
    {"BUFFER_write_file", [](const std::string&, const std::string& dst) {
       BUFFER* b = BUFFER_fill(kSecret, sizeof kSecret);
       const int n = BUFFER_write_file(dst.c_str(), b);
       BUFFER_free(b);
       return n == static_cast<int>(sizeof kSecret) ? 1 : 0;
     }},
    {"CADB_copy_file", [](const std::string& dir, const std::string& dst) {
       const std::string src = dir + "/copy-source";
       spit(src, std::string(kSecret, sizeof kSecret));
       return CADB_copy_file(src.c_str(), dst.c_str(), 0);
     }},
};

}  // namespace

TEST_F(KeyFile, WritesNeverGoThroughALinkAtTheName) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    // A link to an existing file: the file keeps its bytes and its mode.
    spit(at("victim"), "victim's bytes");
    ::chmod(at("victim").c_str(), 0644);
    fs::create_symlink(at("victim"), at("key"));
    EXPECT_EQ(w.write(dir_, at("key")), 0);
    EXPECT_TRUE(fs::is_symlink(at("key")));
    EXPECT_EQ(slurp(at("victim")), "victim's bytes");
    EXPECT_EQ(mode_of(at("victim")), 0644u);
    // A dangling link: its target is not created.
    fs::remove(at("key"));
    fs::create_symlink(at("planted"), at("key"));
    EXPECT_EQ(w.write(dir_, at("key")), 0);
    EXPECT_FALSE(fs::exists(at("planted")));
    fs::remove(at("key"));
    fs::remove(at("victim"));
    CADB_clear_error();
  }
}

TEST_F(KeyFile, NewFilesAreOwnerOnlyWhateverTheUmask) {
  for (const Writer& w : kWriters) {
    for (mode_t um : {0000, 0022, 0077, 0277, 0777}) {
      SCOPED_TRACE(std::string(w.name) + " umask " + std::to_string(um));
      ::umask(um);
      ASSERT_EQ(w.write(dir_, at("new.key")), 1);
      ::umask(022);
      EXPECT_EQ(mode_of(at("new.key")), 0600u);
      EXPECT_EQ(slurp(at("new.key")), std::string(kSecret, sizeof kSecret));
      fs::remove(at("new.key"));
    }
    // An existing file is truncated in place and keeps its mode.
    spit(at("old.key"), std::string(500, 'x'));
    ::chmod(at("old.key").c_str(), 0640);
    ASSERT_EQ(w.write(dir_, at("old.key")), 1);
    EXPECT_EQ(mode_of(at("old.key")), 0640u);
    EXPECT_EQ(slurp(at("old.key")), std::string(kSecret, sizeof kSecret));
    fs::remove(at("old.key"));
  }
}

TEST_F(KeyFile, EveryDescriptorIsCloseOnExec) {
  spit(at("f"), "abc");
  auto cloexec = [](::BIO* b) {
    FILE* fp = nullptr;
    ::BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &fp);
    const bool set = fp != nullptr && (::fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC) != 0;
    ::BIO_free(b);
    return set;
  };
  for (const char* mode : {"rb", "wb", "r+b"}) {
    SCOPED_TRACE(mode);
    ::BIO* b = BIO_open(at("f").c_str(), mode);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(cloexec(b));
  }
  for (const char* mode : {"r", "w", "a+"}) {
    SCOPED_TRACE(mode);
    ::BIO* b = BIO_new_file(at("f").c_str(), mode);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(cloexec(b));
  }
  ::BIO* b = ::BIO_new(BIO_s_file());
  ASSERT_GT(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(at("f").c_str())), 0);
  EXPECT_TRUE(cloexec(b));
}

// The reads run on a watch thread: a read that blocks fails the test instead
// of hanging it.
TEST_F(KeyFile, FifoAndProcFilesFailAtOnceWatchedByAThread) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
  } cases[] = {{at("fifo")}, {"/proc/self/status"}, {"/dev/null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read_one = [&c] {
      unsigned char buf[4096];
      CADB_clear_error();
      const int n = CADB_read_file(c.path.c_str(), buf, sizeof buf);
      const int64_t last = ERR_get_last_error();
      BUFFER* b = BUFFER_read_file(c.path.c_str());
      const bool whole_failed = b == nullptr;
      BUFFER_free(b);
      CADB_clear_error();
      return n == -1 && last == LAST_ERROR_FILE_READ && whole_failed;
    };
    auto f = std::async(std::launch::async, read_one);
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the blocked reader before failing.
      int fd = ::open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "the read blocked";
      f.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    EXPECT_TRUE(f.get());
  }
}

TEST_F(KeyFile, NoCopyStaysInFreedStreamBuffers) {
  unsigned char secret[100];
  for (int i = 0; i < 100; ++i) secret[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
  test::WipeAllocator wa;
  ASSERT_EQ(CADB_write_file(at("k").c_str(), secret, 100), 100);
  BUFFER* b = BUFFER_read_file(at("k").c_str());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->length, 100);
  EXPECT_EQ(std::memcmp(b->data, secret, 100), 0);
  BUFFER_free(b);
  // Both streams buffered through the hooks, and every released block was
  // wiped first.
  size_t stream_buffers = 0;
  for (const auto& blk : wa.released()) stream_buffers += blk.size() == 4096;
  EXPECT_EQ(stream_buffers, 2u);
  EXPECT_EQ(wa.released_containing(secret, 100), 0u);
  EXPECT_EQ(wa.released_containing(secret, 16), 0u);
}

}  // namespace vorna
