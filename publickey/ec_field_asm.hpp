// x86-64 forms of the 4-word field routines, inlined into the point
// formulas through ec_field.hpp. Private to the curve arithmetic.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
namespace vorna {
namespace ec_asm {

// The 4-word product and square by columns (product scanning) with a
// three-word accumulator: the compiler's carry chains through 128-bit sums
// are about twice as long. Same result as mul_wide<4> / sqr_wide<4>.
#define VORNA_MULADD(i, j)                 \
  "movq " #i "*8(%[a]), %%rax\n\t"        \
  "mulq " #j "*8(%[b])\n\t"               \
  "addq %%rax, %[c0]\n\t"                 \
  "adcq %%rdx, %[c1]\n\t"                 \
  "adcq $0, %[c2]\n\t"
#define VORNA_SQRADD2(i, j)                \
  "movq " #i "*8(%[a]), %%rax\n\t"        \
  "mulq " #j "*8(%[a])\n\t"               \
  "addq %%rax, %[c0]\n\t"                 \
  "adcq %%rdx, %[c1]\n\t"                 \
  "adcq $0, %[c2]\n\t"                    \
  "addq %%rax, %[c0]\n\t"                 \
  "adcq %%rdx, %[c1]\n\t"                 \
  "adcq $0, %[c2]\n\t"
#define VORNA_SQRADD(i)                    \
  "movq " #i "*8(%[a]), %%rax\n\t"        \
  "mulq %%rax\n\t"                        \
  "addq %%rax, %[c0]\n\t"                 \
  "adcq %%rdx, %[c1]\n\t"                 \
  "adcq $0, %[c2]\n\t"
#define VORNA_COLUMN(k)                    \
  "movq %[c0], " #k "*8(%[t])\n\t"        \
  "movq %[c1], %[c0]\n\t"                 \
  "movq %[c2], %[c1]\n\t"                 \
  "xorl %k[c2], %k[c2]\n\t"

inline void mul_wide4(uint64_t* t, const uint64_t* a, const uint64_t* b) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  __asm__ volatile(
      VORNA_MULADD(0, 0) VORNA_COLUMN(0)
      VORNA_MULADD(0, 1) VORNA_MULADD(1, 0) VORNA_COLUMN(1)
      VORNA_MULADD(0, 2) VORNA_MULADD(1, 1) VORNA_MULADD(2, 0) VORNA_COLUMN(2)
      VORNA_MULADD(0, 3) VORNA_MULADD(1, 2) VORNA_MULADD(2, 1) VORNA_MULADD(3, 0) VORNA_COLUMN(3)
      VORNA_MULADD(1, 3) VORNA_MULADD(2, 2) VORNA_MULADD(3, 1) VORNA_COLUMN(4)
      VORNA_MULADD(2, 3) VORNA_MULADD(3, 2) VORNA_COLUMN(5)
      VORNA_MULADD(3, 3) VORNA_COLUMN(6)
      "movq %[c0], 7*8(%[t])\n\t"
      : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+&r"(c2)
      : [a] "r"(a), [b] "r"(b), [t] "r"(t)
      : "rax", "rdx", "cc", "memory");
}

inline void sqr_wide4(uint64_t* t, const uint64_t* a) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  __asm__ volatile(
      VORNA_SQRADD(0) VORNA_COLUMN(0)
      VORNA_SQRADD2(0, 1) VORNA_COLUMN(1)
      VORNA_SQRADD2(0, 2) VORNA_SQRADD(1) VORNA_COLUMN(2)
      VORNA_SQRADD2(0, 3) VORNA_SQRADD2(1, 2) VORNA_COLUMN(3)
      VORNA_SQRADD2(1, 3) VORNA_SQRADD(2) VORNA_COLUMN(4)
      VORNA_SQRADD2(2, 3) VORNA_COLUMN(5)
      VORNA_SQRADD(3) VORNA_COLUMN(6)
      "movq %[c0], 7*8(%[t])\n\t"
      : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+&r"(c2)
      : [a] "r"(a), [t] "r"(t)
      : "rax", "rdx", "cc", "memory");
}
// pm_reduce<4> for m = 2^256 - c: s = lo + hi*c (top word at most c), then
// the top word times c, then a final carry as one more c. s >= m exactly
// when s + c carries out of 256 bits, and then s - m is the low 256 bits of
// s + c: selected by cmov, which takes the same time either way.
inline void pm_reduce4(uint64_t* r, const uint64_t* t, uint64_t c) {
  uint64_t r0, r1, r2, r3, r4, d3;
  __asm__ volatile(
      "movq 32(%[t]), %%rax\n\t"
      "mulq %[c]\n\t"
      "movq %%rax, %[r0]\n\t"
      "movq %%rdx, %[r1]\n\t"
      "movq 40(%[t]), %%rax\n\t"
      "mulq %[c]\n\t"
      "addq %%rax, %[r1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r2]\n\t"
      "movq 48(%[t]), %%rax\n\t"
      "mulq %[c]\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r3]\n\t"
      "movq 56(%[t]), %%rax\n\t"
      "mulq %[c]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "addq 0(%[t]), %[r0]\n\t"
      "adcq 8(%[t]), %[r1]\n\t"
      "adcq 16(%[t]), %[r2]\n\t"
      "adcq 24(%[t]), %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      "imulq %[c], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      "sbbq %[r4], %[r4]\n\t"
      "andq %[c], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      "movq %[r0], %[r4]\n\t"
      "addq %[c], %[r4]\n\t"
      "movq %[r1], %%rax\n\t"
      "adcq $0, %%rax\n\t"
      "movq %[r2], %%rdx\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %[r3], %[d3]\n\t"
      "adcq $0, %[d3]\n\t"
      "cmovcq %[r4], %[r0]\n\t"
      "cmovcq %%rax, %[r1]\n\t"
      "cmovcq %%rdx, %[r2]\n\t"
      "cmovcq %[d3], %[r3]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [d3] "=&r"(d3)
      : [t] "r"(t), [r] "r"(r), [c] "r"(c)
      : "rax", "rdx", "cc", "memory");
}
#undef VORNA_MULADD
#undef VORNA_SQRADD2
#undef VORNA_SQRADD
#undef VORNA_COLUMN

// add_mod<4> and sub_mod<4> with the carries in flags: s = a + b, then
// s - m selected by cmov unless it borrows without a carry out of s;
// d = a - b, then m added under the borrow's mask.
inline void add_mod4(const uint64_t* m, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t s0, s1, s2, s3, d0, d1, d2, d3, cy;
  __asm__ volatile(
      "movq 0(%[a]), %[s0]\n\t"
      "movq 8(%[a]), %[s1]\n\t"
      "movq 16(%[a]), %[s2]\n\t"
      "movq 24(%[a]), %[s3]\n\t"
      "xorl %k[cy], %k[cy]\n\t"
      "addq 0(%[b]), %[s0]\n\t"
      "adcq 8(%[b]), %[s1]\n\t"
      "adcq 16(%[b]), %[s2]\n\t"
      "adcq 24(%[b]), %[s3]\n\t"
      "adcq $0, %[cy]\n\t"
      "movq %[s0], %[d0]\n\t"
      "movq %[s1], %[d1]\n\t"
      "movq %[s2], %[d2]\n\t"
      "movq %[s3], %[d3]\n\t"
      "subq 0(%[m]), %[d0]\n\t"
      "sbbq 8(%[m]), %[d1]\n\t"
      "sbbq 16(%[m]), %[d2]\n\t"
      "sbbq 24(%[m]), %[d3]\n\t"
      "sbbq $0, %[cy]\n\t"
      "cmovncq %[d0], %[s0]\n\t"
      "cmovncq %[d1], %[s1]\n\t"
      "cmovncq %[d2], %[s2]\n\t"
      "cmovncq %[d3], %[s3]\n\t"
      "movq %[s0], 0(%[r])\n\t"
      "movq %[s1], 8(%[r])\n\t"
      "movq %[s2], 16(%[r])\n\t"
      "movq %[s3], 24(%[r])\n\t"
      : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [d0] "=&r"(d0), [d1] "=&r"(d1),
        [d2] "=&r"(d2), [d3] "=&r"(d3), [cy] "=&r"(cy)
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r)
      : "cc", "memory");
}

inline void sub_mod4(const uint64_t* m, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  uint64_t d0, d1, d2, d3, k0, k1, k2, k3;
  __asm__ volatile(
      "movq 0(%[a]), %[d0]\n\t"
      "movq 8(%[a]), %[d1]\n\t"
      "movq 16(%[a]), %[d2]\n\t"
      "movq 24(%[a]), %[d3]\n\t"
      "subq 0(%[b]), %[d0]\n\t"
      "sbbq 8(%[b]), %[d1]\n\t"
      "sbbq 16(%[b]), %[d2]\n\t"
      "sbbq 24(%[b]), %[d3]\n\t"
      "sbbq %[k0], %[k0]\n\t"
      "movq %[k0], %[k1]\n\t"
      "movq %[k0], %[k2]\n\t"
      "movq %[k0], %[k3]\n\t"
      "andq 0(%[m]), %[k0]\n\t"
      "andq 8(%[m]), %[k1]\n\t"
      "andq 16(%[m]), %[k2]\n\t"
      "andq 24(%[m]), %[k3]\n\t"
      "addq %[k0], %[d0]\n\t"
      "adcq %[k1], %[d1]\n\t"
      "adcq %[k2], %[d2]\n\t"
      "adcq %[k3], %[d3]\n\t"
      "movq %[d0], 0(%[r])\n\t"
      "movq %[d1], 8(%[r])\n\t"
      "movq %[d2], 16(%[r])\n\t"
      "movq %[d3], 24(%[r])\n\t"
      : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [k0] "=&r"(k0), [k1] "=&r"(k1),
        [k2] "=&r"(k2), [k3] "=&r"(k3)
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r)
      : "cc", "memory");
}


}  // namespace ec_asm
}  // namespace vorna
#endif
