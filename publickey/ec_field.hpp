// Fixed-width arithmetic modulo an odd number of at most 512 bits: 4
// little-endian 64-bit words up to 256 bits, 8 up to 512. A general modulus
// works in Montgomery form (R = 2^(64*words)); a modulus 2^(64*words) - c
// with a small c works on plain residues with the short reduction (its
// working form has R = 1). The Montgomery form seen outside (table points,
// the point conversions) is always R = 2^(64*words): ec_fe_to_pub and
// ec_fe_from_pub cross between the two. Elements are always held in 8-word
// arrays (upper words zero for 4-word moduli) and must be reduced. Every
// operation runs in time independent of the values: no branch or index
// depends on them.
#pragma once

#include <cstdint>

#include "core/bn.hpp"
#include "publickey/ec_field_asm.hpp"

namespace vorna {

inline constexpr int EC_FIELD_MAX_WORDS = 8;
using ec_fe = uint64_t[EC_FIELD_MAX_WORDS];

struct EC_FIELD {
  int words;       // 4 or 8
  int bits;        // bits of the modulus
  uint64_t m[8];   // the modulus
  uint64_t n0;     // -m^-1 mod 2^64
  uint64_t rr[8];  // R^2 mod m
  uint64_t one[8]; // R mod m (1 in Montgomery form)
  // Set when m = 2^(64*words) - c (every word but the lowest all ones):
  // the reduction then needs one product by c per word instead of a row.
  uint64_t c;      // 2^64 - m[0], 0 for a general modulus
  // Set when c < 2^32: the working form is the plain residue (rr and one are
  // 1), and to_pub / from_pub hold 2^(64*words) and its inverse modulo m.
  int direct;
  uint64_t to_pub[8];
  uint64_t from_pub[8];
};

// Sets up the constants of modulus m (odd, 2 to 512 bits); 0 otherwise.
int ec_field_init(EC_FIELD* f, const BIGNUM* m);

// Any field; the inline forms below take the special forms in place.
void ec_fe_mul_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b);
void ec_fe_sqr_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
void ec_fe_add_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b);
void ec_fe_sub_any(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b);

inline void ec_fe_mul(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
  if (f->direct && f->words == 4) {
    uint64_t t[8];
    if (ec_asm::have_adx)
      ec_asm::mul_wide4_adx(t, a, b);
    else
      ec_asm::mul_wide4(t, a, b);
    ec_asm::pm_reduce4(r, t, f->c);
    return;
  }
  if (f->direct && f->words == 8) {
    uint64_t t[16];
    if (ec_asm::have_adx) {
      ec_asm::mul_wide8_adx(t, a, b);
      ec_asm::pm_reduce8_adx(r, t, f->c);
    } else {
      ec_asm::mul_wide8(t, a, b);
      ec_asm::pm_reduce8(r, t, f->c);
    }
    return;
  }
#endif
  ec_fe_mul_any(f, r, a, b);
}

inline void ec_fe_sqr(const EC_FIELD* f, uint64_t* r, const uint64_t* a) {
#if defined(__x86_64__)
  if (f->direct && f->words == 4) {
    uint64_t t[8];
    if (ec_asm::have_adx)
      ec_asm::mul_wide4_adx(t, a, a);
    else
      ec_asm::sqr_wide4(t, a);
    ec_asm::pm_reduce4(r, t, f->c);
    return;
  }
  if (f->direct && f->words == 8) {
    uint64_t t[16];
    if (ec_asm::have_adx) {
      ec_asm::sqr_wide8_adx(t, a);
      ec_asm::pm_reduce8_adx(r, t, f->c);
    } else {
      ec_asm::sqr_wide8(t, a);
      ec_asm::pm_reduce8(r, t, f->c);
    }
    return;
  }
#endif
  ec_fe_sqr_any(f, r, a);
}

inline void ec_fe_add(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
  if (f->words == 4) {
    ec_asm::add_mod4(f->m, r, a, b);
    return;
  }
#endif
  ec_fe_add_any(f, r, a, b);
}

inline void ec_fe_sub(const EC_FIELD* f, uint64_t* r, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
  if (f->words == 4) {
    ec_asm::sub_mod4(f->m, r, a, b);
    return;
  }
#endif
  ec_fe_sub_any(f, r, a, b);
}
void ec_fe_neg(const EC_FIELD* f, uint64_t* r, const uint64_t* a);  // 0 stays 0
void ec_fe_half(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
// Plain residue to working form and back.
void ec_fe_to_mont(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
void ec_fe_from_mont(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
// Working form to the outside Montgomery form (a*R mod m) and back.
void ec_fe_to_pub(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
void ec_fe_from_pub(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
// r := a mod m for any a below 2^(64*words) (a plain residue).
void ec_fe_reduce(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
// Working-form inverse in constant time; m must be prime; 0 gives 0.
void ec_fe_inv(const EC_FIELD* f, uint64_t* r, const uint64_t* a);
// The plain inverse of a plain residue a prime to m by division steps (any
// odd m), in constant time; 0 gives 0.
void ec_fe_inv_plain(const EC_FIELD* f, uint64_t* r, const uint64_t* a);

// Plain inverse of a public plain residue by the binary extended Euclidean
// algorithm (variable time: never for secrets); 0 gives 0.
void ec_fe_inv_public(const EC_FIELD* f, uint64_t* r, const uint64_t* a);

// All-ones when a is zero, else 0.
uint64_t ec_fe_is_zero(const EC_FIELD* f, const uint64_t* a);
// All-ones when a equals b, else 0.
uint64_t ec_fe_eq(const EC_FIELD* f, const uint64_t* a, const uint64_t* b);
// r := mask ? a : r, for mask all-ones or 0 (inline: the comb selects
// through it several times per addition).
inline void ec_fe_cmov(uint64_t* r, const uint64_t* a, uint64_t mask) {
  for (int j = 0; j < EC_FIELD_MAX_WORDS; j++) r[j] = (r[j] & ~mask) | (a[j] & mask);
}

// Reads a non-negative plain number below m into r (0 when it is not below m
// or negative or masked); writes r back into a number (1 or 0 on no memory).
int ec_fe_from_bn(const EC_FIELD* f, uint64_t* r, const BIGNUM* a);
int ec_fe_to_bn(const EC_FIELD* f, BIGNUM* r, const uint64_t* a);
// Sets a number from n little-endian words (NULL-safe; 0 on no memory).
int ec_bn_set_words(BIGNUM* r, const uint64_t* w, int n);

}  // namespace vorna
