/*
 * Checks the conversions between CP1251, KOI8-R, CP866, UCS-2 and UTF-8, and the dispatchers that
 * pick one by the current input or output code. The codes are shared settings that outlive a test,
 * so the fixture saves them and puts them back. Expected texts come from three sources: glibc's
 * iconv for single letters, data files holding the same letters in each encoding, and short
 * literals for edge cases. Conversions return a malloc'd text and its length, which a helper turns
 * into a string and frees.
 */
#include "core/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

using Conv = char* (*)(const char*, int, int*);

class Charset : public ::testing::Test {
 protected:
  void SetUp() override {
    CADB_clear_error();
    in_ = X509_NAME_get_insymset();
    out_ = X509_NAME_get_outsymset();
  }
  void TearDown() override {
    // Later tests rely on the start-up codes, so they are restored here, where a failed assertion
    // in the test body cannot skip it.
    X509_NAME_set_insymset(in_);
    X509_NAME_set_outsymset(out_);
    CADB_clear_error();
  }
  int in_ = 0, out_ = 0;
};

// Runs a conversion; "<null>" stands for a NULL result.
std::string run(Conv f, const std::string& s, int len = -2) {
  int n = -7;
  // -2 is this helper's own mark for the full size; -1 and 0 are passed on, because the
  // conversions give them meanings that the tests check.
  char* r = f(s.data(), len == -2 ? static_cast<int>(s.size()) : len, &n);
  if (r == nullptr) return "<null>";
  // n and not the terminator sets the size, since UCS-2 text contains zero bytes.
  std::string out(r, static_cast<size_t>(n));
  EXPECT_EQ(r[n], 0) << "missing trailing 0 byte";
  std::free(r);
  return out;
}

std::string fixture(const char* set) {
  // Binary mode and stream-buffer iterators keep every byte, including whitespace and zeros.
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/charset/letters." + set, std::ios::binary);
  EXPECT_TRUE(f.good()) << set;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// glibc's iconv on one byte, as an oracle for the table conversions.
std::string glibc_byte(const char* from, const char* to, unsigned char c) {
  // iconv_open takes the target encoding first, the reverse of this helper's parameter order.
  iconv_t cd = iconv_open(to, from);
  char in[1] = {static_cast<char>(c)};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by the bytes it writes, so the difference is the output length. A byte with no
  // counterpart in the target gives -1.
  return rc == static_cast<size_t>(-1) ? "<refused>" : std::string(out, sizeof out - ol);
}

}  // namespace

TEST_F(Charset, CodesStartAsTheBridgeSetsThem) {
  // The test program starts the library as loading it does: both codes are UTF-8.
  EXPECT_EQ(X509_NAME_get_insymset(), 5);
  EXPECT_EQ(X509_NAME_get_outsymset(), 5);
  // The setters return the code just stored, and different values show that the two codes are
  // independent.
  EXPECT_EQ(X509_NAME_set_insymset(3), 3);
  EXPECT_EQ(X509_NAME_set_outsymset(4), 4);
  EXPECT_EQ(X509_NAME_get_insymset(), 3);
  EXPECT_EQ(X509_NAME_get_outsymset(), 4);
  // One call sets both codes.
  X509_NAME_set_locale(1);
  EXPECT_EQ(X509_NAME_get_insymset(), 1);
  EXPECT_EQ(X509_NAME_get_outsymset(), 1);
}

TEST_F(Charset, TablesAgreeWithGlibcForEveryLetter) {
  for (int c = 0; c < 256; ++c) {
    // In CP1251 the 64 letters from 192 up are А to я, while Ё (168) and ё (184) lie apart from
    // them. 185 is the № sign.
    const bool letter = c >= 192 || c == 168 || c == 184;
    if (!letter && c != 185) continue;
    const std::string ansi(1, static_cast<char>(c));
    const std::string oem = glibc_byte("CP1251", "CP866", static_cast<unsigned char>(c));
    EXPECT_EQ(run(ansi2oem, ansi), oem) << c;
    // Converting back must restore the same byte, so the two tables have to be inverses for these
    // characters.
    EXPECT_EQ(run(oem2ansi, oem), ansi) << c;
    if (!letter) continue;  // KOI8-R has no № sign; the table's own pair is checked below
    const std::string koi = glibc_byte("CP1251", "KOI8-R", static_cast<unsigned char>(c));
    EXPECT_EQ(run(ansi2koi8, ansi), koi) << c;
    EXPECT_EQ(run(koi82ansi, koi), ansi) << c;
  }
}

TEST_F(Charset, TableCases) {
  struct Case {
    Conv f;
    std::string in, want;
    int len;
  } cases[] = {
      {ansi2koi8, "\xB9", "\xBF", -2},  // № to ©, the table's own pair
      {koi82ansi, "\xBF", "\xB9", -2},
      {ansi2oem, "\xB9", "\xFC", -2},
      {ansi2oem, "Az09 ~\x7F", "Az09 ~\x7F", -2},  // ASCII passes unchanged
      {koi82ansi, "ab\x80\x9F", "ab\x80\x9F", -2},  // bytes outside the table too
      {ansi2oem, "abc", "", 0},                       // length 0 is an empty text
      {ansi2oem, "\xC0\xE0", "\x80\xA0", -1},         // negative: up to the first NUL
      {str_dup, "abc", "abc", 0},                     // below 1: up to the first NUL
      {str_dup, "abcd", "ab", 2},
  };
  // Lengths of 0 and -1 differ by function: ansi2oem gives an empty text for 0 and measures for
  // -1, while str_dup measures for 0 as well.
  for (const Case& c : cases) EXPECT_EQ(run(c.f, c.in, c.len), c.want);
}

TEST_F(Charset, NullArguments) {
  int n = 0;
  for (Conv f : {ansi2oem, oem2ansi, ansi2koi8, koi82ansi, str_dup, utf82ansi, unicode2ansi, convert_to_internal})
    EXPECT_EQ(f(nullptr, 3, &n), nullptr);
  // A place for the result length is required too; without it these functions return null even for
  // good input.
  for (Conv f : {oem2ansi, koi82ansi, str_dup}) EXPECT_EQ(f("abc", 3, nullptr), nullptr);
  CADB_clear_error();
  char* out = reinterpret_cast<char*>(1);
  // Here failure is the return value -1, plus one queue entry, and not a null pointer.
  EXPECT_EQ(convert_encoding(nullptr, 3, "UTF-8", &out, &n, "CP1251"), -1);
  EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{11, 137, 12, "x509_obj", 766}}));
}

// Every direct and two-step conversion against the JDK's encodings of the letters.
TEST_F(Charset, ConversionsAgreeWithTheJdk) {
  const std::string ansi = fixture("cp1251"), koi = fixture("koi8r"), oem = fixture("cp866"),
                    ucs = fixture("ucs2be"), utf = fixture("utf8");
  // The pairs run in both directions, so an error in one table cannot be hidden by a matching
  // error in its reverse.
  struct Case {
    Conv f;
    const std::string &in, &want;
  } cases[] = {
      {utf82ansi, utf, ansi},    {ansi2utf8, ansi, utf},    {utf82unicode, utf, ucs},  {unicode2utf8, ucs, utf},
      {utf82oem, utf, oem},      {oem2utf8, oem, utf},      {koi82unicode, koi, ucs},  {unicode2koi8, ucs, koi},
      {oem2unicode, oem, ucs},   {unicode2oem, ucs, oem},   {ansi2unicode, ansi, ucs}, {unicode2ansi, ucs, ansi},
      {utf82koi8, utf, koi},     {koi82utf8, koi, utf},     {ansi2oem, ansi, oem},     {oem2ansi, oem, ansi},
      {ansi2koi8, ansi, koi},    {koi82ansi, koi, ansi},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.f, c.in), c.want);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(Charset, DispatchersForEveryCode) {
  // Indexed by the code itself: 1 is CP1251, 2 KOI8-R, 3 CP866, 4 UCS-2 and 5 UTF-8. Slot 0 stays
  // empty because that code selects no encoding.
  const std::string enc[6] = {"", fixture("cp1251"), fixture("koi8r"), fixture("cp866"), fixture("ucs2be"),
                              fixture("utf8")};
  const std::string& ansi = enc[1];
  const std::string& utf = enc[5];
  const std::string& ucs = enc[4];
  for (int code = 0; code <= 6; ++code) {
    X509_NAME_set_insymset(code);
    // Both codes get the same value, so one expected text serves the input and the output
    // dispatchers. Which code a dispatcher reads is shown in the Examples test.
    X509_NAME_set_outsymset(code);
    const bool none = code == 0 || code == 6;
    auto want = [&](const std::string& s) { return none ? std::string("<null>") : s; };
    // Codes 0 and 6 have no text of their own; CP1251 stands in, and the result must be null
    // whatever the input.
    const std::string& mine = none ? ansi : enc[code];
    EXPECT_EQ(run(convert_to_ansi, mine), want(ansi)) << code;
    EXPECT_EQ(run(convert_to_internal, mine), want(ansi)) << code;
    EXPECT_EQ(run(ansi2insymset, ansi), want(mine)) << code;
    EXPECT_EQ(run(convert_from_ansi, ansi), want(mine)) << code;
    EXPECT_EQ(run(convert_to_external, ansi), want(mine)) << code;
    EXPECT_EQ(run(convert_to_utf8, mine), want(utf)) << code;
    EXPECT_EQ(run(outsymset2utf8, mine), want(utf)) << code;
    EXPECT_EQ(run(convert_from_utf8, utf), want(mine)) << code;
    EXPECT_EQ(run(convert_to_unicode, mine), want(ucs)) << code;
    EXPECT_EQ(run(convert_from_unicode, ucs), want(mine)) << code;
  }
  EXPECT_TRUE(drain_queue().empty());  // code 0 and 6 fail without an entry
}

TEST_F(Charset, Examples) {
  X509_NAME_set_insymset(5);
  // A length of 0 means up to the first NUL here: D0 81 is U+0401 and becomes A8, D0 B6 is U+0436
  // and becomes E6.
  EXPECT_EQ(run(convert_to_internal, "\xD0\x81\xD0\xB6", 0), "\xA8\xE6");  // Ёж
  // The letter А in three encodings. The input code stays 5 throughout, so the changing result
  // proves that convert_from_ansi follows the output code.
  for (auto [code, want] : {std::pair<int, std::string>{3, "\x80"}, {2, "\xE1"}, {1, "\xC0"}}) {
    X509_NAME_set_outsymset(code);
    EXPECT_EQ(run(convert_from_ansi, "\xC0"), want);
  }
  X509_NAME_set_insymset(3);
  // Read as CP866, 80 is А, U+0410. The output code is still 1 from the loop, and in CP1251 the
  // same byte would be U+0402, so this conversion must use the input code.
  EXPECT_EQ(run(convert_to_unicode, "\x80"), std::string("\x04\x10", 2));
  EXPECT_EQ(run(utf82ansi, ""), "");
}

TEST_F(Charset, UnmappableOrBrokenInputFails) {
  const std::string cases[] = {
      "\xE4\xB8\xAD",  // a CJK character has no CP1251 form
      "ab\xD0",        // incomplete sequence
      "\xFF\xFE",      // not UTF-8 at all
  };
  for (const std::string& s : cases) {
    CADB_clear_error();
    EXPECT_EQ(run(utf82ansi, s), "<null>");
    // One bad character fails the whole text: "ab" before the cut-off sequence is not returned.
    EXPECT_EQ(drain_queue(), (std::vector<QueueEntry>{{11, 137, 12, "x509_obj", 799}}));
  }
  CADB_clear_error();
  // U+4E2D is the same CJK character as in the first case; its UTF-8 form E4 B8 AD is reached
  // before CP1251 refuses it.
  EXPECT_EQ(run(unicode2ansi, std::string("\x4E\x2D", 2)), "<null>");  // fails in its second step
  EXPECT_EQ(run(unicode2utf8, "abc"), "<null>");                      // odd UCS-2 length
}

}  // namespace vorna
