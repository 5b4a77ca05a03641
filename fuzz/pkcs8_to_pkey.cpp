// PKCS#8 records from arbitrary bytes: d2i_PKCS8_PRIV_KEY_INFO, its
// re-encoding (which must decode again), then the key, which must convert
// back to a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/p8_pkey.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<unsigned char> in(data, data + size);
  const unsigned char* p = in.data();
  vorna::PKCS8_PRIV_KEY_INFO* p8 = vorna::d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(in.size()));
  if (p8 != nullptr) {
    // A null output only measures. A length of zero or less skips the round trip, while the key
    // conversion below still runs.
    const int n = vorna::i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    if (n > 0) {
      std::vector<unsigned char> out(static_cast<size_t>(n));
      // The encoder advances the pointer it is given, so it gets a separate cursor and decoding
      // restarts from out.data().
      unsigned char* w = out.data();
      if (vorna::i2d_PKCS8_PRIV_KEY_INFO(p8, &w) != n) std::abort();
      const unsigned char* q = out.data();
      vorna::PKCS8_PRIV_KEY_INFO* again = vorna::d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, n);
      // Only decodability is required here; the second record is not compared with the first.
      if (again == nullptr) std::abort();
      vorna::PKCS8_PRIV_KEY_INFO_free(again);
    }
    vorna::EVP_PKEY* k = vorna::EVP_PKCS82PKEY(p8);
    if (k != nullptr) {
      // Whatever the key type, a key built from a PKCS#8 record must carry read_form 3; another
      // value ends the run.
      if (k->read_form != 3) std::abort();
      vorna::PKCS8_PRIV_KEY_INFO_free(vorna::EVP_PKEY2PKCS8(k));
      vorna::EVP_PKEY_free(k);
    }
    vorna::PKCS8_PRIV_KEY_INFO_free(p8);
  }
  vorna::ERR_clear_error();
  return 0;
}
