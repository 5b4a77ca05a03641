// Hexadecimal dump of bytes to a stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"

namespace vorna {

// Builds each row completely in memory and hands it to the stream in one write; the return value
// is the sum of the write results. The last row may be short: 20 bytes at width 16 give two rows,
// the second with 4 bytes.
int BIO_dump_ex(::BIO* bp, const void* s, int len, int width, int indent) {
  if (bp == nullptr || s == nullptr || len <= 0 || width <= 0) return 0;
  if (indent < 0) indent = 0;
  const auto* bytes = static_cast<const unsigned char*>(s);
  // prefix, "xx" and a separator per column, two blanks, the characters, "\n".
  const size_t prefix = indent > 0 ? static_cast<size_t>(indent) : 12;  // "%04x - " of any int
  const size_t need = prefix + 4 * static_cast<size_t>(width) + 2 + 1 + 1;
  char small[288];
  // Ordinary widths fit the stack buffer: width 16 without indent needs 12 + 64 + 4 = 80 bytes.
  // Larger rows use the heap, released after the loop.
  char* line = need <= sizeof small ? small : static_cast<char*>(std::malloc(need));
  if (line == nullptr) return 0;

  const int rows = len / width + (len % width != 0 ? 1 : 0);
  int ret = 0;
  for (int i = 0; i < rows; i++) {
    const long o = static_cast<long>(i) * width;
    size_t n = 0;
    if (indent == 0) {
      n += static_cast<size_t>(std::snprintf(line, need, "%04x - ", static_cast<unsigned int>(o)));
      if (n >= need) n = need - 1;
    } else {
      std::memset(line, ' ', prefix);
      n = prefix;
    }
    for (long j = 0; j < width; j++) {
      // Blank columns in a short last row keep its character part aligned with the rows above.
      if (o + j >= len) {
        std::memcpy(line + n, "   ", 3);
      } else {
        static const char hex[] = "0123456789abcdef";
        const unsigned char c = bytes[o + j];
        line[n] = hex[c >> 4];
        line[n + 1] = hex[c & 15];
        // A dash after the eighth byte marks the middle of a 16-byte row.
        line[n + 2] = j == 7 ? '-' : ' ';
      }
      n += 3;
    }
    line[n++] = ' ';
    line[n++] = ' ';
    for (long j = 0; j < width && o + j < len; j++) {
      const unsigned char c = bytes[o + j];
      line[n++] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
    }
    line[n++] = '\n';
    ret += ::BIO_write(bp, line, static_cast<int>(n));
  }
  if (line != small) std::free(line);
  return ret;
}

int BIO_dump(::BIO* bp, const void* s, int len) { return BIO_dump_ex(bp, s, len, 16, 0); }

}  // namespace vorna
