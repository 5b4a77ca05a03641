// UTCTime and GeneralizedTime values (libcrypto ASN.1 strings of type 23 and
// 24) and the calendar helpers over struct tm with which the library compares,
// shifts, prints and writes times.
//
// Where a function takes an optional record or text buffer and none is given,
// it uses one of its own per thread. Text buffers hold at least
// TM_TEXT_SIZE bytes.
//
// libcrypto has functions of the same names over the same string types, which
// argument-dependent lookup finds too: call these as vorna::ASN1_TIME_set etc.
#pragma once

#include <ctime>

#include "core/openssl.hpp"

namespace vorna {

inline constexpr int TM_TEXT_SIZE = 16;

// 1 when a is a GeneralizedTime the toolkit accepts: fractional seconds are
// allowed, and a zone other than 'Z', "+hhmm" or "-hhmm" is not looked at.
int ASN1_GENERALIZEDTIME_check(const ::ASN1_GENERALIZEDTIME* a);
// s (or a new time when NULL) set to t as "YYYYMMDDHHMMSSZ".
::ASN1_GENERALIZEDTIME* ASN1_GENERALIZEDTIME_set(::ASN1_GENERALIZEDTIME* s, time_t t);
// 1 when str passes the check; copies it into s when s is given.
int ASN1_GENERALIZEDTIME_set_string(::ASN1_GENERALIZEDTIME* s, const char* str);
::ASN1_GENERALIZEDTIME* d2i_ASN1_GENERALIZEDTIME(::ASN1_GENERALIZEDTIME** a, const unsigned char** pp, long max);
int i2d_ASN1_GENERALIZEDTIME(const ::ASN1_GENERALIZEDTIME* a, unsigned char** pp);

// A UTCTime for the years 1950-2049, otherwise a GeneralizedTime.
::ASN1_TIME* ASN1_TIME_set(::ASN1_TIME* s, time_t t);
::ASN1_TIME* d2i_ASN1_TIME(::ASN1_TIME** a, const unsigned char** pp, long max);
int i2d_ASN1_TIME(const ::ASN1_TIME* a, unsigned char** pp);

// The UTC time the value stands for ("+hhmm" / "-hhmm" offsets are taken
// off); NULL when the text is not a time.
struct tm* ASN1_TIME_to_tm(const ::ASN1_TIME* s, struct tm* tm);

// a - b for the first of year, month, day, hour, minute, second that differs.
int tm_comp(const struct tm* a, const struct tm* b);
// The current UTC time.
struct tm* get_gmtm(struct tm* tm);
// "YYYYMMDDHHMMSSZ"; NULL when a field does not fit the form.
char* tm2gentime(const struct tm* tm, char* buf);
char* tm2genstr(const struct tm* tm, char* buf);
// "YYMMDDHHMMSSZ" before 2050, "YYYYMMDDHHMMSSZ" from 2050 on.
char* tm2str(const struct tm* tm, char* buf);
// Moves tm forward by days, hours mod 24 and minutes mod 60.
struct tm* tm_adjust(struct tm* tm, int days, int hours, int minutes);

}  // namespace vorna
