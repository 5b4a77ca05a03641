// Raw key bytes and wrapped keys from outside: the raw public and private
// imports of the key handles (every algorithm and parameter-set id, the
// private form under a fixed PSE) and the unwraps of every wrap format under
// a fixed KEK. No crash, no overread; an imported public key gives its bytes
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "appservices/hvx_pkey.hpp"
#include "appservices/hvx_wrap.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/gost89.hpp"

namespace {

vorna::PSE* fixed_pse() {
  static vorna::PSE* p = [] {
    vorna::PSE* r = vorna::PSE_new();
    unsigned char kek[32];
    for (int i = 0; i < 32; i++) kek[i] = static_cast<unsigned char>(0x31 + i);
    std::memcpy(r->sbox, vorna::CP_GOSTE_get_sbox_A(), 64);
    vorna::GOSTE_KEY_init(&r->kek, kek);
    return r;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int sets[] = {11, 12, 13, 14, 15, 16, 17, 42, 43, 44};
  const int set = sets[data[0] % 10];
  const int alg = 0x40002 + (data[0] / 10) % 3;
  std::vector<unsigned char> in(data + 1, data + size);
  const int n = static_cast<int>(in.size());

  vorna::PKEY_CTX* pub = vorna::HVX_PublicKeyNew();
  vorna::HVX_PublicKeySetEncoded(pub, in.data(), n);
  if (vorna::HVX_PublicKeyReadRaw(pub, alg, set) == 1) {
    std::vector<unsigned char> out(256);
    int len = static_cast<int>(out.size());
    if (vorna::HVX_PublicKeyGetEncoded(pub, out.data(), &len, 2) != 1 || len != n ||
        std::memcmp(out.data(), in.data(), static_cast<size_t>(n)) != 0)
      abort();
  }
  vorna::HVX_PublicKeyFree(pub);

  vorna::PKEY_CTX* priv = vorna::HVX_PrivateKeyNew();
  vorna::PKEY_CTX_set_PSE(priv, fixed_pse());
  vorna::HVX_PrivateKeySetEncoded(priv, in.data(), n);
  vorna::HVX_PrivateKeyReadRaw(priv, alg, set);
  vorna::HVX_PrivateKeyFree(priv);

  static const unsigned char kek[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  vorna::HVX_SECRET_KEY* k = vorna::HVX_SECRET_KEY_init(kek, 32);
  for (int id = vorna::HVX_WRAP_SIMPLE; id <= vorna::HVX_WRAP_TC26; id++) {
    vorna::HVX_KEYWRAP_CTX* w = vorna::HVX_KeyWrapNew(id);
    vorna::HVX_KeyWrapInit(w, k);
    vorna::HVX_SecretKeyFree(vorna::HVX_KeyUnwrap(w, in.data(), n));
    vorna::HVX_KeyWrapFree(w);
  }
  vorna::HVX_SecretKeyFree(k);
  vorna::ERR_clear_error();
  return 0;
}
