// The table cache across its own life: tables outlive the cache while points
// hold them, curves made without a cache have no table, and a base point of
// a curve read from numbers alone shares the default curve's table.
#include <gtest/gtest.h>

#include "core/startup.hpp"
#include "tests/publickey/ec_test_util.hpp"

namespace vorna {
namespace {

using test::BnPtr;
using test::CurvePtr;
using test::PointPtr;

TEST(TableCache, TablesOutliveTheCache) {
  cadb_init();
  {
    CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetB()));
    ASSERT_NE(c->G->fbw, nullptr);
    BnPtr k = test::bn_hex("123456789ABCDEF0123456789ABCDEF");
    PointPtr want(ECPOINT_dup(c->G));
    ASSERT_EQ(ECPOINT_mul_wNAF(want.get(), k.get()), 1);
    ECPOINT_FBW_cache_close();
    ECPOINT_FBW* t = c->G->fbw;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->references, 2);  // G and its duplicate want; the cache let go
    for (auto mul : {ECPOINT_mul, ECPOINT_mul_public}) {
      PointPtr p(ECPOINT_dup(c->G));
      EXPECT_EQ(p->fbw, t);
      ASSERT_EQ(mul(p.get(), k.get()), 1);
      EXPECT_EQ(ECPOINT_cmp(p.get(), want.get()), 0);
    }
    // Without a cache a curve is complete without a table.
    CurvePtr bare(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetB()));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->G->fbw, nullptr);
    ECPOINT_FBW_cache_init();
    CurvePtr again(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetB()));
    ASSERT_NE(again->G->fbw, nullptr);
    EXPECT_NE(again->G->fbw, t);
  }
  cadb_fini();
}

TEST(TableCache, ExplicitCurveSharesTheDefaultTable) {
  cadb_init();
  {
    CurvePtr ref(ECURVE_init(nullptr));
    CurvePtr c(ECURVE_new(1));
    ASSERT_NE(c, nullptr);
    for (auto [dst, src] : {std::pair{c->p, ref->p}, {c->a, ref->a}, {c->b, ref->b}, {c->q, ref->q}})
      ASSERT_EQ(ec_bn_set_words(dst, src->d, src->top), 1);
    ASSERT_EQ(ecurve_prepare(c.get()), 1);
    ASSERT_EQ(ECPOINT_copy(c->G, ref->G), 1);
    ECPOINT_FBW_free(c->G->fbw);
    c->G->fbw = nullptr;
    EXPECT_EQ(ECPOINT_get_fbw(c->G), ref->G->fbw);
    EXPECT_EQ(c->method, &fbw_method);
    // A different curve gets none.
    CurvePtr other(ECURVE_init(ECGOST_get_cp256a()));
    PointPtr g(ECPOINT_dup(other->G));
    ECPOINT_FBW_free(g->fbw);
    g->fbw = nullptr;
    EXPECT_EQ(ECPOINT_get_fbw(g.get()), nullptr);
  }
  cadb_fini();
}

}  // namespace
}  // namespace vorna
