// Constant-time modular inversion by division steps (Bernstein and Yang):
// a fixed number of steps, each a function of the low bits of f and g only,
// batched 62 at a time into a 2x2 matrix applied to the full numbers. The
// numbers are held in signed 62-bit limbs, so that a matrix entry times a
// limb, plus the carry, fits a 128-bit sum.
#include <cstring>

#include "core/osrand.hpp"
#include "publickey/ec_field.hpp"

namespace vorna {
namespace {

using i128 = __int128;

constexpr int kBits = 62;
constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
// 512 bits and a sign fit 9 limbs.
constexpr int kMaxLimbs = 9;

struct Limbs {
  int64_t l[kMaxLimbs];
};

struct Matrix {
  int64_t u, v, q, r;
};

// 62 steps on the low words of f (odd) and g; the matrix maps (f, g) to
// 2^62 times the numbers after the steps. |u| + |v| and |q| + |r| stay at
// most 2^62. Each step, without branches:
//   delta > 0 and g odd: (delta, f, g) := (1 - delta, g, (g - f) / 2)
//   g odd:               (delta, f, g) := (1 + delta, f, (g + f) / 2)
//   otherwise:           (delta, f, g) := (1 + delta, f, g / 2)
// (the halving of g is kept as a doubling of f's row). With kHalf, delta
// stands for delta' + 1/2 of the variant that starts delta' at 1/2: the
// swap then gives 2 - delta, the other steps the same.
template <bool kHalf>
int64_t divsteps(int64_t delta, uint64_t f, uint64_t g, Matrix* t) {
  int64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < kBits; i++) {
    const uint64_t odd = 0 - (g & 1);
    const uint64_t pos = static_cast<uint64_t>((0 - delta) >> 63);
    const uint64_t sw = odd & pos;
    const int64_t swi = static_cast<int64_t>(sw);
    const int64_t oddi = static_cast<int64_t>(odd);
    // Swap when sw, negating the new g and its row.
    uint64_t x = (f ^ g) & sw;
    f ^= x;
    g ^= x;
    g = (g ^ sw) - sw;
    int64_t y = (u ^ q) & swi;
    u ^= y;
    q ^= y;
    q = (q ^ swi) - swi;
    y = (v ^ r) & swi;
    v ^= y;
    r ^= y;
    r = (r ^ swi) - swi;
    delta = (delta ^ swi) - swi;
    if constexpr (kHalf) delta += swi & 1;
    // Add f to g when g is odd, then halve g.
    g += f & odd;
    q += u & oddi;
    r += v & oddi;
    g >>= 1;
    u = static_cast<int64_t>(static_cast<uint64_t>(u) << 1);
    v = static_cast<int64_t>(static_cast<uint64_t>(v) << 1);
    delta += 1;
  }
  *t = {u, v, q, r};
  return delta;
}

// (f, g) := (u*f + v*g, q*f + r*g) / 2^62, exact.
void update_fg(int n, Limbs* f, Limbs* g, const Matrix& t) {
  i128 cf = static_cast<i128>(t.u) * f->l[0] + static_cast<i128>(t.v) * g->l[0];
  i128 cg = static_cast<i128>(t.q) * f->l[0] + static_cast<i128>(t.r) * g->l[0];
  cf >>= kBits;
  cg >>= kBits;
  for (int i = 1; i < n; i++) {
    cf += static_cast<i128>(t.u) * f->l[i] + static_cast<i128>(t.v) * g->l[i];
    cg += static_cast<i128>(t.q) * f->l[i] + static_cast<i128>(t.r) * g->l[i];
    f->l[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kMask);
    g->l[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kMask);
    cf >>= kBits;
    cg >>= kBits;
  }
  f->l[n - 1] = static_cast<int64_t>(cf);
  g->l[n - 1] = static_cast<int64_t>(cg);
}

// x := x + (m & mask), carried through the limbs (the top limb signed).
void add_masked(int n, Limbs* x, const Limbs& m, int64_t mask) {
  int64_t c = 0;
  for (int i = 0; i < n - 1; i++) {
    c += x->l[i] + (m.l[i] & mask);
    x->l[i] = static_cast<int64_t>(static_cast<uint64_t>(c) & kMask);
    c >>= kBits;
  }
  x->l[n - 1] += c + (m.l[n - 1] & mask);
}

// x in (-m, 2m) to [0, m).
void normalize(int n, Limbs* x, const Limbs& m) {
  add_masked(n, x, m, x->l[n - 1] >> 63);
  Limbs t = *x, neg{};
  for (int i = 0; i < n; i++) neg.l[i] = -m.l[i];
  add_masked(n, &t, neg, -1);
  // t = x - m; keep it when not negative.
  const int64_t keep = ~(t.l[n - 1] >> 63);
  for (int i = 0; i < n; i++) x->l[i] ^= (x->l[i] ^ t.l[i]) & keep;
}

// (d, e) := (u*d + v*e, q*d + r*e) / 2^62 modulo m, for d and e in [0, m):
// a multiple k*m below 2^62*m clears each sum's low limb first, so both
// results lie in (-m, 2m) and are brought into [0, m).
void update_de(int n, Limbs* d, Limbs* e, const Matrix& t, const Limbs& m, uint64_t minv) {
  const uint64_t d0 = static_cast<uint64_t>(d->l[0]), e0 = static_cast<uint64_t>(e->l[0]);
  const uint64_t kd =
      (0 - (static_cast<uint64_t>(t.u) * d0 + static_cast<uint64_t>(t.v) * e0) * minv) & kMask;
  const uint64_t ke =
      (0 - (static_cast<uint64_t>(t.q) * d0 + static_cast<uint64_t>(t.r) * e0) * minv) & kMask;
  i128 cd = static_cast<i128>(t.u) * d->l[0] + static_cast<i128>(t.v) * e->l[0] +
            static_cast<i128>(kd) * m.l[0];
  i128 ce = static_cast<i128>(t.q) * d->l[0] + static_cast<i128>(t.r) * e->l[0] +
            static_cast<i128>(ke) * m.l[0];
  cd >>= kBits;
  ce >>= kBits;
  for (int i = 1; i < n; i++) {
    cd += static_cast<i128>(t.u) * d->l[i] + static_cast<i128>(t.v) * e->l[i] + static_cast<i128>(kd) * m.l[i];
    ce += static_cast<i128>(t.q) * d->l[i] + static_cast<i128>(t.r) * e->l[i] + static_cast<i128>(ke) * m.l[i];
    d->l[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kMask);
    e->l[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kMask);
    cd >>= kBits;
    ce >>= kBits;
  }
  d->l[n - 1] = static_cast<int64_t>(cd);
  e->l[n - 1] = static_cast<int64_t>(ce);
  normalize(n, d, m);
  normalize(n, e, m);
}

void to_limbs(int n, Limbs* x, const uint64_t* w, int words) {
  for (int i = 0; i < n; i++) {
    const int bit = i * kBits, word = bit / 64, off = bit % 64;
    uint64_t v = word < words ? w[word] >> off : 0;
    if (off > 64 - kBits && word + 1 < words) v |= w[word + 1] << (64 - off);
    x->l[i] = static_cast<int64_t>(v & kMask);
  }
}

void from_limbs(int n, uint64_t* w, int words, const Limbs& x) {
  std::memset(w, 0, sizeof(ec_fe));
  for (int i = 0; i < n; i++) {
    const int bit = i * kBits, word = bit / 64, off = bit % 64;
    const uint64_t v = static_cast<uint64_t>(x.l[i]);
    if (word < words) w[word] |= v << off;
    if (off > 64 - kBits && word + 1 < words) w[word + 1] |= v >> (64 - off);
  }
}

}  // namespace

void ec_fe_inv_plain(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  const int words = f->words;
  const int n = (64 * words + 1 + kBits - 1) / kBits;
  // m^-1 modulo 2^64 by Newton's iteration (each round doubles the bits).
  uint64_t minv = f->m[0];
  for (int i = 0; i < 5; i++) minv *= 2 - f->m[0] * minv;
  minv &= kMask;
  Limbs m{}, fl{}, gl{}, d{}, e{};
  to_limbs(n, &m, f->m, words);
  fl = m;
  to_limbs(n, &gl, a, words);
  e.l[0] = 1;
  // Steps enough for any g below f < 2^bits. Up to 256 bits the variant
  // with delta starting at 1/2 needs at most 590 (the bound of Bernstein and
  // Yang's analysis as tightened by Wuille's convex-hull computation);
  // otherwise the general bound (49 bits + 80) / 17 of the original variant.
  const bool half = f->bits <= 256;
  const int steps = half ? 590 : (49 * f->bits + 80) / 17 + 1;
  int64_t delta = 1;
  for (int done = 0; done < steps; done += kBits) {
    Matrix t;
    const uint64_t f0 = static_cast<uint64_t>(fl.l[0]) | (static_cast<uint64_t>(fl.l[1]) << kBits);
    const uint64_t g0 = static_cast<uint64_t>(gl.l[0]) | (static_cast<uint64_t>(gl.l[1]) << kBits);
    delta = half ? divsteps<true>(delta, f0, g0, &t) : divsteps<false>(delta, f0, g0, &t);
    update_fg(n, &fl, &gl, t);
    update_de(n, &d, &e, t, m, minv);
  }
  // Now g = 0 and f = +-1 (the gcd), d*a = f: the inverse is d or m - d.
  const int64_t neg = fl.l[n - 1] >> 63;
  for (int i = 0; i < n; i++) d.l[i] = (d.l[i] ^ neg) - neg;  // -d when f = -1
  add_masked(n, &d, m, 0);                                     // limbs carried again
  normalize(n, &d, m);
  from_limbs(n, r, words, d);
  secure_zero(&fl, sizeof fl);
  secure_zero(&gl, sizeof gl);
  secure_zero(&d, sizeof d);
  secure_zero(&e, sizeof e);
}

}  // namespace vorna
