// The built-in GOST R 34.10-94 parameter sets against RFC 4357 (fixture from
// an independent implementation), RFC 2409 (libcrypto's copy) and the toolkit's
// default set, with libcrypto's primality test; the set mapping and sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/obj_mac.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;

// With an index of 0 or more, the CryptoPro getters are used and the three pointers are ignored;
// with -1 the pointers supply the tables.
struct SetCase {
  const char* name;
  int index;  // CryptoPro index, or -1 for a toolkit set
  const unsigned char* (*p)();
  const unsigned char* (*q)();
  const unsigned char* (*a)();
};

// Fills the pointer fields of the indexed sets. Its null result is not read, because ParamSet
// tests the index first.
const unsigned char* none() { return nullptr; }

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// The names are more than labels: MatchesItsSource picks the reference by them and builds fixture
// keys such as "XchA.p", so renaming a row breaks the lookup.
const SetCase kSets[] = {
    {"A", 0, none, none, none},    {"B", 1, none, none, none},    {"C", 2, none, none, none},
    {"D", 3, none, none, none},    {"XchA", 4, none, none, none}, {"XchB", 5, none, none, none},
    {"XchC", 6, none, none, none},
    {"Default", -1, GOSTS_get_p_parameter, GOSTS_get_q_parameter, GOSTS_get_a_parameter},
    {"Test", -1, GOSTS_get_test_p_parameter, GOSTS_get_test_q_parameter, GOSTS_get_test_a_parameter},
};

class ParamSet : public ::testing::TestWithParam<SetCase> {
 protected:
  const unsigned char* p() const { return GetParam().index >= 0 ? CP_R3410_get_p_parameter(GetParam().index) : GetParam().p(); }
  const unsigned char* q() const { return GetParam().index >= 0 ? CP_R3410_get_q_parameter(GetParam().index) : GetParam().q(); }
  const unsigned char* a() const { return GetParam().index >= 0 ? CP_R3410_get_a_parameter(GetParam().index) : GetParam().a(); }
};

// The toolkit's default set, as it is published for it.
const char kDefaultP[] =
    "D4FBC40B6822666EF1AABD740FFBDBD3C6F83C65080135A0DAD4CF1E6959B23EFCA3B04DBDC0597312DB6DB892B2AD33E56A9380947EF42227"
    "EBC7C53B016A64CB1666A2B4AD53EDEF0B8C7651622A957038CAE55A78B31A037C52D5BD190D8DDB8903455001CBA30CF1113C0B79B5BDEFC9"
    "2001685832F4F6257F94AD555211";
// 64 digits for the 32 bytes of q; p and a have 256 digits for 128 bytes.
const char kDefaultQ[] = "920B7B8A3F1F6F5195BCB0AB5C83850EE7C088461D8B5DAF27308183DAC5C6EB";
const char kDefaultA[] =
    "CC4824A3EF62787C6740C25CBB4B0FE0C39C017FCDF9548C00BE62523B3B10B90163D3CDAEFBE4FEB05CC27586D2B336A6AADBCCBDC6305C3F"
    "E87FA4724E5D04A3C935AD096B555A5DE2E6C75EE02E4DC2877ADD758F96EB4A5C30AA75CDFBDFE1E3CE3743CA7242BC82E78411F4CF2E0E82"
    "A827CAD26002BF8B2B7353C594DA";

// Takes the expected values from one of three places, depending on the set: the constants above,
// the python script, or the fixture file.
TEST_P(ParamSet, MatchesItsSource) {
  const std::string name = GetParam().name;
  Bytes ep, eq, ea;
  if (name == "Default") {
    ep = test::unhex(kDefaultP), eq = test::unhex(kDefaultQ), ea = test::unhex(kDefaultA);
  } else if (name == "Test") {
    // The toolkit's own test set, re-derived by the python procedures.
    if (!test::have_python()) VORNA_PEER_MISSING("python3");
    const std::string out = test::run_text("python3 " + std::string(VORNA_TEST_DATA) + "/../../tools/gen_r3410_test_set.py");
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    // Each line of the script's output is one letter, one separator character and the hex digits,
    // so the letter becomes the key and the rest from position 2 the value.
    for (std::string line; std::getline(in, line);) v[line.substr(0, 1)] = line.substr(2);
    // Restores leading zeros the script may have left out, up to the fixed table widths.
    ep = test::unhex(std::string(256 - v["p"].size(), '0') + v["p"]);
    eq = test::unhex(std::string(64 - v["q"].size(), '0') + v["q"]);
    ea = test::unhex(std::string(256 - v["a"].size(), '0') + v["a"]);
  } else {
    auto fx = test::fixture("r3410_sets_rfc4357.txt");
    ep = fx[name + ".p"], eq = fx[name + ".q"], ea = fx[name + ".a"];
  }
  // The getters return bare pointers without a length, so the widths 128 and 32 are fixed here.
  // These checks also catch a reference value that came back empty.
  ASSERT_EQ(ep.size(), 128u);
  ASSERT_EQ(eq.size(), 32u);
  ASSERT_EQ(ea.size(), 128u);
  EXPECT_EQ(Bytes(p(), p() + 128), ep);
  EXPECT_EQ(Bytes(q(), q() + 32), eq);
  EXPECT_EQ(Bytes(a(), a() + 128), ea);
}

// Checks the structure and not the bytes: p and q are primes of full length, q divides p - 1, and
// a generates the subgroup of order q.
TEST_P(ParamSet, IsAGroupOfPrimeOrder) {
  BnOsslPtr bp(::BN_bin2bn(p(), 128, nullptr)), bq(::BN_bin2bn(q(), 32, nullptr)), ba(::BN_bin2bn(a(), 128, nullptr));
  BnCtxPtr ctx(::BN_CTX_new());
  EXPECT_EQ(::BN_num_bits(bp.get()), 1024);
  EXPECT_EQ(::BN_num_bits(bq.get()), 256);
  // BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error, so only a comparison
  // with 1 is conclusive.
  EXPECT_EQ(::BN_check_prime(bp.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(::BN_check_prime(bq.get(), ctx.get(), nullptr), 1);
  BnOsslPtr t(::BN_new()), rem(::BN_new());
  ASSERT_TRUE(::BN_sub(t.get(), bp.get(), ::BN_value_one()));
  ASSERT_TRUE(::BN_div(nullptr, rem.get(), t.get(), bq.get(), ctx.get()));
  EXPECT_TRUE(::BN_is_zero(rem.get()));  // q | p - 1
  ASSERT_TRUE(::BN_mod_exp(t.get(), ba.get(), bq.get(), bp.get(), ctx.get()));
  EXPECT_TRUE(::BN_is_one(t.get()));  // a^q = 1
  // Needed besides a^q = 1, which the value 1 would also satisfy. As q is prime, any other a that
  // passes has order exactly q.
  EXPECT_FALSE(::BN_is_one(ba.get()));
}

INSTANTIATE_TEST_SUITE_P(Sets, ParamSet, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

TEST(ParamTables, DhSetIsTheSecondOakleyGroup) {
  BnOsslPtr ref(::BN_get_rfc2409_prime_1024(nullptr));
  unsigned char b[128];
  ASSERT_EQ(::BN_bn2binpad(ref.get(), b, 128), 128);
  EXPECT_EQ(std::memcmp(GOSTS_get_dh_p_parameter(), b, 128), 0);
  Bytes g(128, 0);
  // The tables are big-endian, so the generator 2 is 127 zero bytes followed by 02.
  g[127] = 2;
  EXPECT_EQ(Bytes(GOSTS_get_dh_a_parameter(), GOSTS_get_dh_a_parameter() + 128), g);
}

TEST(ParamTables, IndexAboveSixGivesA) {
  // These compare addresses, not contents: an index out of range has to return the very table of
  // set A. Index 6 below is the last one with a table of its own.
  EXPECT_EQ(CP_R3410_get_p_parameter(7), CP_R3410_get_p_parameter(0));
  EXPECT_EQ(CP_R3410_get_q_parameter(100), CP_R3410_get_q_parameter(0));
  EXPECT_EQ(CP_R3410_get_a_parameter(7), CP_R3410_get_a_parameter(0));
  EXPECT_NE(CP_R3410_get_p_parameter(6), CP_R3410_get_p_parameter(0));
}

TEST(GostsKey, NewKeyDefaults) {
  test::GostsPtr k(GOSTS_new());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->references, 1);
  EXPECT_EQ(k->write_params, 1);
  EXPECT_EQ(k->sign_paramset, 276);
  EXPECT_EQ(k->hash_paramset, 275);
  EXPECT_EQ(k->cipher_paramset, 0);
  EXPECT_EQ(k->p, nullptr);
  EXPECT_EQ(k->pse, nullptr);
}

// Holds the key as a raw pointer because the test drives the frees itself. GOSTS_clean releases
// the parameters but leaves the structure and its count, so a final GOSTS_free is still due.
TEST(GostsKey, ReferencesAndClean) {
  GOSTS* k = GOSTS_new();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(R3410_assign_parameters(k), 1);
  // Raised by hand, so the first GOSTS_free just counts down and k may still be read after it.
  k->references = 2;
  GOSTS_free(k);  // one reference left
  EXPECT_EQ(k->references, 1);
  EXPECT_NE(k->p, nullptr);
  GOSTS_clean(k);
  EXPECT_EQ(k->p, nullptr);
  EXPECT_EQ(k->references, 1);
  GOSTS_free(k);
  GOSTS_clean(nullptr);
  GOSTS_free(nullptr);
}

std::string cp_hex(const unsigned char* b, int n) { return test::hex(b, static_cast<size_t>(n)); }
// Gives p and a as 128 bytes and q as 32, to match the tables. The value is padded on the left to
// 128 bytes, and the width follows from its bit count: a 256-bit q gives n = 32 and is read from
// offset 96. A failed conversion gives an empty string.
std::string hex_lower(const BIGNUM* v) {
  BnOsslPtr o(bn_to_openssl(v, false));
  unsigned char b[128];
  if (!o || ::BN_bn2binpad(o.get(), b, 128) < 0) return "";
  const int n = ::BN_num_bits(o.get()) > 256 ? 128 : 32;
  std::string h = test::hex(b + 128 - n, static_cast<size_t>(n));
  for (char& c : h) c = static_cast<char>(std::tolower(c));
  return h;
}

// With one of the three values missing, the other two are not kept: p and q have to change to the
// default set as well, since values of different sets do not belong together.
TEST(GostsKey, AssignReplacesAnIncompleteSet) {
  test::GostsPtr k(GOSTS_new());
  k->p = test::bn_hex("17");
  k->q = test::bn_hex("0B");  // a missing
  ASSERT_EQ(R3410_assign_parameters(k.get()), 1);
  EXPECT_EQ(hex_lower(k->p), cp_hex(GOSTS_get_p_parameter(), 128));
  EXPECT_EQ(hex_lower(k->q), cp_hex(GOSTS_get_q_parameter(), 32));
  EXPECT_EQ(hex_lower(k->a), cp_hex(GOSTS_get_a_parameter(), 128));
}

TEST(GostsKey, AssignKeepsACompleteSet) {
  test::GostsPtr k(GOSTS_new());
  // A small but consistent group: p = 23, q = 11 divides 22, and 2^11 = 2048 = 89 * 23 + 1, so a^q
  // = 1 mod p.
  k->p = test::bn_hex("17");
  k->q = test::bn_hex("0B");
  k->a = test::bn_hex("02");
  BIGNUM* p = k->p;
  EXPECT_EQ(R3410_assign_parameters(k.get()), 1);
  EXPECT_EQ(CP_R3410_assign_parameters(k.get()), 1);
  // The pointer itself must be unchanged, which also rules out a replacement by an equal copy.
  EXPECT_EQ(k->p, p);
  EXPECT_EQ(test::hex_of(k->a), "2");
}

// NIDs 276 to 282 stand for the indexes 0 to 6. A sign_paramset outside that range, such as 0,
// falls back to index 0, and the key then reports 276.
TEST(GostsKey, CryptoProAssignFollowsTheSignSet) {
  struct {
    int nid, index;
  } cases[] = {{0, 0}, {NID_ECR3410_CP, 0}, {276, 0}, {277, 1}, {280, 4}, {282, 6}};
  for (auto c : cases) {
    test::GostsPtr k(GOSTS_new());
    k->sign_paramset = c.nid;
    ASSERT_EQ(CP_R3410_assign_parameters(k.get()), 1);
    EXPECT_EQ(hex_lower(k->p), cp_hex(CP_R3410_get_p_parameter(c.index), 128)) << c.nid;
    EXPECT_EQ(CP_R3410_params2nid(k.get()), 276 + c.index) << c.nid;
  }
}

TEST(GostsKey, NidToParamsAndBack) {
  for (int nid = 276; nid <= 282; ++nid) {
    test::GostsPtr k(GOSTS_new());
    ASSERT_EQ(CP_R3410_nid2params(k.get(), nid), 1);
    EXPECT_EQ(CP_R3410_params2nid(k.get()), nid);
  }
  test::GostsPtr k(GOSTS_new());
  // 283 and 275 lie directly outside the range. Unlike the assign function, this one refuses them
  // and leaves the key without parameters.
  EXPECT_EQ(CP_R3410_nid2params(k.get(), 283), 0);
  EXPECT_EQ(CP_R3410_nid2params(k.get(), 275), 0);
  EXPECT_EQ(k->p, nullptr);
  EXPECT_EQ(CP_R3410_nid2params(nullptr, 276), 0);
  EXPECT_EQ(CP_R3410_params2nid(k.get()), 0);  // no parameters
  ASSERT_EQ(R3410_assign_parameters(k.get()), 1);
  EXPECT_EQ(CP_R3410_params2nid(k.get()), 0);  // a valid set, none of the seven
}

// Only 276 to 279 have an index of their own here. 280 gives 0, although
// CP_R3410_assign_parameters loads index 4 for it, so the two mappings are not interchangeable.
TEST(GostsKey, NidToIndex) {
  EXPECT_EQ(CP_R3410_nid2ndx(276), 0);
  EXPECT_EQ(CP_R3410_nid2ndx(277), 1);
  EXPECT_EQ(CP_R3410_nid2ndx(278), 2);
  EXPECT_EQ(CP_R3410_nid2ndx(279), 3);
  EXPECT_EQ(CP_R3410_nid2ndx(280), 0);
  EXPECT_EQ(CP_R3410_nid2ndx(0), 0);
}

TEST(GostsKey, Sizes) {
  test::GostsPtr k(GOSTS_new());
  ASSERT_EQ(R3410_assign_parameters(k.get()), 1);
  // 64 is two values of q's 32 bytes. 72 fits the same pair as a DER SEQUENCE of two INTEGERs,
  // each with a leading zero byte: 2 + 2 * (2 + 33).
  EXPECT_EQ(GOSTS_size(k.get()), 72);
  EXPECT_EQ(CP_R3410_size(k.get()), 64);
  EXPECT_EQ(CP_R3410_size(nullptr), 0);
}

}  // namespace
}  // namespace vorna
