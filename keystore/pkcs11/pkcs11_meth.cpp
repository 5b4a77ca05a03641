// Token key tables: signing, VKO, unwrap, hashing, release and the rebind.
#include "keystore/pkcs11/pkcs11_meth.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/mem.hpp"
#include "core/openssl.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

// Carries out the private-key work of a token key through PKCS#11 calls and supplies the tables
// that expose it. pkcs11_select_key_method picks one of four static tables from the mechanisms the
// token reports. The operations share the key's token_object, whose handle must stand on the
// private key when they start. Signing and hashing run one round and, after a lost session, handle
// or login, call pkcs11_rebind_private_key and run one more. Agreement and unwrap leave a secret
// object on the token, which take_secret reads and destroys.
constexpr unsigned int kKeyLen = 32;  // derived and unwrapped keys
// Bound of the scratch signature that ends a token's operation after it asked
// for more room than the caller has.
constexpr CK_ULONG kScratchMax = 1024;

// Codes that a replugged token or a lost login can give for a call that is otherwise in order.
// Signing and hashing answer them with a rebind; other codes are reported at once.
bool retryable(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID ||
         rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_USER_NOT_LOGGED_IN;
}

bool ec_type(int t) { return t == 271 || t == 388 || t == 389; }

// The key's token object with a loaded module, or NULL.
PKCS11_OBJECT* object_of(EVP_PKEY* key) {
  if (key == nullptr || key->token_object == nullptr || key->token_object->module == nullptr) return nullptr;
  return key->token_object;
}

void wipe_free(void* p, size_t n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, n);
  std::free(p);
}

// Lets the early returns of derivation and unwrap release a half-built mechanism with its
// parameter. CK_MECHANISM_free chooses the release by mechanism type, so the type has to be set
// before the parameter is attached.
struct MechFree {
  void operator()(CK_MECHANISM* m) const { CK_MECHANISM_free(m); }
};
using MechPtr = std::unique_ptr<CK_MECHANISM, MechFree>;

// One signing round. On CKR_BUFFER_TOO_SMALL the token's length is taken only
// when it fits the caller's buffer; otherwise the operation is ended on a
// scratch buffer and *need holds the length asked for.
CK_RV sign_round(PKCS11_OBJECT* o, CK_MECHANISM_TYPE mech, unsigned char* dg, CK_ULONG dlen, unsigned char* sig,
                 CK_ULONG cap, CK_ULONG* out_len, bool* too_small) {
  CK_FUNCTION_LIST* f = o->module->funcs;
  CK_MECHANISM m{mech, nullptr, 0};
  *too_small = false;
  // C_SignInit opens an operation that C_Sign ends, except when it answers CKR_BUFFER_TOO_SMALL.
  // That is why the calls below can repeat C_Sign without a new init.
  CK_RV rv = f->C_SignInit(o->session, &m, o->handle);
  if (rv != CKR_OK) return rv;
  CK_ULONG n = cap;
  rv = f->C_Sign(o->session, dg, dlen, sig, &n);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // n now holds the length the token wants. If the caller's room covers it, say 64 wanted and
    // cap 128, the pending operation is called again with that length.
    if (n <= cap) {
      rv = f->C_Sign(o->session, dg, dlen, sig, &n);
    } else {
      *too_small = true;
      *out_len = n;
      // The scratch call uses up the pending operation, because a C_SignInit on a session with one
      // still active is refused. Its result and bytes are not wanted.
      if (n <= kScratchMax) {
        auto* scratch = static_cast<unsigned char*>(std::calloc(n, 1));
        CK_ULONG k = n;
        if (scratch != nullptr) f->C_Sign(o->session, dg, dlen, scratch, &k);
        wipe_free(scratch, n);
      }
      return CKR_OK;
    }
  }
  if (rv == CKR_OK) {
    if (n > cap) {
      // A token that wrote past what it was given: refuse the result.
      *too_small = true;
      *out_len = n;
      return CKR_OK;
    }
    *out_len = n;
  }
  return rv;
}

// One hashing round into a fresh buffer of the token's size.
CK_RV digest_round(PKCS11_OBJECT* o, CK_MECHANISM_TYPE mech, const unsigned char* data, int len,
                   unsigned char** buf, CK_ULONG* size) {
  CK_FUNCTION_LIST* f = o->module->funcs;
  CK_MECHANISM m{mech, nullptr, 0};
  *buf = nullptr;
  CK_RV rv = f->C_DigestInit(o->session, &m);
  if (rv != CKR_OK) return rv;
  auto* d = const_cast<unsigned char*>(data);
  CK_ULONG n = 0;
  // With a null output C_Digest reports the size and keeps the operation open, so the second call
  // hashes the data without another C_DigestInit.
  rv = f->C_Digest(o->session, d, static_cast<CK_ULONG>(len), nullptr, &n);
  if (rv != CKR_OK) return rv;
  if (n == 0 || n > 1024) return CKR_GENERAL_ERROR;
  auto* out = static_cast<unsigned char*>(std::calloc(n, 1));
  if (out == nullptr) return CKR_HOST_MEMORY;
  rv = f->C_Digest(o->session, d, static_cast<CK_ULONG>(len), out, &n);
  if (rv != CKR_OK) {
    std::free(out);
    return rv;
  }
  *buf = out;
  *size = n;
  return CKR_OK;
}

// Reads CKA_VALUE of the secret key the token made, then destroys it; the
// object handle is set back to the private key on every path.
int take_secret(PKCS11_OBJECT* o, CK_OBJECT_HANDLE secret, CK_OBJECT_HANDLE priv, unsigned char* out,
                unsigned int* outlen, int func) {
  // PKCS11_OBJECT_get_attribute reads from o->handle, so the handle moves to the secret for this
  // read. Left there, it would make the key's next signature use a destroyed object.
  o->handle = secret;
  CK_ULONG n = *outlen;
  int ok = PKCS11_OBJECT_get_attribute(o, CKA_VALUE, out, &n);
  // Runs even when the read failed, so the secret does not stay behind. A failed destroy is
  // recorded, but the result rests on the read alone.
  const CK_RV rv = o->module->funcs->C_DestroyObject(o->session, secret);
  if (rv != CKR_OK) pkcs11_record_rv(rv);
  o->handle = priv;
  if (!ok) {
    PKCS11err(func, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  *outlen = static_cast<unsigned int>(n);
  return 1;
}

// Size protocol of agreement and unwrap: 1 done (size only), 0 failed, -1 go on.
int size_protocol(unsigned char* out, unsigned int* outlen, int func) {
  if (out == nullptr) {
    *outlen = kKeyLen;
    return 1;
  }
  // Short room is answered with the size needed: an *outlen of 16 becomes 32 and the call returns
  // 0, so the caller can allocate and repeat.
  if (*outlen < kKeyLen) {
    *outlen = kKeyLen;
    PKCS11err(func, PKCS11_R_BUFFER_TOO_SMALL);
    return 0;
  }
  return -1;
}

// Null slots are operations a table does not offer. The four tables share signing, hashing and
// finish and differ in the agreement and unwrap slots; the initialisers are positional, so a
// change of field order in EVP_PKEY_METHOD has to be carried into all four.
const EVP_PKEY_METHOD sign_meth = {"EVP_PKEY_METHOD only pkcs11 sign",
                                   pkcs11_signing,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   pkcs11_digest,
                                   pkcs11_finish};
const EVP_PKEY_METHOD kek_meth = {"EVP_PKEY_METHOD pkcs11 sign and kek",
                                  pkcs11_signing,
                                  nullptr,
                                  pkcs11_kek_generate,
                                  nullptr,
                                  nullptr,
                                  pkcs11_digest,
                                  pkcs11_finish};
const EVP_PKEY_METHOD cek_meth = {"EVP_PKEY_METHOD pkcs11 sign and cek",
                                  pkcs11_signing,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  pkcs11_cek_decrypt,
                                  pkcs11_digest,
                                  pkcs11_finish};
const EVP_PKEY_METHOD kek_cek_meth = {"EVP_PKEY_METHOD pkcs11 sign, kek and cek",
                                      pkcs11_signing,
                                      nullptr,
                                      pkcs11_kek_generate,
                                      nullptr,
                                      pkcs11_cek_decrypt,
                                      pkcs11_digest,
                                      pkcs11_finish};

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_sign_method() { return &sign_meth; }
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_kek_method() { return &kek_meth; }
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_cek_method() { return &cek_meth; }
const EVP_PKEY_METHOD* EVP_PKEY_METHOD_pkcs11_kek_cek_method() { return &kek_cek_meth; }

const EVP_PKEY_METHOD* pkcs11_select_key_method(PKCS11_OBJECT* o, int type, int* pkey_flags) {
  if (o == nullptr || !ec_type(type)) return nullptr;
  // One unwrap mechanism serves the three key types, while agreement depends on the type. The two
  // answers together select the table, with signing alone as the last choice.
  const bool unwrap = PKCS11_OBJECT_find_mechanism(o, CKM_GOSTR3410_KEY_WRAP) == 1;
  const bool agree =
      PKCS11_OBJECT_find_mechanism(o, type == 271 ? CKM_GOSTR3410_DERIVE : CKM_GOSTR3410_2012_DERIVE) == 1;
  if (unwrap && agree) return &kek_cek_meth;
  if (unwrap) return &cek_meth;
  if (agree) return &kek_meth;
  if (pkey_flags != nullptr) *pkey_flags |= 1;
  return &sign_meth;
}

int pkcs11_key_algorithm_supported(PKCS11_OBJECT* o, int type) {
  auto has = [o](CK_MECHANISM_TYPE m) { return PKCS11_OBJECT_find_mechanism(o, m) == 1; };
  switch (type) {
    case 271: return has(CKM_GOSTR3410_KEY_PAIR_GEN) && has(CKM_GOSTR3410);
    case 388:
      // Types 271 and 388 share their generation and signing mechanisms, so these can't show
      // whether the token knows the 2012 algorithm. One further 2012 mechanism is taken as
      // evidence: a token with just CKM_GOSTR3410_KEY_PAIR_GEN and CKM_GOSTR3410 passes for 271
      // and fails for 388.
      return has(CKM_GOSTR3410_KEY_PAIR_GEN) && has(CKM_GOSTR3410) &&
             (has(CKM_GOSTR3411_2012_256) || has(CKM_GOSTR3410_WITH_GOSTR3411_2012_256) ||
              has(CKM_GOSTR3410_512_KEY_PAIR_GEN) || has(CKM_GOSTR3410_512));
    case 389: return has(CKM_GOSTR3410_512_KEY_PAIR_GEN) && has(CKM_GOSTR3410_512);
    default: return 0;
  }
}

// *siglen is the room on entry; on success it becomes the signature length, and for a buffer that
// is too small the length needed. The digest is copied, so the caller's bytes stay unchanged.
int pkcs11_signing(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
                   EVP_PKEY* key) {
  constexpr int F = PKCS11_F_PKCS11_SIGNING;
  PKCS11_OBJECT* o = object_of(key);
  if (m == nullptr || sig == nullptr || siglen == nullptr || o == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CK_MECHANISM_TYPE mech;
  if (type == 273 || type == 391)
    mech = CKM_GOSTR3410;
  else if (type == 392)
    mech = CKM_GOSTR3410_512;
  else {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (m_len == 0 || m_len > EVP_MAX_MD_SIZE) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // The token takes the digest in the reverse of the library's byte order.
  unsigned char dg[EVP_MAX_MD_SIZE];
  std::memcpy(dg, m, m_len);
  // Reversed in place: a digest 01 02 .. 1F 20 goes to the token as 20 1F .. 02 01.
  HVXLIB_invert(dg, static_cast<int>(m_len));
  const CK_ULONG cap = *siglen;
  CK_ULONG n = 0;
  bool too_small = false;
  CK_RV rv = sign_round(o, mech, dg, m_len, sig, cap, &n, &too_small);
  if (rv != CKR_OK && retryable(rv)) {
    pkcs11_record_rv(rv);
    // The presence test refreshes o->slot_id and stops early when no token is there. The rebind
    // then replaces the session and handle inside o, which is where the second round reads them.
    if (!pkcs11_token_present(o->path, &o->slot_id) || !pkcs11_rebind_private_key(key)) {
      // The reopen cleared the token code; a rebind that found no key of
      // this one (another token) keeps the first round's code for callers.
      pkcs11_record_rv(rv);
      ::OPENSSL_cleanse(dg, sizeof dg);
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
    // The second answer is final, even if its code is retryable again, so a token that keeps
    // failing can't make this loop.
    rv = sign_round(o, mech, dg, m_len, sig, cap, &n, &too_small);
  }
  ::OPENSSL_cleanse(dg, sizeof dg);
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (too_small) {
    *siglen = static_cast<unsigned int>(n);
    PKCS11err(F, PKCS11_R_BUFFER_TOO_SMALL);
    return 0;
  }
  *siglen = static_cast<unsigned int>(n);
  return 1;
}

int pkcs11_rebind_private_key(EVP_PKEY* key) {
  constexpr int F = PKCS11_F_PKCS11_REBIND_PRIVATE_KEY;
  PKCS11_OBJECT* o = object_of(key);
  if (o == nullptr || o->obj_id == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // The order is fixed: login and search need the new session, and a token hides private objects
  // until the user is logged in.
  if (!PKCS11_OBJECT_open_session(o) || !PKCS11_OBJECT_login(o, 0) ||
      !PKCS11_OBJECT_private_key_find(o, o->obj_id, nullptr)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // A second object looks up the public key, so o's handle stays on the private key. An id could
  // also occur on another token; comparing the public keys tells whether this is the same key.
  PKCS11_OBJECT* p = PKCS11_OBJECT_new();
  if (p == nullptr) {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  EVP_PKEY* pub = nullptr;
  if (PKCS11_OBJECT_set_pse_path(p, o->path) && PKCS11_OBJECT_set_user_data(p, o->user_data) &&
      PKCS11_OBJECT_open_session(p) && PKCS11_OBJECT_public_key_find(p, o->obj_id, nullptr))
    pub = EVP_PKEY_pkcs11_read(p);
  PKCS11_OBJECT_free(p);
  const int same = pub != nullptr && EVP_PKEY_cmp(pub, key) == 1;
  EVP_PKEY_free(pub);
  if (!same) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int get_gostr3410_12_derive_param(EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out) {
  if (peer == nullptr || !ec_type(peer->type) || peer->key.ecgost == nullptr) return 0;
  const int n = (EVP_PKEY_bits(peer) + 7) / 8;
  if (n <= 0) return 0;
  constexpr size_t u = sizeof(CK_ULONG);
  // Three CK_ULONGs, two coordinates of n bytes and 8 UKM bytes. With an 8-byte CK_ULONG a 256-bit
  // peer takes 24 + 64 + 8 = 96 bytes and a 512-bit one 24 + 128 + 8 = 160.
  const size_t size = 3 * u + 2 * static_cast<size_t>(n) + 8;
  if (out == nullptr) return static_cast<int>(size);
  if (ukm == nullptr || peer->key.ecgost->Q == nullptr) return 0;
  unsigned char* point = nullptr;
  const int plen = CP_ECPOINT_point2bin(peer->key.ecgost->Q, &point);
  // The block was sized for 2 * n point bytes, so a point of another length would overrun it or
  // leave a gap.
  if (plen != 2 * n) {
    CRYPTO_free(point);
    return 0;
  }
  CK_ULONG v = CKD_NULL;
  // memcpy is used because a byte buffer promises no alignment for CK_ULONG. With 8-byte CK_ULONGs
  // and a 64-byte point the fields start at 0 (kdf), 8 (point length), 16 (point), 80 (UKM length)
  // and 88 (UKM).
  std::memcpy(out, &v, u);
  v = static_cast<CK_ULONG>(plen);
  std::memcpy(out + u, &v, u);
  std::memcpy(out + 2 * u, point, static_cast<size_t>(plen));
  v = 8;
  std::memcpy(out + 2 * u + plen, &v, u);
  std::memcpy(out + 3 * u + plen, ukm, 8);
  CRYPTO_free(point);
  return static_cast<int>(size);
}

namespace {

// The derivation mechanism of the key's type for the peer and UKM.
CK_MECHANISM* derive_mechanism(int type, EVP_PKEY* peer, const unsigned char* ukm) {
  MechPtr m(CK_MECHANISM_new());
  if (m == nullptr) return nullptr;
  if (type == 271) {
    // Set before the parameter, since CK_MECHANISM_free uses the type to tell this structure with
    // its inner buffers from a flat block.
    m->mechanism = CKM_GOSTR3410_DERIVE;
    CK_GOSTR3410_DERIVE_PARAMS* p = CK_GOSTR3410_DERIVE_PARAMS_new();
    if (p == nullptr) return nullptr;
    m->pParameter = p;
    m->ulParameterLen = sizeof *p;
    p->kdf = CKD_NULL;
    if (peer->key.ecgost == nullptr) return nullptr;
    unsigned char* point = nullptr;
    const int plen = CP_ECPOINT_point2bin(peer->key.ecgost->Q, &point);
    if (plen <= 0) return nullptr;
    // The parameter keeps its own copies, because point is freed below. They come from malloc to
    // match the std::free in CK_GOSTR3410_DERIVE_PARAMS_free.
    p->pPublicData = static_cast<CK_BYTE_PTR>(std::malloc(static_cast<size_t>(plen)));
    p->pUKM = static_cast<CK_BYTE_PTR>(std::malloc(8));
    if (p->pPublicData == nullptr || p->pUKM == nullptr) {
      CRYPTO_free(point);
      return nullptr;
    }
    std::memcpy(p->pPublicData, point, static_cast<size_t>(plen));
    CRYPTO_free(point);
    p->ulPublicDataLen = static_cast<CK_ULONG>(plen);
    std::memcpy(p->pUKM, ukm, 8);
    p->ulUKMLen = 8;
    return m.release();
  }
  m->mechanism = CKM_GOSTR3410_2012_DERIVE;
  // Types 388 and 389 pass one flat block instead of a structure with pointers. The first call
  // gives its size, and the second must write exactly that much.
  const int size = get_gostr3410_12_derive_param(peer, ukm, nullptr);
  if (size <= 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(size), 1));
  if (block == nullptr) return nullptr;
  m->pParameter = block;
  m->ulParameterLen = static_cast<CK_ULONG>(size);
  if (get_gostr3410_12_derive_param(peer, ukm, block) != size) return nullptr;
  return m.release();
}

}  // namespace

int pkcs11_kek_generate(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out,
                        unsigned int* outlen) {
  constexpr int F = PKCS11_F_PKCS11_KEK_GENERATE;
  PKCS11_OBJECT* o = object_of(key);
  if (o == nullptr || peer == nullptr || outlen == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!ec_type(key->type) || !ec_type(peer->type)) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Placed before the UKM check, so a size query works without a UKM.
  if (int r = size_protocol(out, outlen, F); r >= 0) return r;
  if (ukm == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  MechPtr m(derive_mechanism(key->type, peer, ukm));
  if (m == nullptr) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  PKCS11_ATTRIBUTES* t = PKCS11_ATTRIBUTES_ecgost_kek_template();
  if (t == nullptr) {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const CK_OBJECT_HANDLE priv = o->handle;
  CK_OBJECT_HANDLE secret = 0;
  const CK_RV rv = o->module->funcs->C_DeriveKey(o->session, m.get(), priv, t->attributes,
                                                 static_cast<CK_ULONG>(t->count), &secret);
  PKCS11_ATTRIBUTES_free(t);
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return take_secret(o, secret, priv, out, outlen, F);
}

int pkcs11_cek_decrypt(EVP_PKEY* key, EVP_PKEY* peer, const unsigned char* wrapped, int wrapped_len,
                       const unsigned char*, unsigned char* out, unsigned int* outlen) {
  constexpr int F = PKCS11_F_PKCS11_CEK_DECRYPT;
  PKCS11_OBJECT* o = object_of(key);
  // peer must be given but is not used further, and the UKM argument is ignored. What the token
  // needs besides its private key has to be in the wrapped bytes.
  if (o == nullptr || peer == nullptr || wrapped == nullptr || outlen == nullptr) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!ec_type(key->type) || wrapped_len <= 0) {
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (int r = size_protocol(out, outlen, F); r >= 0) return r;
  MechPtr m(CK_MECHANISM_new());
  CK_GOSTR3410_KEY_WRAP_PARAMS* p = m != nullptr ? CK_GOSTR3410_KEY_WRAP_PARAMS_new() : nullptr;
  if (p == nullptr) {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // From here m owns p, and the type makes CK_MECHANISM_free release it as a key wrap parameter.
  // Its fields stay zero: no OID, UKM or key handle.
  m->mechanism = CKM_GOSTR3410_KEY_WRAP;
  m->pParameter = p;
  m->ulParameterLen = sizeof *p;
  PKCS11_ATTRIBUTES* t = PKCS11_ATTRIBUTES_ecgost_cek_template();
  if (t == nullptr) {
    PKCS11err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const CK_OBJECT_HANDLE priv = o->handle;
  CK_OBJECT_HANDLE secret = 0;
  const CK_RV rv = o->module->funcs->C_UnwrapKey(o->session, m.get(), priv, const_cast<unsigned char*>(wrapped),
                                                 static_cast<CK_ULONG>(wrapped_len), t->attributes,
                                                 static_cast<CK_ULONG>(t->count), &secret);
  PKCS11_ATTRIBUTES_free(t);
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return take_secret(o, secret, priv, out, outlen, F);
}

// *outlen is written but not read as a capacity, so out must have room for 32 bytes with types 271
// and 388 and 64 with 389. Either output may be null.
int pkcs11_digest(EVP_PKEY* key, const unsigned char* data, int len, unsigned char* out, unsigned int* outlen) {
  constexpr int F = PKCS11_F_PKCS11_DIGEST;
  PKCS11_OBJECT* o = object_of(key);
  if (o == nullptr || data == nullptr || len < 0) {
    PKCS11err(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  CK_MECHANISM_TYPE mech;
  CK_ULONG expect;
  switch (key->type) {
    case 271: mech = CKM_GOSTR3411, expect = 32; break;
    case 388: mech = CKM_GOSTR3411_2012_256, expect = 32; break;
    case 389: mech = CKM_GOSTR3411_2012_512, expect = 64; break;
    default: PKCS11err(F, ERR_R_INTERNAL_ERROR); return 0;
  }
  unsigned char* buf = nullptr;
  CK_ULONG size = 0;
  CK_RV rv = digest_round(o, mech, data, len, &buf, &size);
  if (rv != CKR_OK && retryable(rv)) {
    pkcs11_record_rv(rv);
    if (!pkcs11_token_present(o->path, &o->slot_id) || !pkcs11_rebind_private_key(key)) {
      pkcs11_record_rv(rv);
      PKCS11err(F, ERR_R_INTERNAL_ERROR);
      return 0;
    }
    rv = digest_round(o, mech, data, len, &buf, &size);
  }
  // Success with an unexpected length is refused as well. After a failed round buf is null, which
  // std::free accepts.
  if (rv != CKR_OK || size != expect) {
    if (rv != CKR_OK) pkcs11_record_rv(rv);
    std::free(buf);
    PKCS11err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (out != nullptr) {
    // Type 271 alone is reversed; the 2012 hashes are copied in the token's order.
    if (key->type == 271) HVXLIB_invert(buf, static_cast<int>(size));
    std::memcpy(out, buf, size);
  }
  if (outlen != nullptr) *outlen = static_cast<unsigned int>(size);
  std::free(buf);
  return 1;
}

int pkcs11_finish(EVP_PKEY* key) {
  if (key == nullptr || key->token_object == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_FINISH, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Closes the key's session along with the object. The cleared pointer makes a second finish
  // return 0 instead of freeing twice, and object_of then yields null.
  PKCS11_OBJECT_free(key->token_object);
  key->token_object = nullptr;
  return 1;
}

// ---- mechanism records ----

CK_MECHANISM* CK_MECHANISM_new() {
  // Zeroed memory lets CK_MECHANISM_free take a record that was not filled yet: mechanism 0 falls
  // to its default branch, where a null parameter is skipped.
  auto* m = static_cast<CK_MECHANISM*>(std::calloc(1, sizeof(CK_MECHANISM)));
  if (m == nullptr) PKCS11err(PKCS11_F_CK_MECHANISM_NEW, ERR_R_MALLOC_FAILURE);
  return m;
}

void CK_MECHANISM_free(CK_MECHANISM* m) {
  if (m == nullptr) return;
  switch (m->mechanism) {
    case CKM_GOSTR3410_DERIVE:
      CK_GOSTR3410_DERIVE_PARAMS_free(static_cast<CK_GOSTR3410_DERIVE_PARAMS*>(m->pParameter));
      break;
    case CKM_GOSTR3410_KEY_WRAP:
      CK_GOSTR3410_KEY_WRAP_PARAMS_free(static_cast<CK_GOSTR3410_KEY_WRAP_PARAMS*>(m->pParameter));
      break;
    default:  // the flat TC 26 block and any other parameter
      wipe_free(m->pParameter, m->ulParameterLen);
      break;
  }
  std::free(m);
}

CK_GOSTR3410_DERIVE_PARAMS* CK_GOSTR3410_DERIVE_PARAMS_new() {
  auto* p = static_cast<CK_GOSTR3410_DERIVE_PARAMS*>(std::calloc(1, sizeof(CK_GOSTR3410_DERIVE_PARAMS)));
  if (p == nullptr) PKCS11err(PKCS11_F_CK_GOSTR3410_DERIVE_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
  return p;
}

void CK_GOSTR3410_DERIVE_PARAMS_free(CK_GOSTR3410_DERIVE_PARAMS* p) {
  if (p == nullptr) return;
  std::free(p->pPublicData);
  // The UKM is overwritten by the length stored beside it, so ulUKMLen must not exceed the
  // allocation. The peer's point is public and is just freed.
  wipe_free(p->pUKM, p->ulUKMLen);
  std::free(p);
}

CK_GOSTR3410_KEY_WRAP_PARAMS* CK_GOSTR3410_KEY_WRAP_PARAMS_new() {
  auto* p = static_cast<CK_GOSTR3410_KEY_WRAP_PARAMS*>(std::calloc(1, sizeof(CK_GOSTR3410_KEY_WRAP_PARAMS)));
  if (p == nullptr) PKCS11err(PKCS11_F_CK_GOSTR3410_KEY_WRAP_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
  return p;
}

void CK_GOSTR3410_KEY_WRAP_PARAMS_free(CK_GOSTR3410_KEY_WRAP_PARAMS* p) {
  if (p == nullptr) return;
  std::free(p->pWrapOID);
  std::free(p->pUKM);
  std::free(p);
}

}  // namespace vorna
