// Point encodings: SEC 1 octets (00, 02/03 + X, 04 + X + Y), the CryptoPro
// little-endian X || Y form, the hexadecimal text of the records; square
// roots modulo p for decompression; the binary modular inverse.
#include <cstring>
#include <new>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "publickey/ecpoint_ops.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

struct BnCtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};

// Reads n big-endian bytes through a temporary OpenSSL number, which is freed whether or not the
// conversion into r succeeds. Returns 1 on success and 0 on failure, and leaves error reporting to
// the caller.
int bin_to_bn(BIGNUM* r, const unsigned char* in, int n) {
  ::BIGNUM* t = ::BN_bin2bn(in, n, nullptr);
  if (t == nullptr) return 0;
  int ok = bn_from_openssl(r, t);
  ::BN_free(t);
  return ok;
}

// Parses exactly n hex digits that need not be zero-terminated, which lets the callers split one
// string into X and Y without copying it first. An empty part is refused, not read as zero.
int hex_part_to_bn(BIGNUM* r, const char* text, size_t n) {
  if (n == 0) return 0;
  // BN_hex2bn accepts a leading minus sign and stops quietly at the first non-digit, so every
  // character is checked before it is called.
  for (size_t i = 0; i < n; i++)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
  char* s = new (std::nothrow) char[n + 1];
  if (s == nullptr) return 0;
  std::memcpy(s, text, n);
  s[n] = '\0';
  ::BIGNUM* t = nullptr;
  ::ERR_set_mark();
  int got = ::BN_hex2bn(&t, s);
  ::ERR_pop_to_mark();
  delete[] s;
  // BN_hex2bn returns the number of digits it used; requiring n of them proves the whole part was
  // consumed.
  int ok = got == static_cast<int>(n) && t != nullptr && bn_from_openssl(r, t);
  ::BN_free(t);
  return ok;
}

int set_one(BIGNUM* r) {
  uint64_t one = 1;
  return ec_bn_set_words(r, &one, 1);
}

// A finite point just read: Z = 1 on a projective curve.
int finish_finite(ECPOINT* p) {
  // The representation is chosen by the point's own curve, so p->curve must be set before this
  // runs. X and Y are left as they were read.
  if (p->curve->type == 1) {
    p->type = 1;
    if (!set_one(p->Z)) return 0;
    p->z_is_one = 1;
  } else {
    p->type = 0;
    ec_bn_set_words(p->Z, nullptr, 0);
  }
  return 1;
}

int to_infinity(ECPOINT* p) {
  p->type = p->curve->type;
  return ECPOINT_set_infinity(p);
}

}  // namespace

// Bytes needed for one coordinate, rounded up: a 256-bit p gives 32, a 521-bit p gives (521 + 7) /
// 8 = 66.
int ecurve_field_len(const ECURVE* c) { return (BN_num_bits(c->p) + 7) / 8; }

// Writes a fixed-width number and returns n, so callers compare the result with the width they
// asked for. A value needing more than n bytes is refused before buf is touched. With n = 0 a zero
// value also returns 0, the same as failure.
int ECGOST_bn2bin(const BIGNUM* a, unsigned char* buf, int n) {
  if (a == nullptr || buf == nullptr || n < 0 || (BN_num_bits(a) + 7) / 8 > n) return 0;
  std::memset(buf, 0, static_cast<size_t>(n));
  BN_bn2bin_n(a, buf, n);
  return n;
}

namespace {
// The affine coordinates of a point: the point itself when affine, else made
// affine in place.
bool make_affine(ECPOINT* p) { return p->type == 0 || ECPOINT_to_affine(p); }
}  // namespace

// Returns the encoded length and hands a buffer from CRYPTO_malloc to the caller, who must release
// it with CRYPTO_free. On failure the result is 0 and *out stays null. A projective p is rewritten
// in affine form, so the caller's point may change although its value does not.
int ECPOINT_point2bin(ECPOINT* p, unsigned char** out, int compressed) {
  if (out != nullptr) *out = nullptr;
  if (p == nullptr || out == nullptr || p->curve == nullptr || !make_affine(p)) {
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  int L = ecurve_field_len(p->curve);
  bool inf = ECPOINT_is_infinity(p);
  // With L = 32 this gives 1 byte for infinity, 33 compressed and 65 uncompressed.
  int len = inf ? 1 : compressed ? 1 + L : 1 + 2 * L;
  // The extra byte holds a terminating zero that the returned length does not count.
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(len) + 1));
  if (buf == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    err(ECGOST_F_ECPOINT_POINT2BIN, ERR_R_MALLOC_FAILURE);
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  bool ok = true;
  if (inf) {
    buf[0] = 0;
  } else if (compressed) {
    // The parity of Y selects the prefix: 3 for odd, 2 for even. A zero Y may have no words at
    // all, hence the test of top before reading d[0].
    buf[0] = static_cast<unsigned char>(p->Y->top > 0 && (p->Y->d[0] & 1) ? 3 : 2);
    ok = ECGOST_bn2bin(p->X, buf + 1, L) == L;
  } else {
    buf[0] = 4;
    ok = ECGOST_bn2bin(p->X, buf + 1, L) == L && ECGOST_bn2bin(p->Y, buf + 1 + L, L) == L;
  }
  if (!ok) {
    CRYPTO_free(buf);
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  buf[len] = 0;
  *out = buf;
  return len;
}

// Same ownership and in-place conversion as ECPOINT_point2bin, but without a prefix byte: the
// result is always 2L bytes.
int CP_ECPOINT_point2bin(ECPOINT* p, unsigned char** out) {
  if (out != nullptr) *out = nullptr;
  if (p == nullptr || out == nullptr || p->curve == nullptr || !make_affine(p)) {
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  int L = ecurve_field_len(p->curve);
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(2 * L)));
  if (buf == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    err(ECGOST_F_ECPOINT_POINT2BIN, ERR_R_MALLOC_FAILURE);
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  if (ECGOST_bn2bin(p->X, buf, L) != L || ECGOST_bn2bin(p->Y, buf + L, L) != L) {
    CRYPTO_free(buf);
    err(ECGOST_F_ECPOINT_POINT2BIN, ECGOST_R_ECGOST_LIB);
    return 0;
  }
  // Both halves are written big-endian and then reversed separately, so X stays in front of Y. For
  // odd L the middle byte of each half is already in place.
  for (int i = 0; i < L / 2; i++) {
    std::swap(buf[i], buf[L - 1 - i]);
    std::swap(buf[L + i], buf[2 * L - 1 - i]);
  }
  *out = buf;
  return 2 * L;
}

namespace {

// The target point of a decoder: the given one or a new one.
ECPOINT* target(ECPOINT** point, ECURVE* curve, bool* made) {
  *made = false;
  // A caller's point is reused with the curve it already carries; the curve argument is used only
  // for a new one. finish_finite and to_infinity read p->curve, so a reused point must have it
  // set.
  if (point != nullptr && *point != nullptr) return *point;
  ECPOINT* p = ECPOINT_new(curve);
  *made = p != nullptr;
  return p;
}

// Common exit of the decoders. On success *point receives p, which changes nothing when the caller
// supplied it. On failure only a point made by target is freed; a supplied one remains the
// caller's, possibly with some coordinates already overwritten.
ECPOINT* decoded(ECPOINT** point, ECPOINT* p, bool made, bool ok, int func) {
  if (ok) {
    if (point != nullptr) *point = p;
    return p;
  }
  if (made) ECPOINT_free(p);
  err(func, ECGOST_R_ECGOST_LIB);
  return nullptr;
}

}  // namespace

ECPOINT* ECPOINT_bin2point(ECPOINT** point, const unsigned char* in, long len, ECURVE* curve) {
  if (in == nullptr || curve == nullptr || len < 1) {
    err(ECGOST_F_ECPOINT_BI2POINT, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_ECPOINT_BI2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  long L = ecurve_field_len(curve);
  int form = in[0];
  // The prefix fixes the exact length. With L = 32, form 0 wants 1 byte, form 4 wants 65, forms 2
  // and 3 want 33; any other prefix gives -1. Both short input and trailing bytes are therefore
  // refused before a point is allocated.
  long want = form == 0 ? 1 : form == 4 ? 1 + 2 * L : (form == 2 || form == 3) ? 1 + L : -1;
  if (want < 0 || len != want) {
    err(ECGOST_F_ECPOINT_BI2POINT, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_ECPOINT_BI2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  bool made;
  ECPOINT* p = target(point, curve, &made);
  if (p == nullptr) return decoded(point, p, made, false, ECGOST_F_ECPOINT_BI2POINT);
  bool ok;
  if (form == 0) {
    ok = to_infinity(p);
  } else if (form == 4) {
    ok = bin_to_bn(p->X, in + 1, static_cast<int>(L)) && bin_to_bn(p->Y, in + 1 + L, static_cast<int>(L)) &&
         finish_finite(p);
  } else {
    // X must be stored first, because ECPOINT_derive computes Y from p->X.
    ok = bin_to_bn(p->X, in + 1, static_cast<int>(L)) && ECPOINT_derive(p, curve, form == 3) && finish_finite(p);
  }
  return decoded(point, p, made, ok, ECGOST_F_ECPOINT_BI2POINT);
}

ECPOINT* CP_ECPOINT_bin2point(ECPOINT** point, const unsigned char* in, long len, ECURVE* curve) {
  if (in == nullptr || curve == nullptr || len != 2L * ecurve_field_len(curve)) {
    err(ECGOST_F_ECPOINT_BI2POINT, ERR_R_INTERNAL_ERROR);
    err(ECGOST_F_ECPOINT_BI2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  int L = static_cast<int>(len / 2);
  auto* rev = new (std::nothrow) unsigned char[static_cast<size_t>(len)];
  if (rev == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    err(ECGOST_F_ECPOINT_BI2POINT, ERR_R_MALLOC_FAILURE);
    err(ECGOST_F_ECPOINT_BI2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  // Reversing the whole input turns little-endian X || Y into big-endian Y || X. With L = 2, the
  // bytes x0 x1 y0 y1 become y1 y0 x1 x0, which is why Y is read from the first half below.
  for (long i = 0; i < len; i++) rev[i] = in[len - 1 - i];
  bool made;
  ECPOINT* p = target(point, curve, &made);
  bool ok = p != nullptr && bin_to_bn(p->Y, rev, L) && bin_to_bn(p->X, rev + L, L) && finish_finite(p);
  delete[] rev;
  return decoded(point, p, made, ok, ECGOST_F_ECPOINT_BI2POINT);
}

ECPOINT* ECPOINT_hex2point(ECPOINT** point, const char* text, ECURVE* curve) {
  if (text == nullptr || curve == nullptr) {
    err(ECGOST_F_ECPOINT_HEX2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  size_t n = std::strlen(text);
  // The digits after 04 must be even in number, since they are cut into two equal halves. The
  // compressed form has no such condition, and infinity is accepted only as exactly "00".
  bool is04 = n > 2 && text[0] == '0' && text[1] == '4' && (n - 2) % 2 == 0;
  bool is0203 = n > 2 && text[0] == '0' && (text[1] == '2' || text[1] == '3');
  bool is00 = n == 2 && text[0] == '0' && text[1] == '0';
  if (!is04 && !is0203 && !is00) {
    err(ECGOST_F_ECPOINT_HEX2POINT, ECGOST_R_ECGOST_LIB);
    return nullptr;
  }
  bool made;
  ECPOINT* p = target(point, curve, &made);
  bool ok = p != nullptr;
  if (ok && is00) {
    ok = to_infinity(p);
  } else if (ok && is04) {
    // The coordinate width comes from the text, not from the curve: "040A0B" has n = 6, so half is
    // 2, X is 0A and Y is 0B.
    size_t half = (n - 2) / 2;
    ok = hex_part_to_bn(p->X, text + 2, half) && hex_part_to_bn(p->Y, text + 2 + half, half) && finish_finite(p);
  } else if (ok) {
    ok = hex_part_to_bn(p->X, text + 2, n - 2) && ECPOINT_derive(p, curve, text[1] == '3') && finish_finite(p);
  }
  return decoded(point, p, made, ok, ECGOST_F_ECPOINT_HEX2POINT);
}

// Fills p->Y from p->X by computing x^3 + ax + b modulo p and taking the root whose parity matches
// odd. With p = 7, a = b = 1 and x = 2 the right side is 11 mod 7 = 4, whose roots are 2 and 5;
// odd selects 5. It fails when the right side has no root. Z and the type are left to the caller.
int ECPOINT_derive(ECPOINT* p, const ECURVE* c, int odd) {
  bool ok = false;
  if (p != nullptr && c != nullptr) {
    std::unique_ptr<::BN_CTX, BnCtxFree> ctx(::BN_CTX_new());
    BnOsslPtr x(bn_to_openssl(p->X, false)), pp(bn_to_openssl(c->p, false)), a(bn_to_openssl(c->a, false)),
        b(bn_to_openssl(c->b, false)), t(::BN_new()), u(::BN_new());
    ::ERR_set_mark();
    ok = ctx && x && pp && a && b && t && u && ::BN_mod_sqr(t.get(), x.get(), pp.get(), ctx.get()) &&
         ::BN_mod_mul(t.get(), t.get(), x.get(), pp.get(), ctx.get()) &&
         ::BN_mod_mul(u.get(), a.get(), x.get(), pp.get(), ctx.get()) &&
         ::BN_mod_add(t.get(), t.get(), u.get(), pp.get(), ctx.get()) &&
         ::BN_mod_add(t.get(), t.get(), b.get(), pp.get(), ctx.get());
    ::ERR_pop_to_mark();
    if (ok) {
      BIGNUM* c2 = BN_new();
      ok = c2 != nullptr && bn_from_openssl(c2, t.get()) && BN_mod_sqrt_odd(p->Y, c2, c->p, odd ? 1 : 0);
      BN_clear_free(c2);
    }
  }
  if (!ok) err(ECGOST_F_ECPOINT_DERIVE, ECGOST_R_ECGOST_LIB);
  return ok ? 1 : 0;
}

// Finds a square root of a modulo an odd prime p, by a method chosen from p mod 8, then verifies
// it and picks the requested parity. Returns 1 on success; when a has no root, r is set to zero
// and 0 is returned.
int BN_mod_sqrt_odd(BIGNUM* r, const BIGNUM* a_in, const BIGNUM* p_in, int odd) {
  auto fail = [&]() {
    VORNA_ERR(ECGOST_LIB_BN, ECGOST_BN_F_MOD_SQRT_ODD, ECGOST_BN_R_BN_LIB);
    return 0;
  };
  if (r == nullptr || a_in == nullptr || p_in == nullptr) return fail();
  std::unique_ptr<::BN_CTX, BnCtxFree> ctx(::BN_CTX_new());
  BnOsslPtr a(bn_to_openssl(a_in, false)), p(bn_to_openssl(p_in, false)), x(::BN_new()), t(::BN_new()),
      e1(::BN_new());
  if (!ctx || !a || !p || !x || !t || !e1) return fail();
  ::BN_CTX* c = ctx.get();
  ::ERR_set_mark();
  struct Pop {
    ~Pop() { ::ERR_pop_to_mark(); }
  } pop;
  if (!::BN_is_odd(p.get()) || ::BN_cmp(p.get(), ::BN_value_one()) <= 0) return fail();
  // Reduction to 0..p-1 is needed for the final check, which compares the squared root directly
  // with a.
  if (!::BN_nnmod(a.get(), a.get(), p.get(), c)) return fail();
  unsigned long p8 = ::BN_mod_word(p.get(), 8);
  bool nonresidue = false;
  // Here p is 3 modulo 4, so squaring the result gives a times a^((p-1)/2), which is a itself for
  // a residue. With p = 7 and a = 4, the exponent is 2 and x = 16 mod 7 = 2. A non-residue gives a
  // wrong x that the final check rejects.
  if (p8 == 3 || p8 == 7) {
    // r = a^((p+1)/4)
    if (!::BN_add(e1.get(), p.get(), ::BN_value_one()) || !::BN_rshift(e1.get(), e1.get(), 2) ||
        !::BN_mod_exp(x.get(), a.get(), e1.get(), p.get(), c))
      return fail();
  } else if (p8 == 5) {
    // Atkin: s = (p-5)/8, g = (2a)^s, i = 2a g^2, r = a g (i - 1)
    BnOsslPtr a2(::BN_new()), g(::BN_new()), i(::BN_new());
    // Since p mod 8 is 5, shifting right by 3 yields (p-5)/8 exactly. With p = 13 and a = 3: s =
    // 1, g = 6, i = 6 * 36 mod 13 = 8, and x = 3 * 6 * 7 mod 13 = 9, whose square is 3. When a is
    // 0, i - 1 is negative, and BN_nnmod brings it back into range.
    if (!a2 || !g || !i || !::BN_rshift(e1.get(), p.get(), 3) || !::BN_mod_lshift1(a2.get(), a.get(), p.get(), c) ||
        !::BN_mod_exp(g.get(), a2.get(), e1.get(), p.get(), c) || !::BN_mod_sqr(i.get(), g.get(), p.get(), c) ||
        !::BN_mod_mul(i.get(), i.get(), a2.get(), p.get(), c) || !::BN_sub_word(i.get(), 1) ||
        !::BN_nnmod(i.get(), i.get(), p.get(), c) || !::BN_mod_mul(x.get(), a.get(), g.get(), p.get(), c) ||
        !::BN_mod_mul(x.get(), x.get(), i.get(), p.get(), c))
      return fail();
  } else {
    // Tonelli-Shanks: p - 1 = 2^e t
    BnOsslPtr pm1(::BN_new()), z(::BN_new()), b(::BN_new()), w(::BN_new()), g(::BN_new()), q(::BN_new());
    if (!pm1 || !z || !b || !w || !g || !q || !::BN_sub(pm1.get(), p.get(), ::BN_value_one())) return fail();
    // Counts the trailing zero bits of p - 1, which is nonzero because p > 1. For p = 17 this
    // gives e = 4 and t = 1.
    int e = 0;
    while (!::BN_is_bit_set(pm1.get(), e)) e++;
    if (!::BN_rshift(t.get(), pm1.get(), e)) return fail();
    // Search a non-residue z.
    bool found = false;
    // The search is bounded so that a bad modulus cannot keep it running. For p = 17, z = 2 is
    // passed over because 2^8 is 1, and z = 3 is taken because 3^8 is 16, that is p - 1.
    for (unsigned long zz = 2; !found && zz < 100000; zz++) {
      if (!::BN_set_word(z.get(), zz) || !::BN_mod_exp(b.get(), z.get(), t.get(), p.get(), c)) return fail();
      // z^t = 1 makes z^((p-1)/2) equal to 1 as well, so this z is a residue and cannot serve.
      if (::BN_is_one(b.get())) continue;
      for (int s = 0; s < e - 1 && ::BN_cmp(b.get(), pm1.get()) != 0; s++) {
        if (!::BN_mod_sqr(b.get(), b.get(), p.get(), c)) return fail();
        if (::BN_is_one(b.get())) return fail();  // 1 before p - 1: p is not prime
      }
      // Modulo a prime, the only square roots of 1 are 1 and p - 1, so repeated squaring must pass
      // through p - 1. If it does not, p is composite.
      if (::BN_cmp(b.get(), pm1.get()) != 0) return fail();
      // b reached p - 1 after fewer than e - 1 squarings: z is a residue.
      BnOsslPtr chk(::BN_new());
      if (!chk || !::BN_rshift1(e1.get(), pm1.get()) || !::BN_mod_exp(chk.get(), z.get(), e1.get(), p.get(), c))
        return fail();
      found = ::BN_cmp(chk.get(), pm1.get()) == 0;
    }
    if (!found) return fail();
    // x = a^((t+1)/2), w = a^t, g = z^t
    if (!::BN_add(e1.get(), t.get(), ::BN_value_one()) || !::BN_rshift1(e1.get(), e1.get()) ||
        !::BN_mod_exp(x.get(), a.get(), e1.get(), p.get(), c) || !::BN_mod_exp(w.get(), a.get(), t.get(), p.get(), c) ||
        !::BN_mod_exp(g.get(), z.get(), t.get(), p.get(), c))
      return fail();
    // The loop keeps x^2 = a * w, while g has order 2^rr. Each round lowers rr, so it ends, and
    // when w reaches 1, x is the root. For p = 17 and a = 2 it starts with x = 2, w = 2, g = 3; m
    // is 3, so x becomes 2 * 3 = 6 and w becomes 2 * 9 mod 17 = 1. Indeed 36 mod 17 = 2.
    int rr = e;
    while (!::BN_is_one(w.get()) && !::BN_is_zero(w.get())) {
      int m = 0;
      if (!::BN_copy(q.get(), w.get())) return fail();
      // Finds the least m for which w squared m times is 1. For a residue m stays below rr;
      // reaching rr means a has no root, and the break also bounds the loop.
      while (!::BN_is_one(q.get())) {
        if (!::BN_mod_sqr(q.get(), q.get(), p.get(), c)) return fail();
        if (++m >= rr) break;
      }
      if (m >= rr) {
        nonresidue = true;
        break;
      }
      if (!::BN_copy(q.get(), g.get())) return fail();
      // Squaring g rr - m - 1 times gives a factor whose square cancels the top of w's order, so
      // the next m is smaller.
      for (int s = 0; s < rr - m - 1; s++)
        if (!::BN_mod_sqr(q.get(), q.get(), p.get(), c)) return fail();
      if (!::BN_mod_mul(x.get(), x.get(), q.get(), p.get(), c) || !::BN_mod_sqr(g.get(), q.get(), p.get(), c) ||
          !::BN_mod_mul(w.get(), w.get(), g.get(), p.get(), c))
        return fail();
      rr = m;
    }
    if (::BN_is_zero(a.get())) ::BN_set_word(x.get(), 0);
  }
  // The root must square back to a.
  if (nonresidue || !::BN_mod_sqr(t.get(), x.get(), p.get(), c) || ::BN_cmp(t.get(), a.get()) != 0) {
    ec_bn_set_words(r, nullptr, 0);
    return fail();
  }
  // Because p is odd, a nonzero x and p - x have opposite parity, so one subtraction is enough to
  // switch roots.
  if ((::BN_is_odd(x.get()) ? 1 : 0) != (odd ? 1 : 0) && !::BN_sub(x.get(), p.get(), x.get())) return fail();
  if (!bn_from_openssl(r, x.get())) return fail();
  return 1;
}

// Computes the inverse of a modulo an odd n with shifts and subtractions. The result goes to r, or
// to a new number owned by the caller when r is null. It returns null for a zero a, an even n or a
// common factor. The context argument is ignored.
BIGNUM* BN_mod_binary_inverse(BIGNUM* r, const BIGNUM* a_in, const BIGNUM* n_in, ::BN_CTX*) {
  if (a_in == nullptr || n_in == nullptr || a_in->top == 0) {
    VORNA_ERR(ECGOST_LIB_BN, ECGOST_BN_F_MOD_BINARY_INVERSE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BnOsslPtr u(bn_to_openssl(a_in, false)), v(bn_to_openssl(n_in, false)), n(bn_to_openssl(n_in, false)),
      x1(::BN_new()), x2(::BN_new());
  bool ok = u && v && n && x1 && x2 && ::BN_is_odd(n.get()) && ::BN_set_word(x1.get(), 1);
  if (ok) ok = ::BN_set_word(x2.get(), 0);
  ::ERR_set_mark();
  // Divides y by 2 until it is odd and halves x modulo n alongside. An odd x first gains the odd
  // n, which makes it even without changing its residue, so the shift is exact.
  auto halve = [&](::BIGNUM* y, ::BIGNUM* x) {
    while (ok && !::BN_is_odd(y)) {
      ok = ::BN_rshift1(y, y) && (!::BN_is_odd(x) || ::BN_add(x, x, n.get())) && ::BN_rshift1(x, x);
    }
  };
  // Throughout, x1 * a = u and x2 * a = v modulo n. For a = 3 and n = 7, v goes 7, 4, 2, 1 while
  // x2 goes 0, -1, 3, 5; u then falls to 0, leaving 5, and 3 * 5 = 15 is 1 modulo 7.
  while (ok && !::BN_is_zero(u.get())) {
    halve(u.get(), x1.get());
    halve(v.get(), x2.get());
    if (!ok) break;
    // Both are odd here, so the difference is even and the next round can halve it. Subtracting
    // the smaller keeps v positive, and equal values bring u to 0 and end the loop.
    if (::BN_cmp(u.get(), v.get()) < 0)
      ok = ::BN_sub(v.get(), v.get(), u.get()) && ::BN_sub(x2.get(), x2.get(), x1.get());
    else
      ok = ::BN_sub(u.get(), u.get(), v.get()) && ::BN_sub(x1.get(), x1.get(), x2.get());
  }
  // v is now gcd(a, n): anything but 1 means there is no inverse.
  bool coprime = ok && ::BN_is_one(v.get());
  std::unique_ptr<::BN_CTX, BnCtxFree> ctx(::BN_CTX_new());
  // The subtractions can leave x2 negative or outside the range, so it is brought into 0..n-1.
  if (coprime) ok = ctx && ::BN_nnmod(x2.get(), x2.get(), n.get(), ctx.get());
  ::ERR_pop_to_mark();
  BIGNUM* res = r;
  if (ok && coprime && res == nullptr) res = BN_new();
  if (!ok || !coprime || res == nullptr || !bn_from_openssl(res, x2.get())) {
    // Only a number allocated here is freed; the caller's r is never released.
    if (res != r) BN_free(res);
    VORNA_ERR(ECGOST_LIB_BN, ECGOST_BN_F_MOD_BINARY_INVERSE, ECGOST_BN_R_NO_INVERSE);
    return nullptr;
  }
  return res;
}

}  // namespace vorna
