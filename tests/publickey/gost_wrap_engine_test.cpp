// The CryptoPro key wrap (mode 1) inside the GOST engine's enveloped
// messages (tests/data/cms_gost_engine.txt): the EC VKO of the recipient's
// key and the ephemeral key gives the KEK, CP_GOST_unwrap the CEK, GOST
// 28147-89 CFB the content.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gost_wrap.hpp"
#include "tests/publickey/ecgost_test_util.hpp"

namespace vorna {
namespace {

using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

struct Envelope {
  std::string alg, ps, d, x, y, ukm, enc, mac, wrap_oid, iv, content_oid, ct, pt;
};

void PrintTo(const Envelope& e, std::ostream* os) { *os << e.alg; }

std::vector<Envelope> envelopes() {
  std::ifstream f(VORNA_TEST_DATA "/cms_gost_engine.txt");
  std::vector<Envelope> v;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Envelope e;
    s >> e.alg >> e.ps >> e.d >> e.x >> e.y >> e.ukm >> e.enc >> e.mac >> e.wrap_oid >> e.iv >> e.content_oid >>
        e.ct >> e.pt;
    v.push_back(e);
  }
  return v;
}

// The S-box of an encryption parameter set, by the DER content of its OID.
const unsigned char* sbox_of(const std::string& oid) {
  if (oid == "2a850302021f01") return CP_GOSTE_get_sbox_A();
  if (oid == "2a8503070102050101") return TC26_GOSTE_get_sbox_B();
  return nullptr;
}

PkeyPtr pkey(int type, test::KeyPtr k) {
  PkeyPtr p(EVP_PKEY_new());
  if (!k || !p) return nullptr;
  EVP_PKEY_assign(p.get(), type, k.release());
  return p;
}

class EngineEnvelope : public testing::TestWithParam<Envelope> {};

TEST_P(EngineEnvelope, VkoUnwrapAndDecryptTheContent) {
  const Envelope& e = GetParam();
  const int type = e.alg == "gost2001" ? 271 : 388;
  PkeyPtr own = pkey(type, test::key_from_hex(ECGOST_get_cp256a(), e.d));
  PkeyPtr eph = pkey(type, test::key_from_hex(ECGOST_get_cp256a(), "", e.x, e.y));
  ASSERT_TRUE(own && eph);
  const test::Bytes ukm = test::unhex(e.ukm), enc = test::unhex(e.enc), mac = test::unhex(e.mac);
  unsigned char kek[32], cek[32];
  ASSERT_EQ(CP_ECGOST_VKO(own.get(), eph.get(), ukm.data(), kek), 1);
  const unsigned char* sbox = sbox_of(e.wrap_oid);
  ASSERT_NE(sbox, nullptr);
  ASSERT_EQ(CP_GOST_unwrap(kek, enc.data(), mac.data(), ukm.data(), cek, sbox), 1);

  // The content: CryptoPro CFB with key meshing under the S-box of its own
  // parameter set (chosen as the parameter reader chooses it).
  const test::Bytes iv = test::unhex(e.iv), ct = test::unhex(e.ct);
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EVP_DecryptInit(&ctx, EVP_cp_gost28147_89_cfb(), nullptr, nullptr);
  ctx.sbox = sbox_of(e.content_oid);
  ASSERT_NE(ctx.sbox, nullptr);
  EVP_DecryptInit(&ctx, nullptr, cek, iv.data());
  test::Bytes pt(ct.size() + 8);
  int n = 0, f = 0;
  EVP_DecryptUpdate(&ctx, pt.data(), &n, ct.data(), static_cast<int>(ct.size()));
  ASSERT_EQ(EVP_DecryptFinal(&ctx, pt.data() + n, &f), 1);
  EVP_CIPHER_CTX_cleanup(&ctx);
  pt.resize(static_cast<size_t>(n + f));
  EXPECT_EQ(test::hex(pt), e.pt);

  // The wrap reproduces the engine's encrypted CEK and MAC.
  unsigned char enc2[32], mac2[4];
  ASSERT_EQ(CP_GOST_wrap(cek, kek, ukm.data(), enc2, mac2, sbox), 1);
  EXPECT_EQ(test::hex(enc2, 32), e.enc);
  EXPECT_EQ(test::hex(mac2, 4), e.mac);
}

INSTANTIATE_TEST_SUITE_P(Fixture, EngineEnvelope, testing::ValuesIn(envelopes()),
                         [](const testing::TestParamInfo<Envelope>& i) { return i.param.alg; });

}  // namespace
}  // namespace vorna
