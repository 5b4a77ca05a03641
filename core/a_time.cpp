/*
 * Checks, decodes, encodes and prints the two ASN.1 time forms, with struct tm in UTC as the
 * common form for comparing and shifting. Values are read by ASN1_TIME_to_tm, which takes off zone
 * offsets, so that tm_comp can order the results field by field. libcrypto calls are bracketed by
 * an error mark that drops what they queue, and the decoders queue this library's own codes
 * instead. A function given no record or buffer returns thread-local storage, which its next such
 * call on the thread overwrites.
 */
#include "core/a_time.hpp"

#include <cstdio>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

constexpr int kUtc = 23;
constexpr int kGen = 24;
constexpr int kLibAsn1 = 13;
constexpr int kFuncD2iGen = 223;
constexpr int kFuncD2iTime = 224;
constexpr int kFuncI2dTime = 225;
constexpr int kNestedAsn1Error = 4;
constexpr int kInvalidTimeFormat = 130;
constexpr int kExpectingATime = 123;

// Scratch records and texts for callers that pass none.
thread_local struct tm t_to_tm;
thread_local struct tm t_gmtm;
thread_local char t_gentime[TM_TEXT_SIZE];
thread_local char t_genstr[TM_TEXT_SIZE];
thread_local char t_str[TM_TEXT_SIZE];

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digits2(const char* s) { return digit(s[0]) && digit(s[1]); }
int pair(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }
// The digit test comes first, so pair never computes a value from other characters.
bool pair_in(const char* s, int lo, int hi) { return digits2(s) && pair(s) >= lo && pair(s) <= hi; }

// Gregorian calendar; year_field counts from 1900.
bool leap(int year_field) {
  // Field 0 (1900) is no leap year because 100 divides it and 400 does not; field 100 (2000) is
  // one.
  long y = static_cast<long>(year_field) + 1900;
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int month_days(int mon, int year_field) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside the table gets 31 days, which keeps the index below within the array.
  if (mon < 0 || mon > 11) return 31;
  return mon == 1 && leap(year_field) ? 29 : kDays[mon];
}

void day_forward(struct tm* t) {
  if (++t->tm_mday > month_days(t->tm_mon, t->tm_year)) {
    t->tm_mday = 1;
    if (++t->tm_mon > 11) {
      t->tm_mon = 0;
      t->tm_year++;
    }
  }
}

void day_back(struct tm* t) {
  if (t->tm_mday > 1) {
    t->tm_mday--;
    return;
  }
  if (--t->tm_mon < 0) {
    t->tm_mon = 11;
    t->tm_year--;
  }
  // The length is looked up after the month has moved: from 1 March 2024 the month becomes
  // February, so the day becomes 29.
  t->tm_mday = month_days(t->tm_mon, t->tm_year);
}

void clear_tm(struct tm* t) { std::memset(t, 0, sizeof *t); }

bool fits2(int v) { return v >= 0 && v <= 99; }
// Limits each field to two digits, on which the fixed text lengths copied by gen_text and tm2str
// depend. The month is tested as printed, one higher than stored.
bool fields_fit(const struct tm* t) {
  return fits2(t->tm_mon + 1) && fits2(t->tm_mday) && fits2(t->tm_hour) && fits2(t->tm_min) && fits2(t->tm_sec);
}

const char* text_of(const ::ASN1_STRING* a) { return reinterpret_cast<const char*>(::ASN1_STRING_get0_data(a)); }

}  // namespace

int ASN1_GENERALIZEDTIME_check(const ::ASN1_GENERALIZEDTIME* a) {
  if (a == nullptr || ::ASN1_STRING_type(a) != kGen) return 0;
  const int len = ::ASN1_STRING_length(a);
  const char* t = text_of(a);
  if (len <= 0 || t == nullptr) return 0;
  // The text as if a 0 byte followed it.
  char s[20];
  // The furthest index read below is 18, the last digit of an offset that follows the seconds.
  // Places past the end hold 0 and so fail the digit tests.
  for (int i = 0; i < 20; i++) s[i] = i < len ? t[i] : 0;
  int l = len;
  const void* dot = std::memchr(t, '.', static_cast<size_t>(len));
  if (dot != nullptr) {
    // From here l counts the characters before the fraction, so the length tests below ignore the
    // fraction. Its characters up to a 'Z' or the end must be digits.
    l = static_cast<int>(static_cast<const char*>(dot) - t);
    for (int i = l + 1; i < len && t[i] != 'Z'; i++)
      if (!digit(t[i])) return 0;
  }
  // The shortest form is twelve digits, down to the minutes, and one more character, as in
  // "202401011200Z".
  if (l < 13) return 0;
  if (!digits2(s) || !digits2(s + 2) || !pair_in(s + 4, 1, 12) || !pair_in(s + 6, 1, 31) ||
      !pair_in(s + 8, 0, 23) || !pair_in(s + 10, 0, 59))
    return 0;
  int k;
  if (s[12] == 'Z' || s[12] == '+' || s[12] == '-') {
    k = 12;
  } else if (digit(s[12])) {
    // Seconds need both digits; l == 13 means that a single digit is all there is before the end
    // or the fraction.
    if (!digit(s[13]) || l == 13 || !pair_in(s + 12, 0, 59)) return 0;
    k = 14;
  } else {
    return 0;
  }
  if (s[k] == '+' || s[k] == '-') {
    // An offset takes five characters: in "20240101120000+0100", k is 14 and l is 19, which is
    // just enough.
    if (l < k + 5 || !pair_in(s + k + 1, 0, 12) || !pair_in(s + k + 3, 0, 59)) return 0;
  }
  return 1;
}

::ASN1_GENERALIZEDTIME* ASN1_GENERALIZEDTIME_set(::ASN1_GENERALIZEDTIME* s, time_t t) {
  struct tm g;
  if (gmtime_r(&t, &g) == nullptr) return nullptr;
  char text[TM_TEXT_SIZE];
  if (tm2gentime(&g, text) == nullptr) return nullptr;  // a year beyond 4 digits
  ::ASN1_GENERALIZEDTIME* r = s != nullptr ? s : ::ASN1_STRING_type_new(kGen);
  if (r == nullptr) return nullptr;
  ::ERR_set_mark();
  // 15 is the length of "YYYYMMDDHHMMSSZ"; the terminator is not part of the value.
  int ok = ::ASN1_STRING_set(r, text, 15);
  ::ERR_pop_to_mark();
  if (!ok) {
    // On failure only a string allocated here is released; the caller keeps its own.
    if (r != s) vorna::ASN1_STRING_free(r);
    return nullptr;
  }
  r->type = kGen;
  return r;
}

int ASN1_GENERALIZEDTIME_set_string(::ASN1_GENERALIZEDTIME* s, const char* str) {
  if (str == nullptr) return 0;
  size_t n = std::strlen(str);
  if (n > 0x7FFFFFFF) return 0;
  ::ASN1_STRING tmp{};
  // A string header on the stack borrows str, so the check runs without a copy and s stays
  // untouched when the text is refused. The check only reads, which makes the const_cast below
  // harmless.
  tmp.type = kGen;
  tmp.length = static_cast<int>(n);
  tmp.data = reinterpret_cast<unsigned char*>(const_cast<char*>(str));
  if (!vorna::ASN1_GENERALIZEDTIME_check(&tmp)) return 0;
  if (s != nullptr) {
    ::ERR_set_mark();
    int ok = ::ASN1_STRING_set(s, str, static_cast<int>(n));
    ::ERR_pop_to_mark();
    if (!ok) return 0;
    s->type = kGen;
  }
  return 1;
}

::ASN1_GENERALIZEDTIME* d2i_ASN1_GENERALIZEDTIME(::ASN1_GENERALIZEDTIME** a, const unsigned char** pp, long max) {
  if (pp == nullptr || *pp == nullptr || max <= 0) {
    ERR_put_error(kLibAsn1, kFuncD2iGen, kNestedAsn1Error, "a_gentm", 97);
    return nullptr;
  }
  const unsigned char* p = *pp;
  long len = 0;
  int tag = 0, cls = 0;
  ::ERR_set_mark();
  int ret = ::ASN1_get_object(&p, &len, &tag, &cls, max);
  ::ERR_pop_to_mark();
  // 0x80 is libcrypto's error bit, set also when the content runs past max, and 0x20 marks a
  // constructed encoding. Only a primitive, universal GeneralizedTime passes.
  if ((ret & 0x80) || (ret & 0x20) || tag != kGen || cls != 0 || len > 0x7FFFFFFF) {
    ERR_put_error(kLibAsn1, kFuncD2iGen, kNestedAsn1Error, "a_gentm", 97);
    return nullptr;
  }
  // Records who owns r, since the failure paths release only a string created here. A caller's
  // string is reused in place, so its contents are already replaced when the format check runs.
  bool own = a == nullptr || *a == nullptr;
  ::ASN1_GENERALIZEDTIME* r = own ? ::ASN1_STRING_type_new(kGen) : *a;
  ::ERR_set_mark();
  int ok = r != nullptr && ::ASN1_STRING_set(r, p, static_cast<int>(len));
  ::ERR_pop_to_mark();
  if (!ok) {
    if (own) vorna::ASN1_STRING_free(r);
    ERR_put_error(kLibAsn1, kFuncD2iGen, kNestedAsn1Error, "a_gentm", 97);
    return nullptr;
  }
  r->type = kGen;
  if (!vorna::ASN1_GENERALIZEDTIME_check(r)) {
    ERR_put_error(kLibAsn1, kFuncD2iGen, kInvalidTimeFormat, "a_gentm", 105);
    if (own) vorna::ASN1_STRING_free(r);
    return nullptr;
  }
  *pp = p + len;
  if (a != nullptr) *a = r;
  return r;
}

int i2d_ASN1_GENERALIZEDTIME(const ::ASN1_GENERALIZEDTIME* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  ::ERR_set_mark();
  int n = ::i2d_ASN1_GENERALIZEDTIME(a, pp);
  ::ERR_pop_to_mark();
  return n;
}

::ASN1_TIME* ASN1_TIME_set(::ASN1_TIME* s, time_t t) {
  struct tm g;
  if (gmtime_r(&t, &g) == nullptr) return nullptr;
  if (g.tm_year >= 50 && g.tm_year < 150) {
    ::ERR_set_mark();
    ::ASN1_TIME* r = ::ASN1_UTCTIME_set(s, t);
    ::ERR_pop_to_mark();
    return r;
  }
  return vorna::ASN1_GENERALIZEDTIME_set(s, t);
}

::ASN1_TIME* d2i_ASN1_TIME(::ASN1_TIME** a, const unsigned char** pp, long max) {
  // Clearing 0x20 ignores the constructed bit when choosing the decoder: 0x37 becomes 0x17, which
  // is 23. The class bits stay, so 0x97 matches neither type. Missing input gives -1 and ends in
  // the error below.
  int tag = pp != nullptr && *pp != nullptr && max > 0 ? (**pp & ~0x20) : -1;
  if (tag == kGen) return vorna::d2i_ASN1_GENERALIZEDTIME(a, pp, max);
  if (tag != kUtc) {
    ERR_put_error(kLibAsn1, kFuncD2iTime, kExpectingATime, "a_time", 105);
    return nullptr;
  }
  // Decoded into a fresh string, so that a failure never releases the caller's.
  const unsigned char* p = *pp;
  ::ERR_set_mark();
  ::ASN1_UTCTIME* u = ::d2i_ASN1_UTCTIME(nullptr, &p, max);
  ::ERR_pop_to_mark();
  if (u == nullptr) {
    VORNA_ERR(kLibAsn1, kFuncD2iTime, kNestedAsn1Error);
    return nullptr;
  }
  if (a != nullptr && *a != nullptr) {
    ::ERR_set_mark();
    // The value is copied into the caller's existing string, so other pointers to that string stay
    // valid; the temporary is then released whether or not the copy worked.
    int ok = ::ASN1_STRING_set(*a, ::ASN1_STRING_get0_data(u), ::ASN1_STRING_length(u));
    ::ERR_pop_to_mark();
    vorna::ASN1_STRING_free(u);
    if (!ok) {
      VORNA_ERR(kLibAsn1, kFuncD2iTime, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    (*a)->type = kUtc;
    u = *a;
  } else if (a != nullptr) {
    *a = u;
  }
  *pp = p;
  return u;
}

int i2d_ASN1_TIME(const ::ASN1_TIME* a, unsigned char** pp) {
  int type = a != nullptr ? ::ASN1_STRING_type(a) : -1;
  if (type == kGen) return vorna::i2d_ASN1_GENERALIZEDTIME(a, pp);
  if (type != kUtc) {
    ERR_put_error(kLibAsn1, kFuncI2dTime, kExpectingATime, "a_time", 92);
    return -1;
  }
  ::ERR_set_mark();
  int n = ::i2d_ASN1_UTCTIME(a, pp);
  ::ERR_pop_to_mark();
  return n;
}

struct tm* ASN1_TIME_to_tm(const ::ASN1_TIME* s, struct tm* tm) {
  if (s == nullptr || text_of(s) == nullptr) return nullptr;
  const char* p = text_of(s);
  const int n = ::ASN1_STRING_length(s);
  // Ten digits are the date, hour and minute of a UTCTime; for a GeneralizedTime they reach the
  // hour, and the loop below checks the minutes.
  if (n < 10) return nullptr;
  for (int i = 0; i < 10; i++)
    if (!digit(p[i])) return nullptr;
  int year, i;
  if (::ASN1_STRING_type(s) == kUtc) {
    year = pair(p);
    // Two-digit years are split at 50, the same window that ASN1_TIME_set uses: "49" becomes 149
    // (2049), and "50" stays 50 (1950).
    if (year < 50) year += 100;
    i = 2;
  } else if (::ASN1_STRING_type(s) == kGen) {
    year = pair(p) * 100 + pair(p + 2) - 1900;
    i = 4;
  } else {
    return nullptr;
  }
  // Every field is checked to be there before it is read.
  int f[4];  // month, day, hour, minute
  for (int& v : f) {
    if (i + 2 > n || !digits2(p + i)) return nullptr;
    v = pair(p + i);
    i += 2;
  }
  if (f[0] < 1 || f[0] > 12) return nullptr;
  int sec = 0;
  // Seconds are optional and count as 0 when absent, but a zone must follow in either case.
  if (i + 2 <= n && digits2(p + i)) {
    sec = pair(p + i);
    i += 2;
  }
  if (i >= n) return nullptr;
  int offset = 0;  // minutes east of UTC
  if (p[n - 1] == 'Z') {
    // The 'Z' must come straight after the last field, so a text with fractional seconds gives
    // NULL here.
    if (p[i] != 'Z') return nullptr;
  } else {
    if ((p[i] != '+' && p[i] != '-') || i + 5 > n || !digits2(p + i + 1) || !digits2(p + i + 3)) return nullptr;
    offset = pair(p + i + 1) * 60 + pair(p + i + 3);
    if (p[i] == '-') offset = -offset;
  }
  // The record is first written here, after all the tests, so a refused text leaves the caller's
  // tm as it was.
  if (tm == nullptr) tm = &t_to_tm;
  clear_tm(tm);
  tm->tm_year = year;
  tm->tm_mon = f[0] - 1;
  tm->tm_mday = f[1];
  tm->tm_hour = f[2];
  tm->tm_min = f[3];
  tm->tm_sec = sec;
  if (offset != 0) {
    // UTC = the written local time minus its offset, carried into the date.
    int total = tm->tm_hour * 60 + tm->tm_min - offset;
    // Rounds down for negative totals too. 00:30 at +0100 gives 30 - 60 = -30, so days is -(1469 /
    // 1440) = -1 and total becomes 1410, which is 23:30 on the day before.
    int days = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
    total -= days * 1440;
    tm->tm_hour = total / 60;
    tm->tm_min = total % 60;
    for (; days > 0; days--) day_forward(tm);
    for (; days < 0; days++) day_back(tm);
  }
  return tm;
}

int tm_comp(const struct tm* a, const struct tm* b) {
  // A null time sorts before a given one, and two nulls are equal.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  if (a->tm_year != b->tm_year) return a->tm_year - b->tm_year;
  if (a->tm_mon != b->tm_mon) return a->tm_mon - b->tm_mon;
  if (a->tm_mday != b->tm_mday) return a->tm_mday - b->tm_mday;
  if (a->tm_hour != b->tm_hour) return a->tm_hour - b->tm_hour;
  if (a->tm_min != b->tm_min) return a->tm_min - b->tm_min;
  return a->tm_sec - b->tm_sec;
}

struct tm* get_gmtm(struct tm* tm) {
  if (tm == nullptr) tm = &t_gmtm;
  time_t now = time(nullptr);
  struct tm g;
  if (now < 0 || gmtime_r(&now, &g) == nullptr) return tm;
  // Only the six calendar fields are carried over, so the weekday, day of year and daylight-saving
  // members are 0.
  clear_tm(tm);
  tm->tm_year = g.tm_year;
  tm->tm_mon = g.tm_mon;
  tm->tm_mday = g.tm_mday;
  tm->tm_hour = g.tm_hour;
  tm->tm_min = g.tm_min;
  tm->tm_sec = g.tm_sec;
  return tm;
}

namespace {

// The GeneralizedTime text (four-digit year) in buf; NULL for a year beyond
// four digits or a field beyond two.
char* gen_text(const struct tm* tm, char* buf) {
  if (tm == nullptr || !fields_fit(tm) || tm->tm_year < -1900 || tm->tm_year > 9999 - 1900) return nullptr;
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                tm->tm_hour, tm->tm_min, tm->tm_sec);
  // The tests above fix the text at 15 characters, so with its terminator it exactly fills a
  // buffer of TM_TEXT_SIZE.
  std::memcpy(buf, text, 16);
  return buf;
}

}  // namespace

char* tm2gentime(const struct tm* tm, char* buf) { return gen_text(tm, buf != nullptr ? buf : t_gentime); }

// Has a fallback buffer of its own, so its result survives a later tm2gentime call on the same
// thread.
char* tm2genstr(const struct tm* tm, char* buf) { return gen_text(tm, buf != nullptr ? buf : t_genstr); }

char* tm2str(const struct tm* tm, char* buf) {
  if (tm == nullptr || !fields_fit(tm) || tm->tm_year < 0 || tm->tm_year > 9999 - 1900) return nullptr;
  if (buf == nullptr) buf = t_str;
  char text[48];
  // k is the width of the year: tm_year 124 prints as "24", and 150 prints as "2050".
  int k = tm->tm_year < 150 ? std::snprintf(text, sizeof text, "%02d", tm->tm_year % 100)
                            : std::snprintf(text, sizeof text, "%04d", tm->tm_year + 1900);
  std::snprintf(text + k, sizeof text - static_cast<size_t>(k), "%02d%02d%02d%02d%02dZ", tm->tm_mon + 1, tm->tm_mday,
                tm->tm_hour, tm->tm_min, tm->tm_sec);
  // After the year come ten digits, the 'Z' and the terminator, hence 12 more bytes: 14 or 16 in
  // all.
  std::memcpy(buf, text, static_cast<size_t>(k) + 12);
  return buf;
}

struct tm* tm_adjust(struct tm* tm, int days, int hours, int minutes) {
  if (tm == nullptr) return nullptr;
  // Two values of at most 59 add up to at most 118, so one subtraction is enough. Adding 15
  // minutes to 23:50 gives 65, so 5 with a carry, and the hour 24 then becomes 0 with one more
  // day.
  tm->tm_min += minutes % 60;
  int carry = 0;
  if (tm->tm_min > 59) {
    tm->tm_min -= 60;
    carry = 1;
  }
  tm->tm_hour += hours % 24 + carry;
  if (tm->tm_hour > 23) {
    tm->tm_hour -= 24;
    days++;
  }
  // Moves to the first of the next month until the rest fits. 30 January plus 3 days: one day is
  // left in the month, the step to 1 February uses two, and the remaining one gives 2 February.
  while (days > 0) {
    int dim = month_days(tm->tm_mon, tm->tm_year);
    if (days <= dim - tm->tm_mday) {
      tm->tm_mday += days;
      break;
    }
    int left = dim > tm->tm_mday ? dim - tm->tm_mday : 0;  // a day past the month end moves on too
    days -= left + 1;
    if (++tm->tm_mon > 11) {
      tm->tm_mon = 0;
      tm->tm_year++;
    }
    tm->tm_mday = 1;
  }
  return tm;
}

}  // namespace vorna
