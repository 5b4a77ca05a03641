/*
 * Converts CP1251 to and from UTF-8 and UCS-2 with one table of the code points of the upper 128
 * bytes. The UTF-8 sequences are derived from it at compile time, and the way back searches it.
 * The functions keep no state and stop at the first bad character with -1, leaving what was
 * already written in the output for the caller to discard.
 */
#include "core/charset_cp1251.hpp"

#include <array>

namespace vorna {

namespace {

// Entry i is the code point of byte 0x80 + i, and 0 marks a byte without character.
constexpr std::array<unsigned short, 128> kHigh = {
#include "core/charset_cp1251.inc"
};

// Code point to CP1251 byte, 0 when there is none (NUL itself is handled
// before the lookup).
int to_byte(unsigned long cp) {
  // NUL gives 0 as a genuine result, so a missing character is reported as -1.
  if (cp < 0x80) return static_cast<int>(cp);
  // The letters are contiguous in both sets, which spares them the search: 0x0410 gives 0xC0 and
  // 0x044F gives 0xFF.
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(cp - 0x0410 + 0xC0);
  for (int i = 0; i < 128; ++i)
    if (kHigh[i] == cp && cp != 0) return 0x80 + i;
  return -1;
}

}  // namespace

// UTF-8 of each byte 0x80-0xFF: up to three bytes and their count (0: none).
struct Utf8Seq {
  unsigned char b[3];
  unsigned char n;
};

// For example, 0x0410 becomes 0xD0 0x90. Three bytes are the maximum, as the entries are 16 bits
// wide.
constexpr std::array<Utf8Seq, 128> make_utf8_table() {
  std::array<Utf8Seq, 128> t{};
  for (int i = 0; i < 128; ++i) {
    const unsigned long cp = kHigh[i];
    if (cp == 0) {
      t[i] = {{0, 0, 0}, 0};
    } else if (cp < 0x800) {
      t[i] = {{static_cast<unsigned char>(0xC0 | (cp >> 6)), static_cast<unsigned char>(0x80 | (cp & 0x3F)), 0}, 2};
    } else {
      t[i] = {{static_cast<unsigned char>(0xE0 | (cp >> 12)), static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<unsigned char>(0x80 | (cp & 0x3F))},
              3};
    }
  }
  return t;
}
constexpr std::array<Utf8Seq, 128> kUtf8 = make_utf8_table();

int cp1251_to_utf8(const unsigned char* in, int n, unsigned char* out) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    if (c < 0x80) {
      out[o++] = c;
      continue;
    }
    // Three bytes are written whatever the count: o stays at most 3 * i.
    const Utf8Seq& q = kUtf8[c - 0x80];
    if (q.n == 0) return -1;
    out[o] = q.b[0];
    out[o + 1] = q.b[1];
    out[o + 2] = q.b[2];
    // Only the real count advances o, so the next character overwrites the padding.
    o += q.n;
  }
  return o;
}

int utf8_to_cp1251(const unsigned char* in, int n, unsigned char* out) {
  int o = 0;
  for (int i = 0; i < n;) {
    const unsigned char c = in[i];
    unsigned long cp;
    int k;
    if (c < 0x80) {
      out[o++] = c;
      ++i;
      continue;
    }
    // The Cyrillic letters А-я: D0 90-BF and D1 80-8F.
    if (i + 1 < n && (c == 0xD0 || c == 0xD1)) {
      const unsigned char t = in[i + 1];
      if (c == 0xD0 && t >= 0x90 && t <= 0xBF) {
        // D0 90 gives 0xC0 and D0 BF gives 0xEF; the D1 branch carries on from 0xF0 to 0xFF.
        out[o++] = static_cast<unsigned char>(t + 0x30);
        i += 2;
        continue;
      }
      if (c == 0xD1 && t >= 0x80 && t <= 0x8F) {
        out[o++] = static_cast<unsigned char>(t + 0x70);
        i += 2;
        continue;
      }
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. k counts
    // the continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      k = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      k = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      k = 3;
    } else {
      return -1;
    }
    // Checked before the loop, which would otherwise read past the end of a cut sequence.
    if (n - i - 1 < k) return -1;
    for (int j = 1; j <= k; ++j) {
      const unsigned char t = in[i + j];
      if ((t & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Shortest forms only, no surrogates, nothing beyond U+10FFFF.
    if ((k == 2 && cp < 0x800) || (k == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return -1;
    const int b = to_byte(cp);
    if (b < 0) return -1;
    out[o++] = static_cast<unsigned char>(b);
    i += k + 1;
  }
  return o;
}

int cp1251_to_ucs2be(const unsigned char* in, int n, unsigned char* out) {
  for (int i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    const unsigned long cp = c < 0x80 ? c : kHigh[c - 0x80];
    // The test on c is needed because byte 0 legitimately has code point 0.
    if (c >= 0x80 && cp == 0) return -1;
    out[2 * i] = static_cast<unsigned char>(cp >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(cp & 0xFF);
  }
  return 2 * n;
}

int ucs2be_to_cp1251(const unsigned char* in, int n, unsigned char* out) {
  // n counts bytes, not characters, so an odd n means half a character.
  if (n % 2 != 0) return -1;
  for (int i = 0; i < n; i += 2) {
    // High byte first: 04 10 gives 0x0410.
    const unsigned long cp = static_cast<unsigned long>(in[i]) << 8 | in[i + 1];
    if (cp >= 0xD800 && cp <= 0xDFFF) return -1;
    const int b = to_byte(cp);
    if (b < 0) return -1;
    out[i / 2] = static_cast<unsigned char>(b);
  }
  return n / 2;
}

}  // namespace vorna
