// Table conversions between CP1251 and UTF-8 / UCS-2 big-endian, with the
// results of glibc's iconv (CP1251 byte 0x98 has no character there, and
// malformed UTF-8 or UCS-2 is refused) but without opening a converter per
// call. They touch no error queue: the callers in core/charset.cpp report.
#pragma once

namespace vorna {

// Each returns the bytes written, or -1 when the input has a byte or
// character without counterpart or is malformed. `out` must have room for
// 3 * n bytes (to UTF-8), 2 * n bytes (to UCS-2) or n bytes (to CP1251).
int cp1251_to_utf8(const unsigned char* in, int n, unsigned char* out);
int utf8_to_cp1251(const unsigned char* in, int n, unsigned char* out);
int cp1251_to_ucs2be(const unsigned char* in, int n, unsigned char* out);
int ucs2be_to_cp1251(const unsigned char* in, int n, unsigned char* out);

}  // namespace vorna
