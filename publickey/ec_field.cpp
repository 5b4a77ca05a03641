// Fixed-width Montgomery arithmetic of the curve fields and group orders.
#include "publickey/ec_field.hpp"

#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "core/osrand.hpp"

namespace vorna {
namespace {

using u128 = unsigned __int128;

// r := a - b over n words; returns the borrow (0 or 1). On x86-64 the
// borrow stays in the carry flag (one sbb a word).
inline uint64_t sub_n(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
#if defined(__x86_64__)
  unsigned char borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < n; i++) {
    unsigned long long t;
    borrow = _subborrow_u64(borrow, a[i], b[i], &t);
    r[i] = t;
  }
  return borrow;
#else
  uint64_t borrow = 0;
#pragma GCC unroll 8
  for (int i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  return borrow;
#endif
}

// r := a + b over n words; returns the carry (0 or 1).
inline uint64_t add_n(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
#if defined(__x86_64__)
  unsigned char carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < n; i++) {
    unsigned long long t;
    carry = _addcarry_u64(carry, a[i], b[i], &t);
    r[i] = t;
  }
  return carry;
#else
  uint64_t carry = 0;
#pragma GCC unroll 8
  for (int i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return carry;
#endif
}

// Montgomery product, coarsely integrated operand scanning, N words.
template <int N>
inline void mont_mul(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t t[N + 2] = {};
  const uint64_t* m = f->m;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
      u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + c;
      t[j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    u128 s = static_cast<u128>(t[N]) + c;
    t[N] = static_cast<uint64_t>(s);
    t[N + 1] = static_cast<uint64_t>(s >> 64);
    uint64_t q = t[0] * f->n0;
    s = static_cast<u128>(q) * m[0] + t[0];
    c = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 8
    for (int j = 1; j < N; j++) {
      s = static_cast<u128>(q) * m[j] + t[j] + c;
      t[j - 1] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    s = static_cast<u128>(t[N]) + c;
    t[N - 1] = static_cast<uint64_t>(s);
    t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
  }
  // t < 2m: subtract m unless that borrows past the top word.
  uint64_t d[N];
  uint64_t borrow = sub_n(d, t, m, N);
  uint64_t keep = 0 - static_cast<uint64_t>(borrow & (t[N] ^ 1) & 1);  // t < m
  for (int j = 0; j < N; j++) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// Montgomery reduction of a 2N-word number below m * R into r.
template <int N>
inline void redc(const EC_FIELD* f, uint64_t* r, uint64_t* t) {
  const uint64_t* m = f->m;
  uint64_t hi = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    uint64_t q = t[i] * f->n0;
    uint64_t cc = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
      u128 s = static_cast<u128>(q) * m[j] + t[i + j] + cc;
      t[i + j] = static_cast<uint64_t>(s);
      cc = static_cast<uint64_t>(s >> 64);
    }
    u128 s = static_cast<u128>(t[i + N]) + cc + hi;
    t[i + N] = static_cast<uint64_t>(s);
    hi = static_cast<uint64_t>(s >> 64);
  }
  uint64_t d[N];
  uint64_t borrow = sub_n(d, t + N, m, N);
  uint64_t keep = 0 - static_cast<uint64_t>(borrow & (hi ^ 1) & 1);
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) r[j] = (t[N + j] & keep) | (d[j] & ~keep);
}

// Montgomery reduction for m = 2^(64N) - c. The low half is cleared word by
// word: q_i = t_i * n0 (n0 = c^-1 mod 2^64) makes the low word of q_i * c equal
// t_i, so only its high word and a borrow move on to the next word. Adding
// q_i * m = q_i * 2^(64N) - q_i * c over all i leaves the high half plus
// Q = (q_0 .. q_(N-1)) minus the small amount D still owed at word N.
// The result equals redc<N>'s.
template <int N>
inline void redc_minus(const EC_FIELD* f, uint64_t* r, uint64_t* t) {
  const uint64_t c = f->c;
  uint64_t q[N];
  uint64_t h = 0, br = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    u128 s = static_cast<u128>(t[i]) - h - br;
    uint64_t v = static_cast<uint64_t>(s);
    br = static_cast<uint64_t>(s >> 64) & 1;
    q[i] = v * f->n0;
    h = static_cast<uint64_t>((static_cast<u128>(q[i]) * c) >> 64);
  }
  // (t_hi + Q) - D, D = h + br <= c.
  uint64_t sum[N];
  uint64_t hi = add_n(sum, t + N, q, N);
  uint64_t owed = h + br;
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) {
    u128 s = static_cast<u128>(sum[j]) - owed;
    sum[j] = static_cast<uint64_t>(s);
    owed = static_cast<uint64_t>(s >> 64) & 1;
  }
  hi -= owed;
  uint64_t d[N];
  uint64_t borrow = sub_n(d, sum, f->m, N);
  uint64_t keep = 0 - static_cast<uint64_t>(borrow & (hi ^ 1) & 1);
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) r[j] = (sum[j] & keep) | (d[j] & ~keep);
}

// Montgomery product for m = 2^(64N) - c: the full product, then redc_minus.
template <int N>
inline void mont_mul_minus(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t t[2 * N];
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    uint64_t cc = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
      u128 s = static_cast<u128>(a[j]) * b[i] + (i == 0 ? 0 : t[i + j]) + cc;
      t[i + j] = static_cast<uint64_t>(s);
      cc = static_cast<uint64_t>(s >> 64);
    }
    t[i + N] = cc;
  }
  redc_minus<N>(f, r, t);
}

// The full 2N-word product a*b.
template <int N>
inline void mul_wide(uint64_t* t, const uint64_t* a, const uint64_t* b) {
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    uint64_t cc = 0;
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
      u128 s = static_cast<u128>(a[j]) * b[i] + (i == 0 ? 0 : t[i + j]) + cc;
      t[i + j] = static_cast<uint64_t>(s);
      cc = static_cast<uint64_t>(s >> 64);
    }
    t[i + N] = cc;
  }
}

// The full 2N-word square: the cross products once, doubled, plus the squares.
template <int N>
inline void sqr_wide(uint64_t* t, const uint64_t* a) {
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N; k++) t[k] = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N - 1; i++) {
    uint64_t c = 0;
#pragma GCC unroll 8
    for (int j = i + 1; j < N; j++) {
      u128 s = static_cast<u128>(a[i]) * a[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    t[i + N] = c;
  }
#pragma GCC unroll 16
  for (int k = 2 * N - 1; k > 0; k--) t[k] = (t[k] << 1) | (t[k - 1] >> 63);
  t[0] <<= 1;
  uint64_t c = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 s = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(sq) + c;
    t[2 * i] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
    s = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + c;
    t[2 * i + 1] = static_cast<uint64_t>(s);
    c = static_cast<uint64_t>(s >> 64);
  }
}

// Reduction of a 2N-word number modulo m = 2^(64N) - c, c < 2^32, on plain
// residues: 2^(64N) = c mod m, so hi*2^(64N) + lo = lo + hi*c. The first fold
// leaves a top word of at most c, the second (top*c < 2^64) at most a carry
// of one, which folds as one more c; one conditional subtraction of m ends it.
template <int N>
inline void pm_reduce(const EC_FIELD* f, uint64_t* r, const uint64_t* t) {
  const uint64_t c = f->c;
  uint64_t s[N];
  uint64_t top = 0;
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    u128 v = static_cast<u128>(t[N + i]) * c + t[i] + top;
    s[i] = static_cast<uint64_t>(v);
    top = static_cast<uint64_t>(v >> 64);
  }
  u128 v = static_cast<u128>(top) * c + s[0];
  s[0] = static_cast<uint64_t>(v);
  uint64_t k = static_cast<uint64_t>(v >> 64);
#pragma GCC unroll 8
  for (int i = 1; i < N; i++) {
    v = static_cast<u128>(s[i]) + k;
    s[i] = static_cast<uint64_t>(v);
    k = static_cast<uint64_t>(v >> 64);
  }
  k = c & (0 - k);
#pragma GCC unroll 8
  for (int i = 0; i < N; i++) {
    v = static_cast<u128>(s[i]) + k;
    s[i] = static_cast<uint64_t>(v);
    k = static_cast<uint64_t>(v >> 64);
  }
  uint64_t d[N];
  uint64_t borrow = sub_n(d, s, f->m, N);
  uint64_t keep = 0 - borrow;  // s < m
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) r[j] = (s[j] & keep) | (d[j] & ~keep);
}

#if defined(__x86_64__)
using namespace ec_asm;

#endif
}  // namespace

#if defined(__x86_64__)
// CPUID leaf 7: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX/ADOX). Read
// directly: not every compiler's __builtin_cpu_supports knows "adx".
bool ec_asm::have_adx = [] {
  unsigned int a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;
}();
#endif

namespace {

template <int N>
inline void pm_mul(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t t[2 * N];
#if defined(__x86_64__)
  if constexpr (N == 4) {
    if (have_adx)
      mul_wide4_adx(t, a, b);
    else
      mul_wide4(t, a, b);
  }
  else if constexpr (N == 8) {
    if (have_adx)
      mul_wide8_adx(t, a, b);
    else
      mul_wide8(t, a, b);
  } else
#endif
    mul_wide<N>(t, a, b);
#if defined(__x86_64__)
  if constexpr (N == 4) {
    pm_reduce4(r, t, f->c);
    return;
  } else if constexpr (N == 8) {
    if (have_adx)
      pm_reduce8_adx(r, t, f->c);
    else
      pm_reduce8(r, t, f->c);
    return;
  }
#endif
  pm_reduce<N>(f, r, t);
}

template <int N>
inline void pm_sqr(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  uint64_t t[2 * N];
#if defined(__x86_64__)
  if constexpr (N == 4) {
    if (have_adx)
      mul_wide4_adx(t, a, a);
    else
      sqr_wide4(t, a);
  } else if constexpr (N == 8) {
    if (have_adx)
      sqr_wide8_adx(t, a);
    else
      sqr_wide8(t, a);
  } else
#endif
    sqr_wide<N>(t, a);
#if defined(__x86_64__)
  if constexpr (N == 4) {
    pm_reduce4(r, t, f->c);
    return;
  } else if constexpr (N == 8) {
    if (have_adx)
      pm_reduce8_adx(r, t, f->c);
    else
      pm_reduce8(r, t, f->c);
    return;
  }
#endif
  pm_reduce<N>(f, r, t);
}

// Montgomery square: the wide square, then a word-by-word Montgomery
// reduction of the 2N-word result.
template <int N>
inline void mont_sqr(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  uint64_t t[2 * N];
  sqr_wide<N>(t, a);
  if (f->c != 0)
    redc_minus<N>(f, r, t);
  else
    redc<N>(f, r, t);
}

}  // namespace

void ec_fe_mul_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  if (f->direct) {
    if (f->words == 4)
      pm_mul<4>(f, r, a, b);
    else
      pm_mul<8>(f, r, a, b);
    return;
  }
  if (f->words == 4) {
    if (f->c != 0)
      mont_mul_minus<4>(f, r, a, b);
    else
      mont_mul<4>(f, r, a, b);
  } else {
    if (f->c != 0)
      mont_mul_minus<8>(f, r, a, b);
    else
      mont_mul<8>(f, r, a, b);
  }
}

void ec_fe_sqr_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->direct) {
    if (f->words == 4)
      pm_sqr<4>(f, r, a);
    else
      pm_sqr<8>(f, r, a);
    return;
  }
  if (f->words == 4)
    mont_sqr<4>(f, r, a);
  else
    mont_sqr<8>(f, r, a);
}

namespace {

template <int N>
inline void add_mod(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t s[N], d[N];
  uint64_t carry = add_n(s, a, b, N);
  uint64_t borrow = sub_n(d, s, f->m, N);
  // keep s when s < m and no carry: borrow set and carry clear
  uint64_t keep = 0 - (borrow & (carry ^ 1));
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) r[j] = (s[j] & keep) | (d[j] & ~keep);
}

template <int N>
inline void sub_mod(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t d[N], mm[N];
  uint64_t borrow = sub_n(d, a, b, N);
  uint64_t mask = 0 - borrow;
#pragma GCC unroll 8
  for (int j = 0; j < N; j++) mm[j] = f->m[j] & mask;
  add_n(r, d, mm, N);
}

}  // namespace


void ec_fe_add_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
  if (f->words == 4) {
    ec_asm::add_mod4(f->m, r, a, b);
    return;
  }
#endif
  if (f->words == 4)
    add_mod<4>(f, r, a, b);
  else
    add_mod<8>(f, r, a, b);
}

void ec_fe_sub_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
  if (f->words == 4) {
    ec_asm::sub_mod4(f->m, r, a, b);
    return;
  }
#endif
  if (f->words == 4)
    sub_mod<4>(f, r, a, b);
  else
    sub_mod<8>(f, r, a, b);
}

void ec_fe_neg(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  uint64_t z[8] = {};
  ec_fe_sub(f, r, z, a);
}

void ec_fe_half(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  int n = f->words;
  uint64_t mask = 0 - (a[0] & 1);
  uint64_t mm[8] = {}, s[8] = {};
  for (int j = 0; j < n; j++) mm[j] = f->m[j] & mask;
  uint64_t carry = add_n(s, a, mm, n);
  for (int j = 0; j < n - 1; j++) r[j] = (s[j] >> 1) | (s[j + 1] << 63);
  r[n - 1] = (s[n - 1] >> 1) | (carry << 63);
}

void ec_fe_to_mont(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->direct) {
    if (r != a) std::memcpy(r, a, sizeof(ec_fe));
    return;
  }
  ec_fe_mul(f, r, a, f->rr);
}

void ec_fe_from_mont(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->direct) {
    if (r != a) std::memcpy(r, a, sizeof(ec_fe));
    return;
  }
  uint64_t one[8] = {1};
  ec_fe_mul(f, r, a, one);
}

void ec_fe_to_pub(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->direct)
    ec_fe_mul(f, r, a, f->to_pub);
  else if (r != a)
    std::memcpy(r, a, sizeof(ec_fe));
}

void ec_fe_from_pub(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  if (f->direct)
    ec_fe_mul(f, r, a, f->from_pub);
  else if (r != a)
    std::memcpy(r, a, sizeof(ec_fe));
}

void ec_fe_reduce(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  // a*rr is below R*m however large a is, so the product reduces fully.
  uint64_t t[8];
  ec_fe_mul(f, t, a, f->rr);
  ec_fe_from_mont(f, r, t);
}

void ec_fe_inv(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  ec_fe_inv_plain(f, r, a);
  if (!f->direct) {
    // (a*R)^-1 * R^3 / R = a^-1 * R
    ec_fe r3;
    ec_fe_mul(f, r3, f->rr, f->rr);
    ec_fe_mul(f, r, r, r3);
  }
}

void ec_fe_inv_public(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
  const int n = f->words;
  ec_fe u = {}, v = {}, x1 = {1}, x2 = {}, t;
  std::memcpy(u, a, sizeof u);
  std::memcpy(v, f->m, sizeof v);
  auto is_one = [n](const uint64_t* w) {
    if (w[0] != 1) return false;
    for (int i = 1; i < n; i++)
      if (w[i] != 0) return false;
    return true;
  };
  auto shift = [n](uint64_t* w) {
    for (int i = 0; i < n - 1; i++) w[i] = (w[i] >> 1) | (w[i + 1] << 63);
    w[n - 1] >>= 1;
  };
  if (ec_fe_is_zero(f, u)) {
    std::memset(r, 0, sizeof(ec_fe));
    return;
  }
  // Invariant: x1 * a = u and x2 * a = v (mod m); u, v odd after the shifts.
  while (!is_one(u) && !is_one(v)) {
    while ((u[0] & 1) == 0) {
      shift(u);
      ec_fe_half(f, x1, x1);
    }
    while ((v[0] & 1) == 0) {
      shift(v);
      ec_fe_half(f, x2, x2);
    }
    if (!sub_n(t, u, v, n)) {  // u >= v
      std::memcpy(u, t, sizeof t);
      ec_fe_sub(f, x1, x1, x2);
      if (ec_fe_is_zero(f, u)) {  // a common factor: no inverse
        std::memset(r, 0, sizeof(ec_fe));
        return;
      }
    } else {
      sub_n(v, v, u, n);
      ec_fe_sub(f, x2, x2, x1);
    }
  }
  std::memcpy(r, is_one(u) ? x1 : x2, sizeof(ec_fe));
}

uint64_t ec_fe_is_zero(const EC_FIELD* f, const uint64_t* a) {
  uint64_t o = 0;
  for (int j = 0; j < f->words; j++) o |= a[j];
  return ((o | (0 - o)) >> 63) - 1;
}

uint64_t ec_fe_eq(const EC_FIELD* f, const uint64_t* a, const uint64_t* b) {
  uint64_t o = 0;
  for (int j = 0; j < f->words; j++) o |= a[j] ^ b[j];
  return ((o | (0 - o)) >> 63) - 1;
}

int ec_field_init(EC_FIELD* f, const BIGNUM* m) {
  std::memset(f, 0, sizeof *f);
  if (m == nullptr || m->neg || (m->flags & BN_FLG_MASKED) || m->top < 1 || m->top > 8) return 0;
  if ((m->d[0] & 1) == 0) return 0;
  int bits = BN_num_bits(m);
  if (bits < 2) return 0;
  f->words = bits <= 256 ? 4 : 8;
  f->bits = bits;
  std::memcpy(f->m, m->d, static_cast<size_t>(m->top) * 8);
  // n0 = -m^-1 mod 2^64 by Newton iteration.
  uint64_t inv = 1;
  for (int i = 0; i < 6; i++) inv *= 2 - f->m[0] * inv;
  f->n0 = 0 - inv;
  // The special form 2^(64*words) - c; any other modulus reduces generically.
  uint64_t ones = ~uint64_t{0};
  for (int i = 1; i < f->words; i++) ones &= f->m[i];
  if (bits == 64 * f->words && ones == ~uint64_t{0}) f->c = 0 - f->m[0];
  // R mod m by doubling 1 (64*words times), then R^2 = R * 2^(64*words).
  uint64_t x[8] = {1};
  for (int i = 0; i < 64 * f->words; i++) ec_fe_add(f, x, x, x);
  std::memcpy(f->one, x, sizeof x);
  if (f->c != 0 && f->c < (uint64_t{1} << 32)) {
    // Plain residues: the working form's R is 1.
    f->direct = 1;
    std::memcpy(f->to_pub, x, sizeof x);
    std::memset(f->one, 0, sizeof f->one);
    f->one[0] = 1;
    std::memcpy(f->rr, f->one, sizeof f->rr);
    ec_fe_inv(f, f->from_pub, f->to_pub);
    return 1;
  }
  for (int i = 0; i < 64 * f->words; i++) ec_fe_add(f, x, x, x);
  std::memcpy(f->rr, x, sizeof x);
  return 1;
}

int ec_fe_from_bn(const EC_FIELD* f, uint64_t* r, const BIGNUM* a) {
  std::memset(r, 0, sizeof(ec_fe));
  if (a == nullptr || a->neg || (a->flags & BN_FLG_MASKED) || a->top > f->words) return 0;
  if (a->top > 0) std::memcpy(r, a->d, static_cast<size_t>(a->top) * 8);
  uint64_t d[8];
  if (!sub_n(d, r, f->m, f->words)) {  // not below m
    std::memset(r, 0, sizeof(ec_fe));
    return 0;
  }
  return 1;
}

int ec_bn_set_words(BIGNUM* r, const uint64_t* w, int n) {
  if (r == nullptr) return 0;
  while (n > 0 && w[n - 1] == 0) n--;
  if (r->mask != nullptr) {
    bn_words_free(r->mask, r->dmax);
    r->mask = nullptr;
    r->flags &= ~BN_FLG_MASKED;
  }
  if (r->d == nullptr || r->dmax < n || (r->flags & BN_FLG_STATIC_DATA)) {
    int size = n < 8 ? 8 : n;
    uint64_t* d = bn_words_new(size);
    if (d == nullptr) return 0;
    if (r->d != nullptr) {
      if (r->flags & BN_FLG_STATIC_DATA)
        secure_zero(r->d, static_cast<size_t>(r->dmax) * 8);
      else
        bn_words_free(r->d, r->dmax);
    }
    r->d = d;
    r->dmax = size;
    r->flags &= ~BN_FLG_STATIC_DATA;
  }
  std::memset(r->d, 0, static_cast<size_t>(r->dmax) * 8);
  if (n > 0) std::memcpy(r->d, w, static_cast<size_t>(n) * 8);
  r->top = n;
  r->neg = 0;
  return 1;
}

int ec_fe_to_bn(const EC_FIELD* f, BIGNUM* r, const uint64_t* a) { return ec_bn_set_words(r, a, f->words); }

}  // namespace vorna
