// EVP_SignFinal and EVP_VerifyFinal: the key-type checks, a token method's
// sign, the missing slots, the GOST signature adapters and RSA and DSA keys
// against libcrypto and the openssl command. Keys are filled into the record
// directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::hex;

// Builds a record by value that only borrows obj. The caller keeps ownership, must keep obj alive
// while the record is used, and never passes the record to EVP_PKEY_free.
EVP_PKEY key_of_type(int type, void* obj = nullptr) {
  EVP_PKEY k{};
  k.type = type;
  k.save_type = type;
  k.references = 1;
  k.save_parameters = 1;
  k.key.ptr = obj;
  return k;
}

void start(EVP_MD_CTX* c, const EVP_MD* md, const std::string& data) {
  // A failed ASSERT leaves only this helper, not the test that called it. The macro also requires
  // a function returning void.
  ASSERT_EQ(EVP_DigestInit(c, md), 1);
  EVP_DigestUpdate(c, data.data(), data.size());
}

bool queue_has(int func, int reason) {
  // The queue is drained by the search, so each call sees only entries made since the last one. A
  // second question about the same failure would find nothing.
  for (const auto& e : drain_queue())
    if (e.lib == ERR_LIB_EVP && e.func == func && e.reason == reason) return true;
  return false;
}

TEST(EvpSign, KeyTypeChecks) {
  unsigned char sig[256];
  // The starting value 99 makes it visible that a refused signature sets the length to 0.
  unsigned int len = 99;
  EVP_MD_CTX c;
  // An empty key list refuses every key.
  for (int t : {0, 6, 116, 177, 181, 271, 388, 389}) {
    EVP_PKEY k = key_of_type(t);
    // This table is a plain digest whose list of key types is empty, so signing with it fails for
    // every type in the loop.
    start(&c, EVP_tc26_gost3411_2012_256(), "abc");
    ERR_clear_error();
    EXPECT_EQ(EVP_SignFinal(&c, sig, &len, &k), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(queue_has(EVP_F_EVP_SIGNFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE)) << t;
    // Verification reports a wrong key type as -1, while signing reports it as 0. The context is
    // still open here because EVP_SignFinal does not use it up.
    EXPECT_EQ(EVP_VerifyFinal(&c, sig, 64, &k), -1);
    EXPECT_TRUE(queue_has(EVP_F_EVP_VERIFYFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE)) << t;
    EVP_MD_CTX_cleanup(&c);
  }
  // A DSA key with the GOST R 34.11-94 table is refused; a type 177 key
  // passes the check (and reaches GOST R 34.10-94 signing).
  EVP_PKEY dsa = key_of_type(NID_DSA);
  start(&c, EVP_rus_hash(), "abc");
  ERR_clear_error();
  EXPECT_EQ(EVP_SignFinal(&c, sig, &len, &dsa), 0);
  EXPECT_TRUE(queue_has(EVP_F_EVP_SIGNFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE));
  EVP_PKEY r3410 = key_of_type(NID_R3410);
  // The key has no object behind it, so the result is ignored. The test asks only whether the key
  // type was accepted.
  EVP_SignFinal(&c, sig, &len, &r3410);
  EXPECT_FALSE(queue_has(EVP_F_EVP_SIGNFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE));
  // No key at all.
  EXPECT_EQ(EVP_SignFinal(&c, sig, &len, nullptr), 0);
  EXPECT_TRUE(queue_has(EVP_F_EVP_SIGNFINAL, EVP_R_WRONG_PUBLIC_KEY_TYPE));
  EVP_MD_CTX_cleanup(&c);
}

TEST(EvpSign, MissingSlots) {
  // The copy keeps SHA-1's list of key types and loses only the two function pointers. An RSA key
  // therefore passes the type check and reaches the test for a missing function.
  EVP_MD no_slots = *EVP_sha1();
  no_slots.sign = nullptr;
  no_slots.verify = nullptr;
  EVP_PKEY k = key_of_type(NID_RSAEncryption);
  EVP_MD_CTX c;
  unsigned char sig[8];
  unsigned int len = 0;
  start(&c, &no_slots, "abc");
  ERR_clear_error();
  EXPECT_EQ(EVP_SignFinal(&c, sig, &len, &k), 0);
  EXPECT_TRUE(queue_has(EVP_F_EVP_SIGNFINAL, EVP_R_NO_SIGN_FUNCTION_CONFIGURED));
  // A missing verify function gives 0, not the -1 of a wrong key type, so only the error entry
  // tells it from a bad signature.
  EXPECT_EQ(EVP_VerifyFinal(&c, sig, 8, &k), 0);
  EXPECT_TRUE(queue_has(EVP_F_EVP_VERIFYFINAL, EVP_R_NO_VERIFY_FUNCTION_CONFIGURED));
  EVP_MD_CTX_cleanup(&c);
}

// ---- a token method ----
struct TokenCall {
  // token_sign receives no user pointer, so it records what it was given in the shared token_call.
  // The impossible type -1 shows when it was never called.
  int calls = 0;
  int type = -1;
  std::string digest;
  EVP_PKEY* key = nullptr;
};
TokenCall token_call;

int token_sign(int type, const unsigned char* m, unsigned int m_len, unsigned char* sig, unsigned int* siglen,
               EVP_PKEY* key) {
  token_call.calls++;
  token_call.type = type;
  token_call.digest = hex(m, m_len);
  token_call.key = key;
  // The fake signature is the digest in reverse, so its length is known to be m_len and its bytes
  // differ from the input.
  for (unsigned int i = 0; i < m_len; ++i) sig[i] = m[m_len - 1 - i];
  *siglen = m_len;
  return 1;
}

// Only the sign slot is filled. The other pointers are null because these tests do nothing but
// sign.
const EVP_PKEY_METHOD kTokenMethod = {"test token", token_sign, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(EvpSign, TokenMethodGetsTheKeyAndTheContextStaysUsable) {
  struct Case {
    const EVP_MD* md;
    int key_type;
  } cases[] = {{EVP_cp_r3410_2001_dummy(), NID_ECR3410_CP},
               {EVP_tc26_gost3410_2012_256_dummy(), NID_id_tc26_gost3410_12_256},
               {EVP_tc26_gost3410_2012_512(), NID_id_tc26_gost3410_12_512}};
  for (const auto& c : cases) {
    EVP_PKEY k = key_of_type(c.key_type);
    k.token_method = &kTokenMethod;
    // The record is shared between the cases, so it is reset for the call counts of 1 and 2 below
    // to hold in each round.
    token_call = {};
    std::string hash(static_cast<size_t>(c.md->md_size), '\x5a');
    EVP_MD_CTX ctx;
    start(&ctx, c.md, hash);
    unsigned char sig[128];
    unsigned int len = 0;
    ASSERT_EQ(EVP_SignFinal(&ctx, sig, &len, &k), 1);
    EXPECT_EQ(token_call.calls, 1);
    // The token is told the type of the digest table, not the type of the key.
    EXPECT_EQ(token_call.type, c.md->type);
    EXPECT_EQ(token_call.key, &k);
    EXPECT_EQ(len, static_cast<unsigned int>(c.md->md_size));
    // The caller's context goes on: more data, a second signature.
    EVP_MD_CTX check;
    // Finishing a copy yields the digest the token should have received, while ctx itself stays
    // open for more data.
    ASSERT_EQ(EVP_MD_CTX_copy(&check, &ctx), 1);
    unsigned char d1[64];
    EVP_DigestFinal(&check, d1, nullptr);
    EXPECT_EQ(token_call.digest, hex(d1, static_cast<size_t>(c.md->md_size)));
    EVP_DigestUpdate(&ctx, "more", 4);
    ASSERT_EQ(EVP_SignFinal(&ctx, sig, &len, &k), 1);
    EXPECT_EQ(token_call.calls, 2);
    EVP_MD_CTX_cleanup(&ctx);
  }
}

// Until the signature modules land, the GOST adapters reach the entry points'
// defaults, which refuse; the layer passes that on without entries of its own.
TEST(EvpSign, GostAdaptersPassTheEntryPointsResult) {
  struct Case {
    const EVP_MD* md;
    int key_type;
  } cases[] = {{EVP_ecgost(), NID_ECR3410},
               {EVP_ecgost_tls(), NID_ECR3410},
               {EVP_cp_r3410_2001(), NID_ECR3410_CP},
               {EVP_tc26_gost3410_2012_256(), NID_id_tc26_gost3410_12_256},
               {EVP_tc26_gost3410_2012_512(), NID_id_tc26_gost3410_12_512},
               {EVP_cp_r3411_94(), NID_R3410_CP},
               {EVP_rus_hash(), NID_R3410}};
  for (const auto& c : cases) {
    // The key object is null. This is enough because the calls are expected to be refused further
    // down.
    EVP_PKEY k = key_of_type(c.key_type);
    EVP_MD_CTX ctx;
    start(&ctx, c.md, "abc");
    unsigned char sig[160] = {};
    unsigned int len = 0;
    ERR_clear_error();
    EXPECT_EQ(EVP_SignFinal(&ctx, sig, &len, &k), 0) << c.md->type;
    // The 0 shows that the key type was accepted, since a wrong type would give -1. The refusal
    // comes from the layer below.
    EXPECT_EQ(EVP_VerifyFinal(&ctx, sig, 64, &k), 0) << c.md->type;
    for (const auto& e : drain_queue()) EXPECT_NE(e.lib, ERR_LIB_EVP) << e;
    EVP_MD_CTX_cleanup(&ctx);
  }
}

// ---- RSA and DSA keys ----
struct RsaFree {
  void operator()(::RSA* r) const { ::RSA_free(r); }
};
struct DsaFree {
  void operator()(::DSA* d) const { ::DSA_free(d); }
};

// A 2048-bit key makes signatures of 256 bytes, the size the test's buffers and its check on
// openssl's output rely on. RSA_generate_key_ex takes a copy of the exponent, so e is freed here.
std::unique_ptr<::RSA, RsaFree> make_rsa() {
  std::unique_ptr<::RSA, RsaFree> r(::RSA_new());
  ::BIGNUM* e = ::BN_new();
  ::BN_set_word(e, 65537);
  ::RSA_generate_key_ex(r.get(), 2048, e, nullptr);
  ::BN_free(e);
  return r;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // The output is read with fread because a signature is binary: it may hold zero bytes, which
  // reading it as text lines would cut off.
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(EvpSign, RsaSha1SignsAsTheOpensslCommand) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  auto rsa = make_rsa();
  ASSERT_NE(rsa, nullptr);
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char dir[] = "/tmp/vorna_evp_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string keyfile = std::string(dir) + "/key.pem", msgfile = std::string(dir) + "/msg";
  {
    FILE* f = std::fopen(keyfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::PEM_write_RSAPrivateKey(f, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(f);
    // The temporary stream closes at the end of the statement, so the message is complete on disk
    // before openssl reads it.
    std::ofstream(msgfile) << "a message signed by both";
  }
  std::string want = run("openssl dgst -sha1 -sign " + keyfile + " " + msgfile);
  ASSERT_EQ(want.size(), 256u);

  EVP_PKEY k = key_of_type(NID_RSAEncryption, rsa.get());
  EVP_MD_CTX c;
  start(&c, EVP_sha1(), "a message signed by both");
  unsigned char sig[256];
  unsigned int len = 0;
  ASSERT_EQ(EVP_SignFinal(&c, sig, &len, &k), 1);
  // PKCS#1 v1.5 signatures contain no random part, so two correct signers produce identical bytes
  // for the same key and message.
  EXPECT_EQ(hex(sig, len), hex(want.data(), want.size()));
  EXPECT_EQ(EVP_VerifyFinal(&c, sig, len, &k), 1);
  // One flipped bit must turn the result into 0, a signature that does not match, and not into an
  // error value.
  sig[10] ^= 1;
  EXPECT_EQ(EVP_VerifyFinal(&c, sig, len, &k), 0);
  EVP_MD_CTX_cleanup(&c);

  // And the command verifies what SHA-256 signs.
  start(&c, EVP_sha256(), "a message signed by both");
  ASSERT_EQ(EVP_SignFinal(&c, sig, &len, &k), 1);
  EVP_MD_CTX_cleanup(&c);
  std::string sigfile = std::string(dir) + "/sig", pubfile = std::string(dir) + "/pub.pem";
  {
    FILE* f = std::fopen(sigfile.c_str(), "wb");
    std::fwrite(sig, 1, len, f);
    std::fclose(f);
  }
  // The first command extracts the public key and the second uses it, so verification runs without
  // the private half. The error output is merged in, but only the success text is searched for.
  EXPECT_NE(run("openssl rsa -in " + keyfile + " -pubout -out " + pubfile + " 2>&1 && openssl dgst -sha256 -verify " +
                pubfile + " -signature " + sigfile + " " + msgfile)
                .find("Verified OK"),
            std::string::npos);
  run("rm -rf " + std::string(dir));
}

TEST(EvpSign, Dss1WithDsaKeys) {
  std::unique_ptr<::DSA, DsaFree> dsa(::DSA_new());
  ASSERT_EQ(::DSA_generate_parameters_ex(dsa.get(), 1024, nullptr, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(::DSA_generate_key(dsa.get()), 1);
  EVP_PKEY k = key_of_type(NID_DSA, dsa.get());
  EVP_MD_CTX c;
  start(&c, EVP_dss1(), "dsa data");
  unsigned char sig[128];
  unsigned int len = 0;
  // DSA signatures are randomised, so unlike the RSA test the bytes cannot be compared. Instead
  // each side verifies what the other has signed.
  ASSERT_EQ(EVP_SignFinal(&c, sig, &len, &k), 1);
  EXPECT_EQ(EVP_VerifyFinal(&c, sig, len, &k), 1);
  EVP_MD_CTX_cleanup(&c);
  // libcrypto's own check over the SHA-1 digest.
  unsigned char d[20];
  ::SHA1(reinterpret_cast<const unsigned char*>("dsa data"), 8, d);
  EXPECT_EQ(::DSA_verify(0, d, 20, sig, static_cast<int>(len), dsa.get()), 1);
  // And a signature libcrypto made verifies here.
  unsigned int n2 = 0;
  ASSERT_EQ(::DSA_sign(0, d, 20, sig, &n2, dsa.get()), 1);
  start(&c, EVP_dss1(), "dsa data");
  EXPECT_EQ(EVP_VerifyFinal(&c, sig, n2, &k), 1);
  EVP_MD_CTX_cleanup(&c);
}

TEST(EvpSign, FixDigest) {
  struct Case {
    // Each row gives the key type, the requested digest and the expected result. RSA replaces 0
    // with 64 and leaves 364 alone. The DSA and GOST rows end up with the number belonging to the
    // key type: 116 turns 64 into 116, and 388 turns 5 into 391. Type 0 returns the request
    // unchanged.
    int key_type, md, want;
  } cases[] = {{6, 0, 64}, {6, 364, 364}, {116, 64, 116}, {177, 0, 178}, {181, 0, 182},
               {271, 0, 273}, {272, 0, 274}, {388, 5, 391}, {389, 0, 392}, {0, 364, 364}};
  for (const auto& c : cases) {
    EVP_PKEY k = key_of_type(c.key_type);
    EXPECT_EQ(EVP_PKEY_fix_digest(&k, c.md), c.want) << c.key_type;
  }
  // Without a key there is nothing to adapt to, so the requested number comes back as it was.
  EXPECT_EQ(EVP_PKEY_fix_digest(nullptr, 365), 365);
}

}  // namespace
}  // namespace vorna
