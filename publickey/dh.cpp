// Diffie-Hellman and ElGamal key agreement.
#include "publickey/dh.hpp"

#include <cstdlib>
#include <vector>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

namespace {

// Draws that a working generator needs are about two per value; a generator
// that keeps giving out-of-range values is broken, not unlucky.
constexpr int kMaxDraws = 256;

// Takes the address of the pointer so the member is NULL afterwards. Key generation clears the
// same members on entry and again on failure, and a stale pointer would be released twice.
void clear_num(BIGNUM** n) {
  BN_clear_free(*n);
  *n = nullptr;
}

// The Montgomery context for p: the object's own when it keeps one (made on
// first use), else a fresh one owned by *tmp.
::BN_MONT_CTX* mont_for(DH* dh, const ::BIGNUM* p, ::BN_CTX* ctx, ::BN_MONT_CTX** tmp) {
  *tmp = nullptr;
  // The cached context belongs to the p it was first made for. Code that replaces dh->p on an
  // object already used must also drop method_mont_p, or later powers come out wrong.
  if ((dh->flags & DH_FLAG_CACHE_MONT_P) && dh->method_mont_p != nullptr) return dh->method_mont_p;
  ::BN_MONT_CTX* m = ::BN_MONT_CTX_new();
  if (m == nullptr || !::BN_MONT_CTX_set(m, p, ctx)) {
    ::BN_MONT_CTX_free(m);
    return nullptr;
  }
  // A context has one owner: a cached one stays with the object until DH_free and *tmp remains
  // NULL, otherwise the caller owns it through *tmp. Callers free tmp in both cases, which is
  // harmless for NULL.
  if (dh->flags & DH_FLAG_CACHE_MONT_P) {
    dh->method_mont_p = m;
  } else {
    *tmp = m;
  }
  return m;
}

// r = base^e mod p with a secret exponent.
int exp_secret(::BIGNUM* r, const ::BIGNUM* base, const ::BIGNUM* e, const ::BIGNUM* p, ::BN_CTX* ctx,
               ::BN_MONT_CTX* mont) {
  // Works for an odd modulus only. Its sequence of operations does not follow the bits of e, which
  // is why private values and fresh draws go through here and not through BN_mod_exp.
  return ::BN_mod_exp_mont_consttime(r, base, e, p, ctx, mont);
}

// Stores v as *dst, masked.
int store_masked(BIGNUM** dst, const ::BIGNUM* v) {
  // The new number is made and masked before the old one is released, so a failure leaves *dst as
  // it was and an unmasked copy never reaches the object.
  BIGNUM* n = dh_bn_new_from(v);
  if (n == nullptr || !BN_mask(n)) {
    BN_clear_free(n);
    return 0;
  }
  BN_clear_free(*dst);
  *dst = n;
  return 1;
}

// The bound of the private draw: q when present, else p - 1.
::BIGNUM* draw_bound(const DH* dh) {
  // The bound is exclusive. With p = 23 and q = 11 the draw runs over 1..10; without q the bound
  // is 22 and the draw runs over 1..21.
  if (dh->q != nullptr) return bn_to_openssl(dh->q, false);
  ::BIGNUM* b = bn_to_openssl(dh->p, false);
  if (b != nullptr && !::BN_sub_word(b, 1)) {
    ::BN_free(b);
    return nullptr;
  }
  return b;
}

// Draws k in 1..bound-1 and sets *pub = g^k mod p; returns k (constant-time
// flag set) or NULL.
::BIGNUM* draw_pair(DH* dh, ::BN_CTX* ctx, ::BIGNUM* p, ::BIGNUM* pub) {
  BnOsslPtr bound(draw_bound(dh));
  BnOsslPtr g(bn_to_openssl(dh->g, false));
  if (!bound || !g) return nullptr;
  BnOsslPtr k(dh_rand_range(bound.get()));
  if (!k) return nullptr;
  ::BN_MONT_CTX* tmp = nullptr;
  ::BN_MONT_CTX* mont = mont_for(dh, p, ctx, &tmp);
  // pub holds a usable value only when k is returned. The temporary context is freed on success
  // and failure alike, and the caller takes over k.
  int ok = mont != nullptr && exp_secret(pub, g.get(), k.get(), p, ctx, mont);
  ::BN_MONT_CTX_free(tmp);
  return ok ? k.release() : nullptr;
}

}  // namespace

BIGNUM* dh_bn_new_from(const ::BIGNUM* v) {
  if (v == nullptr) return nullptr;
  BIGNUM* n = BN_new();
  if (n != nullptr && !bn_from_openssl(n, v)) {
    BN_clear_free(n);
    return nullptr;
  }
  return n;
}

int dh_bn_replace(BIGNUM** dst, const ::BIGNUM* v) {
  // The clear counterpart of store_masked, used for p, q, g and public values. Here too the
  // replacement exists before the old number goes, so a failure keeps *dst.
  BIGNUM* n = dh_bn_new_from(v);
  if (n == nullptr) return 0;
  BN_clear_free(*dst);
  *dst = n;
  return 1;
}

::BIGNUM* dh_rand_range(const ::BIGNUM* bound) {
  // Below 2 the range 1..bound-1 is empty, so the loop could not succeed.
  if (bound == nullptr || ::BN_is_negative(bound) || ::BN_cmp(bound, ::BN_value_one()) <= 0) return nullptr;
  const int bits = ::BN_num_bits(bound);
  const int n = (bits + 7) / 8;
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  // Masks the surplus high bits of the first byte so that candidates have no more bits than the
  // bound. For bound 1000, bits is 10, n is 2 and top is 0xFF >> 6 = 0x03, giving candidates
  // 0..1023 of which 1..999 pass.
  const unsigned char top = static_cast<unsigned char>(0xFF >> (8 * n - bits));
  ::BIGNUM* r = ::BN_new();
  if (r == nullptr) return nullptr;
  ::BN_set_flags(r, DH_BN_FLG_CONSTTIME);
  for (int i = 0; i < kMaxDraws; ++i) {
    if (!rand_fill(buf.data(), n)) break;
    buf[0] &= top;
    if (::BN_bin2bn(buf.data(), n, r) == nullptr) break;
    // Out-of-range candidates are thrown away and not reduced modulo the bound, because reduction
    // would make small values more likely than large ones.
    if (!::BN_is_zero(r) && ::BN_cmp(r, bound) < 0) {
      secure_zero(buf.data(), buf.size());
      return r;
    }
  }
  secure_zero(buf.data(), buf.size());
  ::BN_clear_free(r);
  return nullptr;
}

int dh_check_peer(const ::BIGNUM* y, const ::BIGNUM* p, const ::BIGNUM* q, ::BN_CTX* ctx) {
  // A NULL y counts as a refused peer, so callers can pass in the result of a conversion without
  // testing it first.
  if (y == nullptr || p == nullptr || ::BN_is_negative(y)) return 0;
  BnOsslPtr top(::BN_dup(p));
  if (!top || !::BN_sub_word(top.get(), 1)) return 0;
  // 2 <= y <= p - 2
  if (::BN_cmp(y, ::BN_value_one()) <= 0 || ::BN_cmp(y, top.get()) >= 0) return 0;
  if (q == nullptr) return 1;
  BnOsslPtr t(::BN_new());
  // Euler's criterion at work for p = 23, q = 11: y = 2 gives 2^11 mod 23 = 1 and passes, while y
  // = 5 gives 22 and is refused. A failed computation also returns 0.
  return t && ::BN_mod_exp(t.get(), y, q, p, ctx) && ::BN_is_one(t.get());
}

DH* DH_new() {
  auto* dh = static_cast<DH*>(std::malloc(sizeof(DH)));
  if (dh == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!HVXLIB_check_ram(dh, sizeof(DH))) {
    VORNA_ERR(ERR_LIB_GOSTS, DH_F_DH_NEW, ERR_R_CHECK_RAM);
    std::free(dh);
    return nullptr;
  }
  dh->flags = DH_FLAG_CACHE_MONT_P;
  return dh;
}

void DH_free(DH* dh) {
  if (dh == nullptr) return;
  for (BIGNUM** n : {&dh->p, &dh->q, &dh->g, &dh->pub_key, &dh->priv_key, &dh->shared_key}) clear_num(n);
  ::BN_MONT_CTX_free(dh->method_mont_p);
  // Runs last, since the members are needed until their numbers and the context are released.
  secure_zero(dh, sizeof(DH));
  std::free(dh);
}

DH* DSA_dup_DH(const ::DSA* dsa) {
  if (dsa == nullptr) return nullptr;
  const ::BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *y = nullptr, *x = nullptr;
  ::DSA_get0_pqg(dsa, &p, &q, &g);
  ::DSA_get0_key(dsa, &y, &x);
  if (p == nullptr || g == nullptr) return nullptr;
  DH* dh = DH_new();
  if (dh == nullptr) return nullptr;
  bool ok = dh_bn_replace(&dh->p, p) && dh_bn_replace(&dh->g, g);
  if (ok && q != nullptr) ok = dh_bn_replace(&dh->q, q);
  if (ok && y != nullptr) ok = dh_bn_replace(&dh->pub_key, y);
  // Only the private value goes through store_masked; the domain parameters and the public value
  // are stored in clear.
  if (ok && x != nullptr) ok = store_masked(&dh->priv_key, x);
  if (!ok) {
    DH_free(dh);
    return nullptr;
  }
  // The private-value length follows the order of the group: a 160-bit q gives 160. Without q the
  // field is not set here.
  if (q != nullptr) dh->length = ::BN_num_bits(q);
  return dh;
}

int DH_size(const DH* dh) {
  if (dh == nullptr) return 0;
  return (BN_num_bits(dh->p) + 7) / 8;
}

int DH_generate_key(DH* dh) {
  int ok = 0;
  if (dh != nullptr) {
    // The old pair goes first, and a failure below clears both members again, so the object never
    // keeps one half of a pair.
    clear_num(&dh->pub_key);
    clear_num(&dh->priv_key);
    BnCtxPtr ctx(::BN_CTX_new());
    BnOsslPtr p(bn_to_openssl(dh->p, false));
    BnOsslPtr pub(::BN_new());
    if (ctx && p && pub && dh->g != nullptr) {
      BnOsslPtr x(draw_pair(dh, ctx.get(), p.get(), pub.get()));
      ok = x && dh_bn_replace(&dh->pub_key, pub.get()) && store_masked(&dh->priv_key, x.get());
      if (!ok) {
        clear_num(&dh->pub_key);
        clear_num(&dh->priv_key);
      }
    }
  }
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_GENERATE_KEY, DH_R_BN_LIB);
  }
  return ok;
}

int DH_compute_key(unsigned char* key, const BIGNUM* pub_key, DH* dh) {
  if (dh == nullptr) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  // Dropped before any check, so a call that returns -1 for an existing object leaves no earlier
  // shared value behind.
  clear_num(&dh->shared_key);
  if (dh->priv_key == nullptr) {
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_NO_PRIVATE_VALUE);
    return -1;
  }
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr shared(::BN_new());
  if (!ctx || !shared) {
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  BnOsslPtr p(bn_to_openssl(dh->p, false));
  BnOsslPtr q(dh->q != nullptr ? bn_to_openssl(dh->q, false) : nullptr);
  BnOsslPtr y(bn_to_openssl(pub_key, false));
  if (!p) {
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_BN_LIB);
    return -1;
  }
  // A q that is present but could not be converted must end here: dh_check_peer takes a NULL q as
  // "no order known" and would skip the subgroup test.
  if ((dh->q != nullptr && !q) || !dh_check_peer(y.get(), p.get(), q.get(), ctx.get())) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_INVALID_PUBKEY);
    return -1;
  }
  ::BN_MONT_CTX* tmp = nullptr;
  ::BN_MONT_CTX* mont = mont_for(dh, p.get(), ctx.get(), &tmp);
  if (mont == nullptr) {
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_BN_LIB);
    return -1;
  }
  BnOsslPtr x(bn_to_openssl(dh->priv_key, true));
  int ok = x && exp_secret(shared.get(), y.get(), x.get(), p.get(), ctx.get(), mont) &&
           store_masked(&dh->shared_key, shared.get());
  ::BN_MONT_CTX_free(tmp);
  if (!ok) {
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_BN_LIB);
    return -1;
  }
  const int n = dh_num_bytes(shared.get());
  if (n == 0) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_DH_COMPUTE_KEY, DH_R_BN_LIB);
    return 0;
  }
  // The value is below p, so a buffer of DH_size(dh) bytes is enough. Leading zero bytes are
  // dropped, so the result can be shorter than that and callers must use the returned length.
  if (key != nullptr) ::BN_bn2bin(shared.get(), key);
  return n;
}

int EG_generate_key(const BIGNUM* y, DH* dh) {
  int ok = 0;
  if (dh != nullptr) {
    BnCtxPtr ctx(::BN_CTX_new());
    BnOsslPtr p(bn_to_openssl(dh->p, false));
    BnOsslPtr q(dh->q != nullptr ? bn_to_openssl(dh->q, false) : nullptr);
    BnOsslPtr peer(bn_to_openssl(y, false));
    if (ctx && p && (dh->q == nullptr || q) && !dh_check_peer(peer.get(), p.get(), q.get(), ctx.get())) {
      ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
      VORNA_ERR(ERR_LIB_DH, DH_F_EG_GENERATE_KEY, DH_R_INVALID_PUBKEY);
    } else if (ctx && p && dh->g != nullptr) {
      BnOsslPtr pub(::BN_new());
      BnOsslPtr agreed(::BN_new());
      // The k drawn here serves twice, in g^k and in y^k. With p = 23, g = 5 and the peer's y = 8,
      // a draw of 15 gives 5^15 mod 23 = 19 to send and 8^15 mod 23 = 2 as the agreed value.
      BnOsslPtr k(pub && agreed ? draw_pair(dh, ctx.get(), p.get(), pub.get()) : nullptr);
      ::BN_MONT_CTX* tmp = nullptr;
      ::BN_MONT_CTX* mont = k ? mont_for(dh, p.get(), ctx.get(), &tmp) : nullptr;
      ok = mont != nullptr && exp_secret(agreed.get(), peer.get(), k.get(), p.get(), ctx.get(), mont) &&
           dh_bn_replace(&dh->pub_key, pub.get()) && store_masked(&dh->priv_key, agreed.get());
      ::BN_MONT_CTX_free(tmp);
    }
  }
  // A refused peer therefore leaves two queue entries, the specific DH_R_INVALID_PUBKEY followed
  // by this general one.
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_EG_GENERATE_KEY, DH_R_DH_LIB);
  }
  return ok;
}

int EG_compute_key(const BIGNUM* x, DH* dh) {
  int ok = 0;
  if (dh != nullptr && x != nullptr && dh->pub_key != nullptr) {
    BnCtxPtr ctx(::BN_CTX_new());
    BnOsslPtr p(bn_to_openssl(dh->p, false));
    BnOsslPtr q(dh->q != nullptr ? bn_to_openssl(dh->q, false) : nullptr);
    BnOsslPtr gk(bn_to_openssl(dh->pub_key, false));
    if (ctx && p && (dh->q == nullptr || q) && !dh_check_peer(gk.get(), p.get(), q.get(), ctx.get())) {
      ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
      VORNA_ERR(ERR_LIB_DH, DH_F_EG_COMPUTE_KEY, DH_R_INVALID_PUBKEY);
    } else if (ctx && p) {
      // x is converted before the private value is replaced, so the caller may pass dh->priv_key
      // itself.
      BnOsslPtr e(bn_to_openssl(x, true));
      BnOsslPtr agreed(::BN_new());
      ::BN_MONT_CTX* tmp = nullptr;
      ::BN_MONT_CTX* mont = e && agreed ? mont_for(dh, p.get(), ctx.get(), &tmp) : nullptr;
      // Continuing the example of EG_generate_key, the receiver with x = 6 (5^6 mod 23 = 8)
      // computes 19^6 mod 23 = 2, the same agreed value.
      if (mont != nullptr && exp_secret(agreed.get(), gk.get(), e.get(), p.get(), ctx.get(), mont)) {
        ok = store_masked(&dh->priv_key, agreed.get());
      } else {
        VORNA_ERR(ERR_LIB_DH, DH_F_EG_COMPUTE_KEY, DH_R_BN_LIB);
      }
      ::BN_MONT_CTX_free(tmp);
    }
  }
  if (!ok) {
    ERR_set_last_error_soft(LAST_ERROR_KEY_AGREEMENT);
    VORNA_ERR(ERR_LIB_DH, DH_F_EG_COMPUTE_KEY, DH_R_DH_LIB);
  }
  return ok;
}

int GOSTS_DH_test() { return 0; }
int GOSTS_EG_test() { return 1; }

}  // namespace vorna
