// Public key objects of token key pairs.
#include "keystore/pkcs11/pkcs11_keys.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/asn1_type.hpp"
#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/openssl.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "keystore/pkcs11/pkcs11_meth.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

// Turns token key objects into EVP_PKEY keys and puts key pairs onto the token. The public half is
// read into a software ECGOST, while the private half stays on the token and is reached through
// the token object and method table that attach() hangs on the key. A generated pair starts under
// temporary labels and gets its name later from pkcs11_name_token_key; an imported one is created
// under its name at once. The current object of a PKCS11_OBJECT is shared state, so functions that
// need both halves at once use two token objects or switch the handle themselves.
constexpr int kHash94 = 275;
constexpr int kCipherDefault = 291;

// An attribute of the current object into a new buffer (free with std::free).
unsigned char* read_attr(PKCS11_OBJECT* o, CK_ATTRIBUTE_TYPE type, CK_ULONG* len) {
  CK_ULONG n = 0;
  // The first call fetches only the length, and a zero length is treated like a missing attribute.
  // On failure *len is left untouched and nothing remains to be freed.
  if (!PKCS11_OBJECT_get_attribute(o, type, nullptr, &n) || n == 0) return nullptr;
  auto* b = static_cast<unsigned char*>(std::calloc(n, 1));
  if (b == nullptr) return nullptr;
  if (!PKCS11_OBJECT_get_attribute(o, type, b, &n)) {
    std::free(b);
    return nullptr;
  }
  *len = n;
  return b;
}

// The NID of a DER OID attribute: 1 with *nid, 0 absent or unreadable.
int attr_nid(PKCS11_OBJECT* o, CK_ATTRIBUTE_TYPE type, int* nid) {
  CK_ULONG n = 0;
  unsigned char* der = read_attr(o, type, &n);
  if (der == nullptr) return 0;
  const unsigned char* p = der;
  // The decoder advances p, so der keeps the start of the buffer for the free below.
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(n));
  *nid = obj != nullptr ? OBJ_obj2nid(obj) : 0;
  ASN1_OBJECT_free(obj);
  std::free(der);
  // An OID that decodes but has no known NID also counts as unreadable. When the attribute is
  // absent, *nid is not written at all, so callers must give it a starting value.
  return *nid != 0;
}

bool add_oid(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type, int nid) {
  CK_ULONG len = 0;
  // The encoding is not freed here. A NID without one makes the add fail, which in turn fails the
  // caller's whole template.
  const unsigned char* der = pkcs11_param_oid_der(nid, &len);
  return der != nullptr && PKCS11_ATTRIBUTES_add(t, type, der, len);
}

}  // namespace

EVP_PKEY* EVP_PKEY_pkcs11_read(PKCS11_OBJECT* o) {
  constexpr int F = PKCS11_F_EVP_PKEY_PKCS11_READ;
  CK_ULONG kt = 0, n = sizeof kt;
  // The length is checked as well as the value, since kt is only meaningful when the token filled
  // all of it.
  if (!PKCS11_OBJECT_get_attribute(o, CKA_KEY_TYPE, &kt, &n) || n != sizeof kt ||
      (kt != CKK_GOSTR3410 && kt != CKK_GOSTR3410_512)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // This is provisional: CKK_GOSTR3410 covers both 271 and 388, and which one it is gets settled
  // further down from the hash parameters. CKK_GOSTR3410_512 can only be 389.
  int type = kt == CKK_GOSTR3410 ? 271 : 389;
  CK_ULONG vlen = 0;
  unsigned char* value = read_attr(o, CKA_VALUE, &vlen);
  if (value == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  ECGOST* k = ECGOST_new_null();
  int sign = 0, hash = 0, cipher = 0;
  bool ok = k != nullptr;
  // The parameter set is mandatory and must be loaded first, because decoding the point below
  // needs k->curve.
  if (ok && (!attr_nid(o, CKA_GOSTR3410_PARAMS, &sign) || CP_ECGOST_nid2params(k, sign) != 1)) {
    PKCS11err(PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_READ, ERR_R_INTERNAL_ERROR);
    ok = false;
  }
  if (ok) {
    // Optional attributes: their absence is no failure, and no token error
    // that would hide a later one.
    const uint64_t token_error = ERR_get_last_token_error();
    if (!attr_nid(o, CKA_GOSTR3411_PARAMS, &hash)) hash = 0;
    if (!attr_nid(o, CKA_GOST28147_PARAMS, &cipher)) cipher = 0;
    ERR_set_last_token_error(token_error, PKCS11_TOKEN_TYPE);
    ERR_clear_error();
    if (CP_ECPOINT_bin2point(&k->Q, value, static_cast<long>(vlen), k->curve) == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_READ, ERR_R_INTERNAL_ERROR);
      ok = false;
    }
  }
  std::free(value);
  // A key of the shared type becomes 388 unless its hash is 275 or the token does not support 388.
  // A missing hash attribute leaves 0, which also differs from 275, so such a key becomes 388 on a
  // token that supports it.
  if (ok && type == 271 && hash != kHash94 && pkcs11_key_algorithm_supported(o, 388)) type = 388;
  // This must follow the type decision, as the default depends on it: 271 gives 275, 388 gives 391
  // and 389 gives 392.
  if (hash == 0) hash = type == 388 ? 391 : type == 389 ? 392 : kHash94;
  // Cipher parameters are kept only for 271, and the default 291 is stored as 0. The write
  // functions turn 0 back into 291, so the value survives a round trip.
  if (type != 271 || cipher == kCipherDefault) cipher = 0;
  EVP_PKEY* key = ok ? EVP_PKEY_new() : nullptr;
  // Until EVP_PKEY_assign below, k belongs to this function and has to be freed here; afterwards
  // it goes with the key.
  if (key == nullptr) {
    ECGOST_free(k);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  k->sign_nid = sign;
  k->hash_nid = hash;
  k->cipher_nid = cipher;
  k->param_form = 0;
  EVP_PKEY_assign(key, type, k);
  key->save_parameters = 1;
  return key;
}

int pkcs11_ecgost_public_key_write(PKCS11_OBJECT* o, int type, ECGOST* key) {
  constexpr int F = PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_WRITE;
  // The name is taken from o->obj_id and not from a parameter, so it must be set on the token
  // object before this call.
  if (o == nullptr || o->obj_id == nullptr || key == nullptr || key->Q == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  unsigned char* point = nullptr;
  // The encoder allocates the buffer, which is released with CRYPTO_free at the end and not with
  // std::free like the attribute buffers.
  const int plen = CP_ECPOINT_point2bin(key->Q, &point);
  if (plen <= 0) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const CK_ULONG kt = type == 389 ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
  // A zero hash is replaced by the default for the type, matching what EVP_PKEY_pkcs11_read
  // assumes when the attribute is missing.
  const int hash = key->hash_nid != 0 ? key->hash_nid : type == 271 ? kHash94 : type == 388 ? 391 : 392;
  int r = 0;
  PKCS11_ATTRIBUTES* t = PKCS11_ATTRIBUTES_public_key();
  if (t != nullptr && PKCS11_ATTRIBUTES_add(t, CKA_KEY_TYPE, &kt, sizeof kt) &&
      add_oid(t, CKA_GOSTR3410_PARAMS, key->sign_nid) && add_oid(t, CKA_GOSTR3411_PARAMS, hash) &&
      PKCS11_ATTRIBUTES_add(t, CKA_VALUE, point, static_cast<CK_ULONG>(plen))) {
    const char* id = o->obj_id;
    // The template describes the key itself (type, parameters and point) and leaves out name and
    // label. A public object with the same point is therefore found under whatever name it has,
    // and is renamed instead of being created a second time.
    if (_pkcs11_object_find(o, t)) {
      PKCS11_ATTRIBUTES* s = PKCS11_ATTRIBUTES_new();
      r = s != nullptr && PKCS11_ATTRIBUTES_add(s, CKA_ID, id, std::strlen(id)) &&
          PKCS11_ATTRIBUTES_add(s, CKA_LABEL, "Public Key", 10) && PKCS11_OBJECT_set_attribute(o, s);
      PKCS11_ATTRIBUTES_free(s);
      if (!r) PKCS11err(F, ERR_R_INTERNAL_ERROR);
    } else {
      PKCS11_ATTRIBUTES* c = PKCS11_ATTRIBUTES_public_key_template(type, 0);
      r = c != nullptr && PKCS11_ATTRIBUTES_add(c, CKA_ID, id, std::strlen(id)) &&
          add_oid(c, CKA_GOSTR3410_PARAMS, key->sign_nid) && add_oid(c, CKA_GOSTR3411_PARAMS, hash) &&
          (type != 271 || add_oid(c, CKA_GOST28147_PARAMS, key->cipher_nid != 0 ? key->cipher_nid : kCipherDefault)) &&
          PKCS11_ATTRIBUTES_add(c, CKA_VALUE, point, static_cast<CK_ULONG>(plen)) && PKCS11_OBJECT_create(o, c);
      PKCS11_ATTRIBUTES_free(c);
      if (!r) PKCS11err(PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_CREATE, ERR_R_INTERNAL_ERROR);
    }
  } else {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
  }
  PKCS11_ATTRIBUTES_free(t);
  CRYPTO_free(point);
  return r;
}

namespace {

constexpr const char* kTempPriv = "Temporary private key object";
constexpr const char* kTempPub = "Temporary public key object";

struct ObjFree {
  void operator()(PKCS11_OBJECT* o) const { PKCS11_OBJECT_free(o); }
};
using ObjPtr = std::unique_ptr<PKCS11_OBJECT, ObjFree>;
struct AttrFree {
  void operator()(PKCS11_ATTRIBUTES* t) const { PKCS11_ATTRIBUTES_free(t); }
};
using AttrPtr = std::unique_ptr<PKCS11_ATTRIBUTES, AttrFree>;

// A token object on the path with the user data and an open session.
ObjPtr open_object(const char* path, void* user_data) {
  ObjPtr o(PKCS11_OBJECT_new());
  // Every failure returns null, and the half-prepared object is freed on the way out.
  if (o == nullptr || !PKCS11_OBJECT_set_pse_path(o.get(), path) || !PKCS11_OBJECT_set_user_data(o.get(), user_data) ||
      !PKCS11_OBJECT_open_session(o.get()))
    return nullptr;
  return o;
}

bool agreement_offered(PKCS11_OBJECT* o, int type) {
  return PKCS11_OBJECT_find_mechanism(o, type == 271 ? CKM_GOSTR3410_DERIVE : CKM_GOSTR3410_2012_DERIVE) == 1;
}

const CK_BBOOL kTrue = CK_TRUE;

// CKA_DERIVE and CKA_UNWRAP where the token offers agreement and unwrap.
bool add_key_use(PKCS11_ATTRIBUTES* t, PKCS11_OBJECT* o, int type) {
  // A mechanism the token doesn't offer is no failure, the attribute is simply left out; false
  // means that adding one failed.
  if (agreement_offered(o, type) && !PKCS11_ATTRIBUTES_add(t, CKA_DERIVE, &kTrue, sizeof kTrue)) return false;
  if (PKCS11_OBJECT_find_mechanism(o, CKM_GOSTR3410_KEY_WRAP) == 1 &&
      !PKCS11_ATTRIBUTES_add(t, CKA_UNWRAP, &kTrue, sizeof kTrue))
    return false;
  return true;
}

// Destroys every key of the class (private or public) carrying the label, on
// a token object of its own.
bool destroy_labelled(const char* path, void* user_data, bool pub, const char* label) {
  // A separate object keeps the caller's session and current object as they were. There is no
  // login here: PKCS#11 login state is shared by the application's sessions with a token, so the
  // caller logs in first.
  ObjPtr o = open_object(path, user_data);
  if (o == nullptr) return false;
  // The search starts afresh after each destroy until no key with the label is left. A failed
  // destroy has to end the loop, or the same key would be found again and again.
  while (pub ? PKCS11_OBJECT_public_key_find(o.get(), nullptr, label)
             : PKCS11_OBJECT_private_key_find(o.get(), nullptr, label)) {
    if (!PKCS11_OBJECT_destroy(o.get())) return false;
  }
  return true;
}

// Attaches the token object and the table chosen for its token.
bool attach(EVP_PKEY* key, ObjPtr& o, int* pkey_flags) {
  // The object is handed over only once a table has been chosen. On failure o still owns it and
  // the key is unchanged, so the caller can free both.
  const EVP_PKEY_METHOD* m = pkcs11_select_key_method(o.get(), key->type, pkey_flags);
  if (m == nullptr) return false;
  key->token_method = m;
  key->token_object = o.release();
  return true;
}

// Acts on the current object. A null label leaves the existing label in place, which is how
// renaming an already named key keeps it.
bool set_id_label(PKCS11_OBJECT* o, const char* name, const char* label) {
  AttrPtr t(PKCS11_ATTRIBUTES_new());
  return t != nullptr && PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, name, std::strlen(name)) &&
         (label == nullptr || PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, label, std::strlen(label))) &&
         PKCS11_OBJECT_set_attribute(o, t.get());
}

}  // namespace

EVP_PKEY* pkcs11_generate_token_key(const char* path, void* user_data, int type, int param, int* pkey_flags) {
  constexpr int F = PKCS11_F_PKCS11_GENERATE_KEY_PAIR;
  if (path == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  ObjPtr o = open_object(path, user_data);
  if (o == nullptr || !pkcs11_key_algorithm_supported(o.get(), type)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // Types 271 and 388 share one generation mechanism; only 389 has its own.
  CK_MECHANISM mech{type == 389 ? CKM_GOSTR3410_512_KEY_PAIR_GEN : CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  AttrPtr pub(PKCS11_ATTRIBUTES_public_key_template(type, PKCS11_TEMPLATE_TEMPORARY));
  AttrPtr priv(PKCS11_ATTRIBUTES_private_key_template(type, PKCS11_TEMPLATE_TEMPORARY));
  // A param of 0 leaves the parameter set as the template has it.
  if (pub == nullptr || priv == nullptr || (param != 0 && !PKCS11_ATTRIBUTES_set_ecgost_3410_params(pub.get(), param)) ||
      !add_key_use(priv.get(), o.get(), type) || !PKCS11_OBJECT_login(o.get(), 0)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // Left-over temporary keys must go before generation, because pkcs11_name_token_key later finds
  // the public half by its temporary label alone and could otherwise pick up an older one.
  if (!destroy_labelled(path, user_data, false, kTempPriv) || !destroy_labelled(path, user_data, true, kTempPub)) {
    PKCS11err(PKCS11_F_PKCS11_REMOVE_TEMPORARY_KEYS, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  const CK_RV rv = o->module->funcs->C_GenerateKeyPair(o->session, &mech, pub->attributes,
                                                       static_cast<CK_ULONG>(pub->count), priv->attributes,
                                                       static_cast<CK_ULONG>(priv->count), &hpub, &hpriv);
  if (rv != CKR_OK) {
    // The module is called directly here, so its return code has to be recorded by hand for the
    // last token error.
    pkcs11_record_rv(rv);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The handle points to the public object just for the read and is then switched to the private
  // one, so the object attached to the key refers to the private half.
  o->handle = hpub;
  EVP_PKEY* key = EVP_PKEY_pkcs11_read(o.get());
  o->handle = hpriv;
  if (key == nullptr || !attach(key, o, pkey_flags)) {
    EVP_PKEY_free(key);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return key;
}

EVP_PKEY* pkcs11_read_token_key(const char* path, void* user_data, const char* name, int flags, int* pkey_flags) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_READ;
  if (path == nullptr || name == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  // Bit 2 asks for the public half only: no login, no private key search, and the result has no
  // token object attached. Bit 1 is passed on to the login.
  const bool public_only = (flags & 2) != 0;
  ObjPtr o;
  if (!public_only) {
    o = open_object(path, user_data);
    if (o == nullptr || !PKCS11_OBJECT_login(o.get(), flags & 1) ||
        !PKCS11_OBJECT_private_key_find(o.get(), name, nullptr))
      return nullptr;
  }
  // The public half is searched on a second object so that o stays on the private key it is about
  // to be attached with. This one is freed on return.
  ObjPtr p = open_object(path, user_data);
  if (p == nullptr || !PKCS11_OBJECT_public_key_find(p.get(), name, nullptr)) return nullptr;
  EVP_PKEY* key = EVP_PKEY_pkcs11_read(p.get());
  if (key == nullptr) return nullptr;
  // The name has to be set before attach(), which empties o when it succeeds.
  if (!public_only && (!PKCS11_OBJECT_set_obj_id(o.get(), name) || !attach(key, o, pkey_flags))) {
    EVP_PKEY_free(key);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return key;
}

int pkcs11_name_token_key(EVP_PKEY* key, const char* path, void* user_data, const char* name) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_WRITE;
  PKCS11_OBJECT* o = key != nullptr ? key->token_object : nullptr;
  if (o == nullptr || path == nullptr || name == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The key's current name, or its temporary label.
  char* old = nullptr;
  CK_ULONG n = 0;
  bool temporary = false;
  const uint64_t token_error = ERR_get_last_token_error();
  if (PKCS11_OBJECT_get_attribute(o, CKA_ID, nullptr, &n) && n > 0 &&
      (old = static_cast<char*>(std::calloc(n + 1, 1))) != nullptr && PKCS11_OBJECT_get_attribute(o, CKA_ID, old, &n)) {
    old[n] = 0;
    // Renaming to the current name is refused, because the destroy of the new name's holder below
    // would remove this very pair.
    if (std::strcmp(old, name) == 0) {
      std::free(old);
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  } else {
    // A generated pair has no CKA_ID yet: no failure, no token error.
    std::free(old);
    old = nullptr;
    ERR_clear_error();
    ERR_set_last_token_error(token_error, PKCS11_TOKEN_TYPE);
    char label[64] = {};
    CK_ULONG ln = sizeof label - 1;
    // Length and bytes must both match, so a key without a CKA_ID is accepted only when its label
    // is exactly the temporary one.
    temporary = PKCS11_OBJECT_get_attribute(o, CKA_LABEL, label, &ln) && ln == std::strlen(kTempPriv) &&
                std::memcmp(label, kTempPriv, ln) == 0;
    if (!temporary) {
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
  }
  ObjPtr p = open_object(path, user_data);
  // The order matters. The old holder of the name goes first, since after set_id_label it could no
  // longer be told apart by name. The public half is then found by its old name, or by the
  // temporary label for a fresh pair. Replacing that label also takes the pair out of reach of the
  // clean-up before the next generation.
  int ok = p != nullptr && PKCS11_OBJECT_key_pair_destroy(p.get(), name) &&
           set_id_label(o, name, temporary ? "Private Key" : nullptr) &&
           PKCS11_OBJECT_public_key_find(p.get(), temporary ? nullptr : old, temporary ? kTempPub : nullptr) &&
           set_id_label(p.get(), name, temporary ? "Public Key" : nullptr) && PKCS11_OBJECT_set_obj_id(o, name);
  std::free(old);
  if (!ok) PKCS11err(F, ERR_R_INTERNAL_ERROR);
  return ok;
}

int pkcs11_import_key(EVP_PKEY* key, const char* path, void* user_data, const char* name) {
  constexpr int F = PKCS11_F_PKCS11_PRIVATE_KEY_WRITE;
  if (key == nullptr || key->key.ecgost == nullptr || path == nullptr || name == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int type = key->type;
  ECGOST* k = key->key.ecgost;
  ObjPtr o = open_object(path, user_data);
  // The name is set on the object because pkcs11_ecgost_public_key_write takes the public key's
  // CKA_ID from there.
  if (o == nullptr || !PKCS11_OBJECT_set_obj_id(o.get(), name) || !PKCS11_OBJECT_login(o.get(), 0) ||
      !PKCS11_OBJECT_key_pair_destroy(o.get(), name)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if ((type != 271 && type != 388 && type != 389) ||
      PKCS11_OBJECT_find_mechanism(o.get(), type == 389 ? CKM_GOSTR3410_512 : CKM_GOSTR3410) != 1) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const int hash = k->hash_nid != 0 ? k->hash_nid : type == 271 ? kHash94 : type == 388 ? 391 : 392;
  // The private number: big-endian to the order's length, then reversed.
  const int L = ecgost_order_len(k->curve);
  BIGNUM* d = ecgost_clear_d(k);
  auto* value = L > 0 ? static_cast<unsigned char*>(std::calloc(static_cast<size_t>(L), 1)) : nullptr;
  // The number must be non-zero and fit the order's length: with L = 32, 1 to 256 bits are
  // accepted. Shorter numbers are padded to L bytes, so the reversal moves the padding to the end.
  bool ok = d != nullptr && value != nullptr && BN_num_bits(d) > 0 && BN_num_bits(d) <= 8 * L &&
            BN_bn2bin_n(d, value, L) > 0;
  BN_clear_free(d);
  if (ok) HVXLIB_invert(value, L);
  // If the number could not be prepared no template is made, and the null test below then skips
  // the whole creation.
  AttrPtr t(ok ? PKCS11_ATTRIBUTES_private_key_template(type, 0) : nullptr);
  ok = t != nullptr && PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, name, std::strlen(name)) &&
       add_oid(t.get(), CKA_GOSTR3410_PARAMS, k->sign_nid) && add_oid(t.get(), CKA_GOSTR3411_PARAMS, hash) &&
       (type != 271 || add_oid(t.get(), CKA_GOST28147_PARAMS, k->cipher_nid != 0 ? k->cipher_nid : kCipherDefault)) &&
       PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, value, static_cast<CK_ULONG>(L)) &&
       add_key_use(t.get(), o.get(), type) && PKCS11_OBJECT_create(o.get(), t.get());
  // The template is dropped before value, which was added to it, is wiped and freed. The wipe runs
  // whether or not the creation succeeded.
  t.reset();
  if (value != nullptr) {
    ::OPENSSL_cleanse(value, static_cast<size_t>(L));
    std::free(value);
  }
  // The public object is written only after the private one exists, and from the same k, so both
  // halves get the same parameters, hash default and name.
  if (!ok || !pkcs11_ecgost_public_key_write(o.get(), type, k)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace vorna
