// GOST R 34.10-2001/2012 signing and verification of a digest read as a
// big-endian number, the encodings chosen by the digest's type, and the
// signature self-test routine.
#include <cstring>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/rand.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecpoint_ops.hpp"

namespace vorna {
namespace {

void err(int func, int reason) { VORNA_ERR(ERR_LIB_ECGOST, func, reason); }

struct CtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<::BN_CTX, CtxFree>;

// e := the digest modulo q, zero becoming one (a libcrypto number).
::BIGNUM* digest_number(const unsigned char* dgst, int dlen, const ::BIGNUM* q, ::BN_CTX* ctx) {
  ::BIGNUM* e = ::BN_bin2bn(dgst, dlen, nullptr);
  if (e == nullptr || !::BN_nnmod(e, e, q, ctx) || (::BN_is_zero(e) && !::BN_set_word(e, 1))) {
    ::BN_free(e);
    return nullptr;
  }
  return e;
}

// Whether the affine x of the finite point R, reduced modulo q, equals r
// (1, 0, or -1 on failure), without an inversion: x = X/Z^2, so x mod q = r
// exactly when X = (r + j*q)*Z^2 for some r + j*q below p.
int x_mod_q_is(const ECURVE* c, const ECPOINT* R, const ::BIGNUM* r, const ::BIGNUM* q) {
  const EC_FIELD* f = c->fp;
  ec_jac j;
  bool z1;
  if (!ec_point_load(R, &j, false, &z1)) return -1;
  if (ec_fe_is_zero(f, j.Z)) return 0;
  ec_fe z2;
  ec_fe_sqr(f, z2, j.Z);
  BnOsslPtr cand(::BN_dup(r)), p(bn_to_openssl(c->p, false));
  if (!cand || !p) return -1;
  const int bytes = 8 * f->words;
  for (int tries = 0; tries < 64 && ::BN_cmp(cand.get(), p.get()) < 0; tries++) {
    unsigned char le[64];
    if (::BN_bn2lebinpad(cand.get(), le, bytes) != bytes) return -1;
    ec_fe x = {}, t;
    for (int i = 0; i < bytes; i++) x[i / 8] |= static_cast<uint64_t>(le[i]) << (8 * (i % 8));
    ec_fe_to_mont(f, x, x);
    ec_fe_mul(f, t, x, z2);
    if (ec_fe_eq(f, t, j.X)) return 1;
    if (!::BN_add(cand.get(), cand.get(), q)) return -1;
  }
  return 0;
}

// e := the digest modulo q as plain words, zero becoming one, when the
// digest fits the words of q (false otherwise: the library numbers serve).
bool digest_words(const unsigned char* dgst, int dlen, const EC_FIELD* fq, uint64_t* e) {
  if (dlen > 8 * fq->words) return false;
  ec_fe x = {};
  for (int i = 0; i < dlen; i++) x[i / 8] |= static_cast<uint64_t>(dgst[dlen - 1 - i]) << (8 * (i % 8));
  ec_fe_reduce(fq, e, x);
  e[0] |= ec_fe_is_zero(fq, e) & 1;
  return true;
}

bool curve_usable(const ECGOST* key) {
  return key != nullptr && key->curve != nullptr && key->curve->G != nullptr && key->curve->fq != nullptr &&
         key->curve->fq->words != 0 && BN_num_bits(key->curve->q) > 1;
}

// A fresh pair (k, r); the nonce, when given, is used as it is (reduced);
// a nonce that gives r = 0 cannot succeed and fails.
int sign_setup(ECGOST* key, const unsigned char* nonce, int len, BIGNUM** k_out, BIGNUM** r_out) {
  auto fail = [](int reason) {
    ERR_set_last_error_soft(LAST_ERROR_SIGNING);
    if (reason != 0) err(ECGOST_F_ECGOST_SIGN_SETUP, reason);
    err(ECGOST_F_ECGOST_SIGN_SETUP, ECGOST_R_ECGOST_LIB);
    return 0;
  };
  if (!ECGOST_check(key)) return fail(ERR_R_INTERNAL_ERROR);
  if (!curve_usable(key) || (nonce == nullptr && len != 0) || len < 0) return fail(ERR_R_INTERNAL_ERROR);
  const ECURVE* c = key->curve;
  // q and a context as library numbers, made only where a path needs them.
  BnOsslPtr q;
  CtxPtr ctx;
  auto need_q = [&]() {
    if (!q) q.reset(bn_to_openssl(c->q, false));
    if (!ctx) ctx.reset(::BN_CTX_new());
    return q && ctx;
  };
  if (nonce != nullptr && !need_q()) return fail(ERR_R_MALLOC_FAILURE);
  BIGNUM* k = BN_new();
  BIGNUM* r = BN_new();
  if (k == nullptr || r == nullptr) {
    BN_free(k);
    BN_free(r);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  int reason = 0;
  bool ok = false;
  for (int tries = 0; tries < 100 && !ok && reason == 0; tries++) {
    if (nonce != nullptr) {
      BnOsslPtr t(::BN_bin2bn(nonce, len, nullptr));
      if (!t || !::BN_nnmod(t.get(), t.get(), q.get(), ctx.get()) || !bn_from_openssl(k, t.get())) {
        reason = ERR_R_INTERNAL_ERROR;
        break;
      }
      if (::BN_is_zero(t.get())) {
        reason = ECGOST_R_INVALID_NONCE;
        break;
      }
    } else if (!ecgost_rand_range(k, c->q)) {
      reason = ERR_R_INTERNAL_ERROR;
      break;
    }
    ECPOINT* R = ECPOINT_dup(c->G);
    bool got = R != nullptr && c->method->mul_base(R, k) && ECPOINT_to_affine(R);
    // r = x mod q: on the words modulo q when x fits them, else by BN.
    bool zero = true;
    if (got && R->X->top <= c->fq->words) {
      ec_fe xw = {}, rw;
      if (R->X->top > 0) std::memcpy(xw, R->X->d, static_cast<size_t>(R->X->top) * 8);
      ec_fe_reduce(c->fq, rw, xw);
      got = ec_fe_to_bn(c->fq, r, rw) != 0;
      zero = ec_fe_is_zero(c->fq, rw) != 0;
    } else if (got) {
      BnOsslPtr x(bn_to_openssl(R->X, false));
      got = x && need_q() && ::BN_nnmod(x.get(), x.get(), q.get(), ctx.get()) && bn_from_openssl(r, x.get());
      zero = !got || ::BN_is_zero(x.get());
    }
    ECPOINT_free(R);
    if (!got) {
      reason = ERR_R_INTERNAL_ERROR;
      break;
    }
    if (!zero) ok = true;
    else if (nonce != nullptr) reason = ECGOST_R_INVALID_NONCE;
  }
  if (!ok) {
    BN_clear_free(k);
    BN_clear_free(r);
    return fail(reason);
  }
  *k_out = k;
  *r_out = r;
  return 1;
}

// s := (r*d + k*e) mod q on the fixed-width words modulo q (e as plain
// words below q).
int sign_value(const ECURVE* c, const BIGNUM* r, const BIGNUM* d_in, const BIGNUM* k, const uint64_t* e,
               BIGNUM* s) {
  const EC_FIELD* f = c->fq;
  ec_fe rm, em, dw, kw, t1, t2;
  std::memcpy(em, e, sizeof em);
  int ok = ec_fe_from_bn(f, rm, r) && ec_fe_from_bn(f, kw, k);
  if (ok && !ec_fe_from_bn(f, dw, d_in)) {
    // A private number not below q (possible only from outside) is reduced.
    BnOsslPtr d(bn_to_openssl(d_in, true)), q(bn_to_openssl(c->q, false));
    CtxPtr ctx(::BN_CTX_new());
    BIGNUM* dr = BN_new();
    ok = d && q && ctx && dr && ::BN_nnmod(d.get(), d.get(), q.get(), ctx.get()) && bn_from_openssl(dr, d.get()) &&
         ec_fe_from_bn(f, dw, dr);
    BN_clear_free(dr);
  }
  if (ok) {
    ec_fe_to_mont(f, rm, rm);
    ec_fe_to_mont(f, em, em);
    ec_fe_mul(f, t1, rm, dw);  // r*R * d / R = r*d
    ec_fe_mul(f, t2, em, kw);
    ec_fe_add(f, t1, t1, t2);
    ok = ec_fe_to_bn(f, s, t1);
  }
  std::memset(dw, 0, sizeof dw);
  std::memset(kw, 0, sizeof kw);
  std::memset(t1, 0, sizeof t1);
  std::memset(t2, 0, sizeof t2);
  return ok;
}

}  // namespace

int BN_rand_bytes(BIGNUM* out, int n) {
  if (out == nullptr || n <= 0) return 0;
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  int ok = RAND_bytes(buf.data(), n) == n;
  if (!ok) {
    VORNA_ERR(ECGOST_LIB_BN, ECGOST_BN_F_RAND_BYTES, ECGOST_BN_R_RAND_LIB);
  } else {
    ::BIGNUM* t = ::BN_bin2bn(buf.data(), n, nullptr);
    ok = t != nullptr && bn_from_openssl(out, t);
    ::BN_clear_free(t);
    if (!ok) VORNA_ERR(ECGOST_LIB_BN, ECGOST_BN_F_RAND_BYTES, ERR_R_MALLOC_FAILURE);
  }
  ::OPENSSL_cleanse(buf.data(), buf.size());
  return ok ? 1 : 0;
}

int ECGOST_sign_setup(ECGOST* key, const unsigned char* nonce, int len, ::BN_CTX*) {
  BIGNUM* k = nullptr;
  BIGNUM* r = nullptr;
  if (!sign_setup(key, nonce, len, &k, &r)) return 0;
  BN_clear_free(key->k);
  BN_clear_free(key->r);
  key->k = k;
  key->r = r;
  return 1;
}

ECGOST_SIG* ECGOST_do_sign(const unsigned char* dgst, int dlen, ECGOST* key) {
  auto fail = [key](int reason) -> ECGOST_SIG* {
    if (key != nullptr) {
      BN_clear_free(key->k);
      BN_clear_free(key->r);
      key->k = key->r = nullptr;
    }
    ERR_set_last_error_soft(LAST_ERROR_SIGNING);
    if (reason != 0) err(ECGOST_F_ECGOST_DO_SIGN, reason);
    err(ECGOST_F_ECGOST_DO_SIGN, ECGOST_R_ECGOST_LIB);
    return nullptr;
  };
  if (!curve_usable(key) || dgst == nullptr || dlen <= 0) return fail(ERR_R_INTERNAL_ERROR);
  const ECURVE* c = key->curve;
  ec_fe ew;
  if (!digest_words(dgst, dlen, c->fq, ew)) {
    BnOsslPtr q(bn_to_openssl(c->q, false));
    CtxPtr ctx(::BN_CTX_new());
    if (!q || !ctx) return fail(ERR_R_MALLOC_FAILURE);
    BnOsslPtr e(digest_number(dgst, dlen, q.get(), ctx.get()));
    BIGNUM* eb = e ? BN_new() : nullptr;
    const bool ok = eb != nullptr && bn_from_openssl(eb, e.get()) && ec_fe_from_bn(c->fq, ew, eb);
    BN_free(eb);
    if (!ok) return fail(ERR_R_MALLOC_FAILURE);
  }
  ECGOST_SIG* sig = ECGOST_SIG_new();
  if (sig == nullptr) return fail(0);
  sig->s = BN_new();
  if (sig->s == nullptr) {
    ECGOST_SIG_free(sig);
    return fail(ERR_R_MALLOC_FAILURE);
  }
  for (int tries = 0; tries < 100; tries++) {
    BIGNUM* k = key->k;
    BIGNUM* r = key->r;
    key->k = key->r = nullptr;
    if (k == nullptr || r == nullptr) {
      BN_clear_free(k);
      BN_clear_free(r);
      if (!sign_setup(key, nullptr, 0, &k, &r)) break;
    }
    BIGNUM* d = ecgost_clear_d(key);
    bool ok = d != nullptr && sign_value(c, r, d, k, ew, sig->s);
    BN_clear_free(d);
    BN_clear_free(k);
    if (!ok) {
      BN_free(r);
      break;
    }
    if (BN_num_bits(sig->s) == 0) {
      BN_free(r);
      continue;
    }
    sig->r = r;
    return sig;
  }
  ECGOST_SIG_free(sig);
  return fail(ERR_R_INTERNAL_ERROR);
}

int ECGOST_sign(int type, ECGOST* key, const unsigned char* dgst, int dlen, unsigned char* out, unsigned int* siglen) {
  if (key == nullptr || key->curve == nullptr || BN_num_bits(key->curve->q) == 0) return 0;
  if (siglen != nullptr) *siglen = 0;
  if (out == nullptr) return 0;
  ECGOST_SIG* sig = ECGOST_do_sign(dgst, dlen, key);
  if (sig == nullptr) return 0;
  const int L = ecgost_order_len(key->curve);
  unsigned char* p = out;
  int n = 0;
  switch (ecgost_sig_form(type)) {
    case 0:
      n = i2d_ECGOST_SIG_TLS(sig, &p, L);
      break;
    case 1: {
      R3410_SIG cp{sig->r, sig->s};
      n = i2d_CP_R3410_SIG(&cp, &p, L);
      break;
    }
    default:
      n = i2d_ECGOST_SIG(sig, &p);
  }
  ECGOST_SIG_free(sig);
  if (n <= 0) return 0;
  if (siglen != nullptr) *siglen = static_cast<unsigned int>(n);
  return 1;
}

int ECGOST_do_verify(const unsigned char* dgst, int dlen, const ECGOST_SIG* sig, ECGOST* key) {
  auto end = [](int result, int reason) {
    if (reason != 0) err(ECGOST_F_ECGOST_DO_VERIFY, reason);
    err(ECGOST_F_ECGOST_DO_VERIFY, ECGOST_R_ECGOST_LIB);
    return result;
  };
  if (!ECGOST_check_verify(key)) return end(-1, ERR_R_INTERNAL_ERROR);
  if (!curve_usable(key) || key->Q == nullptr || sig == nullptr || sig->r == nullptr || sig->s == nullptr ||
      dgst == nullptr || dlen <= 0)
    return end(-1, ERR_R_INTERNAL_ERROR);
  const ECURVE* c = key->curve;
  BnOsslPtr q(bn_to_openssl(c->q, false)), r(bn_to_openssl(sig->r, false)), s(bn_to_openssl(sig->s, false));
  CtxPtr ctx(::BN_CTX_new());
  if (!q || !r || !s || !ctx) return end(-1, ERR_R_INTERNAL_ERROR);
  if (::BN_is_zero(r.get()) || ::BN_is_negative(r.get())) return end(0, ECGOST_R_ZERO_R);
  if (::BN_cmp(r.get(), q.get()) >= 0) return end(0, ECGOST_R_R_TOO_BIG);
  if (::BN_is_zero(s.get()) || ::BN_is_negative(s.get())) return end(0, ECGOST_R_ZERO_S);
  if (::BN_cmp(s.get(), q.get()) >= 0) return end(0, ECGOST_R_S_TOO_BIG);
  BnOsslPtr e(digest_number(dgst, dlen, q.get(), ctx.get()));
  if (!e) return end(-1, ERR_R_INTERNAL_ERROR);
  // v = 1/e, z1 = s*v, z2 = q - r*v (mod q) on the words modulo q: v*R by
  // the field's inverse, which is quicker than the bitwise Euclidean one at
  // these sizes.
  const EC_FIELD* fq = c->fq;
  BIGNUM* w1 = BN_new();
  BIGNUM* w2 = BN_new();
  bool ok = w1 != nullptr && w2 != nullptr && bn_from_openssl(w1, e.get());
  {
    ec_fe ew, rw, sw, vw, z1w, z2w;
    ok = ok && ec_fe_from_bn(fq, ew, w1) && ec_fe_from_bn(fq, rw, sig->r) && ec_fe_from_bn(fq, sw, sig->s);
    if (ok) {
      ec_fe_to_mont(fq, ew, ew);
      ec_fe_inv(fq, vw, ew);       // v*R
      ec_fe_mul(fq, z1w, sw, vw);  // s * v*R / R
      ec_fe_mul(fq, z2w, rw, vw);
      ec_fe_neg(fq, z2w, z2w);
      ok = ec_fe_to_bn(fq, w1, z1w) && ec_fe_to_bn(fq, w2, z2w);
    }
  }
  // Later verifications with this key object reuse the public point's table
  // (attached now, its entries built on the next use: the first goes by
  // signed digits on Q).
  ok = ok && ec_fbw_attach(key->Q);
  ECPOINT* R = ok ? ECPOINT_dup(c->G) : nullptr;
  ok = R != nullptr;
  // Both tables at once where they serve; otherwise two products and a sum.
  if (ok && !ec_mul2_public(R, w1, key->Q, w2)) {
    ECPOINT* T = ECPOINT_dup(key->Q);
    ok = T != nullptr && ECPOINT_mul_public(R, w1) && ECPOINT_mul_public(T, w2) && c->method->add(R, T);
    ECPOINT_free(T);
  }
  BN_free(w1);
  BN_free(w2);
  int result = -1;
  if (ok) result = ECPOINT_is_infinity(R) ? 0 : x_mod_q_is(c, R, r.get(), q.get());
  ECPOINT_free(R);
  if (result == 1) return 1;
  if (result == 0) {
    ERR_set_last_error(LAST_ERROR_NOT_VERIFIED);
    return end(0, ECGOST_R_SIGNATURE_FAILURE);
  }
  return end(-1, ERR_R_INTERNAL_ERROR);
}

int ECGOST_verify(int type, ECGOST* key, const unsigned char* dgst, int dlen, const unsigned char* sigbuf,
                  int siglen) {
  if (sigbuf == nullptr || siglen <= 0) return 0;
  const unsigned char* p = sigbuf;
  ECGOST_SIG* sig = nullptr;
  switch (ecgost_sig_form(type)) {
    case 0:
      sig = d2i_ECGOST_SIG_TLS(nullptr, &p, siglen);
      break;
    case 1: {
      R3410_SIG* cp = d2i_CP_R3410_SIG(nullptr, &p, siglen);
      if (cp != nullptr) {
        sig = ECGOST_SIG_new();
        if (sig == nullptr) {
          err(ECGOST_F_ECGOST_DO_VERIFY, ERR_R_MALLOC_FAILURE);
        } else {
          sig->r = cp->r;
          sig->s = cp->s;
          cp->r = cp->s = nullptr;
        }
        R3410_SIG_free(cp);
      }
      break;
    }
    default:
      sig = d2i_ECGOST_SIG(nullptr, &p, siglen);
      // Bytes after the SEQUENCE are no part of a signature.
      if (sig != nullptr && p != sigbuf + siglen) {
        ECGOST_SIG_free(sig);
        sig = nullptr;
      }
  }
  if (sig == nullptr) return 0;
  int r = ECGOST_do_verify(dgst, dlen, sig, key);
  ECGOST_SIG_free(sig);
  return r == 1 ? 1 : 0;
}

int ECGOST_test() {
  static const char* const kD = "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28";
  static const char* const kQ =
      "047F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"
      "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA";
  ECURVE* c = ECURVE_init(ECGOST_get_gost256test());
  ECGOST* key = c != nullptr ? ECGOST_new(c) : nullptr;
  ECURVE_free(c);
  bool ok = key != nullptr;
  if (ok) {
    ::BIGNUM* d = nullptr;
    ok = ::BN_hex2bn(&d, kD) > 0 && bn_from_openssl(key->d, d) && BN_mask(key->d) &&
         ECPOINT_hex2point(&key->Q, kQ, key->curve) != nullptr;
    ::BN_clear_free(d);
  }
  unsigned char dgst[32], sig[64];
  unsigned int len = 0;
  ok = ok && RAND_bytes(dgst, sizeof dgst) == static_cast<int>(sizeof dgst) && ECGOST_sign(0, key, dgst, sizeof dgst, sig, &len) &&
       len == sizeof sig && ECGOST_verify(0, key, dgst, sizeof dgst, sig, static_cast<int>(len)) == 1;
  ECGOST_free(key);
  return ok ? 1 : 0;
}

}  // namespace vorna
