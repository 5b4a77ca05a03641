/*
 * Exercises the replaceable allocation functions and the leak tracker that records debug
 * allocations. The fixture saves the installed functions before a test and puts them back
 * afterwards, because both they and the tracker state are process-wide. Tests either install
 * counting functions and check how often they ran, or switch recording on, allocate with made-up
 * file names and lines, and compare what the leak callbacks and reports give back.
 */
#include "core/mem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/bio.hpp"

namespace vorna {

namespace {
// Shared by the counting functions and by the leak callbacks, which are lambdas without captures
// and so need globals to hand their results back. SetUp zeroes them.
int n_malloc = 0, n_realloc = 0, n_free = 0;
void* count_malloc(size_t n) {
  n_malloc++;
  return std::malloc(n);
}
void* count_realloc(void* p, size_t n) {
  n_realloc++;
  return std::realloc(p, n);
}
void count_free(void* p) {
  n_free++;
  std::free(p);
}

class MemHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    CRYPTO_get_mem_functions(&m_, &r_, &f_);
    CRYPTO_get_locked_mem_functions(&lm_, &lf_);
    n_malloc = n_realloc = n_free = 0;
  }
  void TearDown() override {
    CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_OFF);
    ::BIO* sink = ::BIO_new(BIO_s_mem());
    vorna::CRYPTO_mem_leaks(sink);  // drops whatever a failed test left
    ::BIO_free(sink);
    // The locked pair must be restored second: setting the ordinary functions also installs them
    // as the locked pair, which would overwrite a pair restored earlier.
    CRYPTO_set_mem_functions(m_, r_, f_);
    CRYPTO_set_locked_mem_functions(lm_, lf_);
  }
  static std::string text(::BIO* b) {
    char* p = nullptr;
    long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    // The length comes from the BIO, since its data carries no terminator; the copy stays valid
    // after the BIO is freed.
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
  }
  CRYPTO_malloc_fn m_, lm_;
  CRYPTO_realloc_fn r_;
  CRYPTO_free_fn f_, lf_;
};
}  // namespace

TEST_F(MemHooks, SettersNeedEveryArgument) {
  // One null argument rejects the whole call, so the valid malloc and free beside it are not
  // installed either.
  CRYPTO_set_mem_functions(count_malloc, nullptr, count_free);
  CRYPTO_malloc_fn m;
  CRYPTO_realloc_fn r;
  CRYPTO_free_fn f;
  CRYPTO_get_mem_functions(&m, &r, &f);
  EXPECT_EQ(m, m_);
  EXPECT_EQ(f, f_);
  CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free);
  CRYPTO_get_mem_functions(&m, &r, &f);
  EXPECT_EQ(m, count_malloc);
  EXPECT_EQ(r, count_realloc);
  CRYPTO_malloc_fn lm;
  CRYPTO_free_fn lf;
  CRYPTO_get_locked_mem_functions(&lm, &lf);  // installed as the locked pair too
  EXPECT_EQ(lm, count_malloc);
  EXPECT_EQ(lf, count_free);
  CRYPTO_set_locked_mem_functions(nullptr, std::free);
  CRYPTO_get_locked_mem_functions(&lm, &lf);
  EXPECT_EQ(lm, count_malloc);

  void* p = CRYPTO_malloc(8);
  p = CRYPTO_realloc(p, 16);
  CRYPTO_free(p);
  p = CRYPTO_malloc_locked(4);
  CRYPTO_free_locked(p);
  p = CRYPTO_remalloc(CRYPTO_malloc(1), 32);
  CRYPTO_free(p);
  // The mallocs are 8, 4 and 1 bytes plus the 32-byte block from remalloc. Remalloc also frees its
  // old block, which makes four frees and leaves the realloc count at 1.
  EXPECT_EQ(n_malloc, 4);
  EXPECT_EQ(n_realloc, 1);
  EXPECT_EQ(n_free, 4);
  CRYPTO_malloc_close();
}

TEST_F(MemHooks, TrackerModes) {
  struct Step {
    int mode;
    // The return value expected from the call, which is the state before it. Mode 1 leads from 0
    // to 3, mode 3 lowers that to 1 and mode 2 raises it to 3 again. Modes 2 and 3 leave state 0
    // alone, and the unknown mode 7 changes nothing.
    int before;
  } steps[] = {{2, 0}, {0, 0}, {1, 0}, {3, 3}, {2, 1}, {7, 3}, {0, 3}, {3, 0}};
  EXPECT_EQ(CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_OFF), 0);
  for (const Step& s : steps) EXPECT_EQ(CRYPTO_mem_ctrl(s.mode), s.before) << s.mode;
  EXPECT_EQ(CRYPTO_mem_ctrl(0), 0);
}

TEST_F(MemHooks, LeakReport) {
  CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_ON);
  void* a = CRYPTO_dbg_malloc(10, "a.c", 11);
  void* b = CRYPTO_dbg_malloc(20, "b.c", 22);
  void* c = CRYPTO_dbg_malloc(5, "c.c", 33);
  ASSERT_TRUE(a && b && c);
  CRYPTO_dbg_free(c);
  // The counting functions are not installed here, so n_malloc holds just the sum of the reported
  // sizes: 10 + 20, without the freed c.
  CRYPTO_mem_leaks_cb([](unsigned long, const char*, int, int num, void*) { n_malloc += num; });
  EXPECT_EQ(n_malloc, 30);
  ::BIO* st = ::BIO_new(BIO_s_mem());
  vorna::CRYPTO_mem_stats(st);
  EXPECT_NE(text(st).find("num_items             = 2\n"), std::string::npos);
  ::BIO_free(st);

  ::BIO* out = ::BIO_new(BIO_s_mem());
  vorna::CRYPTO_mem_leaks(out);
  char line[128];
  std::string expect;
  std::snprintf(line, sizeof line, "%5lu file=a.c, line=11, number=10, address=%08lX\n", 0UL,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
  expect += line;
  std::snprintf(line, sizeof line, "%5lu file=b.c, line=22, number=20, address=%08lX\n", 1UL,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b)));
  expect += line;
  expect += "30 bytes leaked in 2 chunks\n";
  std::string got = text(out);
  // The order numbers count every recorded allocation since load; compare
  // from the file field on.
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 3);
  std::istringstream gs(got), es(expect);
  for (std::string g, e; std::getline(gs, g) && std::getline(es, e);) {
    // The summary line has no file field and is compared whole.
    auto cut = [](const std::string& s) { return s.find(" file=") != std::string::npos ? s.substr(s.find(" file=")) : s; };
    EXPECT_EQ(cut(g), cut(e));
  }
  ::BIO_free(out);
  // The report released the blocks and the table: a second one is empty.
  out = ::BIO_new(BIO_s_mem());
  vorna::CRYPTO_mem_leaks(out);
  EXPECT_EQ(text(out), "");
  ::BIO_free(out);
}

TEST_F(MemHooks, RecordsFollowTheirBlocks) {
  CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_ON);
  // Shrinking: the later wipe covers only the new size (ASan checks).
  void* p = CRYPTO_dbg_malloc(4096, "x.c", 1);
  ASSERT_NE(p, nullptr);
  // The record takes the new size but keeps the place of the first allocation, so the report
  // further down expects line=1 with number=8.
  p = CRYPTO_dbg_realloc(p, 8, "x.c", 2);
  ASSERT_NE(p, nullptr);
  CRYPTO_mem_leaks_cb([](unsigned long, const char*, int, int num, void*) { n_malloc = num; });
  EXPECT_EQ(n_malloc, 8);
  // Released after recording was switched off: the record goes too, so the
  // report cannot touch freed memory.
  void* q = CRYPTO_dbg_malloc(16, "y.c", 3);
  CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_DISABLE);
  CRYPTO_dbg_free(q);
  void* untracked = CRYPTO_dbg_malloc(16, "z.c", 4);
  CRYPTO_dbg_free(untracked);
  CRYPTO_mem_leaks_cb([](unsigned long, const char*, int, int, void*) { n_free++; });
  // Only p is left: q lost its record when freed, and the block allocated while recording was
  // disabled never had one.
  EXPECT_EQ(n_free, 1);
  char tmp[] = "/tmp/vorna_leaks_XXXXXX";
  FILE* fp = fdopen(mkstemp(tmp), "w+");
  ASSERT_NE(fp, nullptr);
  vorna::CRYPTO_mem_leaks_fp(fp);
  std::rewind(fp);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  EXPECT_NE(std::strstr(line, " file=x.c, line=1, number=8, address="), nullptr);
  ASSERT_NE(std::fgets(line, sizeof line, fp), nullptr);
  EXPECT_STREQ(line, "8 bytes leaked in 1 chunks\n");
  std::fclose(fp);  // still open after the report: the stream did not own it
  std::remove(tmp);
}

TEST_F(MemHooks, RemallocAndLeakSettings) {
  CRYPTO_mem_ctrl(CRYPTO_MEM_CHECK_ON);
  void* p = CRYPTO_dbg_malloc(3, "r.c", 1);
  p = CRYPTO_dbg_remalloc(p, 7, "r.c", 2);
  // Packs line and size into one number: 2 * 100 + 7 = 207. Unlike realloc, remalloc leaves a
  // record with the line of its own call, and the 3-byte block's record is gone.
  CRYPTO_mem_leaks_cb([](unsigned long, const char*, int line, int num, void*) { n_malloc += line * 100 + num; });
  EXPECT_EQ(n_malloc, 207);
  CRYPTO_dbg_free(p);
  EXPECT_EQ(CRYPTO_dbg_malloc(-1, "r.c", 3), nullptr);
  HVX_set_leaks_file("/tmp/leaks.txt");
  HVX_set_leaks_file(nullptr);
  HVX_set_leaks_fp(stderr);
  HVX_set_leaks_fp(nullptr);
}

}  // namespace vorna
