/*
 * Converts text among five character sets in three ways: byte maps between the Cyrillic
 * single-byte sets, the CP1251 tables for UTF-8 and UCS-2, and iconv for the remaining pairs. Two
 * atomic codes hold the process-wide input and output sets; the dispatchers read one of them at
 * each call and pass the text to the matching conversion, returning NULL without an error entry
 * when the code is unknown. Working blocks that may hold converted text are wiped before they are
 * freed, and each result is a fresh malloc block with a 0 byte after the counted length.
 */
#include "core/charset.hpp"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "core/charset_cp1251.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"

namespace vorna {

namespace {

// Both codes are KOI8-R at load; the JNI bridge's initialiser sets UTF-8.
constinit std::atomic<int> g_insymset{SYMSET_KOI8R};
constinit std::atomic<int> g_outsymset{SYMSET_KOI8R};

constexpr int kLibX509 = 11;
constexpr int kFuncConvert = 137;
constexpr const char* kSrc = "x509_obj";

constexpr const char* kKoi8r = "KOI8-R";
constexpr const char* kCp866 = "CP866";
constexpr const char* kUcs2be = "UCS-2BE";
constexpr const char* kUtf8 = "UTF-8";

void put(int reason, int line) { ERR_put_error(kLibX509, kFuncConvert, reason, kSrc, line); }

// Wipes before freeing, since freed heap memory would keep the text. n must not exceed the block's
// size.
void wipe_free(char* p, size_t n) {
  if (p == nullptr) return;
  secure_zero(p, n);
  std::free(p);
}

// CP1251 bytes 192-255 (А-я) to the KOI8-R byte of the same letter.
constexpr std::array<unsigned char, 64> kAnsiToKoi8 = {
    0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
    0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE8, 0xE3, 0xFE, 0xFB, 0xFD, 0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1,
    0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6, 0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD2, 0xD3, 0xD4, 0xD5, 0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
};

// Works because the 64 entries are a permutation of 192-255, so every slot of r is filled once:
// t[0] is 0xE1 (225), which makes r[33] 192. A duplicated entry would leave some slot at 0 without
// any diagnostic.
constexpr std::array<unsigned char, 64> invert_table(const std::array<unsigned char, 64>& t) {
  std::array<unsigned char, 64> r{};
  for (int i = 0; i < 64; ++i) r[t[i] - 192] = static_cast<unsigned char>(192 + i);
  return r;
}
constexpr std::array<unsigned char, 64> kKoi8ToAnsi = invert_table(kAnsiToKoi8);

// The letters form one run in CP1251 but two in CP866, so 192-239 move down by 64 and 240-255 by
// 16: 239 gives 175, while 240 gives 224. The three codes tested first lie outside the run.
unsigned char ansi_to_oem(unsigned char c) {
  if (c == 168) return 240;
  if (c == 184) return 241;
  if (c == 185) return 252;
  if (c >= 192 && c <= 239) return static_cast<unsigned char>(c - 64);
  if (c >= 240) return static_cast<unsigned char>(c - 16);
  return c;
}

// Undoes ansi_to_oem for the letters and the three single codes: 175 goes back to 239 and 224 to
// 240.
unsigned char oem_to_ansi(unsigned char c) {
  if (c >= 128 && c <= 175) return static_cast<unsigned char>(c + 64);
  if (c >= 224 && c <= 239) return static_cast<unsigned char>(c + 16);
  if (c == 240) return 168;
  if (c == 241) return 184;
  if (c == 252) return 185;
  return c;
}

// KOI8-R does not keep the letters in alphabetical order, so an offset is not enough and the table
// is indexed from 192: byte 192 reads entry 0 and gives 0xE1.
unsigned char ansi_to_koi8(unsigned char c) {
  if (c == 168) return 179;
  if (c == 184) return 163;
  if (c == 185) return 191;
  if (c >= 192) return kAnsiToKoi8[c - 192];
  return c;
}

// The way back through the inverted table: 0xE1 reads entry 33 and gives 192.
unsigned char koi8_to_ansi(unsigned char c) {
  if (c == 179) return 168;
  if (c == 163) return 184;
  if (c == 191) return 185;
  if (c >= 192) return kKoi8ToAnsi[c - 192];
  return c;
}

// Copies the text and rewrites each byte through `map`.
char* table_convert(const char* src, int len, int* outlen, unsigned char (*map)(unsigned char), int line) {
  if (src == nullptr) return nullptr;
  // Only a negative length is measured; 0 stays 0 and gives an empty text. Zero bytes inside a
  // counted text are converted like others.
  size_t n = len < 0 ? std::strlen(src) : static_cast<size_t>(len);
  // Keeps n + 1 and the int stored in *outlen within range. This refusal queues no error, unlike a
  // failed allocation.
  if (n >= static_cast<size_t>(INT_MAX)) return nullptr;
  auto* r = static_cast<char*>(std::malloc(n + 1));
  if (r == nullptr) {
    put(ERR_R_MALLOC_FAILURE, line);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<char>(map(static_cast<unsigned char>(src[i])));
  r[n] = 0;
  if (outlen != nullptr) *outlen = static_cast<int>(n);
  return r;
}

// Fits convert_encoding to the signature of the other conversions. Its count of non-reversible
// conversions is dropped, so only a negative result is a failure, and then *outlen is left
// untouched.
char* iconv_convert(const char* src, int len, int* outlen, const char* from, const char* to) {
  char* out = nullptr;
  int n = 0;
  if (convert_encoding(src, len, from, &out, &n, to) < 0) return nullptr;
  if (outlen != nullptr) *outlen = n;
  return out;
}

// CP1251 to and from UTF-8 and UCS-2 through the tables of
// core/charset_cp1251.cpp: iconv's results and entries, without a converter
// opened per call.
using TableConv = int (*)(const unsigned char*, int, unsigned char*);
// factor is the most output bytes that conv can write per input byte; conv gets no buffer size, so
// too small a factor would overrun the block. Unlike table_convert, a negative length is an error
// here.
char* table_path(const char* src, int len, int* outlen, TableConv conv, int factor) {
  if (src == nullptr || len < 0) {
    put(ERR_R_INTERNAL_ERROR, 766);
    return nullptr;
  }
  // Dividing avoids overflowing the product. With factor 3 the longest input is 715827882 bytes,
  // whose room of 2147483646 still fits an int with the 0 byte added.
  if (len > (INT_MAX - 1) / factor) {
    put(ERR_R_MALLOC_FAILURE, 781);
    return nullptr;
  }
  const size_t room = static_cast<size_t>(len) * static_cast<size_t>(factor);
  auto* r = static_cast<char*>(std::malloc(room + 1));
  if (r == nullptr) {
    put(ERR_R_MALLOC_FAILURE, 781);
    return nullptr;
  }
  const int n = conv(reinterpret_cast<const unsigned char*>(src), len, reinterpret_cast<unsigned char*>(r));
  if (n < 0) {
    // conv may have written part of the text before it met the bad character, so the whole room is
    // wiped.
    put(ERR_R_INTERNAL_ERROR, 799);
    wipe_free(r, room);
    return nullptr;
  }
  r[n] = 0;
  if (outlen != nullptr) *outlen = n;
  return r;
}

// Two conversions; the intermediate text is wiped and released.
using Conv = char* (*)(const char*, int, int*);
// The second step gets the exact length of the first, so zero bytes inside the text survive. The
// intermediate is wiped whether or not the second step succeeds.
char* chain(Conv first, Conv second, const char* src, int len, int* outlen) {
  int mid_len = 0;
  char* mid = first(src, len, &mid_len);
  if (mid == nullptr) return nullptr;
  char* r = second(mid, mid_len, outlen);
  wipe_free(mid, static_cast<size_t>(mid_len));
  return r;
}

}  // namespace

int X509_NAME_set_insymset(int code) {
  g_insymset.store(code, std::memory_order_relaxed);
  return code;
}

int X509_NAME_set_outsymset(int code) {
  g_outsymset.store(code, std::memory_order_relaxed);
  return code;
}

// These are two separate stores: a thread that reads between them sees the new input code with the
// old output code.
void X509_NAME_set_locale(int code) {
  X509_NAME_set_insymset(code);
  X509_NAME_set_outsymset(code);
}

int X509_NAME_get_insymset() { return g_insymset.load(std::memory_order_relaxed); }
int X509_NAME_get_outsymset() { return g_outsymset.load(std::memory_order_relaxed); }

int convert_encoding(const char* src, int len, const char* from, char** out, int* outlen, const char* to) {
  if (src == nullptr || out == nullptr || outlen == nullptr || len < 0 || from == nullptr || to == nullptr) {
    put(ERR_R_INTERNAL_ERROR, 766);
    return -1;
  }
  *out = nullptr;
  *outlen = 0;
  // Four output bytes per input byte hold every conversion among the five sets.
  const size_t room = 4 * static_cast<size_t>(len);
  // The extra byte keeps the request above zero for an empty input; 10 input bytes ask for 41.
  auto* buf = static_cast<char*>(std::calloc(room + 1, 1));
  if (buf == nullptr) {
    put(ERR_R_MALLOC_FAILURE, 781);
    return -1;
  }
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1 cast to iconv_t, not as NULL. Nothing has been written to buf
  // yet, so a plain free is enough.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    put(ERR_R_INTERNAL_ERROR, 790);
    std::free(buf);
    return -1;
  }
  char* in = const_cast<char*>(src);  // iconv does not write to its input
  size_t in_left = static_cast<size_t>(len);
  char* dst = buf;
  size_t out_left = room;
  size_t count = iconv(cd, &in, &in_left, &dst, &out_left);
  // iconv returns -1 for invalid or incomplete input and for a full output buffer. Part of the
  // text may already be in buf, hence the wipe.
  if (count == static_cast<size_t>(-1) || in_left != 0) {
    put(ERR_R_INTERNAL_ERROR, 799);
    iconv_close(cd);
    wipe_free(buf, room);
    return -1;
  }
  // Flush any shift state (none of these sets has one, but the call is cheap).
  iconv(cd, nullptr, nullptr, &dst, &out_left);
  iconv_close(cd);
  // iconv lowers out_left by what it writes: a room of 40 with 30 left means 10 bytes of text.
  const size_t n = room - out_left;
  // The result moves to an exact block; the room is wiped, since it may hold a PIN.
  char* r = n < static_cast<size_t>(INT_MAX) ? static_cast<char*>(std::malloc(n + 1)) : nullptr;
  // Reached both when malloc fails and when the length does not fit an int.
  if (r == nullptr) {
    put(ERR_R_MALLOC_FAILURE, 836);
    wipe_free(buf, room);
    return -1;
  }
  std::memcpy(r, buf, n);
  r[n] = 0;
  wipe_free(buf, room);
  *out = r;
  *outlen = static_cast<int>(n);
  // Clamped so that a huge count cannot turn negative in the cast and pass for a failure.
  return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// Factor 1 is enough, because every CP1251 byte written consumes at least one UTF-8 byte.
char* utf82ansi(const char* s, int l, int* o) { return table_path(s, l, o, utf8_to_cp1251, 1); }
// Factor 3, since a character of the table takes up to three UTF-8 bytes.
char* ansi2utf8(const char* s, int l, int* o) { return table_path(s, l, o, cp1251_to_utf8, 3); }
char* utf82unicode(const char* s, int l, int* o) { return iconv_convert(s, l, o, kUtf8, kUcs2be); }
char* unicode2utf8(const char* s, int l, int* o) { return iconv_convert(s, l, o, kUcs2be, kUtf8); }
char* utf82oem(const char* s, int l, int* o) { return iconv_convert(s, l, o, kUtf8, kCp866); }
char* oem2utf8(const char* s, int l, int* o) { return iconv_convert(s, l, o, kCp866, kUtf8); }
char* koi82unicode(const char* s, int l, int* o) { return iconv_convert(s, l, o, kKoi8r, kUcs2be); }
char* unicode2koi8(const char* s, int l, int* o) { return iconv_convert(s, l, o, kUcs2be, kKoi8r); }
char* oem2unicode(const char* s, int l, int* o) { return iconv_convert(s, l, o, kCp866, kUcs2be); }
char* unicode2oem(const char* s, int l, int* o) { return iconv_convert(s, l, o, kUcs2be, kCp866); }
char* ansi2unicode(const char* s, int l, int* o) { return table_path(s, l, o, cp1251_to_ucs2be, 2); }
char* unicode2ansi(const char* s, int l, int* o) { return table_path(s, l, o, ucs2be_to_cp1251, 1); }
// Goes through CP1251, so a character that CP1251 lacks fails the conversion even if KOI8-R has
// it.
char* utf82koi8(const char* s, int l, int* o) { return chain(utf82ansi, ansi2koi8, s, l, o); }
char* koi82utf8(const char* s, int l, int* o) { return chain(koi82ansi, ansi2utf8, s, l, o); }

char* ansi2oem(const char* s, int l, int* o) { return table_convert(s, l, o, ansi_to_oem, 1253); }
// A NULL outlen is refused here and in koi82ansi, although table_convert itself would accept it.
char* oem2ansi(const char* s, int l, int* o) { return o == nullptr ? nullptr : table_convert(s, l, o, oem_to_ansi, 1210); }
char* ansi2koi8(const char* s, int l, int* o) { return table_convert(s, l, o, ansi_to_koi8, 1167); }
char* koi82ansi(const char* s, int l, int* o) {
  return o == nullptr ? nullptr : table_convert(s, l, o, koi8_to_ansi, 1126);
}

// A length of 0 is measured like a negative one: "abc" with 0 gives a copy of 3 bytes, not an
// empty text.
char* str_dup(const char* src, int len, int* outlen) {
  if (src == nullptr || outlen == nullptr) return nullptr;
  size_t n = len < 1 ? std::strlen(src) : static_cast<size_t>(len);
  if (n >= static_cast<size_t>(INT_MAX)) return nullptr;
  auto* r = static_cast<char*>(std::malloc(n + 1));
  if (r == nullptr) {
    put(ERR_R_MALLOC_FAILURE, 118);
    return nullptr;
  }
  std::memcpy(r, src, n);
  r[n] = 0;
  *outlen = static_cast<int>(n);
  return r;
}

// UCS-2 text needs a positive length, because strlen stops at the first zero byte, which may be
// the high half of a character.
char* unicode2unicode(const char* s, int l, int* o) { return str_dup(s, l, o); }
char* utf82utf8(const char* s, int l, int* o) { return str_dup(s, l, o); }
char* ansi2ansi(const char* s, int l, int* o) { return str_dup(s, l, o); }

// The branches treat lengths differently: the single-byte maps measure a negative one, the UTF-8
// and UCS-2 tables refuse it, and str_dup also measures 0. Callers without a length should use
// convert_to_internal.
char* convert_to_ansi(const char* s, int l, int* o) {
  switch (X509_NAME_get_insymset()) {
    case SYMSET_CP1251: return str_dup(s, l, o);
    case SYMSET_KOI8R: return koi82ansi(s, l, o);
    case SYMSET_CP866: return oem2ansi(s, l, o);
    case SYMSET_UCS2BE: return unicode2ansi(s, l, o);
    case SYMSET_UTF8: return utf82ansi(s, l, o);
    default: return nullptr;
  }
}

namespace {
// The code is a parameter so that one switch serves both ansi2insymset and convert_from_ansi.
char* ansi_to_set(int code, const char* s, int l, int* o) {
  switch (code) {
    case SYMSET_CP1251: return str_dup(s, l, o);
    case SYMSET_KOI8R: return ansi2koi8(s, l, o);
    case SYMSET_CP866: return ansi2oem(s, l, o);
    case SYMSET_UCS2BE: return ansi2unicode(s, l, o);
    case SYMSET_UTF8: return ansi2utf8(s, l, o);
    default: return nullptr;
  }
}

// UTF-8 input is copied without validation, while the other branches convert and can fail on a
// character without counterpart.
char* set_to_utf8(int code, const char* s, int l, int* o) {
  switch (code) {
    case SYMSET_CP1251: return ansi2utf8(s, l, o);
    case SYMSET_KOI8R: return koi82utf8(s, l, o);
    case SYMSET_CP866: return oem2utf8(s, l, o);
    case SYMSET_UCS2BE: return unicode2utf8(s, l, o);
    case SYMSET_UTF8: return str_dup(s, l, o);
    default: return nullptr;
  }
}
}  // namespace

// Runs opposite to convert_to_ansi: the input set is the target here, not the source.
char* ansi2insymset(const char* s, int l, int* o) { return ansi_to_set(X509_NAME_get_insymset(), s, l, o); }
char* convert_from_ansi(const char* s, int l, int* o) { return ansi_to_set(X509_NAME_get_outsymset(), s, l, o); }
char* convert_to_utf8(const char* s, int l, int* o) { return set_to_utf8(X509_NAME_get_insymset(), s, l, o); }
char* outsymset2utf8(const char* s, int l, int* o) { return set_to_utf8(X509_NAME_get_outsymset(), s, l, o); }

char* convert_from_utf8(const char* s, int l, int* o) {
  switch (X509_NAME_get_outsymset()) {
    case SYMSET_CP1251: return utf82ansi(s, l, o);
    case SYMSET_KOI8R: return utf82koi8(s, l, o);
    case SYMSET_CP866: return utf82oem(s, l, o);
    case SYMSET_UCS2BE: return utf82unicode(s, l, o);
    case SYMSET_UTF8: return str_dup(s, l, o);
    default: return nullptr;
  }
}

char* convert_to_unicode(const char* s, int l, int* o) {
  switch (X509_NAME_get_insymset()) {
    case SYMSET_CP1251: return ansi2unicode(s, l, o);
    case SYMSET_KOI8R: return koi82unicode(s, l, o);
    case SYMSET_CP866: return oem2unicode(s, l, o);
    case SYMSET_UCS2BE: return str_dup(s, l, o);
    case SYMSET_UTF8: return utf82unicode(s, l, o);
    default: return nullptr;
  }
}

char* convert_from_unicode(const char* s, int l, int* o) {
  switch (X509_NAME_get_outsymset()) {
    case SYMSET_CP1251: return unicode2ansi(s, l, o);
    case SYMSET_KOI8R: return unicode2koi8(s, l, o);
    case SYMSET_CP866: return unicode2oem(s, l, o);
    case SYMSET_UCS2BE: return str_dup(s, l, o);
    case SYMSET_UTF8: return unicode2utf8(s, l, o);
    default: return nullptr;
  }
}

// Settles the length first, because the branches below disagree on values under 1. The strnlen
// bound keeps the cast within int and the result under the limit of str_dup. An empty text gives
// 0, which each branch turns into an empty result.
char* convert_to_internal(const char* s, int l, int* o) {
  if (s == nullptr) return nullptr;
  return convert_to_ansi(s, l < 1 ? static_cast<int>(::strnlen(s, INT_MAX - 1)) : l, o);
}

// The mirror of convert_to_internal, with the same length rule but the output set as target.
char* convert_to_external(const char* s, int l, int* o) {
  if (s == nullptr) return nullptr;
  return convert_from_ansi(s, l < 1 ? static_cast<int>(::strnlen(s, INT_MAX - 1)) : l, o);
}

}  // namespace vorna
