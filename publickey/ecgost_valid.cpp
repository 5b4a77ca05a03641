// Validation of a public point against its curve, and the domain-parameter
// conditions of GOST R 34.10.
#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/ec_field.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecpoint_ops.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

struct CtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<::BN_CTX, CtxFree>;

int refuse() {
  err(ECGOST_F_ECGOST_IS_PUBKEY_VALID, ERR_R_INTERNAL_ERROR);
  err(ECGOST_F_ECGOST_IS_PUBKEY_VALID, ECGOST_R_ECGOST_LIB);
  return 0;
}

bool coordinate_ok(const BIGNUM* v, const ::BIGNUM* p) {
  BnOsslPtr t(bn_to_openssl(v, false));
  return t && !::BN_is_zero(t.get()) && !::BN_is_negative(t.get()) && ::BN_cmp(t.get(), p) < 0;
}

int invalid() {
  err(ECGOST_F_GOST_IS_VALID_DETAIL, ERR_R_INTERNAL_ERROR);
  err(ECGOST_F_ECURVE_GOST_IS_VALID, ECGOST_R_ECGOST_LIB);
  return 0;
}

// Whether the affine point (x, y) (plain numbers) is entry 0 of its table.
bool is_table_entry0(const ECPOINT_FBW* t, const ECURVE* c, const BIGNUM* x, const BIGNUM* y) {
  const uint64_t* aff = ec_fbw_built(t);
  if (aff == nullptr || t->count < 1 || c->fp == nullptr || c->fp->words == 0) return false;
  const EC_FIELD* f = c->fp;
  ec_fe px, py, tx, ty;
  if (!ec_fe_from_bn(f, px, x) || !ec_fe_from_bn(f, py, y)) return false;
  ec_fe_from_mont(f, tx, aff);
  ec_fe_from_mont(f, ty, aff + 8);
  return ec_fe_eq(f, px, tx) && ec_fe_eq(f, py, ty);
}

// q*P is the point at infinity (P a copy of the given point). A point with a
// table is multiplied through the table's entries, so once q times entry 0
// has been found to be infinity the table records it, and a point equal to
// entry 0 needs no second product.
bool order_q(const ECPOINT* pt, const BIGNUM* q, const BIGNUM* ax, const BIGNUM* ay) {
  CRYPTO_r_lock(CRYPTO_LOCK_ECGOST);
  ECPOINT_FBW* t = pt->fbw;
  CRYPTO_r_unlock(CRYPTO_LOCK_ECGOST);
  const bool entry0 = ax != nullptr && is_table_entry0(t, pt->curve, ax, ay);
  if (entry0) {
    CRYPTO_r_lock(CRYPTO_LOCK_ECGOST);
    const bool known = t->order_checked != 0;
    CRYPTO_r_unlock(CRYPTO_LOCK_ECGOST);
    if (known) return true;
  }
  ECPOINT* W = ECPOINT_dup(pt);
  bool ok = W != nullptr && ECPOINT_mul_public(W, q) && ECPOINT_is_infinity(W);
  ECPOINT_free(W);
  if (ok && entry0) {
    CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
    t->order_checked = 1;
    CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  }
  return ok;
}

}  // namespace

int ECURVE_is_pubkey_valid(const ECPOINT* pt, int full) {
  if (pt == nullptr || pt->curve == nullptr || pt->curve->p == nullptr) return refuse();
  const ECURVE* c = pt->curve;
  ECPOINT* W = ECPOINT_dup(pt);
  if (W == nullptr || ECPOINT_is_infinity(W) || !ECPOINT_to_affine(W)) {
    ECPOINT_free(W);
    return refuse();
  }
  BnOsslPtr p(bn_to_openssl(c->p, false));
  bool ok = p && coordinate_ok(W->X, p.get()) && coordinate_ok(W->Y, p.get()) && ECPOINT_lies_on_curve(W);
  if (ok && full) ok = order_q(pt, c->q, W->X, W->Y);
  ECPOINT_free(W);
  if (!ok) return refuse();
  return 1;
}

int ECDH_is_pubkey_valid(const ECPOINT* pt, int mode) {
  if (pt == nullptr) return 0;
  return ECURVE_is_pubkey_valid(pt, mode == 1 || mode == 2 ? 0 : 1);
}

int ECURVE_gost_is_valid(ECURVE* c) {
  if (c == nullptr || c->G == nullptr) return invalid();
  CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr p(bn_to_openssl(c->p, false)), q(bn_to_openssl(c->q, false)), a(bn_to_openssl(c->a, false)),
      b(bn_to_openssl(c->b, false));
  if (!ctx || !p || !q || !a || !b) return invalid();
  ::BN_CTX* x = ctx.get();
  // 1, 2: p and q odd primes, p of at least 256 bits.
  if (::BN_num_bits(p.get()) < 256 || !::BN_is_odd(p.get()) || ::BN_is_prime_ex(p.get(), 50, x, nullptr) != 1)
    return invalid();
  if (!::BN_is_odd(q.get()) || ::BN_is_prime_ex(q.get(), 50, x, nullptr) != 1) return invalid();
  const int B = ::BN_num_bits(q.get()) < 501 ? 31 : 131;
  // 3: G a point of order q.
  if (ECPOINT_is_infinity(c->G)) return invalid();
  {
    ECPOINT* g = ECPOINT_dup(c->G);
    bool ok = g != nullptr && ECPOINT_to_affine(g) && ECPOINT_lies_on_curve(g);
    ECPOINT_free(g);
    if (!ok || !order_q(c->G, c->q, nullptr, nullptr)) return invalid();
  }
  // 4: p^i mod q != 1 for i = 1 .. B.
  {
    BnOsslPtr t(::BN_new()), pm(::BN_new());
    if (!t || !pm || !::BN_nnmod(pm.get(), p.get(), q.get(), x) || !::BN_copy(t.get(), pm.get())) return invalid();
    for (int i = 1; i <= B; i++) {
      if (::BN_is_one(t.get())) return invalid();
      if (!::BN_mod_mul(t.get(), t.get(), pm.get(), q.get(), x)) return invalid();
    }
  }
  // 5: the group order m = q*h, m != p.
  if (c->m != nullptr) {
    BnOsslPtr m(bn_to_openssl(c->m, false));
    if (!m) return invalid();
    if (!::BN_is_zero(m.get())) {
      BnOsslPtr dv(::BN_new()), rem(::BN_new()), h(bn_to_openssl(c->h, false));
      if (!dv || !rem || !h || !::BN_div(dv.get(), rem.get(), m.get(), q.get(), x) || !::BN_is_zero(rem.get()) ||
          ::BN_cmp(dv.get(), h.get()) != 0 || ::BN_cmp(m.get(), p.get()) == 0)
        return invalid();
    } else if (c->h != nullptr && BN_num_bits(c->h) > 0) {
      BnOsslPtr h(bn_to_openssl(c->h, false));
      if (!h || !::BN_mul(m.get(), q.get(), h.get(), x) || !bn_from_openssl(c->m, m.get()) ||
          ::BN_cmp(m.get(), p.get()) == 0)
        return invalid();
    }
  }
  // 6: a, b and the coordinates of G below p.
  {
    ECPOINT* g = ECPOINT_dup(c->G);
    bool ok = g != nullptr && ECPOINT_to_affine(g);
    BnOsslPtr gx(ok ? bn_to_openssl(g->X, false) : nullptr), gy(ok ? bn_to_openssl(g->Y, false) : nullptr);
    ECPOINT_free(g);
    if (!gx || !gy || ::BN_cmp(a.get(), p.get()) >= 0 || ::BN_cmp(b.get(), p.get()) >= 0 ||
        ::BN_cmp(gx.get(), p.get()) >= 0 || ::BN_cmp(gy.get(), p.get()) >= 0)
      return invalid();
  }
  // 7, 8: D = 4a^3 + 27b^2 != 0; J = 1728 * 4a^3 / D neither 0 nor 1728.
  BnOsslPtr a3(::BN_new()), b2(::BN_new()), D(::BN_new()), J(::BN_new()), k(::BN_new());
  if (!a3 || !b2 || !D || !J || !k || !::BN_mod_sqr(a3.get(), a.get(), p.get(), x) ||
      !::BN_mod_mul(a3.get(), a3.get(), a.get(), p.get(), x) || !::BN_set_word(k.get(), 4) ||
      !::BN_mod_mul(a3.get(), a3.get(), k.get(), p.get(), x) || !::BN_mod_sqr(b2.get(), b.get(), p.get(), x) ||
      !::BN_set_word(k.get(), 27) || !::BN_mod_mul(b2.get(), b2.get(), k.get(), p.get(), x) ||
      !::BN_mod_add(D.get(), a3.get(), b2.get(), p.get(), x) || ::BN_is_zero(D.get()))
    return invalid();
  if (c->J != nullptr) {
    if (!::BN_mod_inverse(J.get(), D.get(), p.get(), x) || !::BN_mod_mul(J.get(), J.get(), a3.get(), p.get(), x) ||
        !::BN_set_word(k.get(), 1728) || !::BN_mod_mul(J.get(), J.get(), k.get(), p.get(), x) ||
        !bn_from_openssl(c->J, J.get()) || ::BN_is_zero(J.get()) || ::BN_cmp(J.get(), k.get()) == 0)
      return invalid();
  }
  return 1;
}

}  // namespace vorna
