// Curve points: life cycle, coordinate forms, addition, the public-scalar
// engines (fixed-base windowing, signed digits, 3k binary NAF), the fixed-base
// tables and their process-wide cache.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/ecpoint_ops.hpp"

namespace vorna {
namespace {

// Implements curve points held either as plain affine coordinates (type 0) or as projective ones,
// and multiplies them by public scalars. Operations load a point's big numbers into fixed-width
// working words, compute there and store the result back, so most of them change the point in
// place. A point may carry a reference-counted table of its doublings; the table engine reads it,
// and ECPOINT_mul_public falls back to signed digits when no table serves. Tables can be attached
// with only the starting point recorded, their entries being built and published on first use. A
// process-wide cache, created and closed explicitly, finds tables by nid.
void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// Null before ECPOINT_FBW_cache_init and again after ECPOINT_FBW_cache_close. While it is null,
// lookups return null and insertions return 0.
LHASH* fbw_cache = nullptr;

unsigned long fbw_hash(const void* t) { return static_cast<unsigned long>(static_cast<const ECPOINT_FBW*>(t)->nid); }
// Looks at nid alone, as fbw_hash does. The two must agree, and because of this a lookup key needs
// no other field filled in.
int fbw_cmp(const void* a, const void* b) {
  return static_cast<const ECPOINT_FBW*>(a)->nid - static_cast<const ECPOINT_FBW*>(b)->nid;
}

bool curve_ready(const ECURVE* c) { return c != nullptr && c->fp != nullptr && c->fp->words != 0; }

// Two points can be added when they live on curves over the same field.
bool same_field(const ECPOINT* p, const ECPOINT* q) {
  if (!curve_ready(p->curve) || !curve_ready(q->curve)) return false;
  if (p->curve == q->curve) return true;
  const EC_FIELD* a = p->curve->fp;
  const EC_FIELD* b = q->curve->fp;
  // The modulus and the coefficient a must match, but b is not compared: the addition formulas do
  // not use it.
  return a->words == b->words && std::memcmp(a->m, b->m, sizeof a->m) == 0 &&
         std::memcmp(p->curve->a_mont, q->curve->a_mont, sizeof p->curve->a_mont) == 0;
}

int set_word(BIGNUM* r, uint64_t v) { return ec_bn_set_words(r, &v, 1); }

// A null source is copied as zero. Only the magnitude words are passed on, not the sign of a.
int copy_bn(BIGNUM* r, const BIGNUM* a) {
  if (a == nullptr) return ec_bn_set_words(r, nullptr, 0);
  return ec_bn_set_words(r, a->d, a->top);
}

bool bn_is_zero(const BIGNUM* a) { return a == nullptr || a->top == 0; }
bool bn_is_one(const BIGNUM* a) { return a != nullptr && a->top == 1 && a->d[0] == 1 && !a->neg; }

}  // namespace

ECPOINT* ECPOINT_new(ECURVE* curve) {
  if (curve == nullptr) {
    err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  // Value initialisation leaves the table pointer and the coordinates null, so ECPOINT_free can
  // take a half-built point if one of the BN_new calls below fails.
  auto* p = new (std::nothrow) ECPOINT{};
  if (p != nullptr) {
    p->type = curve->type;
    // The curve is kept as a bare pointer: no reference is taken here and ECPOINT_free releases
    // none, so the curve must outlive the point.
    p->curve = curve;
    p->X = BN_new();
    p->Y = BN_new();
    p->Z = BN_new();
    if (p->X && p->Y && p->Z) return p;
    ECPOINT_free(p);
  }
  ERR_set_last_error(LAST_ERROR_NO_MEMORY);
  err(ECGOST_F_ECPOINT_NEW, ERR_R_MALLOC_FAILURE);
  err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
  return nullptr;
}

void ECPOINT_free(ECPOINT* p) {
  if (p == nullptr) return;
  BN_clear_free(p->X);
  BN_clear_free(p->Y);
  BN_clear_free(p->Z);
  ECPOINT_FBW_free(p->fbw);
  delete p;
}

ECPOINT* ECPOINT_dup(const ECPOINT* p) {
  if (p == nullptr) {
    err(ECGOST_F_ECPOINT_DUP, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  ECPOINT* r = ECPOINT_new(p->curve);
  if (r == nullptr || !ECPOINT_copy(r, p)) {
    ECPOINT_free(r);
    err(ECGOST_F_ECPOINT_DUP, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  return r;
}

// Copies coordinates, form and flag, but not the curve pointer, so dst must already belong to a
// suitable curve. ECPOINT_dup ensures this by creating the new point on the curve of the source.
int ECPOINT_copy(ECPOINT* dst, const ECPOINT* src) {
  if (dst == src) return 1;
  if (dst == nullptr || src == nullptr || !copy_bn(dst->X, src->X) || !copy_bn(dst->Y, src->Y) ||
      !copy_bn(dst->Z, src->Z)) {
    err(ECGOST_F_ECPOINT_COPY, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  dst->type = src->type;
  dst->z_is_one = src->z_is_one;
  // The table is shared rather than cloned: dst gains a reference to the source's table and gives
  // up the one it held on its old table.
  if (src->fbw != nullptr && dst->fbw != src->fbw) {
    ecpoint_fbw_ref(src->fbw);
    ECPOINT_FBW_free(dst->fbw);
    dst->fbw = src->fbw;
  }
  return 1;
}

// A projective point is infinity when Z is zero. The affine form has no such mark, so it uses a
// pair that cannot lie on the curve: (0, 0) when b is not zero, and (0, 1) when b is zero, because
// (0, 0) then satisfies y^2 = x^3 + ax. ECPOINT_set_infinity writes the same encodings.
int ECPOINT_is_infinity(const ECPOINT* p) {
  if (p == nullptr) return 0;
  if (p->type != 0) return bn_is_zero(p->Z) ? 1 : 0;
  if (!bn_is_zero(p->X)) return 0;
  bool b_zero = p->curve == nullptr || bn_is_zero(p->curve->b);
  return (b_zero ? bn_is_one(p->Y) : bn_is_zero(p->Y)) ? 1 : 0;
}

int ECPOINT_set_infinity(ECPOINT* p) {
  bool ok = p != nullptr;
  if (ok && p->type != 0) {
    ok = set_word(p->X, 1) && set_word(p->Y, 1) && set_word(p->Z, 0);
    p->z_is_one = 0;
  } else if (ok) {
    bool b_zero = p->curve == nullptr || bn_is_zero(p->curve->b);
    ok = set_word(p->X, 0) && set_word(p->Y, b_zero ? 1 : 0) && set_word(p->Z, 0);
  }
  if (!ok) err(ECGOST_F_ECPOINT_SET_INFINITY, ECGOST_R_ECGOST_LIB);
  return ok ? 1 : 0;
}

// Divides out Z and leaves the point as type 0 with plain x and y and with Z set to 0. Since a
// finite affine point also has Z = 0, code must look at type before it reads Z. A point that is
// already affine, or whose curve has a zero p, is returned unchanged with success.
int ECPOINT_to_affine(ECPOINT* p) {
  if (p == nullptr || p->curve == nullptr) {
    err(ECGOST_F_ECPOINT_TO_AFFINE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  if (p->type == 0 || bn_is_zero(p->curve->p)) return 1;
  if (bn_is_zero(p->Z)) {
    // The type has to change before ECPOINT_set_infinity runs, because that function picks the
    // affine or the projective encoding by type.
    p->type = 0;
    p->z_is_one = 0;
    if (!ECPOINT_set_infinity(p)) return 0;
    return 1;
  }
  const ECURVE* c = p->curve;
  ec_jac j;
  bool z1;
  ec_fe x, y;
  if (!curve_ready(c) || !ec_point_load(p, &j, false, &z1)) {
    err(ECGOST_F_ECPOINT_TO_AFFINE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  ec_jac_to_affine(c, x, y, &j);
  // The working coordinates are in Montgomery form, while an affine point holds ordinary numbers,
  // so both are converted before being stored.
  ec_fe_from_mont(c->fp, x, x);
  ec_fe_from_mont(c->fp, y, y);
  if (!ec_fe_to_bn(c->fp, p->X, x) || !ec_fe_to_bn(c->fp, p->Y, y) || !set_word(p->Z, 0)) {
    err(ECGOST_F_ECPOINT_TO_AFFINE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  p->type = 0;
  p->z_is_one = 0;
  return 1;
}

int ECPOINT_to_projective(ECPOINT* p) {
  if (p == nullptr) return 0;
  if (p->type != 0) return 1;
  // Asked while type is still 0 and X and Y are untouched: the affine test reads those two, and
  // both are overwritten below when the answer is yes.
  bool inf = ECPOINT_is_infinity(p);
  if (!set_word(p->Z, inf ? 0 : 1)) return 0;
  if (inf && !(set_word(p->X, 1) && set_word(p->Y, 1))) return 0;
  p->type = 1;
  p->z_is_one = inf ? 0 : 1;
  return 1;
}

// Brings a projective point to Z = 1 by going to affine and back. The signed-digit engines call it
// so that P can be added with the cheaper formula for a second operand with Z = 1. They deal with
// infinity before the call, since no Z = 1 form of it exists.
int ECPOINT_normalize(ECPOINT* p) {
  if (p == nullptr) {
    err(ECGOST_F_ECPOINT_NORMALIZE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  if (p->type == 0 || bn_is_one(p->Z)) {
    p->z_is_one = 1;
    return 1;
  }
  if (!ECPOINT_to_affine(p) || !ECPOINT_to_projective(p)) {
    err(ECGOST_F_ECPOINT_NORMALIZE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  p->z_is_one = 1;
  return 1;
}

namespace {
// Converts the three coordinates in place, one after another. The two directions undo each other,
// so their steps run in opposite order: into Montgomery form and then the stored form, or out of
// the stored form and then out of Montgomery form. After a return of 0 some coordinates may
// already be converted, so the point should be discarded.
int convert(ECPOINT* p, const EC_FIELD* f, bool to) {
  if (p == nullptr || f == nullptr || f->words == 0) return 0;
  BIGNUM* coords[3] = {p->X, p->Y, p->Z};
  for (BIGNUM* b : coords) {
    ec_fe v;
    if (!ec_fe_from_bn(f, v, b)) return 0;
    if (to) {
      ec_fe_to_mont(f, v, v);
      ec_fe_to_pub(f, v, v);
    } else {
      ec_fe_from_pub(f, v, v);
      ec_fe_from_mont(f, v, v);
    }
    if (!ec_fe_to_bn(f, b, v)) return 0;
  }
  return 1;
}
}  // namespace

int ECPOINT_to_montgomery(ECPOINT* p, const EC_FIELD* ctx, ::BN_CTX*) { return convert(p, ctx, true); }
int ECPOINT_from_montgomery(ECPOINT* p, const EC_FIELD* ctx, ::BN_CTX*) { return convert(p, ctx, false); }

// Writes into out when it is given; otherwise it allocates a number that the caller must free. A
// projective point is made affine on a duplicate, so p keeps its form. Projective infinity has no
// x and yields null with an error.
BIGNUM* ECPOINT_get_x(BIGNUM* out, const ECPOINT* p) {
  BIGNUM* r = out;
  bool ok = p != nullptr && !(p->type != 0 && bn_is_zero(p->Z));
  if (ok && r == nullptr && (r = BN_new()) == nullptr) {
    err(ECGOST_F_ECPOINT_GET_X, ERR_R_MALLOC_FAILURE);
    ok = false;
  }
  if (ok && p->type == 0) {
    ok = copy_bn(r, p->X);
  } else if (ok) {
    ECPOINT* t = ECPOINT_dup(p);
    ok = t != nullptr && ECPOINT_to_affine(t) && copy_bn(r, t->X);
    ECPOINT_free(t);
  }
  if (!ok) {
    // Only a number allocated here is freed; one supplied by the caller stays the caller's even on
    // failure.
    if (r != out) BN_free(r);
    err(ECGOST_F_ECPOINT_GET_X, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  return r;
}

// Returns 0 for equal points and -1 for everything else, including null arguments and failures, so
// the result gives no ordering. Both points are compared as affine duplicates, because one point
// has many projective representations. The curves themselves are not compared.
int ECPOINT_cmp(const ECPOINT* a, const ECPOINT* b) {
  if (a == nullptr || b == nullptr) return -1;
  ECPOINT* x = ECPOINT_dup(a);
  ECPOINT* y = ECPOINT_dup(b);
  int r = -1;
  if (x != nullptr && y != nullptr && ECPOINT_to_affine(x) && ECPOINT_to_affine(y)) {
    auto eq = [](const BIGNUM* u, const BIGNUM* v) {
      return u->top == v->top && (u->top == 0 || std::memcmp(u->d, v->d, static_cast<size_t>(u->top) * 8) == 0);
    };
    if (eq(x->X, y->X) && eq(x->Y, y->Y)) r = 0;
  }
  ECPOINT_free(x);
  ECPOINT_free(y);
  return r;
}

int ECPOINT_double_projective_montgomery(ECPOINT* p, const EC_FIELD*, ::BN_CTX*) {
  ec_jac j;
  bool z1;
  if (p == nullptr || !curve_ready(p->curve) || !ec_point_load(p, &j, true, &z1)) return 0;
  // The shortcut for Z = 1 is taken only when both the point's flag and the loaded coordinates say
  // so.
  ec_jac_dbl(p->curve, &j, &j, p->z_is_one && z1);
  return ec_point_store(p, &j, true);
}

int ECPOINT_add_projective_montgomery(ECPOINT* p, const ECPOINT* q, const EC_FIELD* ctx, ::BN_CTX* bnctx) {
  // Adding a point object to itself is sent to the doubling routine, which needs no second
  // operand.
  if (p == q) return ECPOINT_double_projective_montgomery(p, ctx, bnctx);
  ec_jac a, b;
  bool az, bz;
  if (p == nullptr || q == nullptr || !same_field(p, q) || !ec_point_load(p, &a, true, &az) ||
      !ec_point_load(q, &b, true, &bz))
    return 0;
  // Infinity is the neutral element: with q at infinity p stays as it is, and with p at infinity
  // the sum is a copy of q.
  if (ECPOINT_is_infinity(q)) return 1;
  if (ECPOINT_is_infinity(p)) return ECPOINT_copy(p, q);
  ec_jac_add_vt(p->curve, &a, &a, &b, az, bz);
  return ec_point_store(p, &a, true);
}

int ECPOINT_add(ECPOINT* p, const ECPOINT* q) {
  ec_jac a, b;
  bool az, bz;
  if (p == nullptr || q == nullptr || !same_field(p, q) || !ec_point_load(p, &a, false, &az) ||
      !ec_point_load(q, &b, false, &bz)) {
    err(ECGOST_F_ECPOINT_ADD_PROJECTIVE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // Remembered before the store, so that a point that came in affine is also handed back affine.
  int type = p->type;
  ec_jac_add_vt(p->curve, &a, &a, &b, az, bz);
  if (!ec_point_store(p, &a, false) || (type == 0 && !ECPOINT_to_affine(p))) {
    err(ECGOST_F_ECPOINT_ADD_PROJECTIVE, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // The table holds doublings of the old value of p, so keeping it would make later
  // multiplications start from the wrong point.
  ECPOINT_FBW_free(p->fbw);
  p->fbw = nullptr;
  return 1;
}

// Evaluates y^2 = (x^2 + a)*x + b in Montgomery form. X and Y are read as plain affine numbers
// without a look at type, so a projective point must go through ECPOINT_to_affine first and a
// Montgomery one through ECPOINT_from_montgomery. The affine encodings of infinity do not satisfy
// the equation and give 0.
int ECPOINT_lies_on_curve(const ECPOINT* pt) {
  bool ok = false;
  if (pt != nullptr && curve_ready(pt->curve)) {
    const ECURVE* c = pt->curve;
    const EC_FIELD* f = c->fp;
    ec_fe x, y, a, b, l, r;
    if (ec_fe_from_bn(f, x, pt->X) && ec_fe_from_bn(f, y, pt->Y) && ec_fe_from_bn(f, b, c->b)) {
      ec_fe_to_mont(f, x, x);
      ec_fe_to_mont(f, y, y);
      ec_fe_to_mont(f, b, b);
      std::memcpy(a, c->a_mont, sizeof a);
      ec_fe_sqr(f, l, y);
      ec_fe_sqr(f, r, x);
      ec_fe_add(f, r, r, a);
      ec_fe_mul(f, r, r, x);
      ec_fe_add(f, r, r, b);
      ok = ec_fe_eq(f, l, r) != 0;
    }
  }
  if (!ok) err(ECGOST_F_ECPOINT_LIES, ECGOST_R_ECGOST_LIB);
  return ok ? 1 : 0;
}

// ---- Public-scalar engines ----

namespace {

// Number of significant bits of n words.
int words_bits(const uint64_t* w, int n) {
  // Zero words are skipped because __builtin_clzll is undefined for 0. For the words {0, 5} the
  // top word has 61 leading zeros, so the result is 64 + 64 - 61 = 67.
  for (int i = n - 1; i >= 0; i--)
    if (w[i] != 0) return 64 * i + 64 - __builtin_clzll(w[i]);
  return 0;
}

bool check_mul_args(ECPOINT* p, const BIGNUM* k) {
  if (p == nullptr || k == nullptr) {
    err(ECGOST_F_ECPOINT_MUL, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return false;
  }
  // The engines work on the magnitude of k only, so a negative scalar is refused here instead of
  // being taken as positive.
  if (!curve_ready(p->curve) || k->neg) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return false;
  }
  return true;
}

}  // namespace

// Writes k in base 2^w and uses the table entries T_i = 2^(w*i)*P, so that kP is the sum of
// digit[i]*T_i without any doubling. The digits are handled by value, from the largest down, with
// two running sums A and B.
static int ECPOINT_mul_FBW_body(ECPOINT* p, const BIGNUM* k) {
  if (!check_mul_args(p, k)) return 0;
  ECPOINT_FBW* t = p->fbw;
  const ECURVE* c = p->curve;
  int w = t != nullptr ? t->window : 0;
  std::vector<uint64_t> kw(static_cast<size_t>(k->top > 0 ? k->top : 1));
  // ec_fbw_entries also builds the entries of a table that was attached without them. The length
  // check matters because bits of k beyond window*count would have no digit and would silently be
  // lost.
  if (t == nullptr || ec_fbw_entries(t, c) == nullptr || !ec_scalar_words(k, kw.data(), static_cast<int>(kw.size())) ||
      words_bits(kw.data(), static_cast<int>(kw.size())) > w * t->count) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  std::vector<int> digit(static_cast<size_t>(t->count), 0);
  int nbits = static_cast<int>(kw.size()) * 64;
  for (int j = 0; j < t->count; j++) {
    int v = 0;
    for (int b = 0; b < w; b++) {
      int bit = j * w + b;
      // The table may cover more bits than k has words; positions past the last word count as zero
      // and must not be read.
      if (bit < nbits && ((kw[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 1)) v |= 1 << b;
    }
    digit[static_cast<size_t>(j)] = v;
  }
  ec_jac A, B, e;
  ec_jac_set_infinity(c, &A);
  ec_jac_set_infinity(c, &B);
  // Table entries are affine, so Z is set to one once and only X and Y are loaded for each entry.
  std::memcpy(e.Z, c->fp->one, sizeof e.Z);
  // B gathers every entry whose digit is at least v, and A adds B once per value, so an entry with
  // digit d is counted d times. For w = 4 and k = 0x32 the digits are 2 and 3: v = 3 puts T_1 into
  // B, v = 2 adds T_0, and A ends as 3*T_1 + 2*T_0 = 48P + 2P = 50P.
  for (int v = (1 << w) - 1; v >= 1; v--) {
    for (int i = 0; i < t->count; i++) {
      if (digit[static_cast<size_t>(i)] != v) continue;
      std::memcpy(e.X, t->aff + 16 * i, sizeof e.X);
      std::memcpy(e.Y, t->aff + 16 * i + 8, sizeof e.Y);
      ec_jac_add_vt(c, &B, &B, &e, false, true);
    }
    // This must run even when no digit equals v, or entries would be counted too few times. It can
    // also meet equal operands: with a single nonzero digit, A and B are the same point on the
    // second pass, so the addition has to cope with doubling.
    ec_jac_add_vt(c, &A, &A, &B, false, false);
  }
  if (!ec_point_store(p, &A, false)) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return 1;
}

namespace {

// Non-adjacent form, least significant digit first; false when the recoding
// check fails.
bool compute_wNAF(const uint64_t* kw, int n, std::vector<signed char>* out) {
  std::vector<uint64_t> k(kw, kw + n);
  // A spare top word takes the carry when k + 1 overflows a scalar whose words are all ones.
  k.push_back(0);
  // This form is at most one digit longer than the binary one: 7 has 3 bits and becomes the 4
  // digits -1, 0, 0, 1, that is 8 - 1.
  int limit = words_bits(kw, n) + 1;
  auto is_zero = [&]() {
    for (uint64_t x : k)
      if (x) return false;
    return true;
  };
  while (!is_zero()) {
    int d = 0;
    if (k[0] & 1) {
      // For an odd k the digit is 1 when k mod 4 is 1 and -1 when it is 3. Either way k minus the
      // digit is divisible by 4, so the next digit is zero and two additions never follow each
      // other directly.
      int u = static_cast<int>(k[0] & 3);
      if (u == 3) u = -1;
      // k := k - u
      if (u == 1) {
        k[0] -= 1;
      } else {
        for (size_t i = 0; i < k.size(); i++)
          if (++k[i] != 0) break;
      }
      if (k[0] & 1) return false;
      d = u;
    }
    out->push_back(static_cast<signed char>(d));
    if (static_cast<int>(out->size()) > limit) return false;
    // Halves k across its words. Going upwards, each word takes the low bit of the next one before
    // that one is shifted.
    for (size_t i = 0; i + 1 < k.size(); i++) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
    k.back() >>= 1;
  }
  return true;
}

}  // namespace

static int ECPOINT_mul_wNAF_body(ECPOINT* p, const BIGNUM* k) {
  if (!check_mul_args(p, k)) return 0;
  const ECURVE* c = p->curve;
  if (c->type != 1) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  int n = k->top > 0 ? k->top : 1;
  std::vector<uint64_t> kw(static_cast<size_t>(n));
  std::vector<signed char> naf;
  if (!ec_scalar_words(k, kw.data(), n)) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  ec_jac P1, R;
  bool z1;
  // A zero scalar has no digits, yet the loop below starts from P1 as if a top digit had been
  // used, so this case must leave early.
  if (words_bits(kw.data(), n) == 0 || ECPOINT_is_infinity(p)) {
    ec_jac_set_infinity(c, &R);
    return ec_point_store(p, &R, false);
  }
  if (!compute_wNAF(kw.data(), n, &naf)) {
    err(ECGOST_F_COMPUTE_WNAF, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_COMPUTE_WNAF, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  if (!ECPOINT_normalize(p) || !ec_point_load(p, &P1, false, &z1)) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // N1 is -P, the same x with y negated, so a digit of -1 costs the same as a digit of 1.
  ec_jac N1 = P1;
  ec_fe_neg(c->fp, N1.Y, P1.Y);
  // The top digit of a positive scalar is 1 in this form, so R starts as P and the loop begins at
  // the second highest digit.
  R = P1;
  for (int i = static_cast<int>(naf.size()) - 2; i >= 0; i--) {
    ec_jac_dbl(c, &R, &R, false);
    if (naf[static_cast<size_t>(i)] == 1)
      ec_jac_add_vt(c, &R, &R, &P1, false, true);
    else if (naf[static_cast<size_t>(i)] == -1)
      ec_jac_add_vt(c, &R, &R, &N1, false, true);
  }
  return ec_point_store(p, &R, false);
}

// Gets signed digits without a recoding pass: 3k - k = 2k, so the difference of bit i of 3k and
// bit i of k, for i from 1 up, is the digit of weight 2^(i-1). For k = 7, 3k is 10101 and k is
// 00111 in binary; R starts at P for bit 4, doubles to 2P and 4P at bits 3 and 2, and at bit 1
// becomes 8P - P = 7P.
static int ECPOINT_mul_bNAF_body(ECPOINT* p, const BIGNUM* k) {
  if (!check_mul_args(p, k)) return 0;
  const ECURVE* c = p->curve;
  if (c->type != 1) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // 3k can be two bits longer than k, so one extra word is kept for it, and k is padded to the
  // same length so both can be indexed alike.
  int n = (k->top > 0 ? k->top : 1) + 1;
  std::vector<uint64_t> kw(static_cast<size_t>(n)), k3(static_cast<size_t>(n));
  ec_jac P1, R;
  bool z1;
  if (!ec_scalar_words(k, kw.data(), n)) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  if (words_bits(kw.data(), n) == 0 || ECPOINT_is_infinity(p)) {
    ec_jac_set_infinity(c, &R);
    return ec_point_store(p, &R, false);
  }
  // k3 = 3k
  unsigned __int128 carry = 0;
  for (int i = 0; i < n; i++) {
    carry += static_cast<unsigned __int128>(kw[static_cast<size_t>(i)]) * 3;
    k3[static_cast<size_t>(i)] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  if (!ECPOINT_normalize(p) || !ec_point_load(p, &P1, false, &z1)) {
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  ec_jac N1 = P1;
  ec_fe_neg(c->fp, N1.Y, P1.Y);
  R = P1;
  auto bit = [](const std::vector<uint64_t>& v, int i) { return (v[static_cast<size_t>(i / 64)] >> (i % 64)) & 1; };
  // Starts just below the top bit of 3k, which R = P1 already stands for. Bit 0 is left out
  // because 3k and k have the same parity and it cancels.
  for (int i = words_bits(k3.data(), n) - 2; i >= 1; i--) {
    ec_jac_dbl(c, &R, &R, false);
    uint64_t h = bit(k3, i), e = bit(kw, i);
    if (h && !e)
      ec_jac_add_vt(c, &R, &R, &P1, false, true);
    else if (!h && e)
      ec_jac_add_vt(c, &R, &R, &N1, false, true);
  }
  return ec_point_store(p, &R, false);
}

// Replaces p by k*p, choosing the table engine when the table covers k. The caller must duplicate
// the point first if it still needs the original.
int ECPOINT_mul_public(ECPOINT* p, const BIGNUM* k) {
  if (!check_mul_args(p, k)) return 0;
  ECPOINT_FBW* t = p->fbw;
  int ok;
  // A scalar longer than the table covers goes to the signed-digit engine.
  if (t != nullptr && ec_fbw_entries(t, p->curve) != nullptr && BN_num_bits(k) <= t->window * t->count)
    ok = ECPOINT_mul_FBW(p, k);
  else
    ok = ECPOINT_mul_wNAF(p, k);
  // After the product p is no longer the point the table was built for, so its reference is
  // dropped, whether or not the engine succeeded.
  ECPOINT_FBW_free(p->fbw);
  p->fbw = nullptr;
  return ok;
}

// ---- Tables ----

ECPOINT_FBW* ECPOINT_FBW_new() {
  auto* t = new (std::nothrow) ECPOINT_FBW{};
  if (t == nullptr) {
    err(ECGOST_F_ECPOINT_FBW_NEW, ERR_R_MALLOC_FAILURE);
    err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  // The creator holds this first reference and must pass it on or release it with
  // ECPOINT_FBW_free.
  t->references = 1;
  return t;
}

void ecpoint_fbw_ref(ECPOINT_FBW* t) {
  // Relaxed order is enough for an increment, because the caller already holds a reference that
  // keeps the table alive. The decrement in ECPOINT_FBW_free carries the ordering needed before
  // the memory is released.
  if (t != nullptr) std::atomic_ref<int>(t->references).fetch_add(1, std::memory_order_relaxed);
}

void ECPOINT_FBW_free(ECPOINT_FBW* t) {
  if (t == nullptr) return;
  // The count is the table's own: kept by atomic operations, without lock 27.
  if (std::atomic_ref<int>(t->references).fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (t->points != nullptr) {
    for (int i = 0; i < t->count; i++) ECPOINT_free(t->points[i]);
    delete[] t->points;
  }
  // The lengths are worked out from the table's own fields, so every buffer must be released
  // before the memset clears them. An entry takes 16 words, 8 each for x and y; pending takes 24,
  // for X, Y and Z.
  int words = 16 * t->count;
  bn_words_free(t->aff, words);
  int comb_words = 16 * ec_comb_entries(t);
  bn_words_free(t->comb, comb_words);
  bn_words_free(t->edw, ec_edwards_words(t));
  bn_words_free(t->pending, 24);
  ECURVE_free(t->own_curve);
  std::memset(t, 0, sizeof *t);
  delete t;
}

namespace {

// Entry i of the table made affine in place: Montgomery words of x and y.
// An entry already affine (z1) keeps its point as it is.
int fbw_store_affine(ECPOINT_FBW* t, const ECURVE* c, int i, const uint64_t* x, const uint64_t* y, bool z1) {
  ec_jac j;
  std::memcpy(j.X, x, sizeof j.X);
  std::memcpy(j.Y, y, sizeof j.Y);
  std::memcpy(j.Z, c->fp->one, sizeof j.Z);
  if (!z1 && !ec_point_store(t->points[i], &j, true)) return 0;
  t->points[i]->z_is_one = 1;
  std::memcpy(t->aff + 16 * i, j.X, 64);
  std::memcpy(t->aff + 16 * i + 8, j.Y, 64);
  return 1;
}

}  // namespace

// Turns the points already in t->points into affine entries and fills t->aff. On failure the
// partly filled table stays with the caller, to be released by ECPOINT_FBW_free.
int ecpoint_fbw_finish(ECPOINT_FBW* t, const ECURVE* c) {
  t->aff = bn_words_new(16 * t->count);
  if (t->aff == nullptr) return 0;
  const EC_FIELD* f = c->fp;
  const size_t n = static_cast<size_t>(t->count);
  std::unique_ptr<ec_jac[]> pts(new (std::nothrow) ec_jac[n]);
  std::unique_ptr<ec_jac[]> pre(new (std::nothrow) ec_jac[n]);
  std::unique_ptr<bool[]> one(new (std::nothrow) bool[n]);
  if (!pts || !pre || !one) return 0;
  // The entries' coordinates; those already affine are stored at once.
  bool any_zero = false;
  for (size_t i = 0; i < n; i++) {
    bool z1;
    if (t->points[i] == nullptr || !ec_point_load(t->points[i], &pts[i], true, &z1)) return 0;
    one[i] = z1;
    if (z1) std::memcpy(pts[i].Z, f->one, sizeof pts[i].Z);
    // A single zero Z would make the whole product zero and ruin the inverse of every entry, which
    // is why such a table takes the separate path below.
    if (ec_fe_is_zero(f, pts[i].Z)) any_zero = true;
  }
  if (any_zero) {
    // One point at infinity would spoil a shared inversion: one each.
    for (size_t i = 0; i < n; i++) {
      ec_fe x, y;
      if (one[i]) {
        std::memcpy(x, pts[i].X, sizeof x);
        std::memcpy(y, pts[i].Y, sizeof y);
      } else {
        ec_jac_to_affine(c, x, y, &pts[i]);
      }
      if (!fbw_store_affine(t, c, static_cast<int>(i), x, y, one[i])) return 0;
    }
    return 1;
  }
  // One inversion for all: prefix products of Z, then back-substitution
  // (the points are public, the Z of the affine ones is one).
  ec_fe run, inv;
  std::memcpy(run, f->one, sizeof run);
  for (size_t i = 0; i < n; i++) {
    // pre[i] holds the product of all Z before entry i. With Z values 2, 3, 5 the prefixes are 1,
    // 2, 6 and the full product is 30.
    std::memcpy(pre[i].Z, run, sizeof run);
    ec_fe_mul(f, run, run, pts[i].Z);
  }
  ec_fe_inv(f, inv, run);
  // At each step inv is the inverse of Z_0*...*Z_i. Times the prefix it gives 1/Z_i, and times Z_i
  // it moves on to the next lower entry. For 2, 3, 5: 6/30 = 1/5, then inv is 1/6 and 2/6 = 1/3.
  // The use of inv must come before its update.
  for (size_t i = n; i-- > 0;) {
    ec_fe zi, zi2, zi3, x, y;
    ec_fe_mul(f, zi, inv, pre[i].Z);
    ec_fe_mul(f, inv, inv, pts[i].Z);
    ec_fe_sqr(f, zi2, zi);
    ec_fe_mul(f, zi3, zi2, zi);
    ec_fe_mul(f, x, pts[i].X, zi2);
    ec_fe_mul(f, y, pts[i].Y, zi3);
    if (!fbw_store_affine(t, c, static_cast<int>(i), x, y, one[i])) return 0;
  }
  return 1;
}

namespace {

// The table's entries from finite Jacobian working-form words: affine by one
// shared inversion, stored as the table's words and as its points (Z = 1).
int fbw_finish_words(ECPOINT_FBW* t, const ECURVE* c, const ec_jac* pts) {
  const EC_FIELD* f = c->fp;
  const size_t n = static_cast<size_t>(t->count);
  t->aff = bn_words_new(16 * t->count);
  if (t->aff == nullptr) return 0;
  std::vector<ec_fe> pre(n);
  ec_fe run, inv;
  std::memcpy(run, f->one, sizeof run);
  for (size_t i = 0; i < n; i++) {
    std::memcpy(pre[i], run, sizeof run);
    ec_fe_mul(f, run, run, pts[i].Z);
  }
  ec_fe_inv(f, inv, run);
  for (size_t i = n; i-- > 0;) {
    ec_fe zi, zi2, zi3;
    ec_fe_mul(f, zi, inv, pre[i]);
    ec_fe_mul(f, inv, inv, pts[i].Z);
    ec_fe_sqr(f, zi2, zi);
    ec_fe_mul(f, zi3, zi2, zi);
    ec_fe_mul(f, t->aff + 16 * i, pts[i].X, zi2);
    ec_fe_mul(f, t->aff + 16 * i + 8, pts[i].Y, zi3);
  }
  for (size_t i = 0; i < n; i++) {
    ECPOINT* e = ECPOINT_new(const_cast<ECURVE*>(c));
    // Stored before the null check and before filling, so that releasing the table also releases
    // the entries made so far.
    t->points[i] = e;
    if (e == nullptr) return 0;
    ec_jac a;
    std::memcpy(a.X, t->aff + 16 * i, sizeof a.X);
    std::memcpy(a.Y, t->aff + 16 * i + 8, sizeof a.Y);
    std::memcpy(a.Z, f->one, sizeof a.Z);
    if (!ec_point_store(e, &a, true)) return 0;
    e->z_is_one = 1;
  }
  return 1;
}

// Whether every affine entry satisfies y^2 = x^3 + ax + b, on the table's
// Montgomery words directly.
bool fbw_entries_on_curve(const ECPOINT_FBW* t, const ECURVE* c) {
  const EC_FIELD* f = c->fp;
  ec_fe b;
  if (!ec_fe_from_bn(f, b, c->b)) return false;
  ec_fe_to_mont(f, b, b);
  uint64_t bad = 0;
  for (int i = 0; i < t->count; i++) {
    const uint64_t* x = t->aff + 16 * i;
    const uint64_t* y = t->aff + 16 * i + 8;
    ec_fe l, r;
    ec_fe_sqr(f, l, y);
    ec_fe_sqr(f, r, x);
    ec_fe_add(f, r, r, c->a_mont);
    ec_fe_mul(f, r, r, x);
    ec_fe_add(f, r, r, b);
    // ec_fe_eq is used as a mask: only an all-ones answer leaves bad at zero, so one mismatching
    // entry makes the final test fail.
    bad |= ~ec_fe_eq(f, l, r);
  }
  return bad == 0;
}

}  // namespace

namespace {

// A point's value as Jacobian working-form words. The coordinates only:
// another thread may attach the point's table meanwhile, so its table
// pointer is read under lock 27 alone.
bool point_words(ECPOINT* p, ec_jac* j) {
  // Copied field by field because ECPOINT_dup would also read the table pointer of p. The type is
  // carried over before ECPOINT_to_projective, which relies on it to recognise infinity.
  ECPOINT* t0 = ECPOINT_new(p->curve);
  bool z1;
  bool ok = t0 != nullptr && copy_bn(t0->X, p->X) && copy_bn(t0->Y, p->Y) && copy_bn(t0->Z, p->Z);
  if (ok) {
    t0->type = p->type;
    t0->z_is_one = p->z_is_one;
    ok = ECPOINT_to_projective(t0) && ec_point_load(t0, j, false, &z1);
  }
  ECPOINT_free(t0);
  return ok;
}

// An empty on-demand table for curve c: w = 4 up to 256-bit fields, else 5,
// and enough entries to cover bits(p); with its points array when asked.
ECPOINT_FBW* new_table(const ECURVE* c, bool with_points) {
  // The count rounds up so that window*count reaches at least bits(p): 256 bits give w = 4 and 64
  // entries, while 512 bits give w = 5 and 103 entries covering 515 bits.
  const int bits = BN_num_bits(c->p);
  const int w = bits <= 256 ? 4 : 5;
  const int count = (bits + w - 1) / w;
  ECPOINT_FBW* t = ECPOINT_FBW_new();
  if (t == nullptr) return nullptr;
  t->bits = bits;
  t->window = w;
  t->count = count;
  if (with_points) {
    // The trailing parentheses zero the array, so a table released after only some entries were
    // made holds nulls in the other places.
    t->points = new (std::nothrow) ECPOINT*[static_cast<size_t>(count)]();
    if (t->points == nullptr) {
      err(ECGOST_F_ECPOINT_MUL, ERR_R_MALLOC_FAILURE);
      ECPOINT_FBW_free(t);
      return nullptr;
    }
  }
  return t;
}

// Builds the entries of table t (points array set, aff empty) from the
// point's words j: T_0 = j, T_i = T_(i-1) doubled w times.
bool build_entries(ECPOINT_FBW* t, const ECURVE* c, ec_jac j) {
  const int count = t->count, w = t->window;
  // The entries stay in working-form words until they are affine: one
  // shared inversion, then each point is stored once.
  // A curve with a = -3 has the cheaper plain doubling; any other carries
  // a*Z^4 along the run.
  std::vector<ec_jac> pts(static_cast<size_t>(count));
  const bool minus3 = (c->flags & ECURVE_FLAG_A_IS_MINUS_3) != 0;
  ec_fe W;
  if (!minus3) ec_jac_w_init(c, &j, W);
  for (int i = 0; i < count; i++) {
    if (i > 0)
      for (int d = 0; d < w; d++) {
        if (minus3)
          ec_jac_dbl(c, &j, &j, false);
        else
          ec_jac_dbl_w(c, &j, W);
      }
    pts[static_cast<size_t>(i)] = j;
  }
  // Every entry must be a finite point of the curve before it is attached.
  bool ok = true;
  // Z = 0 means that a doubling reached infinity. It has to be ruled out before fbw_finish_words,
  // whose shared inversion would otherwise spoil all entries.
  for (int i = 0; ok && i < count; i++) ok = !ec_fe_is_zero(c->fp, pts[static_cast<size_t>(i)].Z);
  if (ok) ok = fbw_finish_words(t, c, pts.data());
  if (!ok) err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
  if (ok && !fbw_entries_on_curve(t, c)) {
    // Some entry is off the curve: the full check names it in the queue.
    for (int i = 0; ok && i < count; i++) {
      // The entries are stored in Montgomery form and ECPOINT_lies_on_curve expects plain numbers.
      // The conversion works in place, so it is done on a duplicate.
      ECPOINT* e = ECPOINT_dup(t->points[i]);
      ok = e != nullptr && ECPOINT_from_montgomery(e, c->fp, nullptr);
      if (ok) ok = ECPOINT_lies_on_curve(e);
      ECPOINT_free(e);
    }
  }
  return ok;
}

// The point takes table t unless another thread attached one meanwhile
// (then t is dropped). Always 1.
int attach_table(ECPOINT* p, ECPOINT_FBW* t) {
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  if (p->fbw == nullptr) {
    p->fbw = t;
    t = nullptr;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  // Null when the table was attached. Otherwise this drops the table that lost the race, after the
  // lock has been released. In both cases the caller gives up its reference to t.
  ECPOINT_FBW_free(t);
  return 1;
}

// The answer may be out of date once the lock is released; it only saves work, and attach_table
// checks again before it sets the pointer.
bool has_table(const ECPOINT* p) {
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  bool have = p->fbw != nullptr;
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  return have;
}

// Whether the Jacobian working-form point j satisfies
// Y^2 = X^3 + a*X*Z^4 + b*Z^6.
bool jac_on_curve(const ECURVE* c, const ec_jac& j) {
  // This is the affine equation with x = X/Z^2 and y = Y/Z^3 multiplied through by Z^6, which
  // avoids an inversion. The right side is computed as (X^2 + a*Z^4)*X + b*Z^6.
  const EC_FIELD* f = c->fp;
  ec_fe b, z2, z4, z6, l, r, t;
  if (!ec_fe_from_bn(f, b, c->b)) return false;
  ec_fe_to_mont(f, b, b);
  ec_fe_sqr(f, z2, j.Z);
  ec_fe_sqr(f, z4, z2);
  ec_fe_mul(f, z6, z4, z2);
  ec_fe_sqr(f, l, j.Y);
  ec_fe_sqr(f, r, j.X);
  ec_fe_mul(f, t, z4, c->a_mont);
  ec_fe_add(f, r, r, t);
  ec_fe_mul(f, r, r, j.X);
  ec_fe_mul(f, t, b, z6);
  ec_fe_add(f, r, r, t);
  return ec_fe_eq(f, l, r) != 0;
}

}  // namespace

const uint64_t* ec_fbw_built(const ECPOINT_FBW* t) {
  if (t == nullptr) return nullptr;
  // The acquire load pairs with the release store in ec_fbw_entries: a thread that sees the
  // pointer also sees the finished entries and the points array.
  return std::atomic_ref<uint64_t* const>(t->aff).load(std::memory_order_acquire);
}

const uint64_t* ec_fbw_entries(ECPOINT_FBW* t, const ECURVE* c) {
  if (const uint64_t* built = ec_fbw_built(t)) return built;
  if (t == nullptr || t->pending == nullptr || !curve_ready(c)) return nullptr;
  // Built aside, then published: readers never see half an entry set.
  ECPOINT_FBW* tmp = new_table(c, true);
  // The engines index the entries with the window and count of t, so a set built for a curve that
  // gives another shape must not be moved into it.
  bool ok = tmp != nullptr && tmp->count == t->count && tmp->window == t->window;
  if (ok) {
    ec_jac j;
    std::memcpy(j.X, t->pending, sizeof j.X);
    std::memcpy(j.Y, t->pending + 8, sizeof j.Y);
    std::memcpy(j.Z, t->pending + 16, sizeof j.Z);
    ok = build_entries(tmp, c, j);
  }
  if (!ok) {
    ECPOINT_FBW_free(tmp);
    err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  std::atomic_ref<uint64_t*> aff(t->aff);
  // Another thread may have built the same entries meanwhile; the first set published stays. The
  // points are moved before aff, because a non-null aff tells readers that the table is complete.
  if (aff.load(std::memory_order_relaxed) == nullptr) {
    t->points = tmp->points;
    tmp->points = nullptr;
    aff.store(tmp->aff, std::memory_order_release);
    tmp->aff = nullptr;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  // Releases what is left in the temporary table: just its shell if its entries were moved, or the
  // whole duplicate set if another thread was first.
  ECPOINT_FBW_free(tmp);
  return ec_fbw_built(t);
}

// Attaches a table that records only the starting point, so the cost of building entries falls on
// the first multiplication that needs them. What could make that build fail for a bad point is
// checked now: being off the curve, being infinity, or reaching infinity along the doublings.
// Returns 1 at once when p already has a table.
int ec_fbw_attach(ECPOINT* p) {
  if (p == nullptr) return 0;
  if (has_table(p)) return 1;
  ECURVE* c = p->curve;
  ECPOINT_FBW* t = nullptr;
  ec_jac j;
  bool ok = curve_ready(c) && !ECPOINT_is_infinity(p) && point_words(p, &j);
  if (ok && !jac_on_curve(c, j)) {
    // The table's entry 0 would be off the curve: named as the build names it.
    ECPOINT* e = ECPOINT_dup(p);
    if (e != nullptr && ECPOINT_to_affine(e)) ECPOINT_lies_on_curve(e);
    ECPOINT_free(e);
    ok = false;
  }
  if (ok) {
    t = new_table(c, false);
    ok = t != nullptr;
  }
  if (ok) {
    // A point on the curve reaches infinity along the table only when its
    // order is a power of two, which divides the cofactor h: the entries up
    // to 2^(w*i) >= 2^bits(h) show it.
    const int hb = c->h != nullptr && BN_num_bits(c->h) > 0 ? BN_num_bits(c->h) : 1;
    // Rounds up to whole windows. With h = 1 and w = 4 this is one step, so 4 doublings are tried;
    // the cap is the index of the last table entry, as nothing beyond it is ever built.
    int steps = (hb + t->window - 1) / t->window;
    if (steps > t->count - 1) steps = t->count - 1;
    ec_jac e = j;
    for (int i = 0; i < steps * t->window; i++) ec_jac_dbl(c, &e, &e, false);
    // Testing the last value is enough, because infinity stays infinity under further doubling.
    if (ec_fe_is_zero(c->fp, e.Z)) {
      err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
      ok = false;
    }
  }
  if (ok) {
    t->pending = bn_words_new(24);
    ok = t->pending != nullptr;
    if (!ok) {
      err(ECGOST_F_ECPOINT_FBW_NEW, ERR_R_MALLOC_FAILURE);
    } else {
      std::memcpy(t->pending, j.X, sizeof j.X);
      std::memcpy(t->pending + 8, j.Y, sizeof j.Y);
      std::memcpy(t->pending + 16, j.Z, sizeof j.Z);
    }
  }
  if (!ok) {
    ECPOINT_FBW_free(t);
    err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return attach_table(p, t);
}

// Unlike ec_fbw_attach, this computes every entry before the table is attached, so a point that
// had no table gets one that is ready for use.
int ECPOINT_FBW_init(ECPOINT* p) {
  if (p == nullptr) return 0;
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  ECPOINT_FBW* have = p->fbw;
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  // A table attached before its entries gets them now.
  if (have != nullptr) return have->pending == nullptr || ec_fbw_entries(have, p->curve) != nullptr ? 1 : 0;
  ECURVE* c = p->curve;
  ECPOINT_FBW* t = nullptr;
  ec_jac j;
  bool ok = curve_ready(c) && !ECPOINT_is_infinity(p);
  if (ok) {
    t = new_table(c, true);
    ok = t != nullptr;
  }
  if (ok) ok = point_words(p, &j);
  if (ok) ok = build_entries(t, c, j);
  if (!ok) {
    ECPOINT_FBW_free(t);
    err(ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  return attach_table(p, t);
}

// Returns the table of base without adding a reference. If there is none, it sets up the default
// curve and, when base lies on an equal curve, takes over the table of that curve's generator; for
// any other curve the result is null.
ECPOINT_FBW* ECPOINT_get_fbw(ECPOINT* base) {
  if (base == nullptr) return nullptr;
  if (base->fbw != nullptr) return base->fbw;
  ECURVE* d = ECURVE_init(ecurve_default);
  if (d == nullptr) {
    err(ECGOST_F_ECURVE_INIT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  if (base->curve != nullptr && ECURVE_cmp(base->curve, d) == 0) {
    base->fbw = d->G->fbw;
    // The reference moves to base, so the pointer is cleared here to keep ECURVE_free(d) from
    // releasing a table that base now uses.
    d->G->fbw = nullptr;
    base->curve->method = d->method;
  }
  ECURVE_free(d);
  return base->fbw;
}

bool ecpoint_fbw_cache_exists() { return fbw_cache != nullptr; }

// Returns the cache's own pointer with no extra reference and takes no lock itself. A caller that
// keeps the table must add a reference with ecpoint_fbw_ref.
ECPOINT_FBW* ecpoint_fbw_cached(int nid) {
  if (fbw_cache == nullptr) return nullptr;
  ECPOINT_FBW key{};
  key.nid = nid;
  return static_cast<ECPOINT_FBW*>(lh_retrieve(fbw_cache, &key));
}

// On success the cache holds one reference of the caller's, which ECPOINT_FBW_cache_close later
// releases. Success is judged by looking the nid up again and finding this very table.
int ecpoint_fbw_cache_insert(ECPOINT_FBW* t) {
  if (fbw_cache == nullptr) return 0;
  lh_insert(fbw_cache, t);
  return lh_retrieve(fbw_cache, t) == t ? 1 : 0;
}

void ECPOINT_FBW_cache_init() {
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  // Tested under the lock, so repeated or simultaneous calls create one cache and keep the tables
  // already in it.
  if (fbw_cache == nullptr) fbw_cache = lh_new(fbw_hash, fbw_cmp);
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
}

namespace {
void release_table(void* t) { ECPOINT_FBW_free(static_cast<ECPOINT_FBW*>(t)); }
}  // namespace

void ECPOINT_FBW_cache_close() {
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  if (fbw_cache != nullptr) {
    // Drops only the cache's reference to each table; a table still used by a point lives on until
    // that point is freed. The pointer is then cleared so that the cache can be created again.
    lh_doall(fbw_cache, release_table);
    lh_free(fbw_cache);
    fbw_cache = nullptr;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
}

// Entry points: an allocation failure inside ends as the library's error.
int ECPOINT_mul_FBW(ECPOINT* p, const BIGNUM* k) { return ec_mul_guarded(ECPOINT_mul_FBW_body, p, k); }
int ECPOINT_mul_wNAF(ECPOINT* p, const BIGNUM* k) { return ec_mul_guarded(ECPOINT_mul_wNAF_body, p, k); }
int ECPOINT_mul_bNAF(ECPOINT* p, const BIGNUM* k) { return ec_mul_guarded(ECPOINT_mul_bNAF_body, p, k); }

}  // namespace vorna
