// Helpers of the curve tests: owned toolkit objects and conversions to
// libcrypto's numbers and points.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/openssl.hpp"
#include "publickey/ecurve.hpp"

namespace vorna::test {
// gosts_support.hpp has helpers of the same names with other types; the inner
// namespace keeps the two sets apart at link time.
inline namespace ec {

struct CurveFree {
  void operator()(ECURVE* c) const { ECURVE_free(c); }
};
struct PointFree {
  void operator()(ECPOINT* p) const { ECPOINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct GroupFree {
  void operator()(::EC_GROUP* g) const { ::EC_GROUP_free(g); }
};
struct OsslPointFree {
  void operator()(::EC_POINT* p) const { ::EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(::BN_CTX* c) const { ::BN_CTX_free(c); }
};
using CurvePtr = std::unique_ptr<ECURVE, CurveFree>;
using PointPtr = std::unique_ptr<ECPOINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<::EC_GROUP, GroupFree>;
using OsslPointPtr = std::unique_ptr<::EC_POINT, OsslPointFree>;
using CtxPtr = std::unique_ptr<::BN_CTX, CtxFree>;

inline BnPtr bn_hex(const std::string& hex) {
  ::BIGNUM* t = nullptr;
  ::BN_hex2bn(&t, hex.c_str());
  BnPtr r(BN_new());
  bn_from_openssl(r.get(), t);
  ::BN_free(t);
  return r;
}

inline BnOsslPtr ossl(const BIGNUM* a) { return BnOsslPtr(bn_to_openssl(a, false)); }

inline std::string bn_text(const BIGNUM* a) {
  BnOsslPtr t = ossl(a);
  char* s = ::BN_bn2hex(t.get());
  std::string r = s;
  ::OPENSSL_free(s);
  return r;
}

// The affine coordinates of a point as hex texts ("inf" for infinity).
inline std::string affine_text(const ECPOINT* p) {
  PointPtr c(ECPOINT_dup(p));
  if (ECPOINT_is_infinity(c.get())) return "inf";
  ECPOINT_to_affine(c.get());
  if (ECPOINT_is_infinity(c.get())) return "inf";
  return bn_text(c->X) + "," + bn_text(c->Y);
}

// libcrypto's group of the same curve, built from its numbers.
inline GroupPtr ossl_group(const ECURVE* c) {
  CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr p = ossl(c->p), a = ossl(c->a), b = ossl(c->b), q = ossl(c->q);
  GroupPtr g(::EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
  PointPtr G(ECPOINT_dup(c->G));
  ECPOINT_to_affine(G.get());
  BnOsslPtr x = ossl(G->X), y = ossl(G->Y);
  OsslPointPtr pt(::EC_POINT_new(g.get()));
  ::EC_POINT_set_affine_coordinates(g.get(), pt.get(), x.get(), y.get(), ctx.get());
  BnOsslPtr h(::BN_new());
  ::BN_set_word(h.get(), 1);
  ::EC_GROUP_set_generator(g.get(), pt.get(), q.get(), nullptr);
  return g;
}

inline std::string ossl_point_text(const ::EC_GROUP* g, const ::EC_POINT* p) {
  if (::EC_POINT_is_at_infinity(g, p)) return "inf";
  CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr x(::BN_new()), y(::BN_new());
  ::EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), ctx.get());
  auto txt = [](const ::BIGNUM* v) {
    char* s = ::BN_bn2hex(v);
    std::string r = s;
    ::OPENSSL_free(s);
    return r;
  };
  return txt(x.get()) + "," + txt(y.get());
}

}  // namespace ec
}  // namespace vorna::test
