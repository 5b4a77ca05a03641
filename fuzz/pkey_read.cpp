// Private-key buffers from outside into key records: PKEY_read without a
// password and with one (both password callbacks are tried). A record that
// comes back is complete: a known type, a 32-byte fingerprint, a key; the
// input is never written.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "keystore/pkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::vector<unsigned char> in(data, data + size);  // exact size
  const std::vector<unsigned char> copy = in;
  static const unsigned char pass[] = {'s', 'e', 'c', 'r', 'e', 't', '1', '2'};
  for (int with_password = 0; with_password < 2; with_password++) {
    vorna::PKEY* k = vorna::PKEY_read(in.data(), static_cast<int>(in.size()), nullptr,
                                      with_password ? pass : nullptr, sizeof pass);
    if (k != nullptr) {
      if (k->key == nullptr || k->fingerprint == nullptr || k->fingerprint->length != 32 || k->references != 1)
        std::abort();
      switch (k->type) {
        case 19: case 116: case 177: case 181: case 271: case 272: case 388: case 389: break;
        default: std::abort();
      }
    }
    vorna::PKEY_free(k);
    vorna::ERR_clear_error();
  }
  if (copy != in) std::abort();
  return 0;
}
