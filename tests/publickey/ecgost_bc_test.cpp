// Signatures against Bouncy Castle's GOST R 34.10 signer on curves the GOST
// engine lacks (secp256r1, brainpoolP512r1). Bouncy Castle reads the digest
// little-endian: the RFC 7091 example fixes that order before the exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::KeyPtr;

// Exchanges signatures both ways with a Java helper run through the shell. bc_dir compiles that
// helper, and an empty result makes a test report the peer as missing, so each test checks it
// before calling bc. bc runs one helper command and hands back its printed answer. Curve, point,
// digest and signature travel as space-separated words whose order the helper relies on, and the
// digest is byte-reversed for the helper while this library gets it unreversed.
const char* kBcJar = "/usr/share/java/bcprov.jar";

// The helper program compiled once into a private directory; "" when the
// peer is missing.
const std::string& bc_dir() {
  // The static is initialised once per process, so a failed compile is remembered too and not
  // retried by later tests.
  static const std::string dir = [] {
    if (!test::command_works("javac -version") || !test::command_works((std::string("test -r ") + kBcJar).c_str()))
      return std::string();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array;
    // afterwards tmpl is the directory name.
    char tmpl[] = "/tmp/vorna_bc_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string();
    std::string cmd = std::string("javac -cp ") + kBcJar + " -d " + tmpl + " " VORNA_TEST_DATA "/../publickey/bc/BcEcgost.java";
    return test::command_works(cmd.c_str()) ? std::string(tmpl) : std::string();
  }();
  return dir;
}

std::string bc(const std::string& args) {
  // With stderr dropped, a helper that dies before printing yields an empty string, which equals
  // neither "ok" nor "bad".
  std::string cmd = "java -cp " + bc_dir() + ":" + kBcJar + " BcEcgost " + args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // A line longer than 511 characters arrives in several pieces, which the appending joins again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string curve_args(const ECURVE* c) {
  // Conversion to affine rewrites the point, so it is done on a copy and the curve's own G keeps
  // its form.
  test::PointPtr g(ECPOINT_dup(c->G));
  ECPOINT_to_affine(g.get());
  return test::bn_text(c->p) + " " + test::bn_text(c->a) + " " + test::bn_text(c->b) + " " + test::bn_text(c->q) +
         " " + test::bn_text(g->X) + " " + test::bn_text(g->Y);
}

std::string q_args(const ECGOST* k) {
  test::PointPtr q(ECPOINT_dup(k->Q));
  ECPOINT_to_affine(q.get());
  return test::bn_text(q->X) + " " + test::bn_text(q->Y);
}

Bytes reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

TEST(BouncyCastle, ReadsTheDigestLittleEndianOnTheRfc7091Example) {
  if (bc_dir().empty()) VORNA_PEER_MISSING("Bouncy Castle");
  test::CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetTest()));
  KeyPtr k = test::key_from_hex(ECGOST_get_gost3410_2012_512_paramSetTest(),
                                "BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2"
                                "827E2714A2636B7BFD18AADFC62967821FA18DD4");
  ASSERT_TRUE(k);
  // Most significant byte first: e begins 37 54 and ends 5B 8C, so the reversed form sent below
  // begins 8C 5B.
  const Bytes e = test::be_bytes(
      "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC"
      "6777D2972075B8C",
      64);
  const std::string rs =
      "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5C33"
      "17E19344E173AE36 "
      "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB9"
      "2A9853BDE73E5B4A";
  const std::string pre = "verify " + curve_args(c.get()) + " " + q_args(k.get()) + " ";
  EXPECT_EQ(bc(pre + test::hex(reversed(e)) + " " + rs), "ok");
  // The unreversed digest has to fail, which also shows that the helper does not answer "ok" to
  // everything.
  EXPECT_EQ(bc(pre + test::hex(e) + " " + rs), "bad");
}

class BcCurves : public ::testing::TestWithParam<test::NamedCurve> {};

TEST_P(BcCurves, OursVerifyThereAndTheirsHere) {
  if (bc_dir().empty()) VORNA_PEER_MISSING("Bouncy Castle");
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(GetParam().get()));
  KeyPtr k(ECGOST_new(c.get()));
  ASSERT_EQ(ECGOST_key_pair_generation(k.get()), 1);
  const int L = ecgost_order_len(c.get());
  Bytes h(static_cast<size_t>(L));
  ASSERT_EQ(::RAND_bytes(h.data(), L), 1);
  test::SigPtr sig(ECGOST_do_sign(h.data(), L, k.get()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(bc("verify " + curve_args(c.get()) + " " + q_args(k.get()) + " " + test::hex(reversed(h)) + " " +
               test::bn_text(sig->r) + " " + test::bn_text(sig->s)),
            "ok");
  // The key holds d masked, while the helper needs the plain scalar as text.
  test::BnPtr d(BN_unmask(k->d));
  std::istringstream theirs(bc("sign " + curve_args(c.get()) + " " + test::bn_text(d.get()) + " " +
                               test::hex(reversed(h))));
  std::string r, s;
  theirs >> r >> s;
  // Extraction splits at whitespace, so s stays empty if the helper printed fewer than two words;
  // stopping here keeps empty text out of bn_hex.
  ASSERT_FALSE(s.empty());
  // release gives up ownership to a plain struct without a destructor, hence the two BN_free calls
  // at the end.
  ECGOST_SIG bs{test::bn_hex(r).release(), test::bn_hex(s).release()};
  EXPECT_EQ(ECGOST_do_verify(h.data(), L, &bs, k.get()), 1);
  // One flipped digest bit must turn the same signature from accepted to refused.
  h[1] ^= 4;
  EXPECT_EQ(ECGOST_do_verify(h.data(), L, &bs, k.get()), 0);
  BN_free(bs.r);
  BN_free(bs.s);
  ERR_clear_error();
}

const test::NamedCurve kBcCurves[] = {{"secp256r1", ECGOST_get_secp256r1},
                                      {"brainpoolP512r1", ECGOST_get_brainpoolP512r1}};
INSTANTIATE_TEST_SUITE_P(Bc, BcCurves, ::testing::ValuesIn(kBcCurves),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
