// ContentInfo (every content type) on arbitrary bytes, copied to a block of exactly their size (a read
// past the end shows under the address sanitizer) that must not change: what
// decodes encodes, decodes again and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "fuzz/round_trip.hpp"
#include "messages/p7_asn1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);
  vorna::fuzz::round<vorna::PKCS7>(&vorna::d2i_PKCS7, &vorna::i2d_PKCS7, &vorna::PKCS7_free, buf.data(),
                                 static_cast<long>(size));
  if (size != 0 && std::memcmp(buf.data(), data, size) != 0) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
