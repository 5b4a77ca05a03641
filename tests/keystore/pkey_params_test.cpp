// Domain-parameter records: the readers by type and mode, the encodings,
// the defaults, generation, parameters of keys and certificates; and the
// signing key of the older PSE layout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "certmodel/x509.hpp"
#include "core/err.hpp"
#include "keystore/pkey_params.hpp"
#include "keystore/pse30.hpp"
#include "keystore/pse_mkey.hpp"
#include "keystore/pse_rand.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using test::Buf;
using test::Bytes;
using test::Code;
using test::codes;
using test::PkeyRec;
using ParamsPtr = test::Ptr<PKEY_PARAMS, PKEY_PARAMS_free>;

TEST(PkeyParams, PemEcGostParametersReadAs181WithAnEmptyQueue) {
  ERR_clear_error();
  ParamsPtr def(PKEY_PARAMS_default(181));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->key->key.ecgost->param_form, 1);
  Buf pem(PKEY_PARAMS_get(def.get(), 2));
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pem->data)).rfind("-----BEGIN ECGOST PARAMETERS-----", 0), 0u);
  ParamsPtr back(PKEY_PARAMS_read(pem->data, pem->length));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, 181);
  EXPECT_EQ(back->bits, def->bits);
  EXPECT_EQ(back->bits, BN_num_bits(def->key->key.ecgost->curve->p));
  EXPECT_TRUE(codes().empty());
}

TEST(PkeyParams, TextFormPrintsEachKind) {
  for (int type : {116, 181}) {
    ParamsPtr p(PKEY_PARAMS_default(type));
    ASSERT_NE(p, nullptr);
    Buf text(PKEY_PARAMS_get(p.get(), 5));
    ASSERT_NE(text, nullptr) << type;
    EXPECT_GT(text->length, 0);
  }
  EXPECT_TRUE(codes().empty());
}

TEST(PkeyParams, DsaDerReadsWithType116) {
  const Bytes der = test::data_file("dsa1024_160.der");
  ParamsPtr p(PKEY_PARAMS_read_buffer(116, 1, der.data(), static_cast<int>(der.size()), 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, 116);
  EXPECT_EQ(p->bits, 1024);
  Buf out(PKEY_PARAMS_get(p.get(), 1));
  EXPECT_EQ(test::bytes_of(out.get()), der);
  ParamsPtr def(PKEY_PARAMS_default(116));
  Buf def_der(PKEY_PARAMS_get(def.get(), 0));
  EXPECT_EQ(test::bytes_of(def_der.get()), der);  // the built-in group is this file's
  EXPECT_TRUE(codes().empty());
}

TEST(PkeyParams, ModesAndTypesAreChecked) {
  const Bytes der = test::data_file("dsa1024_160.der");
  const int n = static_cast<int>(der.size());
  ERR_clear_error();
  EXPECT_EQ(PKEY_PARAMS_read_buffer(116, 3, der.data(), n, 0), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 123, 102}}));
  EXPECT_EQ(PKEY_PARAMS_read_buffer(19, 0, der.data(), n, 0), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 127, 103}}));
  EXPECT_EQ(DSA_PARAMS_read_buffer(0, nullptr, 0, 0), nullptr);
  EXPECT_TRUE(codes().empty());
  const unsigned char junk[] = {1, 2, 3};
  EXPECT_EQ(PKEY_PARAMS_read(junk, 3), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 127, 103}}));
  EXPECT_EQ(PKEY_PARAMS_read_buffer(116, 2, der.data(), n, 0), nullptr);  // DER is not PEM
  ERR_clear_error();
  EXPECT_EQ(PKEY_PARAMS_default(177), nullptr);
  EXPECT_EQ(PKEY_PARAMS_generate(181, 256, nullptr), nullptr);
  EXPECT_EQ(PKEY_PARAMS_get(nullptr, 1), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 117, 103}, {66, 129, 103}, {66, 127, 12}}));
}

TEST(PkeyParams, GeneratedDsaParametersPassOpensslCheckAndMakeKeys) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  ParamsPtr p(PKEY_PARAMS_generate(116, 1024, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->bits, 1024);
  Buf pem(PKEY_PARAMS_get(p.get(), 2));
  ASSERT_NE(pem, nullptr);
  const std::string dir = test::temp_dir("params");
  {
    std::ofstream f(dir + "/p.pem", std::ios::binary);
    f.write(reinterpret_cast<char*>(pem->data), pem->length);
  }
  EXPECT_TRUE(test::command_works(("openssl pkeyparam -in " + dir + "/p.pem -check").c_str()));
  test::RandScope rnd;
  PkeyRec k(PKEY_generate_by_params(p.get()));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 116);
  EXPECT_EQ(::BN_cmp(::DSA_get0_p(k->key->key.dsa), ::DSA_get0_p(p->key->key.dsa)), 0);
  fs::remove_all(dir);
}

// A key on a named curve gives parameters written out explicitly, which read
// back as the same curve; a key generated on them lands on that curve.
TEST(PkeyParams, KeyParametersAreWrittenExplicitly) {
  test::RandScope rnd;
  PkeyRec k(PKEY_generate(181, 0, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  k->key->key.ecgost->param_form = 0;
  ParamsPtr p(PKEY_PARAMS_from_PKEY(k.get()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, 181);
  Buf der(PKEY_PARAMS_get(p.get(), 1));
  ASSERT_NE(der, nullptr);
  Bytes expl(static_cast<size_t>(i2d_ECGOSTparams_explicit(k->key->key.ecgost, nullptr)));
  unsigned char* w = expl.data();
  i2d_ECGOSTparams_explicit(k->key->key.ecgost, &w);
  EXPECT_EQ(test::bytes_of(der.get()), expl);
  ParamsPtr back(PKEY_PARAMS_read_buffer(181, 1, der->data, der->length, 0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ECURVE_cmp(back->key->key.ecgost->curve, k->key->key.ecgost->curve), 0);
  PkeyRec on(PKEY_generate_by_params(back.get()));
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->type, 181);
  EXPECT_EQ(ECURVE_cmp(on->key->key.ecgost->curve, k->key->key.ecgost->curve), 0);
  PkeyRec gost(PKEY_generate(388, 0, nullptr, nullptr));
  ERR_clear_error();
  EXPECT_EQ(PKEY_PARAMS_from_PKEY(gost.get()), nullptr);
  EXPECT_EQ(PKEY_PARAMS_from_PKEY(nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 117, 103}, {66, 117, 12}}));
}

TEST(PkeyParams, CertificateKeyTypesOtherThanTheThreeAreRefused) {
  const Bytes der = test::data_file("certs/eersa.der");
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  CERT* cert = CERT_split(x, -1);
  X509_free(x);
  ASSERT_NE(cert, nullptr);
  ERR_clear_error();
  EXPECT_EQ(PKEY_PARAMS_from_CERT(cert), nullptr);
  EXPECT_EQ(PKEY_PARAMS_from_CERT(nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 117, 103}, {66, 117, 12}}));
  CERT_free(cert);
}

TEST(PkeyParams, SplitsCarryTypeAndBitsOnly) {
  ParamsPtr def(PKEY_PARAMS_default(116));
  ParamsPtr s(DSA_split(def->key->key.dsa));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, 116);
  EXPECT_EQ(s->bits, 1024);
  EXPECT_EQ(s->key, nullptr);
  test::EvpPtr gp(GOSTS_GetParameters());
  ASSERT_NE(gp, nullptr);
  EXPECT_EQ(gp->type, 177);
  EXPECT_EQ(gp->save_parameters, 1);
  ParamsPtr r(R3410_split(gp->key.gosts));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 177);
  EXPECT_EQ(r->bits, 1024);
  EXPECT_EQ(R3410_split(nullptr), nullptr);
  EXPECT_EQ(ECGOST_split(nullptr), nullptr);
}

// The engine-built directory of the older layout.
class LegacyKey : public ::testing::Test {
 protected:
  void SetUp() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    dir_ = test::temp_dir("legacy");
    fs::remove_all(dir_);
    fs::copy(std::string(VORNA_TEST_DATA) + "/pse_legacy", dir_, fs::copy_options::recursive);
    std::ifstream f(dir_ + "/vectors.txt");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("y=", 0) == 0) y_ = test::unhex(line.substr(2));
    fs::remove(dir_ + "/vectors.txt");
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    fs::remove_all(dir_);
    ERR_clear_error();
  }
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> m;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) m[e.path().string()] = test::file_bytes(e.path().string());
    return m;
  }
  std::string dir_;
  Bytes y_;
};

TEST_F(LegacyKey, GetPkeyExGivesTheScriptsKey) {
  PkeyRec k(GOSTS_get_pkey_ex(dir_.c_str(), nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 177);
  EXPECT_EQ(k->bits, 1024);
  EXPECT_EQ(k->key->read_form, 5);
  EXPECT_EQ(k->fingerprint->length, 32);
  Bytes y(128);
  ASSERT_TRUE(BN_bn2bin_n(k->key->key.gosts->y, y.data(), 128));
  EXPECT_EQ(y, y_);
  EXPECT_NE(R3410_get_pse(k->key->key.gosts), nullptr);
}

TEST_F(LegacyKey, GivenBytesLeaveTheFilesUntouched) {
  PSE* pse = HVXLIB_init_ex(dir_.c_str(), nullptr);
  ASSERT_NE(pse, nullptr);
  unsigned char rec[PSE30_KEY_FILE_SIZE];
  ASSERT_EQ(PSE_read_sec_sgn_old(pse, rec), 1);
  fs::rename(dir_ + "/DB/SIGN/sec_sgn.key", dir_ + "/sec_sgn.moved");  // a read of the file would fail
  const auto before = snapshot();
  test::EvpPtr k(GOSTS_GetPrivateKey(pse, rec));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 177);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(GOSTS_get_pkey(pse), nullptr);  // without bytes the file is read
  ERR_clear_error();
  fs::rename(dir_ + "/sec_sgn.moved", dir_ + "/DB/SIGN/sec_sgn.key");
  PkeyRec rec2(GOSTS_get_pkey(pse));
  ASSERT_NE(rec2, nullptr);
  EXPECT_EQ(rec2->type, 177);
  PSE_close(pse);
}

}  // namespace
}  // namespace vorna
