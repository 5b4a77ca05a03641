// The GOST R 34.10-94 signing key of the older PSE layout as an EVP_PKEY and
// as a key record, and the built-in GOST R 34.10-94 parameters as a key.
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "keystore/pkey_params.hpp"
#include "keystore/pse30.hpp"
#include "keystore/pse_mkey.hpp"

namespace vorna {
namespace {

// Function codes under the ASN1 library, which these failures are queued in.
inline constexpr int kFuncGetParameters = 218;

void asn1_put(int func, int reason) { VORNA_ERR(ERR_LIB_ASN1, func, reason); }

}  // namespace

EVP_PKEY* GOSTS_GetParameters() {
  GOSTS* k = GOSTS_new();
  EVP_PKEY* evp = k != nullptr ? EVP_PKEY_new() : nullptr;
  // Either allocation may have failed, so k can be null or still held here.
  if (evp == nullptr) {
    GOSTS_free(k);
    asn1_put(kFuncGetParameters, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!R3410_assign_parameters(k) || !EVP_PKEY_assign(evp, 177, k)) {
    GOSTS_free(k);
    // After a failed assignment k has just been freed by hand; clearing the pointer keeps
    // EVP_PKEY_free from freeing it again.
    evp->key.ptr = nullptr;
    EVP_PKEY_free(evp);
    asn1_put(kFuncGetParameters, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  evp->save_parameters = 1;
  return evp;
}

// Given bytes replace the record stored in the PSE and must be PSE30_KEY_FILE_SIZE long, since
// that many are copied. With null bytes the record is read from the PSE.
EVP_PKEY* GOSTS_GetPrivateKey(PSE* pse, const unsigned char* bytes) {
  unsigned char rec[PSE30_KEY_FILE_SIZE] = {};
  EVP_PKEY* evp = nullptr;
  bool ok = bytes != nullptr || PSE_read_sec_sgn_old(pse, rec) == 1;
  if (ok && bytes != nullptr) std::memcpy(rec, bytes, sizeof rec);
  GOSTS* k = ok ? R3410_read_pse_sec_sgn(pse, rec) : nullptr;
  // The stack copy holds key material, so it is wiped before any return, also when reading failed.
  secure_zero(rec, sizeof rec);
  if (k != nullptr && (evp = EVP_PKEY_new()) != nullptr && EVP_PKEY_assign(evp, 177, k)) {
    evp->read_form = 5;
    return evp;
  }
  // On failure k is freed separately below, so evp must let go of it first.
  if (evp != nullptr) evp->key.ptr = nullptr;
  EVP_PKEY_free(evp);
  GOSTS_free(k);
  asn1_put(CADB_F_GOSTS_GETPRIVATEKEY, ERR_R_INVALID_PARAMETER);
  return nullptr;
}

// The EVP_PKEY is only a step towards the record and is released whether or not the split
// succeeded.
PKEY* GOSTS_get_pkey(PSE* pse) {
  EVP_PKEY* evp = GOSTS_GetPrivateKey(pse, nullptr);
  PKEY* r = evp != nullptr ? PKEY_split(evp, pse, -1) : nullptr;
  EVP_PKEY_free(evp);
  return r;
}

PKEY* GOSTS_get_pkey_ex(const char* path, const unsigned char* sealed_kek, const unsigned char* bytes) {
  PSE* pse = HVXLIB_init_ex(path, sealed_kek);
  // Nothing is queued here when the PSE does not open.
  if (pse == nullptr) return nullptr;
  EVP_PKEY* evp = GOSTS_GetPrivateKey(pse, bytes);
  PKEY* r = evp != nullptr ? PKEY_split(evp, pse, -1) : nullptr;
  if (r != nullptr) R3410_set_pse(r->key->key.gosts, pse);
  EVP_PKEY_free(evp);
  PSE_close(pse);
  return r;
}

}  // namespace vorna
