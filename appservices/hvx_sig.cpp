// Sign and verify handles.
#include <algorithm>
#include <cstring>

#include "appservices/hvx_sig.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {
namespace {

// Signs and verifies with GOST keys through one context type that serves both directions. A new
// handle picks its method from the key type, takes a reference to the key and starts a digest;
// init restarts that digest, update feeds it, and the final call turns it into a stored digest
// value which the method signs or checks. The digest calls store the caller's value instead and
// then join the same final path. The stored value outlives the final call, so init must come
// before the next message.
constexpr char kModule[] = "hvx_sig";

// Returns 0 so that callers can record an error and leave in one statement; those that return a
// pointer or -1 ignore the result. With the default last of -1 the last error is left as a deeper
// call set it.
int fail(int func, int reason, int64_t last = -1) {
  HVX_ERR(func, reason);
  if (last >= 0) ERR_set_last_error(last);
  return 0;
}

// Either sign is enough: the handle works through the PKCS#11 method, or its loaded key carries a
// token method. The pointers are tested in order because a handle may have no key record yet.
bool is_token(const PKEY_CTX* key) {
  return key->method == PKEY_CTX_pkcs11_method() ||
         (key->pkey != nullptr && key->pkey->key != nullptr && key->pkey->key->token_method != nullptr);
}

// These are the key types whose key.ecgost member may be read, so setup tests the type before it
// touches that pointer.
bool ec_type(int t) { return t == 181 || t == 271 || t == 388 || t == 389; }

int soft_sign(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len) {
  const BUFFER* v = ctx->digest_value;
  // The room in sig is not checked here. HVX_SignFinal has already compared *len with the method's
  // signature length, and from here on *len carries the length written.
  unsigned int n = 0;
  if (ECGOST_signing(0, v->data, static_cast<unsigned int>(v->length), sig, &n, ctx->key->pkey->key->key.ecgost) !=
      1)
    return 0;
  *len = static_cast<int>(n);
  return 1;
}

// A token key signs through its EVP_PKEY with a pass-through digest; its
// halves come back exchanged.
int token_sign(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len) {
  const EVP_MD* md = nullptr;
  const int sl = ctx->method->signature_length;
  // Both 2001 methods share one algorithm id and so one pass-through digest, while the 2012 keys
  // are told apart by the digest id. An id with no match leaves md null and ends the call before
  // the token is used.
  if (ctx->method->alg == HVX_ALG_GOSTR3410_2001) md = EVP_cp_r3410_2001_dummy();
  else if (ctx->digest_id == 0x20004) md = EVP_tc26_gost3410_2012_256_dummy();
  else if (ctx->digest_id == 0x20005) md = EVP_tc26_gost3410_2012_512_dummy();
  if (md == nullptr) return fail(HVX_F_SIGN_METHOD, ERR_R_UNKNOWN_ALGORITHM);
  EVP_MD_CTX mdc;
  unsigned char out[256];
  unsigned int n = 0;
  int ok = EVP_DigestInit(&mdc, md) == 1 &&
           EVP_DigestUpdate(&mdc, ctx->digest_value->data, static_cast<size_t>(ctx->digest_value->length)) == 1 &&
           EVP_SignFinal(&mdc, out, &n, ctx->key->pkey->key) == 1;
  EVP_MD_CTX_cleanup(&mdc);
  // The token writes to a local buffer first, so its length can be checked before sig is touched.
  // A 2001 key must give 64 bytes; a 2012 key may give 64 or 128, but the test against sl stops
  // 128 bytes from reaching a caller who was only asked for 64.
  const bool size_ok = ctx->method->alg == HVX_ALG_GOSTR3410_2001 ? n == 64 : (n == 64 || n == 128);
  if (!ok || !size_ok || static_cast<int>(n) > sl) return fail(HVX_F_SIGN_METHOD, ERR_R_INTERNAL_ERROR);
  const unsigned h = n / 2;
  // With n = 64, h is 32: bytes 32..63 of the token's output become bytes 0..31 of the signature,
  // and bytes 0..31 go to 32..63. With n = 128 the halves are 64 bytes each.
  std::memcpy(sig, out + h, h);
  std::memcpy(sig + h, out, h);
  *len = static_cast<int>(n);
  return 1;
}

int method_sign(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len) {
  const int ok = is_token(ctx->key) ? token_sign(ctx, sig, len) : soft_sign(ctx, sig, len);
  return ok ? 1 : fail(HVX_F_SIGN_METHOD, ERR_R_INTERNAL_ERROR);
}

// Verification uses the key's public point in software, for token keys too, so there is no token
// branch as in method_sign.
int method_verify(HVX_SIGN_CTX* ctx, const unsigned char* sig, int len) {
  const BUFFER* v = ctx->digest_value;
  return ECGOST_verifying(0, v->data, static_cast<unsigned int>(v->length), sig, static_cast<unsigned int>(len),
                          ctx->key->pkey->key->key.ecgost) == 1
             ? 1
             : 0;
}

// The first digest id listed is the default that setup installs, and the unlisted slots are zero.
// The signature length is both the least buffer size for signing and the exact length for
// verifying.
const HVX_SIGN_METHOD kEcgost2001{0x40002, {0x20002}, 64, method_sign, method_verify};
const HVX_SIGN_METHOD kEcgost2001Cp{0x40002, {0x20001}, 64, method_sign, method_verify};
const HVX_SIGN_METHOD kEcgost2012_256{0x40003, {0x20004}, 64, method_sign, method_verify};
const HVX_SIGN_METHOD kEcgost2012_512{0x40004, {0x20005}, 128, method_sign, method_verify};

// Types 181 and 271 share the algorithm id but not the digest, which is why the choice goes by key
// type and not by algorithm.
const HVX_SIGN_METHOD* method_of(int type) {
  switch (type) {
    case 181: return &kEcgost2001;
    case 271: return &kEcgost2001Cp;
    case 388: return &kEcgost2012_256;
    case 389: return &kEcgost2012_512;
    default: return nullptr;
  }
}

// Also clears up after a failed setup, when some members may not have been filled. PKEY_CTX_free
// gives back the reference that setup took, so the caller's own key handle stays usable.
void release(HVX_SIGN_CTX* ctx) {
  PKEY_CTX_free(ctx->key);
  HVX_DigestFree(ctx->digest);
  BUFFER_free(ctx->digest_value);
  hvx_handle_free(ctx, sizeof *ctx);
}

// The key checks and the set-up of a new handle (codes 182 and 196).
bool setup(HVX_SIGN_CTX* ctx, PKEY_CTX* key, bool signing) {
  const int F = signing ? HVX_F_SIGN_CTX_INIT : HVX_F_VERIFY_CTX_INIT;
  EVP_PKEY* evp = key->pkey != nullptr ? key->pkey->key : nullptr;
  if (evp == nullptr) return fail(F, ERR_R_ILLEGAL_STATE);
  // A token key skips these checks, since its private part need not be present in memory. A
  // software key needs its private value d, which is then unwrapped with the handle's PSE before
  // it can sign.
  if (signing && !is_token(key)) {
    if (!ec_type(evp->type) || evp->key.ecgost == nullptr || evp->key.ecgost->d == nullptr)
      return fail(F, ERR_R_ILLEGAL_STATE);
    if (!EVP_PKEY_decrypt_opaque(evp, key->pse)) return fail(F, ERR_R_INTERNAL_ERROR);
  }
  // Verifying needs the public point Q in memory whether or not the key belongs to a token.
  if (!signing && (!ec_type(evp->type) || evp->key.ecgost == nullptr || evp->key.ecgost->Q == nullptr))
    return fail(F, ERR_R_ILLEGAL_STATE);
  ctx->method = method_of(evp->type);
  if (ctx->method == nullptr) return fail(F, ERR_R_UNKNOWN_ALGORITHM);
  ctx->digest_id = ctx->method->digests[0];
  ctx->digest = HVX_DigestNew(ctx->digest_id);
  if (ctx->digest == nullptr || HVX_DigestInit(ctx->digest) != 1) return fail(F, ERR_R_INTERNAL_ERROR);
  // The reference is taken last, after every step that can fail, so a failed setup has none to
  // give back when make calls release.
  CRYPTO_add(&key->references, 1, CRYPTO_LOCK_EVP_PKEY);
  ctx->key = key;
  return true;
}

HVX_SIGN_CTX* make(PKEY_CTX* key, bool signing) {
  const int F = signing ? HVX_F_SIGN_NEW : HVX_F_VERIFY_NEW;
  if (HVX_check_type(key, HVX_PKEY_CTX_TAG) != 1) {
    fail(F, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  auto* ctx = static_cast<HVX_SIGN_CTX*>(hvx_handle_new(sizeof(HVX_SIGN_CTX), HVX_SIGN_CTX_TAG));
  if (ctx == nullptr) {
    fail(F, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  ctx->digest_id = -1;
  if (!setup(ctx, key, signing)) {
    // Setup has already recorded the precise reason under its own function code; this adds the
    // code of the outer call.
    fail(F, ERR_R_INTERNAL_ERROR);
    release(ctx);
    return nullptr;
  }
  return ctx;
}

// Sign and verify handles carry the same tag, so this check accepts both kinds.
bool is_sign(const HVX_SIGN_CTX* ctx) { return HVX_check_type(ctx, HVX_SIGN_CTX_TAG) == 1; }

int init(HVX_SIGN_CTX* ctx, bool signing) {
  const int F = signing ? HVX_F_SIGN_INIT : HVX_F_VERIFY_INIT;
  if (!is_sign(ctx)) return 0;
  if (ctx->key == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  // The key is shared with the caller's handle and not copied, so the part needed is looked for
  // again at each init and not just when the handle is made.
  if (!(signing ? HVX_has_private(ctx->key) : HVX_has_public(ctx->key)))
    return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  if (ctx->digest == nullptr || HVX_DigestInit(ctx->digest) != 1) return fail(F, ERR_R_INTERNAL_ERROR);
  // The digest gets the reverse flag only here, so a ctrl call made in the middle of a message
  // takes effect at the next init. Bit 0 is cleared first so that a flag switched off does not
  // linger.
  ctx->digest->flags = (ctx->digest->flags & ~1) | (ctx->flags & HVX_SIGN_FLAG_REVERSE);
  // Dropping the old value makes the next final call finish the digest anew; otherwise fix_value
  // would return the previous message's value.
  BUFFER_free(ctx->digest_value);
  ctx->digest_value = nullptr;
  return 1;
}

int update(HVX_SIGN_CTX* ctx, const unsigned char* data, int len) {
  constexpr int F = HVX_F_SIGN_UPDATE;
  if (!is_sign(ctx)) return 0;
  // Null data is refused even when len is 0. Errors from both directions are recorded under the
  // sign update code.
  if (data == nullptr) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (ctx->digest == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  return HVX_DigestUpdate(ctx->digest, data, len) == 1 ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

// Finishes the digest into the digest value unless there is one.
int fix_value(HVX_SIGN_CTX* ctx, int func) {
  // An existing value is reused, so a final call repeated after a short-buffer error signs the
  // same message without finishing the digest twice.
  if (ctx->digest_value != nullptr) return 1;
  if (ctx->digest == nullptr) return fail(func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  unsigned char md[64];
  int n = sizeof md;
  if (HVX_DigestFinal(ctx->digest, md, &n) != 1) return fail(func, ERR_R_INTERNAL_ERROR);
  ctx->digest_value = BUFFER_fill(md, n);
  return ctx->digest_value != nullptr ? 1 : fail(func, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
}

// Replaces the digest value by the caller's digest.
int take_digest(HVX_SIGN_CTX* ctx, const unsigned char* dgst, int dlen, int func) {
  if (ctx->method == nullptr || ctx->digest == nullptr) return fail(func, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  // The caller's digest must be as long as the current algorithm's output, so an algorithm change
  // has to come before this call.
  if (dlen != HVX_DigestGetDigestLength(ctx->digest)) return fail(func, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // The new buffer is made before the old one is freed, so running out of memory leaves the
  // previous value in place.
  BUFFER* v = BUFFER_fill(dgst, dlen);
  if (v == nullptr) return fail(func, ERR_R_MALLOC_FAILURE, LAST_ERROR_NO_MEMORY);
  BUFFER_free(ctx->digest_value);
  ctx->digest_value = v;
  return 1;
}

int set_digest(HVX_SIGN_CTX* ctx, int id) {
  constexpr int F = HVX_F_SIGN_SET_DIGEST_ALGORITHM;
  if (!is_sign(ctx)) return 0;
  if (ctx->method == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  const int* d = ctx->method->digests;
  // The unused slots of the five-entry list are zero, so an id of 0 would be found there and has
  // to be refused first.
  if (id == 0 || std::find(d, d + 5, id) == d + 5) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_UNKNOWN_ALGORITHM);
  HVX_DIGEST_CTX* n = HVX_DigestNew(id);
  // The replacement is fully started before the old digest is freed, so a failure leaves the
  // handle with its former algorithm. Data already fed to the old digest is not carried over.
  if (n == nullptr || HVX_DigestInit(n) != 1) {
    HVX_DigestFree(n);
    return fail(F, ERR_R_INTERNAL_ERROR);
  }
  HVX_DigestFree(ctx->digest);
  ctx->digest = n;
  ctx->digest_id = id;
  return 1;
}

int get_digest(HVX_SIGN_CTX* ctx) {
  // Reports -1 and not 0 for a bad handle, as get_length and ctrl do.
  if (!is_sign(ctx)) return -1;
  if (ctx->method == nullptr || ctx->digest == nullptr) {
    fail(HVX_F_SIGN_GET_DIGEST_ALGORITHM, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  return ctx->digest->alg;
}

int get_length(HVX_SIGN_CTX* ctx) {
  if (!is_sign(ctx)) return -1;
  if (ctx->method == nullptr) {
    fail(HVX_F_SIGN_GET_SIGNATURE_LENGTH, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
    return -1;
  }
  return ctx->method->signature_length;
}

int ctrl(HVX_SIGN_CTX* ctx, int cmd) {
  if (!is_sign(ctx)) return -1;
  if (cmd != HVX_SIGN_CTRL_REVERSE) {
    fail(HVX_F_SIGN_CTRL, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
    return -1;
  }
  // This is a toggle and not a setter: one call turns reversal on, a second turns it off. The new
  // flags are returned, so the caller can tell which state resulted.
  ctx->flags ^= HVX_SIGN_FLAG_REVERSE;
  return ctx->flags;
}

int free_ctx(HVX_SIGN_CTX* ctx) {
  if (!is_sign(ctx)) return 0;
  release(ctx);
  return 1;
}

}  // namespace

HVX_SIGN_CTX* HVX_SignNew(PKEY_CTX* key) { return make(key, true); }
HVX_VERIFY_CTX* HVX_VerifyNew(PKEY_CTX* key) { return make(key, false); }
int HVX_SignInit(HVX_SIGN_CTX* ctx) { return init(ctx, true); }
int HVX_VerifyInit(HVX_VERIFY_CTX* ctx) { return init(ctx, false); }
int HVX_SignUpdate(HVX_SIGN_CTX* ctx, const unsigned char* data, int len) { return update(ctx, data, len); }
int HVX_VerifyUpdate(HVX_VERIFY_CTX* ctx, const unsigned char* data, int len) { return update(ctx, data, len); }

int HVX_SignFinal(HVX_SIGN_CTX* ctx, unsigned char* sig, int* len) {
  constexpr int F = HVX_F_SIGN_FINAL;
  if (!is_sign(ctx)) return 0;
  if (sig == nullptr || len == nullptr) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // The digest is finished before the buffer size is checked. A caller that passes too small a
  // length gets the needed one in *len and can call again with the same handle; for example, *len
  // = 10 with a 256-bit key comes back as 64.
  if (!fix_value(ctx, F)) return 0;
  if (ctx->method == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  if (*len < ctx->method->signature_length) {
    *len = ctx->method->signature_length;
    return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BUFFER_TOO_SHORT);
  }
  return ctx->method->sign(ctx, sig, len) == 1 ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int HVX_SignDigest(HVX_SIGN_CTX* ctx, const unsigned char* dgst, int dlen, unsigned char* sig, int* len) {
  constexpr int F = HVX_F_SIGN_DIGEST;
  if (!is_sign(ctx)) return 0;
  if (dgst == nullptr || sig == nullptr || len == nullptr)
    return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  // Storing the digest first makes the final call skip its own hashing, so data fed through update
  // plays no part in this signature.
  return take_digest(ctx, dgst, dlen, F) ? HVX_SignFinal(ctx, sig, len) : 0;
}

int HVX_VerifyFinal(HVX_VERIFY_CTX* ctx, const unsigned char* sig, int len) {
  constexpr int F = HVX_F_VERIFY_FINAL;
  if (!is_sign(ctx)) return 0;
  if (ctx->method == nullptr) return fail(F, ERR_R_ILLEGAL_STATE, LAST_ERROR_BAD_STATE);
  // Unlike signing, where a larger buffer is accepted, the length must match exactly: 128 for type
  // 389 and 64 for the other three.
  if (sig == nullptr || len != ctx->method->signature_length)
    return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  if (!fix_value(ctx, F)) return 0;
  // A signature that does not match and a check that could not be carried out both give 0 with the
  // same error reason.
  return ctx->method->verify(ctx, sig, len) == 1 ? 1 : fail(F, ERR_R_INTERNAL_ERROR);
}

int HVX_VerifyDigest(HVX_VERIFY_CTX* ctx, const unsigned char* dgst, int dlen, const unsigned char* sig, int len) {
  constexpr int F = HVX_F_VERIFY_DIGEST;
  if (!is_sign(ctx)) return 0;
  if (dgst == nullptr || sig == nullptr) return fail(F, ERR_R_INVALID_PARAMETER, LAST_ERROR_BAD_ARGUMENT);
  return take_digest(ctx, dgst, dlen, F) ? HVX_VerifyFinal(ctx, sig, len) : 0;
}

int HVX_SignSetDigestAlgorithm(HVX_SIGN_CTX* ctx, int id) { return set_digest(ctx, id); }
int HVX_VerifySetDigestAlgorithm(HVX_VERIFY_CTX* ctx, int id) { return set_digest(ctx, id); }
int HVX_SignGetDigestAlgorithm(HVX_SIGN_CTX* ctx) { return get_digest(ctx); }
int HVX_VerifyGetDigestAlgorithm(HVX_VERIFY_CTX* ctx) { return get_digest(ctx); }
int HVX_SignGetSignatureLength(HVX_SIGN_CTX* ctx) { return get_length(ctx); }
int HVX_VerifyGetSignatureLength(HVX_VERIFY_CTX* ctx) { return get_length(ctx); }
int HVX_SignCtrl(HVX_SIGN_CTX* ctx, int cmd) { return ctrl(ctx, cmd); }
int HVX_VerifyCtrl(HVX_VERIFY_CTX* ctx, int cmd) { return ctrl(ctx, cmd); }
int HVX_SignFree(HVX_SIGN_CTX* ctx) { return free_ctx(ctx); }
int HVX_VerifyFree(HVX_VERIFY_CTX* ctx) { return free_ctx(ctx); }

}  // namespace vorna
