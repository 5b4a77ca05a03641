/*
 * Checks how packed error codes become text and how queued entries are printed to a FILE, a path,
 * a BIO or a returned string. One helper queues three fixed entries and another builds the exact
 * text they must print as, so the different outputs are held to one expectation. Printing empties
 * the calling thread's queue, which is why the sample is queued again before the next output is
 * tried. The table test walks the built-in rows and reads their codes back through the public
 * lookups.
 */
#include "core/err_str.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/bio.hpp"
#include "core/err_str_tables.hpp"
#include "core/lock.hpp"

namespace vorna {

namespace {
// The error queue belongs to the thread and the test bodies share one thread, so entries left by
// one test would show up in the next. Clearing on both sides keeps a failed test from spoiling its
// neighbours.
class ErrText : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

std::string render(unsigned long e) {
  char buf[256];
  // The conversion to std::string copies the text before buf goes out of scope.
  return ERR_error_string(e, buf);
}

// A file that cannot be opened reads as an empty string, so a comparison with the sample text
// fails instead of the helper.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Queues three entries: one with a printable text, one without a file, one
// whose text is not marked printable.
void queue_sample() {
  ERR_put_error(13, 107, 144, "a_file", 12);
  // The pieces join to "extra data" and belong to the entry queued just before, so this call has
  // to come before the next ERR_put_error.
  ERR_add_error_data(2, "extra ", "data");
  ERR_put_error(32, 118, 101, nullptr, 0);
  ERR_put_error(7, 104, 66, "buffer", 3);
  // Seven bytes: six letters and the terminating 0. The block is handed over with
  // ERR_TXT_MALLOCED, so the queue releases it and the helper must not.
  char* hidden = static_cast<char*>(std::malloc(7));
  std::memcpy(hidden, "hidden", 7);
  // ERR_TXT_STRING is left out on purpose, so the printers must leave the text field empty
  // although data is attached.
  ERR_set_error_data(hidden, ERR_TXT_MALLOCED);
}

// The lines start with the id of the calling thread, so this must run on the thread that prints
// the queue. Function 104 of library 7 has no name in the tables and falls back to "func(104) ",
// while reason 66 is found among the shared reasons.
std::string sample_text() {
  std::string t = std::to_string(CRYPTO_thread_id());
  return t + ":error:0D06B090:asn1 encoding routines:ASN1_get_object:too long:a_file:12:extra data\n" + t +
         ":error:20076065:BIO routines:FILE_CTRL:bad fopen mode:NA:0:\n" + t +
         ":error:07068042:memory buffer routines:func(104) :CADB lib:buffer:3:\n";
}
}  // namespace

// A code holds the library in the top 8 bits, then 12 bits of function and 12 of reason: 13, 107,
// 144 are 0x0D, 0x06B, 0x090 and give 0D06B090. Parts without a table row print as a number, as
// the row for library 200 shows with the largest reason, 4095.
TEST_F(ErrText, RenderedExamples) {
  struct Case {
    unsigned long code;
    const char* text;
  } cases[] = {
      {0x07068042UL, "error:07068042:memory buffer routines:func(104) :CADB lib"},
      {ERR_PACK(13, 107, 144), "error:0D06B090:asn1 encoding routines:ASN1_get_object:too long"},
      {ERR_PACK(13, 223, 130), "error:0D0DF082:asn1 encoding routines:D2I_R3410PRIVATEKEY:invalid time format"},
      {ERR_PACK(32, 118, 101), "error:20076065:BIO routines:FILE_CTRL:bad fopen mode"},
      {ERR_PACK(2, 1, 2), "error:02001002:system library:fopen:system lib"},
      {ERR_PACK(8, 103, 101), "error:08067065:object identifier routines:OBJ_nid2obj:unknown nid"},
      {ERR_PACK(15, 101, 33), "error:0F065021:CRYPTO routines:CRYPTO_get_new_lockid:memory alloc failure"},
      {ERR_PACK(7, 100, 33), "error:07064021:memory buffer routines:BUF_MEM_grow:memory alloc failure"},
      {ERR_PACK(200, 5, 4095), "error:C8005FFF::lib(200) :func(5) :reason(4095)"},
      // Function 0 finds the library's own row.
      {ERR_PACK(88, 0, 88), "error:58000058:STRIBOG routines:STRIBOG routines:STRIBOG lib"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.code), c.text);
}

TEST_F(ErrText, LaterRowWinsAndSharedFallback) {
  // The library lookup ignores function and reason, so 1 and 1 here make no difference.
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(88, 1, 1)), "STRIBOG routines");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(32, 0, 0)), "BIO routines");
  EXPECT_EQ(ERR_lib_error_string(ERR_PACK(85, 0, 0)), nullptr);
  struct Case {
    int reason;
    const char* text;
  } shared[] = {{32, "BIO lib"},
                {4, "nested asn1 error"},
                {9, "missing asn1 eos"},
                {11, "self-testing error"},
                {12, "internal error"},
                {13, "invalid parameter"},
                {14, "illegal state"},
                {33, "memory alloc failure"},
                {35, "passed a null parameter"},
                {91, "GOSTR3413 lib"}};
  // Library 201 has no reasons of its own, so these texts can come only from the shared rows,
  // which are stored under library 0.
  for (const Case& c : shared) EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(201, 1, c.reason)), c.text) << c.reason;
  // A library's own reason comes before the shared one.
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(8, 0, 100)), "malloc failure");
  // Reason 100 has a text under library 8 but none among the shared rows, so another library gets
  // null and not a neighbour's text.
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(201, 0, 100)), nullptr);
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(13, 222, 1)), "D2I_R3410PARAMS");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(13, 245, 1)), "I2D_ECGOSTPUBLICKEY");
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(32, 120, 0)), nullptr);  // a gap in the table
}

// Every row is loaded under its library and readable back; of two rows with
// one code the later text stands. Row counts catch a dropped row.
TEST_F(ErrText, CoreTablesLoadedCompletely) {
  // Maps a table name to its library number and row count. The -1 marks the table whose rows
  // belong to different libraries, for which the library check is skipped.
  const std::map<std::string, std::pair<int, int>> expect = {
      {"ERR libraries", {-1, 49}}, {"ERR reasons", {0, 56}},     {"ERR functions", {2, 9}},
      {"ASN1 functions", {13, 194}}, {"ASN1 reasons", {13, 58}}, {"BIO functions", {32, 22}},
      {"BIO reasons", {32, 30}},   {"BUF functions", {7, 3}},    {"CRYPTO functions", {15, 3}},
      {"OBJ functions", {8, 5}},   {"OBJ reasons", {8, 2}},
  };
  size_t seen = 0;
  // The table list ends at a null name and a row list at error code 0.
  for (const ErrTable* t = err_core_tables; t->name != nullptr; t++, seen++) {
    SCOPED_TRACE(t->name);
    auto it = expect.find(t->name);
    ASSERT_NE(it, expect.end());
    std::map<unsigned long, const char*> last;
    int rows = 0;
    for (const ERR_STRING_DATA* r = t->rows; r->error != 0; r++, rows++) {
      if (it->second.first >= 0) {
        EXPECT_EQ(ERR_GET_LIB(r->error), it->second.first);
      }
      // Overwriting leaves the last text for a repeated code, which is the one the lookup must
      // return. The row counter still counts both rows.
      last[r->error] = r->string;
    }
    EXPECT_EQ(rows, it->second.second);
    for (auto [code, text] : last) {
      // The code's shape picks the lookup: a function number means a function name, a reason alone
      // means a reason text, and neither means a library name.
      bool is_func = ERR_GET_FUNC(code) != 0;
      const char* got = ERR_GET_REASON(code) == 0 && !is_func ? ERR_lib_error_string(code)
                        : is_func                            ? ERR_func_error_string(code)
                                                             : ERR_reason_error_string(code);
      EXPECT_STREQ(got, text) << std::hex << code;
    }
  }
  // A table missing from the list would not fail inside the loop, so the number of tables seen is
  // compared as well.
  EXPECT_EQ(seen, expect.size());
}

// With a null buffer the text goes to storage owned by the calling thread. A second call on the
// same thread returns the same address and overwrites the first text.
TEST_F(ErrText, OwnBufferIsPerThread) {
  char* mine = ERR_error_string(ERR_PACK(7, 100, 33), nullptr);
  EXPECT_EQ(ERR_error_string(ERR_PACK(13, 107, 144), nullptr), mine);
  std::string other_text;
  char* other = nullptr;
  std::thread th([&] {
    other = ERR_error_string(ERR_PACK(32, 118, 101), nullptr);
    // Copied while the thread still runs, since its buffer need not outlive it. After the join
    // only the address is compared, and the pointer is not followed.
    other_text = other;
  });
  th.join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(other_text, "error:20076065:BIO routines:FILE_CTRL:bad fopen mode");
  EXPECT_STREQ(mine, "error:0D06B090:asn1 encoding routines:ASN1_get_object:too long");
}

TEST_F(ErrText, PrintErrorsFpLineByLine) {
  char tmpl[] = "/tmp/vorna_err_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE* fp = std::fopen(tmpl, "w");
  queue_sample();
  // Qualified because FILE is a global type: argument-dependent lookup would also bring in a
  // global function of the same name.
  vorna::ERR_print_errors_fp(fp);
  // Closing flushes the buffered text, which has to be on disk before slurp reads it.
  std::fclose(fp);
  EXPECT_EQ(slurp(tmpl), sample_text());
  EXPECT_EQ(ERR_peek_error(), 0UL);  // emptied

  // NULL: standard error.
  queue_sample();
  ::testing::internal::CaptureStderr();
  vorna::ERR_print_errors_fp(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), sample_text());

  // The file printer writes the same lines, truncating the file first.
  queue_sample();
  vorna::ERR_print_errors_file(tmpl);
  EXPECT_EQ(slurp(tmpl), sample_text());
  EXPECT_EQ(ERR_peek_error(), 0UL);
  // No path, or one that cannot be opened: nothing printed, queue kept.
  ERR_put_error(7, 100, 33, "buffer", 165);
  vorna::ERR_print_errors_file(nullptr);
  vorna::ERR_print_errors_file("/nonexistent-dir/x");
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(7, 100, 33));
  std::remove(tmpl);
}

TEST_F(ErrText, PrintErrorsToStream) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  queue_sample();
  vorna::ERR_print_errors(b);
  char* p = nullptr;
  // The BIO hands out a pointer into its own memory and the length as the return value. The text
  // carries no terminating 0, so the string is built from both, before BIO_free.
  long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  EXPECT_EQ(std::string(p, static_cast<size_t>(n)), sample_text());
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ::BIO_free(b);
}

TEST_F(ErrText, GetErrorsRemovesState) {
  // Sets a last error with no entry queued, so the state exists while its queue is empty.
  ERR_set_last_error(LAST_ERROR_UNKNOWN_MODE);
  EXPECT_EQ(ERR_get_errors(), nullptr);  // empty queue
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);  // and the state went with it
  queue_sample();
  ERR_set_last_error(LAST_ERROR_NOT_VERIFIED);
  char* s = CADB_get_error_string();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), sample_text());
  // The returned string is a heap block that the caller must free.
  std::free(s);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
  ERR_put_error(7, 100, 33, "buffer", 165);
  s = ERR_get_errors();
  ASSERT_NE(s, nullptr);
  // Searches for the tail of the line only, so the thread id and code in front do not matter here.
  EXPECT_NE(std::strstr(s, ":BUF_MEM_grow:memory alloc failure:buffer:165:\n"), nullptr);
  std::free(s);
}

// Numbers are handed out for the whole process, so an earlier caller may already have taken 64.
// Only the lower bound and the step of one are fixed.
TEST_F(ErrText, NextErrorLibraryCountsUp) {
  int a = ERR_get_next_error_library();
  EXPECT_GE(a, 64);
  EXPECT_EQ(ERR_get_next_error_library(), a + 1);
  EXPECT_NE(ERR_get_string_table(), nullptr);
}

}  // namespace vorna
