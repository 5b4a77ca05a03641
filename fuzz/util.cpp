// Text from outside through the hex, base64, integer and length readers: no
// crash, no overread, and the input is never written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "core/util.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  std::vector<char> text(data, data + size);  // exact size, no 0 byte after it
  const int n = static_cast<int>(size);

  vorna::BUFFER_free(vorna::BUFFER_hex2bin(text.data(), n));

  ::ASN1_INTEGER* ai = ::ASN1_INTEGER_new();
  vorna::b2i_ASN1_INTEGER(ai, text.data(), n);
  ::ASN1_INTEGER_free(ai);
  if (std::memcmp(text.data(), data, size) != 0) abort();

  vorna::BUFFER* b = vorna::BUFFER_fill(data, n);
  vorna::BN_clear_free(vorna::BN_buffer2bn(b));
  if (vorna::BUFFER_from_base64(b) != nullptr) vorna::BUFFER_to_base64(b);
  vorna::BUFFER_pem2oneline(b);
  vorna::BUFFER_free(b);

  if (size >= 6) vorna::X509_get_object_length(data);
  vorna::CADB_clear_error();
  return 0;
}
