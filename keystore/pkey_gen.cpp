// Key generation into a new PKEY record: RSA, DSA on given or built-in
// parameters, elliptic-curve GOST and the GOST R 34.10-2001/2012 keys on the
// curve of a parameter-set NID.
#include "core/err.hpp"
#include "keystore/cadb_dsa.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pkey.hpp"
#include "keystore/pkey_params.hpp"
#include "publickey/classic_gen.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {
namespace {

// All failures in generation are queued under the one function code, whichever entry point was
// called.
void put(int reason) { VORNA_ERR(ERR_LIB_CADB, CADB_F_PKEY_GENERATE, reason); }

// The parameter set used for a key type and the NID asked for.
int paramset(int type, int nid) {
  // An NID that does not suit the type is replaced without an error. For example, 419 is kept for
  // type 388 but becomes 286 for type 271, and 286 asked for with type 389 becomes 407.
  switch (type) {
    case 271: return nid >= 283 && nid <= 287 ? nid : 286;
    case 388: return (nid >= 283 && nid <= 287) || nid == 419 ? nid : 286;
    default: return nid == 407 || nid == 408 || nid == 420 ? nid : 407;
  }
}

int hash_paramset(int type) { return type == 271 ? 275 : type == 388 ? 391 : 392; }

::DSA* dsa_on(const PKEY_PARAMS* params) {
  ::DSA* d = ::DSA_new();
  if (d == nullptr) return nullptr;
  ::BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  // A parameter record of another type is ignored, and the built-in numbers are used in its place.
  const ::DSA* from = params != nullptr && params->key != nullptr && params->key->type == 116 ? params->key->key.dsa
                                                                                              : nullptr;
  if (from != nullptr && ::DSA_get0_p(from) != nullptr) {
    // The numbers are duplicated because the new key will own and free its set, while the record
    // keeps its own.
    p = ::BN_dup(::DSA_get0_p(from));
    q = ::BN_dup(::DSA_get0_q(from));
    g = ::BN_dup(::DSA_get0_g(from));
  } else {
    p = ::BN_bin2bn(DSA_get_p_parameter(), DSA_P_PARAMETER_SIZE, nullptr);
    q = ::BN_bin2bn(DSA_get_q_parameter(), DSA_Q_PARAMETER_SIZE, nullptr);
    g = ::BN_bin2bn(DSA_get_g_parameter(), DSA_G_PARAMETER_SIZE, nullptr);
  }
  // DSA_set0_pqg takes ownership only when it succeeds, so on this path the three numbers still
  // have to be freed one by one.
  if (p == nullptr || q == nullptr || g == nullptr || ::DSA_set0_pqg(d, p, q, g) != 1) {
    ::BN_free(p);
    ::BN_free(q);
    ::BN_free(g);
    ::DSA_free(d);
    return nullptr;
  }
  if (!vorna::DSA_generate_key(d)) {
    ::DSA_free(d);
    return nullptr;
  }
  return d;
}

ECGOST* ec_on(ECURVE* curve) {
  ECGOST* k = ECGOST_new(curve);
  if (k != nullptr && !ECGOST_key_pair_generation(k)) {
    ECGOST_free(k);
    return nullptr;
  }
  return k;
}

// The curve of the record when it holds one.
ECURVE* record_curve(const PKEY_PARAMS* params) {
  if (params == nullptr || params->key == nullptr || params->key->key.ecgost == nullptr) return nullptr;
  // The key pointer is shared between key kinds, so the type must be checked before it is followed
  // as an ECGOST.
  const int t = params->key->type;
  return t == 181 || t == 271 || t == 388 || t == 389 ? params->key->key.ecgost->curve : nullptr;
}

// A new key object of the type in a new EVP_PKEY; NULL with reason 103 for a
// type that cannot be generated.
EVP_PKEY* make(int type, int param, PKEY_GEN_CB cb, const PKEY_PARAMS* params) {
  void* obj = nullptr;
  // Both RSA types are stored in the EVP_PKEY as 6; PKEY_generate_ex puts the requested type back
  // on the record.
  int assign = type;
  switch (type) {
    case 6:
    case 19:
      obj = RSA_generate_key(param, 65537, cb, nullptr);
      assign = 6;
      break;
    case 116:
      obj = dsa_on(params);
      break;
    case 181:
      obj = ec_on(record_curve(params));
      break;
    case 271:
    case 388:
    case 389: {
      ECURVE* own = record_curve(params);
      // Only type 271 uses the record's own curve; 388 and 389 look theirs up by NID even when a
      // record is given.
      const bool named = own == nullptr || type != 271;
      const int set = paramset(type, param);
      ECURVE* c = named ? ECURVE_find_params_by_nid(set) : own;
      ECGOST* k = c != nullptr ? ec_on(c) : nullptr;
      // A looked-up curve is owned here and released, while own is borrowed from the parameter
      // record and must not be freed.
      if (named) ECURVE_free(c);
      if (k != nullptr && named) {
        k->sign_nid = set;
        k->hash_nid = hash_paramset(type);
      }
      obj = k;
      break;
    }
    default:
      put(CADB_R_UNKNOWN_ALGORITHM);
      return nullptr;
  }
  // Without a key object no EVP_PKEY is made, so the branch below handles both failures.
  EVP_PKEY* evp = obj != nullptr ? EVP_PKEY_new() : nullptr;
  if (evp == nullptr || !EVP_PKEY_assign(evp, assign, obj)) {
    // The key object has no owner yet in this case, so it is freed by its kind.
    if (evp == nullptr && obj != nullptr) {
      if (assign == 6) ::RSA_free(static_cast<::RSA*>(obj));
      else if (assign == 116) ::DSA_free(static_cast<::DSA*>(obj));
      else ECGOST_free(static_cast<ECGOST*>(obj));
    }
    EVP_PKEY_free(evp);
    put(CADB_R_NESTED);
    return nullptr;
  }
  return evp;
}

}  // namespace

PKEY* PKEY_generate_ex(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params, PSE* pse) {
  if (params != nullptr) {
    type = params->type;
    param = params->bits;
  }
  EVP_PKEY* evp = make(type, param, cb, params);
  if (evp == nullptr) return nullptr;
  PKEY* r = nullptr;
  // The PSE is attached before the split, because the split completes the public key with it.
  if (EVP_PKEY_set_pse(evp, pse)) r = PKEY_split(evp, pse, -1);
  // The record holds its own reference by now, so this one is dropped on success and failure
  // alike.
  EVP_PKEY_free(evp);
  if (r == nullptr) {
    put(CADB_R_NESTED);
    return nullptr;
  }
  // For a request of type 19 the EVP_PKEY says 6, but the record reports 19.
  r->type = type;
  return r;
}

PKEY* PKEY_generate_key_pair(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params, PSE* pse) {
  return PKEY_generate_ex(type, param, cb, params, pse);
}

PKEY* PKEY_generate(int type, int param, PKEY_GEN_CB cb, PKEY_PARAMS* params) {
  return PKEY_generate_ex(type, param, cb, params, nullptr);
}

PKEY* PKEY_generate_rsa(int bits, PKEY_GEN_CB cb) { return PKEY_generate_ex(19, bits, cb, nullptr, nullptr); }

PKEY* PKEY_generate_by_params(PKEY_PARAMS* params) {
  if (params == nullptr) {
    put(ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The zeros are placeholders that the record's type and bits replace.
  return PKEY_generate_ex(0, 0, nullptr, params, nullptr);
}

}  // namespace vorna
