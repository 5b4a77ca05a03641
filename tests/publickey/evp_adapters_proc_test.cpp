// What the GOST signature adapters and the registration pass to the entry
// points of other modules. This program is linked with those entry points
// wrapped (tests/publickey/CMakeLists.txt: -Wl,--wrap), so the calls from the
// library land in the recorders below whoever defines the real functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/obj_mac.hpp"
#include "core/startup.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/names.hpp"

namespace {

// One recorded signer or verifier call. siglen is -1 for a sign call, which gets a pointer and not
// a length, and digest stays empty except in the ECGOST_sign recorder.
struct Call {
  std::string fn;
  int type;
  const void* key;
  int dlen;
  int siglen;
  std::string digest;
};
// Shared between the recorders and the tests. The recorders append without emptying it, so a test
// clears it just before the calls it wants to count.
std::vector<Call> calls;
std::vector<std::string> steps;

}  // namespace

// The wrapped names are the mangled names of the declarations in
// publickey/evp_sig.hpp.
extern "C" {
// The linker sends a call to the symbol X to __wrap_X, so what follows __wrap_ has to be the exact
// mangled name, and extern "C" keeps this name from being mangled again. Changing a parameter type
// in the header changes the mangled name, and the name here must then follow. The linker does not
// compare signatures.
int __wrap__ZN5vorna11ECGOST_signEiPNS_6ECGOSTEPKhiPhPj(int type, vorna::ECGOST* key, const unsigned char* d,
                                                        int dlen, unsigned char*, unsigned int* siglen) {
  // The bytes are copied with their length, so zero bytes survive and the record stays valid after
  // the caller's buffer is gone.
  calls.push_back({"ECGOST_sign", type, key, dlen, -1, std::string(reinterpret_cast<const char*>(d), dlen)});
  *siglen = 64;
  // Success with a length of 64 lets the test see both values come back out of EVP_SignFinal.
  return 1;
}
int __wrap__ZN5vorna13ECGOST_verifyEiPNS_6ECGOSTEPKhiS3_i(int type, vorna::ECGOST* key, const unsigned char*,
                                                          int dlen, const unsigned char*, int siglen) {
  calls.push_back({"ECGOST_verify", type, key, dlen, siglen, {}});
  return 1;
}
int __wrap__ZN5vorna10GOSTS_signEiPNS_5GOSTSEPKhiPhPj(int type, vorna::GOSTS* key, const unsigned char*, int dlen,
                                                      unsigned char*, unsigned int*) {
  calls.push_back({"GOSTS_sign", type, key, dlen, -1, {}});
  // Fails without writing a length, unlike the ECGOST recorder, so that the test also sees a
  // signer's failure reach the caller.
  return 0;
}
int __wrap__ZN5vorna12GOSTS_verifyEiPNS_5GOSTSEPKhiS3_i(int type, vorna::GOSTS* key, const unsigned char*, int dlen,
                                                        const unsigned char*, int siglen) {
  calls.push_back({"GOSTS_verify", type, key, dlen, siglen, {}});
  return 1;
}
void __wrap__ZN5vorna22Corvel_add_all_ciphersEv() { steps.push_back("ciphers"); }
// Records the state of the digest table as well as the call: with RIPEMD160 registered and
// RUS-HASH not, the step reads "pkcs12+classic".
void __wrap__ZN5vorna14PKCS12_PBE_addEv() {
  // At this point the classic digests are in and the GOST ones not yet.
  steps.push_back(std::string("pkcs12") + (vorna::EVP_get_digestbyname("RIPEMD160") ? "+classic" : "") +
                  (vorna::EVP_get_digestbyname("RUS-HASH") ? "+gost" : ""));
}
void __wrap__ZN5vorna13PKCS5_PBE_addEv() { steps.push_back("pkcs5"); }
}

namespace vorna {
namespace {

// Each row signs and then verifies on one context without a new init, so the test relies on
// EVP_SignFinal leaving the context usable.
TEST(EvpAdapters, PassTheirTypeAndTheKeyObject) {
  struct Case {
    const EVP_MD* md;
    int key_type;
    const char* sign_fn;
    int want_type;
  } cases[] = {
      {EVP_ecgost(), NID_ECR3410, "ECGOST", 182},
      {EVP_ecgost_tls(), NID_ECR3410, "ECGOST", 0},
      {EVP_cp_r3410_2001(), NID_ECR3410_CP, "ECGOST", 273},
      {EVP_cp_r3410_2001_dummy(), NID_ECR3410_CP, "ECGOST", 273},
      {EVP_tc26_gost3410_2012_256(), NID_id_tc26_gost3410_12_256, "ECGOST", 394},
      {EVP_tc26_gost3411_2012_256_invert(), NID_id_tc26_gost3410_12_256, "ECGOST", 394},
      {EVP_tc26_gost3410_2012_512(), NID_id_tc26_gost3410_12_512, "ECGOST", 395},
      {EVP_tc26_gost3410_2012_512_dummy(), NID_id_tc26_gost3410_12_512, "ECGOST", 395},
      {EVP_cp_r3411_94(), NID_R3410_CP, "GOSTS", 274},
      {EVP_cp_r3410_94(), NID_R3410_CP, "GOSTS", 274},
      {EVP_cp_gost28147_mac(), NID_R3410_CP, "GOSTS", 274},
      {EVP_rus_hash(), NID_R3410, "GOSTS", 176},
      {EVP_r3410(), NID_R3410, "GOSTS", 178},
  };
  // Only the address counts: the recorders store the pointer and do not read through it.
  int object = 0;
  for (const auto& c : cases) {
    EVP_PKEY k{};
    k.type = c.key_type;
    k.key.ptr = &object;
    EVP_MD_CTX ctx;
    ASSERT_EQ(EVP_DigestInit(&ctx, c.md), 1);
    EVP_DigestUpdate(&ctx, "abc", 3);
    calls.clear();
    unsigned char sig[160];
    unsigned int len = 0;
    int signed_ok = EVP_SignFinal(&ctx, sig, &len, &k);
    unsigned char s[64] = {};
    EXPECT_EQ(EVP_VerifyFinal(&ctx, s, 64, &k), 1);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u) << c.md->type;
    EXPECT_EQ(calls[0].fn, std::string(c.sign_fn) + "_sign");
    EXPECT_EQ(calls[1].fn, std::string(c.sign_fn) + "_verify");
    for (const auto& call : calls) {
      EXPECT_EQ(call.type, c.want_type) << call.fn << " " << c.md->type;
      EXPECT_EQ(call.key, &object);
      EXPECT_EQ(call.dlen, c.md->md_size);
    }
    EXPECT_EQ(calls[1].siglen, 64);
    // The two recorder families answer differently, so this covers a signature that succeeds and
    // one that fails.
    if (std::string(c.sign_fn) == "ECGOST") {
      EXPECT_EQ(signed_ok, 1);
      EXPECT_EQ(len, 64u);
    } else {
      EXPECT_EQ(signed_ok, 0);
    }
    EVP_MD_CTX_cleanup(&ctx);
  }
}

// A pass-through table hands the given hash to the signer unchanged.
TEST(EvpAdapters, PassThroughSignsTheGivenHash) {
  // 64 different bytes, 0x30 to 0x6f, so a shifted, reordered or rehashed value cannot compare
  // equal.
  std::string hash;
  for (int i = 0; i < 64; ++i) hash += static_cast<char>(0x30 + i);
  struct Case {
    const EVP_MD* md;
    int key_type;
  } cases[] = {{EVP_cp_r3410_2001_dummy(), NID_ECR3410_CP},
               {EVP_tc26_gost3410_2012_256_dummy(), NID_id_tc26_gost3410_12_256},
               {EVP_tc26_gost3410_2012_512_dummy(), NID_id_tc26_gost3410_12_512}};
  for (const auto& c : cases) {
    EVP_PKEY k{};
    k.type = c.key_type;
    EVP_MD_CTX ctx;
    ASSERT_EQ(EVP_DigestInit(&ctx, c.md), 1);
    // Feeds exactly md_size bytes: a method of size 32 gets 0x30 to 0x4f, and the signer must see
    // those same bytes.
    EVP_DigestUpdate(&ctx, hash.data(), static_cast<size_t>(c.md->md_size));
    calls.clear();
    unsigned char sig[160];
    unsigned int len = 0;
    ASSERT_EQ(EVP_SignFinal(&ctx, sig, &len, &k), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].digest, hash.substr(0, static_cast<size_t>(c.md->md_size)));
    EVP_MD_CTX_cleanup(&ctx);
  }
}

// Comparing the whole vector checks order and count together, so a missing or repeated step fails
// too.
TEST(EvpAdapters, RegistrationOrder) {
  steps.clear();
  CADB_init();
  CADB_close();
  EXPECT_EQ(steps, (std::vector<std::string>{"ciphers", "pkcs12+classic", "pkcs5"}));
}

}  // namespace
}  // namespace vorna
