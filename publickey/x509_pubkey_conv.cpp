/*
 * Converts between the encoded public key record and a usable EVP_PKEY. Reading decodes the key
 * octets by the algorithm's type, applies the parameters to the result and caches the key in the
 * record. Writing goes the other way: it encodes the parameters by key type, then the public
 * value, and keeps a reference to the given key as the cache. The cache and the reference counts
 * are handled under the EVP_PKEY lock. For elliptic curves the parameters must come before the
 * point, because the octets can only be decoded on a known curve.
 */
#include "publickey/x509_pubkey_conv.hpp"

#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {

namespace {

void get_err(int reason) { VORNA_ERR(X509_PUBKEY_ERR_LIB, X509_F_X509_PUBKEY_GET, reason); }
void set_err(int reason) { VORNA_ERR(X509_PUBKEY_ERR_LIB, X509_F_X509_PUBKEY_SET, reason); }

// Ties an object number to the getter of its built-in curve parameters.
struct CurveRecord {
  int nid;
  const ECURVE_PARAMS* (*get)();
};

// Searched from the top by ECURVE_find_params_by_nid. A curve without a row here cannot be named
// by OID in a key's parameters.
constexpr CurveRecord kCurves[] = {
    {191, ECGOST_get_secp256r1},
    {283, ECGOST_get_cp256a},
    {284, ECGOST_get_cp256b},
    {285, ECGOST_get_cp256c},
    {286, ECGOST_get_cp256xa},
    {287, ECGOST_get_cp256xb},
    {407, ECGOST_get_gost3410_2012_512_paramSetA},
    {408, ECGOST_get_gost3410_2012_512_paramSetB},
    {419, ECGOST_get_gost3410_2012_256_paramSetA},
    {420, ECGOST_get_gost3410_2012_512_paramSetC},
};

// These types share the CP_ parameter codec and the CP_ point decoder; type 181 uses the plain
// ones.
bool is_ec_cp(int type) { return type == 271 || type == 388 || type == 389; }

// The parameters' DER as written, empty when absent.
std::vector<unsigned char> param_der(const X509_ALGOR* algor) {
  std::vector<unsigned char> out;
  const ASN1_TYPE* t = algor != nullptr ? algor->parameter : nullptr;
  if (t == nullptr || t->type == V_ASN1_TYPE_UNSET) return out;
  // The first call measures, the second writes. If the two lengths differ, the result is emptied
  // and the parameters count as absent.
  const int n = vorna::i2d_ASN1_TYPE(t, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  unsigned char* w = out.data();
  if (vorna::i2d_ASN1_TYPE(t, &w) != n) out.clear();
  return out;
}

// The value -1 for an empty encoding cannot match a tag, as an octet lies between 0 and 255.
int first_byte(const std::vector<unsigned char>& der) { return der.empty() ? -1 : der[0]; }

// Copies the three domain numbers out of a temporary key. DSA_set0_pqg takes ownership only when
// it succeeds, so the copies are freed here on failure, and BN_free accepts those that were never
// made.
bool dsa_params(::DSA* dsa, const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  ::ERR_set_mark();
  ::DSA* tmp = ::d2i_DSAparams(nullptr, &p, static_cast<long>(der.size()));
  bool ok = tmp != nullptr;
  if (ok) {
    ::BIGNUM* bp = ::BN_dup(::DSA_get0_p(tmp));
    ::BIGNUM* bq = ::BN_dup(::DSA_get0_q(tmp));
    ::BIGNUM* bg = ::BN_dup(::DSA_get0_g(tmp));
    ok = bp != nullptr && bq != nullptr && bg != nullptr && ::DSA_set0_pqg(dsa, bp, bq, bg) == 1;
    if (!ok) {
      ::BN_free(bp);
      ::BN_free(bq);
      ::BN_free(bg);
    }
  }
  ::DSA_free(tmp);
  ::ERR_pop_to_mark();
  return ok;
}

// Decodes the kept public octets into Q on the key's curve and checks that
// the point lies on it.
bool ec_point(ECGOST* k, bool cryptopro) {
  long n = 0;
  const unsigned char* oct = ECGOST_pub_octets(k, &n);
  if (oct == nullptr || n <= 0 || k->curve == nullptr) return false;
  // The old point is released and its pointer cleared first, so the decoder creates a new point on
  // the current curve.
  ECPOINT_free(k->Q);
  k->Q = nullptr;
  ECPOINT* q = cryptopro ? CP_ECPOINT_bin2point(&k->Q, oct, n, k->curve) : ECPOINT_bin2point(&k->Q, oct, n, k->curve);
  return q != nullptr && (ECPOINT_is_infinity(q) || ECPOINT_lies_on_curve(q) == 1);
}

// Applies the SubjectPublicKeyInfo's parameters to a freshly decoded key;
// false when they do not fit it (the caller pushes the entry).
bool apply_params(EVP_PKEY* pk, const std::vector<unsigned char>& der) {
  // The first octet selects the form: 0x30 is a SEQUENCE of explicit parameters, 0x06 an OID, 0x05
  // a NULL, and -1 means nothing was there.
  const int tag = first_byte(der);
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  switch (pk->type) {
    case 116:
      if (tag == 0x30 && !dsa_params(pk->key.dsa, der)) return false;
      pk->save_parameters = 1;
      return true;
    case 177: {
      GOSTS* g = pk->key.gosts;
      if (tag == 0x30) {
        g->write_params = 0;
        if (d2i_R3410params(&g, &p, len) == nullptr) return false;
      } else if (R3410_assign_parameters(g) != 1) return false;
      pk->save_parameters = 1;
      return true;
    }
    case 272: {
      GOSTS* g = pk->key.gosts;
      if (tag != 0x30 || d2i_CP_R3410params(&g, &p, len) == nullptr) return false;
      pk->save_parameters = 1;
      return true;
    }
    case 181: {
      ECGOST* k = pk->key.ecgost;
      if (tag == 0x30) {
        if (d2i_ECGOSTparams(&k, &p, len) == nullptr) return false;
        // For this type param_form records how the curve was given: 1 explicit, 0 by OID, 2 as
        // NULL. The NULL form is recorded and then refused, since it names no curve.
        k->param_form = 1;
      } else if (tag == 0x06) {
        ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, len);
        ECURVE* c = o != nullptr ? ECURVE_find_params_by_oid(o) : nullptr;
        ASN1_OBJECT_free(o);
        if (c == nullptr) return false;
        // The old curve is released only after the lookup has succeeded, so a failed lookup leaves
        // the key's curve in place.
        ECURVE_free(k->curve);
        k->curve = c;
        k->param_form = 0;
      } else if (tag == 0x05) {
        k->param_form = 2;
        return false;
      }
      // Must follow the curve change. With no recognised tag the key's present curve is used, and
      // a key without one fails here.
      if (!ec_point(k, false)) return false;
      pk->save_parameters = 1;
      return true;
    }
    default:
      break;
  }
  if (is_ec_cp(pk->type)) {
    ECGOST* k = pk->key.ecgost;
    if (tag == 0x30) {
      if (d2i_CP_ECGOSTparams(&k, &p, len) == nullptr) return false;
      k->param_form = 0;
    } else if (tag == 0x05) {
      k->param_form = 2;
      return false;
    }
    if (!ec_point(k, true)) return false;
    pk->save_parameters = 1;
  }
  // Other key types pass with their parameters ignored and save_parameters left at 0.
  return true;
}

// The bare INTEGER y of a DSA key.
int dsa_bare_y(const ::DSA* d, unsigned char** out) {
  ::ASN1_INTEGER* i = ::BN_to_ASN1_INTEGER(::DSA_get0_pub_key(d), nullptr);
  if (i == nullptr) return -1;
  const int n = ::i2d_ASN1_INTEGER(i, out);
  ::ASN1_INTEGER_free(i);
  return n;
}

// With out null this returns just the length. A DSA key is written as the bare INTEGER y, with no
// domain numbers; all other types go through i2d_PublicKey.
int public_der(EVP_PKEY* pkey, unsigned char** out) {
  if (pkey->type == 116) {
    if (pkey->key.dsa == nullptr || ::DSA_get0_pub_key(pkey->key.dsa) == nullptr) return -1;
    ::ERR_set_mark();
    const int n = dsa_bare_y(pkey->key.dsa, out);
    ::ERR_pop_to_mark();
    return n;
  }
  return i2d_PublicKey(pkey, out);
}

// The parameter DER of the key's type into der; false with the entry pushed.
bool key_params(EVP_PKEY* pkey, std::vector<unsigned char>* der, bool* null_params) {
  *null_params = false;
  int n = -1;
  // Measures, sizes the vector and writes. An encoder whose second pass gives another length than
  // the first counts as failed.
  auto emit = [&](auto i2d, auto* obj) {
    n = i2d(obj, nullptr);
    if (n <= 0) return false;
    der->resize(static_cast<size_t>(n));
    unsigned char* w = der->data();
    return i2d(obj, &w) == n;
  };
  const int type = pkey->type;
  if (pkey->key.ptr == nullptr) {
    set_err(X509_R_UNSUPPORTED_ALGORITHM);
    return false;
  }
  bool ok = true;
  // These keys get an ASN.1 NULL in place of parameters, so der stays empty and the caller must
  // look at null_params.
  if (type == 6 || ((type == 116 || type == 177) && pkey->save_parameters == 0)) {
    *null_params = true;
    return true;
  }
  switch (type) {
    case 116: {
      auto dsa_i2d = [](const ::DSA* d, unsigned char** o) {
        ::ERR_set_mark();
        // A non-null o holding a null pointer would make libcrypto allocate a buffer, so that case
        // is turned into a plain length request.
        const int r = ::i2d_DSAparams(d, o != nullptr && *o != nullptr ? o : nullptr);
        ::ERR_pop_to_mark();
        return r;
      };
      ok = emit(dsa_i2d, pkey->key.dsa);
      break;
    }
    case 177: ok = emit(i2d_R3410params, pkey->key.gosts); break;
    case 272: ok = emit(i2d_CP_R3410params, pkey->key.gosts); break;
    case 181:
      // The form follows the key's save_parameters, not the form last decoded, and the caller's
      // key keeps the new value afterwards.
      pkey->key.ecgost->param_form = pkey->save_parameters;
      ok = emit(i2d_ECGOSTparams, pkey->key.ecgost);
      break;
    default:
      if (!is_ec_cp(type)) {
        set_err(X509_R_UNSUPPORTED_ALGORITHM);
        return false;
      }
      pkey->key.ecgost->param_form = pkey->save_parameters;
      ok = emit(i2d_CP_ECGOSTparams, pkey->key.ecgost);
      break;
  }
  if (!ok) set_err(ERR_R_INTERNAL_ERROR);
  return ok;
}

// Wraps finished DER as a parameter value without parsing it; the octets include their own tag and
// length. After ASN1_TYPE_set the string belongs to t, so only the failure path frees it
// separately.
ASN1_TYPE* raw_type(const std::vector<unsigned char>& der) {
  ASN1_TYPE* t = ASN1_TYPE_new();
  ::ASN1_STRING* s = t != nullptr ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  if (s == nullptr || ::ASN1_STRING_set(s, der.data(), static_cast<int>(der.size())) != 1) {
    vorna::ASN1_STRING_free(s);
    ASN1_TYPE_free(t);
    return nullptr;
  }
  ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
  return t;
}

}  // namespace

// The caller owns the returned curve and frees it. An unknown number gives null with an entry
// queued.
ECURVE* ECURVE_find_params_by_nid(int nid) {
  for (const CurveRecord& r : kCurves)
    if (r.nid == nid) return ECURVE_init(r.get());
  get_err(ERR_R_INTERNAL_ERROR);
  return nullptr;
}

ECURVE* ECURVE_find_params_by_oid(const ASN1_OBJECT* oid) {
  // A null OID becomes number 0, which has no row, so it fails in the same way as an unknown one.
  return ECURVE_find_params_by_nid(oid != nullptr ? OBJ_obj2nid(oid) : 0);
}

EVP_PKEY* X509_PUBKEY_get(X509_PUBKEY* key) {
  if (key == nullptr) return nullptr;
  // Held over the whole decode, so two threads asking for the same record cannot both decode it
  // and overwrite each other's cached key.
  LockGuard lock(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
  if (key->pkey != nullptr) {
    CRYPTO_add(&key->pkey->references, 1, CRYPTO_LOCK_EVP_PKEY);
    return key->pkey;
  }
  if (key->public_key == nullptr || key->public_key->data == nullptr || key->public_key->length <= 0 ||
      key->algor == nullptr)
    return nullptr;
  const unsigned char* p = key->public_key->data;
  const int nid = OBJ_obj2nid(key->algor->algorithm);
  EVP_PKEY* pk = d2i_PublicKey(nid, nullptr, &p, key->public_key->length);
  if (pk == nullptr) {
    get_err(X509_R_ERR_ASN1_LIB);
    return nullptr;
  }
  // Starts at 0 so that a value of 1 afterwards comes from apply_params.
  pk->save_parameters = 0;
  if (!apply_params(pk, param_der(key->algor))) {
    get_err(ERR_R_INTERNAL_ERROR);
    EVP_PKEY_free(pk);
    return nullptr;
  }
  // The key is cached only once its parameters fit. The decode's own reference stays with the
  // record and the caller gets a second one: a count of 1 becomes 2, and the caller must free its
  // share.
  key->pkey = pk;
  CRYPTO_add(&pk->references, 1, CRYPTO_LOCK_EVP_PKEY);
  return pk;
}

// Builds a complete new record and touches *x only at the end, so a failed call leaves the
// caller's old record as it was.
int X509_PUBKEY_set(X509_PUBKEY** x, EVP_PKEY* pkey) {
  if (x == nullptr || pkey == nullptr) return 0;
  X509_PUBKEY* pk = X509_PUBKEY_new();
  if (pk == nullptr) return 0;
  auto fail = [pk]() {
    X509_PUBKEY_free(pk);
    return 0;
  };
  ASN1_OBJECT* o = OBJ_nid2obj(pkey->type);
  if (o == nullptr || pkey->type == 0) {
    set_err(X509_R_UNSUPPORTED_ALGORITHM);
    return fail();
  }
  ASN1_OBJECT_free(pk->algor->algorithm);
  pk->algor->algorithm = o;
  // Missing numbers are filled in before the parameters are encoded. This changes the caller's
  // key, not a copy.
  if (pkey->type == 177 && pkey->save_parameters != 0 && pkey->key.gosts != nullptr &&
      (pkey->key.gosts->p == nullptr || pkey->key.gosts->q == nullptr || pkey->key.gosts->a == nullptr) &&
      R3410_assign_parameters(pkey->key.gosts) != 1)
    return fail();
  std::vector<unsigned char> der;
  bool null_params = false;
  if (!key_params(pkey, &der, &null_params)) return fail();
  ASN1_TYPE* t = null_params ? ASN1_TYPE_new() : raw_type(der);
  if (t == nullptr) {
    set_err(ERR_R_MALLOC_FAILURE);
    return fail();
  }
  if (null_params) ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
  pk->algor->parameter = t;

  bool ok = false;
  {
    LockGuard lock(CRYPTO_LOCK_EVP_PKEY, __FILE__, __LINE__);
    // The public value must be encoded with write_params at 0. The flag belongs to the caller's
    // key, so it is set under the lock for both passes and restored on success and failure.
    GOSTS* g = pkey->type == 177 ? pkey->key.gosts : nullptr;
    const int saved = g != nullptr ? g->write_params : 0;
    if (g != nullptr) g->write_params = 0;
    const int n = public_der(pkey, nullptr);
    if (n >= 1) {
      std::vector<unsigned char> buf(static_cast<size_t>(n));
      unsigned char* w = buf.data();
      if (public_der(pkey, &w) == n && ::ASN1_STRING_set(pk->public_key, buf.data(), n) == 1) {
        // States explicitly that no bits are unused. Otherwise the encoder would count trailing
        // zero bits, and a last octet of 0x40 would be written as having 6 unused bits.
        pk->public_key->flags &= ~0x07L;
        pk->public_key->flags |= ASN1_STRING_FLAG_BITS_LEFT;
        // The record takes its own reference, which X509_PUBKEY_free gives back; the caller's
        // reference is unaffected.
        CRYPTO_add(&pkey->references, 1, CRYPTO_LOCK_EVP_PKEY);
        pk->pkey = pkey;
        ok = true;
      } else {
        set_err(ERR_R_MALLOC_FAILURE);
      }
    }
    if (g != nullptr) g->write_params = saved;
  }
  if (!ok) return fail();
  // *x must be null or a valid record, since the old one is released here.
  X509_PUBKEY_free(*x);
  *x = pk;
  return 1;
}

}  // namespace vorna
