// The key-type dispatch of private and public keys and the checked GOST
// public key built from its parameter and public-value bytes.
#include <cstring>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {

namespace {

void asn1_err(int func, int reason) { VORNA_ERR(ERR_LIB_ASN1, func, reason); }

// These three types share the CP_ECGOST codecs. The dispatchers use them for public keys only, so
// a private key of such a type is reported as unknown or unsupported.
bool is_ec_cp(int type) { return type == 271 || type == 388 || type == 389; }

// A DSA public key: the bare INTEGER y (the key of a SubjectPublicKeyInfo),
// or libcrypto's SEQUENCE { y, p, q, g }.
::DSA* dsa_public(const unsigned char** in, long len) {
  // The first octet picks the form: tag 0x02 is the bare INTEGER y, and anything else goes to
  // libcrypto's own reader.
  if (len < 2 || (*in)[0] != 0x02) return ::d2i_DSAPublicKey(nullptr, in, len);
  // Reading goes through a copy of the pointer, so *in moves only once the whole key has been
  // built.
  const unsigned char* p = *in;
  ::ASN1_INTEGER* i = ::d2i_ASN1_INTEGER(nullptr, &p, len);
  ::BIGNUM* y = i != nullptr ? ::ASN1_INTEGER_to_BN(i, nullptr) : nullptr;
  ::ASN1_INTEGER_free(i);
  ::DSA* d = y != nullptr ? ::DSA_new() : nullptr;
  // DSA_set0_key takes over y only when it succeeds. On this failure path y still belongs to this
  // function and is freed apart from d.
  if (d == nullptr || !::DSA_set0_key(d, y, nullptr)) {
    ::BN_free(y);
    ::DSA_free(d);
    return nullptr;
  }
  *in = p;
  return d;
}

// libcrypto's DSA public writer needs the parameters; a key without them
// goes out as the bare INTEGER y.
int dsa_public_i2d(const ::DSA* d, unsigned char** out) {
  // Given a pointer to NULL, libcrypto's writers allocate a buffer themselves. Passing NULL in
  // that case keeps the length-only convention of this toolkit.
  if (::DSA_get0_p(d) != nullptr && ::DSA_get0_q(d) != nullptr && ::DSA_get0_g(d) != nullptr)
    return ::i2d_DSAPublicKey(d, out != nullptr && *out != nullptr ? out : nullptr);
  ::ASN1_INTEGER* i = ::BN_to_ASN1_INTEGER(::DSA_get0_pub_key(d), nullptr);
  if (i == nullptr) return -1;
  const int n = ::i2d_ASN1_INTEGER(i, out != nullptr && *out != nullptr ? out : nullptr);
  ::ASN1_INTEGER_free(i);
  return n;
}

// Decodes the private (priv) or public key of the folded type into a new
// key object; NULL on failure. *known is false for a type without a codec.
void* decode_object(int type, bool priv, const unsigned char** in, long len, bool* known) {
  *known = true;
  switch (type) {
    case 6:
      return priv ? static_cast<void*>(::d2i_RSAPrivateKey(nullptr, in, len))
                  : static_cast<void*>(::d2i_RSAPublicKey(nullptr, in, len));
    case 116:
      return priv ? static_cast<void*>(::d2i_DSAPrivateKey(nullptr, in, len)) : dsa_public(in, len);
    case 177:
      return priv ? d2i_R3410PrivateKey(nullptr, in, len) : d2i_R3410PublicKey(nullptr, in, len);
    case 181:
      return priv ? d2i_ECGOSTPrivateKey(nullptr, in, len) : d2i_ECGOSTPublicKey(nullptr, in, len);
    case 272:
      // Type 272 has only a public codec here. A private request breaks out of the switch and ends
      // as an unknown type.
      if (!priv) return d2i_CP_R3410PublicKey(nullptr, in, len);
      break;
    default:
      if (!priv && is_ec_cp(type)) return d2i_CP_ECGOSTPublicKey(nullptr, in, len);
      break;
  }
  *known = false;
  return nullptr;
}

// Shared body of d2i_PrivateKey and d2i_PublicKey. The folded type selects the codec, but the key
// object is assigned under the type the caller gave. On failure a key passed in by the caller is
// neither changed nor freed.
EVP_PKEY* decode_dispatch(int type, EVP_PKEY** key, const unsigned char** in, long len, bool priv) {
  const int func = priv ? ASN1_F_D2I_PRIVATEKEY : ASN1_F_D2I_PUBLICKEY;
  // Remembers who owns k: only a key made here is stored through key on success or released on
  // failure.
  const bool made = key == nullptr || *key == nullptr;
  EVP_PKEY* k = made ? EVP_PKEY_new() : *key;
  if (k == nullptr) {
    asn1_err(func, ASN1_R_R3410_EVP_LIB);
    return nullptr;
  }
  const int folded = EVP_PKEY_type(type);
  bool known = false;
  // libcrypto's decoders queue on libcrypto's own queue: those entries go.
  ::ERR_set_mark();
  // With no input no decoder runs, and known then depends on the type alone. For example, type 6
  // with len 0 gives the decode reason, while a type that folds to 0 gives the unknown-type
  // reason.
  void* object = in != nullptr && *in != nullptr && len > 0 ? decode_object(folded, priv, in, len, &known)
                                                             : (known = folded != 0, nullptr);
  ::ERR_pop_to_mark();
  if (!known) {
    asn1_err(func, ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE);
  } else if (object == nullptr) {
    asn1_err(func, ASN1_R_R3410_DECODE);
  } else {
    EVP_PKEY_assign(k, type, object);
    if (priv) k->read_form = 1;
    if (!made) return k;
    if (key != nullptr) *key = k;
    return k;
  }
  if (made) EVP_PKEY_free(k);
  return nullptr;
}

// Writes a libcrypto encoding by the writers' convention.
template <class T>
int stock_i2d(int (*i2d)(const T*, unsigned char**), const T* obj, unsigned char** out) {
  if (obj == nullptr) return -1;
  // A NULL *out would make libcrypto allocate a buffer, so it is turned into a plain length
  // request.
  if (out == nullptr || *out == nullptr) return i2d(obj, nullptr);
  return i2d(obj, out);
}

}  // namespace

EVP_PKEY* d2i_PrivateKey(int type, EVP_PKEY** key, const unsigned char** in, long len) {
  return decode_dispatch(type, key, in, len, true);
}

EVP_PKEY* d2i_PublicKey(int type, EVP_PKEY** key, const unsigned char** in, long len) {
  return decode_dispatch(type, key, in, len, false);
}

// Matches the stored type as it is, without the folding done when decoding. A type outside these
// four, such as 272, a NULL key or an empty key ends in the unsupported-type error and -1.
int i2d_PrivateKey(EVP_PKEY* key, unsigned char** out) {
  if (key != nullptr && key->key.ptr != nullptr) {
    switch (key->type) {
      case 6: return stock_i2d(::i2d_RSAPrivateKey, key->key.rsa, out);
      case 116: return stock_i2d(::i2d_DSAPrivateKey, key->key.dsa, out);
      case 177: return i2d_R3410PrivateKey(key->key.gosts, out);
      case 181: return i2d_ECGOSTPrivateKey(key->key.ecgost, out);
      default: break;
    }
  }
  asn1_err(ASN1_F_I2D_PRIVATEKEY, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
  return -1;
}

int i2d_PublicKey(EVP_PKEY* key, unsigned char** out) {
  if (key != nullptr && key->key.ptr != nullptr) {
    switch (key->type) {
      case 6: return stock_i2d(::i2d_RSAPublicKey, key->key.rsa, out);
      case 116: return dsa_public_i2d(key->key.dsa, out);
      case 177: return i2d_R3410PublicKey(key->key.gosts, out);
      case 181: return i2d_ECGOSTPublicKey(key->key.ecgost, out);
      case 272: return i2d_CP_R3410PublicKey(key->key.gosts, out);
      default:
        if (is_ec_cp(key->type)) return i2d_CP_ECGOSTPublicKey(key->key.ecgost, out);
        break;
    }
  }
  asn1_err(ASN1_F_I2D_PUBLICKEY, ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
  return -1;
}

// ---- d2i_GOST_public_key ----

namespace {

struct GostPubFail {
  int line;
};

// The public-value element to decode: a BIT STRING's content, an INTEGER or
// OCTET STRING as it is, or one after a leading unused-bits octet 0.
bool public_element(const unsigned char* pub, long len, const unsigned char** el, long* ellen) {
  // Two octets are the least that can be examined, because the last form below reads pub[1].
  if (len < 2) return false;
  if (pub[0] == 0x03) {
    Asn1Header h;
    // Besides refusing constructed and indefinite forms, this keeps the content inside the buffer
    // and at least one octet long, which the read of c[0] below relies on. For 03 04 00 02 01 05,
    // hlen is 2 and length 4, so the element becomes 02 01 05 with ellen 3.
    if (!asn1_read_header(pub, len, &h) || h.constructed || h.indefinite || h.length < 1 || h.length > len - h.hlen)
      return false;
    const unsigned char* c = pub + h.hlen;
    // The unused-bits octet must be 0, since the element inside is made of whole octets.
    if (c[0] != 0) return false;
    *el = c + 1;
    *ellen = h.length - 1;
    return *ellen > 0;
  }
  if (pub[0] == 0x02 || pub[0] == 0x04) {
    *el = pub;
    *ellen = len;
    return true;
  }
  // Matches BIT STRING content whose header is already gone: 00 02 01 05 yields 02 01 05.
  if (pub[0] == 0 && (pub[1] == 0x02 || pub[1] == 0x04)) {
    *el = pub + 1;
    *ellen = len - 1;
    return true;
  }
  return false;
}

// Returns -1 when there is no octet. That equals no tag, so absent parameters fail a comparison
// with 0x30.
int first_tag(const unsigned char* p, long len) { return p != nullptr && len > 0 ? p[0] : -1; }

bool is_encoded_null(const unsigned char* p, long len) { return len >= 2 && p[0] == 0x05 && p[1] == 0x00; }

bool r3410_params(GOSTS* g, const unsigned char* params, long plen) {
  // Absent parameters and an encoded NULL (05 00) both select the default parameters.
  if (params == nullptr || plen <= 0 || is_encoded_null(params, plen)) return R3410_assign_parameters(g) == 1;
  if (params[0] != 0x30) return false;
  const unsigned char* p = params;
  // The reader fills the existing key through this local pointer and does not release it on
  // failure, so gost_public_key stays the only owner.
  return d2i_R3410params(&g, &p, plen) != nullptr;
}

// Accepts three forms: absent or NULL for the defaults, an OBJECT IDENTIFIER naming a known set,
// or a SEQUENCE with explicit parameters.
bool ec_params(ECGOST* k, const unsigned char* params, long plen) {
  if (params == nullptr || plen <= 0 || is_encoded_null(params, plen)) {
    return ECGOST_assign_parameters(k) == 1;
  }
  const unsigned char* p = params;
  if (params[0] == 0x06) {
    ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, plen);
    if (o == nullptr) return false;
    const int nid = OBJ_obj2nid(o);
    ASN1_OBJECT_free(o);
    // The named CryptoPro sets are tried first. Only if they do not match is NID 191 served, by
    // the secp256r1 curve.
    if (CP_ECGOST_nid2params(k, nid) == 1) return true;
    if (nid != 191) return false;
    ECURVE* c = ECURVE_init(ECGOST_get_secp256r1());
    if (c == nullptr) return false;
    // The old curve is released only after the new one exists, so a failed ECURVE_init leaves k
    // with the curve it had.
    ECURVE_free(k->curve);
    k->curve = c;
    return true;
  }
  if (params[0] != 0x30) return false;
  return d2i_ECGOSTparams(&k, &p, plen) != nullptr;
}

// Decodes the public octets again over the curve k has now. The key was decoded before its
// parameters were applied, so this must run after them, otherwise Q would not belong to the final
// curve.
bool rebuild_point(ECGOST* k, bool cryptopro) {
  long n = 0;
  const unsigned char* oct = ECGOST_pub_octets(k, &n);
  if (oct == nullptr || n <= 0 || k->curve == nullptr) return false;
  ECPOINT_free(k->Q);
  k->Q = nullptr;
  return (cryptopro ? CP_ECPOINT_bin2point(&k->Q, oct, n, k->curve) : ECPOINT_bin2point(&k->Q, oct, n, k->curve)) !=
         nullptr;
}

EVP_PKEY* gost_public_key(int type, const unsigned char* params, long plen, const unsigned char* pub, long publen,
                          int* line) {
  const unsigned char* el = nullptr;
  long ellen = 0;
  if (!public_element(pub, publen, &el, &ellen)) {
    *line = __LINE__;
    return nullptr;
  }
  // Decoding comes first because it creates the key object that the parameter readers below fill
  // in place.
  EVP_PKEY* k = d2i_PublicKey(type, nullptr, &el, ellen);
  if (k == nullptr) {
    *line = __LINE__;
    return nullptr;
  }
  // The switch below picks the union member by type, so the key must really hold that type.
  bool ok = k->type == type;
  if (!ok) *line = __LINE__;
  if (ok) {
    switch (type) {
      case 177: ok = r3410_params(k->key.gosts, params, plen); break;
      case 181: ok = ec_params(k->key.ecgost, params, plen) && rebuild_point(k->key.ecgost, false); break;
      case 271:
        // Unlike 177 and 181, the CryptoPro types have no default set: a SEQUENCE of parameters is
        // required.
        ok = first_tag(params, plen) == 0x30 && [&] {
          const unsigned char* p = params;
          ECGOST* e = k->key.ecgost;
          return d2i_CP_ECGOSTparams(&e, &p, plen) != nullptr;
        }() && rebuild_point(k->key.ecgost, true);
        break;
      case 272:
        ok = first_tag(params, plen) == 0x30 && [&] {
          const unsigned char* p = params;
          GOSTS* g = k->key.gosts;
          return d2i_CP_R3410params(&g, &p, plen) != nullptr;
        }();
        break;
      // Types such as 6 or 388 can pass d2i_PublicKey but are refused here.
      default: ok = false; break;
    }
    if (!ok) *line = __LINE__;
  }
  // The validity check comes last because it needs both the parameters and the public value in
  // place.
  if (ok && EVP_PKEY_is_pubkey_valid(k, 1) != 1) {
    ok = false;
    *line = __LINE__;
  }
  if (!ok) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

}  // namespace

EVP_PKEY* d2i_GOST_public_key(int type, const unsigned char* params, long params_len, const unsigned char* pub,
                              long pub_len) {
  // Missing public octets return NULL without queuing an error, unlike the later failures.
  if (pub == nullptr || pub_len <= 0) return nullptr;
  int line = 0;
  EVP_PKEY* k = gost_public_key(type, params, params_len, pub, pub_len, &line);
  if (k == nullptr) {
    // Two entries are queued: the first carries the line of the step that failed inside
    // gost_public_key, the second the line of this call.
    ERR_put_error(ERR_LIB_ASN1, ASN1_F_D2I_PUBLICKEY, ASN1_R_R3410_INTERNAL, __FILE__, line);
    asn1_err(ASN1_F_D2I_PUBLICKEY, ASN1_R_R3410_INTERNAL);
  }
  return k;
}

}  // namespace vorna
