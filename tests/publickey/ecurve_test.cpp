// Curve records, field arithmetic against libcrypto's BN, and the scalar
// engines against each other and libcrypto's EC_POINT_mul.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/mask_bn.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecpoint_ops.hpp"
#include "tests/publickey/ec_test_util.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::BnPtr;
using test::CurvePtr;
using test::PointPtr;

// Checks the built-in curve records, the field arithmetic and the scalar multiplication engines,
// with libcrypto recomputing most of the expected values. kRecords drives the record tests and
// several field tests, which run modulo both the field prime and the group order. Numbers cross
// over with bn_from_openssl and test::ossl; ec_fe_from_bn yields plain field words, and
// ec_fe_to_mont turns them into the working form. Points are compared as affine text, because one
// point has many projective forms. The last tests call the comb and doubling cores directly and
// must prepare the table, the scalar words or the running term themselves.
struct Rec {
  const char* name;
  const ECURVE_PARAMS* (*get)();
  // 0 for a record without an identifier. Where the record has a table, the table must carry the
  // same number.
  int nid;
  int window, count;  // 0 when the record has no table
};
void PrintTo(const Rec& r, std::ostream* os) { *os << r.name; }

// window * count is the number of scalar bits a table covers: 4 * 64 = 256 for the 256-bit curves,
// and 5 * 103 = 515 for the 512-bit ones, where 102 rows would stop at 510.
const Rec kRecords[] = {
    {"secp112r2", ECGOST_get_secp112r2, 0, 0, 0},
    {"secp128r1", ECGOST_get_secp128r1, NID_secp128r1, 0, 0},
    {"secp256r1", ECGOST_get_secp256r1, NID_X9_62_prime256v1, 4, 64},
    {"gost256test", ECGOST_get_gost256test, 0, 0, 0},
    {"cp256a", ECGOST_get_cp256a, NID_CryptoPro_GostR3410_2001_A_ParamSet, 4, 64},
    {"cp256b", ECGOST_get_cp256b, NID_CryptoPro_GostR3410_2001_B_ParamSet, 4, 64},
    {"cp256c", ECGOST_get_cp256c, NID_CryptoPro_GostR3410_2001_C_ParamSet, 4, 64},
    {"cp256xa", ECGOST_get_cp256xa, NID_CryptoPro_GostR3410_2001_XchA_ParamSet, 4, 64},
    {"cp256xb", ECGOST_get_cp256xb, NID_CryptoPro_GostR3410_2001_XchB_ParamSet, 4, 64},
    {"tc26_256a", ECGOST_get_gost3410_2012_256_paramSetA, NID_gost_3410_2012_256_paramSetA, 4, 64},
    {"tc26_512test", ECGOST_get_gost3410_2012_512_paramSetTest, NID_gost_3410_2012_512_test_curve, 5, 103},
    {"tc26_512a", ECGOST_get_gost3410_2012_512_paramSetA, NID_gost_3410_12_512_paramSetA, 5, 103},
    {"tc26_512b", ECGOST_get_gost3410_2012_512_paramSetB, NID_gost_3410_12_512_paramSetB, 5, 103},
    {"tc26_512c", ECGOST_get_gost3410_2012_512_paramSetC, NID_gost_3410_2012_512_paramSetC, 5, 103},
    {"brainpoolP512r1", ECGOST_get_brainpoolP512r1, NID_brainpoolP512r1, 5, 103},
    {"brainpoolP512t1", ECGOST_get_brainpoolP512t1, NID_brainpoolP512t1, 5, 103},
};

class RecordTest : public ::testing::TestWithParam<Rec> {};

TEST_P(RecordTest, BaseOnCurveOfOrderQWithItsTable) {
  const Rec& r = GetParam();
  CurvePtr c(ECURVE_init(r.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nid, r.nid);
  EXPECT_EQ(c->method, &fbw_method);
  EXPECT_EQ(ECPOINT_lies_on_curve(c->G), 1);
  // q*G is infinity with every engine.
  PointPtr a(ECPOINT_dup(c->G)), b(ECPOINT_dup(c->G)), w(ECPOINT_dup(c->G));
  // A product replaces the point it is called on, so each engine starts from its own duplicate of
  // G.
  ASSERT_EQ(ECPOINT_mul(a.get(), c->q), 1);
  EXPECT_TRUE(ECPOINT_is_infinity(a.get()));
  ASSERT_EQ(ECPOINT_mul_wNAF(b.get(), c->q), 1);
  EXPECT_TRUE(ECPOINT_is_infinity(b.get()));
  ASSERT_EQ(ECPOINT_mul_window_ct(w.get(), c->q), 1);
  EXPECT_TRUE(ECPOINT_is_infinity(w.get()));
  // Records without a table are done here; what follows compares table entries.
  if (r.window == 0) {
    EXPECT_EQ(c->G->fbw, nullptr);
    return;
  }
  ASSERT_NE(c->G->fbw, nullptr);
  EXPECT_EQ(c->G->fbw->nid, r.nid);
  EXPECT_EQ(c->G->fbw->window, r.window);
  EXPECT_EQ(c->G->fbw->count, r.count);
  // The record's table equals the on-demand recomputation from G.
  PointPtr g(ECPOINT_dup(c->G));
  // The duplicate shares the record's table through a reference count. Giving that share back and
  // clearing the pointer leaves g bare, so ECPOINT_FBW_init has to compute a table from the point
  // alone.
  ECPOINT_FBW_free(g->fbw);
  g->fbw = nullptr;
  ASSERT_EQ(ECPOINT_FBW_init(g.get()), 1);
  ASSERT_EQ(g->fbw->count, r.count);
  ASSERT_EQ(g->fbw->window, r.window);
  for (int i = 0; i < r.count; i++) {
    // Table entries are stored in Montgomery form. Duplicates of both are converted back before
    // the comparison, which leaves the shared table itself unchanged.
    PointPtr x(ECPOINT_dup(c->G->fbw->points[i])), y(ECPOINT_dup(g->fbw->points[i]));
    ASSERT_EQ(ECPOINT_from_montgomery(x.get(), c->fp, nullptr), 1);
    ASSERT_EQ(ECPOINT_from_montgomery(y.get(), c->fp, nullptr), 1);
    x->fbw = nullptr;
    ASSERT_EQ(ECPOINT_cmp(x.get(), y.get()), 0) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordTest, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<Rec>& i) { return std::string(i.param.name); });

TEST(Records, NamedGroupsEqualLibcrypto) {
  const ECURVE_PARAMS* (*rows[])() = {ECGOST_get_secp112r2, ECGOST_get_secp128r1, ECGOST_get_secp256r1,
                                       ECGOST_get_brainpoolP512r1, ECGOST_get_brainpoolP512t1};
  // Runs parallel to rows, so a new curve needs an entry at the same index in both arrays and a
  // larger bound in the loop. libcrypto knows secp256r1 as prime256v1.
  const char* names[] = {"secp112r2", "secp128r1", "prime256v1", "brainpoolP512r1", "brainpoolP512t1"};
  for (size_t i = 0; i < 5; i++) {
    CurvePtr c(ECURVE_init(rows[i]()));
    ASSERT_NE(c, nullptr);
    test::GroupPtr g(::EC_GROUP_new_by_curve_name(::OBJ_sn2nid(names[i])));
    ASSERT_NE(g, nullptr) << names[i];
    test::CtxPtr ctx(::BN_CTX_new());
    BnOsslPtr p(::BN_new()), a(::BN_new()), b(::BN_new());
    ::EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get());
    BnOsslPtr mp = test::ossl(c->p), ma = test::ossl(c->a), mb = test::ossl(c->b), mq = test::ossl(c->q);
    EXPECT_EQ(::BN_cmp(p.get(), mp.get()), 0) << names[i];
    EXPECT_EQ(::BN_cmp(a.get(), ma.get()), 0) << names[i];
    EXPECT_EQ(::BN_cmp(b.get(), mb.get()), 0) << names[i];
    EXPECT_EQ(::BN_cmp(::EC_GROUP_get0_order(g.get()), mq.get()), 0) << names[i];
    EXPECT_EQ(test::affine_text(c->G), test::ossl_point_text(g.get(), ::EC_GROUP_get0_generator(g.get())));
    // The cofactor is worth its own check because it is not 1 throughout: secp112r2 has 4.
    BnOsslPtr h = test::ossl(c->h);
    EXPECT_EQ(::BN_cmp(::EC_GROUP_get0_cofactor(g.get()), h.get()), 0) << names[i];
  }
}

TEST(Records, DefaultTablesSharedAndSeparate) {
  // A null record selects the default curve, secp256r1.
  CurvePtr d(ECURVE_init(nullptr)), d2(ECURVE_init(nullptr));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nid, NID_X9_62_prime256v1);
  ASSERT_NE(d->G->fbw, nullptr);
  EXPECT_EQ(d->G->fbw, d2->G->fbw);
  // The count is compared with its own earlier value, not with a fixed number, since holders other
  // than these two curves may be included in it.
  int refs = d->G->fbw->references;
  CurvePtr d3(ECURVE_init(nullptr));
  EXPECT_EQ(d->G->fbw->references, refs + 1);
  // Both records hold the same numbers under different identifiers. ECURVE_cmp therefore answers
  // 0, while each curve keeps a table of its own; a table shared between them would carry the
  // wrong nid for one.
  CurvePtr a(ECURVE_init(ECGOST_get_cp256a())), xa(ECURVE_init(ECGOST_get_cp256xa()));
  EXPECT_EQ(ECURVE_cmp(a.get(), xa.get()), 0);
  EXPECT_NE(a->nid, xa->nid);
  EXPECT_NE(a->G->fbw, xa->G->fbw);
  EXPECT_EQ(ECURVE_cmp(a.get(), d.get()), -1);
  // h is not compared.
  BN_free(xa->h);
  xa->h = nullptr;
  EXPECT_EQ(ECURVE_cmp(a.get(), xa.get()), 0);
  // a = p - 3 flag
  EXPECT_TRUE(a->flags & ECURVE_FLAG_A_IS_MINUS_3);
  // The example curve has a = 7, so the flag for a = p - 3 must stay clear.
  CurvePtr t(ECURVE_init(ECGOST_get_gost256test()));
  EXPECT_FALSE(t->flags & ECURVE_FLAG_A_IS_MINUS_3);
}

TEST(Records, IntegrityCheckStable) {
  // Called twice, so that a check which altered the data or its own state on the first run would
  // show on the second.
  EXPECT_EQ(ECGOST_check_data_integrity(), 1);
  EXPECT_EQ(ECGOST_check_data_integrity(), 1);
}

TEST(Records, ErrorTexts) {
  ERR_load_ECGOST_strings();
  // The expected names are matched letter by letter, so their odd spelling is part of the result
  // and tidying it on one side alone breaks the test. Codes 156 and 107 have no text and must give
  // null, not a neighbouring entry.
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(75, 117, 0)), "ECPOINT_bi2point");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(75, 126, 0)), "ECGOST_do_signDO_SIGN");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(75, 155, 0)), "ECPOINT_fbw_close");
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(75, 156, 0)), nullptr);
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(75, 0, 106)), "unsupported field type");
  EXPECT_EQ(ERR_reason_error_string(ERR_PACK(75, 0, 107)), nullptr);
}

TEST(Records, CoefficientsFromJ) {
  // With a = 3k and b = 2k for k = J / (1728 - J): any J gives a curve whose
  // j-invariant is J again; check the relation directly.
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  BnPtr j = test::bn_hex("1234567");
  // The curve owns J, so the old number is freed first and the new one is released from its holder
  // into the field.
  BN_free(c->J);
  c->J = j.release();
  BnPtr a(BN_new()), b(BN_new());
  ASSERT_EQ(ECURVE_get_coefficients(c.get(), a.get(), b.get()), 1);
  test::CtxPtr ctx(::BN_CTX_new());
  // With a = 3k and b = 2k, 4a^3 is 108k^3 and 27b^2 is 108k^2, so the fraction shrinks to k / (k
  // + 1). For k = J / (1728 - J) that equals J / 1728, and the factor 1728 gives J back. J is far
  // below p, so it needs no reduction before the comparison.
  BnOsslPtr p = test::ossl(c->p), oa = test::ossl(a.get()), ob = test::ossl(b.get()), jj = test::ossl(c->J);
  // J = 1728 * 4a^3 / (4a^3 + 27b^2)
  BnOsslPtr a3(::BN_new()), b2(::BN_new()), den(::BN_new()), num(::BN_new());
  ::BN_mod_sqr(a3.get(), oa.get(), p.get(), ctx.get());
  ::BN_mod_mul(a3.get(), a3.get(), oa.get(), p.get(), ctx.get());
  ::BN_mul_word(a3.get(), 4);
  ::BN_nnmod(a3.get(), a3.get(), p.get(), ctx.get());
  ::BN_mod_sqr(b2.get(), ob.get(), p.get(), ctx.get());
  ::BN_mul_word(b2.get(), 27);
  ::BN_mod_add(den.get(), a3.get(), b2.get(), p.get(), ctx.get());
  ::BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  ::BN_mul_word(a3.get(), 1728);
  ::BN_mod_mul(num.get(), a3.get(), den.get(), p.get(), ctx.get());
  EXPECT_EQ(::BN_cmp(num.get(), jj.get()), 0);
  BN_free(c->J);
  c->J = test::bn_hex("6C0").release();  // 1728
  // J = 1728 makes the divisor 1728 - J zero, so k does not exist and the call must fail.
  EXPECT_EQ(ECURVE_get_coefficients(c.get(), a.get(), b.get()), 0);
  ERR_clear_error();
}

// ---- Field arithmetic against ::BN ----

TEST(Field, OperationsEqualBn) {
  std::mt19937_64 rng(7);
  test::CtxPtr ctx(::BN_CTX_new());
  for (const Rec& r : kRecords) {
    CurvePtr c(ECURVE_init(r.get()));
    ASSERT_NE(c, nullptr);
    // The same routines serve the field prime and the group order, so both moduli are tested.
    for (const EC_FIELD* f : {c->fp, c->fq}) {
      const BIGNUM* mod = f == c->fp ? c->p : c->q;
      BnOsslPtr m = test::ossl(mod);
      std::vector<BnOsslPtr> vals;
      // Takes ownership of v. The lines after each call then adjust the number in place through
      // vals.back().
      auto add = [&](::BIGNUM* v) { vals.emplace_back(v); };
      add(::BN_new());
      ::BN_set_word(vals.back().get(), 0);
      add(::BN_new());
      ::BN_set_word(vals.back().get(), 1);
      // Values next to the modulus force the wrap: (m - 1) + (m - 1) = 2m - 2 must come out as m -
      // 2, and 0 - (m - 1) as 1.
      add(::BN_dup(m.get()));
      ::BN_sub_word(vals.back().get(), 1);
      add(::BN_dup(m.get()));
      ::BN_sub_word(vals.back().get(), 2);
      // m is odd and has this top bit set, so 2^(bits - 1) lies below m and is a valid operand.
      add(::BN_new());  // 2^(bits - 1), and the one below it
      ::BN_set_bit(vals.back().get(), ::BN_num_bits(m.get()) - 1);
      add(::BN_dup(vals.back().get()));
      ::BN_sub_word(vals.back().get(), 1);
      for (int i = 0; i < 6; i++) {
        add(::BN_new());
        ::BN_rand_range(vals.back().get(), m.get());
      }
      // Six edge values and six random ones give 144 ordered pairs, each number paired with itself
      // included.
      for (auto& x : vals)
        for (auto& y : vals) {
          BIGNUM* tx = BN_new();
          BIGNUM* ty = BN_new();
          bn_from_openssl(tx, x.get());
          bn_from_openssl(ty, y.get());
          ec_fe a, b, s, d, pm, out;
          ASSERT_EQ(ec_fe_from_bn(f, a, tx), 1);
          ASSERT_EQ(ec_fe_from_bn(f, b, ty), 1);
          BN_free(tx);
          BN_free(ty);
          // Addition, subtraction and halving are linear, so plain words go in and plain words
          // come out; there is no need to convert. Multiplication is different and takes its
          // operands in the working form.
          ec_fe_add(f, s, a, b);
          ec_fe_sub(f, d, a, b);
          ec_fe am, bm;
          ec_fe_to_mont(f, am, a);
          ec_fe_to_mont(f, bm, b);
          ec_fe_mul(f, pm, am, bm);
          ec_fe_from_mont(f, out, pm);
          ec_fe sq1, sq2;
          // The squaring has its own routine, so it is held against the general product of am with
          // itself.
          ec_fe_sqr(f, sq1, am);
          ec_fe_mul(f, sq2, am, am);
          ASSERT_TRUE(ec_fe_eq(f, sq1, sq2)) << r.name;
          BnOsslPtr es(::BN_new()), ed(::BN_new()), ep(::BN_new());
          ::BN_mod_add(es.get(), x.get(), y.get(), m.get(), ctx.get());
          ::BN_mod_sub(ed.get(), x.get(), y.get(), m.get(), ctx.get());
          ::BN_mod_mul(ep.get(), x.get(), y.get(), m.get(), ctx.get());
          // Compares field words with a libcrypto number. The words go through a BIGNUM first,
          // because the field's fixed width may include leading zero words that a number does not
          // have.
          auto eq = [&](const ec_fe v, const ::BIGNUM* e) {
            BIGNUM* t = BN_new();
            ec_bn_set_words(t, v, f->words);
            BnOsslPtr o = test::ossl(t);
            BN_free(t);
            return ::BN_cmp(o.get(), e) == 0;
          };
          ASSERT_TRUE(eq(s, es.get())) << r.name;
          ASSERT_TRUE(eq(d, ed.get())) << r.name;
          ASSERT_TRUE(eq(out, ep.get())) << r.name;
          // inverse
          if (!::BN_is_zero(x.get())) {
            // ec_fe_inv takes and returns the working form, so the result needs one conversion
            // back to plain words. Zero is left out because it has no inverse to compare with.
            ec_fe inv, back;
            ec_fe_inv(f, inv, am);
            ec_fe_from_mont(f, back, inv);
            BnOsslPtr ei(::BN_mod_inverse(nullptr, x.get(), m.get(), ctx.get()));
            ASSERT_TRUE(eq(back, ei.get())) << r.name;
          }
          // halving
          ec_fe h, hh;
          // An odd value is halved by way of the modulus: modulo 7, half of 3 is (3 + 7) / 2 = 5,
          // and 5 + 5 = 10 = 3. As m is odd there is one such half, so doubling it back is a full
          // check.
          ec_fe_half(f, h, a);
          ec_fe_add(f, hh, h, h);
          ASSERT_TRUE(ec_fe_eq(f, hh, a)) << r.name;
        }
    }
  }
}

// Whatever the working form, the Montgomery form seen outside is a*R mod m
// with R = 2^(64*words), and ec_fe_reduce takes any word value modulo m.
TEST(Field, OutsideFormAndReduction) {
  test::CtxPtr ctx(::BN_CTX_new());
  for (const Rec& r : kRecords) {
    CurvePtr c(ECURVE_init(r.get()));
    ASSERT_NE(c, nullptr);
    for (const EC_FIELD* f : {c->fp, c->fq}) {
      // A field with no words has no word arithmetic to test.
      if (f->words == 0) continue;
      BnOsslPtr m = test::ossl(f == c->fp ? c->p : c->q);
      // R depends on the word count, not on the bit length of m: 2^256 for four words, and 2^128
      // for the two words of secp112r2.
      BnOsslPtr R(::BN_new());
      ::BN_set_bit(R.get(), 64 * f->words);
      BnOsslPtr x(::BN_new()), want(::BN_new()), all(::BN_new());
      ::BN_rand_range(x.get(), m.get());
      ::BN_mod_mul(want.get(), x.get(), R.get(), m.get(), ctx.get());
      BnPtr bx(BN_new());
      bn_from_openssl(bx.get(), x.get());
      ec_fe a, w, pub, back;
      ASSERT_EQ(ec_fe_from_bn(f, a, bx.get()), 1);
      // Goes plain to working to outside form, and the return trip below must end at the same
      // plain words. The last step of that trip writes its output over its input.
      ec_fe_to_mont(f, w, a);
      ec_fe_to_pub(f, pub, w);
      BnPtr bp(BN_new());
      ec_bn_set_words(bp.get(), pub, f->words);
      EXPECT_EQ(::BN_cmp(test::ossl(bp.get()).get(), want.get()), 0) << r.name;
      ec_fe_from_pub(f, back, pub);
      ec_fe_from_mont(f, back, back);
      EXPECT_TRUE(ec_fe_eq(f, back, a)) << r.name;
      // 2^(64*words) - 1, every word all ones
      ec_fe ones = {}, red;
      // The largest value the words can hold. For p = 2^256 - 617 it exceeds p by 616, which is
      // the expected answer; for a 112-bit modulus in two words it is many multiples too large, so
      // a single subtraction would not do.
      for (int i = 0; i < f->words; i++) ones[i] = ~uint64_t{0};
      ec_fe_reduce(f, red, ones);
      ::BN_sub(all.get(), R.get(), ::BN_value_one());
      ::BN_nnmod(all.get(), all.get(), m.get(), ctx.get());
      BnPtr br(BN_new());
      ec_bn_set_words(br.get(), red, f->words);
      EXPECT_EQ(::BN_cmp(test::ossl(br.get()).get(), all.get()), 0) << r.name;
    }
  }
}

// The short reduction's carries: operands with words all ones, zero or
// random (reduced modulo p), products and squares against ::BN_mod_mul.
TEST(Field, ShortReductionCarries) {
  std::mt19937_64 rng(11);
  test::CtxPtr ctx(::BN_CTX_new());
  for (auto get : {ECGOST_get_cp256a, ECGOST_get_gost3410_2012_512_paramSetA}) {
    CurvePtr c(ECURVE_init(get()));
    const EC_FIELD* f = c->fp;
    // The loop below relies on this flag: it hands plain residues to ec_fe_mul and ec_fe_sqr
    // without converting them, which would be wrong for a field that works in Montgomery form.
    ASSERT_EQ(f->direct, 1);
    BnOsslPtr m = test::ossl(c->p);
    // Fills v with a drawn residue and *o with the same number for libcrypto. The lambda has to
    // return void, because a failing ASSERT_EQ inside it returns from the lambda only.
    auto draw = [&](ec_fe v, BnOsslPtr* o) {
      std::memset(v, 0, sizeof(ec_fe));
      for (int i = 0; i < f->words; i++) {
        // Words at or within 1024 of the maximum make long carry chains likely, which uniformly
        // random words would hardly ever produce.
        switch (rng() % 4) {
          case 0: v[i] = ~uint64_t{0}; break;
          case 1: v[i] = 0; break;
          case 2: v[i] = ~uint64_t{0} - (rng() % 1024); break;
          default: v[i] = rng();
        }
      }
      // The drawn words may form a number at or above p, such as four words of ones, which is 616
      // modulo 2^256 - 617. libcrypto reduces it before it is loaded as a field element, so both
      // sides start from one value.
      BnPtr b(BN_new());
      ec_bn_set_words(b.get(), v, f->words);
      *o = test::ossl(b.get());
      ::BN_nnmod(o->get(), o->get(), m.get(), ctx.get());
      BnPtr r(BN_new());
      bn_from_openssl(r.get(), o->get());
      ASSERT_EQ(ec_fe_from_bn(f, v, r.get()), 1);
    };
    for (int n = 0; n < 3000; n++) {
      ec_fe a, b, p, q;
      BnOsslPtr x, y;
      draw(a, &x);
      draw(b, &y);
      // Product and square are compared with libcrypto separately, so an error the two have in
      // common cannot hide.
      ec_fe_mul(f, p, a, b);
      ec_fe_sqr(f, q, a);
      BnOsslPtr e(::BN_new()), e2(::BN_new());
      ::BN_mod_mul(e.get(), x.get(), y.get(), m.get(), ctx.get());
      ::BN_mod_mul(e2.get(), x.get(), x.get(), m.get(), ctx.get());
      BnPtr bp(BN_new()), bq(BN_new());
      ec_bn_set_words(bp.get(), p, f->words);
      ec_bn_set_words(bq.get(), q, f->words);
      ASSERT_EQ(::BN_cmp(test::ossl(bp.get()).get(), e.get()), 0) << n;
      ASSERT_EQ(::BN_cmp(test::ossl(bq.get()).get(), e2.get()), 0) << n;
    }
  }
}

#if defined(__x86_64__)
// The products by columns and by MULX rows agree on words of every shape
// (the carries of all-ones words included) over the full width.
TEST(Field, WideProductFormsAgree) {
  // The _adx routines use instructions that a processor without BMI2 and ADX cannot execute.
  if (!ec_asm::have_adx) GTEST_SKIP() << "no BMI2/ADX on this processor";
  std::mt19937_64 rng(13);
  auto word = [&] {
    switch (rng() % 4) {
      case 0: return ~uint64_t{0};
      case 1: return uint64_t{0};
      case 2: return ~uint64_t{0} - (rng() % 1024);
      default: return static_cast<uint64_t>(rng());
    }
  };
  for (int n = 0; n < 20000; n++) {
    // A product of two 4-word numbers takes 8 words, so t1 and t2 hold it whole and nothing is
    // reduced here.
    uint64_t a[4], b[4], t1[8], t2[8];
    for (int i = 0; i < 4; i++) {
      a[i] = word();
      b[i] = word();
    }
    ec_asm::mul_wide4(t1, a, b);
    ec_asm::mul_wide4_adx(t2, a, b);
    ASSERT_EQ(std::memcmp(t1, t2, sizeof t1), 0) << n;
    // The MULX product has just matched on this round's a and b, and now serves as the reference
    // for the squaring routine.
    ec_asm::mul_wide4_adx(t2, a, a);
    ec_asm::sqr_wide4(t1, a);
    ASSERT_EQ(std::memcmp(t1, t2, sizeof t1), 0) << n;
  }
  // The 8-word MULX product and square, and the reduction modulo 2^512 - c
  // in registers on any 16-word input (the tc26 c and the largest c allowed).
  for (int n = 0; n < 20000; n++) {
    uint64_t a[8], b[8], t1[16], t2[16], r1[8], r2[8];
    for (int i = 0; i < 8; i++) {
      a[i] = word();
      b[i] = word();
    }
    ec_asm::mul_wide8(t1, a, b);
    ec_asm::mul_wide8_adx(t2, a, b);
    ASSERT_EQ(std::memcmp(t1, t2, sizeof t1), 0) << n;
    ec_asm::sqr_wide8(t1, a);
    ec_asm::sqr_wide8_adx(t2, a);
    ASSERT_EQ(std::memcmp(t1, t2, sizeof t1), 0) << n;
    for (uint64_t c : {uint64_t{569}, uint64_t{0xFFFFFFFF}}) {
      // t1 is refilled with arbitrary words, not with a product. This covers inputs above any
      // product of two 8-word numbers, up to 2^1024 - 1.
      for (int i = 0; i < 16; i++) t1[i] = word();
      ec_asm::pm_reduce8(r1, t1, c);
      ec_asm::pm_reduce8_adx(r2, t1, c);
      // The words must be identical, not just congruent: the two routines may not return different
      // representatives of one residue.
      ASSERT_EQ(std::memcmp(r1, r2, sizeof r1), 0) << n << " c=" << c;
    }
  }
}
#endif

// The public inverse equals ::BN_mod_inverse modulo p and q of each record.
TEST(Field, PublicInverseEqualsBn) {
  test::CtxPtr ctx(::BN_CTX_new());
  for (const Rec& r : kRecords) {
    CurvePtr c(ECURVE_init(r.get()));
    ASSERT_NE(c, nullptr);
    for (const EC_FIELD* f : {c->fp, c->fq}) {
      if (f->words == 0) continue;
      BnOsslPtr m = test::ossl(f == c->fp ? c->p : c->q);
      std::vector<BnOsslPtr> vals;
      for (unsigned long w : {1ul, 2ul, 3ul}) {
        vals.emplace_back(::BN_new());
        ::BN_set_word(vals.back().get(), w);
      }
      vals.emplace_back(::BN_dup(m.get()));
      ::BN_sub_word(vals.back().get(), 1);
      for (int i = 0; i < 8; i++) {
        vals.emplace_back(::BN_new());
        ::BN_rand_range(vals.back().get(), m.get());
        // Zero has no inverse to compare with, so a random zero becomes 1; the zero case has its
        // own check after the loop.
        if (::BN_is_zero(vals.back().get())) ::BN_set_word(vals.back().get(), 1);
      }
      for (auto& x : vals) {
        BnPtr bx(BN_new());
        bn_from_openssl(bx.get(), x.get());
        ec_fe a, inv;
        ASSERT_EQ(ec_fe_from_bn(f, a, bx.get()), 1);
        // Takes and returns plain words, unlike ec_fe_inv, whose operand and result are in the
        // working form.
        ec_fe_inv_public(f, inv, a);
        BnOsslPtr want(::BN_mod_inverse(nullptr, x.get(), m.get(), ctx.get()));
        BnPtr got(BN_new());
        ec_bn_set_words(got.get(), inv, f->words);
        EXPECT_EQ(::BN_cmp(test::ossl(got.get()).get(), want.get()), 0) << r.name;
      }
      ec_fe zero = {}, z;
      // Zero gives zero and no error, so a caller that needs a true inverse has to test for zero
      // itself.
      ec_fe_inv_public(f, z, zero);
      EXPECT_TRUE(ec_fe_is_zero(f, z));
    }
  }
}

// The constant-time inverse by division steps equals ::BN_mod_inverse modulo
// the records' p and q and odd composite moduli of the edge sizes, on values
// near 0, near m, at powers of two and at random; 0 gives 0.
TEST(Field, DivstepInverseEqualsBn) {
  test::CtxPtr ctx(::BN_CTX_new());
  std::vector<BnOsslPtr> mods;
  for (const Rec& r : kRecords) {
    CurvePtr c(ECURVE_init(r.get()));
    ASSERT_NE(c, nullptr);
    mods.push_back(test::ossl(c->p));
    mods.push_back(test::ossl(c->q));
  }
  // Several sizes sit at or beside multiples of 62 and 64, for example 124 = 2 * 62, 310 = 5 * 62
  // and 448 = 7 * 64. The smallest, 3 bits, can only give the moduli 5 and 7.
  for (int bits : {3, 62, 63, 64, 124, 200, 255, 256, 257, 310, 448, 511, 512}) {
    mods.emplace_back(::BN_new());
    ::BN_rand(mods.back().get(), bits, 0, 1);  // top bit set, odd
  }
  for (const BnOsslPtr& m : mods) {
    BnPtr mb(BN_new());
    bn_from_openssl(mb.get(), m.get());
    // The field is set up from the modulus alone, without a curve, which lets composite moduli
    // through the same code.
    EC_FIELD f;
    ASSERT_EQ(ec_field_init(&f, mb.get()), 1);
    const int bits = ::BN_num_bits(m.get());
    std::vector<BnOsslPtr> vals;
    auto add = [&](const ::BIGNUM* v) { vals.emplace_back(::BN_dup(v)); };
    for (unsigned long w : {1ul, 2ul, 3ul}) {
      BnOsslPtr v(::BN_new());
      ::BN_set_word(v.get(), w);
      ::BN_nnmod(v.get(), v.get(), m.get(), ctx.get());
      add(v.get());
    }
    for (unsigned long w : {1ul, 2ul}) {
      BnOsslPtr v(::BN_dup(m.get()));
      ::BN_sub_word(v.get(), w);
      add(v.get());
    }
    for (int b : {bits - 1, bits - 2, 61, 62, 63, 64}) {
      // Keeps the powers of two that lie below m. A 3-bit modulus gets 2^2 and 2^1 and skips the
      // rest; at other sizes an exponent may come up twice, which does no harm.
      if (b < 0 || b >= bits) continue;
      BnOsslPtr v(::BN_new());
      ::BN_set_bit(v.get(), b);
      add(v.get());
    }
    for (int i = 0; i < 60; i++) {
      BnOsslPtr v(::BN_new());
      ::BN_rand_range(v.get(), m.get());
      add(v.get());
    }
    for (auto& x : vals) {
      // libcrypto returns null when x and m share a factor and leaves an error in its own queue,
      // which is cleared at once so that it does not build up over the loop.
      BnOsslPtr want(::BN_mod_inverse(nullptr, x.get(), m.get(), ctx.get()));
      ::ERR_clear_error();
      // A random 0 is skipped here as well; its result is fixed by the check after the loop.
      if (!want) continue;  // not prime to a composite m
      BnPtr bx(BN_new());
      bn_from_openssl(bx.get(), x.get());
      ec_fe a, inv;
      ASSERT_EQ(ec_fe_from_bn(&f, a, bx.get()), 1);
      ec_fe_inv_plain(&f, inv, a);
      BnPtr got(BN_new());
      ec_bn_set_words(got.get(), inv, f.words);
      ASSERT_EQ(::BN_cmp(test::ossl(got.get()).get(), want.get()), 0) << bits << " bits";
    }
    ec_fe zero = {}, z;
    ec_fe_inv_plain(&f, z, zero);
    EXPECT_TRUE(ec_fe_is_zero(&f, z));
  }
}

// The primes 2^256 - 617 and 2^512 - 569 take the short reduction (so the
// table above checks it against ::BN); other moduli the general one.
TEST(Field, SpecialFormDetected) {
  struct Row {
    const ECURVE_PARAMS* (*get)();
    // The c of p = 2^(64 * words) - c, or 0 when the modulus takes the general reduction.
    uint64_t c;
  };
  const Row rows[] = {{ECGOST_get_cp256a, 617},
                      {ECGOST_get_gost3410_2012_256_paramSetA, 617},
                      {ECGOST_get_gost3410_2012_512_paramSetA, 569},
                      {ECGOST_get_cp256b, 0},
                      {ECGOST_get_secp256r1, 0}};
  for (const Row& r : rows) {
    CurvePtr c(ECURVE_init(r.get()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fp->c, r.c);
    // The group order takes the general reduction on each of these curves, also where the field
    // prime has the short form.
    EXPECT_EQ(c->fq->c, 0u);
  }
}

// ---- Scalars through every engine ----

struct EngineCase {
  const char* name;
  const ECURVE_PARAMS* (*get)();
};
void PrintTo(const EngineCase& e, std::ostream* os) { *os << e.name; }

class EngineTest : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTest, EnginesAgreeWithLibcrypto) {
  CurvePtr c(ECURVE_init(GetParam().get()));
  ASSERT_NE(c, nullptr);
  // The record of secp112r2 has no table. One is attached to the curve's own G, so that the
  // duplicates made below share it and the table engines can run on this curve too.
  if (c->G->fbw == nullptr) {
    ASSERT_EQ(ECPOINT_FBW_init(c->G), 1);
  }
  const ECPOINT_FBW* t = c->G->fbw;
  test::GroupPtr g = test::ossl_group(c.get());
  test::CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q = test::ossl(c->q);
  std::vector<BnOsslPtr> ks;
  auto add = [&](::BIGNUM* v) { ks.emplace_back(v); };
  for (int i = 0; i < 4; i++) {
    add(::BN_new());
    ::BN_rand_range(ks.back().get(), q.get());
  }
  add(::BN_new());
  ::BN_set_word(ks.back().get(), 0);
  add(::BN_new());
  ::BN_set_word(ks.back().get(), 1);
  // q - 1 must give the negative of G, and q itself infinity, just as the scalar 0 does.
  add(::BN_dup(q.get()));
  ::BN_sub_word(ks.back().get(), 1);
  add(::BN_dup(q.get()));
  // Fills every window of the table. On the 256-bit curves this is 2^256 - 1, on the 512-bit one
  // 2^515 - 1, so it also lies above the group order.
  add(::BN_new());  // w*count bits, all ones
  ::BN_set_word(ks.back().get(), 0);
  ::BN_set_bit(ks.back().get(), t->window * t->count);
  ::BN_sub_word(ks.back().get(), 1);
  // One bit more than the table covers, for example 257 bits against 4 * 64 = 256.
  add(::BN_new());  // longer than the table: 2^(w*count) + 5
  ::BN_set_bit(ks.back().get(), t->window * t->count);
  ::BN_add_word(ks.back().get(), 5);
  for (auto& k : ks) {
    BnPtr mk(BN_new());
    bn_from_openssl(mk.get(), k.get());
    test::OsslPointPtr e(::EC_POINT_new(g.get()));
    ASSERT_EQ(::EC_POINT_mul(g.get(), e.get(), k.get(), nullptr, nullptr, ctx.get()), 1);
    std::string want = test::ossl_point_text(g.get(), e.get());
    char* kh = ::BN_bn2hex(k.get());
    std::string ktxt = kh;
    ::OPENSSL_free(kh);
    // Decides whether the table engines take part for this scalar.
    bool fits = ::BN_num_bits(k.get()) <= t->window * t->count;
    struct {
      const char* engine;
      int (*mul)(ECPOINT*, const BIGNUM*);
      // Set for the engines that are limited to the table's window * count bits; the others are
      // also run on the longer scalar.
      bool needs_table_fit;
    } engines[] = {
        {"FBW", ECPOINT_mul_FBW, true},           {"wNAF", ECPOINT_mul_wNAF, false},
        {"bNAF", ECPOINT_mul_bNAF, false},        {"comb_ct", ECPOINT_mul_comb_ct, true},
        {"window_ct", ECPOINT_mul_window_ct, false}, {"mul", ECPOINT_mul, false},
        {"mul_public", ECPOINT_mul_public, false},
    };
    for (auto& en : engines) {
      if (en.needs_table_fit && !fits) continue;
      // Each engine gets a fresh duplicate, since the product overwrites the point and drops its
      // table.
      PointPtr p(ECPOINT_dup(c->G));
      ASSERT_EQ(en.mul(p.get(), mk.get()), 1) << en.engine << " k=" << ktxt;
      EXPECT_EQ(test::affine_text(p.get()), want) << en.engine << " k=" << ktxt;
    }
    // A point without a table (2G) through the secret and public engines.
    test::OsslPointPtr g2(::EC_POINT_new(g.get()));
    ::EC_POINT_dbl(g.get(), g2.get(), ::EC_GROUP_get0_generator(g.get()), ctx.get());
    ::EC_POINT_mul(g.get(), e.get(), nullptr, g2.get(), k.get(), ctx.get());
    want = test::ossl_point_text(g.get(), e.get());
    for (auto mul : {ECPOINT_mul, ECPOINT_mul_public}) {
      PointPtr p(ECPOINT_dup(c->G));
      ASSERT_EQ(ECPOINT_add(p.get(), c->G), 1);
      // The sum is another point, so G's table must not stay attached: a product read from it
      // would be a multiple of G, not of 2G.
      EXPECT_EQ(p->fbw, nullptr);
      ASSERT_EQ(mul(p.get(), mk.get()), 1);
      EXPECT_EQ(test::affine_text(p.get()), want) << " k=" << ktxt;
    }
  }
}

// A point with its own table: once validation has found its order q the
// constant-time comb takes the addition without the doubling branch on the
// rows where equal points cannot meet; products still equal libcrypto's, for
// random scalars and the edge values, and a second validation agrees.
TEST_P(EngineTest, CheckedPeerTableAgreesWithLibcrypto) {
  CurvePtr c(ECURVE_init(GetParam().get()));
  ASSERT_NE(c, nullptr);
  test::GroupPtr g = test::ossl_group(c.get());
  test::CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q = test::ossl(c->q);
  // Adding 2 keeps k0 away from 0 and 1, which would turn the peer into infinity or into G itself.
  BnOsslPtr k0(::BN_new());
  ::BN_rand_range(k0.get(), q.get());
  ::BN_add_word(k0.get(), 2);
  BnPtr mk0(BN_new());
  bn_from_openssl(mk0.get(), k0.get());
  PointPtr peer(ECPOINT_dup(c->G));
  ASSERT_EQ(ECPOINT_mul_public(peer.get(), mk0.get()), 1);
  // The product is brought to affine form before its table is built; it arrives without a table,
  // as the next check confirms.
  ASSERT_EQ(ECPOINT_to_affine(peer.get()), 1);
  ASSERT_EQ(peer->fbw, nullptr);
  ASSERT_EQ(ECPOINT_FBW_init(peer.get()), 1);
  // A fresh table makes no claim about the order of its point. The first successful validation
  // sets the mark, and the second runs with it already set.
  EXPECT_EQ(peer->fbw->order_checked, 0);
  ASSERT_EQ(ECDH_is_pubkey_valid(peer.get(), 0), 1);
  EXPECT_EQ(peer->fbw->order_checked, 1);
  ASSERT_EQ(ECDH_is_pubkey_valid(peer.get(), 0), 1);
  const ECPOINT_FBW* t = peer->fbw;
  // The same peer on libcrypto's side, computed from k0 independently of the point above.
  test::OsslPointPtr P(::EC_POINT_new(g.get()));
  ASSERT_EQ(::EC_POINT_mul(g.get(), P.get(), k0.get(), nullptr, nullptr, ctx.get()), 1);
  std::vector<BnOsslPtr> ks;
  auto add = [&](::BIGNUM* v) { ks.emplace_back(v); };
  for (int i = 0; i < 8; i++) {
    add(::BN_new());
    ::BN_rand_range(ks.back().get(), q.get());
  }
  for (unsigned long w : {0ul, 1ul, 2ul, 3ul}) {
    add(::BN_new());
    ::BN_set_word(ks.back().get(), w);
  }
  for (unsigned long w : {1ul, 2ul}) {
    add(::BN_dup(q.get()));
    ::BN_sub_word(ks.back().get(), w);
  }
  add(::BN_dup(q.get()));
  // q + 1 must act like 1, which shows that scalars above the order wrap around it.
  add(::BN_dup(q.get()));
  ::BN_add_word(ks.back().get(), 1);
  // On the 256-bit curves the last two sizes are both 256, where 2^256 - 1 still fits the table
  // and 2^256 does not. On the 512-bit curve the table reaches 515 bits, beyond the order.
  for (int bits : {::BN_num_bits(q.get()) - 1, ::BN_num_bits(q.get()), t->window * t->count}) {
    add(::BN_new());  // 2^bits - 1 and 2^bits
    ::BN_set_bit(ks.back().get(), bits);
    add(::BN_dup(ks.back().get()));
    ::BN_sub_word(ks.back().get(), 1);
  }
  for (auto& k : ks) {
    BnPtr mk(BN_new());
    bn_from_openssl(mk.get(), k.get());
    test::OsslPointPtr e(::EC_POINT_new(g.get()));
    ASSERT_EQ(::EC_POINT_mul(g.get(), e.get(), nullptr, P.get(), k.get(), ctx.get()), 1);
    std::string want = test::ossl_point_text(g.get(), e.get());
    char* kh = ::BN_bn2hex(k.get());
    std::string ktxt = kh;
    ::OPENSSL_free(kh);
    for (auto mul : {ECPOINT_mul, ECPOINT_mul_comb_ct, ECPOINT_mul_public}) {
      // The comb engine called directly takes no scalar beyond its table, while ECPOINT_mul and
      // ECPOINT_mul_public must cope with one.
      if (mul == ECPOINT_mul_comb_ct && ::BN_num_bits(k.get()) > t->window * t->count) continue;
      PointPtr p(ECPOINT_dup(peer.get()));
      // The duplicate must share the very table that carries the order mark; otherwise the
      // products would not run on the checked table.
      ASSERT_EQ(p->fbw, t);
      ASSERT_EQ(mul(p.get(), mk.get()), 1) << " k=" << ktxt;
      EXPECT_EQ(test::affine_text(p.get()), want) << " k=" << ktxt;
    }
  }
  // A changed point no longer matches entry 0: the full product is taken
  // again (here through the table, as every product of this point is).
  PointPtr moved(ECPOINT_dup(peer.get()));
  ASSERT_EQ(ECPOINT_add(moved.get(), c->G), 1);
  ASSERT_EQ(ECPOINT_to_affine(moved.get()), 1);
  // The mark belongs to a table and not to the curve, so the table built for the moved point
  // starts without it.
  ASSERT_EQ(ECPOINT_FBW_init(moved.get()), 1);
  EXPECT_EQ(moved->fbw->order_checked, 0);
}

// a*G + b*Q over both tables equals libcrypto's EC_POINT_mul(a, Q, b): the
// first use sums Q's plain entries, later uses read its comb.
TEST_P(EngineTest, JointPublicProductAgreesWithLibcrypto) {
  CurvePtr c(ECURVE_init(GetParam().get()));
  ASSERT_NE(c, nullptr);
  if (c->G->fbw == nullptr) {
    ASSERT_EQ(ECPOINT_FBW_init(c->G), 1);
  }
  test::GroupPtr g = test::ossl_group(c.get());
  test::CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q = test::ossl(c->q);
  BnOsslPtr k0(::BN_new());
  ::BN_rand_range(k0.get(), q.get());
  ::BN_add_word(k0.get(), 2);
  BnPtr mk0(BN_new());
  bn_from_openssl(mk0.get(), k0.get());
  // Q = k0 * G with a table of its own, so the expected sums can be derived from k0.
  PointPtr Q(ECPOINT_dup(c->G));
  ASSERT_EQ(ECPOINT_mul_public(Q.get(), mk0.get()), 1);
  ASSERT_EQ(ECPOINT_to_affine(Q.get()), 1);
  ASSERT_EQ(ECPOINT_FBW_init(Q.get()), 1);
  test::OsslPointPtr P(::EC_POINT_new(g.get()));
  ASSERT_EQ(::EC_POINT_mul(g.get(), P.get(), k0.get(), nullptr, nullptr, ctx.get()), 1);
  std::vector<BnOsslPtr> ks;
  auto add = [&](::BIGNUM* v) { ks.emplace_back(v); };
  for (unsigned long w : {0ul, 1ul}) {
    add(::BN_new());
    ::BN_set_word(ks.back().get(), w);
  }
  add(::BN_dup(q.get()));
  ::BN_sub_word(ks.back().get(), 1);
  // Paired with b = 1 this adds Q to itself, which has to become a doubling; paired with b = q - 1
  // it cancels to infinity.
  add(::BN_dup(k0.get()));  // a*G + a*... meets equal points when b = a*k0^-1
  add(::BN_new());
  ::BN_set_bit(ks.back().get(), ::BN_num_bits(q.get()) - 1);
  for (int i = 0; i < 3; i++) {
    add(::BN_new());
    ::BN_rand_range(ks.back().get(), q.get());
  }
  bool comb_seen = false;
  // The 64 pairs are repeated because the way Q's table is read changes after its first use, so
  // edge pairs met early come round again once the comb is there.
  for (int round = 0; round < 3; round++)
    for (auto& x : ks)
      for (auto& y : ks) {
        BnPtr a(BN_new()), b(BN_new());
        bn_from_openssl(a.get(), x.get());
        bn_from_openssl(b.get(), y.get());
        test::OsslPointPtr e(::EC_POINT_new(g.get()));
        ASSERT_EQ(::EC_POINT_mul(g.get(), e.get(), x.get(), P.get(), y.get(), ctx.get()), 1);
        // r goes in as G, with G's table, and comes out as the sum.
        PointPtr r(ECPOINT_dup(c->G));
        ASSERT_EQ(ec_mul2_public(r.get(), a.get(), Q.get(), b.get()), 1);
        EXPECT_EQ(test::affine_text(r.get()), test::ossl_point_text(g.get(), e.get())) << round;
        comb_seen = comb_seen || Q->fbw->comb != nullptr;
      }
  // Without this check the test could pass although the path that reads the comb had never run.
  EXPECT_TRUE(comb_seen);
  // k0*G - 1*Q = infinity
  {
    BnOsslPtr nq(::BN_dup(q.get()));
    ::BN_sub_word(nq.get(), 1);
    BnPtr a(BN_new()), b(BN_new());
    bn_from_openssl(a.get(), k0.get());
    bn_from_openssl(b.get(), nq.get());
    PointPtr r(ECPOINT_dup(c->G));
    ASSERT_EQ(ec_mul2_public(r.get(), a.get(), Q.get(), b.get()), 1);
    EXPECT_TRUE(ECPOINT_is_infinity(r.get()));
  }
}

// The set covers a record without a table (secp112r2), both table shapes, and tc26_256a, whose
// secret comb uses the Edwards form.
INSTANTIATE_TEST_SUITE_P(Curves, EngineTest,
                         ::testing::Values(EngineCase{"cp256a", ECGOST_get_cp256a},
                                           EngineCase{"tc26_512a", ECGOST_get_gost3410_2012_512_paramSetA},
                                           EngineCase{"secp112r2", ECGOST_get_secp112r2},
                                           EngineCase{"tc26_256a", ECGOST_get_gost3410_2012_256_paramSetA}),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

TEST(Points, AdditionEdgeCasesAndTables) {
  CurvePtr c(ECURVE_init(ECGOST_get_cp256b()));
  PointPtr p(ECPOINT_dup(c->G)), neg(ECPOINT_dup(c->G)), twice(ECPOINT_dup(c->G)), same(ECPOINT_dup(c->G));
  // -G
  ASSERT_EQ(ECPOINT_to_affine(neg.get()), 1);
  BnOsslPtr y = test::ossl(neg->Y), pp = test::ossl(c->p);
  ::BN_sub(y.get(), pp.get(), y.get());
  bn_from_openssl(neg->Y, y.get());
  ASSERT_EQ(ECPOINT_add(p.get(), neg.get()), 1);
  EXPECT_TRUE(ECPOINT_is_infinity(p.get()));
  EXPECT_EQ(p->fbw, nullptr);
  // G + G (two objects) = 2G
  ASSERT_EQ(ECPOINT_add(same.get(), c->G), 1);
  BnPtr two = test::bn_hex("2");
  ASSERT_EQ(ECPOINT_mul_wNAF(twice.get(), two.get()), 1);
  EXPECT_EQ(ECPOINT_cmp(same.get(), twice.get()), 0);
  // After ECPOINT_mul the point has no table; its duplicate keeps it.
  PointPtr m(ECPOINT_dup(c->G)), keep(ECPOINT_dup(c->G));
  ASSERT_EQ(ECPOINT_mul(m.get(), two.get()), 1);
  EXPECT_EQ(m->fbw, nullptr);
  EXPECT_EQ(keep->fbw, c->G->fbw);
  // Affine and projective forms of one point compare equal.
  PointPtr aff(ECPOINT_dup(twice.get()));
  ASSERT_EQ(ECPOINT_to_affine(aff.get()), 1);
  EXPECT_EQ(aff->type, 0);
  EXPECT_EQ(ECPOINT_cmp(aff.get(), twice.get()), 0);
  // On-demand table shapes.
  CurvePtr s(ECURVE_init(ECGOST_get_secp112r2()));
  // Points of curves over different fields are not added.
  PointPtr other(ECPOINT_dup(c->G));
  // A refused addition returns 0 and must leave its first operand as it was.
  EXPECT_EQ(ECPOINT_add(other.get(), s->G), 0);
  EXPECT_EQ(ECPOINT_cmp(other.get(), c->G), 0);
  ERR_clear_error();
  PointPtr sg(ECPOINT_dup(s->G));
  ASSERT_EQ(ECPOINT_FBW_init(sg.get()), 1);
  // 28 windows of 4 bits cover the 112 bits of this curve.
  EXPECT_EQ(sg->fbw->count, 28);
  EXPECT_EQ(sg->fbw->window, 4);
  CurvePtr t(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetTest()));
  PointPtr tg(ECPOINT_dup(t->G));
  ECPOINT_FBW_free(tg->fbw);
  tg->fbw = nullptr;
  ASSERT_EQ(ECPOINT_FBW_init(tg.get()), 1);
  EXPECT_EQ(tg->fbw->count, 103);
  EXPECT_EQ(tg->fbw->window, 5);
  // A table computed on demand has no identifier, whereas the one that came with the record
  // carries the curve's nid.
  EXPECT_EQ(tg->fbw->nid, 0);
  // Infinity in both forms.
  PointPtr inf(ECPOINT_new(c.get()));
  EXPECT_TRUE(ECPOINT_is_infinity(inf.get()));
  ASSERT_EQ(ECPOINT_set_infinity(inf.get()), 1);
  // The projective infinity has X = 1. Converting it to affine form must succeed and still be
  // recognised as infinity.
  EXPECT_EQ(test::bn_text(inf->X), "01");
  EXPECT_TRUE(ECPOINT_is_infinity(inf.get()));
  ASSERT_EQ(ECPOINT_to_affine(inf.get()), 1);
  EXPECT_TRUE(ECPOINT_is_infinity(inf.get()));
  // twice has not been converted, so ECPOINT_get_x has to work out the affine x itself; the result
  // is a new number owned by the caller.
  BnPtr gx(ECPOINT_get_x(nullptr, twice.get()));
  ASSERT_NE(gx, nullptr);
  EXPECT_EQ(test::bn_text(gx.get()), test::bn_text(aff->X));
  PointPtr pinf(ECPOINT_new(c.get()));
  EXPECT_EQ(ECPOINT_get_x(nullptr, pinf.get()), nullptr);  // projective infinity
  EXPECT_EQ(ECPOINT_mul(nullptr, two.get()), 0);
  ERR_clear_error();
}

TEST(Points, EngineKeysAndPublishedKeys) {
  FILE* f = std::fopen(VORNA_TEST_DATA "/ec_engine_keys.txt", "r");
  ASSERT_NE(f, nullptr);
  char line[2048];
  int n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    char alg[32], ps[16], d[260], x[260], y[260], oct[600];
    // Each width is one less than its buffer, which leaves room for the final zero byte. A line
    // with fewer than six fields stops the test.
    ASSERT_EQ(std::sscanf(line, "%31s %15s %259s %259s %259s %599s", alg, ps, d, x, y, oct), 6);
    std::string a = alg, s = ps;
    const ECURVE_PARAMS* rec = nullptr;
    // The last branch of each chain takes any other name: 512-bit keys fall through to set C and
    // the rest to the tc26 256-bit set A.
    if (a == "gost2012_512")
      rec = s == "A" ? ECGOST_get_gost3410_2012_512_paramSetA()
            : s == "B" ? ECGOST_get_gost3410_2012_512_paramSetB()
                       : ECGOST_get_gost3410_2012_512_paramSetC();
    else
      rec = s == "A"   ? ECGOST_get_cp256a()
            : s == "B" ? ECGOST_get_cp256b()
            : s == "C" ? ECGOST_get_cp256c()
                       : ECGOST_get_gost3410_2012_256_paramSetA();
    CurvePtr c(ECURVE_init(rec));
    ASSERT_NE(c, nullptr);
    BnPtr k = test::bn_hex(d);
    PointPtr q(ECPOINT_dup(c->G));
    ASSERT_EQ(ECPOINT_mul(q.get(), k.get()), 1);
    BnPtr ex = test::bn_hex(x), ey = test::bn_hex(y);
    EXPECT_EQ(test::affine_text(q.get()), test::bn_text(ex.get()) + "," + test::bn_text(ey.get())) << line;
    // The same key held masked gives the same point.
    ASSERT_EQ(BN_mask(k.get()), 1);
    ASSERT_TRUE(k->flags & BN_FLG_MASKED);
    PointPtr qm(ECPOINT_dup(c->G));
    ASSERT_EQ(ECPOINT_mul(qm.get(), k.get()), 1);
    EXPECT_EQ(ECPOINT_cmp(qm.get(), q.get()), 0) << line;
    // The CryptoPro form is the key's OCTET STRING.
    unsigned char* out = nullptr;
    int len = CP_ECPOINT_point2bin(q.get(), &out);
    EXPECT_EQ(test::hex(out, static_cast<size_t>(len)), std::string(oct)) << line;
    PointPtr back(CP_ECPOINT_bin2point(nullptr, out, len, c.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ECPOINT_cmp(back.get(), q.get()), 0);
    CRYPTO_free(out);
    n++;
  }
  std::fclose(f);
  // Fixes the number of keys read; an empty or shortened file would otherwise pass without
  // comparing anything.
  EXPECT_EQ(n, 8);
  // RFC 5832 and RFC 7091 example keys.
  struct {
    const ECURVE_PARAMS* (*get)();
    const char *d, *x, *y;
  } rfc[] = {
      {ECGOST_get_gost256test, "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
       "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
       "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA"},
      {ECGOST_get_gost3410_2012_512_paramSetTest,
       "BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
       "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
       "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC"},
  };
  // The first record has no table and the second has one, so the two examples take ECPOINT_mul
  // through both situations.
  for (auto& r : rfc) {
    CurvePtr c(ECURVE_init(r.get()));
    BnPtr k = test::bn_hex(r.d);
    PointPtr q(ECPOINT_dup(c->G));
    ASSERT_EQ(ECPOINT_mul(q.get(), k.get()), 1);
    EXPECT_EQ(test::affine_text(q.get()), std::string(r.x) + "," + r.y);
  }
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The secret comb of tc26-256-a runs on the curve's twisted Edwards form
// (other curves have none): 40 random scalars and the neutral cases equal
// ::EC_POINT_mul through the comb core and the multiplication entry.
TEST(Points, EdwardsCombEqualsLibcrypto) {
  for (auto get : {ECGOST_get_cp256a, ECGOST_get_gost3410_2012_512_paramSetA}) {
    CurvePtr c(ECURVE_init(get()));
    ASSERT_NE(c, nullptr);
    // The comb is requested before edw is looked at, so a null there means that this curve has no
    // Edwards entries, not that nothing has been built yet.
    ASSERT_NE(ec_comb_table(c.get(), c->G->fbw), nullptr);
    EXPECT_EQ(c->G->fbw->edw, nullptr);
  }
  CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_256_paramSetA()));
  ASSERT_NE(c, nullptr);
  ECPOINT_FBW* t = c->G->fbw;
  const uint64_t* comb = ec_comb_table(c.get(), t);
  ASSERT_NE(comb, nullptr);
  ASSERT_NE(t->edw, nullptr);
  // A public point's table (here 2G) keeps the Jacobian entries only.
  PointPtr p2(ECPOINT_dup(c->G));
  ASSERT_EQ(ECPOINT_add(p2.get(), c->G), 1);
  ECPOINT_FBW_free(p2->fbw);
  p2->fbw = nullptr;
  ASSERT_EQ(ECPOINT_FBW_init(p2.get()), 1);
  ASSERT_NE(ec_comb_table(c.get(), p2->fbw), nullptr);
  EXPECT_EQ(p2->fbw->edw, nullptr);
  test::GroupPtr g = test::ossl_group(c.get());
  test::CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q = test::ossl(c->q);
  // Four fixed scalars, 0, q, 1 and q - 1, come first and 40 random ones follow. 0 and q both lead
  // to the neutral element.
  for (int i = 0; i < 44; i++) {
    BnOsslPtr k(::BN_new());
    if (i == 0) ::BN_set_word(k.get(), 0);
    else if (i == 1) ::BN_copy(k.get(), q.get());
    else if (i == 2) ::BN_set_word(k.get(), 1);
    else if (i == 3) ::BN_sub(k.get(), q.get(), ::BN_value_one());
    else ::BN_rand_range(k.get(), q.get());
    BnPtr mk(BN_new());
    bn_from_openssl(mk.get(), k.get());
    test::OsslPointPtr e(::EC_POINT_new(g.get()));
    ASSERT_EQ(::EC_POINT_mul(g.get(), e.get(), k.get(), nullptr, nullptr, ctx.get()), 1);
    const std::string want = test::ossl_point_text(g.get(), e.get());
    // The comb core reads raw words and has no length argument, so the buffer takes its size from
    // the table and starts out as zeros.
    std::vector<uint64_t> kw(static_cast<size_t>(ec_comb_scalar_words(t)), 0);
    ASSERT_EQ(ec_scalar_words(mk.get(), kw.data(), static_cast<int>(kw.size())), 1);
    ec_jac r;
    ec_comb_ct(c.get(), t, comb, kw.data(), &r);
    // p receives the result of the bare core, while m runs the same scalar through ECPOINT_mul, so
    // a fault in choosing the engine shows up apart from one in the comb.
    PointPtr p(ECPOINT_new(c.get())), m(ECPOINT_dup(c->G));
    ASSERT_EQ(ec_point_store(p.get(), &r, false), 1);
    EXPECT_EQ(test::affine_text(p.get()), want) << i;
    ASSERT_EQ(ECPOINT_mul(m.get(), mk.get()), 1);
    EXPECT_EQ(test::affine_text(m.get()), want) << i;
  }
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// A run of doublings carrying a*Z^4 ends at the point the plain doubling
// reaches, on curves with a = -3 and without.
TEST(Points, DoublingRunCarryingAZ4EqualsPlain) {
  for (auto get : {ECGOST_get_gost3410_2012_256_paramSetA, ECGOST_get_cp256a, ECGOST_get_secp112r2,
                   ECGOST_get_gost3410_2012_512_paramSetA}) {
    CurvePtr c(ECURVE_init(get()));
    ASSERT_NE(c, nullptr);
    ec_jac a, b;
    bool z1;
    ASSERT_EQ(ec_point_load(c->G, &a, false, &z1), 1);
    // With Z = 1 the term a*Z^4 would be just a, and a wrong start value for W could go unnoticed.
    ec_jac_dbl(c.get(), &a, &a, false);  // Z no longer one
    b = a;
    ec_fe W;
    // W belongs to the current Z of b. It is set after the copy, and ec_jac_dbl_w then advances b
    // and W together; changing b in any other way during the run would leave W stale.
    ec_jac_w_init(c.get(), &b, W);
    // Comparing after every step shows where the two first part. The run starts at 2G, so the
    // first comparison is at 4G and the last at 2^41 * G.
    for (int i = 0; i < 40; i++) {
      ec_jac_dbl(c.get(), &a, &a, false);
      ec_jac_dbl_w(c.get(), &b, W);
      PointPtr pa(ECPOINT_new(c.get())), pb(ECPOINT_new(c.get()));
      ASSERT_EQ(ec_point_store(pa.get(), &a, false), 1);
      ASSERT_EQ(ec_point_store(pb.get(), &b, false), 1);
      ASSERT_EQ(test::affine_text(pa.get()), test::affine_text(pb.get())) << i;
    }
  }
}

}  // namespace
}  // namespace vorna
