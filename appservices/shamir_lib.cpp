// Number arrays and the number interface of a sharing.
#include <cstddef>
#include <cstring>

#include "appservices/shamir_math.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"

namespace vorna {
namespace {

using shamir::CtxPtr;
using shamir::Vec;

// Returning 0 lets a function report and give up in one statement.
int fail(int func, int reason = ERR_R_INTERNAL_ERROR) {
  VORNA_ERR(ERR_LIB_SHAMIR, func, reason);
  return 0;
}

// A zeroed block from the memory hooks, wiped again before it is released.
void* zalloc(size_t n) {
  void* p = CRYPTO_malloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}
// The caller has to pass the size that was allocated: a smaller one leaves bytes unwiped, a larger
// one writes past the block.
void wipe_free(void* p, size_t n) {
  if (p == nullptr) return;
  ::OPENSSL_cleanse(p, n);
  CRYPTO_free(p);
}

int array_size(BIGNUM* const* a) {
  // The length is not stored anywhere; it is counted up to the null that ends the array. An entry
  // set to null in the middle would hide the rest from BN_array_free.
  int n = 0;
  if (a != nullptr)
    while (a[n] != nullptr) ++n;
  return n;
}

// Stores the value of b into the toolkit number r.
bool store(BIGNUM* r, const ::BIGNUM* b) { return bn_from_openssl(r, b) == 1; }

// The prime as a libcrypto number, NULL when it is unset or not above 2.
BnOsslPtr prime_of(const SHAMIR_SHARED_SECRET* s) {
  BnOsslPtr p(bn_to_openssl(s->prime, false));
  // Fewer than two bits means 0 or 1, so 2 and 3 are the smallest values that pass. Primality is
  // not tested here.
  if (p && (::BN_is_negative(p.get()) || ::BN_num_bits(p.get()) < 2)) p.reset();
  return p;
}

// 0 <= v < p.
bool in_field(const ::BIGNUM* v, const ::BIGNUM* p) { return !::BN_is_negative(v) && ::BN_cmp(v, p) < 0; }

// nullptr_t converts to each of the pointer types returned below, so one helper serves the arrays,
// the matrix and the sharing.
std::nullptr_t fail_null(int func, int reason = ERR_R_INTERNAL_ERROR) {
  fail(func, reason);
  return nullptr;
}

}  // namespace

// ---- arrays ----

BIGNUM** BN_array_new(int n) {
  if (n < 0 || n > 0xFFFF) return fail_null(SHAMIR_F_BN_ARRAY_NEW);
  // The extra slot stays null and ends the array. With n = 0 the block holds only that end mark,
  // which is still a valid array.
  auto** a = static_cast<BIGNUM**>(zalloc(sizeof(BIGNUM*) * (static_cast<size_t>(n) + 1)));
  if (a == nullptr) return fail_null(SHAMIR_F_BN_ARRAY_NEW, ERR_R_MALLOC_FAILURE);
  for (int i = 0; i < n; ++i) {
    if ((a[i] = BN_new()) == nullptr) {
      // The slots from i on are null, so this frees just the i numbers made so far.
      BN_array_free(a);
      return fail_null(SHAMIR_F_BN_ARRAY_NEW, ERR_R_MALLOC_FAILURE);
    }
  }
  return a;
}

void BN_array_free(BIGNUM** a) {
  if (a == nullptr) return;
  // Counted while the entries are still in place, because the size of the block to wipe depends on
  // it.
  const int n = array_size(a);
  for (int i = 0; i < n; ++i) BN_clear_free(a[i]);
  wipe_free(a, sizeof(BIGNUM*) * (static_cast<size_t>(n) + 1));
}

BIGNUM*** BN_square_matrix_new(int n) {
  if (n < 0 || n > 0xFFFF) return fail_null(SHAMIR_F_BN_SQUARE_MATRIX_NEW);
  auto*** m = static_cast<BIGNUM***>(zalloc(sizeof(BIGNUM**) * (static_cast<size_t>(n) + 1)));
  if (m == nullptr) return fail_null(SHAMIR_F_BN_SQUARE_MATRIX_NEW, ERR_R_MALLOC_FAILURE);
  for (int i = 0; i < n; ++i) {
    // Each row is an array with its own end mark, and a null row pointer ends the matrix. For n =
    // 3 that is 4 row slots and three rows of 3 numbers.
    if ((m[i] = BN_array_new(n)) == nullptr) {
      BN_square_matrix_free(m);
      return fail_null(SHAMIR_F_BN_SQUARE_MATRIX_NEW, ERR_R_MALLOC_FAILURE);
    }
  }
  return m;
}

void BN_square_matrix_free(BIGNUM*** m) {
  if (m == nullptr) return;
  size_t n = 0;
  for (; m[n] != nullptr; ++n) BN_array_free(m[n]);
  wipe_free(m, sizeof(BIGNUM**) * (n + 1));
}

// ---- the sharing ----

SHAMIR_SHARED_SECRET* SHAMIR_SHARED_SECRET_new(const BIGNUM* prime, int threshold) {
  // With a threshold of 1 the polynomial would be the constant secret, and each share would show
  // it.
  if (threshold < 2 || threshold > SHAMIR_MAX_THRESHOLD) return fail_null(SHAMIR_F_SHAMIR_SHARED_SECRET_NEW);
  auto* s = static_cast<SHAMIR_SHARED_SECRET*>(zalloc(sizeof(SHAMIR_SHARED_SECRET)));
  if (s == nullptr) return fail_null(SHAMIR_F_SHAMIR_SHARED_SECRET_NEW, ERR_R_MALLOC_FAILURE);
  s->threshold = threshold;
  s->coefficients = BN_array_new(threshold);
  s->x = BN_array_new(threshold);
  s->y = BN_array_new(threshold);
  // The sharing keeps its own copy of the prime. A null prime leaves a new number for the caller
  // to set before init, add_point or get_point. secret_bits stays 0 here and in init, so it has to
  // be set before the parameters are built.
  s->prime = prime != nullptr ? BN_dup(prime) : BN_new();
  s->secret = BN_new();
  if (s->coefficients == nullptr || s->x == nullptr || s->y == nullptr || s->prime == nullptr ||
      s->secret == nullptr) {
    SHAMIR_SHARED_SECRET_free(s);
    return fail_null(SHAMIR_F_SHAMIR_SHARED_SECRET_NEW, ERR_R_MALLOC_FAILURE);
  }
  return s;
}

void SHAMIR_SHARED_SECRET_free(SHAMIR_SHARED_SECRET* s) {
  if (s == nullptr) return;
  BN_array_free(s->coefficients);
  BN_array_free(s->x);
  BN_array_free(s->y);
  BN_clear_free(s->prime);
  BN_clear_free(s->secret);
  vorna::ASN1_STRING_free(s->check_value);
  wipe_free(s, sizeof *s);
}

int SHAMIR_SHARED_SECRET_init(SHAMIR_SHARED_SECRET* s, const BIGNUM* secret) {
  constexpr int F = SHAMIR_F_SHAMIR_SHARED_SECRET_INIT;
  if (s == nullptr || secret == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  BnOsslPtr p = prime_of(s);
  BnOsslPtr a0(bn_to_openssl(secret, true));
  // Tested before anything is cleared, so a refused secret leaves the sharing untouched. Zero is
  // allowed. a0 is a separate copy, so the clearing below is harmless even if secret is s->secret.
  if (!p || !a0 || !in_field(a0.get(), p.get())) return fail(F);
  s->points = 0;
  s->flags = 0;
  for (int i = 0; i < s->threshold; ++i) {
    BN_clear(s->coefficients[i]);
    BN_clear(s->x[i]);
    BN_clear(s->y[i]);
  }
  BN_clear(s->secret);
  bool ok = store(s->coefficients[0], a0.get()) && store(s->secret, a0.get());
  BnOsslPtr c = shamir::fresh();
  ok = ok && c != nullptr;
  // The other coefficients come from [1, p - 1]. The highest one is therefore not zero, and the
  // degree is exactly threshold - 1.
  for (int i = 1; ok && i < s->threshold; ++i) ok = shamir::draw_below(c.get(), p.get()) && store(s->coefficients[i], c.get());
  if (!ok) {
    for (int i = 0; i < s->threshold; ++i) BN_clear(s->coefficients[i]);
    BN_clear(s->secret);
    return fail(F);
  }
  // Set last, because get_point takes the flag as proof that all coefficients are filled.
  s->flags |= SHAMIR_FLAG_COEFFICIENTS;
  return 1;
}

int SHAMIR_SHARED_SECRET_add_point(SHAMIR_SHARED_SECRET* s, const BIGNUM* x, const BIGNUM* y) {
  auto refuse = [] {
    // A refused point is reported under both codes.
    fail(SHAMIR_F_SHAMIR_SHARED_SECRET_ADD_POINT);
    return fail(SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT);
  };
  if (s == nullptr || x == nullptr || y == nullptr) return refuse();
  // Once threshold points are held, a further one is reported as success but neither checked nor
  // stored.
  if (s->points >= s->threshold) return 1;
  BnOsslPtr p = prime_of(s);
  BnOsslPtr xo(bn_to_openssl(x, false)), yo(bn_to_openssl(y, true));
  // x = 0 is refused because f(0) is the secret. Since x must also be below p, equal residues are
  // equal numbers, and the plain comparison below finds each duplicate.
  if (!p || !xo || !yo || ::BN_is_zero(xo.get()) || !in_field(xo.get(), p.get()) || !in_field(yo.get(), p.get()))
    return refuse();
  for (int i = 0; i < s->points; ++i) {
    // Two points with the same x would give a difference of 0, which has no inverse in the
    // interpolation.
    BnOsslPtr held(bn_to_openssl(s->x[i], false));
    if (!held || ::BN_cmp(held.get(), xo.get()) == 0) return refuse();
  }
  if (!store(s->x[s->points], xo.get()) || !store(s->y[s->points], yo.get())) {
    BN_clear(s->x[s->points]);
    BN_clear(s->y[s->points]);
    return refuse();
  }
  // Counted only after both halves are stored, so points never covers a half-written pair.
  ++s->points;
  return 1;
}

int SHAMIR_SHARED_SECRET_get_point(SHAMIR_SHARED_SECRET* s, BIGNUM* x, BIGNUM* y) {
  constexpr int F = SHAMIR_F_SHAMIR_SHARED_SECRET_GET_POINT;
  if (s == nullptr || x == nullptr || y == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  BnOsslPtr p = prime_of(s);
  CtxPtr ctx(::BN_CTX_new());
  if (!p || !ctx) return fail(F);
  Vec a;
  // Without coefficients, as when the sharing was filled by add_point, the polynomial is first
  // solved from the held points and then kept. Later calls reuse it, and add_point cannot change
  // the points behind it because the set is full.
  if (!(s->flags & SHAMIR_FLAG_COEFFICIENTS)) {
    if (s->points < s->threshold) return fail(F);
    Vec xs, ys;
    if (!shamir::to_vec(s->x, s->threshold, &xs) || !shamir::to_vec(s->y, s->threshold, &ys) ||
        !shamir::solve(xs, ys, p.get(), &a, ctx.get()))
      return fail(F);
    bool ok = true;
    for (int i = 0; ok && i < s->threshold; ++i) ok = store(s->coefficients[i], a[i].get());
    ok = ok && store(s->secret, a[0].get());
    if (!ok) {
      for (int i = 0; i < s->threshold; ++i) BN_clear(s->coefficients[i]);
      BN_clear(s->secret);
      return fail(F);
    }
    s->flags |= SHAMIR_FLAG_COEFFICIENTS;
  } else if (!shamir::to_vec(s->coefficients, s->threshold, &a)) {
    return fail(F);
  }
  BnOsslPtr xo = shamir::fresh(), yo = shamir::fresh();
  // The new share is a random x in [1, p - 1] with y = f(x).
  if (!xo || !yo || !shamir::draw_below(xo.get(), p.get()) || !shamir::share(a, xo.get(), p.get(), yo.get(), ctx.get()) ||
      !store(x, xo.get()) || !store(y, yo.get())) {
    BN_clear(y);
    return fail(F);
  }
  return 1;
}

int SHAMIR_SHARED_SECRET_get_secret(SHAMIR_SHARED_SECRET* s, BIGNUM* secret) {
  constexpr int F = SHAMIR_F_SHAMIR_SHARED_SECRET_GET_SECRET;
  if (s == nullptr || secret == nullptr) return fail(F, ERR_R_PASSED_NULL_PARAMETER);
  // Works from points only. After init the count is 0, so even a sharing that knows its secret
  // needs threshold points added first.
  if (s->points < s->threshold) return fail(F);
  BnOsslPtr p = prime_of(s);
  CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr r = shamir::fresh();
  Vec xs, ys;
  // Interpolates f(0) directly and leaves s unchanged. A wrong y still gives 1 with a different
  // number, as nothing here compares the result with check_value.
  if (!p || !ctx || !r || !shamir::to_vec(s->x, s->threshold, &xs) || !shamir::to_vec(s->y, s->threshold, &ys) ||
      !shamir::lagrange(xs, ys, p.get(), r.get(), ctx.get()) || !store(secret, r.get()))
    return fail(F);
  return 1;
}

}  // namespace vorna
