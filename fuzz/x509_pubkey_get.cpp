// SubjectPublicKeyInfo from arbitrary bytes: d2i_X509_PUBKEY, then the key
// (twice: the second call must return the cached key), then a record built
// from it. The input must not change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<unsigned char> in(data, data + size);
  const unsigned char* p = in.data();
  vorna::X509_PUBKEY* x = vorna::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(in.size()));
  if (x != nullptr) {
    vorna::EVP_PKEY* k = vorna::X509_PUBKEY_get(x);
    if (k != nullptr) {
      vorna::EVP_PKEY* again = vorna::X509_PUBKEY_get(x);
      if (again != k) std::abort();
      vorna::EVP_PKEY_free(again);
      vorna::X509_PUBKEY* y = nullptr;
      if (vorna::X509_PUBKEY_set(&y, k) == 1 && vorna::i2d_X509_PUBKEY(y, nullptr) <= 0) std::abort();
      vorna::X509_PUBKEY_free(y);
      vorna::EVP_PKEY_free(k);
    } else if (x->pkey != nullptr) {
      std::abort();
    }
    vorna::X509_PUBKEY_free(x);
  }
  if (std::vector<unsigned char>(data, data + size) != in) std::abort();
  vorna::ERR_clear_error();
  return 0;
}
