/*
 * Runs complete GOST elliptic-curve operations on top of the lower-level key, curve and hash
 * calls: making keys, signing and verifying, and agreeing on a shared secret. The one-shot calls
 * build a temporary key from a curve index, load the wrapped private number or the public octets
 * into it, do the work and free it. The streaming calls keep key and hash in an ECGOST_SIGN, so an
 * init has to precede the updates and the final. Key agreement keeps its state in the ECDH: the
 * pair is set first, and the computed secret stays there for deriving a cipher key.
 */
#include "publickey/ecgost_proc.hpp"

#include <cstring>
#include <new>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/mem.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// An absent required argument: last error 1 and (func, 100).
int bad_args(int func) {
  ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
  err(func, ECGOST_R_INVALID_PARAMETERS);
  return 0;
}

// Null for an unlisted index. ECGOST_init turns that into the unknown-parameter-set error, while
// ECGOST_verify_init treats it as a bad argument.
const ECURVE_PARAMS* index_record(int index) {
  switch (index) {
    case 11: return ECGOST_get_secp256r1();
    case 12: return ECGOST_get_cp256a();
    case 13: return ECGOST_get_cp256b();
    case 14: return ECGOST_get_cp256c();
    case 15: return ECGOST_get_cp256xa();
    case 16: return ECGOST_get_cp256xb();
    case 17: return ECGOST_get_gost256test();
    case 42: return ECGOST_get_gost3410_2012_512_paramSetA();
    case 43: return ECGOST_get_gost3410_2012_512_paramSetB();
    default: return nullptr;
  }
}

// The blob's 32-byte value field fits the 256-bit sets only.
bool blob_index(int index) { return index_record(index) != nullptr && index != 42 && index != 43; }

// A new key on the index's curve (the curve made for it is released).
ECGOST* key_on_index(int index) {
  ECURVE* c = ECGOST_init(index);
  if (c == nullptr) return nullptr;
  ECGOST* k = ECGOST_new(c);
  // Released here whether or not ECGOST_new succeeded, so a failed key does not leak the curve.
  ECURVE_free(c);
  return k;
}

int put_out(const unsigned char* src, int n, unsigned char* out, int* len) {
  // Evaluated before *len is overwritten, because until then it holds the caller's capacity. With
  // n = 64 and *len = 32 nothing is copied, *len becomes 64 and the result is 0.
  const bool fits = out != nullptr && *len >= n;
  if (fits) std::memcpy(out, src, static_cast<size_t>(n));
  *len = n;
  return fits ? 1 : 0;
}

// The point's octets by the output rule.
int put_point(ECPOINT* q, int flags, unsigned char* out, int* len) {
  unsigned char* buf = nullptr;
  const int n = ECPOINT_point2bin(q, &buf, (flags & ECGOST_FLAG_COMPRESSED) != 0);
  // No octets means *len stays as the caller set it, so this failure reports no size.
  if (n <= 0) return 0;
  const int r = put_out(buf, n, out, len);
  CRYPTO_free(buf);
  return r;
}

// Octets from the caller carry no length: it follows from the form byte.
ECPOINT* point_from(const unsigned char* in, ECURVE* curve) {
  const long L = ecurve_field_len(curve);
  // With a 32-byte field the lead byte 0 gives 1 octet, 4 gives 65, and 2 or 3 give 33; any other
  // lead byte is refused. The caller's buffer must really hold that many bytes, since nothing here
  // can check it.
  const long n = in[0] == 0 ? 1 : in[0] == 4 ? 1 + 2 * L : (in[0] == 2 || in[0] == 3) ? 1 + L : 0;
  if (n == 0) return nullptr;
  return ECPOINT_bin2point(nullptr, in, n, curve);
}

// Reads n big-endian bytes into *r. The mark and pop around the conversion drop whatever OpenSSL
// queued in between, so only this library's own errors remain.
bool bn_set(BIGNUM** r, const unsigned char* in, int n) {
  ::ERR_set_mark();
  BnOsslPtr b(::BN_bin2bn(in, n, nullptr));
  ::ERR_pop_to_mark();
  if (b == nullptr) return false;
  // An existing number is reused and a missing one created. If the conversion below then fails,
  // the new number stays in *r and is freed with its owner.
  if (*r == nullptr && (*r = BN_new()) == nullptr) return false;
  return bn_from_openssl(*r, b.get()) == 1;
}

// The blob unwrapped with the PSE into the key's masked private number.
bool load_blob(ECGOST* k, PSE* pse, const unsigned char* blob) {
  // The old number goes first so that bn_set creates a fresh one. Until ECGOST_decrypt_opaque
  // succeeds, k->d holds the wrapped value from bytes 0-31 and not a usable private number.
  BN_clear_free(k->d);
  k->d = nullptr;
  if (!bn_set(&k->d, blob, 32) || !bn_set(&k->check, blob + 32, 4)) return false;
  return ECGOST_decrypt_opaque(k, pse) == 1;
}

}  // namespace

ECURVE* ECGOST_init(int index) {
  const ECURVE_PARAMS* rec = index_record(index);
  if (rec == nullptr) {
    ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
    return nullptr;
  }
  return ECURVE_init_ex(rec, 1);
}

ECURVE* ECGOST_ecurve_init(const ECURVE_PARAMS* params) { return ECURVE_init(params); }
ECURVE* ECGOST_ecurve_init_ex(const ECURVE_PARAMS* params, int type) { return ECURVE_init_ex(params, type); }
void ECGOST_ecurve_close(ECURVE* curve) { ECURVE_close(curve); }

// ---- Key pairs ----

int ECGOST_generate_key(PSE* pse, int index, unsigned char* blob, unsigned char* pub, int* len, int flags) {
  // A null pub is let through: put_point then fails but leaves the needed size in *len.
  if (pse == nullptr || blob == nullptr || len == nullptr) return bad_args(ECGOST_F_ECGOST_GENERATE_KEY);
  ECGOST* k = blob_index(index) ? key_on_index(index) : nullptr;
  // A refused index skips key_on_index, so the error is set here. This also covers 42 and 43,
  // which ECGOST_init itself would accept.
  if (!blob_index(index)) ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
  // The order matters: the pair is generated, then d is wrapped, and only then are the widths
  // tested, so the limits of 256 and 32 bits apply to the wrapped values that go into the 32-byte
  // and 4-byte fields.
  bool ok = k != nullptr && ECGOST_DH_check(nullptr) && ECGOST_key_pair_generation(k) &&
            ECGOST_encrypt_opaque(k, pse) && BN_num_bits(k->d) <= 256 && BN_num_bits(k->check) <= 32;
  if (ok) {
    BN_bn2bin_n(k->d, blob, 32);
    BN_bn2bin_n(k->check, blob + 32, 4);
    ok = put_point(k->Q, flags, pub, len) == 1;
  }
  ECGOST_free(k);
  if (!ok) {
    // The blob is wiped even when only the public point did not fit. Asking for the length with a
    // null pub therefore discards the new pair, and the retry generates a different one.
    std::memset(blob, 0, ECGOST_BLOB_LEN);
    err(ECGOST_F_ECGOST_GENERATE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

// On failure the caller's blob, the only copy of the wrapped key, is kept.
int ECGOST_generate_public_key(PSE* pse, int index, unsigned char* blob, unsigned char* pub, int* len, int flags) {
  if (pse == nullptr || blob == nullptr || len == nullptr) return bad_args(ECGOST_F_ECGOST_GENERATE_KEY);
  ECGOST* k = blob_index(index) ? key_on_index(index) : nullptr;
  if (!blob_index(index)) ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
  // Q is recomputed from the unwrapped private number. A short pub buffer loses nothing here, so a
  // first call may be used just to learn the length.
  const bool ok = k != nullptr && ECGOST_DH_check(nullptr) && load_blob(k, pse, blob) && ECGOST_generate_pubkey(k) &&
                  put_point(k->Q, flags, pub, len) == 1;
  ECGOST_free(k);
  if (!ok) {
    err(ECGOST_F_ECGOST_GENERATE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

// ---- Signatures over a digest ----

int ECGOST_sign_digest(PSE* pse, int index, const unsigned char* blob, const unsigned char* dgst, unsigned char* sig,
                       int* siglen) {
  // sig may be null: the digest is still signed, *siglen receives the size and the call returns 0.
  if (pse == nullptr || blob == nullptr || dgst == nullptr || siglen == nullptr)
    return bad_args(ECGOST_F_ECGOST_SIGN_DIGEST);
  ECGOST* k = blob_index(index) ? key_on_index(index) : nullptr;
  if (!blob_index(index)) ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
  // ECGOST_check runs before the blob is unwrapped, so a failed check never brings the private
  // number into memory.
  bool ok = k != nullptr && ECGOST_check(k) && load_blob(k, pse, blob);
  if (ok) {
    unsigned char out[128];
    unsigned int n = 0;
    // The digest is read as exactly 32 bytes, whatever the caller's buffer holds.
    ok = ECGOST_sign(0, k, dgst, 32, out, &n) == 1 && n > 0;
    if (!ok) err(ECGOST_F_ECGOST_SIGN_DIGEST, ERR_R_INTERNAL_ERROR);
    ok = ok && put_out(out, static_cast<int>(n), sig, siglen) == 1;
  }
  ECGOST_free(k);
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_SIGNING);
    err(ECGOST_F_ECGOST_SIGN_DIGEST, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

int ECGOST_verify_digest(int index, const unsigned char* pub, const unsigned char* dgst, const unsigned char* sig,
                         int len) {
  // No blob is involved, so the 512-bit sets 42 and 43 are accepted too. A signature that does not
  // match and an internal failure both return 0.
  if (pub == nullptr || dgst == nullptr || sig == nullptr) return bad_args(ECGOST_F_ECGOST_VERIFY_DIGEST);
  ECGOST* k = key_on_index(index);
  bool ok = k != nullptr && ECGOST_check_verify(k);
  if (ok) {
    // The key owns its point, so the one it may already have is released before the caller's
    // public point takes its place.
    ECPOINT_free(k->Q);
    k->Q = point_from(pub, k->curve);
    ok = k->Q != nullptr && ECGOST_verify(0, k, dgst, 32, sig, len) == 1;
  }
  ECGOST_free(k);
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
    err(ECGOST_F_ECGOST_VERIFY_DIGEST, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

// ---- Streaming signatures ----

ECGOST_SIGN* ECGOST_SIGN_new() {
  auto* c = static_cast<ECGOST_SIGN*>(CRYPTO_malloc(sizeof(ECGOST_SIGN)));
  if (c == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    err(ECGOST_F_ECGOST_SIGN_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!HVXLIB_check_ram(c, static_cast<int>(sizeof *c))) {
    // Neither member is set yet, so only the bare structure is released; ECGOST_SIGN_free would
    // read uninitialised pointers.
    CRYPTO_free(c);
    return nullptr;
  }
  // A null key marks a context without a successful curve setup, and both final calls refuse it.
  c->key = nullptr;
  c->hash = GOSTH_new();
  if (c->hash == nullptr) {
    CRYPTO_free(c);
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    err(ECGOST_F_ECGOST_SIGN_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return c;
}

// Resets the hash and the key in place and keeps the context allocated; the next init replaces the
// key object.
void ECGOST_SIGN_clean(ECGOST_SIGN* ctx) {
  if (ctx == nullptr) return;
  GOSTH_clean(ctx->hash);
  ECGOST_clean(ctx->key);
}

void ECGOST_SIGN_free(ECGOST_SIGN* ctx) {
  if (ctx == nullptr) return;
  GOSTH_free(ctx->hash);
  ECGOST_free(ctx->key);
  CRYPTO_free(ctx);
}

namespace {

// Cleans the context, looks the S-box up and puts a new key on the index's
// curve; false when the id or the index is unknown.
bool start_context(ECGOST_SIGN* ctx, int index, int sbox_id, const unsigned char** sbox) {
  GOSTH_clean(ctx->hash);
  ECGOST_free(ctx->key);
  // Cleared at once, because a failed S-box lookup returns before a new key is set and would
  // otherwise leave a dangling pointer for the next init or free.
  ctx->key = nullptr;
  *sbox = GOSTH_nid2sbox(sbox_id);
  if (*sbox == nullptr) return false;
  ctx->key = key_on_index(index);
  return ctx->key != nullptr;
}

}  // namespace

int ECGOST_sign_init(ECGOST_SIGN* ctx, PSE* pse, int index, const unsigned char* blob, int sbox_id,
                     const uint32_t* start, int flags) {
  if (ctx == nullptr || pse == nullptr || blob == nullptr || !blob_index(index)) {
    // With all three pointers present only the index can have been refused, which selects the
    // error.
    if (ctx != nullptr && pse != nullptr && blob != nullptr) ERR_set_last_error(LAST_ERROR_UNKNOWN_PARAMSET);
    else ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    err(ECGOST_F_ECGOST_SIGN_INIT, ECGOST_R_INVALID_PARAMETERS);
    return 0;
  }
  const unsigned char* sbox = nullptr;
  // Evaluated left to right: start_context creates the key and fills sbox, the key is checked and
  // loaded, and the hash is started last with that S-box.
  bool ok = start_context(ctx, index, sbox_id, &sbox) && ECGOST_check(ctx->key) && load_blob(ctx->key, pse, blob) &&
            GOSTH_init(ctx->hash, start, sbox) == 1;
  // With the flag set the nonce work is done now instead of in ECGOST_sign_final, and a failure
  // fails the whole init.
  if (ok && (flags & ECGOST_FLAG_PRECOMPUTE_NONCE)) ok = ECGOST_sign_setup(ctx->key, nullptr, 0, nullptr) == 1;
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_SIGNING);
    err(ECGOST_F_ECGOST_SIGN_INIT, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

int ECGOST_update(ECGOST_SIGN* ctx, const void* data, int len) {
  // An empty piece is an error here, not a no-op, so callers must skip zero-length data
  // themselves.
  if (ctx == nullptr || data == nullptr || len < 1) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  // GOSTH_update reports the number of bytes taken; anything short of len counts as failure.
  return GOSTH_update(ctx->hash, data, len) == len ? 1 : 0;
}

int ECGOST_sign_final(ECGOST_SIGN* ctx, unsigned char* sig, int* siglen) {
  // Unlike in ECGOST_sign_digest, sig must be present. The hash is already finished when put_out
  // finds a buffer too short, so size it beforehand: 64 bytes for r and s of 32 bytes each.
  if (ctx == nullptr || sig == nullptr || siglen == nullptr || ctx->key == nullptr)
    return bad_args(ECGOST_F_ECGOST_SIGN_FINAL);
  unsigned char dg[32];
  unsigned char out[128];
  unsigned int n = 0;
  int reason = ECGOST_R_ECGOST_LIB;
  bool ok = ECGOST_check(ctx->key) && GOSTH_final(ctx->hash, dg) == 32;
  // A failure of the signing step itself is reported as an internal error; a failed check, hash or
  // copy keeps the general reason.
  if (ok && !(ECGOST_sign(0, ctx->key, dg, 32, out, &n) == 1 && n > 0)) {
    ok = false;
    reason = ERR_R_INTERNAL_ERROR;
  }
  ok = ok && put_out(out, static_cast<int>(n), sig, siglen) == 1;
  ::OPENSSL_cleanse(dg, sizeof dg);
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_SIGNING);
    err(ECGOST_F_ECGOST_SIGN_FINAL, reason);
    return 0;
  }
  return 1;
}

int ECGOST_verify_init(ECGOST_SIGN* ctx, int index, const unsigned char* pub, int sbox_id, const uint32_t* start) {
  // An unknown index is reported as a bad argument here, whereas ECGOST_sign_init reports an
  // unknown parameter set.
  if (ctx == nullptr || pub == nullptr || index_record(index) == nullptr) return bad_args(ECGOST_F_ECGOST_VERIFY_INIT);
  const unsigned char* sbox = nullptr;
  bool ok = start_context(ctx, index, sbox_id, &sbox) && ECGOST_check_verify(ctx->key);
  if (ok) {
    // The public point is put in before the hash starts, so malformed octets fail the init and not
    // the later final.
    ECPOINT_free(ctx->key->Q);
    ctx->key->Q = point_from(pub, ctx->key->curve);
    ok = ctx->key->Q != nullptr && GOSTH_init(ctx->hash, start, sbox) == 1;
  }
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
    err(ECGOST_F_ECGOST_VERIFY_INIT, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

int ECGOST_verify_final(ECGOST_SIGN* ctx, const unsigned char* sig, int len) {
  if (ctx == nullptr || sig == nullptr || ctx->key == nullptr) return bad_args(ECGOST_F_ECGOST_VERIFY_FINAL);
  unsigned char dg[32];
  // The key is checked first, then the hash must yield its full 32 bytes before the signature is
  // compared. A mismatch is not told apart from the other failures.
  const bool ok = ECGOST_check_verify(ctx->key) && GOSTH_final(ctx->hash, dg) == 32 &&
                  ECGOST_verify(0, ctx->key, dg, 32, sig, len) == 1;
  ::OPENSSL_cleanse(dg, sizeof dg);
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_VERIFICATION);
    err(ECGOST_F_ECGOST_VERIFY_FINAL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

// ---- Key agreement ----

ECDH* ECGOST_DH_new(int index) {
  // The check without an object comes first; if it fails, no curve is built and the call ends in
  // the error branch below.
  ECURVE* c = ECGOST_DH_check(nullptr) ? ECGOST_init(index) : nullptr;
  ECDH* e = c != nullptr ? ECDH_new(c, 2) : nullptr;
  ECURVE_free(c);
  if (e == nullptr) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_INIT, ECGOST_R_ECGOST_LIB);
  }
  return e;
}

void ECGOST_DH_free(ECDH* ecdh) { ECDH_free(ecdh); }

int ECGOST_DH_generate_key(ECDH* ecdh, PSE* pse, const unsigned char* blob, const unsigned char* pub,
                           unsigned char* out, int* len, int flags) {
  if (ecdh == nullptr || len == nullptr) return bad_args(ECGOST_F_ECGOST_DH_GENERATE_KEY);
  bool ok = ECGOST_DH_check(ecdh) == 1;
  if (ok) {
    // The old pair and the old secret are dropped together, so a secret from an earlier agreement
    // cannot outlive its key. If the check failed, the object is left as it was.
    BN_clear_free(ecdh->d);
    ecdh->d = nullptr;
    ECPOINT_free(ecdh->Q);
    ecdh->Q = nullptr;
    BN_clear_free(ecdh->secret);
    ecdh->secret = nullptr;
  }
  // Both blob and pub are needed for an import; with only one of them the fields stay cleared and
  // a new pair is generated.
  if (ok && blob != nullptr && pub != nullptr) {  // an existing pair is imported
    if (pse != nullptr) {
      ECGOST* k = ECGOST_new(ecdh->curve);
      ok = k != nullptr && load_blob(k, pse, blob);
      // The swap hands the unwrapped number to the ECDH and leaves null in k, so freeing k does
      // not destroy it.
      if (ok) std::swap(ecdh->d, k->d);
      ECGOST_free(k);
    } else {
      // Without a key store the first 32 bytes are taken as the clear private number and masked at
      // once; the 4 check bytes are not read.
      ok = bn_set(&ecdh->d, blob, 32) && BN_mask(ecdh->d);
    }
    if (ok) ok = (ecdh->Q = point_from(pub, ecdh->curve)) != nullptr;
  }
  // ECDH_generate_key runs in both cases, on cleared fields or on the imported pair, before the
  // public point is written out.
  ok = ok && ECDH_generate_key(ecdh) == 1 && put_point(ecdh->Q, flags, out, len) == 1;
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

namespace {

// The result stays masked in ecdh->secret; the peer's point is only temporary and is freed on
// success and failure alike.
bool shared_secret(ECDH* ecdh, const unsigned char* peer) {
  if (!ECGOST_DH_check(ecdh)) return false;
  ECPOINT* w = point_from(peer, ecdh->curve);
  const bool ok = w != nullptr && ECDH_compute_key(w, ecdh) == 1 && ecdh->secret != nullptr && BN_mask(ecdh->secret);
  ECPOINT_free(w);
  return ok;
}

// The secret's clear bytes, big-endian in their minimal length; 0 for none
// or a zero secret.
int secret_bytes(const ECDH* ecdh, unsigned char* buf, int max) {
  if (ecdh->secret == nullptr) return 0;
  BnOsslPtr s(bn_to_openssl(ecdh->secret, true));
  if (s == nullptr || ::BN_is_zero(s.get())) return 0;
  // Rounds bits up to bytes: 250 bits give 32 bytes, but 248 bits give 31, so the length can fall
  // below the field size.
  const int n = (::BN_num_bits(s.get()) + 7) / 8;
  if (n > max) return 0;
  ::BN_bn2bin(s.get(), buf);
  return n;
}

}  // namespace

// Hands out nothing: the secret remains in the ECDH, ready for ECGOST_DH_get_secret_key.
int ECGOST_DH_compute_shared_secret(ECDH* ecdh, const unsigned char* peer) {
  if (ecdh == nullptr || peer == nullptr) return bad_args(ECGOST_F_ECGOST_DH_COMPUTE_KEY);
  if (!shared_secret(ecdh, peer)) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

int ECGOST_DH_compute_key(ECDH* ecdh, const unsigned char* peer, unsigned char* out, int* len) {
  if (ecdh == nullptr || peer == nullptr || len == nullptr) return bad_args(ECGOST_F_ECGOST_DH_COMPUTE_KEY);
  int reason = ECGOST_R_ECGOST_LIB;
  bool ok = shared_secret(ecdh, peer);
  unsigned char buf[128];
  int n = 0;
  // A length of 0 stands for no secret, a zero one, or one that does not fit, and each fails the
  // call as an internal error.
  if (ok && (n = secret_bytes(ecdh, buf, sizeof buf)) == 0) {
    ok = false;
    reason = ERR_R_INTERNAL_ERROR;
  }
  ok = ok && put_out(buf, n, out, len) == 1;
  ::OPENSSL_cleanse(buf, sizeof buf);
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_DH_COMPUTE_KEY, reason);
    return 0;
  }
  return 1;
}

// Needs an earlier successful secret computation on the same ECDH. The secret's minimal big-endian
// bytes are hashed and the 32-byte digest becomes the key, which the caller must free.
GOSTE_KEY* ECGOST_DH_get_secret_key(ECDH* ecdh, int sbox_id) {
  if (ecdh == nullptr || ecdh->secret == nullptr) {
    bad_args(ECGOST_F_ECGOST_DH_GET_SECRET_KEY);
    return nullptr;
  }
  unsigned char buf[128];
  unsigned char dg[32];
  const int n = secret_bytes(ecdh, buf, sizeof buf);
  GOSTE_KEY* key = nullptr;
  if (n > 0) {
    // An unknown id leaves last error 13 and takes the default hash S-box.
    const unsigned char* sbox = GOSTH_nid2sbox(sbox_id);
    if (GOSTH(buf, static_cast<uint32_t>(n), nullptr, sbox, dg) != nullptr) {
      key = GOSTE_KEY_new();
      if (key == nullptr) {
        err(ECGOST_F_ECGOST_DH_GET_SECRET_KEY, ERR_R_MALLOC_FAILURE);
      } else if (!GOSTE_KEY_init(key, dg)) {
        GOSTE_KEY_free(key);
        key = nullptr;
      }
    }
  }
  ::OPENSSL_cleanse(buf, sizeof buf);
  ::OPENSSL_cleanse(dg, sizeof dg);
  // Reached by every failure after the argument test, so a failed allocation leaves two entries in
  // the queue.
  if (key == nullptr) err(ECGOST_F_ECGOST_DH_GET_SECRET_KEY, ERR_R_INTERNAL_ERROR);
  return key;
}

// Two fresh pairs on index 17 must arrive at the same secret. An uncompressed point takes 1 + 2 *
// 32 = 65 bytes; the lengths are compared before the bytes because a secret may be shorter than
// 32.
int ECGOST_DH_test() {
  ECDH* a = ECGOST_DH_new(17);
  ECDH* b = ECGOST_DH_new(17);
  unsigned char pa[65], pb[65], sa[32], sb[32];
  int la = 65, lb = 65, na = 32, nb = 32;
  const bool ok = a != nullptr && b != nullptr && ECGOST_DH_generate_key(a, nullptr, nullptr, nullptr, pa, &la, 0) &&
                  ECGOST_DH_generate_key(b, nullptr, nullptr, nullptr, pb, &lb, 0) &&
                  ECGOST_DH_compute_key(a, pb, sa, &na) && ECGOST_DH_compute_key(b, pa, sb, &nb) && na == nb &&
                  std::memcmp(sa, sb, static_cast<size_t>(na)) == 0;
  ::OPENSSL_cleanse(sa, sizeof sa);
  ::OPENSSL_cleanse(sb, sizeof sb);
  ECDH_free(a);
  ECDH_free(b);
  return ok ? 1 : 0;
}

}  // namespace vorna
