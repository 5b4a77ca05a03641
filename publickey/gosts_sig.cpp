// GOST R 34.10-94 verification, the refusing signer, sign setup and the
// codecs of a signature value.
#include "publickey/gosts_sig.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/gosts_tables.hpp"

namespace vorna {

namespace {

// Verifies signatures over a digest, prepares the one-time values for signing, refuses signing
// itself, and converts signatures to and from DER and raw bytes. GOSTS_verify decodes the bytes
// into r and s, and verify_sig then checks their ranges and recomputes r from the digest and the
// public key. Library numbers are copied into OpenSSL numbers for the arithmetic. The state shared
// between calls is a table of Montgomery contexts for the built-in moduli, filled on first use and
// kept from then on. GOSTS_sign_setup leaves its results k, r and xr in the key.
void gosts_err(int func, int reason) { VORNA_ERR(ERR_LIB_GOSTS, func, reason); }

// OpenSSL errors raised while parsing are dropped back to the mark, so the caller's own entry is
// what gets reported. The target r must already exist.
bool set_be(BIGNUM* r, const unsigned char* b, long n) {
  ::ERR_set_mark();
  BnOsslPtr v(::BN_bin2bn(b, static_cast<int>(n), nullptr));
  ::ERR_pop_to_mark();
  return v != nullptr && bn_from_openssl(r, v.get());
}

// ---- Montgomery contexts of the built-in moduli, made once ----

struct MontCache {
  // Serves twice: as the source from which the context is built and as the key that cached_mont
  // compares against.
  const unsigned char* p;  // 128 big-endian bytes
  ::BN_MONT_CTX* mont = nullptr;
};

MontCache* mont_table(int* n) {
  static MontCache table[] = {{gosts::kDefaultP}, {gosts::kCpP[0]}, {gosts::kCpP[1]}, {gosts::kCpP[2]},
                              {gosts::kCpP[3]},   {gosts::kCpP[4]}, {gosts::kCpP[5]}, {gosts::kCpP[6]},
                              {gosts::kTestP}};
  static std::once_flag once;
  // Threads that arrive during the first fill wait for it to finish. Afterwards the table is only
  // read, so lookups need no lock.
  std::call_once(once, [] {
    BnCtxPtr ctx(::BN_CTX_new());
    for (MontCache& m : table) {
      BnOsslPtr p(::BN_bin2bn(m.p, 128, nullptr));
      ::BN_MONT_CTX* mc = ::BN_MONT_CTX_new();
      // A context that cannot be built leaves its entry null. The lookup skips such an entry and
      // mod_exp2 builds a private context, so a failure here costs time but not correctness.
      if (ctx && p && mc != nullptr && ::BN_MONT_CTX_set(mc, p.get(), ctx.get()))
        m.mont = mc;
      else
        ::BN_MONT_CTX_free(mc);
    }
  });
  *n = static_cast<int>(sizeof table / sizeof table[0]);
  return table;
}

// The cached context of a built-in modulus p, or NULL.
const ::BN_MONT_CTX* cached_mont(const ::BIGNUM* p) {
  // Only numbers of 1017 to 1024 bits fill exactly 128 bytes. Other sizes leave early, without
  // triggering the table setup.
  if (::BN_num_bits(p) <= 1016 || ::BN_num_bits(p) > 1024) return nullptr;
  unsigned char b[128];
  if (::BN_bn2binpad(p, b, 128) != 128) return nullptr;
  int n = 0;
  MontCache* t = mont_table(&n);
  for (int i = 0; i < n; ++i)
    if (t[i].mont != nullptr && std::memcmp(t[i].p, b, 128) == 0) return t[i].mont;
  return nullptr;
}

struct MontFree {
  void operator()(::BN_MONT_CTX* m) const { ::BN_MONT_CTX_free(m); }
};
using MontPtr = std::unique_ptr<::BN_MONT_CTX, MontFree>;

// a1^e1 * a2^e2 mod p in one simultaneous exponentiation (public values).
bool mod_exp2(::BIGNUM* out, const ::BIGNUM* a1, const ::BIGNUM* e1, const ::BIGNUM* a2, const ::BIGNUM* e2,
              const ::BIGNUM* p, ::BN_CTX* ctx) {
  // A cached context is borrowed and must not be freed; one made for an unknown modulus belongs to
  // own and lives until the return.
  const ::BN_MONT_CTX* mont = cached_mont(p);
  MontPtr own;
  if (mont == nullptr) {
    own.reset(::BN_MONT_CTX_new());
    if (!own || !::BN_MONT_CTX_set(own.get(), p, ctx)) return false;
    mont = own.get();
  }
  // The exponentiation reads the context only.
  return ::BN_mod_exp2_mont(out, a1, e1, a2, e2, p, ctx, const_cast<::BN_MONT_CTX*>(mont)) == 1;
}

// The signature of the form, or NULL.
R3410_SIG* decode_form(int form, const unsigned char* sig, int siglen) {
  if (sig == nullptr || siglen <= 0) return nullptr;
  // The decoders take the address of a pointer and may advance it, so they work on a copy.
  const unsigned char* p = sig;
  // Form 0 is the raw split form and GOSTS_FORM_CRYPTOPRO has its own decoder; any other value is
  // read as DER.
  if (form == 0) return d2i_GOSTS_SIG_TLS(nullptr, &p, siglen);
  if (form == GOSTS_FORM_CRYPTOPRO) return d2i_CP_R3410_SIG(nullptr, &p, siglen);
  return d2i_R3410_SIG(nullptr, &p, siglen);
}

// Queues the specific reason first and the general one after it, and returns the 0 that verify_sig
// hands on.
int range_fail(int reason) {
  gosts_err(GOSTS_F_GOSTS_VERIFY, reason);
  gosts_err(GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB);
  return 0;
}

// Returns 1 only when the recomputed value equals r. Small example with p = 23, q = 11, a = 2, x =
// 2, y = 4: for h = 5 and k = 3 the signature is r = 8, s = 9. Then v = 9, z1 = 4, z2 = 5, and 2^4
// * 4^5 mod 23 = 8, which equals r.
int verify_sig(GOSTS* key, const unsigned char* dgst, int dlen, const R3410_SIG* sig) {
  if (key == nullptr || key->p == nullptr || key->q == nullptr || key->a == nullptr || key->y == nullptr) {
    gosts_err(GOSTS_F_GOSTS_VERIFY, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  BnOsslPtr p(bn_to_openssl(key->p, false));
  BnOsslPtr q(bn_to_openssl(key->q, false));
  BnOsslPtr a(bn_to_openssl(key->a, false));
  BnOsslPtr y(bn_to_openssl(key->y, false));
  BnOsslPtr r(bn_to_openssl(sig->r, false));
  BnOsslPtr s(bn_to_openssl(sig->s, false));
  if (!p || !q || !a || !y || !r || !s) {
    gosts_err(GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB);
    return 0;
  }
  // Both numbers must lie in 1..q-1. Since z1 is taken mod q, s + q would otherwise verify exactly
  // like s, and the subtraction q - r below counts on r being smaller than q.
  if (::BN_is_zero(r.get())) return range_fail(GOSTS_R_R_IS_ZERO);
  if (::BN_cmp(r.get(), q.get()) >= 0) return range_fail(GOSTS_R_R_TOO_LARGE);
  if (::BN_is_zero(s.get())) return range_fail(GOSTS_R_S_IS_ZERO);
  if (::BN_cmp(s.get(), q.get()) >= 0) return range_fail(GOSTS_R_S_TOO_LARGE);
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr h(::BN_bin2bn(dgst, dlen, nullptr));
  BnOsslPtr v(::BN_new()), z1(::BN_new()), z2(::BN_new()), u(::BN_new());
  bool ok = ctx && h && v && z1 && z2 && u;
  ok = ok && ::BN_nnmod(h.get(), h.get(), q.get(), ctx.get());
  // A digest that is a multiple of q reduces to 0, which has no inverse. It is replaced by 1, and
  // a signer has to apply the same rule for the signature to match.
  if (ok && ::BN_is_zero(h.get())) ok = ::BN_set_word(h.get(), 1);
  ok = ok && ::BN_mod_inverse(v.get(), h.get(), q.get(), ctx.get()) != nullptr;
  ok = ok && ::BN_mod_mul(z1.get(), s.get(), v.get(), q.get(), ctx.get());
  // Uses q - r in place of -r, so the exponent stays non-negative.
  ok = ok && ::BN_sub(z2.get(), q.get(), r.get()) && ::BN_mod_mul(z2.get(), z2.get(), v.get(), q.get(), ctx.get());
  ok = ok && mod_exp2(u.get(), a.get(), z1.get(), y.get(), z2.get(), p.get(), ctx.get());
  // The power is a number mod p, while r was reduced mod q when it was made; without this second
  // reduction the two could not be compared.
  ok = ok && ::BN_nnmod(u.get(), u.get(), q.get(), ctx.get());
  if (!ok) {
    gosts_err(GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB);
    return 0;
  }
  if (::BN_cmp(u.get(), r.get()) == 0) return 1;
  // A mismatch queues the same reason as a failed calculation; this last error is what tells them
  // apart.
  ERR_set_last_error(LAST_ERROR_NOT_VERIFIED);
  gosts_err(GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB);
  return 0;
}

// k read from the caller's bytes: the first min(len, 32), reduced below q.
bool given_k(::BIGNUM* k, const unsigned char* b, int len, const ::BIGNUM* q) {
  if (!::BN_bin2bn(b, len < 32 ? len : 32, k)) return false;
  // For a q of exactly 256 bits one subtraction is enough, because k is below 2^256 and so below
  // or equal to 2q. A q of 0 would never end the loop, which is why setup refuses it beforehand.
  while (::BN_cmp(k, q) >= 0)
    if (!::BN_sub(k, k, q)) return false;
  return true;
}

// A k uniform in 1..q-1: random bytes of q's length, cut to q's bit length,
// drawn again until the value lies in that range.
bool random_k(::BIGNUM* k, const ::BIGNUM* q) {
  const int bits = ::BN_num_bits(q);
  const int n = (bits + 7) / 8;
  unsigned char buf[128];
  if (n <= 0 || n > static_cast<int>(sizeof buf)) return false;
  // Clears the bits above q's length in the first byte: for 254 bits, n is 32 and the mask is
  // 0x3F. About half of the draws or more then fall below q.
  const unsigned char top = static_cast<unsigned char>(bits % 8 == 0 ? 0xFF : (1u << (bits % 8)) - 1);
  // Values out of range are thrown away rather than reduced, since a reduction would make small k
  // more likely. The limit ends the loop if the generator keeps giving unusable values.
  for (int tries = 0; tries < 1000; ++tries) {
    if (RAND_bytes(buf, n) != n) break;
    buf[0] &= top;
    if (!::BN_bin2bn(buf, n, k)) break;
    if (!::BN_is_zero(k) && ::BN_cmp(k, q) < 0) {
      secure_zero(buf, sizeof buf);
      return true;
    }
  }
  secure_zero(buf, sizeof buf);
  return false;
}

int setup(GOSTS* key, const unsigned char* kbytes, int len) {
  // Old values go first, so a setup that fails later cannot leave an earlier k in place. Signing
  // two digests with the same k would reveal x.
  for (BIGNUM** n : {&key->k, &key->r, &key->xr}) {
    BN_clear_free(*n);
    *n = nullptr;
  }
  key->k = BN_new();
  key->r = BN_new();
  key->xr = BN_new();
  if (key->k == nullptr || key->r == nullptr || key->xr == nullptr) return 0;
  if (!GOSTS_sign_check()) return 0;
  BnOsslPtr p(bn_to_openssl(key->p, false));
  BnOsslPtr q(bn_to_openssl(key->q, false));
  BnOsslPtr a(bn_to_openssl(key->a, false));
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr k(::BN_new()), r(::BN_new());
  if (!p || !q || !a || !ctx || !k || !r || ::BN_is_zero(q.get())) return 0;
  ::BN_set_flags(k.get(), DH_BN_FLG_CONSTTIME);
  const bool given = kbytes != nullptr && len > 0;
  for (;;) {
    if (given) {
      if (!given_k(k.get(), kbytes, len, q.get())) return 0;
      // Bytes that are a multiple of q, such as all zeros, reduce to 0 and are refused.
      if (::BN_is_zero(k.get())) {
        gosts_err(GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_INVALID_K);
        return 0;
      }
    } else if (!random_k(k.get(), q.get())) {
      return 0;
    }
    // k is secret, so the constant-time exponentiation is used here, unlike in verification, where
    // the exponents are public.
    if (!::BN_mod_exp_mont_consttime(r.get(), a.get(), k.get(), p.get(), ctx.get(), nullptr) ||
        !::BN_nnmod(r.get(), r.get(), q.get(), ctx.get()))
      return 0;
    if (!::BN_is_zero(r.get())) break;
    // With random k, an r of 0 just leads to another draw. Given bytes would produce the same r
    // again and loop forever, so they fail instead.
    if (given) {
      gosts_err(GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_INVALID_K);
      return 0;
    }
  }
  // A check value marks the opaque form, in which x holds wrapped bytes rather than the number.
  // Such a key has to be opened before setup can succeed.
  if (key->x == nullptr || key->check != nullptr) {
    gosts_err(GOSTS_F_GOSTS_SIGN_SETUP, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  BnOsslPtr x(bn_to_openssl(key->x, true));
  BnOsslPtr xr(::BN_new());
  // The product is not reduced mod q: with 256-bit x and r it can reach 512 bits, and whoever uses
  // xr has to reduce it.
  if (!x || !xr || !::BN_mul(xr.get(), x.get(), r.get(), ctx.get())) return 0;
  // k and x*r are as secret as x: both rest masked.
  if (!bn_from_openssl(key->k, k.get()) || !BN_mask(key->k) || !bn_from_openssl(key->r, r.get()) ||
      !bn_from_openssl(key->xr, xr.get()) || !BN_mask(key->xr))
    return 0;
  return 1;
}

}  // namespace

// The signature is decoded before the self-test hook and the digest are looked at, so malformed
// bytes fail first. Every failure returns 0; there is no separate value for errors.
int GOSTS_verify(int type, GOSTS* key, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen) {
  R3410_SIG* s = decode_form(type, sig, siglen);
  if (s == nullptr) return 0;
  int ok = 0;
  if (!GOSTS_verify_check()) {
    ok = 0;
  } else if (dgst == nullptr || dlen <= 0) {
    gosts_err(GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB);
  } else {
    ok = verify_sig(key, dgst, dlen, s);
  }
  R3410_SIG_free(s);
  return ok;
}

// Refuses without touching the output buffer or the length.
int GOSTS_sign(int, GOSTS*, const unsigned char*, int, unsigned char*, unsigned int*) {
  gosts_err(GOSTS_F_GOSTS_SIGN, ERR_R_UNKNOWN_ALGORITHM);
  return 0;
}

int GOSTS_key_pair_generation() {
  gosts_err(GOSTS_F_GOSTS_KEY_PAIR_GENERATION, ERR_R_UNKNOWN_ALGORITHM);
  return 0;
}

int GOSTS_test() { return 1; }

// With null kbytes or a len of 0 or less, k is drawn at random; otherwise it comes from the given
// bytes. On success the key holds k and xr masked and r in the clear.
int GOSTS_sign_setup(GOSTS* key, const unsigned char* kbytes, int len) {
  if (key != nullptr && setup(key, kbytes, len)) return 1;
  ERR_set_last_error_soft(LAST_ERROR_SIGNING);
  gosts_err(GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_BN_LIB);
  return 0;
}

// ---- Codecs ----

namespace {

// Minimal INTEGER content of a non-negative number; false on no memory.
bool int_content(const BIGNUM* v, unsigned char* buf, int cap, int* n) {
  BnOsslPtr b(bn_to_openssl(v, false));
  if (!b) return false;
  const int len = ((::BN_num_bits(b.get()) + 7) / 8);
  if (len + 1 > cap) return false;
  // The magnitude is written one byte in, behind a zero. The zero stays if the top bit is set, as
  // DER would otherwise read a negative number, or if the value is 0; else the bytes move down. So
  // 0x80 becomes 00 80, 0x7F stays 7F, and 0 becomes a single 00.
  buf[0] = 0;
  ::BN_bn2bin(b.get(), buf + 1);
  const bool pad = len == 0 || (buf[1] & 0x80) != 0;
  if (!pad) std::memmove(buf, buf + 1, static_cast<size_t>(len));
  *n = len + (pad ? 1 : 0);
  return true;
}

// Lengths from 128 on use the long form: 200 is written as 81 C8 and 300 as 82 01 2C. header_len
// must agree with this, because the total size is computed from it.
int put_header(unsigned char* out, unsigned char tag, int n) {
  int i = 0;
  out[i++] = tag;
  if (n < 0x80) {
    out[i++] = static_cast<unsigned char>(n);
  } else if (n < 0x100) {
    out[i++] = 0x81;
    out[i++] = static_cast<unsigned char>(n);
  } else {
    out[i++] = 0x82;
    out[i++] = static_cast<unsigned char>(n >> 8);
    out[i++] = static_cast<unsigned char>(n);
  }
  return i;
}

int header_len(int n) { return n < 0x80 ? 2 : n < 0x100 ? 3 : 4; }

// One definite element of the tag at *p within end: its content.
bool get_tlv(const unsigned char** p, const unsigned char* end, unsigned char tag, const unsigned char** c,
             long* n) {
  // Works on a copy of the position; the outputs and *p change only when the whole element is
  // valid.
  const unsigned char* q = *p;
  if (end - q < 2 || *q != tag) return false;
  ++q;
  long len = *q++;
  if (len & 0x80) {
    const int k = static_cast<int>(len & 0x7F);
    // Refuses the indefinite form (k = 0) and lengths of more than four bytes, and makes sure the
    // length bytes themselves lie within the input.
    if (k == 0 || k > 4 || end - q < k) return false;
    len = 0;
    for (int i = 0; i < k; ++i) len = (len << 8) | *q++;
  }
  // Content that claims to run past the end is refused, so callers can read all n bytes.
  if (len < 0 || len > end - q) return false;
  *c = q;
  *n = len;
  *p = q + len;
  return true;
}

}  // namespace

// With a null out or *out only the size is computed, so a caller can ask first and then allocate.
// Unlike the usual OpenSSL i2d functions, it does not advance *out.
int i2d_R3410_SIG(const R3410_SIG* sig, unsigned char** out) {
  if (sig == nullptr || sig->r == nullptr || sig->s == nullptr) return 0;
  constexpr int kCap = 1100;
  auto* r = new (std::nothrow) unsigned char[kCap];
  auto* s = new (std::nothrow) unsigned char[kCap];
  int rn = 0, sn = 0;
  int total = 0;
  if (r == nullptr || s == nullptr) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_I2D_SIG, ERR_R_MALLOC_FAILURE);
  } else if (int_content(sig->r, r, kCap, &rn) && int_content(sig->s, s, kCap, &sn)) {
    // For example, 33 content bytes for r and 32 for s give a body of 35 + 34 = 69 and a total of
    // 71.
    const int body = header_len(rn) + rn + header_len(sn) + sn;
    total = header_len(body) + body;
    if (out != nullptr && *out != nullptr) {
      unsigned char* o = *out;
      o += put_header(o, 0x30, body);
      o += put_header(o, 0x02, rn);
      std::memcpy(o, r, static_cast<size_t>(rn));
      o += rn;
      o += put_header(o, 0x02, sn);
      std::memcpy(o, s, static_cast<size_t>(sn));
    }
  }
  delete[] r;
  delete[] s;
  return total;
}

R3410_SIG* d2i_R3410_SIG(R3410_SIG** sig, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_D2I_SIG, R3410_R_BAD_ENCODING);
    return nullptr;
  }
  const unsigned char* p = *in;
  const unsigned char* end = p + len;
  const unsigned char *seq, *rc, *sc;
  long seqn, rn, sn;
  if (!get_tlv(&p, end, 0x30, &seq, &seqn)) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_D2I_SIG, R3410_R_BAD_ENCODING);
    return nullptr;
  }
  const unsigned char* q = seq;
  const unsigned char* qend = seq + seqn;
  // The sequence must hold exactly two integers with nothing after them, and neither may be empty,
  // negative or longer than 1024 bytes. Bytes behind the sequence are allowed; *in is left
  // pointing at them.
  if (!get_tlv(&q, qend, 0x02, &rc, &rn) || !get_tlv(&q, qend, 0x02, &sc, &sn) || q != qend || rn > 1024 ||
      sn > 1024 || rn == 0 || sn == 0 || (rc[0] & 0x80) || (sc[0] & 0x80)) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_D2I_SIG, R3410_R_BAD_ENCODING);
    return nullptr;
  }
  // A signature passed in by the caller is reused and its numbers overwritten; otherwise a new one
  // is made.
  R3410_SIG* s = sig != nullptr && *sig != nullptr ? *sig : R3410_SIG_new();
  if (s == nullptr) return nullptr;
  if (s->r == nullptr) s->r = BN_new();
  if (s->s == nullptr) s->s = BN_new();
  if (s->r == nullptr || s->s == nullptr || !set_be(s->r, rc, rn) || !set_be(s->s, sc, sn)) {
    VORNA_ERR(ERR_LIB_R3410, R3410_F_D2I_SIG, R3410_R_BN_LIB);
    // Only an object made here is freed; the caller's stays with the caller, though its r may
    // already have changed.
    if (sig == nullptr || s != *sig) R3410_SIG_free(s);
    return nullptr;
  }
  *in = p;
  if (sig != nullptr) *sig = s;
  return s;
}

int i2d_GOSTS_SIG_TLS(const R3410_SIG* sig, unsigned char** out, int n) {
  if (sig == nullptr || out == nullptr || *out == nullptr || n <= 0) return 0;
  // Both sizes are checked before anything is written. The buffer must hold 2 * n bytes: with n =
  // 32, r fills the first 32 and s the next 32.
  if (BN_num_bits(sig->r) > 8 * n || BN_num_bits(sig->s) > 8 * n) return 0;
  std::memset(*out, 0, static_cast<size_t>(2 * n));
  if (sig->r != nullptr) BN_bn2bin_n(sig->r, *out, n);
  if (sig->s != nullptr) BN_bn2bin_n(sig->s, *out + n, n);
  return 2 * n;
}

// Splits the input in the middle, so the length must be even. Ranges are left to verify_sig, and
// *in is not advanced, unlike in d2i_R3410_SIG.
R3410_SIG* d2i_GOSTS_SIG_TLS(R3410_SIG** sig, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0 || (len & 1) != 0) {
    gosts_err(GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  R3410_SIG* s = sig != nullptr && *sig != nullptr ? *sig : R3410_SIG_new();
  if (s == nullptr) return nullptr;
  if (s->r == nullptr) s->r = BN_new();
  if (s->s == nullptr) s->s = BN_new();
  if (s->r == nullptr || s->s == nullptr || !set_be(s->r, *in, len / 2) || !set_be(s->s, *in + len / 2, len / 2)) {
    gosts_err(GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE);
    if (sig == nullptr || s != *sig) R3410_SIG_free(s);
    return nullptr;
  }
  if (sig != nullptr) *sig = s;
  return s;
}

}  // namespace vorna
