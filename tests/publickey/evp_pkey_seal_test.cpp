// The RSA envelope against openssl pkeyutl, and seal/open round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "publickey/evp_pkey.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/publickey/ecgost_test_util.hpp"

namespace vorna {
namespace {

using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

// A file that cannot be opened gives an empty vector, not an error. For the key fixture that means
// d2i_RSAPrivateKey sees zero bytes and returns null, which rsa_key passes on.
test::Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return test::Bytes(std::istreambuf_iterator<char>(f), {});
}
// The stream is flushed and closed when the function returns, so the bytes are in the file before
// a test starts openssl on it.
void write_file(const std::string& path, const test::Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

PkeyPtr rsa_key() {
  const test::Bytes der = read_file(VORNA_TEST_DATA "/evp_pkey_rsa.der");
  // The d2i call advances the pointer it is given, so it gets a copy and der keeps its own start
  // address.
  const unsigned char* p = der.data();
  ::RSA* r = ::d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  PkeyPtr k(EVP_PKEY_new());
  if (r == nullptr) return nullptr;
  // Ownership of r passes to the record here, so nothing in this function frees it afterwards.
  EVP_PKEY_assign(k.get(), 6, r);
  return k;
}

PkeyPtr dsa_key() {
  const test::Bytes der = read_file(VORNA_TEST_DATA "/evp_pkey_dsa.der");
  const unsigned char* p = der.data();
  PkeyPtr k(EVP_PKEY_new());
  // The tests in this file use this key for its type alone, as one that is not RSA.
  EVP_PKEY_assign(k.get(), 116, ::d2i_DSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  return k;
}

std::string tmp_path(const char* name) { return ::testing::TempDir() + "evp_pkey_seal_" + name; }

// Encrypts here with the fixture key and lets openssl decrypt with the same key file. pkeyutl
// defaults to PKCS#1 v1.5 padding, so getting the message back shows that this side pads the same
// way.
TEST(EvpPkeyRsa, EncryptOpensWithOpenssl) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  PkeyPtr k = rsa_key();
  ASSERT_NE(k, nullptr);
  const test::Bytes msg = test::unhex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  // An RSA ciphertext is as long as the modulus whatever the message length, so the buffer is
  // sized from the key. The 32-byte message becomes 256 bytes.
  test::Bytes ct(static_cast<size_t>(EVP_PKEY_size(k.get())));
  const int n = EVP_PKEY_encrypt(ct.data(), msg.data(), static_cast<int>(msg.size()), k.get());
  ASSERT_EQ(n, 256);
  write_file(tmp_path("ct"), ct);
  const std::string cmd = "openssl pkeyutl -decrypt -keyform DER -inkey " VORNA_TEST_DATA "/evp_pkey_rsa.der -in " +
                          tmp_path("ct") + " -out " + tmp_path("pt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(tmp_path("pt")), msg);
}

TEST(EvpPkeyRsa, DecryptsOpensslOutput) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  PkeyPtr k = rsa_key();
  ASSERT_NE(k, nullptr);
  // A message of three bytes leaves almost the whole block to padding, so the returned length
  // shows whether the padding was stripped at the right place.
  const test::Bytes msg = test::unhex("5EC2E7");
  write_file(tmp_path("msg"), msg);
  const std::string cmd = "openssl pkeyutl -encrypt -pubin -inkey " VORNA_TEST_DATA "/evp_pkey_rsa.pub.pem -in " +
                          tmp_path("msg") + " -out " + tmp_path("ct2");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const test::Bytes ct = read_file(tmp_path("ct2"));
  // The plaintext length is known only once the padding is removed, so the buffer starts at the
  // ciphertext's size and is cut to the returned 3 bytes.
  test::Bytes pt(ct.size());
  const int n = EVP_PKEY_decrypt(pt.data(), ct.data(), static_cast<int>(ct.size()), k.get());
  ASSERT_EQ(n, 3);
  pt.resize(3);
  EXPECT_EQ(pt, msg);
}

TEST(EvpPkeyRsa, OtherKeyTypesGive117) {
  PkeyPtr d = dsa_key();
  unsigned char buf[512] = {1, 2, 3};
  ERR_clear_error();
  // Refusal has two values: encrypt returns 0, decrypt returns -1. Callers must test each one
  // differently.
  EXPECT_EQ(EVP_PKEY_encrypt(buf, buf, 3, d.get()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_EVP, EVP_F_EVP_PKEY_ENCRYPT, EVP_R_PUBLIC_KEY_NOT_RSA));
  EXPECT_EQ(EVP_PKEY_decrypt(buf, buf, 3, d.get()), -1);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT, EVP_R_PUBLIC_KEY_NOT_RSA));
  EVP_CIPHER_CTX ctx{};
  // EVP_OpenInit hands on decrypt's -1, and the error entry carries decrypt's function code, not
  // one of its own.
  EXPECT_EQ(EVP_OpenInit(&ctx, EVP_aes_256_cbc(), buf, 3, buf, d.get()), -1);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_EVP, EVP_F_EVP_PKEY_DECRYPT, EVP_R_PUBLIC_KEY_NOT_RSA));
  ERR_clear_error();
}

struct SealCase {
  const char* name;
  // A getter is stored instead of a table pointer, so the cipher is fetched when the test runs and
  // not while the parameter list is built.
  const EVP_CIPHER* (*cipher)();
};

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class EvpSeal : public ::testing::TestWithParam<SealCase> {};

TEST_P(EvpSeal, RoundTrip) {
  test::RandScope rnd;
  PkeyPtr k = rsa_key();
  ASSERT_NE(k, nullptr);
  const EVP_CIPHER* c = GetParam().cipher();
  // The same key listed twice acts as two recipients. One private key can then open either
  // envelope, and the two wrappings of one session key can be compared.
  EVP_PKEY* keys[2] = {k.get(), k.get()};
  test::Bytes ek1(256), ek2(256);
  unsigned char* ek[2] = {ek1.data(), ek2.data()};
  int ekl[2] = {0, 0};
  // The same array goes to EVP_SealInit and later to EVP_OpenInit, so both directions use whatever
  // IV it holds after sealing.
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  EVP_CIPHER_CTX ctx{};
  // On success the return value is the number of recipients, not 1.
  ASSERT_EQ(EVP_SealInit(&ctx, c, ek, ekl, iv, keys, 2), 2);
  EXPECT_EQ(ekl[0], 256);
  EXPECT_NE(ek1, ek2);  // random padding
  const std::string msg = "a message sealed to an RSA key, longer than one block";
  // The message is 53 bytes. CBC pads it to 64 and CFB keeps it at 53, so 32 spare bytes are
  // enough for either.
  test::Bytes ct(msg.size() + 32);
  int n = 0, f = 0;
  EVP_EncryptUpdate(&ctx, ct.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()),
                    static_cast<int>(msg.size()));
  ASSERT_EQ(EVP_SealFinal(&ctx, ct.data() + n, &f), 1);
  // Update and final each report only their own output, so the total is their sum: with AES-CBC 48
  // + 16 = 64.
  ct.resize(static_cast<size_t>(n + f));

  EVP_CIPHER_CTX dctx{};
  // The second recipient's wrapped key is opened here, which shows that each entry of ek works
  // without the others.
  ASSERT_EQ(EVP_OpenInit(&dctx, c, ek2.data(), ekl[1], iv, k.get()), 1);
  test::Bytes pt(ct.size() + 32);
  EVP_DecryptUpdate(&dctx, pt.data(), &n, ct.data(), static_cast<int>(ct.size()));
  ASSERT_EQ(EVP_OpenFinal(&dctx, pt.data() + n, &f), 1);
  pt.resize(static_cast<size_t>(n + f));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), msg);
  // A wrapped key of the wrong length opens nothing.
  EVP_CIPHER_CTX bad{};
  // The length 17 replaces the real 256. The result is 0, unlike the -1 given for a key that is
  // not RSA.
  EXPECT_EQ(EVP_OpenInit(&bad, c, ek1.data(), 17, iv, k.get()), 0);
  EVP_CIPHER_CTX_cleanup(&bad);
}

// One stream-like mode and one padded block mode are covered. The names become part of the test
// names, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ciphers, EvpSeal,
                         ::testing::Values(SealCase{"RusGammarCp", EVP_cp_gost28147_89_cfb},
                                           SealCase{"Aes256Cbc", EVP_aes_256_cbc}),
                         [](const ::testing::TestParamInfo<SealCase>& i) { return std::string(i.param.name); });

TEST(EvpSeal, CountAndKeyFailures) {
  test::RandScope rnd;
  PkeyPtr d = dsa_key();
  EVP_PKEY* keys[1] = {d.get()};
  test::Bytes ek1(256);
  unsigned char* ek[1] = {ek1.data()};
  int ekl[1] = {0};
  unsigned char iv[EVP_MAX_IV_LENGTH];
  EVP_CIPHER_CTX ctx{};
  // With no recipients the result is 0, the count. A recipient whose key cannot wrap gives -1 on
  // the next line, so the two cases stay distinct.
  EXPECT_EQ(EVP_SealInit(&ctx, EVP_aes_256_cbc(), ek, ekl, iv, keys, 0), 0);
  EXPECT_EQ(EVP_SealInit(&ctx, EVP_aes_256_cbc(), ek, ekl, iv, keys, 1), -1);
  EVP_CIPHER_CTX_cleanup(&ctx);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
