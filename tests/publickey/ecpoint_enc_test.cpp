// Point encodings against libcrypto's EC_POINT_point2oct, their edge cases,
// square roots on the three p mod 8 paths and the binary inverse.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "tests/publickey/ec_test_util.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::BnPtr;
using test::CurvePtr;
using test::PointPtr;

// Checks the point codecs, square roots modulo a prime, the binary inverse, fixed-width number
// output and the building of tables from several threads. Expected values come mostly from
// libcrypto: test::ossl carries a number over to its BIGNUM type and bn_from_openssl brings one
// back. enc turns a point into hex text and releases the encoder's buffer with CRYPTO_free, so the
// tests compare strings and own no bytes. Tests that read an error code clear the queue just
// before the failing call, so that the code they take comes from that call, and clear it again
// afterwards.
std::string enc(ECPOINT* p, int compressed) {
  unsigned char* out = nullptr;
  int n = ECPOINT_point2bin(p, &out, compressed);
  std::string s = test::hex(out, static_cast<size_t>(n));
  CRYPTO_free(out);
  return s;
}

TEST(Encodings, OctetFormsEqualLibcrypto) {
  for (auto get : {ECGOST_get_secp256r1, ECGOST_get_cp256a, ECGOST_get_cp256b, ECGOST_get_secp112r2,
                   ECGOST_get_gost3410_2012_512_paramSetA}) {
    CurvePtr c(ECURVE_init(get()));
    test::GroupPtr g = test::ossl_group(c.get());
    test::CtxPtr ctx(::BN_CTX_new());
    // The scalar 1 encodes G itself. The last scalar has 30 hex digits, so 120 bits, and is longer
    // than the 112-bit field of secp112r2; there the product also runs with a scalar above the
    // group order.
    for (const char* k : {"1", "2", "3", "1234567890ABCDEF", "FEDCBA9876543210FEDCBA98765432"}) {
      BnPtr kk = test::bn_hex(k);
      PointPtr p(ECPOINT_dup(c->G));
      ASSERT_EQ(ECPOINT_mul_public(p.get(), kk.get()), 1);
      BnOsslPtr ok = test::ossl(kk.get());
      test::OsslPointPtr e(::EC_POINT_new(g.get()));
      ::EC_POINT_mul(g.get(), e.get(), ok.get(), nullptr, nullptr, ctx.get());
      for (auto form : {POINT_CONVERSION_UNCOMPRESSED, POINT_CONVERSION_COMPRESSED}) {
        // The longest form needed here is 04 with two 64-byte coordinates on the 512-bit curve,
        // 129 bytes, so 200 is enough.
        unsigned char buf[200];
        size_t n = ::EC_POINT_point2oct(g.get(), e.get(), form, buf, sizeof buf, ctx.get());
        std::string want = test::hex(buf, n);
        // The encoder takes a non-const point, so it works on a duplicate; p has to stay as it is
        // for the comparison below and for the second form.
        PointPtr q(ECPOINT_dup(p.get()));
        EXPECT_EQ(enc(q.get(), form == POINT_CONVERSION_COMPRESSED), want);
        PointPtr back(ECPOINT_bin2point(nullptr, buf, static_cast<long>(n), c.get()));
        ASSERT_NE(back, nullptr) << want;
        // A decoded point arrives in the type 1 form with Z equal to one, not in the type 0 form
        // that ECPOINT_to_affine leaves.
        EXPECT_EQ(back->type, 1);
        EXPECT_TRUE(back->z_is_one);
        EXPECT_EQ(ECPOINT_cmp(back.get(), p.get()), 0) << want;
      }
    }
  }
}

// With 32-byte coordinates the uncompressed form is 1 + 32 + 32 = 65 bytes, 130 hex digits, and
// the compressed one 1 + 32 = 33 bytes, 66 digits. The compressed prefix is 02 for an even y and
// 03 for an odd one.
TEST(Encodings, Secp256r1GeneratorLengths) {
  CurvePtr c(ECURVE_init(ECGOST_get_secp256r1()));
  PointPtr g(ECPOINT_dup(c->G));
  std::string u = enc(g.get(), 0), z = enc(g.get(), 1);
  EXPECT_EQ(u.size(), 130u);
  EXPECT_EQ(u.substr(0, 2), "04");
  EXPECT_EQ(z.size(), 66u);
  EXPECT_TRUE(z.substr(0, 2) == "02" || z.substr(0, 2) == "03");
}

TEST(Encodings, EncoderLeavesAffinePointUntouched) {
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  PointPtr g(ECPOINT_dup(c->G));
  ASSERT_EQ(ECPOINT_to_affine(g.get()), 1);
  // The address of X's words is kept next to the value, so the test also notices an encoder that
  // replaces the word array with one of equal content.
  uint64_t* x = g->X->d;
  std::string before = test::bn_text(g->X);
  enc(g.get(), 0);
  unsigned char* out = nullptr;
  CP_ECPOINT_point2bin(g.get(), &out);
  CRYPTO_free(out);
  EXPECT_EQ(g->X->d, x);
  EXPECT_EQ(test::bn_text(g->X), before);
  EXPECT_EQ(g->type, 0);
}

// One refused input. cryptopro selects CP_ECPOINT_bin2point, whose input is the two coordinates
// without a prefix byte, in place of the prefixed decoder.
struct BadCase {
  const char* name;
  const char* hex;  // on cp256a (L = 32)
  bool cryptopro;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadEncoding : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadEncoding, Refused) {
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  test::Bytes in = test::unhex(GetParam().hex);
  ERR_clear_error();
  PointPtr given(ECPOINT_new(c.get()));
  // The decoder receives the address of a plain copy of the pointer while given keeps the
  // ownership. A failed call must leave p alone; had it freed the point, given would free it a
  // second time.
  ECPOINT* p = given.get();
  ECPOINT* r = GetParam().cryptopro ? CP_ECPOINT_bin2point(&p, in.data(), static_cast<long>(in.size()), c.get())
                                    : ECPOINT_bin2point(&p, in.data(), static_cast<long>(in.size()), c.get());
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(p, given.get());
  unsigned long e = ERR_get_error();
  // Both decoders report the same library, function and reason for every bad input, so a caller
  // cannot tell the two apart by the code.
  EXPECT_EQ(ERR_GET_LIB(e), 75);
  EXPECT_EQ(ERR_GET_FUNC(e), 117);
  EXPECT_EQ(ERR_GET_REASON(e), 12);
  ERR_clear_error();
}

// The strings live at namespace scope because BadCase stores bare pointers into them; the text of
// a temporary would be gone when the tests run.
const std::string kX = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kY = "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14";
const std::string k04 = "04" + kX + kY;
// A full 04 form on this curve takes 65 bytes, and dropping two hex digits leaves 64. k02Long goes
// the other way, 34 bytes where 33 are due, and kCp63 is one byte below the 64 of the CryptoPro
// form.
const std::string kShort04 = k04.substr(0, k04.size() - 2);
const std::string k02Long = "02" + kX + "00";
const std::string kCp63 = (kX + kY).substr(2);
const std::string k0000 = "0000";
// The last case is one zero byte, not an empty input: the prefixed decoder reads that byte as
// infinity, while the CryptoPro decoder must refuse it.
INSTANTIATE_TEST_SUITE_P(Cases, BadEncoding,
                         ::testing::Values(BadCase{"prefix01", "01", false}, BadCase{"prefix05", "05", false},
                                           BadCase{"prefix06", "06", false},
                                           BadCase{"short04", kShort04.c_str(), false},
                                           BadCase{"long02", k02Long.c_str(), false},
                                           BadCase{"infinity_with_tail", k0000.c_str(), false},
                                           BadCase{"cryptopro63", kCp63.c_str(), true},
                                           BadCase{"cryptopro_empty", "00", true}),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(Encodings, InfinityAndCryptoProSizes) {
  for (auto get : {ECGOST_get_cp256a, ECGOST_get_gost3410_2012_512_paramSetB, ECGOST_get_secp112r2}) {
    CurvePtr c(ECURVE_init(get()));
    unsigned char zero = 0;
    PointPtr inf(ECPOINT_bin2point(nullptr, &zero, 1, c.get()));
    ASSERT_NE(inf, nullptr);
    EXPECT_TRUE(ECPOINT_is_infinity(inf.get()));
    EXPECT_EQ(enc(inf.get(), 0), "00");
    PointPtr g(ECPOINT_dup(c->G));
    unsigned char* out = nullptr;
    int n = CP_ECPOINT_point2bin(g.get(), &out);
    // No prefix byte is written: cp256a gives 64 bytes, the 512-bit curve 128 and secp112r2 28.
    EXPECT_EQ(n, 2 * ecurve_field_len(c.get()));
    PointPtr back(CP_ECPOINT_bin2point(nullptr, out, n, c.get()));
    CRYPTO_free(out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ECPOINT_cmp(back.get(), c->G), 0);
  }
}

TEST(Encodings, HexTextAndDecompressionBothParities) {
  // p = 3 mod 4 (cp256a, tc26 512-A, secp112r2) and p = 1 mod 8 (cp256b, the 2001 example curve).
  for (auto get : {ECGOST_get_cp256a, ECGOST_get_cp256c, ECGOST_get_gost3410_2012_512_paramSetA,
                   ECGOST_get_secp112r2, ECGOST_get_cp256b, ECGOST_get_gost256test}) {
    CurvePtr c(ECURVE_init(get()));
    PointPtr g(ECPOINT_dup(c->G));
    ECPOINT_to_affine(g.get());
    // bn_text does not pad to the field width. The generator of cp256a has x = 1, so the text read
    // below is 0201 or 0301, and the hex reader has to accept such a short coordinate.
    std::string x = test::bn_text(g->X);
    bool odd = g->Y->d[0] & 1;
    for (int parity = 0; parity < 2; parity++) {
      std::string text = std::string(parity ? "03" : "02") + x;
      PointPtr p(ECPOINT_hex2point(nullptr, text.c_str(), c.get()));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(p->z_is_one);
      BnOsslPtr y = test::ossl(p->Y), gy = test::ossl(g->Y), pp = test::ossl(c->p);
      // The two roots are y and p - y, and p is odd, so they differ in parity. Asking for G's
      // parity must return G's y; asking for the other must return the value that adds up to
      // exactly p with it.
      if (parity == static_cast<int>(odd)) {
        EXPECT_EQ(::BN_cmp(y.get(), gy.get()), 0);
      } else {
        ::BN_add(y.get(), y.get(), gy.get());
        EXPECT_EQ(::BN_cmp(y.get(), pp.get()), 0);
      }
    }
  }
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  EXPECT_EQ(ECPOINT_hex2point(nullptr, "05AB", c.get()), nullptr);
  EXPECT_EQ(ECPOINT_hex2point(nullptr, "04XYZW", c.get()), nullptr);
  PointPtr inf(ECPOINT_hex2point(nullptr, "00", c.get()));
  ASSERT_NE(inf, nullptr);
  EXPECT_TRUE(ECPOINT_is_infinity(inf.get()));
  ERR_clear_error();
}

TEST(Numbers, SqrtOnAllThreePaths) {
  // 2^255 - 19 = 5 mod 8, cp256b's p = 1 mod 8, cp256a's p = 3 mod 4.
  const char* primes[] = {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
                          "8000000000000000000000000000000000000000000000000000000000000C99",
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97", "11", "D"};
  test::CtxPtr ctx(::BN_CTX_new());
  // The two short primes are 17, which is 1 mod 8, and 13, which is 5 mod 8, so two of the paths
  // also run on one-word numbers.
  for (const char* ph : primes) {
    BnPtr p = test::bn_hex(ph);
    BnOsslPtr op = test::ossl(p.get());
    for (const char* xh : {"2", "3", "1234", "ABCDEF0123456789", "0"}) {
      // Squaring x first makes a residue by construction, so a root must exist.
      BnOsslPtr x = test::ossl(test::bn_hex(xh).get()), a(::BN_new());
      ::BN_mod_sqr(a.get(), x.get(), op.get(), ctx.get());
      BIGNUM* ma = BN_new();
      bn_from_openssl(ma, a.get());
      // odd chooses between r and p - r. With p = 17 and x = 3, a is 9: odd = 1 asks for 3 and odd
      // = 0 for 14. For a = 0 the odd request can pass only with an odd multiple of p, such as p
      // itself, so the result need not be below p.
      for (int odd = 0; odd < 2; odd++) {
        BnPtr r(BN_new());
        ASSERT_EQ(BN_mod_sqrt_odd(r.get(), ma, p.get(), odd), 1) << ph << " " << xh;
        BnOsslPtr orr = test::ossl(r.get()), sq(::BN_new());
        ::BN_mod_sqr(sq.get(), orr.get(), op.get(), ctx.get());
        EXPECT_EQ(::BN_cmp(sq.get(), a.get()), 0);
        EXPECT_EQ(::BN_is_odd(orr.get()) ? 1 : 0, odd) << ph << " " << xh;
      }
      BN_free(ma);
    }
    // A non-residue fails under the BN library and leaves 0.
    BnOsslPtr nr(::BN_new());
    // Finds the smallest non-residue. Modulo 17 the value 2 is 6 squared, so the search goes on
    // and stops at 3.
    for (unsigned long z = 2;; z++) {
      ::BN_set_word(nr.get(), z);
      if (::BN_kronecker(nr.get(), op.get(), ctx.get()) == -1) break;
    }
    BnPtr mnr(BN_new()), r(BN_new());
    bn_from_openssl(mnr.get(), nr.get());
    ERR_clear_error();
    EXPECT_EQ(BN_mod_sqrt_odd(r.get(), mnr.get(), p.get(), 0), 0);
    EXPECT_EQ(r->top, 0);
    unsigned long e = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(e), 3);
    EXPECT_EQ(ERR_GET_FUNC(e), 121);
    EXPECT_EQ(ERR_GET_REASON(e), 3);
    ERR_clear_error();
  }
}

TEST(Numbers, BinaryInverse) {
  BnPtr three = test::bn_hex("3"), seven = test::bn_hex("7");
  // A null first argument makes the function allocate the result, which the caller then owns. 3 *
  // 5 = 15 = 1 mod 7, hence 05.
  BnPtr r(BN_mod_binary_inverse(nullptr, three.get(), seven.get(), nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(test::bn_text(r.get()), "05");
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  BnPtr k = test::bn_hex("1234567890ABCDEF1234567890ABCDEF");
  BnPtr inv(BN_mod_binary_inverse(nullptr, k.get(), c->q, nullptr));
  test::CtxPtr ctx(::BN_CTX_new());
  BnOsslPtr ok = test::ossl(k.get()), oq = test::ossl(c->q);
  BnOsslPtr want(::BN_mod_inverse(nullptr, ok.get(), oq.get(), ctx.get())), got = test::ossl(inv.get());
  EXPECT_EQ(::BN_cmp(want.get(), got.get()), 0);
  // Not coprime: fails with (3, 140, 108) instead of answering 0.
  ERR_clear_error();
  // The hex text 15 is 21, which shares the factor 3 with 9, so no inverse exists. Further down, 7
  // modulo 7 and 0 modulo 7 must fail as well, and zero has a reason code of its own.
  BnPtr nine = test::bn_hex("9"), twentyone = test::bn_hex("15");
  EXPECT_EQ(BN_mod_binary_inverse(nullptr, twentyone.get(), nine.get(), nullptr), nullptr);
  unsigned long e = ERR_get_error();
  EXPECT_EQ(ERR_GET_LIB(e), 3);
  EXPECT_EQ(ERR_GET_FUNC(e), 140);
  EXPECT_EQ(ERR_GET_REASON(e), 108);
  EXPECT_EQ(BN_mod_binary_inverse(nullptr, seven.get(), seven.get(), nullptr), nullptr);
  ERR_clear_error();
  BnPtr zero(BN_new());
  EXPECT_EQ(BN_mod_binary_inverse(nullptr, zero.get(), seven.get(), nullptr), nullptr);
  e = ERR_get_error();
  EXPECT_EQ(ERR_GET_REASON(e), 12);
  ERR_clear_error();
}

TEST(Numbers, Bn2bin) {
  unsigned char buf[33];
  // This is 2^256, a 33-byte number, so it cannot fit in 32 bytes and the result is 0. Zero does
  // fit: it returns the full length and fills the buffer with zero bytes.
  BnPtr big = test::bn_hex("01" + std::string(64, '0'));
  EXPECT_EQ(ECGOST_bn2bin(big.get(), buf, 32), 0);
  BnPtr zero(BN_new());
  EXPECT_EQ(ECGOST_bn2bin(zero.get(), buf, 32), 32);
  EXPECT_EQ(test::hex(buf, 32), std::string(64, '0'));
}

TEST(Threads, EightThreadsBuildOneRecordAndRaceAttaches) {
  CurvePtr shared(ECURVE_init(ECGOST_get_cp256b()));
  PointPtr target(ECPOINT_dup(shared->G));
  // The target gives up its share of the table and clears the pointer, so all eight threads find
  // it without one and race to attach a table.
  ECPOINT_FBW_free(target->fbw);
  target->fbw = nullptr;
  std::vector<std::thread> ts;
  // Each thread writes its own int, so no lock is needed; the packed bits of a vector<bool> would
  // share words between threads.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      int good = 1;
      for (int r = 0; r < 5; r++) {
        ECURVE* c = ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetC());
        good &= c != nullptr && c->G->fbw != nullptr;
        ECURVE_free(c);
      }
      good &= ECPOINT_FBW_init(target.get());
      ok[static_cast<size_t>(i)] = good;
    });
  // The joins must come before ok and target->fbw are read, since those reads take no lock.
  for (auto& t : ts) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  ASSERT_NE(target->fbw, nullptr);
  // Eight racing calls leave one table with one holder, the target, and each call still reported
  // success.
  EXPECT_EQ(target->fbw->references, 1);
  CurvePtr a(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetC())), b(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetC()));
  EXPECT_EQ(a->G->fbw, b->G->fbw);
}

}  // namespace
}  // namespace vorna
