// Multiplication by secret scalars, in constant time: no branch and no memory
// index depends on the scalar. A point with a table uses a signed comb over
// the table's multiples (built once per table); any other point a signed
// fixed window over its first 2^(w-1) multiples.
#include <atomic>
#include <cstring>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <new>
#include <vector>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "core/lock.hpp"
#include "publickey/ecpoint_ops.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

// Signed digits of base 2^w, |d| <= 2^(w-1), nd of them, the last taking
// the final carry. kw must hold at least ceil(nd*w/64) words.
void recode(const uint64_t* kw, int kwords, int w, int nd, int* digits) {
  uint64_t carry = 0;
  const uint64_t half = uint64_t{1} << (w - 1);
  const uint64_t mask = (uint64_t{1} << w) - 1;
  for (int i = 0; i < nd; i++) {
    int bit = i * w;
    int word = bit / 64, off = bit % 64;
    uint64_t v = 0;
    if (word < kwords) {
      v = kw[word] >> off;
      if (off + w > 64 && word + 1 < kwords) v |= kw[word + 1] << (64 - off);
    }
    uint64_t raw = (v & mask) + carry;
    carry = (raw + half - 1) >> w;
    digits[i] = static_cast<int>(static_cast<int64_t>(raw) - static_cast<int64_t>(carry << w));
  }
}

// |d| and the all-ones mask of d < 0, without branches.
inline void split(int d, uint64_t* abs, uint64_t* neg) {
  uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(d) >> 63);
  *neg = s;
  *abs = (static_cast<uint64_t>(static_cast<int64_t>(d)) ^ s) - s;
}

inline uint64_t eq_mask(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  return ((x | (0 - x)) >> 63) - 1;
}

// ex, ey := entry a - 1 of a comb row of H entries (0 for a = 0), reading
// every entry. The accumulators stay in vector registers: the word count is
// fixed, and on x86-64 the scan is written with SSE2 directly.
template <int N>
void select_entry(const uint64_t* row, int H, uint64_t a, uint64_t* ex, uint64_t* ey) {
#if defined(__x86_64__)
  constexpr int V = N / 2;
  __m128i x[V], y[V];
  for (int k = 0; k < V; k++) x[k] = y[k] = _mm_setzero_si128();
  for (int j = 0; j < H; j++) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(eq_mask(a, static_cast<uint64_t>(j + 1))));
    const __m128i* e = reinterpret_cast<const __m128i*>(row + 16 * j);
    for (int k = 0; k < V; k++) {
      x[k] = _mm_or_si128(x[k], _mm_and_si128(_mm_loadu_si128(e + k), m));
      y[k] = _mm_or_si128(y[k], _mm_and_si128(_mm_loadu_si128(e + 4 + k), m));
    }
  }
  for (int k = 0; k < V; k++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ex) + k, x[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ey) + k, y[k]);
  }
#else
  uint64_t x[N] = {}, y[N] = {};
  for (int j = 0; j < H; j++) {
    const uint64_t m = eq_mask(a, static_cast<uint64_t>(j + 1));
    const uint64_t* e = row + 16 * j;
    for (int k = 0; k < N; k++) {
      x[k] |= e[k] & m;
      y[k] |= e[8 + k] & m;
    }
  }
  for (int k = 0; k < N; k++) {
    ex[k] = x[k];
    ey[k] = y[k];
  }
#endif
  for (int k = N; k < EC_FIELD_MAX_WORDS; k++) ex[k] = ey[k] = 0;
}

// eu, ev, ew := the Edwards entry a - 1 of a row (stride 24 words), or the
// neutral element (0, 1, 0) for a = 0, reading every entry.
template <int N>
void select_edwards(const EC_FIELD* f, const uint64_t* row, int H, uint64_t a, uint64_t* eu, uint64_t* ev,
                    uint64_t* ew) {
#if defined(__x86_64__)
  constexpr int V = N / 2;
  __m128i u[V], v[V], w[V];
  const __m128i z = _mm_set1_epi64x(static_cast<long long>(eq_mask(a, 0)));
  const __m128i* one = reinterpret_cast<const __m128i*>(f->one);
  for (int k = 0; k < V; k++) {
    u[k] = w[k] = _mm_setzero_si128();
    v[k] = _mm_and_si128(_mm_loadu_si128(one + k), z);
  }
  for (int j = 0; j < H; j++) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(eq_mask(a, static_cast<uint64_t>(j + 1))));
    const __m128i* e = reinterpret_cast<const __m128i*>(row + 24 * j);
    for (int k = 0; k < V; k++) {
      u[k] = _mm_or_si128(u[k], _mm_and_si128(_mm_loadu_si128(e + k), m));
      v[k] = _mm_or_si128(v[k], _mm_and_si128(_mm_loadu_si128(e + 4 + k), m));
      w[k] = _mm_or_si128(w[k], _mm_and_si128(_mm_loadu_si128(e + 8 + k), m));
    }
  }
  for (int k = 0; k < V; k++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(eu) + k, u[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ev) + k, v[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ew) + k, w[k]);
  }
#else
  uint64_t u[N] = {}, v[N], w[N] = {};
  const uint64_t z = eq_mask(a, 0);
  for (int k = 0; k < N; k++) v[k] = f->one[k] & z;
  for (int j = 0; j < H; j++) {
    const uint64_t m = eq_mask(a, static_cast<uint64_t>(j + 1));
    const uint64_t* e = row + 24 * j;
    for (int k = 0; k < N; k++) {
      u[k] |= e[k] & m;
      v[k] |= e[8 + k] & m;
      w[k] |= e[16 + k] & m;
    }
  }
  for (int k = 0; k < N; k++) {
    eu[k] = u[k];
    ev[k] = v[k];
    ew[k] = w[k];
  }
#endif
  for (int k = N; k < EC_FIELD_MAX_WORDS; k++) eu[k] = ev[k] = ew[k] = 0;
}

}  // namespace

// The comb's digits are one bit wider than the table's window: a fifth
// fewer additions for twice the entries per row, whose selection costs far
// less than an addition. Row i holds j*2^(cw*i)*P (j = 1 .. 2^(cw-1)), rows
// enough for the w*count bits the table covers plus one for the last carry.
int ec_comb_window(const ECPOINT_FBW* t) { return t->window + 1; }
int ec_comb_rows(const ECPOINT_FBW* t) {
  const int cw = ec_comb_window(t);
  return (t->window * t->count + cw - 1) / cw + 1;
}
int ec_comb_entries(const ECPOINT_FBW* t) {
  return t->window > 0 ? ec_comb_rows(t) << (ec_comb_window(t) - 1) : 0;
}

namespace {

// Builds the comb entries as affine Montgomery words; the points are
// public, so ordinary formulas serve. Row bases past entry 0 come by
// doubling (once per table).
uint64_t* build_comb(const ECURVE* c, const ECPOINT_FBW* t) {
  const int w = ec_comb_window(t), H = 1 << (w - 1), n = ec_comb_rows(t);
  const size_t total = static_cast<size_t>(n) * H;
  std::vector<ec_jac> pts(total);
  ec_jac base;
  for (int i = 0; i < n; i++) {
    if (i == 0) {
      std::memcpy(base.X, t->aff, 64);
      std::memcpy(base.Y, t->aff + 8, 64);
      std::memcpy(base.Z, c->fp->one, 64);
    } else {
      for (int d = 0; d < w; d++) ec_jac_dbl(c, &base, &base, false);
    }
    ec_jac* row = &pts[static_cast<size_t>(i) * H];
    row[0] = base;
    for (int j = 1; j < H; j++) ec_jac_add_vt(c, &row[j], &row[j - 1], &base, false, false);
  }
  // Every entry is finite for a base point of large order; an entry at
  // infinity would make the table useless, so it is refused.
  for (const ec_jac& p : pts)
    if (ec_fe_is_zero(c->fp, p.Z)) return nullptr;
  // One inversion for all: prefix products of Z, then back-substitution.
  const EC_FIELD* f = c->fp;
  std::vector<ec_jac> acc(total);
  ec_fe run;
  std::memcpy(run, f->one, sizeof run);
  for (size_t i = 0; i < total; i++) {
    std::memcpy(acc[i].Z, run, sizeof run);  // product of Z before i
    ec_fe_mul(f, run, run, pts[i].Z);
  }
  ec_fe inv;
  ec_fe_inv(f, inv, run);
  uint64_t* out = bn_words_new(static_cast<int>(total * 16));
  if (out == nullptr) return nullptr;
  for (size_t i = total; i-- > 0;) {
    ec_fe zi, zi2, zi3;
    ec_fe_mul(f, zi, inv, acc[i].Z);    // 1/Z_i
    ec_fe_mul(f, inv, inv, pts[i].Z);   // 1/(Z_0 .. Z_(i-1))
    ec_fe_sqr(f, zi2, zi);
    ec_fe_mul(f, zi3, zi2, zi);
    ec_fe_mul(f, out + 16 * i, pts[i].X, zi2);
    ec_fe_mul(f, out + 16 * i + 8, pts[i].Y, zi3);
  }
  return out;
}

// Twisted Edwards forms u^2 + v^2 = 1 + d*u^2*v^2 of Weierstrass curves:
// (x, y) = (s(1 + v)/(1 - v) + t, s(1 + v)/((1 - v)u)) and back u = (x - t)/y,
// v = (x - t - s)/(x - t + s), where (t, 0) is the point of order 2,
// a = s^2 - 3t^2, and 1 = 3t + 2s, d = 3t - 2s. The constants of the curves
// known to have one; each is checked against the curve before use, and only
// a non-square d (which makes the addition complete) is taken.
struct EdwardsForm {
  const char* t;
  const char* s;
};
const EdwardsForm kEdwardsForms[] = {
    {"0100FE73F595FF158E974B44D478D9588744FE5C192AC47EA63075DCE7A14AAA",
     "7E7E82520F9F015FAA1D0F18C14AB9FB35188275DA3FD94206B74F34A48E0ECD"},
};

// A hexadecimal constant as a working-form residue (0 when not below p).
bool edw_const(const EC_FIELD* f, const char* hex, uint64_t* out) {
  ::BIGNUM* o = nullptr;
  BIGNUM* v = BN_new();
  bool ok = v != nullptr && ::BN_hex2bn(&o, hex) > 0 && bn_from_openssl(v, o) && ec_fe_from_bn(f, out, v);
  ::BN_free(o);
  BN_free(v);
  if (ok) ec_fe_to_mont(f, out, out);
  return ok;
}

// Whether the working-form residue a is a square modulo p (public).
bool edw_is_square(const EC_FIELD* f, const ECURVE* c, const uint64_t* a) {
  ec_fe plain;
  ec_fe_from_mont(f, plain, a);
  BIGNUM* v = BN_new();
  bool ok = v != nullptr && ec_bn_set_words(v, plain, f->words);
  BnOsslPtr o(ok ? bn_to_openssl(v, false) : nullptr), m(bn_to_openssl(c->p, false));
  BN_free(v);
  ::BN_CTX* ctx = ::BN_CTX_new();
  int k = o && m && ctx ? ::BN_kronecker(o.get(), m.get(), ctx) : -2;
  ::BN_CTX_free(ctx);
  return k == 1;
}

}  // namespace

int ec_edwards_words(const ECPOINT_FBW* t) { return 24 * (ec_comb_entries(t) + 1); }

namespace {

// The comb's entries on the Edwards form, as (u, v, d*u*v), after the
// constants s and t and d (8 words each); NULL when the curve has no known
// form. One shared inversion; every entry is checked on the Edwards curve.
uint64_t* build_edwards(const ECURVE* c, const ECPOINT_FBW* tb, const uint64_t* comb) {
  const EC_FIELD* f = c->fp;
  ec_fe t, s, d, b, l, r;
  bool found = false;
  if (!ec_fe_from_bn(f, b, c->b)) return nullptr;
  ec_fe_to_mont(f, b, b);
  for (const EdwardsForm& e : kEdwardsForms) {
    if (!edw_const(f, e.t, t) || !edw_const(f, e.s, s)) continue;
    // t^3 + a t + b = 0, s^2 = a + 3t^2, 3t + 2s = 1, d = 3t - 2s non-square.
    ec_fe t2, t3;
    ec_fe_sqr(f, t2, t);
    ec_fe_add(f, l, t2, c->a_mont);
    ec_fe_mul(f, l, l, t);
    ec_fe_add(f, l, l, b);
    bool ok = ec_fe_is_zero(f, l) != 0;
    ec_fe_add(f, t3, t2, t2);
    ec_fe_add(f, t3, t3, t2);
    ec_fe_add(f, l, t3, c->a_mont);
    ec_fe_sqr(f, r, s);
    ok = ok && ec_fe_eq(f, l, r);
    ec_fe_add(f, t3, t, t);
    ec_fe_add(f, t3, t3, t);  // 3t
    ec_fe_add(f, l, s, s);    // 2s
    ec_fe_add(f, r, t3, l);
    ok = ok && ec_fe_eq(f, r, f->one);
    ec_fe_sub(f, d, t3, l);
    if (ok && !edw_is_square(f, c, d)) {
      found = true;
      break;
    }
  }
  if (!found) return nullptr;
  const size_t n = static_cast<size_t>(ec_comb_entries(tb));
  // den_i = y (x - t + s); prefix products, one inversion, back-substitution.
  std::vector<ec_fe> xt(n), pre(n);
  ec_fe run;
  std::memcpy(run, f->one, sizeof run);
  for (size_t i = 0; i < n; i++) {
    const uint64_t* e = comb + 16 * i;
    ec_fe den;
    ec_fe_sub(f, xt[i], e, t);
    ec_fe_add(f, den, xt[i], s);
    ec_fe_mul(f, den, den, e + 8);
    std::memcpy(pre[i], run, sizeof run);
    ec_fe_mul(f, run, run, den);
  }
  if (ec_fe_is_zero(f, run)) return nullptr;
  ec_fe inv;
  ec_fe_inv(f, inv, run);
  uint64_t* out = bn_words_new(ec_edwards_words(tb));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s, sizeof s);
  std::memcpy(out + 8, t, sizeof t);
  std::memcpy(out + 16, d, sizeof d);
  uint64_t bad = 0;
  for (size_t i = n; i-- > 0;) {
    const uint64_t* e = comb + 16 * i;
    uint64_t* o = out + 24 * (i + 1);
    ec_fe di, plus, minus, u, v, uu, vv;
    ec_fe_mul(f, di, inv, pre[i]);  // 1/den_i
    ec_fe_add(f, plus, xt[i], s);
    ec_fe_mul(f, inv, inv, plus);
    ec_fe_mul(f, inv, inv, e + 8);  // 1/(den_0 .. den_(i-1))
    ec_fe_mul(f, u, xt[i], plus);
    ec_fe_mul(f, u, u, di);
    ec_fe_sub(f, minus, xt[i], s);
    ec_fe_mul(f, v, minus, e + 8);
    ec_fe_mul(f, v, v, di);
    std::memcpy(o, u, sizeof u);
    std::memcpy(o + 8, v, sizeof v);
    ec_fe_mul(f, o + 16, u, v);
    ec_fe_mul(f, o + 16, o + 16, d);
    // u^2 + v^2 = 1 + d u^2 v^2
    ec_fe_sqr(f, uu, u);
    ec_fe_sqr(f, vv, v);
    ec_fe_add(f, l, uu, vv);
    ec_fe_mul(f, r, uu, vv);
    ec_fe_mul(f, r, r, d);
    ec_fe_add(f, r, r, f->one);
    bad |= ~ec_fe_eq(f, l, r);
  }
  if (bad != 0) {
    bn_words_free(out, ec_edwards_words(tb));
    return nullptr;
  }
  return out;
}

int fail() {
  err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
  return 0;
}

bool ready(const ECPOINT* p, const BIGNUM* k) {
  if (p == nullptr || k == nullptr) {
    err(ECGOST_F_ECPOINT_MUL, ERR_R_INTERNAL_ERROR);
    return false;
  }
  return p->curve != nullptr && p->curve->fp != nullptr && p->curve->fp->words != 0 && !k->neg;
}

// Scalar words a comb of count digits of w bits accepts.
int comb_words(const ECPOINT_FBW* t) { return (ec_comb_window(t) * ec_comb_rows(t) + 63) / 64 + 1; }

// Whether the table covers the scalar (below 2^(w*count)). The words above
// the covered bits are OR-ed without branches; only the answer is revealed.
bool comb_covers(const ECPOINT_FBW* t, const BIGNUM* k) {
  const int covered = t->window * t->count;
  const int words = (covered + 63) / 64;
  uint64_t kw[16];
  if (k->top > words || words > 16) return false;
  if (!ec_scalar_words(k, kw, words)) return false;
  uint64_t high = 0;
  if (covered % 64 != 0) high = kw[words - 1] >> (covered % 64);
  std::memset(kw, 0, sizeof kw);
  return high == 0;
}

}  // namespace

const uint64_t* ec_comb_table(const ECURVE* c, ECPOINT_FBW* t) {
  // Built once and never changed after: a built comb is found without lock 27
  // (published with release once it and its Edwards form are complete).
  std::atomic_ref<uint64_t*> published(t->comb);
  if (const uint64_t* comb = published.load(std::memory_order_acquire)) return comb;
  if (ec_fbw_entries(t, c) == nullptr) return nullptr;
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  uint64_t* comb = published.load(std::memory_order_relaxed);
  if (comb == nullptr) {
    try {
      comb = build_comb(c, t);
      // The Edwards entries serve the secret comb, which runs over the named
      // base points' tables; a public key's table keeps the Jacobian ones only.
      if (comb != nullptr && t->edw == nullptr && t->nid != 0) t->edw = build_edwards(c, t, comb);
    } catch (const std::bad_alloc&) {
      // The comb, or its Edwards form, stays unbuilt.
    }
    if (comb != nullptr) published.store(comb, std::memory_order_release);
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  return comb;
}

int ec_comb_scalar_words(const ECPOINT_FBW* t) { return comb_words(t); }

// Rows of a named base point's comb whose addition can never meet equal
// points: before row i the sum is m*G with |m| < 2^(w*i), the entry d*2^(w*i)*G
// with 0 < |d| <= 2^(w-1), so m - d*2^(w*i) is non-zero and below
// 2^(w*(i+1)) in size; when that is at most 2^(bits(q)-1) < q the two points
// differ. Depends on the row index and the curve only, never on the scalar.
// An on-demand table counts once its entry 0 has been found of order q (the
// validation records it); until then it takes the full addition.
static int comb_distinct_rows(const ECURVE* c, const ECPOINT_FBW* t) {
  if (c->q == nullptr) return 0;
  if (t->nid == 0) {
    CRYPTO_r_lock(CRYPTO_LOCK_ECGOST);
    const bool checked = t->order_checked != 0;
    CRYPTO_r_unlock(CRYPTO_LOCK_ECGOST);
    if (!checked) return 0;
  }
  const int qbits = BN_num_bits(c->q);
  const int n = ec_comb_rows(t) - 1;
  int rows = (qbits - 1) / ec_comb_window(t);  // w*(i+1) <= qbits - 1 for i < rows
  return rows < n ? rows : n;
}

namespace {

// The comb on the Edwards form in extended coordinates (X : Y : Z : T),
// u = X/Z, v = Y/Z, uv = T/Z, from the neutral element: one complete mixed
// addition (8 products) per digit, the zero digit adding the neutral
// element. The sum goes back to Weierstrass Jacobian coordinates with
// W = (Z - Y) X: X' = (s (Z + Y) + t (Z - Y)) X W, Y' = s (Z + Y) Z W^2,
// Z' = W (the neutral element becoming infinity).
void comb_edwards(const ECURVE* c, const ECPOINT_FBW* tb, const uint64_t* edw, const int* digits, ec_jac* out) {
  const EC_FIELD* f = c->fp;
  const int n = f->words, H = 1 << (ec_comb_window(tb) - 1), nd = ec_comb_rows(tb);
  ec_fe X = {}, Y, Z, T = {};
  std::memcpy(Y, f->one, sizeof Y);
  std::memcpy(Z, f->one, sizeof Z);
  ec_fe eu, ev, ew, nu, A, B, C, E, F, G, Hh, s1;
  for (int i = 0; i < nd; i++) {
    uint64_t a, neg;
    split(digits[i], &a, &neg);
    const uint64_t* row = edw + 24 + static_cast<size_t>(i) * H * 24;
    if (n == 4)
      select_edwards<4>(f, row, H, a, eu, ev, ew);
    else
      select_edwards<8>(f, row, H, a, eu, ev, ew);
    // -(u, v) = (-u, v)
    ec_fe_neg(f, nu, eu);
    ec_fe_cmov(eu, nu, neg);
    ec_fe_neg(f, nu, ew);
    ec_fe_cmov(ew, nu, neg);
    ec_fe_mul(f, A, X, eu);
    ec_fe_mul(f, B, Y, ev);
    ec_fe_mul(f, C, T, ew);
    ec_fe_add(f, E, X, Y);
    ec_fe_add(f, s1, eu, ev);
    ec_fe_mul(f, E, E, s1);
    ec_fe_sub(f, E, E, A);
    ec_fe_sub(f, E, E, B);
    ec_fe_sub(f, F, Z, C);
    ec_fe_add(f, G, Z, C);
    ec_fe_sub(f, Hh, B, A);
    ec_fe_mul(f, X, E, F);
    ec_fe_mul(f, Y, G, Hh);
    ec_fe_mul(f, T, E, Hh);
    ec_fe_mul(f, Z, F, G);
  }
  const uint64_t* s = edw;
  const uint64_t* t = edw + 8;
  ec_fe zp, zm, w, w2;
  ec_fe_add(f, zp, Z, Y);
  ec_fe_sub(f, zm, Z, Y);
  ec_fe_mul(f, w, zm, X);
  ec_fe_mul(f, zp, zp, s);   // s (Z + Y)
  ec_fe_mul(f, zm, zm, t);   // t (Z - Y)
  ec_fe_add(f, A, zp, zm);
  ec_fe_mul(f, A, A, X);
  ec_fe_mul(f, out->X, A, w);
  ec_fe_sqr(f, w2, w);
  ec_fe_mul(f, B, zp, Z);
  ec_fe_mul(f, out->Y, B, w2);
  std::memcpy(out->Z, w, sizeof w);
  secure_zero(X, sizeof X);
  secure_zero(Y, sizeof Y);
  secure_zero(Z, sizeof Z);
  secure_zero(T, sizeof T);
}

}  // namespace

void ec_comb_ct(const ECURVE* c, const ECPOINT_FBW* t, const uint64_t* comb, const uint64_t* kw, ec_jac* out) {
  const int w = ec_comb_window(t), H = 1 << (w - 1), nd = ec_comb_rows(t);
  int local[256];
  std::vector<int> heap;
  int* digits = local;
  if (nd > 256) {
    heap.resize(static_cast<size_t>(nd));
    digits = heap.data();
  }
  recode(kw, comb_words(t), w, nd, digits);
  if (t->edw != nullptr) {
    comb_edwards(c, t, t->edw, digits, out);
    secure_zero(digits, static_cast<size_t>(nd) * sizeof(int));
    return;
  }
  const EC_FIELD* f = c->fp;
  const int n = f->words;
  const int distinct = comb_distinct_rows(c, t);
  ec_jac acc, sum;
  ec_jac_set_infinity(c, &acc);
  ec_fe ex, ey, ny;
  for (int i = 0; i < nd; i++) {
    uint64_t a, neg;
    split(digits[i], &a, &neg);
    const uint64_t* row = comb + static_cast<size_t>(i) * H * 16;
    if (n == 4)
      select_entry<4>(row, H, a, ex, ey);
    else
      select_entry<8>(row, H, a, ex, ey);
    ec_fe_neg(f, ny, ey);
    ec_fe_cmov(ey, ny, neg);
    if (i < distinct)
      ec_jac_add_affine_ct_distinct(c, &sum, &acc, ex, ey);
    else
      ec_jac_add_affine_ct(c, &sum, &acc, ex, ey);
    uint64_t nz = ~eq_mask(a, 0);
    ec_fe_cmov(acc.X, sum.X, nz);
    ec_fe_cmov(acc.Y, sum.Y, nz);
    ec_fe_cmov(acc.Z, sum.Z, nz);
  }
  secure_zero(digits, static_cast<size_t>(nd) * sizeof(int));
  *out = acc;
}

namespace {

// A secret scalar's words: on the stack for the usual sizes, wiped when they go.
class ScalarWords {
 public:
  explicit ScalarWords(int n) : n_(n) {
    if (n_ > kLocal) heap_.resize(static_cast<size_t>(n_));
  }
  ScalarWords(const ScalarWords&) = delete;
  ScalarWords& operator=(const ScalarWords&) = delete;
  ~ScalarWords() { secure_zero(data(), static_cast<size_t>(n_) * sizeof(uint64_t)); }
  uint64_t* data() { return n_ > kLocal ? heap_.data() : local_; }

 private:
  static constexpr int kLocal = 32;
  int n_;
  uint64_t local_[kLocal];
  std::vector<uint64_t> heap_;
};

}  // namespace

static int ECPOINT_mul_comb_ct_body(ECPOINT* p, const BIGNUM* k) {
  if (!ready(p, k) || p->fbw == nullptr || ec_fbw_entries(p->fbw, p->curve) == nullptr) return fail();
  const ECURVE* c = p->curve;
  ECPOINT_FBW* t = p->fbw;
  if (!comb_covers(t, k)) return fail();
  const uint64_t* comb = ec_comb_table(c, t);
  if (comb == nullptr) return fail();
  const int kn = comb_words(t);
  ScalarWords words(kn);
  uint64_t* kw = words.data();
  if (!ec_scalar_words(k, kw, kn)) return fail();
  ec_jac acc;
  ec_comb_ct(c, t, comb, kw, &acc);
  if (!ec_point_store(p, &acc, false)) return fail();
  return 1;
}

int ec_window_digits(int bits) { return bits / 5 + 1; }
int ec_window_scalar_words(int bits) { return (ec_window_digits(bits) * 5 + 63) / 64 + 1; }

void ec_window_ct(const ECURVE* c, const ec_jac* base, const uint64_t* kw, int bits, ec_jac* out) {
  const EC_FIELD* f = c->fp;
  const int w = 5, H = 1 << (w - 1);
  const int nd = ec_window_digits(bits);
  int local[256];
  std::vector<int> heap;
  int* digits = local;
  if (nd > 256) {
    heap.resize(static_cast<size_t>(nd));
    digits = heap.data();
  }
  recode(kw, ec_window_scalar_words(bits), w, nd, digits);
  // T[j] = (j + 1) * P
  ec_jac T[16];
  T[0] = *base;
  for (int j = 1; j < H; j++) ec_jac_add_vt(c, &T[j], &T[j - 1], base, false, false);

  ec_jac acc, e, sum;
  ec_jac_set_infinity(c, &acc);
  for (int i = nd - 1; i >= 0; i--) {
    for (int d = 0; d < w; d++) ec_jac_dbl(c, &acc, &acc, false);
    uint64_t a, neg;
    split(digits[i], &a, &neg);
    std::memset(&e, 0, sizeof e);
    for (int j = 0; j < H; j++) {
      uint64_t m = eq_mask(a, static_cast<uint64_t>(j + 1));
      ec_fe_cmov(e.X, T[j].X, m);
      ec_fe_cmov(e.Y, T[j].Y, m);
      ec_fe_cmov(e.Z, T[j].Z, m);
    }
    ec_fe ny;
    ec_fe_neg(f, ny, e.Y);
    ec_fe_cmov(e.Y, ny, neg);
    uint64_t nz = ~eq_mask(a, 0);
    ec_jac_add_ct(c, &sum, &acc, &e);
    ec_fe_cmov(acc.X, sum.X, nz);
    ec_fe_cmov(acc.Y, sum.Y, nz);
    ec_fe_cmov(acc.Z, sum.Z, nz);
  }
  secure_zero(digits, static_cast<size_t>(nd) * sizeof(int));
  *out = acc;
}

static int ECPOINT_mul_window_ct_body(ECPOINT* p, const BIGNUM* k) {
  if (!ready(p, k)) return fail();
  const ECURVE* c = p->curve;
  // Sized for the scalar's words and the group order, whichever is longer.
  int bits = 64 * (k->top > 0 ? k->top : 1);
  int qbits = BN_num_bits(c->q);
  if (qbits > bits) bits = qbits;
  const int kn = ec_window_scalar_words(bits);
  ScalarWords words(kn);
  uint64_t* kw = words.data();
  if (!ec_scalar_words(k, kw, kn)) return fail();
  ec_jac base, acc;
  bool z1;
  ECPOINT* src = ECPOINT_dup(p);
  bool ok = src != nullptr && ec_point_load(src, &base, false, &z1);
  ECPOINT_free(src);
  if (!ok) return fail();
  ec_window_ct(c, &base, kw, bits, &acc);
  if (!ec_point_store(p, &acc, false)) return fail();
  return 1;
}

// ---- Public scalars over tables ----

namespace {

// acc += k*P over the comb of P's table: one mixed addition per non-zero
// signed digit, the entry picked by index (the scalar is public).
void comb_public(const ECURVE* c, const ECPOINT_FBW* t, const uint64_t* comb, const uint64_t* kw, ec_jac* acc) {
  const int w = ec_comb_window(t), H = 1 << (w - 1), nd = ec_comb_rows(t);
  std::vector<int> digits(static_cast<size_t>(nd));
  recode(kw, comb_words(t), w, nd, digits.data());
  ec_jac e;
  std::memcpy(e.Z, c->fp->one, sizeof e.Z);
  for (int i = 0; i < nd; i++) {
    const int d = digits[static_cast<size_t>(i)];
    if (d == 0) continue;
    const uint64_t* entry = comb + (static_cast<size_t>(i) * H + static_cast<size_t>(d < 0 ? -d : d) - 1) * 16;
    std::memcpy(e.X, entry, sizeof e.X);
    if (d < 0)
      ec_fe_neg(c->fp, e.Y, entry + 8);
    else
      std::memcpy(e.Y, entry + 8, sizeof e.Y);
    ec_jac_add_vt(c, acc, acc, &e, false, true);
  }
}

// acc += k*P over the plain entries 2^(w*i)*P: the digits of value v summed
// into a bucket, the buckets summed from the top (sum of v * bucket_v).
void buckets_public(const ECURVE* c, const ECPOINT_FBW* t, const uint64_t* aff, const uint64_t* kw, int kwords,
                    ec_jac* acc) {
  const int w = t->window;
  std::vector<int> digit(static_cast<size_t>(t->count), 0);
  for (int j = 0; j < t->count; j++) {
    int v = 0;
    for (int b = 0; b < w; b++) {
      int bit = j * w + b;
      if (bit < 64 * kwords && ((kw[bit / 64] >> (bit % 64)) & 1)) v |= 1 << b;
    }
    digit[static_cast<size_t>(j)] = v;
  }
  ec_jac A, B, e;
  ec_jac_set_infinity(c, &A);
  ec_jac_set_infinity(c, &B);
  std::memcpy(e.Z, c->fp->one, sizeof e.Z);
  for (int v = (1 << w) - 1; v >= 1; v--) {
    for (int i = 0; i < t->count; i++) {
      if (digit[static_cast<size_t>(i)] != v) continue;
      std::memcpy(e.X, aff + 16 * i, sizeof e.X);
      std::memcpy(e.Y, aff + 16 * i + 8, sizeof e.Y);
      ec_jac_add_vt(c, &B, &B, &e, false, true);
    }
    ec_jac_add_vt(c, &A, &A, &B, false, false);
  }
  ec_jac_add_vt(c, acc, acc, &A, false, false);
}

// The table of a point, read under lock 27.
ECPOINT_FBW* table_of(const ECPOINT* p) {
  CRYPTO_r_lock(CRYPTO_LOCK_ECGOST);
  ECPOINT_FBW* t = p->fbw;
  CRYPTO_r_unlock(CRYPTO_LOCK_ECGOST);
  return t;
}

// The comb of a table when it exists, or when this is its second public use
// (then built now); otherwise NULL.
const uint64_t* comb_if_worth(const ECURVE* c, ECPOINT_FBW* t, bool shared) {
  // A built comb is read without lock 27; only the count of uses before it
  // exists is kept under the lock.
  if (const uint64_t* built = std::atomic_ref<uint64_t*>(t->comb).load(std::memory_order_acquire)) return built;
  CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
  const uint64_t* comb = std::atomic_ref<uint64_t*>(t->comb).load(std::memory_order_relaxed);
  const bool build = comb == nullptr && (shared || t->public_uses++ >= 1);
  CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
  if (build) comb = ec_comb_table(c, t);
  return comb;
}

bool covers_bits(const ECPOINT_FBW* t, const uint64_t* aff, const BIGNUM* k) {
  return t != nullptr && aff != nullptr && !k->neg && BN_num_bits(k) <= t->window * t->count;
}

// Width-5 non-adjacent digits of public words, least significant first:
// each non-zero digit odd and below 16 in size, followed by four zeros.
std::vector<signed char> wnaf5(const uint64_t* kw, int n) {
  std::vector<uint64_t> k(kw, kw + n);
  k.push_back(0);
  std::vector<signed char> out;
  out.reserve(static_cast<size_t>(64 * n + 1));
  auto nonzero = [&]() {
    for (uint64_t x : k)
      if (x) return true;
    return false;
  };
  while (nonzero()) {
    int d = 0;
    if (k[0] & 1) {
      d = static_cast<int>(k[0] & 31);
      if (d >= 16) d -= 32;
      if (d > 0) {
        k[0] -= static_cast<uint64_t>(d);  // k[0] >= d: no borrow
      } else {
        const uint64_t add = static_cast<uint64_t>(-d);
        k[0] += add;
        if (k[0] < add)
          for (size_t i = 1; i < k.size(); i++)
            if (++k[i] != 0) break;
      }
    }
    out.push_back(static_cast<signed char>(d));
    for (size_t i = 0; i + 1 < k.size(); i++) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
    k.back() >>= 1;
  }
  return out;
}

// acc += k*P for a public k and Jacobian P without a table: left to right
// over width-5 signed digits, the odd multiples P .. 15P made first.
void wnaf_public(const ECURVE* c, const ec_jac& P, const uint64_t* kw, int n, ec_jac* acc) {
  const std::vector<signed char> digits = wnaf5(kw, n);
  if (digits.empty()) return;
  ec_jac T[8], P2;
  T[0] = P;
  ec_jac_dbl(c, &P2, &P, false);
  for (int j = 1; j < 8; j++) ec_jac_add_vt(c, &T[j], &T[j - 1], &P2, false, false);
  // A curve with a = -3 has the cheaper plain doubling; any other carries
  // W = a*Z^4 along each run of doublings.
  const bool minus3 = (c->flags & ECURVE_FLAG_A_IS_MINUS_3) != 0;
  ec_jac R, e;
  ec_fe W;
  bool started = false;
  for (size_t i = digits.size(); i-- > 0;) {
    if (started) {
      if (minus3)
        ec_jac_dbl(c, &R, &R, false);
      else
        ec_jac_dbl_w(c, &R, W);
    }
    const int d = digits[i];
    if (d == 0) continue;
    const ec_jac& m = T[(d < 0 ? -d : d) / 2];
    e = m;
    if (d < 0) ec_fe_neg(c->fp, e.Y, m.Y);
    if (started) {
      ec_jac_add_vt(c, &R, &R, &e, false, false);
    } else {
      R = e;
      started = true;
    }
    if (!minus3) ec_jac_w_init(c, &R, W);
  }
  ec_jac_add_vt(c, acc, acc, &R, false, false);
}

int mul2_body(ECPOINT* r, const BIGNUM* a, ECPOINT* Q, const BIGNUM* b) {
  if (r == nullptr || a == nullptr || b == nullptr || Q == nullptr || r->curve == nullptr) return 0;
  const ECURVE* c = r->curve;
  if (c->G == nullptr || c->fp == nullptr || c->fp->words == 0 || Q->curve == nullptr || Q->curve->fp == nullptr ||
      std::memcmp(Q->curve->fp->m, c->fp->m, sizeof c->fp->m) != 0)
    return 0;
  ECPOINT_FBW* tg = table_of(c->G);
  ECPOINT_FBW* tq = table_of(Q);
  if (tg == nullptr || tq == nullptr) return 0;
  const uint64_t* ag = ec_fbw_built(tg);
  const uint64_t* aq = ec_fbw_built(tq);
  // A table attached before its entries: its first use goes by signed
  // digits on the point's words, the next one builds the entries.
  bool digits_q = false;
  if (aq == nullptr && tq->pending != nullptr) {
    CRYPTO_w_lock(CRYPTO_LOCK_ECGOST);
    digits_q = tq->public_uses == 0;
    if (digits_q) tq->public_uses = 1;
    CRYPTO_w_unlock(CRYPTO_LOCK_ECGOST);
    if (!digits_q) aq = ec_fbw_entries(tq, Q->curve);
  }
  if (!covers_bits(tg, ag, a) || (!digits_q && !covers_bits(tq, aq, b)) || b->neg) return 0;
  // The curve's named table is shared by the process: its comb pays at once.
  const uint64_t* cg = comb_if_worth(c, tg, tg->nid != 0);
  const uint64_t* cq = digits_q ? nullptr : comb_if_worth(c, tq, tq->nid != 0);
  ec_jac acc;
  ec_jac_set_infinity(c, &acc);
  for (int side = 0; side < 2; side++) {
    const ECPOINT_FBW* t = side == 0 ? tg : tq;
    const uint64_t* comb = side == 0 ? cg : cq;
    const BIGNUM* k = side == 0 ? a : b;
    if (side == 1 && digits_q) {
      const int n = k->top > 0 ? k->top : 1;
      std::vector<uint64_t> kw(static_cast<size_t>(n));
      if (!ec_scalar_words(k, kw.data(), n)) return 0;
      ec_jac P;
      std::memcpy(P.X, tq->pending, sizeof P.X);
      std::memcpy(P.Y, tq->pending + 8, sizeof P.Y);
      std::memcpy(P.Z, tq->pending + 16, sizeof P.Z);
      wnaf_public(c, P, kw.data(), n, &acc);
      continue;
    }
    const int n = comb_words(t);
    std::vector<uint64_t> kw(static_cast<size_t>(n));
    if (!ec_scalar_words(k, kw.data(), n)) return 0;
    if (comb != nullptr)
      comb_public(c, t, comb, kw.data(), &acc);
    else
      buckets_public(c, t, side == 0 ? ag : aq, kw.data(), n, &acc);
  }
  if (!ec_point_store(r, &acc, false)) return -1;
  return 1;
}

}  // namespace

int ec_mul2_public(ECPOINT* r, const BIGNUM* a, ECPOINT* Q, const BIGNUM* b) {
  try {
    int ok = mul2_body(r, a, Q, b);
    if (ok < 0) {
      err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
      return 0;
    }
    return ok;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int ECPOINT_mul(ECPOINT* p, const BIGNUM* k) {
  if (p == nullptr || k == nullptr) {
    err(ECGOST_F_ECPOINT_MUL, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_ECPOINT_MUL, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  int ok;
  // A scalar the table does not cover goes to the window engine sized for it.
  if (p->fbw != nullptr && ec_fbw_entries(p->fbw, p->curve) != nullptr && !k->neg && comb_covers(p->fbw, k))
    ok = ECPOINT_mul_comb_ct(p, k);
  else
    ok = ECPOINT_mul_window_ct(p, k);
  ECPOINT_FBW_free(p->fbw);
  p->fbw = nullptr;
  return ok;
}

int ECPOINT_mul_fixed(ECPOINT* p, const BIGNUM* k) { return ECPOINT_mul(p, k); }


// Entry points: an allocation failure inside ends as the library's error.
int ECPOINT_mul_comb_ct(ECPOINT* p, const BIGNUM* k) { return ec_mul_guarded(ECPOINT_mul_comb_ct_body, p, k); }
int ECPOINT_mul_window_ct(ECPOINT* p, const BIGNUM* k) { return ec_mul_guarded(ECPOINT_mul_window_ct_body, p, k); }

}  // namespace vorna
