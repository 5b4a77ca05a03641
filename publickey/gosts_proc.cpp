// The procedural GOST R 34.10-94 interface.
#include "publickey/gosts_proc.hpp"

#include <cstdlib>
#include <cstring>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "publickey/gosts_sig.hpp"
#include "publickey/gosts_tables.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

namespace {

// Offers verification and public-value derivation on raw byte strings, on top of the key, hash and
// signature code. A message is verified by GOSTS_verify_init, then GOSTS_update for each piece,
// then GOSTS_verify_final; a ready digest takes the single call GOSTS_verify_digest. The context
// owns its hash and key objects and releases its PSE with them. Numeric ids are resolved to static
// parameter bytes by set_of, for signature keys and DH objects alike. Signing, key generation and
// key agreement calls end in stub, which fails.
constexpr int kYLen = 128;
constexpr int kDigestLen = 32;
constexpr int kOpaqueLen = 36;

void gosts_err(int func, int reason) { VORNA_ERR(ERR_LIB_GOSTS, func, reason); }

BIGNUM* bn_from_bytes(const unsigned char* b, int n) {
  BnOsslPtr v(::BN_bin2bn(b, n, nullptr));
  return v ? dh_bn_new_from(v.get()) : nullptr;
}

// The new number is made before the old one is released, so a failure leaves the slot as it was.
// On success the slot owns the new number.
bool replace(BIGNUM** slot, const unsigned char* b, int n) {
  BIGNUM* v = bn_from_bytes(b, n);
  if (v == nullptr) return false;
  BN_clear_free(*slot);
  *slot = v;
  return true;
}

// The pointers are borrowed from the static tables, so a Set is never freed. A null q marks the DH
// set, which has none.
struct Set {
  const unsigned char* p;
  const unsigned char* q;
  const unsigned char* a;
};

// The set of an id: 1 default, 3..9 CryptoPro, 10 test (with_test), 2 DH
// (with_dh, no q); false for another id.
bool set_of(int id, bool with_dh, bool with_test, Set* s) {
  // Ids 3 to 9 map to table rows 0 to 6: id 3 is set A and id 9 is XchC. The two flags decide
  // whether ids 2 and 10 exist for the caller.
  if (id == 1) {
    *s = {gosts::kDefaultP, gosts::kDefaultQ, gosts::kDefaultA};
  } else if (id >= 3 && id <= 9) {
    *s = {gosts::kCpP[id - 3], gosts::kCpQ[id - 3], gosts::kCpA[id - 3]};
  } else if (id == 10 && with_test) {
    *s = {gosts::kTestP, gosts::kTestQ, gosts::kTestA};
  } else if (id == 2 && with_dh) {
    *s = {gosts::kDhP, nullptr, gosts::kDhA};
  } else {
    return false;
  }
  return true;
}

// A key with the set of the id and y from 128 bytes.
bool key_with(GOSTS* key, int id, const unsigned char* y) {
  return GOSTS_nid2params(key, id) == 1 && replace(&key->y, y, kYLen);
}

// Reads 32 bytes as eight little-endian words, whatever the byte order of the machine: the bytes
// 01 02 03 04 become 0x04030201.
void load_start(const unsigned char* start, uint32_t* words) {
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint32_t>(start[4 * i]) | static_cast<uint32_t>(start[4 * i + 1]) << 8 |
               static_cast<uint32_t>(start[4 * i + 2]) << 16 | static_cast<uint32_t>(start[4 * i + 3]) << 24;
}

// Sets the last error and queues an entry under the caller's function code, then returns the 0
// that the caller passes on.
int stub(int func) {
  ERR_set_last_error(LAST_ERROR_UNKNOWN_ALGORITHM);
  gosts_err(func, ERR_R_UNKNOWN_ALGORITHM);
  return 0;
}

}  // namespace

GOSTS_SIGN* GOSTS_SIGN_new() {
  auto* ctx = static_cast<GOSTS_SIGN*>(std::malloc(sizeof(GOSTS_SIGN)));
  if (ctx == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    gosts_err(GOSTS_F_GOSTS_SIGN_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!HVXLIB_check_ram(ctx, sizeof(GOSTS_SIGN))) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTS_F_GOSTS_SIGN_NEW, ERR_R_CHECK_RAM);
    std::free(ctx);
    return nullptr;
  }
  // The zeroed record lets GOSTS_SIGN_free below work on a context where only one of the two
  // objects could be made.
  std::memset(ctx, 0, sizeof(GOSTS_SIGN));
  ctx->hash = GOSTH_new();
  ctx->key = GOSTS_new();
  if (ctx->hash == nullptr || ctx->key == nullptr) {
    GOSTS_SIGN_free(ctx);
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    gosts_err(GOSTS_F_GOSTS_SIGN_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return ctx;
}

// The hash and key objects stay allocated, so the context can go through GOSTS_verify_init again.
// The pse field is left alone; only GOSTS_SIGN_free releases it.
void GOSTS_SIGN_clean(GOSTS_SIGN* ctx) {
  if (ctx == nullptr) return;
  GOSTH_clean(ctx->hash);
  GOSTS_clean(ctx->key);
}

void GOSTS_SIGN_free(GOSTS_SIGN* ctx) {
  if (ctx == nullptr) return;
  GOSTH_free(ctx->hash);
  GOSTS_free(ctx->key);
  PSE_free(ctx->pse);
  secure_zero(ctx, sizeof(GOSTS_SIGN));
  std::free(ctx);
}

int GOSTS_verify_init(GOSTS_SIGN* ctx, int id, const unsigned char* y, int hash_id, const unsigned char* start) {
  bool ok = false;
  if (ctx == nullptr || y == nullptr || ctx->hash == nullptr || ctx->key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    gosts_err(GOSTS_F_GOSTS_VERIFY_INIT, GOSTS_R_INVALID_DOMAIN_PARAMETERS);
  } else if (GOSTS_verify_check()) {
    // Both objects are emptied before loading, so a context used before carries no hash state or
    // key over into the new verification.
    GOSTH_clean(ctx->hash);
    GOSTS_clean(ctx->key);
    const unsigned char* sbox = nullptr;
    // The key is loaded before the S-box is looked up; a failure of either leaves ok false and the
    // hash uninitialised.
    if (key_with(ctx->key, id, y) && (sbox = GOSTH_nid2sbox(hash_id)) != nullptr) {
      uint32_t words[8];
      // Without a start value the words stay unset and are not read, because GOSTH_init then
      // receives a null pointer.
      if (start != nullptr) load_start(start, words);
      ok = GOSTH_init(ctx->hash, start != nullptr ? words : nullptr, sbox) == 1;
      secure_zero(words, sizeof words);
    }
  }
  if (ok) return 1;
  // The bad-argument branch also arrives here, so it queues two entries, while the other failures
  // add just this one on top of what the lower calls reported.
  ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
  gosts_err(GOSTS_F_GOSTS_VERIFY_INIT, GOSTS_R_GOSTS_LIB);
  return 0;
}

int GOSTS_update(GOSTS_SIGN* ctx, const unsigned char* data, int len) {
  // A length of 0 counts as a bad argument, so a caller with an empty piece of data has to skip
  // the call.
  if (ctx == nullptr || data == nullptr || len < 1 || ctx->hash == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  return GOSTH_update(ctx->hash, data, len);
}

int GOSTS_verify_final(GOSTS_SIGN* ctx, const unsigned char* sig, int siglen) {
  if (ctx == nullptr || sig == nullptr || ctx->hash == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    gosts_err(GOSTS_F_GOSTS_VERIFY_FINAL, GOSTS_R_INVALID_DOMAIN_PARAMETERS);
    ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
    return 0;
  }
  int ok = 0;
  if (GOSTS_verify_check()) {
    unsigned char dgst[kDigestLen];
    // The digest goes on to verification only if the hash delivers its full 32 bytes; any other
    // result counts as a failed verification.
    if (GOSTH_final(ctx->hash, dgst) == kDigestLen) {
      // Form 0 means a raw signature that is split in the middle: with siglen 64, r is the first
      // 32 bytes and s the last 32.
      ok = GOSTS_verify(0, ctx->key, dgst, kDigestLen, sig, siglen);
      if (!ok) gosts_err(GOSTS_F_GOSTS_VERIFY_FINAL, GOSTS_R_GOSTS_LIB);
    }
    secure_zero(dgst, sizeof dgst);
  }
  if (!ok) ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
  return ok;
}

// The digest carries no length argument; exactly 32 bytes are read from dgst. The key is temporary
// and freed on success and failure alike.
int GOSTS_verify_digest(int id, const unsigned char* y, const unsigned char* dgst, const unsigned char* sig,
                        int siglen) {
  if (y == nullptr || dgst == nullptr || sig == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    gosts_err(GOSTS_F_GOSTS_VERIFY_DIGEST, GOSTS_R_INVALID_DOMAIN_PARAMETERS);
    ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
    return 0;
  }
  int ok = 0;
  if (GOSTS_verify_check()) {
    GOSTS* key = GOSTS_new();
    if (key != nullptr && key_with(key, id, y)) ok = GOSTS_verify(0, key, dgst, kDigestLen, sig, siglen);
    GOSTS_free(key);
  }
  if (ok) return 1;
  ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
  gosts_err(GOSTS_F_GOSTS_VERIFY_DIGEST, GOSTS_R_GOSTS_LIB);
  return 0;
}

int GOSTS_generate_public_key(PSE* pse, int id, const unsigned char* opaque, unsigned char* y) {
  if (pse == nullptr || opaque == nullptr || y == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    gosts_err(GOSTS_F_GOSTS_GENERATE_PUBLIC_KEY, GOSTS_R_INVALID_DOMAIN_PARAMETERS);
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    return 0;
  }
  int ok = 0;
  if (GOSTS_DH_check()) {
    GOSTS* key = GOSTS_new();
    unsigned char out[kYLen];
    // The 36 input bytes split into x (bytes 0 to 31) and the check value (bytes 32 to 35). Order
    // matters in this chain: both parts must be in the key before R3410_decrypt_opaque opens them
    // with the PSE, and that must succeed before the public value is computed. The bit count is
    // tested before y is written, so that it fits the 128-byte buffer.
    if (key != nullptr && GOSTS_nid2params(key, id) == 1 && replace(&key->x, opaque, kOpaqueLen - 4) &&
        replace(&key->check, opaque + kOpaqueLen - 4, 4) && R3410_decrypt_opaque(key, pse) == 1 &&
        R3410_generate_pubkey(key) == 1 && BN_mask(key->x) && BN_num_bits(key->y) <= 8 * kYLen &&
        BN_bn2bin_n(key->y, out, kYLen) > 0) {
      // The output is written only once the whole value is known.
      std::memcpy(y, out, kYLen);
      ok = 1;
    }
    // Runs on failure as well, when the buffer may hold part of a result.
    secure_zero(out, sizeof out);
    GOSTS_free(key);
  }
  if (ok) return 1;
  ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
  gosts_err(GOSTS_F_GOSTS_GENERATE_PUBLIC_KEY, GOSTS_R_GOSTS_LIB);
  return 0;
}

int GOSTS_nid2params(GOSTS* key, int id) {
  if (key == nullptr) return 0;
  Set s;
  // Id 2 is refused here because its set has no q, which a signature key needs.
  if (!set_of(id, false, true, &s)) {
    ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
    return 0;
  }
  return replace(&key->p, s.p, kYLen) && replace(&key->q, s.q, 32) && replace(&key->a, s.a, kYLen) ? 1 : 0;
}

int DH_nid2params(DH* dh, int id) {
  if (dh == nullptr) return 0;
  Set s;
  // Accepts id 2 but not the test set, the reverse of GOSTS_nid2params.
  if (!set_of(id, true, false, &s)) {
    ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
    return 0;
  }
  if (!replace(&dh->p, s.p, kYLen) || !replace(&dh->g, s.a, kYLen)) return 0;
  // The DH set comes without q. An older q has to go, or the object would pair it with a p it does
  // not belong to.
  if (s.q == nullptr) {
    BN_clear_free(dh->q);
    dh->q = nullptr;
    return 1;
  }
  return replace(&dh->q, s.q, 32) ? 1 : 0;
}

void GOSTS_DH_free(DH* dh) { DH_free(dh); }

// Each of these takes any arguments and ignores them all, output pointers included, so a caller's
// buffers stay unchanged.
int GOSTS_sign_init(...) { return stub(GOSTS_F_GOSTS_SIGN_INIT); }
int GOSTS_sign_final(...) { return stub(GOSTS_F_GOSTS_SIGN_FINAL); }
int GOSTS_sign_digest(...) { return stub(GOSTS_F_GOSTS_SIGN_DIGEST); }
// Reports under the same function code as GOSTS_generate_public_key, so the error queue alone does
// not tell the two apart.
int GOSTS_generate_key(...) { return stub(GOSTS_F_GOSTS_GENERATE_PUBLIC_KEY); }
int GOSTS_DH_new(...) { return stub(GOSTS_F_GOSTS_DH_NEW); }
int GOSTS_DH_generate_key(...) { return stub(GOSTS_F_GOSTS_DH_GENERATE_KEY); }
int GOSTS_DH_compute_key(...) { return stub(GOSTS_F_GOSTS_DH_COMPUTE_KEY); }
int GOSTS_DH_compute_shared_secret(...) { return stub(GOSTS_F_GOSTS_DH_COMPUTE_KEY); }
int GOSTS_DH_get_secret_key(...) { return stub(GOSTS_F_GOSTS_DH_GET_SECRET_KEY); }
int GOSTS_EG_generate_key(...) { return stub(GOSTS_F_GOSTS_EG_GENERATE_KEY); }
int GOSTS_EG_compute_key(...) { return stub(GOSTS_F_GOSTS_EG_COMPUTE_KEY); }
int GOSTS_EG_compute_shared_secret(...) { return stub(GOSTS_F_GOSTS_EG_COMPUTE_KEY); }

}  // namespace vorna
