// Internal pieces shared by the Shamir sources: random draws from the
// toolkit's generator, the prime search and the modular arithmetic of the
// scheme, all on libcrypto numbers that are wiped when released.
#pragma once

#include <memory>
#include <vector>

#include "appservices/shamir.hpp"
#include "core/bn.hpp"

namespace vorna::shamir {

struct CtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<::BN_CTX, CtxFree>;
using Vec = std::vector<BnOsslPtr>;

// A fresh zero ::BIGNUM (constant-time flag set), or NULL.
BnOsslPtr fresh();
// Copies of the n first numbers of a toolkit array; false on no memory.
bool to_vec(BIGNUM* const* a, int n, Vec* out);

// A number of exactly `bits` bits or fewer: ceil(bits / 8) bytes from
// RAND_bytes with the excess top bits cleared. False when the generator
// fails (its entry stands).
bool draw_bits(::BIGNUM* r, int bits);
// A number uniform in [1, p - 1]: draws of bits(p) bits, rejected while
// zero or not below p. False when the generator fails or keeps failing.
bool draw_below(::BIGNUM* r, const ::BIGNUM* p);
// A probable prime of exactly `bits` bits (top bit set, odd), candidates
// drawn from RAND_bytes and tested by ::BN_check_prime.
bool generate_prime(::BIGNUM* p, int bits);

// f(x) by Horner's rule over the k coefficients. Function 104 on failure.
bool share(const Vec& a, const ::BIGNUM* x, const ::BIGNUM* p, ::BIGNUM* r, ::BN_CTX* ctx);
// f(0) from k points by Lagrange interpolation. Function 105 on failure.
bool lagrange(const Vec& x, const Vec& y, const ::BIGNUM* p, ::BIGNUM* r, ::BN_CTX* ctx);
// Solves M a = rhs modulo p by Gaussian elimination with row exchange; M is
// changed. Function 102 on failure.
bool gaussian_elimination(std::vector<Vec>& m, const Vec& rhs, const ::BIGNUM* p, Vec* a, ::BN_CTX* ctx);
// The coefficients of the polynomial through the k points. Function 103.
bool solve(const Vec& x, const Vec& y, const ::BIGNUM* p, Vec* a, ::BN_CTX* ctx);

}  // namespace vorna::shamir
