// SubjectPublicKeyInfo and PKCS#8 conversion against the GOST engine's keys
// of every parameter set both know, and RSA and DSA against the openssl
// command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/r3410_asn1.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/publickey/pkcs8_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using namespace test::pkcs8;  // owning pointers and the record helpers

// One key of the engine in three encodings: its own PKCS#8 with the private value as bare
// little-endian octets, the same key with the value as an INTEGER, and its SubjectPublicKeyInfo.
// The tests convert from one and compare with the others.
struct EngineKey {
  std::string alg, set;
  Bytes engine_p8, integer_p8, spki;
};

void PrintTo(const EngineKey& k, std::ostream* os) { *os << k.alg << ' ' << k.set; }

// Skips blank lines and # comments. An unreadable file gives an empty list and no error, so a
// caller that loops over the result should check its size.
std::vector<EngineKey> engine_keys(const char* file = VORNA_TEST_DATA "/pkcs8_engine.txt") {
  std::vector<EngineKey> out;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    EngineKey k;
    std::string a, b, c;
    s >> k.alg >> k.set >> a >> b >> c;
    k.engine_p8 = test::unhex(a);
    k.integer_p8 = test::unhex(b);
    k.spki = test::unhex(c);
    out.push_back(k);
  }
  return out;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs "openssl ARGS -in IN -out OUT" on bytes; the output, empty on failure.
Bytes openssl_on(const std::string& args, const Bytes& in) {
  // mkstemp writes the final name over the Xs, so these must be writable arrays and not pointers
  // to literals.
  char tin[] = "/tmp/vorna_p8_inXXXXXX";
  char tout[] = "/tmp/vorna_p8_outXXXXXX";
  const int a = mkstemp(tin), b = mkstemp(tout);
  if (a < 0 || b < 0) return {};
  // The names are what is needed; the files are opened again by path, by write_file and by the
  // command.
  close(a);
  close(b);
  write_file(tin, in);
  const std::string cmd = "openssl " + args + " -in " + tin + " -out " + tout + " 2>/dev/null";
  // The output is read when the command exits with 0. A failure gives empty bytes, which callers
  // tell apart by comparing or asserting.
  Bytes out = std::system(cmd.c_str()) == 0 ? read_file(tout) : Bytes{};
  std::remove(tin);
  std::remove(tout);
  return out;
}

class EngineKeys : public ::testing::TestWithParam<EngineKey> {};

TEST_P(EngineKeys, SubjectPublicKeyInfoDecodesOnceAndWritesTheEnginesBytes) {
  const EngineKey& k = GetParam();
  SpkiPtr spki = spki_of(k.spki);
  ASSERT_TRUE(spki);
  EVP_PKEY* key = X509_PUBKEY_get(spki.get());
  ASSERT_NE(key, nullptr) << test::codes().size();
  KeyPtr hold(key);
  // One reference belongs to the record's cache and one to this caller, held by hold. The second
  // call adds a third to the same key instead of decoding again, and that one is returned by hand.
  EXPECT_EQ(key->references, 2);
  EXPECT_EQ(key->save_parameters, 1);
  EVP_PKEY* again = X509_PUBKEY_get(spki.get());
  EXPECT_EQ(again, key);
  EXPECT_EQ(key->references, 3);
  EVP_PKEY_free(again);
  EXPECT_EQ(spki_der_of(key), k.spki);
}

TEST_P(EngineKeys, Pkcs8GivesTheEnginesKeyAndTheEngineReadsOurs) {
  const EngineKey& k = GetParam();
  P8Ptr in = p8_of(k.integer_p8);
  ASSERT_TRUE(in);
  KeyPtr key(EVP_PKCS82PKEY(in.get()));
  ASSERT_TRUE(key) << test::codes().size();
  EXPECT_EQ(key->read_form, 3);
  EXPECT_EQ(spki_der_of(key.get()), k.spki);

  P8Ptr out(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->broken, PKCS8_OK);
  // The algorithm and the key value are compared one by one and not the whole record, so a
  // difference in attributes does not count here.
  EXPECT_EQ(der_of(i2d_X509_ALGOR, out->pkeyalg), der_of(i2d_X509_ALGOR, in->pkeyalg));
  EXPECT_EQ(der_of(i2d_ASN1_TYPE, out->pkey), der_of(i2d_ASN1_TYPE, in->pkey));
  const Bytes ours = der_of(i2d_PKCS8_PRIV_KEY_INFO, out.get());
  // Ours reads back to the same key.
  P8Ptr back = p8_of(ours);
  ASSERT_TRUE(back);
  KeyPtr again(EVP_PKCS82PKEY(back.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(spki_der_of(again.get()), k.spki);

  // Comes last so that the comparisons above run on machines without the engine too.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  EXPECT_EQ(openssl_on("pkey -engine gost -inform DER -outform DER", ours), k.engine_p8);
}

// The engine's bare little-endian private value reads for GOST R 34.10-2012
// keys (what we write stays the INTEGER); for 2001 keys it is no INTEGER.
TEST_P(EngineKeys, TheEnginesLittleEndianOctetsReadFor2012Keys) {
  const EngineKey& k = GetParam();
  P8Ptr in = p8_of(k.engine_p8);
  ASSERT_TRUE(in);
  ERR_clear_error();
  KeyPtr key(EVP_PKCS82PKEY(in.get()));
  // For this algorithm the bare octets must be refused, and the last queued entry has to be the
  // decode error.
  if (k.alg == "gost2001") {
    EXPECT_EQ(key, nullptr);
    const auto c = test::codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), test::Code(ERR_LIB_EVP, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR));
    return;
  }
  ASSERT_TRUE(key) << test::codes().size();
  EXPECT_EQ(spki_der_of(key.get()), k.spki);
  P8Ptr out(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(out);
  P8Ptr want = p8_of(k.integer_p8);
  // Input in the octet form is not echoed: the writer produces the same INTEGER as the table's
  // other record.
  EXPECT_EQ(der_of(i2d_ASN1_TYPE, out->pkey), der_of(i2d_ASN1_TYPE, want->pkey));

  // A value of another length is still refused.
  const size_t raw = k.alg == "gost2012_512" ? 64 : 32;
  // Shortens the private value by one byte and keeps the record well formed. The value ends the
  // record, so with 32 bytes its 04 tag is 34 from the end and its length byte 33 from the end;
  // the two asserts confirm this layout.
  Bytes cut = k.engine_p8;
  ASSERT_EQ(cut[cut.size() - raw - 2], 0x04);
  ASSERT_EQ(cut[cut.size() - raw - 1], raw);
  cut[1] -= 1;  // the outer and the OCTET STRING's one-byte lengths
  // Has to come before pop_back, since the index is counted from the current size.
  cut[cut.size() - raw - 1] -= 1;
  cut.pop_back();
  P8Ptr bad = p8_of(cut);
  ASSERT_TRUE(bad);
  // The record parsed, so this refusal is about the value's length, 31 or 63 bytes, and not about
  // broken DER.
  EXPECT_EQ(EVP_PKCS82PKEY(bad.get()), nullptr);
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Sets, EngineKeys, ::testing::ValuesIn(engine_keys()),
                         [](const ::testing::TestParamInfo<EngineKey>& i) { return i.param.alg + "_" + i.param.set; });

// The TC 26 256-bit sets B, C and D have no NID here: both directions fail
// with their entries and cache nothing.
TEST(EngineKeysTc26, SetsWithoutANidFailCleanly) {
  const std::vector<EngineKey> keys = engine_keys(VORNA_TEST_DATA "/pkcs8_engine_tc26.txt");
  // Without this count an unreadable file would leave the loop empty and the test would pass
  // unchecked.
  ASSERT_EQ(keys.size(), 3u);
  for (const EngineKey& k : keys) {
    SpkiPtr spki = spki_of(k.spki);
    ASSERT_TRUE(spki) << k.set;
    ERR_clear_error();
    EXPECT_EQ(X509_PUBKEY_get(spki.get()), nullptr) << k.set;
    // A failed conversion must leave no half-built key in the cache.
    EXPECT_EQ(spki->pkey, nullptr);
    auto c = test::codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), test::Code(11, X509_F_X509_PUBKEY_GET, ERR_R_INTERNAL_ERROR)) << k.set;
    P8Ptr p8 = p8_of(k.integer_p8);
    ASSERT_TRUE(p8);
    EXPECT_EQ(EVP_PKCS82PKEY(p8.get()), nullptr) << k.set;
    c = test::codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), test::Code(ERR_LIB_EVP, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)) << k.set;
  }
}

// ---- GOST R 34.10-94 against Bouncy Castle ----

Bytes tlv(int tag, const Bytes& c) {
  // Content may be at most 255 bytes, as one length byte is written: 32 gives 20, and 200 gives 81
  // c8.
  Bytes out{static_cast<unsigned char>(tag)};
  if (c.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(c.size()));
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(R3410Bc, CryptoProKeysRoundTripAndTheirPrivateValuesGiveThem) {
  std::ifstream f(VORNA_TEST_DATA "/r3410_bc.txt");
  std::string line;
  int seen = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string set, spki_hex, x_hex;
    s >> set >> spki_hex >> x_hex;
    const Bytes spki_der = test::unhex(spki_hex);
    SpkiPtr spki = spki_of(spki_der);
    ASSERT_TRUE(spki) << set;
    KeyPtr pub(X509_PUBKEY_get(spki.get()));
    ASSERT_TRUE(pub) << set << " " << test::codes().size();
    EXPECT_EQ(pub->type, 272);
    EXPECT_EQ(spki_der_of(pub.get()), spki_der) << set;
    // A PKCS#8 record of x under the same parameters gives the same key.
    if (x_hex.size() % 2) x_hex = "0" + x_hex;
    Bytes x = test::unhex(x_hex);
    // A first byte of 80 or more would make the INTEGER negative, so a 00 goes in front: f3
    // becomes 00 f3.
    if (x[0] & 0x80) x.insert(x.begin(), 0);
    // Builds version 0, the algorithm identifier copied from the public record, and an OCTET
    // STRING around INTEGER x. There is no attribute, so the public value compared below has to be
    // computed from x.
    const Bytes p8_der = tlv(0x30, [&] {
      Bytes b{0x02, 0x01, 0x00};
      const Bytes alg = der_of(i2d_X509_ALGOR, spki->algor);
      b.insert(b.end(), alg.begin(), alg.end());
      const Bytes key = tlv(0x04, tlv(0x02, x));
      b.insert(b.end(), key.begin(), key.end());
      return b;
    }());
    P8Ptr p8 = p8_of(p8_der);
    ASSERT_TRUE(p8) << set;
    KeyPtr priv(EVP_PKCS82PKEY(p8.get()));
    ASSERT_TRUE(priv) << set << " " << test::codes().size();
    EXPECT_EQ(spki_der_of(priv.get()), spki_der) << set;
    ++seen;
  }
  // Guards against an unreadable file, for which the loop would check nothing.
  EXPECT_EQ(seen, 3);
}

// ---- RSA and DSA against the openssl command ----

KeyPtr raw_key(int type, const std::string& file) {
  const Bytes der = read_file(std::string(VORNA_TEST_DATA "/") + file);
  // A separate pointer, because the decoder advances it past what it reads.
  const unsigned char* p = der.data();
  return KeyPtr(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

TEST(Pkcs8Classic, RsaEqualsOpensslsPkcs8AndReadsBack) {
  KeyPtr key = raw_key(6, "evp_pkey_rsa.der");
  ASSERT_TRUE(key);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  // With no attribute added, the whole record can be compared byte for byte with openssl's.
  EXPECT_EQ(p8->attributes, nullptr);
  const Bytes expected = read_file(VORNA_TEST_DATA "/evp_pkey_rsa_p8.der");
  EXPECT_EQ(der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get()), expected);
  // The reader takes RSA's own SEQUENCE (not two INTEGERs) to the RSA codec.
  P8Ptr in = p8_of(expected);
  ASSERT_TRUE(in);
  KeyPtr back(EVP_PKCS82PKEY(in.get()));
  ASSERT_TRUE(back) << test::codes().size();
  EXPECT_EQ(back->type, 6);
  EXPECT_EQ(::BN_cmp(::RSA_get0_d(back->key.rsa), ::RSA_get0_d(key->key.rsa)), 0);
  EXPECT_EQ(::BN_cmp(::RSA_get0_n(back->key.rsa), ::RSA_get0_n(key->key.rsa)), 0);
}

TEST(Pkcs8Classic, DsaIsReadByOpensslAndOpensslsPkcs8ReadsBack) {
  KeyPtr key = raw_key(116, "evp_pkey_dsa.der");
  ASSERT_TRUE(key);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  const Bytes ours = der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  // The ASSERTs in this lambda leave the lambda alone; the test goes on after one of them fails.
  auto same_key = [&](const Bytes& der) {
    P8Ptr in = p8_of(der);
    ASSERT_TRUE(in);
    KeyPtr k(EVP_PKCS82PKEY(in.get()));
    ASSERT_TRUE(k) << test::codes().size();
    EXPECT_EQ(::BN_cmp(::DSA_get0_priv_key(k->key.dsa), ::DSA_get0_priv_key(key->key.dsa)), 0);
    EXPECT_EQ(::BN_cmp(::DSA_get0_pub_key(k->key.dsa), ::DSA_get0_pub_key(key->key.dsa)), 0);
    EXPECT_EQ(::BN_cmp(::DSA_get0_p(k->key.dsa), ::DSA_get0_p(key->key.dsa)), 0);
  };
  // Runs before the check for the command, so our own round trip is tested without it.
  same_key(ours);
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  const Bytes theirs = openssl_on("pkcs8 -topk8 -nocrypt -inform DER -outform DER",
                                  read_file(VORNA_TEST_DATA "/evp_pkey_dsa.der"));
  ASSERT_FALSE(theirs.empty());
  // openssl reads ours: as the raw key it was made from, and as its own
  // PKCS#8 of the same key.
  EXPECT_EQ(openssl_on("pkey -inform DER -outform DER", ours), read_file(VORNA_TEST_DATA "/evp_pkey_dsa.der"));
  // openssl rewrites our record and the raw key to the same bytes, which shows that it reads the
  // same key from both without requiring our encoding to equal its own.
  EXPECT_EQ(openssl_on("pkcs8 -topk8 -nocrypt -inform DER -outform DER", ours), theirs);
  same_key(theirs);
}

}  // namespace
}  // namespace vorna
