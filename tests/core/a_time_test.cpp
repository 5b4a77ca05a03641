/*
 * Checks the ASN.1 time functions: syntax, setting from text or from a time_t, conversion to
 * struct tm, DER coding, calendar arithmetic and text forms. Expected values come from tables,
 * from libcrypto and, for the arithmetic, from glibc. A leading :: marks libcrypto's function and
 * vorna:: the one under test; both work on the same ASN1_STRING objects, so a value made by one
 * can be read or freed by the other. Type 23 is UTCTime with a two-digit year, 24 is
 * GeneralizedTime with four digits.
 */
#include "core/a_time.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/err.hpp"

namespace vorna {

namespace {

// Clears the library's error queue around each test, so that a leftover entry can't be taken for
// the error that CodecErrors expects.
class AsnTime : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override { CADB_clear_error(); }
};

// A time whose data block is exactly the text's length (no NUL after it), so
// that a read past the text shows under the address sanitizer.
struct Time {
  ::ASN1_STRING* s;
  Time(const std::string& text, int type) : s(::ASN1_STRING_type_new(type)) {
    // The string takes this block over in ASN1_STRING_set0 and later frees it, so it has to come
    // from OPENSSL_malloc.
    auto* d = static_cast<unsigned char*>(::OPENSSL_malloc(text.size() + 1));
    std::memcpy(d, text.data(), text.size());
    ::ASN1_STRING_set0(s, d, static_cast<int>(text.size()));
  }
  ~Time() { ::ASN1_STRING_free(s); }
};

// Goes by the stored length, since the data need not end in a NUL.
std::string text(const ::ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(s)), ::ASN1_STRING_length(s));
}

// Undoes the offsets of struct tm, so results compare as readable dates. Weekday, day of the year
// and the daylight flag are left out and can't cause a mismatch.
std::string fmt(const struct tm& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return b;
}

// Nothing is normalised: day 45 of January stays as it is, which one row of the Adjust test relies
// on.
struct tm make_tm(int year, int mon, int day, int h, int m, int s) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

}  // namespace

TEST_F(AsnTime, GeneralizedTimeCheck) {
  // Seconds may be missing, but a fraction needs them and can't be joined with an offset. The
  // ending is loosely checked: no zone at all passes, and so does an X. Offsets reach 12 hours, so
  // -1200 passes and +1300 doesn't, and second 60 is refused.
  struct {
    const char* text;
    int ok;
  } cases[] = {
      {"20200101120000Z", 1},       {"202001011200Z", 1},          {"20200101120000.123Z", 1},
      {"20200101120000+0300", 1},   {"20200101120000X", 1},        {"20200101120000", 1},
      {"20200101120000-1200", 1},   {"20200101120000.", 1},        {"202001011200+0000", 1},
      {"202001011200.5Z", 0},       {"20200101120000.5+0300", 0},  {"2020010112Z", 0},
      {"20201301120000Z", 0},       {"20200001120000Z", 0},        {"20200132120000Z", 0},
      {"20200101240000Z", 0},       {"20200101126000Z", 0},        {"20200101120060Z", 0},
      {"2020010112000", 0},         {"20200101120000+1300", 0},    {"20200101120000+0360", 0},
      {"20200101120000+030", 0},    {"2020010112000Z", 0},         {"20200101120000.1x2Z", 0},
      {"", 0},                      {"2O200101120000Z", 0},
  };
  for (auto& c : cases) {
    Time t(c.text, 24);
    EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_check(t.s), c.ok) << c.text;
    // With a null target the text is only checked, so the answer must match that of the check
    // function.
    EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_set_string(nullptr, c.text), c.ok) << c.text;
  }
  // The same characters would also read as the GeneralizedTime 2001-01-12 00:00, so it is the type
  // that gets this one refused.
  Time utc("200101120000Z", 23);
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_check(utc.s), 0);
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_check(nullptr), 0);
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_set_string(nullptr, nullptr), 0);
}

TEST_F(AsnTime, GeneralizedTimeSet) {
  ::ASN1_GENERALIZEDTIME* g = vorna::ASN1_GENERALIZEDTIME_set(nullptr, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(::ASN1_STRING_type(g), 24);
  EXPECT_EQ(text(g), "19700101000000Z");
  // a longer value keeps its block
  ASSERT_EQ(vorna::ASN1_GENERALIZEDTIME_set_string(g, "20200101120000.123456Z"), 1);
  const unsigned char* block = ::ASN1_STRING_get0_data(g);
  ASSERT_EQ(vorna::ASN1_GENERALIZEDTIME_set(g, 4102444800), g);  // 2100-01-01
  // The new text is shorter than the 22 characters before it, so the same block is used again. The
  // byte after its 15 characters must be NUL.
  EXPECT_EQ(::ASN1_STRING_get0_data(g), block);
  EXPECT_EQ(text(g), "21000101000000Z");
  EXPECT_EQ(::ASN1_STRING_get0_data(g)[15], 0);
  // a UTCTime becomes a GeneralizedTime
  ::ASN1_STRING_free(g);
  g = ::ASN1_UTCTIME_set(nullptr, 0);
  ASSERT_EQ(vorna::ASN1_GENERALIZEDTIME_set(g, 86400), g);
  EXPECT_EQ(::ASN1_STRING_type(g), 24);
  EXPECT_EQ(text(g), "19700102000000Z");
  ASSERT_EQ(vorna::ASN1_GENERALIZEDTIME_set_string(g, "20200101120000+0300"), 1);
  EXPECT_EQ(text(g), "20200101120000+0300");
  // A refused text must leave the earlier value untouched.
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_set_string(g, "2020"), 0);
  EXPECT_EQ(text(g), "20200101120000+0300");
  // years beyond four digits have no form
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_set(g, 253402300800), nullptr);  // 10000-01-01
  ::ASN1_STRING_free(g);
}

// Our choice of type and our texts against libcrypto's, over random instants.
TEST_F(AsnTime, MatchesLibcryptoOverRandomInstants) {
  // The fixed seed repeats the same instants on each run, so a failure can be reproduced.
  std::mt19937_64 rng(1950);
  const time_t lo = -631152000;   // 1950-01-01
  const time_t hi = 4133980799;   // 2100-12-31 23:59:59
  // The fixed instants sit on the edges: the first second of 1950 and the one before it, the last
  // second of 2049 and the first of 2050, where the type changes, then 29 February 2000 and 1
  // March and 28 February 2100, a year without a leap day.
  std::vector<time_t> ts = {lo, lo - 1, 2524607999, 2524608000, 951782400, 4107542400, 4107456000};
  std::uniform_int_distribution<time_t> dist(lo, hi);
  for (int i = 0; i < 3000; i++) ts.push_back(dist(rng));
  for (time_t t : ts) {
    ::ASN1_TIME* ours = vorna::ASN1_TIME_set(nullptr, t);
    ::ASN1_TIME* theirs = ::ASN1_TIME_set(nullptr, t);
    ASSERT_NE(ours, nullptr) << t;
    ASSERT_EQ(::ASN1_STRING_type(ours), ::ASN1_STRING_type(theirs)) << t;
    ASSERT_EQ(text(ours), text(theirs)) << t;
    struct tm a, b;
    // Success is the caller's own pointer here, while libcrypto's function of the same name
    // returns 1.
    ASSERT_EQ(vorna::ASN1_TIME_to_tm(ours, &a), &a) << text(ours);
    ASSERT_EQ(::ASN1_TIME_to_tm(theirs, &b), 1);
    ASSERT_EQ(fmt(a), fmt(b)) << text(ours);
    char buf[TM_TEXT_SIZE];
    if (a.tm_year >= 50) {  // (before 1950 the text keeps two year digits)
      ASSERT_EQ(std::string(tm2str(&a, buf)), text(theirs));
    }
    ::ASN1_GENERALIZEDTIME* g = ::ASN1_GENERALIZEDTIME_set(nullptr, t);
    // These two forms keep four year digits for any year, so they are compared with a
    // GeneralizedTime even where the value itself is a UTCTime.
    ASSERT_EQ(std::string(tm2gentime(&a, buf)), text(g));
    ASSERT_EQ(std::string(tm2genstr(&a, buf)), text(g));
    ::ASN1_STRING_free(g);
    ::ASN1_STRING_free(ours);
    ::ASN1_STRING_free(theirs);
  }
}

TEST_F(AsnTime, ToTm) {
  // Two-digit years split at 50: 49 is 2049 and 50 is 1950. An offset is subtracted to reach UTC:
  // 22:00 at +0300 is 19:00, and 12:00 at -1230 is 00:30 on the next day. Taking an hour from
  // 00:30 on 1 March gives 29 February in 2000 but 28 February in 2100. A fraction passes the
  // syntax check above, yet can't be converted.
  struct {
    const char* text;
    int type;
    const char* want;  // nullptr: not a time
  } cases[] = {
      {"491231235959Z", 23, "2049-12-31 23:59:59"},
      {"500101000000Z", 23, "1950-01-01 00:00:00"},
      {"2001011200Z", 23, "2020-01-01 12:00:00"},
      {"20200101120000Z", 24, "2020-01-01 12:00:00"},
      {"99991231235959Z", 24, "9999-12-31 23:59:59"},
      {"20200101120000.5Z", 24, nullptr},
      // offsets are taken off the written time
      {"201231220000+0300", 23, "2020-12-31 19:00:00"},
      {"200101010000-0100", 23, "2020-01-01 02:00:00"},
      {"200101010000-0200", 23, "2020-01-01 03:00:00"},
      {"200101010000+0200", 23, "2019-12-31 23:00:00"},
      {"201231220000-0300", 23, "2021-01-01 01:00:00"},
      {"201231120000-1230", 23, "2021-01-01 00:30:00"},
      {"210301003000+0100", 23, "2021-02-28 23:30:00"},
      {"20000301003000+0100", 24, "2000-02-29 23:30:00"},
      {"21000301003000+0100", 24, "2100-02-28 23:30:00"},
      {"2012312200+0300", 23, "2020-12-31 19:00:00"},
      // short or broken texts
      {"200101010", 23, nullptr},
      {"2001010100", 23, nullptr},
      {"200101010000", 23, nullptr},
      {"200101010000+", 23, nullptr},
      {"200101010000+030", 23, nullptr},
      {"200101010000+03x0", 23, nullptr},
      {"2020010101", 24, nullptr},
      {"202001010", 24, nullptr},
      {"20200101010", 24, nullptr},
      {"2020010101ab00Z", 24, nullptr},
      {"201301010000Z", 23, nullptr},
      {"200001010000Z", 23, nullptr},
      {"200101010000Y", 23, nullptr},
      {"200101010000Z", 4, nullptr},
  };
  for (auto& c : cases) {
    Time t(c.text, c.type);
    struct tm out;
    // The record starts full of junk, so a field that the conversion forgets to set shows up in
    // the checks below.
    std::memset(&out, 0x55, sizeof out);
    struct tm* r = vorna::ASN1_TIME_to_tm(t.s, &out);
    if (c.want == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
      continue;
    }
    ASSERT_EQ(r, &out) << c.text;
    EXPECT_EQ(fmt(out), c.want) << c.text;
    EXPECT_EQ(out.tm_wday, 0);
    EXPECT_EQ(out.tm_isdst, 0);
    // libcrypto reads the same instant wherever it takes the text
    struct tm lc{};
    // Some of these forms may be refused by libcrypto, so the two are compared only where it
    // accepts the text.
    if (::ASN1_TIME_to_tm(t.s, &lc) == 1) {
      EXPECT_EQ(fmt(lc), c.want) << c.text;
    }
  }
  EXPECT_EQ(vorna::ASN1_TIME_to_tm(nullptr, nullptr), nullptr);
  // every prefix of a full text fails cleanly or reads the time
  const std::string full = "20201231220000+0300";
  // No result is compared: the loop only needs the call to return for every cut, from the empty
  // text to one character short.
  for (size_t n = 0; n < full.size(); n++) {
    Time t(full.substr(0, n), 24);
    struct tm out;
    vorna::ASN1_TIME_to_tm(t.s, &out);
  }
}

TEST_F(AsnTime, ScratchRecordsArePerThread) {
  Time a("200101010000Z", 23), b("300101010000Z", 23);
  struct tm* here = vorna::ASN1_TIME_to_tm(a.s, nullptr);
  struct tm* there = nullptr;
  // The other thread's pointer is only compared, never read, because its record may be gone once
  // the thread has ended.
  std::thread th([&] { there = vorna::ASN1_TIME_to_tm(b.s, nullptr); });
  th.join();
  ASSERT_NE(here, nullptr);
  EXPECT_NE(here, there);
  EXPECT_EQ(here->tm_year, 120);
  // Within one thread a null output gives the same record each time, so a later call overwrites an
  // earlier result. The text functions treat their buffer likewise.
  EXPECT_EQ(vorna::ASN1_TIME_to_tm(a.s, nullptr), here);
  struct tm t = make_tm(2020, 1, 2, 3, 4, 5);
  EXPECT_EQ(tm2str(&t, nullptr), tm2str(&t, nullptr));
  EXPECT_STREQ(tm2str(&t, nullptr), "200102030405Z");
  EXPECT_STREQ(tm2gentime(&t, nullptr), "20200102030405Z");
  EXPECT_STREQ(tm2genstr(&t, nullptr), "20200102030405Z");
}

// The instants cover both types: 1970 is coded as UTCTime, while 2050 and 1947 lie outside its
// years and need GeneralizedTime.
TEST_F(AsnTime, Codecs) {
  // DER made by libcrypto decodes to the same value and re-encodes the same
  for (time_t t : {time_t{0}, time_t{2524608000}, time_t{-700000000}}) {
    ::ASN1_TIME* lc = ::ASN1_TIME_set(nullptr, t);
    unsigned char* der = nullptr;
    int n = ::i2d_ASN1_TIME(lc, &der);
    ASSERT_GT(n, 0);
    const unsigned char* p = der;
    ::ASN1_TIME* ours = vorna::d2i_ASN1_TIME(nullptr, &p, n);
    ASSERT_NE(ours, nullptr) << t;
    // Decoding moves p past what it read, so der keeps the start of the block for the comparison
    // and the release.
    EXPECT_EQ(p, der + n);
    EXPECT_EQ(::ASN1_STRING_type(ours), ::ASN1_STRING_type(lc));
    EXPECT_EQ(text(ours), text(lc));
    unsigned char* again = nullptr;
    ASSERT_EQ(vorna::i2d_ASN1_TIME(ours, &again), n);
    EXPECT_EQ(0, std::memcmp(again, der, n));
    EXPECT_EQ(vorna::i2d_ASN1_TIME(ours, nullptr), n);
    // into the caller's object, which changes type as needed
    ::ASN1_TIME* mine = ::ASN1_STRING_type_new(4);
    ::ASN1_TIME* keep = mine;
    p = der;
    // The object begins as an OCTET STRING, type 4. It must be converted in place: same pointer,
    // new type and text.
    EXPECT_EQ(vorna::d2i_ASN1_TIME(&mine, &p, n), keep);
    EXPECT_EQ(mine, keep);
    EXPECT_EQ(::ASN1_STRING_type(mine), ::ASN1_STRING_type(lc));
    EXPECT_EQ(text(mine), text(lc));
    ::ASN1_STRING_free(mine);
    ::OPENSSL_free(again);
    ::OPENSSL_free(der);
    ::ASN1_STRING_free(ours);
    ::ASN1_STRING_free(lc);
  }
  // a GeneralizedTime without seconds, which libcrypto's decoder refuses
  const unsigned char nosec[] = {0x18, 0x0D, '2', '0', '2', '0', '0', '1', '0', '1', '1', '2', '0', '0', 'Z'};
  const unsigned char* p = nosec;
  ::ASN1_GENERALIZEDTIME* g = vorna::d2i_ASN1_GENERALIZEDTIME(nullptr, &p, sizeof nosec);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(text(g), "202001011200Z");
  unsigned char out[32];
  unsigned char* q = out;
  // Two header bytes and 13 characters make 15, and q moves on by as much.
  EXPECT_EQ(vorna::i2d_ASN1_GENERALIZEDTIME(g, &q), 15);
  EXPECT_EQ(0, std::memcmp(out, nosec, 15));
  EXPECT_EQ(q, out + 15);
  ::ASN1_STRING_free(g);
}

TEST_F(AsnTime, CodecErrors) {
  // The first byte decides the middle number of the error: 0x18 and 0x38 give 223, while other
  // tags and empty input give 224. Complete content that isn't a valid time ends in 130; a length
  // beyond the input or the constructed form ends in 4.
  struct {
    std::vector<unsigned char> der;
    unsigned long err;
  } cases[] = {
      {{0x04, 0x01, 0x00}, ERR_PACK(13, 224, 123)},
      {{}, ERR_PACK(13, 224, 123)},
      {{0x18, 0x04, '2', '0', '2', '0'}, ERR_PACK(13, 223, 130)},
      {{0x18, 0x0F, '2', '0', '2', '0', '1', '3', '3', '2', '1', '2', '0', '0', '0', '0', 'Z'}, ERR_PACK(13, 223, 130)},
      {{0x18, 0x0F, '2', '0', '2', '0'}, ERR_PACK(13, 223, 4)},  // content runs past the input
      {{0x38, 0x02, 0x04, 0x00}, ERR_PACK(13, 223, 4)},          // constructed
      {{0x17, 0x0D, '2', '0', '0', '1', '0'}, ERR_PACK(13, 224, 4)},
  };
  for (auto& c : cases) {
    CADB_clear_error();
    const unsigned char* p = c.der.data();
    ::ASN1_TIME* mine = ::ASN1_STRING_type_new(23);
    ::ASN1_TIME* keep = mine;
    EXPECT_EQ(vorna::d2i_ASN1_TIME(&mine, &p, static_cast<long>(c.der.size())), nullptr);
    EXPECT_EQ(mine, keep);  // the caller's object is never released
    // On failure the input pointer stays where it was, so the caller can try another decoder at
    // the same place.
    EXPECT_EQ(p, c.der.data());
    EXPECT_EQ(ERR_get_error(), c.err);
    ::ASN1_STRING_free(mine);
    // With no caller object, what was decoded is released again (the
    // sanitizer build reports a leak otherwise) and nothing is handed out.
    CADB_clear_error();
    ::ASN1_TIME* none = nullptr;
    p = c.der.data();
    EXPECT_EQ(vorna::d2i_ASN1_TIME(&none, &p, static_cast<long>(c.der.size())), nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(vorna::d2i_ASN1_TIME(nullptr, &p, static_cast<long>(c.der.size())), nullptr);
    EXPECT_EQ(p, c.der.data());
    EXPECT_EQ(ERR_get_error(), c.err);
    // Two decodes have failed since the last clearing and ERR_get_error takes one entry, so the
    // rest is dropped before the next row.
    CADB_clear_error();
  }
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(4);
  EXPECT_EQ(vorna::i2d_ASN1_TIME(s, nullptr), -1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(13, 225, 123));
  EXPECT_EQ(vorna::i2d_ASN1_TIME(nullptr, nullptr), -1);
  ::ASN1_STRING_free(s);
  EXPECT_EQ(::ERR_peek_error(), 0UL);  // libcrypto's queue stays clean
}

TEST_F(AsnTime, Adjust) {
  // Minutes carry into the hour, day, month and year: 23:30 on 31 December plus 45 minutes is
  // 00:15 on 1 January. From 31 January 2020, 29 days reach the leap day and 30 reach 1 March. A
  // day beyond the month's end counts as past it, so 45 January plus one day is 1 February, not 15
  // February.
  struct {
    struct tm from;
    int d, h, m;
    const char* want;
  } cases[] = {
      {make_tm(2020, 1, 31, 0, 0, 0), 1, 0, 0, "2020-02-01 00:00:00"},
      {make_tm(2020, 2, 28, 0, 0, 0), 1, 0, 0, "2020-02-29 00:00:00"},
      {make_tm(2019, 12, 31, 23, 30, 0), 0, 0, 45, "2020-01-01 00:15:00"},
      {make_tm(2100, 2, 28, 12, 0, 0), 1, 0, 0, "2100-03-01 12:00:00"},
      {make_tm(2000, 2, 28, 12, 0, 0), 1, 0, 0, "2000-02-29 12:00:00"},
      {make_tm(2020, 1, 1, 10, 10, 0), 0, 30, 90, "2020-01-01 16:40:00"},  // taken mod 24 and 60
      {make_tm(2020, 1, 31, 0, 0, 0), 29, 0, 0, "2020-02-29 00:00:00"},
      {make_tm(2020, 1, 31, 0, 0, 0), 30, 0, 0, "2020-03-01 00:00:00"},
      {make_tm(2020, 3, 1, 0, 0, 0), 365, 0, 0, "2021-03-01 00:00:00"},
      {make_tm(2020, 1, 45, 0, 0, 0), 1, 0, 0, "2020-02-01 00:00:00"},  // a day past the month's end
  };
  for (auto& c : cases) {
    struct tm t = c.from;
    EXPECT_EQ(tm_adjust(&t, c.d, c.h, c.m), &t);
    EXPECT_EQ(fmt(t), c.want) << fmt(c.from) << " +" << c.d << "d" << c.h << "h" << c.m << "m";
  }
  EXPECT_EQ(tm_adjust(nullptr, 1, 1, 1), nullptr);
}

// Against glibc's calendar (timegm / gmtime_r), which follows the Gregorian rule.
TEST_F(AsnTime, AdjustMatchesGlibc) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<time_t> when(-631152000, 4133980799);
  for (int i = 0; i < 3000; i++) {
    time_t t = when(rng);
    // Hours run to 99 and minutes to 199, well over a day and an hour, so the reduction is
    // exercised as well. The expected instant below applies the same modulo 24 and 60.
    int d = static_cast<int>(rng() % 4000), h = static_cast<int>(rng() % 100), m = static_cast<int>(rng() % 200);
    struct tm a;
    gmtime_r(&t, &a);
    struct tm ours = make_tm(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec);
    tm_adjust(&ours, d, h, m);
    time_t u = t + static_cast<time_t>(d) * 86400 + (h % 24) * 3600 + (m % 60) * 60;
    struct tm b;
    gmtime_r(&u, &b);
    ASSERT_EQ(fmt(ours), fmt(b)) << t << " " << d << " " << h << " " << m;
  }
}

TEST_F(AsnTime, TextsAndCompare) {
  // One second apart, these two lie on either side of the change from two to four year digits.
  struct tm y2049 = make_tm(2049, 12, 31, 23, 59, 59), y2050 = make_tm(2050, 1, 1, 0, 0, 0);
  char buf[TM_TEXT_SIZE];
  EXPECT_STREQ(tm2str(&y2049, buf), "491231235959Z");
  EXPECT_STREQ(tm2str(&y2050, buf), "20500101000000Z");
  // Year 12000 doesn't fit four digits, and the negative second further down has no two-digit
  // form; both give null instead of a malformed text.
  struct tm bad = make_tm(12000, 1, 1, 0, 0, 0);
  EXPECT_EQ(tm2str(&bad, buf), nullptr);
  EXPECT_EQ(tm2gentime(&bad, buf), nullptr);
  bad = make_tm(2020, 1, 1, 0, 0, 0);
  bad.tm_sec = -1;
  EXPECT_EQ(tm2genstr(&bad, buf), nullptr);

  struct tm a = make_tm(2020, 5, 5, 5, 5, 5), b = a;
  EXPECT_EQ(tm_comp(&a, &b), 0);
  b.tm_sec++;
  EXPECT_EQ(tm_comp(&a, &b), -1);
  EXPECT_EQ(tm_comp(&b, &a), 1);
  b = a;
  b.tm_year--;
  b.tm_sec += 10;
  EXPECT_EQ(tm_comp(&a, &b), 1);  // the year decides

  struct tm now;
  ASSERT_EQ(get_gmtm(&now), &now);
  time_t t = time(nullptr);
  struct tm g;
  gmtime_r(&t, &g);
  // The clock may tick between the two readings, so a difference of up to two seconds is allowed.
  EXPECT_LE(std::abs(timegm(&g) - timegm(&now)), 2);
  EXPECT_NE(get_gmtm(nullptr), nullptr);
}

}  // namespace vorna
