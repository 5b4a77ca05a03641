// Text conversion between CP1251, KOI8-R, CP866, UCS-2 big-endian and UTF-8.
//
// Names are held as CP1251 inside the library; text handed in is in the
// process-wide input character set and text handed out in the output set.
// Every conversion returns a new text (released with free) followed by a 0
// byte and stores its length in bytes through `outlen`, or returns NULL.
#pragma once

namespace vorna {

// Character-set codes; any other value means no conversion.
enum : int {
  SYMSET_NONE = 0,
  SYMSET_CP1251 = 1,
  SYMSET_KOI8R = 2,
  SYMSET_CP866 = 3,
  SYMSET_UCS2BE = 4,
  SYMSET_UTF8 = 5,
};

int X509_NAME_set_insymset(int code);
int X509_NAME_set_outsymset(int code);
void X509_NAME_set_locale(int code);
int X509_NAME_get_insymset();
int X509_NAME_get_outsymset();

// iconv conversion of len bytes; returns iconv's count of non-reversible
// conversions, or -1 with *out NULL and *outlen 0.
int convert_encoding(const char* src, int len, const char* from, char** out, int* outlen, const char* to);

char* utf82ansi(const char* src, int len, int* outlen);
char* ansi2utf8(const char* src, int len, int* outlen);
char* utf82unicode(const char* src, int len, int* outlen);
char* unicode2utf8(const char* src, int len, int* outlen);
char* utf82oem(const char* src, int len, int* outlen);
char* oem2utf8(const char* src, int len, int* outlen);
char* koi82unicode(const char* src, int len, int* outlen);
char* unicode2koi8(const char* src, int len, int* outlen);
char* oem2unicode(const char* src, int len, int* outlen);
char* unicode2oem(const char* src, int len, int* outlen);
char* ansi2unicode(const char* src, int len, int* outlen);
char* unicode2ansi(const char* src, int len, int* outlen);
char* utf82koi8(const char* src, int len, int* outlen);
char* koi82utf8(const char* src, int len, int* outlen);

// Table conversions of the Cyrillic single-byte sets; len < 0 means up to the
// first NUL. Bytes outside the tables pass unchanged.
char* ansi2oem(const char* src, int len, int* outlen);
char* oem2ansi(const char* src, int len, int* outlen);
char* ansi2koi8(const char* src, int len, int* outlen);
char* koi82ansi(const char* src, int len, int* outlen);

// A copy; len < 1 means up to the first NUL.
char* str_dup(const char* src, int len, int* outlen);
char* unicode2unicode(const char* src, int len, int* outlen);
char* utf82utf8(const char* src, int len, int* outlen);
char* ansi2ansi(const char* src, int len, int* outlen);

// Dispatchers on the input set.
char* convert_to_ansi(const char* src, int len, int* outlen);
char* ansi2insymset(const char* src, int len, int* outlen);
char* convert_to_utf8(const char* src, int len, int* outlen);
char* convert_to_unicode(const char* src, int len, int* outlen);
// Dispatchers on the output set.
char* convert_from_ansi(const char* src, int len, int* outlen);
char* outsymset2utf8(const char* src, int len, int* outlen);
char* convert_from_utf8(const char* src, int len, int* outlen);
char* convert_from_unicode(const char* src, int len, int* outlen);

// Input set to / output set from the internal CP1251; len < 1 means up to the
// first NUL.
char* convert_to_internal(const char* src, int len, int* outlen);
char* convert_to_external(const char* src, int len, int* outlen);

}  // namespace vorna
