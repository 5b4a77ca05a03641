// Random draws, the prime search and the modular arithmetic of the scheme.
#include "appservices/shamir_math.hpp"

#include "core/err.hpp"
#include "core/rand.hpp"

namespace vorna::shamir {
namespace {

// Draws that may be rejected: with p above 2^(bits - 1) a draw is accepted
// with probability above 1/2, so this bound is never met by a working
// generator; it stops a broken one (constant output) from looping forever.
constexpr int kMaxDraws = 1000;
// Prime candidates: about ln(2^257) / 2 < 100 are needed on average.
constexpr int kMaxPrimeDraws = 100000;
// libcrypto's BN_FLG_CONSTTIME.
constexpr int kConstTime = 0x04;

// Returning false allows the form ok || fail(func). It is called after the error marks are popped,
// so its own entry stays.
bool fail(int func) {
  VORNA_ERR(ERR_LIB_SHAMIR, func, ERR_R_INTERNAL_ERROR);
  return false;
}

}  // namespace

BnOsslPtr fresh() {
  BnOsslPtr b(::BN_new());
  if (b) ::BN_set_flags(b.get(), kConstTime);
  return b;
}

bool to_vec(BIGNUM* const* a, int n, Vec* out) {
  out->clear();
  for (int i = 0; i < n; ++i) {
    // On failure out keeps the copies made so far, so its content counts only when the result is
    // true.
    BnOsslPtr b(bn_to_openssl(a[i], true));
    if (!b) return false;
    out->push_back(std::move(b));
  }
  return true;
}

bool draw_bits(::BIGNUM* r, int bits) {
  // The upper limit of 8 * 1024 bits is exactly the 1024-byte buffer below.
  if (bits < 1 || bits > 8 * 1024) return false;
  const int n = (bits + 7) / 8;
  unsigned char buf[1024];
  bool ok = rand_fill(buf, n);
  if (ok) {
    // The first byte is the most significant one. For 257 bits n is 33 and 257 % 8 is 1, so the
    // mask is 1 and the top byte becomes 0 or 1.
    if (bits % 8 != 0) buf[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
    ::ERR_set_mark();
    ok = ::BN_bin2bn(buf, n, r) != nullptr;
    ::ERR_pop_to_mark();
  }
  ::OPENSSL_cleanse(buf, static_cast<size_t>(n));
  return ok;
}

bool draw_below(::BIGNUM* r, const ::BIGNUM* p) {
  const int bits = ::BN_num_bits(p);
  // A p of 0 or 1 leaves no number in [1, p - 1], so no draw could succeed.
  if (bits < 2) return false;
  for (int i = 0; i < kMaxDraws; ++i) {
    if (!draw_bits(r, bits)) return false;
    // Out-of-range draws are thrown away and not reduced, since a remainder would favour small
    // values. For p = 11 the draws are 0 to 15, and the ten values 1 to 10 are kept, each equally
    // likely.
    if (!::BN_is_zero(r) && ::BN_cmp(r, p) < 0) return true;
  }
  return false;
}

bool generate_prime(::BIGNUM* p, int bits) {
  if (bits < 2 || bits > SHAMIR_MAX_PRIME_BITS) return false;
  CtxPtr ctx(::BN_CTX_new());
  if (!ctx) return false;
  for (int i = 0; i < kMaxPrimeDraws; ++i) {
    if (!draw_bits(p, bits)) return false;
    ::ERR_set_mark();
    // The top bit fixes the length and the low bit makes the number odd. With bits = 2 both are
    // set, so the candidate is 3.
    const bool set = ::BN_set_bit(p, bits - 1) == 1 && ::BN_set_bit(p, 0) == 1;
    const int prime = set ? ::BN_check_prime(p, ctx.get(), nullptr) : -1;
    ::ERR_pop_to_mark();
    // A negative result is an error of the test itself and ends the search; 0 means composite and
    // leads to a new draw.
    if (prime < 0) return false;
    if (prime == 1) return true;
  }
  return false;
}

bool share(const Vec& a, const ::BIGNUM* x, const ::BIGNUM* p, ::BIGNUM* r, ::BN_CTX* ctx) {
  if (a.empty()) return fail(SHAMIR_F_SHAMIR_SHARE);
  ::ERR_set_mark();
  // Starts from the highest coefficient and works down. For a = 5, 3, 2 with x = 4 and p = 17, r
  // goes 2, then 2 * 4 + 3 = 11, then 11 * 4 + 5 = 49, which is 15. r is written before x is read,
  // so they must be different numbers.
  bool ok = ::BN_copy(r, a.back().get()) != nullptr;
  for (size_t i = a.size() - 1; ok && i-- > 0;)
    ok = ::BN_mod_mul(r, r, x, p, ctx) == 1 && ::BN_mod_add(r, r, a[i].get(), p, ctx) == 1;
  ::ERR_pop_to_mark();
  return ok || fail(SHAMIR_F_SHAMIR_SHARE);
}

bool lagrange(const Vec& x, const Vec& y, const ::BIGNUM* p, ::BIGNUM* r, ::BN_CTX* ctx) {
  const size_t k = x.size();
  BnOsslPtr term = fresh(), d = fresh(), inv = fresh();
  if (!term || !d || !inv || y.size() != k || k == 0) return fail(SHAMIR_F_BN_LAGRANGE);
  ::ERR_set_mark();
  bool ok = true;
  ::BN_zero_ex(r);
  for (size_t i = 0; ok && i < k; ++i) {
    // Term i starts as y_i and is multiplied by one factor for each other point. For (1, 8) and
    // (2, 11) with p = 17 the terms are 8 * 2 * 1 = 16 and 11 * 1 * 16 = 6, and their sum 22 gives
    // f(0) = 5. Equal x values make the inverse fail.
    ok = ::BN_copy(term.get(), y[i].get()) != nullptr;
    for (size_t j = 0; ok && j < k; ++j) {
      if (j == i) continue;
      // x_j (x_j - x_i)^-1, the difference lifted into [0, p - 1].
      ok = ::BN_mod_sub(d.get(), x[j].get(), x[i].get(), p, ctx) == 1 &&
           ::BN_mod_inverse(inv.get(), d.get(), p, ctx) != nullptr &&
           ::BN_mod_mul(term.get(), term.get(), x[j].get(), p, ctx) == 1 &&
           ::BN_mod_mul(term.get(), term.get(), inv.get(), p, ctx) == 1;
    }
    ok = ok && ::BN_mod_add(r, r, term.get(), p, ctx) == 1;
  }
  ::ERR_pop_to_mark();
  // Clears a partial sum, so a failed call leaves 0 in r.
  if (!ok) ::BN_zero_ex(r);
  return ok || fail(SHAMIR_F_BN_LAGRANGE);
}

bool gaussian_elimination(std::vector<Vec>& m, const Vec& rhs_in, const ::BIGNUM* p, Vec* a, ::BN_CTX* ctx) {
  const size_t k = m.size();
  Vec rhs, inv;
  BnOsslPtr f = fresh(), t = fresh();
  bool ok = f && t && rhs_in.size() == k && k > 0;
  for (size_t i = 0; ok && i < k; ++i) {
    // The right side is copied because row exchanges and elimination change it, while the caller's
    // vector is const.
    rhs.push_back(BnOsslPtr(::BN_dup(rhs_in[i].get())));
    inv.push_back(fresh());
    ok = rhs.back() && inv.back() && m[i].size() == k;
  }
  ::ERR_set_mark();
  for (size_t c = 0; ok && c < k; ++c) {
    // Any nonzero pivot will do, since modular arithmetic is exact and has no rounding to limit.
    // If the column has none, the matrix is singular and the call fails.
    size_t r = c;
    while (r < k && ::BN_is_zero(m[r][c].get())) ++r;
    if (r == k) {
      ok = false;
      break;
    }
    if (r > c) {
      // Columns left of c are finished and not read again, so only the rest of the row moves,
      // together with its right side.
      for (size_t j = c; j < k; ++j) std::swap(m[r][j], m[c][j]);
      std::swap(rhs[r], rhs[c]);
    }
    if (::BN_mod_inverse(inv[c].get(), m[c][c].get(), p, ctx) == nullptr) {
      ok = false;
      break;
    }
    for (r = c + 1; ok && r < k; ++r) {
      ok = ::BN_mod_mul(f.get(), inv[c].get(), m[r][c].get(), p, ctx) == 1;
      // Column c is skipped: its entries below the pivot would become 0, and no later step reads
      // them.
      for (size_t j = c + 1; ok && j < k; ++j)
        ok = ::BN_mod_mul(t.get(), f.get(), m[c][j].get(), p, ctx) == 1 &&
             ::BN_mod_sub(m[r][j].get(), m[r][j].get(), t.get(), p, ctx) == 1;
      ok = ok && ::BN_mod_mul(t.get(), f.get(), rhs[c].get(), p, ctx) == 1 &&
           ::BN_mod_sub(rhs[r].get(), rhs[r].get(), t.get(), p, ctx) == 1;
    }
  }
  Vec out;
  for (size_t i = 0; ok && i < k; ++i) {
    out.push_back(fresh());
    ok = out.back() != nullptr;
  }
  // Back substitution: a_i = inv_i (rhs_i - sum over j > i of M[i][j] a_j).
  for (size_t i = k; ok && i-- > 0;) {
    ::BN_zero_ex(f.get());
    // For rows (1, 1) and (1, 2) with right side 8, 11 and p = 17, elimination leaves 1 * a_1 = 3.
    // Then a_0 = 8 - 3 = 5. The pivot inverses kept in inv are used again here.
    for (size_t j = i + 1; ok && j < k; ++j)
      ok = ::BN_mod_mul(t.get(), m[i][j].get(), out[j].get(), p, ctx) == 1 &&
           ::BN_mod_add(f.get(), f.get(), t.get(), p, ctx) == 1;
    ok = ok && ::BN_mod_sub(t.get(), rhs[i].get(), f.get(), p, ctx) == 1 &&
         ::BN_mod_mul(out[i].get(), inv[i].get(), t.get(), p, ctx) == 1;
  }
  ::ERR_pop_to_mark();
  if (!ok) return fail(SHAMIR_F_BN_GAUSSIAN_ELIMINATION);
  *a = std::move(out);
  return true;
}

bool solve(const Vec& x, const Vec& y, const ::BIGNUM* p, Vec* a, ::BN_CTX* ctx) {
  const size_t k = x.size();
  std::vector<Vec> m(k);
  bool ok = k > 0 && y.size() == k;
  ::ERR_set_mark();
  // M[i][j] = x_i^j mod p, each power from the one before.
  for (size_t i = 0; ok && i < k; ++i) {
    for (size_t j = 0; ok && j < k; ++j) {
      BnOsslPtr e(::BN_new());
      // Column 0 is the constant 1, so a[0] comes out as f(0). Two equal x values give two equal
      // rows, which the elimination rejects as singular.
      ok = e != nullptr && (j == 0 ? ::BN_set_word(e.get(), 1) == 1
                                   : ::BN_mod_mul(e.get(), m[i][j - 1].get(), x[i].get(), p, ctx) == 1);
      m[i].push_back(std::move(e));
    }
  }
  ::ERR_pop_to_mark();
  // When the elimination fails it has already pushed its own entry, so this adds a second one on
  // top.
  if (!ok || !gaussian_elimination(m, y, p, a, ctx)) return fail(SHAMIR_F_SHAMIR_SOLVE);
  return true;
}

}  // namespace vorna::shamir
