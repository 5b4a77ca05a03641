// The elliptic-curve GOST key: creation, reference counting, generation of a
// key pair, the public point from the private number, and the wrapped form
// of the private number under a key store's key-encryption key.
#include <cstring>
#include <new>
#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/mask_bn.hpp"
#include "core/rand.hpp"
#include "publickey/ecgost.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// Sets r from n big-endian bytes without passing the value through libcrypto.
int bn_set_bytes(BIGNUM* r, const unsigned char* in, int n) {
  // One word more than n / 8 covers a partial last word: 4 bytes need one word, while 32 bytes get
  // five with the top one zero.
  const int words = n / 8 + 1;
  std::vector<uint64_t> w(static_cast<size_t>(words), 0);
  // Byte i counted from the end goes to word i / 8 at bit 8 * (i % 8), so the last input byte
  // becomes the lowest.
  for (int i = 0; i < n; i++) w[static_cast<size_t>(i / 8)] |= static_cast<uint64_t>(in[n - 1 - i]) << (8 * (i % 8));
  int ok = ec_bn_set_words(r, w.data(), words);
  std::memset(w.data(), 0, w.size() * 8);
  return ok;
}

ECGOST* key_alloc() {
  auto* k = new (std::nothrow) ECGOST{};
  if (k != nullptr) k->references = 1;
  return k;
}

void new_fail() {
  ERR_set_last_error(LAST_ERROR_NO_MEMORY);
  err(ECGOST_F_ECGOST_NEW, ERR_R_MALLOC_FAILURE);
  err(ECGOST_F_ECGOST_NEW, ECGOST_R_ECGOST_LIB);
}

void bn_drop(BIGNUM** b) {
  BN_clear_free(*b);
  *b = nullptr;
}

}  // namespace

// Octets of the order, rounded up: 32 for a 256-bit q. It returns 0 without a curve or order,
// which the wrapping code treats as a failure.
int ecgost_order_len(const ECURVE* c) {
  return c != nullptr && c->q != nullptr ? (BN_num_bits(c->q) + 7) / 8 : 0;
}

int ecgost_rand_range(BIGNUM* out, const BIGNUM* q_in) {
  const int bits = BN_num_bits(q_in);
  // Below two bits q is 0 or 1 and the range [1, q - 1] is empty.
  if (out == nullptr || bits < 2 || q_in->neg) return 0;
  // The comparison below reads q's words directly, so a masked q has to be opened into a copy
  // first.
  BIGNUM* plain = (q_in->flags & BN_FLG_MASKED) ? BN_unmask(q_in) : nullptr;
  if ((q_in->flags & BN_FLG_MASKED) && plain == nullptr) return 0;
  const BIGNUM* q = plain != nullptr ? plain : q_in;
  const int n = (bits + 7) / 8, words = (n + 7) / 8;
  // Rejection of bits(q)-bit draws: uniform in [1, q - 1] at any q. A draw
  // holds enough candidates that all are refused at most once in 16 on
  // average (q's leading bits give the share refused), so that one call
  // to the generator usually serves.
  double refused = 1.0;
  {
    const uint64_t top = q->d[words - 1];
    // Aligns the 32 leading bits of q. For 256 bits the shift is 32 and the top word suffices; for
    // 200 bits it is -24, so the 8 bits in the top word are joined by 24 from the word below.
    const int shift = bits - 64 * (words - 1) - 32;
    uint64_t lead32 = shift >= 0 ? top >> shift : (top << -shift) | (words > 1 ? q->d[words - 2] >> (64 + shift) : 0);
    // The share refused is about 1 - q / 2^bits: near 0 when q is just below a power of two, near
    // one half when it is just above one.
    refused = 1.0 - static_cast<double>(lead32 & 0xFFFFFFFFu) / 4294967296.0;
  }
  int batch = 1;
  // With half the draws refused, the product runs 0.5, 0.25, 0.125, 0.0625 and stops at a batch of
  // 4. A q close to 2^bits needs one candidate; 8 is the limit.
  for (double all = refused; all > 1.0 / 16 && batch < 8; all *= refused) batch++;
  std::vector<unsigned char> buf(static_cast<size_t>(n) * batch);
  std::vector<uint64_t> w(static_cast<size_t>(words));
  // Clears the bits above q's length: a 253-bit q takes 32 bytes and the mask is 0x1F.
  const unsigned char topmask = static_cast<unsigned char>(0xFF >> (8 * n - bits));
  int ok = 0;
  for (int tries = 0; tries < 1000 && !ok; tries++) {
    // A generator failure ends the loop at once and returns 0, as does running out of tries.
    if (RAND_bytes(buf.data(), n * batch) != n * batch) break;
    for (int b = 0; b < batch && !ok; b++) {
      unsigned char* cand = buf.data() + static_cast<size_t>(n) * b;
      cand[0] &= topmask;
      // Little-endian words, then cand - q: a borrow out means cand < q.
      uint64_t any = 0, borrow = 0;
      for (int i = 0; i < words; i++) {
        uint64_t v = 0;
        for (int j = 0; j < 8 && 8 * i + j < n; j++) v |= static_cast<uint64_t>(cand[n - 1 - 8 * i - j]) << (8 * j);
        w[static_cast<size_t>(i)] = v;
        any |= v;
        const uint64_t qi = i < q->top ? q->d[i] : 0;
        const unsigned __int128 d = static_cast<unsigned __int128>(v) - qi - borrow;
        borrow = static_cast<uint64_t>(d >> 64) & 1;
      }
      // The comparison leaks only whether a draw was refused.
      if (any != 0 && borrow != 0) ok = ec_bn_set_words(out, w.data(), words);
    }
  }
  ::OPENSSL_cleanse(buf.data(), buf.size());
  ::OPENSSL_cleanse(w.data(), w.size() * sizeof(uint64_t));
  BN_free(plain);
  return ok;
}

// Makes a key on the given curve, sharing it by reference, or on the default one when curve is
// null. Until real values are set, d is a fresh number and Q is the point at infinity.
ECGOST* ECGOST_new(ECURVE* curve) {
  ECGOST* k = key_alloc();
  if (k == nullptr) {
    new_fail();
    return nullptr;
  }
  if (curve != nullptr) {
    CRYPTO_add(&curve->references, 1, CRYPTO_LOCK_ECGOST);
    k->curve = curve;
  } else {
    k->curve = ECURVE_init(nullptr);
  }
  k->d = BN_new();
  k->Q = k->curve != nullptr ? ECPOINT_new(k->curve) : nullptr;
  k->sign_nid = ECGOST_DEFAULT_SIGN_NID;
  k->hash_nid = ECGOST_DEFAULT_HASH_NID;
  // All allocations are checked together; ECGOST_free copes with whichever of them are missing.
  if (k->curve == nullptr || k->d == nullptr || k->Q == nullptr || !ECPOINT_set_infinity(k->Q)) {
    ECGOST_free(k);
    new_fail();
    return nullptr;
  }
  return k;
}

// Unlike ECGOST_new it leaves d and Q null and the curve blank, which suits the DER readers that
// fill them in.
ECGOST* ECGOST_new_null() {
  ECGOST* k = key_alloc();
  if (k != nullptr) k->curve = ECURVE_new(1);
  if (k == nullptr || k->curve == nullptr) {
    ECGOST_free(k);
    new_fail();
    return nullptr;
  }
  return k;
}

void ECGOST_free(ECGOST* key) {
  if (key == nullptr) return;
  if (CRYPTO_add(&key->references, -1, CRYPTO_LOCK_ECGOST) > 0) return;
  ECURVE_free(key->curve);
  BN_clear_free(key->d);
  BN_clear_free(key->check);
  ECPOINT_free(key->Q);
  CRYPTO_free(key->pub_octets);
  BN_clear_free(key->k);
  BN_clear_free(key->r);
  PSE_free(key->pse);
  std::memset(static_cast<void*>(key), 0, sizeof *key);
  delete key;
}

// Removes the numbers and the point but keeps the curve, the PSE and the kept public octets. The
// reference count is not consulted, so other holders of the key lose the values too.
void ECGOST_clean(ECGOST* key) {
  if (key == nullptr) return;
  bn_drop(&key->k);
  bn_drop(&key->r);
  bn_drop(&key->d);
  bn_drop(&key->check);
  ECPOINT_free(key->Q);
  key->Q = nullptr;
}

int ECGOST_assign_parameters(ECGOST* key) {
  ECURVE* c = key != nullptr ? ECURVE_init(nullptr) : nullptr;
  if (c == nullptr) {
    err(ECGOST_F_ECGOST_NEW, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // The new curve already exists at this point, so a failure above leaves the old one in place.
  ECURVE_free(key->curve);
  key->curve = c;
  if (key->Q != nullptr) key->Q->curve = c;
  return 1;
}

PSE* ECGOST_get_pse(const ECGOST* key) { return key != nullptr ? key->pse : nullptr; }

int ECGOST_set_pse(ECGOST* key, PSE* pse) {
  if (key == nullptr || pse == nullptr) return 0;
  PSE* old = key->pse;
  // Duplicated before the old one is freed, because both may be the same PSE and freeing first
  // could destroy it.
  key->pse = PSE_dup(pse);
  PSE_free(old);
  return 1;
}

int ECGOST_key_pair_generation(ECGOST* key) {
  bool ok = key != nullptr && key->curve != nullptr && key->curve->G != nullptr && BN_num_bits(key->curve->q) > 1;
  BIGNUM* d = nullptr;
  ECPOINT* Q = nullptr;
  if (ok) {
    d = BN_new();
    ok = d != nullptr && ecgost_rand_range(d, key->curve->q);
  }
  if (ok) {
    Q = ECPOINT_dup(key->curve->G);
    // The multiplication needs d clear, so masking comes last. Until then nothing in the key has
    // changed.
    ok = Q != nullptr && key->curve->method->mul_base(Q, d) && ECPOINT_to_affine(Q) && BN_mask(d);
  }
  if (!ok) {
    BN_clear_free(d);
    ECPOINT_free(Q);
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECGOST_KEY_PAIR_GENERATION, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // Q began as a copy of G, and a multiplication table that came with it is of no use to the
  // public point.
  ECPOINT_FBW_free(Q->fbw);
  Q->fbw = nullptr;
  BN_clear_free(key->d);
  // A remaining check value would mark the new d as wrapped.
  bn_drop(&key->check);
  key->d = d;
  ECPOINT_free(key->Q);
  key->Q = Q;
  return 1;
}

// The opaque form: d and check written back as L and 4 bytes and unwrapped
// into a clear copy. The key's d stays as it is.
static BIGNUM* unwrap_copy(ECGOST* key, PSE* pse) {
  const int L = ecgost_order_len(key->curve);
  if (L <= 0 || L % 8 != 0) return nullptr;
  // For a 32-byte order the input is 36 bytes: d in 0 to 31 and the check value in 32 to 35.
  std::vector<unsigned char> in(static_cast<size_t>(L) + 4), out(static_cast<size_t>(L));
  BIGNUM* r = nullptr;
  // The sizes are tested first so that both numbers fit their fixed-width fields, with leading
  // zeros restored.
  if (BN_num_bits(key->d) <= 8 * L && BN_num_bits(key->check) <= 32 && BN_bn2bin_n(key->d, in.data(), L) >= 0 &&
      BN_bn2bin_n(key->check, in.data() + L, 4) >= 0 && PSE_unwrap(pse, in.data(), out.data(), L) != nullptr) {
    r = BN_new();
    if (r != nullptr && !bn_set_bytes(r, out.data(), L)) {
      BN_clear_free(r);
      r = nullptr;
    }
  }
  ::OPENSSL_cleanse(out.data(), out.size());
  return r;
}

// Returns a new clear number that the caller must wipe and free. A wrapped key can be opened only
// through the PSE attached to it; without one the result is null.
BIGNUM* ecgost_clear_d(ECGOST* key) {
  if (key == nullptr || key->d == nullptr) return nullptr;
  if (key->check == nullptr) return BN_unmask(key->d);
  PSE* pse = key->pse;
  if (pse == nullptr) return nullptr;
  return unwrap_copy(key, pse);
}

int ECGOST_generate_pubkey(ECGOST* key) {
  bool ok = key != nullptr && key->curve != nullptr && key->curve->G != nullptr;
  BIGNUM* d = ok ? ecgost_clear_d(key) : nullptr;
  ECPOINT* Q = nullptr;
  // Zero is refused because it would give the point at infinity.
  ok = ok && d != nullptr && BN_num_bits(d) > 0;
  if (ok) {
    Q = ECPOINT_dup(key->curve->G);
    ok = Q != nullptr && ECPOINT_mul(Q, d) && ECPOINT_to_affine(Q);
  }
  // The clear copy is wiped as soon as the product exists, on success and failure alike.
  BN_clear_free(d);
  if (!ok) {
    ECPOINT_free(Q);
    err(ECGOST_F_ECGOST_GENERATE_PUBKEY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  ECPOINT_free(key->Q);
  key->Q = Q;
  return 1;
}

static PSE* bind_pse(ECGOST* key, PSE* pse) {
  if (pse == nullptr) return key->pse;
  // A given PSE is attached only when the key has none and never replaces one, yet it is the one
  // used for this call.
  if (key->pse == nullptr) key->pse = PSE_dup(pse);
  return pse;
}

static int encrypt_locked(ECGOST* key, PSE* given) {
  if (key == nullptr || key->d == nullptr) return 0;
  // The check value marks a wrapped key, so a repeated call succeeds without wrapping twice.
  if (key->check != nullptr) return 1;
  PSE* pse = bind_pse(key, given);
  if (pse == nullptr) return 0;
  const int L = ecgost_order_len(key->curve);
  if (L <= 0 || L % 8 != 0) return 0;
  BIGNUM* clear = BN_unmask(key->d);
  if (clear == nullptr) return 0;
  std::vector<unsigned char> in(static_cast<size_t>(L)), out(static_cast<size_t>(L) + 4);
  BIGNUM* nd = BN_new();
  BIGNUM* nc = BN_new();
  bool ok = nd != nullptr && nc != nullptr;
  if (!ok) err(ECGOST_F_ECGOST_ENCRYPT_OPAQUE, ERR_R_MALLOC_FAILURE);
  // The wrapped output is split in two: the first L bytes become the new d and the last 4 the
  // check value.
  ok = ok && BN_num_bits(clear) <= 8 * L && BN_bn2bin_n(clear, in.data(), L) >= 0 &&
       PSE_wrap(pse, in.data(), out.data(), L) != nullptr && bn_set_bytes(nd, out.data(), L) &&
       bn_set_bytes(nc, out.data() + L, 4);
  BN_clear_free(clear);
  ::OPENSSL_cleanse(in.data(), in.size());
  if (!ok) {
    BN_clear_free(nd);
    BN_clear_free(nc);
    return 0;
  }
  // Both numbers are ready before the old d goes, so d and check change together and a failure
  // leaves the key usable.
  BN_clear_free(key->d);
  key->d = nd;
  key->check = nc;
  return 1;
}

static int decrypt_locked(ECGOST* key, PSE* given) {
  if (key == nullptr || key->d == nullptr) return 0;
  if (key->check != nullptr) {
    PSE* pse = bind_pse(key, given);
    if (pse == nullptr) return 0;
    BIGNUM* clear = unwrap_copy(key, pse);
    if (clear == nullptr) return 0;
    if (!BN_mask(clear)) {
      BN_clear_free(clear);
      return 0;
    }
    BN_clear_free(key->d);
    key->d = clear;
    // Dropping the check value turns the key back into the plain form; it has to go together with
    // the wrapped d.
    bn_drop(&key->check);
    return 1;
  }
  // A key that is not wrapped needs no PSE; its number is only masked.
  return BN_mask(key->d);
}

int ECGOST_encrypt_opaque(ECGOST* key, PSE* pse) {
  int ok;
  {
    // The inner block releases the lock before an error entry is pushed.
    LockGuard g(CRYPTO_LOCK_ECGOST, __FILE__, __LINE__);
    ok = encrypt_locked(key, pse);
  }
  if (!ok) err(ECGOST_F_ECGOST_ENCRYPT_OPAQUE, ECGOST_R_PSE_LIB);
  return ok;
}

int ECGOST_decrypt_opaque(ECGOST* key, PSE* pse) {
  int ok;
  {
    // The lock covers the whole change, so that another thread taking it does not find a clear d
    // beside an old check value.
    LockGuard g(CRYPTO_LOCK_ECGOST, __FILE__, __LINE__);
    ok = decrypt_locked(key, pse);
  }
  if (!ok) err(ECGOST_F_ECGOST_DECRYPT_OPAQUE, ECGOST_R_PSE_LIB);
  return ok;
}

}  // namespace vorna
