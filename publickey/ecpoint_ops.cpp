// Jacobian doubling and addition (the a = p - 3 doubling where it applies).
#include "publickey/ecpoint_ops.hpp"

#include <cstring>
#include <new>

#include "core/err.hpp"

namespace vorna {

// Carries out point doubling and addition on Jacobian triples, where x = X/Z^2 and y = Y/Z^3, and
// moves points between ECPOINT and that form. A point enters through ec_point_load, passes through
// the formulas and returns through ec_point_store. add_core computes the general sum and reports H
// = 0 and R = 0 as masks; ec_jac_add_vt branches on them, while ec_jac_add_ct and
// ec_jac_add_affine_ct also compute the doubling and select by mask. Field constants and a_mont
// come from the curve, so it must be prepared first.
void ec_jac_set_infinity(const ECURVE* c, ec_jac* r) {
  std::memcpy(r->X, c->fp->one, sizeof r->X);
  std::memcpy(r->Y, c->fp->one, sizeof r->Y);
  std::memset(r->Z, 0, sizeof r->Z);
}

// z_one may be true only when Z is the field's one, since Z is then not read at all. Results stay
// in locals until p is no longer needed, so r may be p.
void ec_jac_dbl(const ECURVE* c, ec_jac* r, const ec_jac* p, bool z_one) {
  const EC_FIELD* f = c->fp;
  ec_fe m, t, s, y2, z, z2;
  ec_fe_sqr(f, y2, p->Y);  // Y^2
  if (z_one) {
    // M = 3X^2 + a
    ec_fe_sqr(f, m, p->X);
    ec_fe_add(f, t, m, m);
    ec_fe_add(f, m, t, m);
    ec_fe_add(f, m, m, c->a_mont);
  } else {
    ec_fe_sqr(f, z2, p->Z);
    if (c->flags & ECURVE_FLAG_A_IS_MINUS_3) {
      // M = 3(X + Z^2)(X - Z^2)
      ec_fe u;
      // With a = -3, 3X^2 + aZ^4 factors as 3(X^2 - Z^4), which takes one product. For X = 5 and Z
      // = 1 that is 3 * 6 * 4 = 72 = 75 - 3.
      ec_fe_add(f, t, p->X, z2);
      ec_fe_sub(f, u, p->X, z2);
      ec_fe_mul(f, m, t, u);
      ec_fe_add(f, t, m, m);
      ec_fe_add(f, m, t, m);
    } else {
      // M = 3X^2 + a Z^4
      ec_fe z4;
      ec_fe_sqr(f, z4, z2);
      ec_fe_mul(f, z4, z4, c->a_mont);
      ec_fe_sqr(f, m, p->X);
      ec_fe_add(f, t, m, m);
      ec_fe_add(f, m, t, m);
      ec_fe_add(f, m, m, z4);
    }
  }
  // Z' = 2YZ, as (Y + Z)^2 - Y^2 - Z^2
  if (z_one) {
    ec_fe_add(f, z, p->Y, p->Y);
  } else {
    // Y^2 and Z^2 are at hand, so one squaring replaces the product. Z = 0 leaves Y^2 - Y^2 = 0,
    // and Y = 0 leaves Z^2 - Z^2 = 0.
    ec_fe_add(f, z, p->Y, p->Z);
    ec_fe_sqr(f, z, z);
    ec_fe_sub(f, z, z, y2);
    ec_fe_sub(f, z, z, z2);
  }
  // S = 4XY^2
  ec_fe_mul(f, s, p->X, y2);
  ec_fe_add(f, s, s, s);
  ec_fe_add(f, s, s, s);
  // X' = M^2 - 2S
  ec_fe x;
  ec_fe_sqr(f, x, m);
  ec_fe_sub(f, x, x, s);
  ec_fe_sub(f, x, x, s);
  // T = 8Y^4; Y' = M(S - X') - T
  ec_fe_sqr(f, t, y2);
  ec_fe_add(f, t, t, t);
  ec_fe_add(f, t, t, t);
  ec_fe_add(f, t, t, t);
  ec_fe_sub(f, s, s, x);
  ec_fe_mul(f, s, m, s);
  ec_fe_sub(f, r->Y, s, t);
  std::memcpy(r->X, x, sizeof x);
  std::memcpy(r->Z, z, sizeof z);
}

namespace {

// r := a/2 modulo the field's odd modulus (a + m when a is odd, shifted),
// without a branch.
inline void half_mod(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->words != 4) {
    ec_fe_half(f, r, a);
    return;
  }
  // The mask is all ones for an odd a, which makes the sum even. Modulo 7, a = 3 becomes (3 + 7) /
  // 2 = 5, and 2 * 5 = 10 is 3 again.
  const uint64_t mask = 0 - (a[0] & 1);
  unsigned __int128 acc = 0;
  uint64_t s[4];
  for (int j = 0; j < 4; j++) {
    acc += static_cast<unsigned __int128>(a[j]) + (f->m[j] & mask);
    s[j] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  // a + m can need 257 bits; the carry becomes the top bit after the shift.
  const uint64_t carry = static_cast<uint64_t>(acc);
  for (int j = 0; j < 3; j++) r[j] = (s[j] >> 1) | (s[j + 1] << 63);
  r[3] = (s[3] >> 1) | (carry << 63);
}

}  // namespace

// On entry W must equal a*Z^4 for this very p. Since Z' = A*Z, the next value is a*A^4*Z^4 = U*W,
// so a run needs ec_jac_w_init once, and again if p is changed in between.
void ec_jac_dbl_w(const ECURVE* c, ec_jac* p, uint64_t* W) {
  const EC_FIELD* f = c->fp;
  // With A = 2Y: S = X*A^2 = 4XY^2, U = A^4 = 16Y^4 = 2T, Z' = A*Z, W' = U*W.
  ec_fe a, aa, s, m, x, u, t;
  ec_fe_add(f, a, p->Y, p->Y);
  ec_fe_sqr(f, aa, a);
  ec_fe_mul(f, s, p->X, aa);
  // M = 3X^2 + W
  ec_fe_sqr(f, m, p->X);
  ec_fe_add(f, t, m, m);
  ec_fe_add(f, m, t, m);
  ec_fe_add(f, m, m, W);
  // X' = M^2 - 2S
  ec_fe_sqr(f, x, m);
  ec_fe_sub(f, x, x, s);
  ec_fe_sub(f, x, x, s);
  // Y' = M(S - X') - U/2
  ec_fe_sqr(f, u, aa);
  // U/2 = 8Y^4 is the T of ec_jac_dbl. Y = 1 gives A = 2, U = 16 and T = 8.
  half_mod(f, t, u);
  ec_fe_sub(f, s, s, x);
  ec_fe_mul(f, s, m, s);
  ec_fe_sub(f, p->Y, s, t);
  ec_fe_mul(f, p->Z, a, p->Z);
  std::memcpy(p->X, x, sizeof x);
  ec_fe_mul(f, W, W, u);
}

void ec_jac_w_init(const ECURVE* c, const ec_jac* p, uint64_t* W) {
  const EC_FIELD* f = c->fp;
  ec_fe_sqr(f, W, p->Z);
  ec_fe_sqr(f, W, W);
  ec_fe_mul(f, W, W, c->a_mont);
}

namespace {

// The addition formula without its exceptional cases; hz and rz receive the
// all-ones masks of H = 0 and R = 0.
void add_core(const ECURVE* c, ec_jac* r, const ec_jac* p, const ec_jac* q, bool pz_one, bool qz_one,
              uint64_t* hz, uint64_t* rz) {
  const EC_FIELD* f = c->fp;
  ec_fe u1, s1, u2, s2, t;
  // U1 = Xp Zq^2 and U2 = Xq Zp^2 bring both x over one denominator; S1 and S2 do so for y with
  // cubes. A Z of one drops out.
  if (qz_one) {
    std::memcpy(u1, p->X, sizeof u1);
    std::memcpy(s1, p->Y, sizeof s1);
  } else {
    ec_fe_sqr(f, t, q->Z);
    ec_fe_mul(f, u1, p->X, t);
    ec_fe_mul(f, t, t, q->Z);
    ec_fe_mul(f, s1, p->Y, t);
  }
  if (pz_one) {
    std::memcpy(u2, q->X, sizeof u2);
    std::memcpy(s2, q->Y, sizeof s2);
  } else {
    ec_fe_sqr(f, t, p->Z);
    ec_fe_mul(f, u2, q->X, t);
    ec_fe_mul(f, t, t, p->Z);
    ec_fe_mul(f, s2, q->Y, t);
  }
  ec_fe h, rr, v, w, z, h2, vh2, x, n, h3, y;
  ec_fe_sub(f, h, u1, u2);
  ec_fe_sub(f, rr, s1, s2);
  *hz = ec_fe_is_zero(f, h);
  *rz = ec_fe_is_zero(f, rr);
  // With V = U1 + U2 and W = S1 + S2, X' = R^2 - V H^2 and 2Y' = (V H^2 - 2X')R - W H^3. For Z =
  // 1, (2, 5) and (-1, 4) give H = 3, R = 1, V = 1, W = 9, so X' = 1 - 9 = -8, 2Y' = 25 - 243 =
  // -218 and Y' = -109.
  ec_fe_add(f, v, u1, u2);
  ec_fe_add(f, w, s1, s2);
  // Z' = Zp Zq H
  if (pz_one && qz_one)
    std::memcpy(z, h, sizeof z);
  else if (pz_one)
    ec_fe_mul(f, z, q->Z, h);
  else if (qz_one)
    ec_fe_mul(f, z, p->Z, h);
  else {
    ec_fe_mul(f, z, p->Z, q->Z);
    ec_fe_mul(f, z, z, h);
  }
  ec_fe_sqr(f, h2, h);
  ec_fe_mul(f, vh2, v, h2);
  ec_fe_sqr(f, x, rr);
  ec_fe_sub(f, x, x, vh2);
  ec_fe_sub(f, n, vh2, x);
  ec_fe_sub(f, n, n, x);
  ec_fe_mul(f, h3, h2, h);
  ec_fe_mul(f, n, n, rr);
  ec_fe_mul(f, h3, w, h3);
  ec_fe_sub(f, y, n, h3);
  ec_fe_half(f, r->Y, y);
  std::memcpy(r->X, x, sizeof x);
  std::memcpy(r->Z, z, sizeof z);
}

void jac_cmov(ec_jac* r, const ec_jac* a, uint64_t mask) {
  ec_fe_cmov(r->X, a->X, mask);
  ec_fe_cmov(r->Y, a->Y, mask);
  ec_fe_cmov(r->Z, a->Z, mask);
}

}  // namespace

void ec_jac_add_vt(const ECURVE* c, ec_jac* r, const ec_jac* p, const ec_jac* q, bool pz_one, bool qz_one) {
  const EC_FIELD* f = c->fp;
  // Infinity must be settled before add_core, whose Z' = Zp Zq H would be zero and lose the other
  // point.
  if (ec_fe_is_zero(f, q->Z)) {
    if (r != p) *r = *p;
    return;
  }
  if (ec_fe_is_zero(f, p->Z)) {
    if (r != q) *r = *q;
    return;
  }
  uint64_t hz, rz;
  ec_jac t;
  add_core(c, &t, p, q, pz_one, qz_one, &hz, &rz);
  // Equal x and y mean p = q, where the sum formula breaks down; equal x alone means p = -q. The
  // sum went to t, so p is intact here even if r is p.
  if (hz) {
    if (rz)
      ec_jac_dbl(c, r, p, pz_one);
    else
      ec_jac_set_infinity(c, r);
    return;
  }
  *r = t;
}

void ec_jac_add_ct(const ECURVE* c, ec_jac* r, const ec_jac* p, const ec_jac* q) {
  const EC_FIELD* f = c->fp;
  uint64_t hz, rz;
  ec_jac sum, dbl;
  uint64_t pinf = ec_fe_is_zero(f, p->Z), qinf = ec_fe_is_zero(f, q->Z);
  add_core(c, &sum, p, q, false, false, &hz, &rz);
  ec_jac_dbl(c, &dbl, p, false);
  // H = 0 and R = 0 do not prove equal points when an input has Z = 0, so both infinities are
  // masked out.
  jac_cmov(&sum, &dbl, hz & rz & ~pinf & ~qinf);
  jac_cmov(&sum, q, pinf);
  jac_cmov(&sum, p, qinf & ~pinf);
  *r = sum;
}

void ec_jac_add_affine_ct(const ECURVE* c, ec_jac* r, const ec_jac* p, const uint64_t* qx, const uint64_t* qy) {
  const EC_FIELD* f = c->fp;
  ec_jac q;
  // Whole ec_fe widths are copied, so qx and qy must have that many readable words, in Montgomery
  // form to match the Z set below.
  std::memcpy(q.X, qx, sizeof q.X);
  std::memcpy(q.Y, qy, sizeof q.Y);
  std::memcpy(q.Z, f->one, sizeof q.Z);
  uint64_t hz, rz;
  ec_jac sum, dbl;
  uint64_t pinf = ec_fe_is_zero(f, p->Z);
  add_core(c, &sum, p, &q, false, true, &hz, &rz);
  ec_jac_dbl(c, &dbl, p, false);
  jac_cmov(&sum, &dbl, hz & rz & ~pinf);
  jac_cmov(&sum, &q, pinf);
  *r = sum;
}

// Equal points would give H = R = 0 and so infinity instead of 2p, hence the caller's promise.
void ec_jac_add_affine_ct_distinct(const ECURVE* c, ec_jac* r, const ec_jac* p, const uint64_t* qx,
                                   const uint64_t* qy) {
  const EC_FIELD* f = c->fp;
  ec_jac q;
  std::memcpy(q.X, qx, sizeof q.X);
  std::memcpy(q.Y, qy, sizeof q.Y);
  std::memcpy(q.Z, f->one, sizeof q.Z);
  uint64_t hz, rz;
  ec_jac sum;
  uint64_t pinf = ec_fe_is_zero(f, p->Z);
  // p = -q gives H = 0 and so Z = 0, the point at infinity, by itself.
  add_core(c, &sum, p, &q, false, true, &hz, &rz);
  jac_cmov(&sum, &q, pinf);
  *r = sum;
}

void ec_jac_to_affine(const ECURVE* c, uint64_t* x, uint64_t* y, const ec_jac* p) {
  const EC_FIELD* f = c->fp;
  ec_fe zi, zi2;
  ec_fe_inv(f, zi, p->Z);
  ec_fe_sqr(f, zi2, zi);
  ec_fe_mul(f, x, p->X, zi2);
  // zi2 turns from Z^-2 into Z^-3 here, so x has to be computed first.
  ec_fe_mul(f, zi2, zi2, zi);
  ec_fe_mul(f, y, p->Y, zi2);
}

int ec_point_load(const ECPOINT* pt, ec_jac* j, bool mont, bool* z_one) {
  std::memset(j, 0, sizeof *j);
  *z_one = false;
  if (pt == nullptr || pt->curve == nullptr || pt->curve->fp == nullptr || pt->curve->fp->words == 0) return 0;
  const ECURVE* c = pt->curve;
  const EC_FIELD* f = c->fp;
  if (pt->type == 0) {
    if (ECPOINT_is_infinity(pt)) {
      // z_one stays false for infinity, because the shortcut formulas would take Z as one.
      ec_jac_set_infinity(c, j);
      return 1;
    }
    if (!ec_fe_from_bn(f, j->X, pt->X) || !ec_fe_from_bn(f, j->Y, pt->Y)) return 0;
    if (!mont) {
      ec_fe_to_mont(f, j->X, j->X);
      ec_fe_to_mont(f, j->Y, j->Y);
    } else {
      ec_fe_from_pub(f, j->X, j->X);
      ec_fe_from_pub(f, j->Y, j->Y);
    }
    std::memcpy(j->Z, f->one, sizeof j->Z);
    *z_one = true;
    return 1;
  }
  if (!ec_fe_from_bn(f, j->X, pt->X) || !ec_fe_from_bn(f, j->Y, pt->Y) || !ec_fe_from_bn(f, j->Z, pt->Z))
    return 0;
  if (!mont) {
    ec_fe_to_mont(f, j->X, j->X);
    ec_fe_to_mont(f, j->Y, j->Y);
    ec_fe_to_mont(f, j->Z, j->Z);
  } else {
    ec_fe_from_pub(f, j->X, j->X);
    ec_fe_from_pub(f, j->Y, j->Y);
    ec_fe_from_pub(f, j->Z, j->Z);
  }
  *z_one = ec_fe_eq(f, j->Z, f->one) != 0;
  return 1;
}

int ec_point_store(ECPOINT* pt, const ec_jac* j, bool mont) {
  const EC_FIELD* f = pt->curve->fp;
  ec_fe x, y, z;
  if (mont) {
    ec_fe_to_pub(f, x, j->X);
    ec_fe_to_pub(f, y, j->Y);
    ec_fe_to_pub(f, z, j->Z);
  } else {
    ec_fe_from_mont(f, x, j->X);
    ec_fe_from_mont(f, y, j->Y);
    ec_fe_from_mont(f, z, j->Z);
  }
  if (!ec_fe_to_bn(f, pt->X, x) || !ec_fe_to_bn(f, pt->Y, y) || !ec_fe_to_bn(f, pt->Z, z)) return 0;
  pt->type = 1;
  // z has already left the internal form, so the test uses j->Z, which shares its form with
  // f->one.
  pt->z_is_one = ec_fe_eq(f, j->Z, f->one) != 0;
  return 1;
}

int ec_scalar_words(const BIGNUM* k, uint64_t* w, int n) {
  std::memset(w, 0, static_cast<size_t>(n) * 8);
  if (k == nullptr || k->neg || k->top > n || k->top < 0) return 0;
  bool masked = (k->flags & BN_FLG_MASKED) && k->mask != nullptr;
  // The whole allocated array is read so that the time depends on its size only.
  int len = k->dmax < n ? k->dmax : n;
  // Words from dmax up stay zero, and none past n is read. With n = 4, dmax = 6 and top = 3, four
  // words are read.
  for (int i = 0; i < len; i++) w[i] = masked ? (k->d[i] ^ k->mask[i]) : k->d[i];
  return 1;
}

int ec_mul_guarded(int (*body)(ECPOINT*, const BIGNUM*), ECPOINT* p, const BIGNUM* k) {
  try {
    // Exceptions other than bad_alloc pass through, and a 0 returned by body gains no error entry
    // here.
    return body(p, k);
  } catch (const std::bad_alloc&) {
    VORNA_ERR(ERR_LIB_ECGOST, ECGOST_F_ECPOINT_MUL, ERR_R_MALLOC_FAILURE);
    VORNA_ERR(ERR_LIB_ECGOST, ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
}

}  // namespace vorna
