// Keys written by the context against the openssl command: plain PKCS#8 of
// the GOST keys through the GOST engine, DES-EDE3/SHA-1 PKCS#8 and
// traditional RSA PEM through stock openssl; openssl-made keys read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/err.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Buf;
using test::Bytes;
using test::PkeyRec;

void put_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

class PkeyPeer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::temp_dir("peer"); }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ERR_clear_error();
  }
  std::string dir_;
};

// The engine parses our plain PKCS#8 and derives the same public key.
TEST_F(PkeyPeer, EngineReadsPlainPkcs8OfGostKeys) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  test::RandScope rnd;
  for (int type : {271, 388, 389}) {
    PkeyRec k(PKEY_generate(type, 0, nullptr, nullptr));
    ASSERT_NE(k, nullptr);
    Buf der(PKEY_get(k.get(), 1, 0, nullptr, nullptr, 0));
    ASSERT_NE(der, nullptr);
    put_file(dir_ + "/k.der", test::bytes_of(der.get()));
    ASSERT_TRUE(run("openssl pkey -engine gost -inform DER -in " + dir_ + "/k.der -pubout -outform DER -out " + dir_ +
                    "/pub.der"))
        << type;
    EXPECT_EQ(test::file_bytes(dir_ + "/pub.der"), test::spki_of(k->key)) << type;
  }
}

// Engine-made keys (private key as an INTEGER) read, and their signatures
// verify with the engine against the engine's SubjectPublicKeyInfo.
TEST_F(PkeyPeer, EngineKeysReadAndTheirSignaturesVerify) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  test::RandScope rnd;
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/pkcs8_engine.txt");
  std::string alg, set, engine_p8, integer_p8, spki;
  int done = 0;
  put_file(dir_ + "/msg", Bytes{'a', 'b', 'c'});
  while (f >> alg) {
    if (alg[0] == '#') {
      std::getline(f, alg);
      continue;
    }
    f >> set >> engine_p8 >> integer_p8 >> spki;
    if (set != "A") continue;
    const Bytes p8 = test::unhex(integer_p8);
    PkeyRec k(PKEY_read(p8.data(), static_cast<int>(p8.size()), nullptr, nullptr, 0));
    ASSERT_NE(k, nullptr) << alg;
    EXPECT_EQ(test::spki_of(k->key), test::unhex(spki)) << alg;
    EVP_MD_CTX ctx;
    ASSERT_EQ(EVP_DigestInit(&ctx, test::sign_md(k->type)), 1);
    EVP_DigestUpdate(&ctx, "abc", 3);
    unsigned char sig[128];
    unsigned int len = 0;
    ASSERT_EQ(EVP_SignFinal(&ctx, sig, &len, k->key), 1);
    EVP_MD_CTX_cleanup(&ctx);
    put_file(dir_ + "/sig", Bytes(sig, sig + len));
    put_file(dir_ + "/pub.der", test::unhex(spki));
    ASSERT_TRUE(run("openssl pkey -engine gost -pubin -inform DER -in " + dir_ + "/pub.der -out " + dir_ + "/pub.pem"));
    const char* md = k->type == 271 ? "-md_gost94" : k->type == 388 ? "-md_gost12_256" : "-md_gost12_512";
    EXPECT_TRUE(run(std::string("openssl dgst -engine gost ") + md + " -verify " + dir_ + "/pub.pem -signature " +
                    dir_ + "/sig " + dir_ + "/msg >/dev/null"))
        << alg;
    ++done;
  }
  EXPECT_EQ(done, 3);
}

// Stock openssl decrypts our DES-EDE3-CBC/SHA-1 PKCS#8 to our plain bytes.
TEST_F(PkeyPeer, StockOpensslDecryptsDesEde3Pkcs8) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::RandScope rnd;
  const Bytes rsa = test::data_file("evp_pkey_rsa.der");
  const Bytes dsa = test::data_file("evp_pkey_dsa.der");
  PkeyRec keys[] = {PkeyRec(PKEY_generate(388, 0, nullptr, nullptr)),
                    PkeyRec(PKEY_read(rsa.data(), static_cast<int>(rsa.size()), nullptr, nullptr, 0)),
                    PkeyRec(PKEY_read(dsa.data(), static_cast<int>(dsa.size()), nullptr, nullptr, 0))};
  const unsigned char pass[] = "pw-42";
  for (auto& k : keys) {
    ASSERT_NE(k, nullptr);
    Buf plain(PKEY_get(k.get(), 1, 0, nullptr, nullptr, 0));
    Buf enc(PKEY_get(k.get(), 1, 0, nullptr, pass, 5));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(enc, nullptr);
    put_file(dir_ + "/enc.der", test::bytes_of(enc.get()));
    ASSERT_TRUE(run("openssl asn1parse -inform DER -in " + dir_ + "/enc.der | grep -q des-ede3-cbc")) << k->type;
    // The engine is loaded for the 2012 key only; the PBES2 decryption is stock.
    const std::string eng = k->type == 388 ? " -engine gost" : "";
    ASSERT_TRUE(run("openssl pkey" + eng + " -inform DER -in " + dir_ + "/enc.der -passin pass:pw-42 -pubout -outform DER -out " +
                    dir_ + "/pub.der"))
        << k->type;
    EXPECT_EQ(test::file_bytes(dir_ + "/pub.der"), test::spki_of(k->key)) << k->type;
    if (k->type != 388) {
      // Stock openssl's traditional output equals ours.
      ASSERT_TRUE(run("openssl pkcs8 -inform DER -in " + dir_ + "/enc.der -passin pass:pw-42 -traditional -outform DER -out " +
                      dir_ + "/trad.der"));
      Buf trad(PKEY_get(k.get(), 1, 1, nullptr, nullptr, 0));
      ASSERT_NE(trad, nullptr);
      EXPECT_EQ(test::file_bytes(dir_ + "/trad.der"), test::bytes_of(trad.get())) << k->type;
    }
  }
}

// openssl genrsa and gendsa keys, plain and under -des3, read as 19 and 116.
// gendsa -des3 itself writes PBES2 with the hmacWithSHA256 PRF, which the
// PBES2 reader does not take; its traditional -des3 form is read instead.
TEST_F(PkeyPeer, OpensslTraditionalPemKeysRead) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const std::string d = dir_;
  ASSERT_TRUE(run("openssl genrsa -traditional -out " + d + "/rsa.pem 1024"));
  ASSERT_TRUE(run("openssl genrsa -traditional -des3 -passout pass:secret12 -out " + d + "/rsa_des3.pem 1024"));
  ASSERT_TRUE(run("openssl gendsa -out " + d + "/dsa.pem " + VORNA_TEST_DATA + "/dsa1024_160.pem"));
  ASSERT_TRUE(run("openssl gendsa -des3 -passout pass:secret12 -out " + d + "/dsa_des3.pem " + VORNA_TEST_DATA +
                  "/dsa1024_160.pem"));
  ASSERT_TRUE(run("openssl genrsa -out " + d + "/rsa_p8.pem 1024"));
  ASSERT_TRUE(run("openssl pkey -in " + d + "/dsa.pem -traditional -out " + d + "/dsa_trad.pem"));
  ASSERT_TRUE(run("openssl pkey -in " + d + "/dsa_des3.pem -passin pass:secret12 -traditional -des3 -passout "
                  "pass:secret12 -out " + d + "/dsa_trad_des3.pem"));
  const unsigned char pass[] = "secret12";
  struct Case {
    const char* file;
    int type;
  } cases[] = {{"rsa.pem", 19},      {"rsa_des3.pem", 19},      {"rsa_p8.pem", 19},       {"dsa.pem", 116},
               {"dsa_trad.pem", 116}, {"dsa_trad_des3.pem", 116}};
  test::RandScope rnd;
  for (const auto& c : cases) {
    const Bytes b = test::file_bytes(d + "/" + c.file);
    PkeyRec k(PKEY_read(b.data(), static_cast<int>(b.size()), nullptr, pass, 8));
    ASSERT_NE(k, nullptr) << c.file;
    EXPECT_EQ(k->type, c.type) << c.file;
    EXPECT_EQ(PKEY_algorithm(b.data(), static_cast<int>(b.size()), pass, 8), c.type == 19 ? 6 : 116);
  }
}

// Our encrypted traditional RSA PEM opens with stock openssl.
TEST_F(PkeyPeer, OurEncryptedRsaPemOpensWithOpenssl) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::RandScope rnd;
  const Bytes rsa = test::data_file("evp_pkey_rsa.der");
  PkeyRec k(PKEY_read(rsa.data(), static_cast<int>(rsa.size()), nullptr, nullptr, 0));
  ASSERT_NE(k, nullptr);
  const unsigned char pass[] = "secret12";
  Buf pem(PKEY_get(k.get(), 2, 1, nullptr, pass, 8));
  ASSERT_NE(pem, nullptr);
  const std::string text(reinterpret_cast<char*>(pem->data), static_cast<size_t>(pem->length));
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(text.find("DES-EDE3-CBC"), std::string::npos);
  put_file(dir_ + "/k.pem", test::bytes_of(pem.get()));
  ASSERT_TRUE(run("openssl rsa -in " + dir_ + "/k.pem -passin pass:secret12 -traditional -outform DER -out " + dir_ +
                  "/k.der"));
  EXPECT_EQ(test::file_bytes(dir_ + "/k.der"), rsa);
}

}  // namespace
}  // namespace vorna
