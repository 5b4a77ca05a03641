// Elliptic-curve Diffie-Hellman with the three cofactor modes, and the point
// step of VKO: (UKM*d mod q)*Q.
#include <cstring>
#include <new>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "publickey/ecgost.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

struct CtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<::BN_CTX, CtxFree>;

// Any nonzero h counts, including 1.
bool has_cofactor(const ECURVE* c) { return c != nullptr && c->h != nullptr && BN_num_bits(c->h) > 0; }

// A toolkit number from a libcrypto one.
BIGNUM* bn_from(const ::BIGNUM* a) {
  BIGNUM* r = BN_new();
  if (r != nullptr && !bn_from_openssl(r, a)) {
    // The value may be derived from a private number, so it is wiped even when the conversion
    // failed.
    BN_clear_free(r);
    r = nullptr;
  }
  return r;
}

// The peer point gets a table once (the attaching runs under lock 27) and a
// validated working copy is made.
ECPOINT* peer_copy(ECPOINT* peer, int mode) {
  if (!ECPOINT_FBW_init(peer)) return nullptr;
  if (!ECDH_is_pubkey_valid(peer, mode)) return nullptr;
  // The copy is needed because the multiplication writes its result into the point it is given,
  // and the peer's point belongs to the caller.
  return ECPOINT_dup(peer);
}

}  // namespace

ECDH* ECDH_new(ECURVE* curve, int mode) {
  if (curve == nullptr) {
    err(ECGOST_F_ECDH_NEW, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  auto* e = new (std::nothrow) ECDH{};
  if (e == nullptr) {
    err(ECGOST_F_ECDH_NEW, ERR_R_MALLOC_FAILURE);
    err(ECGOST_F_ECDH_NEW, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  // The curve is shared, not copied; this reference is given back by ECDH_free.
  CRYPTO_add(&curve->references, 1, CRYPTO_LOCK_ECGOST);
  e->curve = curve;
  e->references = 1;
  // Without a cofactor every requested mode falls back to 0, plain multiplication by d.
  e->mode = has_cofactor(curve) ? mode : 0;
  return e;
}

void ECDH_free(ECDH* e) {
  if (e == nullptr) return;
  // Only the holder that brings the count to zero goes on to release the contents.
  if (CRYPTO_add(&e->references, -1, CRYPTO_LOCK_ECGOST) > 0) return;
  ECURVE_free(e->curve);
  BN_clear_free(e->d);
  ECPOINT_free(e->Q);
  BN_clear_free(e->secret);
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  delete e;
}

// Copies the curve and mode only. The private number, public point and secret are not carried
// over.
ECDH* ECDH_dup(const ECDH* e) {
  if (e == nullptr) return nullptr;
  ECDH* r = ECDH_new(e->curve, e->mode);
  if (r != nullptr) r->mode = e->mode;
  return r;
}

ECDH* ECGOST_dup_ECDH(const ECGOST* key) {
  if (key == nullptr || key->curve == nullptr) return nullptr;
  // A curve with a cofactor gets mode 2, whose result equals plain d*Q for a peer point in the
  // subgroup of order q.
  ECDH* e = ECDH_new(key->curve, has_cofactor(key->curve) ? 2 : 0);
  if (e == nullptr) return nullptr;
  bool ok = true;
  if (key->Q != nullptr) {
    e->Q = ECPOINT_dup(key->Q);
    ok = e->Q != nullptr;
  }
  if (ok && key->d != nullptr && key->check == nullptr) {
    e->d = BN_dup_masked(key->d);
    ok = e->d != nullptr;
  }
  if (ok && key->d != nullptr && key->check != nullptr) {
    // A wrapped number is opened into a masked copy.
    e->d = ecgost_clear_d(const_cast<ECGOST*>(key));
    // The opened number is clear until BN_mask succeeds. If masking fails, ECDH_free below wipes
    // it.
    ok = e->d != nullptr && BN_mask(e->d);
  }
  if (!ok) {
    ECDH_free(e);
    return nullptr;
  }
  return e;
}

int ECDH_size(const ECDH* e) {
  // Bytes of one coordinate, rounded up: a 256-bit p gives 32. Zero means there is no curve.
  return e != nullptr && e->curve != nullptr ? (BN_num_bits(e->curve->p) + 7) / 8 : 0;
}

// Room for both coordinates, since CP_ECDH_compute_key returns a whole point: 64 for a 256-bit p.
int CP_ECDH_size(const ECDH* e) { return 2 * ECDH_size(e); }

// Completes the pair and does not always start afresh: an existing private number is kept, and an
// existing Q is not recomputed. Only what is missing is made.
int ECDH_generate_key(ECDH* e) {
  auto fail = [](BIGNUM* d) {
    BN_clear_free(d);
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    err(ECGOST_F_ECDH_GENERATE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  };
  if (!ECGOST_check(e)) return fail(nullptr);
  if (e == nullptr || e->curve == nullptr || e->curve->G == nullptr || BN_num_bits(e->curve->q) < 2)
    return fail(nullptr);
  // A secret left from an earlier agreement is dropped before the pair can change.
  BN_clear_free(e->secret);
  e->secret = nullptr;
  BIGNUM* d = nullptr;
  if (e->d != nullptr) {
    d = BN_unmask(e->d);
    if (d == nullptr) return fail(nullptr);
  } else {
    d = BN_new();
    if (d == nullptr || !ecgost_rand_range(d, e->curve->q)) return fail(d);
  }
  if (e->Q == nullptr) {
    // The multiplication overwrites its operand, so it works on a copy and the curve's G stays
    // intact.
    ECPOINT* Q = ECPOINT_dup(e->curve->G);
    if (Q == nullptr || !ECPOINT_mul_fixed(Q, d)) {
      ECPOINT_free(Q);
      return fail(d);
    }
    e->Q = Q;
  }
  // The number is masked only after the multiplication, which takes it clear, and before it is
  // stored in e.
  if (!BN_mask(d)) return fail(d);
  BN_clear_free(e->d);
  e->d = d;
  return 1;
}

int ECDH_compute_key(ECPOINT* peer, ECDH* e) {
  BIGNUM* d = nullptr;
  BIGNUM* t = nullptr;
  ECPOINT* W = nullptr;
  // Single exit for failures: wipes the temporaries and pushes the specific reason, if there is
  // one, followed by the general entry.
  auto fail = [&](int reason) {
    BN_clear_free(d);
    BN_clear_free(t);
    ECPOINT_free(W);
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    if (reason != 0) err(ECGOST_F_ECDH_COMPUTE_KEY, reason);
    err(ECGOST_F_ECDH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB);
    return 0;
  };
  if (e != nullptr && !e->test_tag && !ECGOST_DH_check(e)) return fail(ERR_R_INTERNAL_ERROR);
  if (peer == nullptr || e == nullptr || e->d == nullptr || e->curve == nullptr) return fail(0);
  // The old secret goes before any work starts, so a failed call cannot leave a stale one behind.
  BN_clear_free(e->secret);
  e->secret = nullptr;
  W = peer_copy(peer, e->mode);
  if (W == nullptr) return fail(0);
  d = BN_unmask(e->d);
  if (d == nullptr) return fail(0);
  const ECURVE* c = e->curve;
  // Mode 1 multiplies by h*d, mode 2 by h*(d/h mod q). With h = 4, q = 13 and d = 5, mode 1 uses
  // 20. In mode 2 the inverse of 4 is 10, 10*5 mod 13 is 11 and 11*4 is 44, which is 5 mod 13.
  // Both multipliers are multiples of h, so a component whose order divides h vanishes.
  if (e->mode == 1 || e->mode == 2) {
    if (!has_cofactor(c)) return fail(ERR_R_INTERNAL_ERROR);
    BnOsslPtr h(bn_to_openssl(c->h, false)), q(bn_to_openssl(c->q, false)), dd(bn_to_openssl(d, true));
    BnOsslPtr tt(::BN_new());
    CtxPtr ctx(::BN_CTX_new());
    bool ok = h && q && dd && tt && ctx;
    if (ok && e->mode == 1) {
      ok = ::BN_mul(tt.get(), h.get(), dd.get(), ctx.get());
    } else if (ok) {
      BnOsslPtr hi(::BN_mod_inverse(nullptr, h.get(), q.get(), ctx.get()));
      // The last product is deliberately not reduced mod q: reduction would turn 44 back into 5
      // and lose the factor h.
      ok = hi && ::BN_mod_mul(tt.get(), hi.get(), dd.get(), q.get(), ctx.get()) &&
           ::BN_mul(tt.get(), tt.get(), h.get(), ctx.get());
    }
    t = ok ? bn_from(tt.get()) : nullptr;
    if (t == nullptr) return fail(0);
  }
  // Infinity has no x coordinate and is refused. The affine step must precede the copy of X below,
  // because a projective X is not the coordinate itself.
  if (!ECPOINT_mul(W, t != nullptr ? t : d) || ECPOINT_is_infinity(W) || !ECPOINT_to_affine(W)) return fail(0);
  BIGNUM* x = BN_dup(W->X);
  if (x == nullptr) return fail(0);
  e->secret = x;
  BN_clear_free(d);
  BN_clear_free(t);
  ECPOINT_free(W);
  return 1;
}

// Returns the product point, which the caller then owns, and leaves e->secret alone. The mode
// stored in e is not used.
ECPOINT* CP_ECDH_compute_key(ECPOINT* peer, const BIGNUM* ukm, ECDH* e) {
  BIGNUM* d = nullptr;
  BIGNUM* t = nullptr;
  ECPOINT* W = nullptr;
  auto fail = [&]() -> ECPOINT* {
    BN_clear_free(d);
    BN_clear_free(t);
    ECPOINT_free(W);
    err(ECGOST_F_ECDH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB);
    return nullptr;
  };
  if (e != nullptr && !e->test_tag && !ECGOST_DH_check(e)) return fail();
  if (peer == nullptr || e == nullptr || e->d == nullptr || e->curve == nullptr) return fail();
  W = peer_copy(peer, 0);
  if (W == nullptr) return fail();
  d = BN_unmask(e->d);
  if (d == nullptr) return fail();
  // Without a UKM the multiplier is d itself. Otherwise it is reduced mod q: UKM 3, d 5 and q 13
  // give 15 mod 13 = 2.
  if (ukm != nullptr) {
    BnOsslPtr u(bn_to_openssl(ukm, false)), q(bn_to_openssl(e->curve->q, false)), dd(bn_to_openssl(d, true));
    BnOsslPtr tt(::BN_new());
    CtxPtr ctx(::BN_CTX_new());
    bool ok = u && q && dd && tt && ctx && ::BN_mod_mul(tt.get(), u.get(), dd.get(), q.get(), ctx.get());
    t = ok ? bn_from(tt.get()) : nullptr;
    if (t == nullptr) return fail();
  }
  // The point is not brought to affine form here, unlike in ECDH_compute_key.
  if (!ECPOINT_mul(W, t != nullptr ? t : d) || ECPOINT_is_infinity(W)) return fail();
  BN_clear_free(d);
  BN_clear_free(t);
  return W;
}

}  // namespace vorna
