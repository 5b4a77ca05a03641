// Key-agreement handles.
#include <cstring>
#include <vector>

#include "appservices/hvx_dh.hpp"
#include "appservices/hvx_sym.hpp"
#include "core/bn.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/openssl.hpp"
#include "publickey/ec_field.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {
namespace {

// Derives a shared secret from an own key and a peer key, by plain ECDH or by the VKO variants
// that mix in user keying material (UKM). The handle holds one counted reference to each key, and
// the two may be set in either order, since the second setter checks it against the first.
// HVX_KeyAgreeComputeSharedSecret then matches the algorithm to the key types and branches to
// ecdh, vko_soft or, for a token key, vko_token. Each returns a new secret-key handle, and the
// agreement handle stays usable for further calls.
constexpr char kModule[] = "hvx_dh";

// Returns 0 so callers can report and fail in one statement. The default of -1 leaves the
// last-error code alone.
int fail(int func, int reason, int64_t last = -1) {
  HVX_ERR(func, reason);
  if (last >= 0) ERR_set_last_error(last);
  return 0;
}

// Type 181 can be used for ECDH but for none of the VKO variants, which ask for 271, 388 or 389.
bool ec_type(int t) { return t == 181 || t == 271 || t == 388 || t == 389; }

// Folds a null handle, a null inner record and a null key into one null result, so callers need a
// single test.
EVP_PKEY* evp_of(const PKEY_CTX* k) {
  return k != nullptr && k->pkey != nullptr ? k->pkey->key : nullptr;
}

// The hash-set NID of a key; a missing one reads as its type's own.
int hash_nid(const EVP_PKEY* k) {
  // Without the defaults, a type 388 key that leaves the field at 0 would not match a peer that
  // states 391, though both mean the same set.
  const int h = k->key.ecgost->hash_nid;
  if (h != 0) return h;
  return k->type == 271 ? 275 : k->type == 388 ? 391 : k->type == 389 ? 392 : 0;
}

// A key counts as a token key either through its handle's method table or through a token method
// on the key inside it.
bool is_token(const PKEY_CTX* key) {
  return key->method == PKEY_CTX_pkcs11_method() ||
         (key->pkey != nullptr && key->pkey->key != nullptr && key->pkey->key->token_method != nullptr);
}

// A number from the UKM bytes read little-endian; 0 counts as 1.
BIGNUM* ukm_number(const unsigned char* ukm, int len) {
  // The extra word guarantees at least one even for len 0, so w[0] below exists.
  std::vector<uint64_t> w(static_cast<size_t>(len / 8 + 1), 0);
  bool zero = true;
  for (int i = 0; i < len; i++) {
    // Byte i lands in word i / 8 at bit 8 * (i % 8): the bytes 01 02 give 0x0201, and byte 9 goes
    // to bits 8 to 15 of word 1.
    w[static_cast<size_t>(i / 8)] |= static_cast<uint64_t>(ukm[i]) << (8 * (i % 8));
    zero = zero && ukm[i] == 0;
  }
  // A multiplier of 0 would send every point to infinity and leave no usable secret.
  if (zero) w[0] = 1;
  BIGNUM* r = BN_new();
  if (r != nullptr && !ec_bn_set_words(r, w.data(), static_cast<int>(w.size()))) {
    BN_free(r);
    r = nullptr;
  }
  ::OPENSSL_cleanse(w.data(), w.size() * 8);
  return r;
}

// The agreement runs on a duplicate made from the own key, so the result is stored there and not
// in the key. The raw x coordinate becomes the secret, without hashing.
HVX_SECRET_KEY* ecdh(PKEY_CTX* own, PKEY_CTX* peer) {
  constexpr int F = HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET;
  EVP_PKEY* a = evp_of(own);
  EVP_PKEY* b = evp_of(peer);
  ECDH* e = ECGOST_dup_ECDH(a->key.ecgost);
  HVX_SECRET_KEY* out = nullptr;
  if (e != nullptr && ECDH_compute_key(b->key.ecgost->Q, e) == 1 && e->secret != nullptr) {
    // x as |p| bytes, left-padded, as SEC 1 gives it.
    const int n = (BN_num_bits(e->curve->p) + 7) / 8;
    // A 256-bit p gives (256 + 7) / 8 = 32 bytes, and an x with leading zero bytes still fills all
    // 32. Both sides thus get a secret of equal length.
    std::vector<unsigned char> x(static_cast<size_t>(n));
    if (BN_bn2bin_n(e->secret, x.data(), n) >= 0) out = HVX_SECRET_KEY_init(x.data(), n);
    ::OPENSSL_cleanse(x.data(), x.size());
  }
  ECDH_free(e);
  if (out == nullptr) fail(F, ERR_R_INTERNAL_ERROR);
  return out;
}

// Computes the point from the peer's public point, the UKM number and the own key, encodes it,
// hashes the encoding and wraps the digest as the secret. A failed step leaves out null, so every
// path falls through the same cleanup and a single error report.
HVX_SECRET_KEY* vko_soft(PKEY_CTX* own, PKEY_CTX* peer, int digest, const unsigned char* ukm, int ukm_len) {
  constexpr int F = HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET;
  EVP_PKEY* a = evp_of(own);
  EVP_PKEY* b = evp_of(peer);
  ECDH* e = ECGOST_dup_ECDH(a->key.ecgost);
  // A missing UKM goes in with length 0, which ukm_number turns into 1.
  BIGNUM* u = ukm != nullptr ? ukm_number(ukm, ukm_len) : ukm_number(nullptr, 0);
  ECPOINT* K = e != nullptr && u != nullptr ? CP_ECDH_compute_key(b->key.ecgost->Q, u, e) : nullptr;
  unsigned char* enc = nullptr;
  const int n = K != nullptr ? CP_ECPOINT_point2bin(K, &enc) : 0;
  HVX_SECRET_KEY* out = nullptr;
  // An encoding of unexpected length is not hashed.
  if (n > 0 && n == CP_ECDH_size(e)) {
    HVX_DIGEST_CTX* d = HVX_DigestNew(digest);
    unsigned char md[64];
    // Passes in the room available and comes back as the digest length, which then sets the length
    // of the secret.
    int ml = sizeof md;
    if (d != nullptr && HVX_DigestInit(d) == 1 && HVX_DigestUpdate(d, enc, n) == 1 && HVX_DigestFinal(d, md, &ml) == 1) {
      // vko_token applies the same step to the token's output, so both paths hand over secrets in
      // the same form.
      HVXLIB_invert(md, ml);
      out = HVX_SECRET_KEY_init(md, ml);
    }
    ::OPENSSL_cleanse(md, sizeof md);
    HVX_DigestFree(d);
  }
  if (enc != nullptr) {
    ::OPENSSL_cleanse(enc, static_cast<size_t>(n > 0 ? n : 0));
    // CP_ECPOINT_point2bin allocated this buffer and left it to the caller. It is wiped first
    // because it holds the shared point.
    CRYPTO_free(enc);
  }
  ECPOINT_free(K);
  BN_clear_free(u);
  ECDH_free(e);
  if (out == nullptr) fail(F, ERR_R_INTERNAL_ERROR);
  return out;
}

// A token key agrees on the token: a 64-byte UKM area and 32 bytes out.
HVX_SECRET_KEY* vko_token(PKEY_CTX* own, PKEY_CTX* peer, const unsigned char* ukm, int ukm_len) {
  constexpr int F = HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET;
  EVP_PKEY* a = evp_of(own);
  // The area is zero-filled, so an 8-byte UKM is followed by 56 zero bytes.
  unsigned char area[64] = {0};
  // ukm_len is at most 64, either the default or a value HVX_KeyAgreeCtrl accepted, so the copy
  // fits.
  if (ukm != nullptr) std::memcpy(area, ukm, static_cast<size_t>(ukm_len));
  else area[0] = 1;
  unsigned char out[32];
  unsigned int len = 32;
  HVX_SECRET_KEY* r = nullptr;
  // is_token can be true through the handle's method alone, so the key may still lack a token
  // method here.
  if (a->token_method != nullptr && a->token_method->kek != nullptr &&
      a->token_method->kek(a, evp_of(peer), area, out, &len) == 1 && len == 32) {
    HVXLIB_invert(out, 32);
    r = HVX_SECRET_KEY_init(out, 32);
  }
  ::OPENSSL_cleanse(out, sizeof out);
  if (r == nullptr) fail(F, ERR_R_INTERNAL_ERROR);
  return r;
}

bool is_ka(const HVX_KEYAGREE_CTX* ctx) { return HVX_check_type(ctx, HVX_KEYAGREE_CTX_TAG) == 1; }

}  // namespace

// Both keys must have the same type and curve. All types but 181 must also agree in the signature
// parameter set and the hash set, with a missing hash set read as the type's default.
int HVX_check_alg_params(PKEY_CTX* own, PKEY_CTX* peer) {
  constexpr int F = HVX_F_CHECK_ALG_PARAMS;
  EVP_PKEY* a = evp_of(own);
  EVP_PKEY* b = evp_of(peer);
  if (a == nullptr || b == nullptr) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (a->type != b->type) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_DOMAIN_MISMATCH);
  if (!ec_type(a->type) || a->key.ecgost == nullptr || b->key.ecgost == nullptr)
    return fail(F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
  const ECGOST* x = a->key.ecgost;
  const ECGOST* y = b->key.ecgost;
  bool same = ECURVE_cmp(x->curve, y->curve) == 0;
  if (a->type != 181) same = same && x->sign_nid == y->sign_nid && hash_nid(a) == hash_nid(b);
  return same ? 1 : fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_DOMAIN_MISMATCH);
}

// The zeroed record means no keys yet and a UKM length of 0, which stands for the default.
HVX_KEYAGREE_CTX* HVX_KeyAgreeNew() {
  auto* ctx = static_cast<HVX_KEYAGREE_CTX*>(hvx_handle_new(sizeof(HVX_KEYAGREE_CTX), HVX_KEYAGREE_CTX_TAG));
  if (ctx == nullptr) fail(HVX_F_KEYAGREE_NEW, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  return ctx;
}

long HVX_KeyAgreeCtrl(HVX_KEYAGREE_CTX* ctx, int cmd, long value) {
  if (!is_ka(ctx)) return -1;
  if (cmd != HVX_KEYAGREE_CTRL_SET_UKM_LENGTH) {
    fail(HVX_F_KEYAGREE_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return -1;
  }
  // The upper bound is also the size of the UKM area in vko_token, so raising it requires
  // enlarging that array. Setting 0 returns to the default length.
  if (value < 0 || value > 64) {
    fail(HVX_F_KEYAGREE_CTRL, ERR_R_INVALID_PARAMETER);
    return -1;
  }
  ctx->ukm_length = static_cast<int>(value);
  return value;
}

// Accepts either an agreement algorithm or a key-pair algorithm in alg. An own key already present
// is not replaced; the call fails instead.
int HVX_KeyAgreeGenerateKeyPair(HVX_KEYAGREE_CTX* ctx, int alg, int params) {
  constexpr int F = HVX_F_KEYAGREE_GENERATE_KEY_PAIR;
  if (!is_ka(ctx)) return 0;
  if (ctx->own != nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  int kp = 0;
  // ECDH names no key type of its own and gets a 2001 key pair here.
  if (alg == HVX_KA_ECDH || alg == HVX_KA_VKO_2001) kp = HVX_ALG_GOSTR3410_2001;
  else if (alg == HVX_KA_VKO_2012_256) kp = HVX_ALG_GOSTR3410_2012_256;
  else if (alg == HVX_KA_VKO_2012_512) kp = HVX_ALG_GOSTR3410_2012_512;
  else if (alg >= HVX_ALG_GOSTR3410_2001 && alg <= HVX_ALG_GOSTR3410_2012_512) kp = alg;
  if (kp == 0) return fail(F, ERR_R_INTERNAL_ERROR, LAST_ERROR_UNKNOWN_ALGORITHM);
  PKEY_CTX* k = HVX_KeyPairNew();
  if (k == nullptr || HVX_KeyPairGenerate(k, kp, params) != 1) {
    PKEY_CTX_free(k);
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  // The handle takes over the reference that came with the new key, so the count is not raised.
  ctx->own = k;
  return 1;
}

// The caller keeps its own reference and must still release it. On failure the previous own key
// stays in place.
int HVX_KeyAgreeSetPrivateKey(HVX_KEYAGREE_CTX* ctx, PKEY_CTX* key) {
  constexpr int F = HVX_F_KEYAGREE_SET_PRIVATE_KEY;
  if (!is_ka(ctx) || HVX_check_type(key, HVX_PKEY_CTX_TAG) != 1) return 0;
  if (ctx->peer != nullptr && !HVX_check_alg_params(key, ctx->peer)) return fail(F, ERR_R_INVALID_PARAMETER);
  EVP_PKEY* evp = evp_of(key);
  // A software key is opened with its PSE now, ahead of any computation. Token keys skip this step
  // because their agreement runs on the token.
  if (evp != nullptr && !is_token(key) && !EVP_PKEY_decrypt_opaque(evp, key->pse)) return fail(F, ERR_R_INTERNAL_ERROR);
  // The new reference is taken before the old one is dropped. In the other order, setting the same
  // key again could free it in between.
  CRYPTO_add(&key->references, 1, CRYPTO_LOCK_EVP_PKEY);
  PKEY_CTX_free(ctx->own);
  ctx->own = key;
  return 1;
}

int HVX_KeyAgreeSetPeerPublicKey(HVX_KEYAGREE_CTX* ctx, PKEY_CTX* key) {
  constexpr int F = HVX_F_KEYAGREE_SET_PEER_PUBLIC_KEY;
  if (!is_ka(ctx) || HVX_check_type(key, HVX_PKEY_CTX_TAG) != 1) return 0;
  // Skipped while no own key is set; HVX_KeyAgreeSetPrivateKey then makes the comparison.
  if (ctx->own != nullptr && !HVX_check_alg_params(ctx->own, key)) return fail(F, ERR_R_INVALID_PARAMETER);
  CRYPTO_add(&key->references, 1, CRYPTO_LOCK_EVP_PKEY);
  PKEY_CTX_free(ctx->peer);
  ctx->peer = key;
  return 1;
}

// Returns the own key's record itself, not a copy, with one more reference that the caller has to
// release.
PKEY_CTX* HVX_KeyAgreeGetPublicKey(HVX_KEYAGREE_CTX* ctx) {
  if (!is_ka(ctx)) return nullptr;
  if (ctx->own == nullptr) {
    fail(HVX_F_KEYAGREE_GET_PUBLIC_KEY, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  CRYPTO_add(&ctx->own->references, 1, CRYPTO_LOCK_EVP_PKEY);
  return ctx->own;
}

// A non-null ukm must point to as many bytes as the length in force, because no length is passed
// here. The result is a new handle owned by the caller, or null.
HVX_SECRET_KEY* HVX_KeyAgreeComputeSharedSecret(HVX_KEYAGREE_CTX* ctx, int id, const unsigned char* ukm) {
  constexpr int F = HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET;
  if (!is_ka(ctx)) return nullptr;
  EVP_PKEY* a = evp_of(ctx->own);
  EVP_PKEY* b = evp_of(ctx->peer);
  if (a == nullptr || b == nullptr || b->key.ptr == nullptr) {
    fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return nullptr;
  }
  if (id < HVX_KA_ECDH || id > HVX_KA_VKO_2012_512) {
    fail(F, ERR_R_UNKNOWN_ALGORITHM, LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  const int t = a->type;
  // A type 389 key may take part in either 2012 variant, a type 388 key in the 256 one alone.
  const bool allowed = id == HVX_KA_ECDH        ? ec_type(t)
                       : id == HVX_KA_VKO_2001   ? t == 271
                       : id == HVX_KA_VKO_2012_256 ? (t == 388 || t == 389)
                                                 : t == 389;
  if (!allowed || !ec_type(b->type)) {
    fail(F, ERR_R_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  // ECDH leaves before the UKM is looked at, so ukm and the configured length have no effect on
  // it.
  if (id == HVX_KA_ECDH) return ecdh(ctx->own, ctx->peer);
  const int def = id == HVX_KA_VKO_2012_512 ? 16 : 8;
  // With nothing configured, the 512 variant reads 16 bytes of UKM and the others 8.
  const int ukm_len = ctx->ukm_length != 0 ? ctx->ukm_length : def;
  if (is_token(ctx->own)) {
    // The token agrees 32 bytes only.
    if (id == HVX_KA_VKO_2012_512) {
      fail(F, ERR_R_UNSUPPORTED_OPERATION, LAST_ERROR_UNKNOWN_ALGORITHM);
      return nullptr;
    }
    return vko_token(ctx->own, ctx->peer, ukm, ukm_len);
  }
  // The digest follows the agreement algorithm and not the key type, so a type 389 key under the
  // 256 variant uses 0x20004.
  const int digest = id == HVX_KA_VKO_2001 ? 0x20001 : id == HVX_KA_VKO_2012_256 ? 0x20004 : 0x20005;
  return vko_soft(ctx->own, ctx->peer, digest, ukm, ukm_len);
}

int HVX_KeyAgreeFree(HVX_KEYAGREE_CTX* ctx) {
  if (!is_ka(ctx)) return 0;
  // Drops the handle's references. A key the caller also holds lives on.
  PKEY_CTX_free(ctx->own);
  PKEY_CTX_free(ctx->peer);
  hvx_handle_free(ctx, sizeof *ctx);
  return 1;
}

}  // namespace vorna
