/*
 * Checks ASN.1 header parsing, reading one encoded object from a stream or an open file, string
 * release and hex dumps. Table rows pair hex input with the expected result, outputs and queued
 * error entries, so the source lines reported by the parser are pinned as well. The stream tests
 * mostly feed ASN1_d2i_bio from a scripted source that limits and records each read, while a
 * decoder that just keeps its bytes shows exactly which span was handed over. The error queue is
 * shared state: the fixture empties it around each test, and the helpers that compare entries also
 * consume them.
 */
#include "core/asn1_lib.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bio.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

using Bytes = std::vector<unsigned char>;

// Two digits make one byte, so "0405" gives 04 05. A single digit left over at the end is dropped,
// and std::stoi throws on a pair that does not start with a hex digit.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

using Entry = std::pair<int, int>;  // reason, line

// Takes every queued entry off; all must be library 13 with function fn.
std::vector<Entry> drain(int fn, const char* file) {
  std::vector<Entry> got;
  const char* f = nullptr;
  int line = 0;
  // Code 0 means the queue is empty and ends the loop. Entries come out oldest first, so the
  // result lists the innermost failure before the ones its callers added.
  while (unsigned long e = ERR_get_error_line(&f, &line)) {
    EXPECT_EQ(ERR_GET_LIB(e), 13);
    EXPECT_EQ(ERR_GET_FUNC(e), fn);
    EXPECT_STREQ(f, file);
    got.emplace_back(ERR_GET_REASON(e), line);
  }
  return got;
}

class Asn1 : public ::testing::Test {
 protected:
  // Without this, an entry left by an earlier test would show up in the first comparison here.
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

// One parser call and its outcome. In ret, 0x80 marks failure, 0x20 the constructed form and 0x01
// an indefinite length, so 0x21 is a constructed object with no stated length. The strict parser
// returns plain 2 for an empty definite SEQUENCE.
struct HeaderCase {
  const char* bytes;
  long max;
  int ret;
  long length;  // on success
  // A value of -1 here or in xclass means the parser failed before storing it, because run_case
  // presets both to -1.
  int tag;
  int xclass;
  // How far the position advanced: the header size on success and 0 on failure.
  long moved;
  std::vector<Entry> entries;
};

// kHdr closes the entry list of each failing strict row. kLen comes just before it when the length
// bytes themselves were rejected, as opposed to a good length that exceeds the limit.
const Entry kHdr{127, 242};
const Entry kLen{144, 206};

// The strict parser also requires the content to fit in max. In 04 05 plus five bytes the header
// takes 2, so max 7 leaves exactly 5 and passes, while max 6 leaves 4 and fails. That failure
// still reports tag 4 and class 0, since they were decoded before the length check.
const HeaderCase kStrict[] = {
    {"3000", 2, 2, 0, 16, 0, 2, {}},
    {"04050102030405", 7, 0, 5, 4, 0, 2, {}},
    {"04050102030405", 6, 0x80, 0, 4, 0, 0, {{144, 226}, kHdr}},
    {"048105", 3, 0x80, 0, 4, 0, 0, {{144, 280}, kLen, kHdr}},
    {"0481050102030405", 7, 0x80, 0, 4, 0, 0, {{144, 226}, kHdr}},
    {"0481050102030405", 8, 0, 5, 4, 0, 3, {}},
    {"", 0, 0x80, 0, -1, -1, 0, {{144, 162}, kHdr}},
    {"04", 1, 0x80, 0, 4, 0, 0, {{144, 198}, kHdr}},
    {"1f", 1, 0x80, 0, -1, -1, 0, {{144, 173}, kHdr}},
    {"1f81", 2, 0x80, 0, -1, -1, 0, {{144, 183}, kHdr}},
    // The last byte of a high tag number counts against the limit too.
    {"1f8101", 3, 0x80, 0, 129, 0, 0, {{144, 198}, kHdr}},
    {"1f810101aa", 5, 0, 1, 129, 0, 4, {}},
    {"bf8101020102", 6, 0x20, 2, 129, 0x80, 4, {}},
    // Tag numbers beyond int.
    {"1f8fffffff7f00", 7, 0x80, 0, -1, -1, 0, {{144, 183}, kHdr}},
    {"3080", 2, 0x21, 0, 16, 0, 2, {}},
    {"0481", 2, 0x80, 0, 4, 0, 0, {{144, 271}, kLen, kHdr}},
    {"04820100", 4, 0x80, 0, 4, 0, 0, {{144, 280}, kLen, kHdr}},
    // More than eight length bytes, and lengths above the largest long.
    {"04890000000000000000050102030405", 16, 0x80, 0, 4, 0, 0, {{144, 280}, kLen, kHdr}},
    {"0488800000000000000000", 11, 0x80, 0, 4, 0, 0, {{144, 280}, kLen, kHdr}},
    {"0488000000000000000501020304050607", 15, 0, 5, 4, 0, 10, {}},
    {"04887fffffffffffffff00", 11, 0x80, 0, 4, 0, 0, {{144, 226}, kHdr}},
    // Empty definite SEQUENCEs of any class, in any header form.
    {"30810000", 4, 2, 0, 16, 0, 3, {}},
    {"308100", 3, 0x80, 0, 16, 0, 0, {{144, 280}, kLen, kHdr}},
    {"1f1000", 3, 2, 0, 16, 0, 3, {}},
    {"5000", 2, 2, 0, 16, 0x40, 2, {}},
    {"a000", 2, 0x20, 0, 0, 0x80, 2, {}},
};

// This variant does not compare the content length with max: 04 05 with max 2 succeeds and reports
// 5 bytes that are not there. Callers must do that check themselves. An empty SEQUENCE gives the
// ordinary 0x20 instead of 2.
const HeaderCase kOrig[] = {
    {"", 0, 0x80, 0, -1, -1, 0, {{127, 146}}},
    {"1f", 1, 0x80, 0, -1, -1, 0, {{127, 146}}},
    {"048105", 3, 0x80, 0, 4, 0, 0, {{144, 280}, {127, 146}}},
    {"0481", 2, 0x80, 0, 4, 0, 0, {{144, 271}, {127, 146}}},
    {"04890000000000000000050102030405", 16, 0x80, 0, 4, 0, 0, {{144, 280}, {127, 146}}},
    // Any content length, no empty-SEQUENCE rule.
    {"0405", 2, 0, 5, 4, 0, 2, {}},
    {"04887fffffffffffffff00", 11, 0, 0x7fffffffffffffffL, 4, 0, 10, {}},
    {"3000", 2, 0x20, 0, 16, 0, 2, {}},
    {"3080", 2, 0x21, 0, 16, 0, 2, {}},
};

void run_case(const HeaderCase& c, bool strict) {
  SCOPED_TRACE(std::string(c.bytes) + " max " + std::to_string(c.max));
  Bytes b = hex(c.bytes);
  // The copy is exactly as long as the input, so a memory checker can notice a read one byte past
  // the end. The vector may have spare capacity that would hide it.
  std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size() + (b.empty() ? 1 : 0)]);
  if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
  const unsigned char* p = exact.get();
  // Presets that no successful row expects, so an output the parser forgot to store is noticed.
  long len = -7;
  int tag = -1;
  int xclass = -1;
  int r = strict ? ASN1_get_object(&p, &len, &tag, &xclass, c.max) : ASN1_get_object_orig(&p, &len, &tag, &xclass, c.max);
  EXPECT_EQ(r, c.ret);
  EXPECT_EQ(p - exact.get(), c.moved);
  EXPECT_EQ(tag, c.tag);
  EXPECT_EQ(xclass, c.xclass);
  // The length has no meaning after a failure, and the 0 in the failing rows is just filler.
  if (!(r & 0x80)) {
    EXPECT_EQ(len, c.length);
  }
  // Both variants report under function 107. Draining here also keeps one row's entries out of the
  // next row's comparison.
  EXPECT_EQ(drain(107, "asn1_lib"), c.entries);
}

// A read-only stream that hands out at most `step` bytes a read and records
// what each read asked for.
struct Chunky {
  Bytes data;
  // Index of the next byte to hand out; it stays at or below data.size().
  size_t pos = 0;
  int step = 700;
  bool fail_at_end = false;  // -1 rather than 0 at the end
  // Holds the sizes requested, not the sizes delivered, in call order.
  std::vector<int> asked;
};

int chunky_read(::BIO* b, char* out, int n) {
  auto* c = static_cast<Chunky*>(::BIO_get_data(b));
  // Recorded before the end check, so a read that finds nothing left is listed too.
  c->asked.push_back(n);
  size_t left = c->data.size() - c->pos;
  if (left == 0) return c->fail_at_end ? -1 : 0;
  // The smallest of the three limits wins: a request for 1024 with 2000 bytes left and a step of
  // 700 delivers 700.
  size_t k = std::min({static_cast<size_t>(n), left, static_cast<size_t>(c->step)});
  std::memcpy(out, c->data.data() + c->pos, k);
  c->pos += k;
  return static_cast<int>(k);
}

::BIO* chunky_bio(Chunky* c) {
  // The method table is built on the first call and shared by later streams. It is not released,
  // because a stream keeps using its table until it is freed.
  static ::BIO_METHOD* m = [] {
    ::BIO_METHOD* mm = ::BIO_meth_new(0x0400 | 0x70, "chunky test stream");
    ::BIO_meth_set_read(mm, chunky_read);
    return mm;
  }();
  ::BIO* b = ::BIO_new(m);
  ::BIO_set_data(b, c);
  ::BIO_set_init(b, 1);
  // The stream holds just a pointer to the Chunky, which must outlive it and which the test can
  // inspect after the reads.
  return b;
}

// A decoder that keeps the bytes it is given.
struct Seen {
  Bytes bytes;
};
// Follows the d2i convention: fill *x if there is one, otherwise allocate, then move *pp past the
// bytes used. The caller deletes the result.
Seen* seen_d2i(Seen** x, const unsigned char** pp, long len) {
  Seen* s = x != nullptr && *x != nullptr ? *x : new Seen;
  s->bytes.assign(*pp, *pp + len);
  *pp += len;
  if (x != nullptr) *x = s;
  return s;
}
// Queues one recognisable entry and leaves its arguments alone, so a test can tell whether the
// reader passes the decoder's own error through.
Seen* failing_d2i(Seen**, const unsigned char**, long) {
  ERR_put_error(13, 159, 105, "x_test", 1);
  return nullptr;
}

// Builds tag, length and content. Below 128 the length is one byte; otherwise it is 82 and two
// bytes, which limits n to 65535. For n = 2996 (0x0BB4) the header is tag 82 0b b4, so the
// encoding has 3000 bytes.
Bytes der(unsigned char tag, size_t n, unsigned char fill = 0x5a) {
  Bytes d{tag};
  if (n < 128) {
    d.push_back(static_cast<unsigned char>(n));
  } else {
    d.push_back(0x82);
    d.push_back(static_cast<unsigned char>(n >> 8));
    d.push_back(static_cast<unsigned char>(n));
  }
  // The content counts upward from fill and wraps at 256, so shifted or missing bytes change the
  // comparison.
  for (size_t i = 0; i < n; i++) d.push_back(static_cast<unsigned char>(fill + i));
  return d;
}

// BIO_CTRL_INFO gives a pointer into the stream's buffer and the unread length. The text is copied
// without consuming it, and the stream must still be alive here.
std::string mem_text(::BIO* b) {
  char* p = nullptr;
  long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

TEST_F(Asn1, StrictHeaders) {
  for (const HeaderCase& c : kStrict) run_case(c, true);
}

TEST_F(Asn1, OriginalHeaders) {
  for (const HeaderCase& c : kOrig) run_case(c, false);
}

// Covers both a null position and a null pointer to the position.
TEST_F(Asn1, NullPositionFails) {
  const unsigned char* p = nullptr;
  long len;
  int tag, xclass;
  EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &xclass, 5), 0x80);
  EXPECT_EQ(ASN1_get_object(nullptr, &len, &tag, &xclass, 5), 0x80);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), ERR_R_PASSED_NULL_PARAMETER);
}

// Random headers against the exact-sized input: no read beyond max (the
// sanitizers watch), no move on failure, no length beyond what is left.
TEST_F(Asn1, RandomHeadersStayWithinMax) {
  // The fixed seed repeats the same inputs on each run, so a failing iteration can be reproduced.
  std::mt19937 rng(20240611);
  const unsigned char special[] = {0x00, 0x01, 0x05, 0x1f, 0x30, 0x7f, 0x80, 0x81, 0x82, 0x84, 0x88, 0x89, 0xff};
  for (int iter = 0; iter < 50000; iter++) {
    const size_t n = rng() % 14;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n == 0 ? 1 : n]);
    // About half the bytes come from the list of marker values. Uniform bytes would seldom form
    // high tag numbers or long length forms.
    for (size_t i = 0; i < n; i++)
      buf[i] = rng() % 2 ? special[rng() % sizeof special] : static_cast<unsigned char>(rng());
    for (bool strict : {true, false}) {
      const unsigned char* p = buf.get();
      long len = -1;
      int tag = 0, xclass = 0;
      const long max = static_cast<long>(n);
      int r = strict ? ASN1_get_object(&p, &len, &tag, &xclass, max) : ASN1_get_object_orig(&p, &len, &tag, &xclass, max);
      const long moved = p - buf.get();
      if (r & 0x80) {
        ASSERT_EQ(moved, 0);
        ASSERT_NE(ERR_peek_error(), 0UL);
      } else {
        // The shortest possible header is one tag byte and one length byte.
        ASSERT_GE(moved, 2);
        ASSERT_LE(moved, max);
        ASSERT_GE(len, 0);
        // Left out for the other variant, which may report more content than the input holds.
        if (strict) {
          ASSERT_LE(len, max - moved);
        }
      }
      // Otherwise an entry from an earlier iteration could satisfy the non-empty queue check of a
      // later failure that queued nothing.
      ERR_clear_error();
    }
  }
}

// The NULL decoder looks at the tag number and the length, not at the class or constructed bits,
// so a5 00 is accepted. A parsed header that is not a NULL returns 0 yet still moves the position
// by 2; an unreadable header leaves it in place.
TEST_F(Asn1, NullAndNextTag) {
  struct {
    const char* bytes;
    int is_null;
    long moved;
  } cases[] = {{"0500", 1, 2}, {"a500", 1, 2}, {"050100", 0, 2}, {"0400", 0, 2}, {"05", 0, 0}, {"3000", 0, 2}};
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    const unsigned char* p = b.data();
    EXPECT_EQ(d2i_ASN1_NULL(&p, static_cast<long>(b.size())), c.is_null) << c.bytes;
    EXPECT_EQ(p - b.data(), c.moved) << c.bytes;
    ERR_clear_error();
  }
  // The tag number is spread over 81 01, which gives 1 * 128 + 1 = 129. No length byte is needed,
  // so 3 bytes suffice; with 2 the number is cut off and the result is -1. Such a peek leaves the
  // queue empty.
  Bytes b = hex("1f810100");
  EXPECT_EQ(ASN1_next_tag(b.data(), 4), 129);
  EXPECT_EQ(ASN1_next_tag(b.data(), 3), 129);
  EXPECT_EQ(ASN1_next_tag(b.data(), 2), -1);
  EXPECT_EQ(ASN1_next_tag(hex("3000").data(), 2), 16);
  EXPECT_EQ(ASN1_next_tag(nullptr, 2), -1);
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(Asn1, ReadsOneObjectInGrowingChunks) {
  Chunky c;
  c.data = der(0x04, 2996);
  ASSERT_EQ(c.data.size(), 3000u);
  const Bytes object = c.data;
  // Bytes beyond the object, which the reader must not take from the stream.
  for (int i = 0; i < 10; i++) c.data.push_back(0xee);
  ::BIO* b = chunky_bio(&c);
  Seen* s = vorna::ASN1_d2i_bio<Seen>(nullptr, seen_d2i, b, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bytes, object);
  EXPECT_EQ(c.pos, 3000u);  // the bytes after the object are left
  ASSERT_GE(c.asked.size(), 2u);
  EXPECT_EQ(c.asked[0], 8);
  // The allowance doubles per request: 1024, 2048, 4096. After the first 8 bytes 2992 remain, more
  // than the second request may ask for, so the content has to be fetched in pieces.
  for (size_t i = 0; i < c.asked.size(); i++) EXPECT_LE(c.asked[i], 1024 << i) << i;
  delete s;
  ::BIO_free(b);
}

TEST_F(Asn1, ReadsLibcryptoEncodingsWithLibcryptoDecoder) {
  ::ASN1_OCTET_STRING* os = ::ASN1_OCTET_STRING_new();
  Bytes payload(5000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<unsigned char>(i * 7);
  ::ASN1_OCTET_STRING_set(os, payload.data(), static_cast<int>(payload.size()));
  ::BIO* mem = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_EQ(::ASN1_i2d_bio(reinterpret_cast<i2d_of_void*>(::i2d_ASN1_OCTET_STRING), mem, os), 1);
  ::BIO_write(mem, "tail", 4);
  ::ASN1_OCTET_STRING* got = vorna::ASN1_d2i_bio<::ASN1_OCTET_STRING>(nullptr, ::d2i_ASN1_OCTET_STRING, mem, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(::ASN1_OCTET_STRING_cmp(got, os), 0);
  char tail[8];
  // Room for 8 bytes but just the 4 of "tail" arrive, so the reader stopped exactly at the end of
  // the object.
  EXPECT_EQ(::BIO_read(mem, tail, sizeof tail), 4);
  vorna::ASN1_STRING_free(got);
  vorna::ASN1_STRING_free(os);
  ::BIO_free(mem);
}

TEST_F(Asn1, IndefiniteLengths) {
  Chunky c;
  // Reads of at most 3 bytes make headers and end markers straddle read boundaries.
  c.step = 3;
  // The outer 30 80 holds an octet string and a nested a0 80, which holds a NULL. The first 0000
  // closes the nested object and the second the outer one. A reader that did not count nesting
  // would stop after 12 bytes instead of 14.
  c.data = hex("3080" "0402aabb" "a080" "0500" "0000" "0000" "ff");
  ::BIO* b = chunky_bio(&c);
  Seen* s = vorna::ASN1_d2i_bio<Seen>(nullptr, seen_d2i, b, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bytes, hex("30800402aabba080050000000000"));
  delete s;
  ::BIO_free(b);
}

TEST_F(Asn1, ShortAndBrokenStreams) {
  Bytes cut = der(0x04, 2996);
  // The header still promises 2996 content bytes, but just 1996 follow it.
  cut.resize(2000);
  const std::tuple<int, int, int> hdr_orig{107, 127, 146};
  struct Row {
    Bytes data;
    // A read result of 0 shows up as a header that cannot be parsed, while -1 is reported as a
    // read error of its own.
    bool fail_at_end;
    std::vector<std::tuple<int, int, int>> entries;
  } rows[] = {  // entries: (function, reason, line) of library 13
      {cut, false, {{104, 135, 222}}},            // ends inside the content
      {hex("0405"), false, {{104, 135, 214}}},    // no content byte at all
      {{}, false, {hdr_orig}},                    // empty stream
      {{}, true, {{104, 135, 143}}},              // failing stream
      {hex("3080"), false, {hdr_orig}},           // ends before the end-of-contents
      {hex("0481"), false, {{107, 144, 271}, hdr_orig}},
      // Content lengths that do not fit the buffer: refused before reading.
      {hex("04847fffffff0102"), false, {{104, 144, 157}}},
      {hex("0485010000000001020304"), false, {{104, 144, 157}}},
      // A header longer than the eight bytes looked ahead.
      {hex("04887fffffffffffffff01"), false, {{107, 144, 280}, hdr_orig}},
  };
  for (Row& r : rows) {
    Chunky c;
    c.data = r.data;
    c.fail_at_end = r.fail_at_end;
    ::BIO* b = chunky_bio(&c);
    EXPECT_EQ(vorna::ASN1_d2i_bio<Seen>(nullptr, seen_d2i, b, nullptr), nullptr);
    // Collected here because drain insists on one function code, and these rows mix 104 from the
    // reader with 107 from the header parser.
    std::vector<std::tuple<int, int, int>> got;
    const char* f = nullptr;
    int line = 0;
    while (unsigned long e = ERR_get_error_line(&f, &line)) got.emplace_back(ERR_GET_FUNC(e), ERR_GET_REASON(e), line);
    EXPECT_EQ(got, r.entries) << r.data.size();
    ::BIO_free(b);
  }
}

TEST_F(Asn1, DecoderFailureAndStaleEntries) {
  ERR_put_error(32, 1, 2, "old", 1);  // the read starts with an empty queue
  Bytes d = hex("0500");
  ::BIO* b = ::BIO_new_mem_buf(d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(vorna::ASN1_d2i_bio<Seen>(nullptr, failing_d2i, b, nullptr), nullptr);
  // The old entry is gone and the decoder's entry stands alone: the reader adds nothing of its own
  // on top.
  EXPECT_EQ(ERR_get_error(), ERR_PACK(13, 159, 105));
  EXPECT_EQ(ERR_get_error(), 0UL);
  ::BIO_free(b);
  EXPECT_EQ(vorna::ASN1_d2i_bio<Seen>(nullptr, seen_d2i, nullptr, nullptr), nullptr);
  ERR_clear_error();
}

TEST_F(Asn1, ReadsFromOpenFile) {
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  Bytes d = der(0x30, 300);
  std::fwrite(d.data(), 1, d.size(), fp);
  std::fputs("after", fp);
  // Returns to the start and pushes the buffered bytes out before the file is read.
  std::rewind(fp);
  Seen* s = vorna::ASN1_d2i_fp<Seen>(nullptr, seen_d2i, fp, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bytes, d);
  delete s;
  // The file stays open and usable.
  EXPECT_EQ(std::fseek(fp, 0, SEEK_SET), 0);
  std::fclose(fp);

  EXPECT_EQ(vorna::ASN1_d2i_fp<Seen>(nullptr, seen_d2i, nullptr, nullptr), nullptr);
  const char* f = nullptr;
  int line = 0;
  // A null file is reported by this entry, with its own file name and line.
  EXPECT_EQ(ERR_get_error_line(&f, &line), ERR_PACK(13, 105, 7));
  EXPECT_STREQ(f, "a_d2i_fp");
  EXPECT_EQ(line, 85);
}

TEST_F(Asn1, StringFreeLeavesBorrowedData) {
  vorna::ASN1_STRING_free(nullptr);
  unsigned char mine[4] = {1, 2, 3, 4};
  ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
  s->data = mine;
  s->length = 4;
  s->flags |= 0x010;  // data held elsewhere
  // The string points at a stack array, so releasing its data would hand a bad address to the
  // allocator. The flag has to keep the array out of it.
  vorna::ASN1_STRING_free(s);
  EXPECT_EQ(mine[3], 4);
  ::ASN1_STRING* t = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(t, mine, 4);
  // This string owns a copy of the four bytes, so here the data goes with it.
  vorna::ASN1_STRING_free(t);
}

// The offset form is libcrypto's own dump format.
TEST_F(Asn1, DumpMatchesLibcrypto) {
  Bytes d;
  // Because 37 is odd, the first 256 steps run through each byte value once, printable or not.
  for (int i = 0; i < 300; i++) d.push_back(static_cast<unsigned char>(i * 37 + 11));
  // The sizes sit around 8, where the separator changes to a dash, and 16, where a new row starts;
  // 300 bytes give 19 rows.
  for (int n : {1, 7, 8, 15, 16, 17, 33, 300}) {
    ::BIO* ours = ::BIO_new(vorna::BIO_s_mem());
    ::BIO* theirs = ::BIO_new(::BIO_s_mem());
    int r = vorna::BIO_dump(ours, d.data(), n);
    int q = ::BIO_dump(theirs, d.data(), n);
    EXPECT_EQ(mem_text(ours), mem_text(theirs)) << n;
    EXPECT_EQ(r, q) << n;
    ::BIO_free(ours);
    ::BIO_free(theirs);
  }
}

TEST_F(Asn1, DumpLines) {
  // The text contains a zero byte, so the length of 17 is passed explicitly: 13 characters, then
  // 00 01 ff, then A on the second row.
  const char s[] = "Hello, world!\0\1\377A";
  ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
  // The second row pads its 15 absent bytes with three spaces each, so both text columns line up.
  const std::string want =
      "0000 - 48 65 6c 6c 6f 2c 20 77-6f 72 6c 64 21 00 01 ff   Hello, world!...\n"
      "0010 - 41" + std::string(15 * 3 + 3, ' ') + "A\n";
  EXPECT_EQ(vorna::BIO_dump(b, s, 17), static_cast<int>(want.size()));
  EXPECT_EQ(mem_text(b), want);
  ::BIO_free(b);

  b = ::BIO_new(vorna::BIO_s_mem());
  // With an indent of 4 the row opens with spaces instead of the offset. A full row is 4 + 4 * 3 +
  // 2 + 4 + 1 = 23 characters, and the last, with two bytes, is 21.
  EXPECT_EQ(vorna::BIO_dump_ex(b, "abcdefghij", 10, 4, 4), 23 + 23 + 21);
  EXPECT_EQ(mem_text(b),
            "    61 62 63 64   abcd\n"
            "    65 66 67 68   efgh\n"
            "    69 6a         ij\n");
  ::BIO_free(b);

  b = ::BIO_new(vorna::BIO_s_mem());
  // A zero width, a zero length or a null stream writes nothing and returns 0.
  EXPECT_EQ(vorna::BIO_dump_ex(b, s, 17, 0, 0), 0);
  EXPECT_EQ(vorna::BIO_dump_ex(b, s, 0, 16, 0), 0);
  EXPECT_EQ(vorna::BIO_dump_ex(nullptr, s, 17, 16, 0), 0);
  // Wide lines are written whole.
  std::string wide(100, 'z');
  // Seven characters of offset, three for each byte, two spaces, the text and the newline: 410 in
  // total.
  EXPECT_EQ(vorna::BIO_dump_ex(b, wide.data(), 100, 100, 0), 7 + 300 + 2 + 100 + 1);
  ::BIO_free(b);
}

}  // namespace vorna
