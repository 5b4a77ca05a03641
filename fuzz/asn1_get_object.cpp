// DER header parsing of arbitrary bytes: both parsers, the NULL and next-tag
// readers. The input is copied to a block of exactly its size, so a read past
// max shows up under the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* buf = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (buf == nullptr) return 0;
  if (size != 0) std::memcpy(buf, data, size);
  const long max = static_cast<long>(size);
  for (int strict = 0; strict < 2; strict++) {
    const unsigned char* p = buf;
    long len = 0;
    int tag = 0, xclass = 0;
    int r = strict ? vorna::ASN1_get_object(&p, &len, &tag, &xclass, max)
                   : vorna::ASN1_get_object_orig(&p, &len, &tag, &xclass, max);
    const long moved = p - buf;
    if (r & 0x80) {
      if (moved != 0) std::abort();
    } else if (moved < 2 || moved > max || len < 0 || (strict && len > max - moved)) {
      std::abort();
    }
    // Walk the headers one after another, as a decoder would.
    p = buf;
    while (p < buf + size) {
      const unsigned char* q = p;
      if (vorna::ASN1_get_object(&q, &len, &tag, &xclass, buf + size - p) & 0x80) break;
      p = q;
    }
  }
  const unsigned char* p = buf;
  vorna::d2i_ASN1_NULL(&p, max);
  vorna::ASN1_next_tag(buf, max);
  vorna::ERR_clear_error();
  std::free(buf);
  return 0;
}
