// The key work of the PKCS11Wrapper natives: opening a key at a PSE
// location, key generation, the public key, signing through the key cache
// and key agreement.
#include <cstring>

#include "core/err.hpp"
#include "core/hvxlib.hpp"
#include "core/openssl.hpp"
#include "core/util.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

struct Name {
  const char* name;
  int nid;
};

constexpr Name kAlgorithms[] = {
    {"ECGOST3410", 271},
    {"GOSTR3410-2012-256", 388},
    {"GOSTR3410-2012-512", 389},
};

// "-2012-256-B" is the set of "-C", as the names have always been read.
constexpr Name kParamSets[] = {
    {"CP-A", 283},
    {"CP-B", 284},
    {"CP-C", 285},
    {"CP-XA", 286},
    {"CP-XB", 287},
    {"GOSTR3410-2012-256-A", 283},
    {"GOSTR3410-2012-256-B", 285},
    {"GOSTR3410-2012-256-C", 285},
    {"GOSTR3410-2012-256-XA", 286},
    {"GOSTR3410-2012-256-XB", 287},
    {"GOSTR3410-2012-512-A", 407},
    {"GOSTR3410-2012-512-B", 408},
};

constexpr int kCipherCryptoProA = 291;

template <size_t N>
int lookup(const Name (&table)[N], const char* name) {
  if (name == nullptr) return 0;
  for (const Name& n : table)
    if (std::strcmp(n.name, name) == 0) return n.nid;
  return 0;
}

int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNAerr(func, reason);
  return 0;
}

bool is_ecgost(const EVP_PKEY* k) {
  return k != nullptr && k->key.ecgost != nullptr &&
         (k->type == 181 || k->type == 271 || k->type == 388 || k->type == 389);
}

// The DER SubjectPublicKeyInfo of a key.
BUFFER* spki(EVP_PKEY* key, int func) {
  X509_PUBKEY* x = nullptr;
  BUFFER* der = nullptr;
  if (key == nullptr || !X509_PUBKEY_set(&x, key) ||
      (der = x2der(x, reinterpret_cast<::i2d_of_void*>(&i2d_X509_PUBKEY))) == nullptr)
    fail(func);
  X509_PUBKEY_free(x);
  return der;
}

// The pass-through digest of a key type, with its digest size.
const EVP_MD* sign_digest(int type) {
  switch (type) {
    case 271: return EVP_cp_r3410_2001_dummy();
    case 388: return EVP_tc26_gost3410_2012_256_dummy();
    case 389: return EVP_tc26_gost3410_2012_512_dummy();
    default: return nullptr;
  }
}

EVP_PKEY* key_of(PKEY_CTX* ctx) {
  PKEY* k = ctx != nullptr ? PKEY_CTX_get_pkey(ctx) : nullptr;
  return k != nullptr ? k->key : nullptr;
}

}  // namespace

int jni_algorithm_nid(const char* name) { return lookup(kAlgorithms, name); }
int jni_param_set_nid(const char* name) { return lookup(kParamSets, name); }

PKEY_CTX* jni_open_key(const char* path, void* rec, int read, int func, PSE_CTX** pse) {
  *pse = nullptr;
  PSE_CTX* p = PSE_CTX_new();
  if (p == nullptr) {
    fail(func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!PSE_CTX_set_path(p, path, static_cast<int>(std::strlen(path))) || !PSE_CTX_set_user_data(p, rec) ||
      !PSE_CTX_read(p)) {
    fail(func);
    PSE_CTX_free(p);
    return nullptr;
  }
  PKEY_CTX* k = PKEY_CTX_new();
  if (k == nullptr) {
    fail(func, ERR_R_MALLOC_FAILURE);
    PSE_CTX_free(p);
    return nullptr;
  }
  if (!PKEY_CTX_set_user_data(k, rec) || !PKEY_CTX_set_path(k, path) || !PKEY_CTX_set_PSE(k, PSE_CTX_get_pse(p)) ||
      (read && (!PKEY_CTX_read(k) || key_of(k) == nullptr))) {
    fail(func);
    PKEY_CTX_free(k);
    PSE_CTX_free(p);
    return nullptr;
  }
  *pse = p;
  return k;
}

BUFFER* jni_generate_key_pair(const char* path, const char* algorithm, const char* param_set, void* rec) {
  constexpr int F = VORNA_F_NATIVE_GENERATE_KEY_PAIR;
  const int type = jni_algorithm_nid(algorithm);
  if (type == 0) {
    ERR_set_last_token_error(VORNA_CKR_MECHANISM_PARAM_INVALID, 3);
    fail(F, VORNA_R_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  const int param = jni_param_set_nid(param_set);
  if (param == 0) {
    ERR_set_last_token_error(VORNA_CKR_MECHANISM_PARAM_INVALID, 3);
    fail(F, VORNA_R_UNKNOWN_PARAMETERS);
    return nullptr;
  }
  PSE_CTX* pse = nullptr;
  PKEY_CTX* ctx = jni_open_key(path, rec, 0, F, &pse);
  if (ctx == nullptr) return nullptr;
  BUFFER* der = nullptr;
  if (!PKEY_CTX_generate_key_pair(ctx, type, param) || !PKEY_CTX_write(ctx, 1, 4) || key_of(ctx) == nullptr) {
    fail(F);
  } else {
    // No encryption parameter set in the SubjectPublicKeyInfo of a 2001 key
    // on CryptoPro A, nor of any 2012 key.
    EVP_PKEY* key = key_of(ctx);
    if (is_ecgost(key) && (type != 271 || key->key.ecgost->cipher_nid == kCipherCryptoProA))
      key->key.ecgost->cipher_nid = 0;
    der = spki(key, F);
  }
  PKEY_CTX_free(ctx);
  PSE_CTX_free(pse);
  return der;
}

BUFFER* jni_get_public_key(const char* path, void* rec) {
  constexpr int F = VORNA_F_NATIVE_GET_PUBLIC_KEY;
  PSE_CTX* pse = nullptr;
  PKEY_CTX* ctx = jni_open_key(path, rec, 1, F, &pse);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY* key = key_of(ctx);
  if (is_ecgost(key) && key->key.ecgost->cipher_nid == kCipherCryptoProA) key->key.ecgost->cipher_nid = 0;
  BUFFER* der = spki(key, F);
  PKEY_CTX_free(ctx);
  PSE_CTX_free(pse);
  return der;
}

BUFFER* jni_sign(const char* path, const unsigned char* hash, int hash_len, JNI_CALLBACK_DATA* rec) {
  constexpr int F = VORNA_F_NATIVE_SIGN;
  if (path == nullptr || hash == nullptr || hash_len < 0) {
    fail(F);
    return nullptr;
  }
  // From here to the end the key is this thread's alone: a cached key's use
  // lock is held from its look-up on, and a freshly opened key is cached with
  // its use lock already held.
  PKEY_CACHE_HOLD hold{};
  PSE_CTX* pse = nullptr;
  PKEY_CTX* ctx = PKEY_CACHE_get_pkey_held(path, &hold);
  const bool cached = ctx != nullptr;
  if (cached) {
    EVP_PKEY* key = key_of(ctx);
    if (key != nullptr && key->token_object != nullptr) PKCS11_OBJECT_set_user_data(key->token_object, rec);
    PKEY_CTX_set_user_data(ctx, rec);
  } else {
    ctx = jni_open_key(path, rec, 1, F, &pse);
    // A key that could not be cached still signs this once.
    if (ctx != nullptr) PKEY_CACHE_put_pkey_held(path, ctx, &hold);
  }
  BUFFER* sig = nullptr;
  if (ctx != nullptr) {
    PKEY* k = PKEY_CTX_get_pkey(ctx);
    const EVP_MD* md = k != nullptr ? sign_digest(k->type) : nullptr;
    if (md == nullptr) {
      fail(F, ERR_R_UNKNOWN_ALGORITHM);
    } else if (hash_len != md->md_size) {
      // A hash of another size is refused, never cut or padded.
      fail(F);
    } else {
      EVP_MD_CTX md_ctx;
      std::memset(&md_ctx, 0, sizeof md_ctx);
      unsigned char out[2 * EVP_MAX_MD_SIZE];
      unsigned int out_len = 0;
      const bool ok = EVP_DigestInit(&md_ctx, md) == 1 &&
                      EVP_DigestUpdate(&md_ctx, hash, static_cast<size_t>(hash_len)) == 1 &&
                      EVP_PKEY_size(k->key) <= static_cast<int>(sizeof out) &&
                      EVP_SignFinal(&md_ctx, out, &out_len, k->key) == 1;
      if (!ok) {
        fail(F);
        // The cache lets the key go; this call's own reference goes below,
        // once.
        if (cached) PKEY_CACHE_remove_pkey(path);
      } else if ((sig = BUFFER_fill(out, static_cast<int>(out_len))) == nullptr) {
        fail(F, ERR_R_MALLOC_FAILURE);
      }
      EVP_MD_CTX_cleanup(&md_ctx);
    }
  }
  PSE_CTX_free(pse);
  PKEY_CACHE_release(&hold);
  PKEY_CTX_free(ctx);
  return sig;
}

BUFFER* jni_derive(const char* path, const unsigned char* peer, int peer_len, const unsigned char* ukm, int ukm_len,
                   void* rec) {
  constexpr int F = VORNA_F_NATIVE_DERIVE;
  // The agreement reads 8 UKM bytes: a shorter UKM is refused before any work.
  if (path == nullptr || peer == nullptr || peer_len <= 0 || ukm == nullptr || ukm_len < 8) {
    fail(F);
    return nullptr;
  }
  PSE_CTX* pse = nullptr;
  PKEY_CTX* ctx = jni_open_key(path, rec, 1, F, &pse);
  if (ctx == nullptr) return nullptr;
  BUFFER* result = nullptr;
  const unsigned char* p = peer;
  X509_PUBKEY* x = d2i_X509_PUBKEY(nullptr, &p, peer_len);
  EVP_PKEY* peer_key = x != nullptr ? X509_PUBKEY_get(x) : nullptr;
  EVP_PKEY* key = key_of(ctx);
  if (peer_key == nullptr) {
    fail(F);
  } else if (key->token_method == nullptr || key->token_method->kek == nullptr) {
    ERR_set_last_token_error(VORNA_CKR_MECHANISM_INVALID, 3);
    fail(F, VORNA_R_UNSUPPORTED_MECHANISM);
  } else {
    unsigned char out[32];
    unsigned int out_len = sizeof out;
    if (key->token_method->kek(key, peer_key, ukm, out, &out_len) != 1 || out_len > sizeof out) {
      fail(F);
    } else {
      HVXLIB_invert(out, static_cast<int>(out_len));
      if ((result = BUFFER_fill(out, static_cast<int>(out_len))) == nullptr) fail(F, ERR_R_MALLOC_FAILURE);
    }
    ::OPENSSL_cleanse(out, sizeof out);
  }
  EVP_PKEY_free(peer_key);
  X509_PUBKEY_free(x);
  PKEY_CTX_free(ctx);
  PSE_CTX_free(pse);
  return result;
}

}  // namespace vorna
