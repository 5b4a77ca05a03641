// Private-key buffers from outside: EVP_PKEY_read_buffer with every step that
// the library has (encrypted PKCS#8 with a password callback, PKCS#8, the raw
// DER keys, PEM). The reader never writes into its input and never crashes;
// whatever it returns is a complete record that can be released.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "publickey/evp_pkey.hpp"

namespace {

int password(char* buf, int size, int, void*) {
  if (size < 4) return 0;
  std::memcpy(buf, "test", 4);
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<unsigned char> in(data, data + size);  // exact size
  const std::vector<unsigned char> copy = in;
  vorna::EVP_PKEY* k =
      vorna::EVP_PKEY_read_buffer(in.data(), static_cast<int>(in.size()), nullptr, password, nullptr);
  if (k != nullptr && (k->read_form != 0 && k->read_form != 1 && k->read_form != 3 && k->read_form != 4))
    std::abort();
  vorna::EVP_PKEY_free(k);
  if (copy != in) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
