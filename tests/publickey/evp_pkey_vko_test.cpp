// The full VKO of two key records against the GOST engine's derivation
// (tests/data/vko_engine.txt), and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "publickey/evp_pkey.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

struct VkoCase {
  // The numbers stay as hex text. The order of the names matches the order in which engine_cases
  // reads the columns.
  std::string alg, ps, d, x, y, ukm, engine;
};

void PrintTo(const VkoCase& c, std::ostream* os) { *os << c.alg << " " << c.ps; }

// Reads one case per line, with seven fields separated by white space. If the file cannot be
// opened the list is empty and no fixture case is generated.
std::vector<VkoCase> engine_cases() {
  std::ifstream f(VORNA_TEST_DATA "/vko_engine.txt");
  std::vector<VkoCase> v;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    VkoCase c;
    s >> c.alg >> c.ps >> c.d >> c.x >> c.y >> c.ukm >> c.engine;
    v.push_back(c);
  }
  return v;
}

// The algorithm is looked at first: a 512-bit key gets its curve whatever ps says. For the others
// only TCA selects the TC 26 curve, and every other set uses cp256a.
const ECURVE_PARAMS* curve_of(const VkoCase& c) {
  if (c.alg == "gost2012_512") return ECGOST_get_gost3410_2012_512_paramSetA();
  return c.ps == "TCA" ? ECGOST_get_gost3410_2012_256_paramSetA() : ECGOST_get_cp256a();
}
int type_of(const VkoCase& c) { return c.alg == "gost2001" ? 271 : c.alg == "gost2012_256" ? 388 : 389; }

PkeyPtr wrap(int type, test::KeyPtr k) {
  PkeyPtr p(EVP_PKEY_new());
  // If the record could not be allocated, k is still owned by its smart pointer and is freed on
  // return. Ownership moves only at release().
  if (!k || !p) return nullptr;
  EVP_PKEY_assign(p.get(), type, k.release());
  return p;
}

// Reverses whole bytes, not hex digits: 0102 becomes 0201.
std::string reversed(std::string hex) {
  test::Bytes b = test::unhex(hex);
  std::reverse(b.begin(), b.end());
  return test::hex(b);
}

std::string vko(EVP_PKEY* a, EVP_PKEY* b, const test::Bytes& ukm) {
  unsigned char out[32];
  // The word is not hex, so a failed derivation can never equal an expected value.
  if (CP_ECGOST_VKO(a, b, ukm.data(), out) != 1) return "failed";
  return test::hex(out, sizeof out);
}

// 4u of a little-endian 8-byte UKM.
test::Bytes times4(test::Bytes u) {
  unsigned carry = 0;
  for (auto& b : u) {
    // Each byte is shifted by two bits and takes in the carry from the byte below. For c0 01 the
    // first gives 0x300, so 00 with carry 3, and the second gives 07: 0x01c0 * 4 = 0x0700.
    unsigned v = (static_cast<unsigned>(b) << 2) | carry;
    b = static_cast<unsigned char>(v);
    carry = v >> 8;
  }
  // A carry out of the last byte is dropped, so the product is exact only while 4u fits in 64
  // bits.
  return u;
}

class VkoEngine : public ::testing::TestWithParam<VkoCase> {};

TEST_P(VkoEngine, EqualsTheEngineReversed) {
  const VkoCase& c = GetParam();
  PkeyPtr own = wrap(type_of(c), test::key_from_hex(curve_of(c), c.d));
  // The empty private value makes this a key with a public point only, which is all that the peer
  // side needs.
  PkeyPtr peer = wrap(type_of(c), test::key_from_hex(curve_of(c), "", c.x, c.y));
  ASSERT_TRUE(own && peer);
  const test::Bytes ukm = test::unhex(c.ukm);
  const std::string want = reversed(c.engine);
  if (c.ps == "TCA") {
    // The engine multiplies by the curve's cofactor 4; the toolkit does not.
    EXPECT_NE(vko(own.get(), peer.get(), ukm), want);
    // The UKM is a factor of the multiplier, so scaling it by 4 has the same effect as the
    // engine's extra multiplication by the cofactor.
    EXPECT_EQ(vko(own.get(), peer.get(), times4(ukm)), want);
  } else {
    EXPECT_EQ(vko(own.get(), peer.get(), ukm), want);
  }
}

// gtest requires unique names within a suite, so the fixture may hold each pair of alg and ps only
// once.
INSTANTIATE_TEST_SUITE_P(Fixture, VkoEngine, ::testing::ValuesIn(engine_cases()),
                         [](const ::testing::TestParamInfo<VkoCase>& i) { return i.param.alg + "_" + i.param.ps; });

// The standard output of a command, trailing newline removed.
std::string out_of(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  // A command that cannot be started looks the same as one that prints nothing. The live test
  // catches both by checking the length of the result.
  if (f == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Fresh engine keys each run: d, X and Y as `openssl pkey -text` prints them.
TEST(VkoEngineLive, FreshKeysEqualTheEngineReversed) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // The process id keeps runs that go on at the same time out of each other's files.
  const std::string dir = ::testing::TempDir() + "vko_live_" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  for (const VkoCase& base : engine_cases()) {
    if (base.ps == "TCA") continue;  // the engine's cofactor: see the fixture test
    // Only the algorithm and the parameter set are kept from the fixture. The key values, the UKM
    // and the expected result are all replaced below.
    VkoCase c = base;
    for (const char* n : {"me", "peer"}) {
      const std::string pem = dir + "/" + n + ".pem";
      ASSERT_EQ(std::system(("openssl genpkey -engine gost -algorithm " + c.alg + " -pkeyopt paramset:" + c.ps +
                             " -out " + pem + " 2>/dev/null && openssl pkey -engine gost -in " + pem +
                             " -pubout -out " + dir + "/" + n + ".pub.pem 2>/dev/null")
                                .c_str()),
                0);
    }
    const std::string text = "openssl pkey -engine gost -noout -text 2>/dev/null -in ";
    // The private value comes from "me" and the point from "peer", the same roles that -inkey and
    // -peerkey have in the derive command. With the roles mixed up the results could not match.
    c.d = out_of(text + dir + "/me.pem | sed -n 's/^Private key: *//p'");
    c.x = out_of(text + dir + "/peer.pem | sed -n 's/^ *X: *//p'");
    c.y = out_of(text + dir + "/peer.pem | sed -n 's/^ *Y: *//p'");
    c.ukm = "0807060504030201";
    c.engine = out_of("openssl pkeyutl -engine gost -derive -inkey " + dir + "/me.pem -peerkey " + dir +
                      "/peer.pub.pem -pkeyopt ukmhex:" + c.ukm + " 2>/dev/null | xxd -p | tr -d '\\n'");
    // A derived key is 32 bytes, so 64 digits. The commands discard their error output, so this
    // length is what exposes a failed derivation. xxd breaks its output into lines, which is why
    // tr joins them first.
    ASSERT_EQ(c.engine.size(), 64u) << c.alg;
    PkeyPtr own = wrap(type_of(c), test::key_from_hex(curve_of(c), c.d));
    PkeyPtr peer = wrap(type_of(c), test::key_from_hex(curve_of(c), "", c.x, c.y));
    ASSERT_TRUE(own && peer);
    EXPECT_EQ(vko(own.get(), peer.get(), test::unhex(c.ukm)), reversed(c.engine)) << c.alg;
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(Vko, BothSidesAgreeAndTypesMix) {
  test::RandScope rnd;
  test::CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  // Both keys are made on one shared curve, since VKO needs the two sides to have the same
  // parameters.
  auto fresh = [&](int type) {
    test::KeyPtr k(ECGOST_new(c.get()));
    ECGOST_key_pair_generation(k.get());
    return wrap(type, std::move(k));
  };
  PkeyPtr a = fresh(271), b = fresh(388);
  const test::Bytes ukm = test::unhex("0102030405060708");
  const std::string ab = vko(a.get(), b.get(), ukm);
  ASSERT_NE(ab, "failed");
  // 388 hashes with Streebog-256, 271 with GOST R 34.11-94: the same point, other digests.
  const std::string ba = vko(b.get(), a.get(), ukm);
  ASSERT_NE(ba, "failed");
  EXPECT_NE(ab, ba);
  PkeyPtr a2 = fresh(271);
  // With the same type on both sides the digest is the same too, so swapping own key and peer must
  // give the same bytes.
  EXPECT_EQ(vko(a.get(), a2.get(), ukm), vko(a2.get(), a.get(), ukm));
}

TEST(Vko, Refusals) {
  test::RandScope rnd;
  test::CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_256_paramSetA()));
  auto fresh = [&](int type) {
    test::KeyPtr k(ECGOST_new(c.get()));
    ECGOST_key_pair_generation(k.get());
    return wrap(type, std::move(k));
  };
  // The third key is a complete pair on the same curve, so its type 181 is the only reason left
  // for the refusal.
  PkeyPtr a = fresh(388), b = fresh(388), ec181 = fresh(181);
  // Read as a little-endian number, the first UKM is 1, the smallest nonzero factor, and the
  // second is 0.
  unsigned char ukm[8] = {1}, zero[8] = {}, out[32];
  ERR_clear_error();
  EXPECT_EQ(CP_ECGOST_VKO(a.get(), b.get(), zero, out), 0);  // t = 0: the point at infinity
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_BN_LIB));
  ERR_clear_error();
  EXPECT_EQ(CP_ECGOST_VKO(nullptr, b.get(), ukm, out), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_INVALID_KEY));
  ERR_clear_error();
  EXPECT_EQ(CP_ECGOST_VKO(a.get(), b.get(), ukm, nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_INVALID_KEY));
  ERR_clear_error();
  EXPECT_EQ(CP_ECGOST_VKO(ec181.get(), b.get(), ukm, out), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_UNKNOWN_ALGORITHM));
  ERR_clear_error();
  // The keys share the curve but now name different hashes. Such a pair is refused with the same
  // reason as a null argument.
  b->key.ecgost->hash_nid = a->key.ecgost->hash_nid + 1;
  EXPECT_EQ(CP_ECGOST_VKO(a.get(), b.get(), ukm, out), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_INVALID_KEY));
  ERR_clear_error();
}

// RFC 7836 Appendix A.2 (VKO_GOSTR3410_2012_256 on the 512-bit paramSetA):
// the keys and the KEK are printed there as little-endian byte strings. A
// from d_A and B from d_B, UKM 1d80603c8544c727 (little-endian as read here):
// the toolkit's 32 bytes are the RFC's KEK reversed, from both sides.
TEST(Vko, Rfc7836ExampleReversed) {
  // Each private key is 64 bytes, written as two adjacent literals that the language joins into
  // one.
  const std::string dA_le =
      "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8"
      "c2db41cef22c90b102f2968404f9b9be6d47c79692d81826b32b8daca43cb667";
  const std::string dB_le =
      "48c859f7b6f11585887cc05ec6ef1390cfea739b1a18c0d4662293ef63b79e3b"
      "8014070b44918590b4b996acfea4edfbbbcccc8c06edd8bf5bda92a51392d0db";
  const std::string kek = "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221";
  const ECURVE_PARAMS* rec = ECGOST_get_gost3410_2012_512_paramSetA();
  // The published byte order is reversed for key_from_hex. The UKM below is passed as printed.
  PkeyPtr a = wrap(389, test::key_from_hex(rec, reversed(dA_le)));
  PkeyPtr b = wrap(389, test::key_from_hex(rec, reversed(dB_le)));
  ASSERT_TRUE(a && b);
  const test::Bytes ukm = test::unhex("1d80603c8544c727");
  // Each key serves once as the own key and once as the peer, so key_from_hex has to supply the
  // public point even when it gets only the private value.
  EXPECT_EQ(vko(a.get(), b.get(), ukm), reversed(kek));
  EXPECT_EQ(vko(b.get(), a.get(), ukm), reversed(kek));
}

}  // namespace
}  // namespace vorna
