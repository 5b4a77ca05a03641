// Signatures against the GOST engine: ours (CryptoPro form) verify with
// `openssl pkeyutl -engine gost -verify`, the engine's verify with ours. The
// engine reads a digest little-endian and writes s then r, so it is given the
// reversed digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::BnPtr;
using test::KeyPtr;

// Takes each parameter set through one round trip with the openssl command line. The engine makes
// a key pair, its text dump is parsed into a key of ours, and three random digests are signed on
// each side and checked on the other. Keys, digests and signatures cross over as files in a fresh
// temporary directory, so the steps must run in order: generate, export the public half, parse,
// then sign. A table supplies the rows, and one parameterised test body runs once for each.
struct EngineSet {
  const char* name;
  const char* alg;
  const char* paramset;
  const ECURVE_PARAMS* (*get)();
  int type;  // the CryptoPro signature type of the digest method
};

const EngineSet kSets[] = {
    {"gost2001_A", "gost2001", "A", ECGOST_get_cp256a, 273},
    {"gost2012_256_A", "gost2012_256", "A", ECGOST_get_cp256a, 394},
    {"gost2012_256_TCA", "gost2012_256", "TCA", ECGOST_get_gost3410_2012_256_paramSetA, 394},
    {"gost2012_512_A", "gost2012_512", "A", ECGOST_get_gost3410_2012_512_paramSetA, 395},
    {"gost2012_512_B", "gost2012_512", "B", ECGOST_get_gost3410_2012_512_paramSetB, 395},
    {"gost2012_512_C", "gost2012_512", "C", ECGOST_get_gost3410_2012_512_paramSetC, 395},
};

// Returns what the command printed, or an empty string if the pipe can't be opened. Standard error
// and the exit status are dropped, so a caller has to judge success by the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Returns the rest of the line after the first place the label occurs, without leading spaces: "X:
// 12AB" with the label "X:" gives "12AB". A missing label gives an empty string.
std::string field(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  size_t end = text.find('\n', at);
  // On a last line with no newline, end is npos and the count is far too large; substr then stops
  // at the end of the text.
  std::string v = text.substr(at, end - at);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

class EngineSignatures : public ::testing::TestWithParam<EngineSet> {};

TEST_P(EngineSignatures, OursVerifyThereAndTheirsHere) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const EngineSet& s = GetParam();
  test::RandScope rand;
  // mkdtemp writes the final name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vorna_ecgost_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string key = dir + "/k.pem", pub = dir + "/pub.pem";
  ASSERT_EQ(std::system(("openssl genpkey -engine gost -algorithm " + std::string(s.alg) + " -pkeyopt paramset:" +
                         s.paramset + " -out " + key + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("openssl pkey -engine gost -in " + key + " -pubout -out " + pub + " >/dev/null 2>&1").c_str()),
            0);
  const std::string text = run("openssl pkey -engine gost -in " + key + " -text -noout");
  KeyPtr k = test::key_from_hex(s.get(), field(text, "Private key:"));
  ASSERT_TRUE(k);
  BnPtr x = test::bn_hex(field(text, "X:")), y = test::bn_hex(field(text, "Y:"));
  // Proves the dump was read correctly and the row names the right curve: the point of our key
  // must equal the one the engine printed. A mismatch stops the row before any signature is tried.
  ASSERT_EQ(test::affine_text(k->Q), test::bn_text(x.get()) + "," + test::bn_text(y.get()));

  const int L = ecgost_order_len(k->curve);
  for (int round = 0; round < 3; round++) {
    Bytes h(static_cast<size_t>(L));
    ASSERT_EQ(::RAND_bytes(h.data(), L), 1);
    Bytes rev(h.rbegin(), h.rend());
    write_file(dir + "/h.rev", rev);
    Bytes sig(static_cast<size_t>(2 * L));
    unsigned int n = 0;
    ASSERT_EQ(ECGOST_sign(s.type, k.get(), h.data(), L, sig.data(), &n), 1);
    write_file(dir + "/sig", sig);
    // run gives no exit status, so the message on standard output decides.
    EXPECT_NE(run("openssl pkeyutl -engine gost -verify -pubin -inkey " + pub + " -sigfile " + dir + "/sig -in " +
                  dir + "/h.rev")
                  .find("Signature Verified Successfully"),
              std::string::npos)
        << s.name;
    ASSERT_EQ(std::system(("openssl pkeyutl -engine gost -sign -inkey " + key + " -in " + dir + "/h.rev -out " + dir +
                           "/sig2 >/dev/null 2>&1")
                              .c_str()),
              0);
    Bytes theirs = read_file(dir + "/sig2");
    ASSERT_EQ(theirs.size(), static_cast<size_t>(2 * L));
    EXPECT_EQ(ECGOST_verify(s.type, k.get(), h.data(), L, theirs.data(), 2 * L), 1) << s.name;
    // With the top bit of the first digest byte flipped, the signature accepted just above must be
    // refused.
    h[0] ^= 0x80;
    EXPECT_EQ(ECGOST_verify(s.type, k.get(), h.data(), L, theirs.data(), 2 * L), 0) << s.name;
  }
  std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineSignatures, ::testing::ValuesIn(kSets),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
