// Public-key validation, the PSE binding of a key record and the opaque
// (PSE-wrapped) form of GOST private values.
#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

// Validates public keys and converts GOST private values to and from their opaque form under a
// PSE. The folded type picks the R3410 or the ECGOST routines. A PSE passed by the caller or held
// by the record does the conversion, and after success bind_object hands it to the algorithm
// object and marks the record. EVP_PKEY_generate_pubkey goes through EVP_PKEY_decrypt_opaque
// first, because the public value is computed from the plain private one.
bool is_gosts(int type) { return type == 177 || type == 272; }
bool is_ec(int type) { return type == 181 || type == 271 || type == 388 || type == 389; }

void valid_err(int reason) { VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_IS_PUBKEY_VALID, reason); }

// y^q mod p = 1: y lies in the subgroup of order q.
int elgamal_is_pubkey_valid(const ::BIGNUM* y, const ::BIGNUM* p, const ::BIGNUM* q) {
  ::BN_CTX* ctx = ::BN_CTX_new();
  ::BIGNUM* r = ::BN_new();
  // With p = 23 and q = 11, y = 2 passes since 2^11 = 2048 leaves 1, while y = 5 leaves 22 and
  // fails. A failed allocation or a missing q also counts as invalid.
  const bool ok = ctx != nullptr && r != nullptr && q != nullptr && ::BN_mod_exp(r, y, q, p, ctx) && ::BN_is_one(r);
  ::BN_free(r);
  ::BN_CTX_free(ctx);
  if (!ok) valid_err(ERR_R_INTERNAL_ERROR);
  return ok ? 1 : 0;
}

// y non-zero and below p; with full, also of order q.
int subgroup_valid(const ::BIGNUM* y, const ::BIGNUM* p, const ::BIGNUM* q, int full) {
  // For p = 23 this refuses 0 and 23 but lets 22 through; only the full test then rejects 22 when
  // q is 11.
  if (y == nullptr || p == nullptr || ::BN_is_zero(y) || ::BN_cmp(y, p) >= 0) {
    valid_err(ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return full ? elgamal_is_pubkey_valid(y, p, q) : 1;
}

}  // namespace

int EVP_PKEY_is_pubkey_valid(const EVP_PKEY* key, int full) {
  int ok = 0;
  if (key == nullptr) {
    valid_err(ERR_R_INTERNAL_ERROR);
  } else if (key->type == 6) {
    // Type 6 is accepted without looking at the object.
    return 1;
  } else if (key->type == 116 || is_gosts(key->type)) {
    if (key->key.ptr == nullptr) {
      valid_err(ERR_R_INTERNAL_ERROR);
    } else if (key->type == 116) {
      const ::DSA* d = key->key.dsa;
      ok = subgroup_valid(::DSA_get0_pub_key(d), ::DSA_get0_p(d), ::DSA_get0_q(d), full);
    } else {
      const GOSTS* g = key->key.gosts;
      // Temporary libcrypto copies let GOSTS keys share the check used for DSA; they are freed at
      // the end of the scope.
      BnOsslPtr y(bn_to_openssl(g->y, false));
      BnOsslPtr p(bn_to_openssl(g->p, false));
      BnOsslPtr q(bn_to_openssl(g->q, false));
      ok = subgroup_valid(y.get(), p.get(), q.get(), full);
    }
  } else if (is_ec(key->type)) {
    if (key->key.ecgost == nullptr)
      valid_err(ERR_R_INTERNAL_ERROR);
    else
      ok = ECURVE_is_pubkey_valid(key->key.ecgost->Q, full);
  } else {
    valid_err(EVP_R_WRONG_PUBLIC_KEY_TYPE);
  }
  // Queued after the more specific reason, so a failure leaves at least two entries.
  if (!ok) valid_err(EVP_R_EVP_LIB);
  return ok;
}

int EVP_PKEY_set_pse(EVP_PKEY* key, PSE* pse) {
  if (key == nullptr) return 0;
  // A null PSE leaves the present one in place, so this call cannot unbind a record.
  if (pse == nullptr) return 1;
  if (pse == key->pse) return 1;
  // The new hold is taken before the old one is dropped.
  PSE* held = PSE_dup(pse);
  PSE_free(key->pse);
  key->pse = held;
  return 1;
}

PSE* EVP_PKEY_get_pse(const EVP_PKEY* key) { return key != nullptr ? key->pse : nullptr; }

// Reports the mark set by bind_object. EVP_PKEY_set_pse alone does not set it.
int EVP_PKEY_is_pse(const EVP_PKEY* key) { return key != nullptr ? key->pse_bound : 0; }

// Binds the PSE to the algorithm object when it has none, marks the record.
static void bind_object(EVP_PKEY* key, PSE* pse) {
  // Callers have already checked that the type is GOST and the object is present. An object that
  // has a PSE keeps it.
  if (is_gosts(key->type)) {
    if (R3410_get_pse(key->key.gosts) == nullptr) R3410_set_pse(key->key.gosts, pse);
  } else if (ECGOST_get_pse(key->key.ecgost) == nullptr) {
    ECGOST_set_pse(key->key.ecgost, pse);
  }
  key->pse_bound = 1;
}

int EVP_PKEY_decrypt_opaque(EVP_PKEY* key, PSE* pse) {
  if (key == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT_OPAQUE, EVP_R_PSE_LIB);
    return 0;
  }
  if (key->token_method != nullptr) return 1;
  if (!is_gosts(key->type) && !is_ec(key->type)) return 1;
  // The caller's PSE goes before the record's own. With neither, the call succeeds and converts
  // nothing, so 1 does not prove that a conversion took place.
  if (pse == nullptr) pse = key->pse;
  if (pse == nullptr) return 1;
  if (key->key.ptr == nullptr || !(is_gosts(key->type) ? R3410_decrypt_opaque(key->key.gosts, pse)
                                                       : ECGOST_decrypt_opaque(key->key.ecgost, pse))) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT_OPAQUE, EVP_R_PSE_LIB);
    return 0;
  }
  bind_object(key, pse);
  return 1;
}

int EVP_PKEY_encrypt_opaque(EVP_PKEY* key, PSE* pse) {
  if (key == nullptr) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_ENCRYPT_OPAQUE, EVP_R_PSE_LIB);
    return 0;
  }
  if (key->token_method != nullptr) return 1;
  // Unlike decryption, this stores the PSE in the record, even for types that have no opaque form.
  // The steps below use key->pse, so a null argument means the PSE already held.
  EVP_PKEY_set_pse(key, pse);
  if (!is_gosts(key->type) && !is_ec(key->type)) return 1;
  if (key->key.ptr == nullptr || !(is_gosts(key->type) ? R3410_encrypt_opaque(key->key.gosts, key->pse)
                                                       : ECGOST_encrypt_opaque(key->key.ecgost, key->pse))) {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_ENCRYPT_OPAQUE, EVP_R_PSE_LIB);
    return 0;
  }
  bind_object(key, key->pse);
  return 1;
}

int EVP_PKEY_generate_pubkey(EVP_PKEY* key, PSE* pse) {
  auto fail = [] {
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY_GENERATE_PUBKEY, EVP_R_PSE_LIB);
    return 0;
  };
  if (key == nullptr) return fail();
  if (!is_gosts(key->type) && !is_ec(key->type)) return 1;
  // Runs even when a public value exists, so success also leaves the private value converted if a
  // PSE was at hand.
  if (!EVP_PKEY_decrypt_opaque(key, pse) || key->key.ptr == nullptr) return fail();
  if (is_gosts(key->type)) {
    if (key->key.gosts->y != nullptr) return 1;
    return R3410_generate_pubkey(key->key.gosts) ? 1 : fail();
  }
  const ECGOST* k = key->key.ecgost;
  // A point at infinity counts as no public key and is computed anew.
  if (k->Q != nullptr && !ECPOINT_is_infinity(k->Q)) return 1;
  return ECGOST_generate_pubkey(key->key.ecgost) ? 1 : fail();
}

}  // namespace vorna
