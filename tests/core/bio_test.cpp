/*
 * Exercises the memory and file streams through libcrypto's BIO calls: reads, writes, control
 * commands, error entries and use by libcrypto's own functions. The fixture gives each test a new
 * directory under /tmp, removes it afterwards and empties the error queue on both sides. Failure
 * checks pop entries one at a time, oldest first, so the expectations after a failing call must
 * follow the order in which it queued them. Some tests look straight into the buffer behind a
 * memory stream, because wiped bytes and moved positions do not show in read results.
 */
#include "core/bio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/err.hpp"

namespace vorna {

namespace {
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    CADB_clear_error();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorna_bio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    CADB_clear_error();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a test opens it.
  static void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string get(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Returns the stream's own buffer, not a copy. Later stream calls change what it shows, and it
  // normally goes away with the stream.
  static BUF_MEM* buf_of(::BIO* b) {
    BUF_MEM* bm = nullptr;
    EXPECT_EQ(::BIO_ctrl(b, BIO_C_GET_BUF_MEM_PTR, 0, &bm), 1);
    return bm;
  }
  std::string dir_;
};

struct Entry {
  unsigned long code;
  std::string file;
  int line;
  std::string data;
};

// Removes the oldest entry; an empty queue gives code 0. The texts are copied into strings because
// the pointers belong to the queue, and null pointers become empty strings.
Entry pop() {
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0, flags = 0;
  unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags);
  return {e, file != nullptr ? file : "", line, data != nullptr ? data : ""};
}

// Leaving out data is a check too: the entry must then carry no text.
void expect_entry(int lib, int func, int reason, const char* file, int line, const std::string& data = "") {
  Entry e = pop();
  EXPECT_EQ(e.code, ERR_PACK(lib, func, reason));
  EXPECT_EQ(e.file, file);
  EXPECT_EQ(e.line, line);
  EXPECT_EQ(e.data, data);
}
}  // namespace

TEST_F(Stream, MemoryReadWipesConsumedBytes) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(::BIO_method_type(b), 1025);
  EXPECT_STREQ(::BIO_method_name(b), "memory buffer");
  ASSERT_EQ(::BIO_write(b, "xyz", 3), 3);
  char out[4] = {};
  ASSERT_EQ(::BIO_read(b, out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "xy");
  BUF_MEM* bm = buf_of(b);
  // Reading two of three bytes moves data forward inside the buffer and zeroes what was passed, so
  // consumed content does not linger in memory.
  EXPECT_EQ(bm->length, 1);
  EXPECT_EQ(bm->data, bm->base + 2);
  EXPECT_EQ(bm->base[0], 0);
  EXPECT_EQ(bm->base[1], 0);
  EXPECT_EQ(bm->data[0], 'z');
  ASSERT_EQ(::BIO_read(b, out, 4), 1);
  EXPECT_EQ(out[0], 'z');
  // When the last byte is taken, data returns to the start of the buffer. The byte just read, at
  // base[2], is wiped as well.
  EXPECT_EQ(bm->data, bm->base);
  EXPECT_EQ(bm->base[2], 0);
  ::BIO_free(b);
}

TEST_F(Stream, MemoryEndOfDataValueAndRetryFlags) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  char out[4];
  // A new memory stream treats "empty" as "nothing yet": it returns -1 and sets the read and retry
  // flags.
  EXPECT_EQ(::BIO_read(b, out, 4), -1);
  EXPECT_EQ(::BIO_test_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY), BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  // With an end value of 0, an empty stream counts as finished, so the retry flags must be off
  // after the read.
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr), 1);
  EXPECT_EQ(::BIO_read(b, out, 4), 0);
  EXPECT_EQ(::BIO_test_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY), 0);
  // Other values are handed back unchanged by the next read on an empty stream.
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_BUF_MEM_EOF_RETURN, -7, nullptr), 1);
  EXPECT_EQ(::BIO_read(b, out, 4), -7);
  // A successful write or read clears the flags again.
  EXPECT_EQ(::BIO_write(b, "a", 1), 1);
  EXPECT_EQ(::BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY), 0);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ::BIO_free(b);
}

TEST_F(Stream, MemoryReadWithoutDestinationConsumes) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(::BIO_write(b, "abcd", 4), 4);
  // libcrypto's core refuses a NULL destination, so call the method itself.
  auto rd = ::BIO_meth_get_read(BIO_s_mem());
  EXPECT_EQ(rd(b, nullptr, 3), 3);
  BUF_MEM* bm = buf_of(b);
  EXPECT_EQ(bm->length, 1);
  // The three skipped bytes are wiped although they were not copied anywhere, and d keeps its
  // place.
  EXPECT_EQ(std::memcmp(bm->base, "\0\0\0d", 4), 0);
  EXPECT_EQ(rd(b, nullptr, 0), 0);
  ::BIO_free(b);
}

TEST_F(Stream, MemoryWriteErrors) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  // Calls the method directly, so the null check being tested is the stream's and not the one in
  // libcrypto's core.
  auto wr = ::BIO_meth_get_write(BIO_s_mem());
  EXPECT_EQ(wr(b, nullptr, 3), -1);
  expect_entry(32, 119, 118, "bss_mem", 169);
  // A zero length is not an error: nothing is written and nothing is queued.
  EXPECT_EQ(wr(b, "a", 0), 0);
  EXPECT_EQ(::BIO_write(b, "a", 0), 0);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ::BIO_free(b);
}

TEST_F(Stream, MemoryGetsAndPuts) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  EXPECT_EQ(::BIO_puts(b, "ab\ncdef"), 7);
  char line[16];
  EXPECT_EQ(::BIO_gets(b, line, sizeof line), 3);
  EXPECT_STREQ(line, "ab\n");
  // A size of 3 leaves room for two characters and the terminating zero.
  EXPECT_EQ(::BIO_gets(b, line, 3), 2);  // at most size - 1
  EXPECT_STREQ(line, "cd");
  EXPECT_EQ(::BIO_gets(b, line, sizeof line), 2);  // no newline: the rest
  EXPECT_STREQ(line, "ef");
  EXPECT_EQ(::BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY), 0);
  // On an empty stream gets returns 0, whereas a plain read returns -1 by default.
  EXPECT_EQ(::BIO_gets(b, line, sizeof line), 0);
  ::BIO_free(b);
}

TEST_F(Stream, MemoryControlCommands) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_EOF, 0, nullptr), 1);
  ASSERT_EQ(::BIO_write(b, "hello", 5), 5);
  char tmp[2];
  ASSERT_EQ(::BIO_read(b, tmp, 1), 1);
  char* p = nullptr;
  // Counts and points at the unread part: five bytes written and one read leave "ello".
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p), 4);
  EXPECT_EQ(std::string(p, 4), "ello");
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_INFO, 0, nullptr), 4);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 4);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_EOF, 0, nullptr), 0);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_DUP, 0, nullptr), 1);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_GET_CLOSE, 0, nullptr), 1);
  // Commands the stream does not know return 0, and so does the one that opens a file by name.
  EXPECT_EQ(::BIO_ctrl(b, 999, 0, nullptr), 0);
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, 0, nullptr), 0);
  BUF_MEM* bm = buf_of(b);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_RESET, 0, nullptr), 1);
  EXPECT_EQ(bm->length, 0);
  EXPECT_EQ(bm->data, bm->base);
  // Reset wipes the whole capacity up to max, not just the bytes that were still unread.
  for (int i = 0; i < bm->max; i++) ASSERT_EQ(bm->base[i], 0) << i;
  // A buffer handed over without the close flag outlives the stream.
  BUF_MEM* mine = BUF_MEM_new();
  ASSERT_EQ(BUF_MEM_grow(mine, 3), 3);
  std::memcpy(mine->data, "abc", 3);
  // From here the stream reads from this buffer but does not own it, so the test still has to free
  // it.
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_BUF_MEM, BIO_NOCLOSE, mine), 1);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_GET_CLOSE, 0, nullptr), 0);
  EXPECT_EQ(buf_of(b), mine);
  EXPECT_EQ(::BIO_read(b, tmp, 2), 2);
  ::BIO_free(b);
  // Freeing the stream left the buffer as the last read had it, with just the c unread.
  EXPECT_EQ(mine->length, 1);
  EXPECT_EQ(mine->data[0], 'c');
  BUF_MEM_free(mine);
  // Close flag cleared with command 9 keeps the stream's own buffer too.
  b = ::BIO_new(BIO_s_mem());
  ::BIO_write(b, "q", 1);
  bm = buf_of(b);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_SET_CLOSE, BIO_NOCLOSE, nullptr), 1);
  ::BIO_free(b);
  EXPECT_EQ(bm->data[0], 'q');
  // Clearing the close flag passed ownership of the buffer to the test; without this call it would
  // leak.
  BUF_MEM_free(bm);
}

// libcrypto's own functions work on the toolkit's streams.
TEST_F(Stream, LibcryptoCallsOnMemoryStream) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  ::ASN1_INTEGER* ai = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(ai, 0x1234);
  ASSERT_EQ(::ASN1_i2d_bio(reinterpret_cast<::i2d_of_void*>(::i2d_ASN1_INTEGER), b, ai), 1);
  ::ASN1_INTEGER_free(ai);
  unsigned char der[8];
  // The integer 0x1234 is encoded as tag 02, length 02 and the bytes 12 34.
  ASSERT_EQ(::BIO_read(b, der, sizeof der), 4);
  EXPECT_EQ(std::memcmp(der, "\x02\x02\x12\x34", 4), 0);
  EXPECT_EQ(::BIO_printf(b, "%d-%s", 42, "x"), 4);
  char s[8] = {};
  EXPECT_EQ(::BIO_read(b, s, sizeof s), 4);
  EXPECT_STREQ(s, "42-x");
  EXPECT_EQ(::BIO_find_type(b, 1025), b);
  ::BIO* d = ::BIO_dup_chain(b);
  // Copying a chain sends the DUP command to the stream and gives up if the answer is 0, so the
  // stream has to return 1 for it.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(::BIO_method_type(d), 1025);
  ::BIO_free(d);
  // A size is kept just for files opened by name through the command, so a memory stream has none.
  EXPECT_EQ(BIO_get_size(b), -1);
  ::BIO_free(b);
  // libcrypto's own memory stream has the same type number but no size.
  ::BIO* theirs = ::BIO_new(::BIO_s_mem());
  EXPECT_EQ(BIO_get_size(theirs), -1);
  ::BIO_free(theirs);
  EXPECT_EQ(BIO_get_size(nullptr), -1);
}

// Command 108: the mode bits choose the fopen mode; each mode is told apart by
// what a write of "XY" does to a file holding "hello".
TEST_F(Stream, FileModeTable) {
  // Bit 1 in num is the close flag, 2 reads, 4 writes and 8 appends, so 7 is close, read and
  // write. The size is taken after fopen, which is why "w" records 0: it has already emptied the
  // file.
  struct Case {
    long num;
    bool writes;
    const char* after;
    int64_t size;
  } cases[] = {
      {3, false, "hello", 5},    // "r"
      {5, true, "XY", 0},        // "w"
      {7, true, "XYllo", 5},     // "r+"
      {9, true, "helloXY", 5},   // "a"
      {11, true, "helloXY", 5},  // "a+"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num);
    std::string p = path("f");
    // Written afresh for each row, since the row before may have changed or truncated the file.
    put(p, "hello");
    ::BIO* b = ::BIO_new(BIO_s_file());
    EXPECT_EQ(BIO_get_size(b), -1);
    ASSERT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, c.num, const_cast<char*>(p.c_str())), 1);
    EXPECT_EQ(BIO_get_size(b), c.size);
    EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_GET_CLOSE, 0, nullptr), 1);
    EXPECT_EQ(::BIO_write(b, "XY", 2) == 2, c.writes);
    // The written bytes sit in the stdio buffer until this flush; get opens the file separately
    // and would miss them.
    EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(get(p), c.after);
    if (c.num == 11) {  // "a+" also reads
      // Appending left the position at the end of the file, so go back to the start before
      // reading.
      EXPECT_EQ(::BIO_ctrl(b, BIO_C_FILE_SEEK, 0, nullptr), 0);
      char r[8] = {};
      EXPECT_EQ(::BIO_read(b, r, 7), 7);
      EXPECT_STREQ(r, "helloXY");
    }
    ::BIO_free(b);
    // The refused write in the read-only row may leave entries behind.
    CADB_clear_error();
  }
  // The size is the one recorded at open, not the file's later size.
  std::string p = path("g");
  put(p, "abc");
  ::BIO* b = ::BIO_new(BIO_s_file());
  ASSERT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ | BIO_FP_WRITE, const_cast<char*>(p.c_str())), 1);
  // Writing four bytes at offset 3 extends the file from 3 to 7 bytes, while the recorded size
  // stays 3.
  ASSERT_EQ(::BIO_ctrl(b, BIO_C_FILE_SEEK, 3, nullptr), 0);
  ASSERT_EQ(::BIO_write(b, "defg", 4), 4);
  ::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr);
  EXPECT_EQ(BIO_get_size(b), 3);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 7);  // read anew
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_WPENDING, 0, nullptr), 7);
  ::BIO_free(b);
}

TEST_F(Stream, FileOpenByNameFailures) {
  ::BIO* b = ::BIO_new(BIO_s_file());
  std::string p = path("f");
  // The close flag alone names no mode, so the call fails before any file is opened.
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE, const_cast<char*>(p.c_str())), 0);
  expect_entry(32, 118, 101, "bss_file", 245);
  EXPECT_EQ(ERR_peek_error(), 0UL);

  std::string missing = path("missing");
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(missing.c_str())), 0);
  // A failed fopen queues two entries: first the system one, with errno as its reason and the call
  // as its text, then the stream's own.
  expect_entry(2, 1, ENOENT, "bss_file", 257, "fopen('" + missing + "','r')");
  expect_entry(32, 118, 2, "bss_file", 259);
  EXPECT_EQ(BIO_get_size(b), -1);

  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_WRITE, const_cast<char*>("")), 0);
  EXPECT_EQ(ERR_GET_LIB(pop().code), 2);
  expect_entry(32, 118, 2, "bss_file", 259);
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_WRITE, nullptr), 0);
  EXPECT_EQ(pop().data, "fopen('','w')");
  expect_entry(32, 118, 2, "bss_file", 259);
  // Still usable: no file, so reads and writes move nothing.
  char r[4];
  EXPECT_EQ(::BIO_read(b, r, 4), 0);
  EXPECT_EQ(::BIO_write(b, "a", 1), 0);
  EXPECT_EQ(::BIO_gets(b, r, 4), 0);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 1);
  EXPECT_EQ(::BIO_ctrl(b, 134, 0, nullptr), 0);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  ::BIO_free(b);
}

TEST_F(Stream, NewFileAndNewFp) {
  std::string p = path("f");
  put(p, "line1\nline2\n");
  ::BIO* b = BIO_new_file(p.c_str(), "rb");
  ASSERT_NE(b, nullptr);
  // Opening through BIO_new_file records no size, unlike the command that opens by name.
  EXPECT_EQ(BIO_get_size(b), -1);
  EXPECT_EQ(::BIO_method_type(b), 1026);
  EXPECT_STREQ(::BIO_method_name(b), "FILE pointer");
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_GET_CLOSE, 0, nullptr), 1);
  char line[16];
  EXPECT_EQ(::BIO_gets(b, line, sizeof line), 6);
  EXPECT_STREQ(line, "line1\n");
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_FILE_TELL, 0, nullptr), 6);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_INFO, 0, nullptr), 6);
  // For a file, reset takes an offset in num and returns the result of the seek, where 0 is
  // success.
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_RESET, 2, nullptr), 0);  // seek to 2
  EXPECT_EQ(::BIO_read(b, line, 3), 3);
  EXPECT_EQ(std::string(line, 3), "ne1");
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_EOF, 0, nullptr), 0);
  // The seek to 2 and the read of 3 left 7 of the 12 bytes. Asking for 16 runs into the end, and
  // that sets the end-of-file mark checked next.
  EXPECT_EQ(::BIO_read(b, line, sizeof line), 7);
  EXPECT_NE(::BIO_ctrl(b, BIO_CTRL_EOF, 0, nullptr), 0);
  // Reports the size of the whole file, even though nothing is left to read.
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_PENDING, 0, nullptr), 12);
  ::BIO_free(b);

  std::string missing = path("nodir/x");
  EXPECT_EQ(BIO_new_file(missing.c_str(), "r"), nullptr);
  expect_entry(2, 1, ENOENT, "bss_file", 109, "fopen('" + missing + "','r')");
  expect_entry(32, 111, 2, "bss_file", 111);
  // A null name or a null mode gives a null result.
  EXPECT_EQ(BIO_new_file(nullptr, "r"), nullptr);
  EXPECT_EQ(BIO_new_file(p.c_str(), nullptr), nullptr);
  CADB_clear_error();

  // An open file: the stream closes it only with the close flag.
  FILE* fp = std::fopen(p.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  b = vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BIO_get_size(b), -1);
  FILE* got = nullptr;
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_GET_FILE_PTR, 0, &got), 1);
  EXPECT_EQ(got, fp);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_GET_CLOSE, 0, nullptr), 0);
  ::BIO_free(b);
  // Reading the first character shows that the file is open and that wrapping it did not move its
  // position.
  EXPECT_EQ(std::fgetc(fp), 'l');  // still open
  b = vorna::BIO_new_fp(fp, BIO_CLOSE);
  ::BIO_free(b);  // closes fp (ASan/valgrind would see a double close below otherwise)
}

// A flush whose bytes cannot be written reports failure.
TEST_F(Stream, FileFlushReportsAFullDisk) {
  ::BIO* b = BIO_new_file("/dev/full", "wb");
  ASSERT_NE(b, nullptr);
  // Stdio accepts the three bytes into its buffer, so the full device is not noticed until the
  // flush forces them out.
  EXPECT_EQ(::BIO_write(b, "abc", 3), 3);  // buffered
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 0);
  ::BIO_free(b);
  // The same calls on an ordinary file succeed, so the failure above comes from the device.
  b = BIO_new_file(path("ok").c_str(), "wb");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(::BIO_write(b, "abc", 3), 3);
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
  ::BIO_free(b);
  CADB_clear_error();
}

TEST_F(Stream, FileSetFileReplacesAndCloses) {
  std::string p1 = path("a"), p2 = path("b");
  put(p1, "aaa");
  put(p2, "bbbb");
  ::BIO* b = ::BIO_new(BIO_s_file());
  ASSERT_EQ(::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(p1.c_str())), 1);
  EXPECT_EQ(BIO_get_size(b), 3);
  FILE* fp = std::fopen(p2.c_str(), "rb");
  // The new file replaces the old one for reading, but the recorded size still describes the
  // first: 3, although this file has 4 bytes.
  EXPECT_EQ(::BIO_ctrl(b, BIO_C_SET_FILE_PTR, BIO_CLOSE, fp), 1);  // closes p1's file
  EXPECT_EQ(BIO_get_size(b), 3);                                   // size stays
  char r[8] = {};
  EXPECT_EQ(::BIO_read(b, r, sizeof r), 4);
  EXPECT_STREQ(r, "bbbb");
  ::BIO* d = ::BIO_dup_chain(b);
  ASSERT_NE(d, nullptr);
  ::BIO_free(d);
  ::BIO_free(b);
}

}  // namespace vorna
