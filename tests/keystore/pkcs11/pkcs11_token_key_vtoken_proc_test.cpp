// Token keys on the GOST test token, in a process of their own: generation,
// naming and reading, signing through EVP_SignFinal, VKO, unwrap and hashing
// on the token, checked against the software side and the GOST engine; the
// rebind after a lost session or login, and the fault knobs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_check.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_meth.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkcs11/pkcs11_pkey.hpp"
#include "keystore/pkey_ctx.hpp"
#include "keystore/pse_record.hpp"
#include "core/mask_bn.hpp"
#include "core/startup.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/publickey/ec_test_util.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using vtoken_test::Bytes;
using vtoken_test::ctl;
using vtoken_test::ctl_number;
using vtoken_test::hex;
using vtoken_test::unhex;
using KeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

// The C++ escape stands for one backslash, so the path reads pkcs11:\vtoken. token_ctx appends a
// further backslash and the object name to address a key on the token.
const char* const kPath = "pkcs11:\\vtoken";

// Tests set this to zero and read it after a step to learn how many PINs the step asked for. It is
// atomic because the callback may run on the signing threads too.
std::atomic<int> pin_calls{0};
// Copies the PIN without a terminating zero and returns its length, or -1 when the buffer is too
// small. The call is counted before the size check, so a refused one counts as well.
int pin_cb(char* buf, int size, int, void*) {
  ++pin_calls;
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

// One kind of key on one parameter set.
struct Case {
  const char* name;
  int type;   // 271, 388, 389
  int param;  // parameter-set NID
  const char* alg;      // the engine's algorithm
  const char* paramset; // the engine's paramset option
};

// Other tests pick entries by index: TokenImport takes 0, 5 and 11 (the A set of each key type)
// and the context test takes 12 (g512_B). Append new cases at the end, or those tests silently
// change their key.
const Case kCases[] = {
    {"g2001_A", 271, 283, "gost2001", "A"},       {"g2001_B", 271, 284, "gost2001", "B"},
    {"g2001_C", 271, 285, "gost2001", "C"},       {"g2001_XA", 271, 286, "gost2001", "XA"},
    {"g2001_XB", 271, 287, "gost2001", "XB"},     {"g256_A", 388, 283, "gost2012_256", "A"},
    {"g256_B", 388, 284, "gost2012_256", "B"},    {"g256_C", 388, 285, "gost2012_256", "C"},
    {"g256_XA", 388, 286, "gost2012_256", "XA"},  {"g256_XB", 388, 287, "gost2012_256", "XB"},
    {"g256_TCA", 388, 419, "gost2012_256", "TCA"}, {"g512_A", 389, 407, "gost2012_512", "A"},
    {"g512_B", 389, 408, "gost2012_512", "B"},    {"g512_C", 389, 420, "gost2012_512", "C"},
};

// Any type other than 271 and 388 gets the 512-bit digest. These digests hand the input through
// unhashed, so callers must supply a finished hash of hash_len(type) bytes.
const EVP_MD* pass_through(int type) {
  return type == 271 ? EVP_cp_r3410_2001_dummy()
                     : type == 388 ? EVP_tc26_gost3410_2012_256_dummy() : EVP_tc26_gost3410_2012_512_dummy();
}
// The signature is twice this size: 64 bytes for types 271 and 388, 128 bytes for 389.
size_t hash_len(int type) { return type == 389 ? 64 : 32; }

// Gives the same bytes on each run, so a failure can be repeated. With seed 3 the first value is 3
// * 131 + 1 = 394, cut to 138, and the next is 7 higher, 145.
Bytes some_bytes(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 131 + i * 7 + 1);
  return b;
}

// Signs a finished hash through the pass-through digest of the key's type.
int sign_hash(EVP_PKEY* key, const Bytes& h, Bytes& sig) {
  EVP_MD_CTX c{};
  if (!EVP_DigestInit(&c, pass_through(key->type)) || !EVP_DigestUpdate(&c, h.data(), h.size())) return 0;
  // The 256 bytes leave room above the longest signature used here, 128 bytes. The vector is cut
  // to the real length afterwards, and a failed signature leaves it empty.
  sig.assign(256, 0);
  unsigned int n = 0;
  int r = EVP_SignFinal(&c, sig.data(), &n, key);
  EVP_MD_CTX_cleanup(&c);
  sig.resize(r ? n : 0);
  return r;
}
// Returns -1 when the digest could not be set up, which keeps that apart from the 0 the tests
// expect for a signature that does not match.
int verify_hash(EVP_PKEY* key, const Bytes& h, const Bytes& sig) {
  EVP_MD_CTX c{};
  if (!EVP_DigestInit(&c, pass_through(key->type)) || !EVP_DigestUpdate(&c, h.data(), h.size())) return -1;
  int r = EVP_VerifyFinal(&c, sig.data(), static_cast<unsigned int>(sig.size()), key);
  EVP_MD_CTX_cleanup(&c);
  return r;
}

// DER SubjectPublicKeyInfo of a key.
Bytes spki(EVP_PKEY* key) {
  X509_PUBKEY* x = nullptr;
  Bytes out;
  if (X509_PUBKEY_set(&x, key) == 1) {
    // The first call, without output, only measures the encoding. The second moves the pointer it
    // is given past the written bytes, so it gets the copy p. If any step fails, the result is
    // empty.
    int n = i2d_X509_PUBKEY(x, nullptr);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      unsigned char* p = out.data();
      i2d_X509_PUBKEY(x, &p);
    }
  }
  X509_PUBKEY_free(x);
  return out;
}

// A software key made by the engine (files FILE.pem and FILE.spki), as a
// toolkit key built from the private value the engine prints.
EVP_PKEY* engine_key(const Case& c, const std::string& file) {
  // The && makes the public file only after the key file was written. Both files stay in the
  // working directory because later engine commands name them, such as peer.pem or imp.spki.
  const std::string cmd = std::string("openssl genpkey -engine gost -algorithm ") + c.alg + " -pkeyopt paramset:" +
                          c.paramset + " -out " + file + ".pem && openssl pkey -engine gost -in " + file +
                          ".pem -pubout -outform DER -out " + file + ".spki";
  if (vtoken_test::run(cmd) != 0) return nullptr;
  // sed keeps just the rest of the "Private key:" line and tr drops the newline, so d is bare hex.
  // If the engine prints no such line, d is empty and the key is refused below.
  const std::string d = vtoken_test::output("openssl pkey -engine gost -in " + file +
                                            ".pem -text -noout | sed -n 's/^Private key: *//p' | tr -d '\\n'");
  ECGOST* k = ECGOST_new_null();
  if (k == nullptr || d.empty() || CP_ECGOST_nid2params(k, c.param) != 1) {
    ECGOST_free(k);
    return nullptr;
  }
  test::BnPtr v = test::bn_hex(d);
  // The old value is wiped and freed before its pointer is overwritten. release() then passes the
  // new number to k, so ECGOST_free on the failure path below frees it too. The value must be in
  // place and masked before the public point is computed from it.
  BN_clear_free(k->d);
  k->d = v.release();
  BN_mask(k->d);
  k->sign_nid = c.param;
  // The hash NID must fit the key type: 271 goes with 275, 388 with 391 and 389 with 392. The sign
  // slot tests pass the same 391 and 392 as digest types.
  k->hash_nid = c.type == 271 ? 275 : c.type == 388 ? 391 : 392;
  if (ECGOST_generate_pubkey(k) != 1) {
    ECGOST_free(k);
    return nullptr;
  }
  EVP_PKEY* key = EVP_PKEY_new();
  // From here the EVP_PKEY owns k, so the caller frees both with a single EVP_PKEY_free.
  EVP_PKEY_assign(key, c.type, k);
  key->save_parameters = 1;
  return key;
}

// The token's own count of session objects. Tests take it before an operation and compare
// afterwards, to show that temporary keys from deriving or unwrapping are not left behind.
unsigned long session_objects() { return ctl_number("session-objects"); }

class TokenKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the token module nothing in this suite can run, so the loader's message is printed
    // as the reason.
    ASSERT_NE(vtoken_test::p11(), nullptr) << ::dlerror();
    // The static locks, as the library's start-up installs them.
    _CADB_init(CADB_INIT_LOCKS);
    PKCS11_set_default_password_callback(pin_cb);
  }
  void SetUp() override {
    // The token is reset first and the error queue cleared after it. Many tests compare the whole
    // queue with an exact list, so an entry left from an earlier test or from the reset would fail
    // them.
    ctl("reset");
    ERR_clear_error();
    pin_calls = 0;
  }
  // A generated key named name.
  EVP_PKEY* make(int type, int param, const char* name = "k1", int* flags = nullptr) {
    // Stands in for the flags output when the caller does not want it.
    int f = 0;
    EVP_PKEY* k = pkcs11_generate_token_key(kPath, nullptr, type, param, flags != nullptr ? flags : &f);
    if (k == nullptr) return nullptr;
    // Generation leaves the pair unnamed; reading it back by name works only after this second
    // step. If naming fails the key object is freed and the caller gets null, otherwise the caller
    // owns the key.
    if (!pkcs11_name_token_key(k, kPath, nullptr, name)) {
      EVP_PKEY_free(k);
      return nullptr;
    }
    return k;
  }
};

class TokenKeyCases : public TokenKeys, public ::testing::WithParamInterface<Case> {};

// Follows one key through its whole life: generate, name, drop the object, read it back by name,
// sign on the token, then verify in software and with the engine.
TEST_P(TokenKeyCases, GenerateNameReadSign) {
  const Case& c = GetParam();
  KeyPtr gen(make(c.type, c.param));
  ASSERT_NE(gen, nullptr) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(gen->type, c.type);
  EXPECT_EQ(gen->key.ecgost->sign_nid, c.param);
  EXPECT_STREQ(gen->token_method->name, "EVP_PKEY_METHOD pkcs11 sign, kek and cek");
  // The generating object is dropped so that the reads below must find the key on the token by its
  // name.
  gen.reset();
  // The public key alone: no PIN asked, no token object.
  ctl("logout");
  pin_calls = 0;
  // The 2 asks for the public key only, which has to work while logged out. The later read with 0
  // needs the private key and so costs exactly one PIN.
  KeyPtr pub(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pin_calls, 0);
  EXPECT_EQ(pub->token_object, nullptr);
  int flags = 0;
  KeyPtr key(pkcs11_read_token_key(kPath, nullptr, "k1", 0, &flags));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(pin_calls, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);
  const unsigned long objects = session_objects();

  const Bytes h = some_bytes(hash_len(c.type), 3);
  Bytes sig;
  ASSERT_EQ(sign_hash(key.get(), h, sig), 1) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(sig.size(), 2 * hash_len(c.type));
  EXPECT_EQ(verify_hash(pub.get(), h, sig), 1);
  // One flipped bit is enough to prove that the verification really depends on the hash.
  Bytes bad = h;
  bad[5] ^= 1;
  EXPECT_EQ(verify_hash(pub.get(), bad, sig), 0);
  EXPECT_EQ(session_objects(), objects);

  // The engine verifies the same signature over the key's SPKI.
  if (!test::have_gost_engine()) GTEST_SKIP() << "GOST engine not installed";
  vtoken_test::write_file("k.spki", spki(pub.get()));
  // The engine expects the hash in the opposite byte order from the toolkit, so it is reversed for
  // the file. The signature needs no such change.
  vtoken_test::write_file("k.hash", vtoken_test::reversed(h));
  vtoken_test::write_file("k.sig", sig);
  const std::string v = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey k.spki -in k.hash -sigfile k.sig";
  EXPECT_EQ(vtoken_test::run(v), 0);
  // The same command must now fail. Without this check a command that succeeds on any input would
  // pass the test.
  vtoken_test::write_file("k.hash", vtoken_test::reversed(bad));
  EXPECT_NE(vtoken_test::run(v), 0);
}

// The UKM as a little-endian number, multiplied by 4.
Bytes times4(const Bytes& ukm) {
  // Byte 0 is the lowest. For 01 02 03 04 05 06 07 08 the result is 04 08 0c 10 14 18 1c 20. The
  // length stays the same and a carry out of the last byte is dropped, so the product is taken
  // modulo 2^64 for an 8-byte UKM.
  Bytes out(ukm.size());
  unsigned carry = 0;
  for (size_t i = 0; i < ukm.size(); ++i) {
    unsigned v = static_cast<unsigned>(ukm[i]) * 4 + carry;
    out[i] = static_cast<unsigned char>(v);
    // A byte of 0x80 gives 512: 0x00 is stored and 2 is carried. The largest v is 255 * 4 + 3 =
    // 1023, so the carry stays at 3 or below.
    carry = v >> 8;
  }
  return out;
}

// Checks the key agreement three ways (token, software, engine), then unwraps a key the engine
// wrapped for the token key, then hashes on the token. The engine is required because it supplies
// the peer key.
TEST_P(TokenKeyCases, AgreementUnwrapHash) {
  const Case& c = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  KeyPtr key(make(c.type, c.param));
  ASSERT_NE(key, nullptr);
  KeyPtr peer(engine_key(c, "peer"));
  ASSERT_NE(peer, nullptr) << ::testing::PrintToString(test::codes());
  vtoken_test::write_file("tok.spki", spki(key.get()));
  const unsigned long objects = session_objects();
  const Bytes ukm = unhex("0102030405060708");

  // Size protocol: no output, then too little room.
  const unsigned long derives = ctl_number("calls C_DeriveKey");
  unsigned int n = 0;
  // n is the room on entry and the needed length on return. A null output is a successful length
  // query, while 31 bytes of room is an error that still reports 32.
  EXPECT_EQ(key->token_method->kek(key.get(), peer.get(), ukm.data(), nullptr, &n), 1);
  EXPECT_EQ(n, 32u);
  Bytes kek(32);
  n = 31;
  EXPECT_EQ(key->token_method->kek(key.get(), peer.get(), ukm.data(), kek.data(), &n), 0);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(test::codes(), (std::vector<test::Code>{{ERR_LIB_PKCS11, PKCS11_F_PKCS11_KEK_GENERATE,
                                                     PKCS11_R_BUFFER_TOO_SMALL}}));
  // The length is settled before the token is asked, so neither call above may have reached
  // C_DeriveKey.
  EXPECT_EQ(ctl_number("calls C_DeriveKey"), derives);

  n = 32;
  ASSERT_EQ(key->token_method->kek(key.get(), peer.get(), ukm.data(), kek.data(), &n), 1)
      << ::testing::PrintToString(test::codes());
  EXPECT_EQ(session_objects(), objects);
  // The software side, from the peer; on the cofactor-4 curves the token
  // multiplies the UKM by the cofactor.
  const bool cofactor4 = c.param == 419 || c.param == 420;
  const Bytes sw_ukm = cofactor4 ? times4(ukm) : ukm;
  Bytes sw(32);
  // The roles are swapped: the peer's private value meets the token key's public point. Both
  // directions give the same shared point, so the private value on the token is not needed here.
  ASSERT_EQ(CP_ECGOST_VKO(peer.get(), key.get(), sw_ukm.data(), sw.data()), 1)
      << ::testing::PrintToString(test::codes());
  // The token slot returns the key in the opposite byte order from the software function, so one
  // side is reversed before comparing.
  EXPECT_EQ(hex(vtoken_test::reversed(kek)), hex(sw));
  // The engine gets the plain UKM even on the cofactor-4 curves, and its result is compared
  // without reversing. This shows that the token and the engine agree on both the cofactor and the
  // byte order.
  const std::string derive = "openssl pkeyutl -engine gost -derive -inkey peer.pem -peerkey tok.spki -peerform DER "
                             "-pkeyopt ukmhex:" + hex(ukm) + " -out kek.bin";
  ASSERT_EQ(vtoken_test::run(derive), 0);
  EXPECT_EQ(hex(vtoken_test::read_file("kek.bin")), hex(kek));

  // A transport the engine made for the token key unwraps to its key.
  const Bytes cek = some_bytes(32, 9);
  vtoken_test::write_file("cek.bin", cek);
  ASSERT_EQ(vtoken_test::run("openssl pkeyutl -engine gost -encrypt -pubin -keyform DER -inkey tok.spki -in cek.bin "
                             "-out wrapped.der"),
            0);
  const Bytes wrapped = vtoken_test::read_file("wrapped.der");
  Bytes got(32);
  n = 32;
  // The token key is passed for both key arguments, and n enters as the room for the 32-byte
  // result.
  ASSERT_EQ(key->token_method->cek(key.get(), key.get(), wrapped.data(), static_cast<int>(wrapped.size()), nullptr,
                                   got.data(), &n),
            1)
      << ::testing::PrintToString(test::codes());
  EXPECT_EQ(hex(got), hex(cek));
  EXPECT_EQ(session_objects(), objects);

  // Hashing on the token.
  const Bytes data = some_bytes(100, 4);
  vtoken_test::write_file("data.bin", data);
  const char* md = c.type == 271 ? "-md_gost94" : c.type == 388 ? "-md_gost12_256" : "-md_gost12_512";
  // With -r openssl prints the hex digest, a space and the file name, so cut keeps the first field
  // and tr removes the newline before unhex.
  const Bytes want = unhex(vtoken_test::output(std::string("openssl dgst -engine gost ") + md +
                                               " -r data.bin | cut -d' ' -f1 | tr -d '\\n'"));
  // 64 bytes hold the longest digest. Here n is purely an output: it enters as 0 and the call
  // still succeeds, unlike the kek slot, where it states the room.
  Bytes dg(64);
  n = 0;
  ASSERT_EQ(key->token_method->digest(key.get(), data.data(), static_cast<int>(data.size()), dg.data(), &n), 1);
  dg.resize(n);
  // For type 271 the engine prints the digest in the opposite byte order from the token; for the
  // 2012 hashes both orders are the same.
  EXPECT_EQ(hex(c.type == 271 ? vtoken_test::reversed(dg) : dg), hex(want));
}

// The two checks: 1 where token and software agree; the token follows RFC
// 7836 on the cofactor-4 curves, so both differ there.
TEST_P(TokenKeyCases, ChecksAgainstSoftware) {
  const Case& c = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  KeyPtr key(make(c.type, c.param));
  KeyPtr soft(engine_key(c, "soft"));
  ASSERT_TRUE(key && soft);
  const unsigned long objects = session_objects();
  const int want = c.param == 419 || c.param == 420 ? 0 : 1;
  ::testing::internal::CaptureStdout();
  // Both checks print their verdict to standard output, so it is captured and compared in full.
  // The wording of those lines is therefore part of what this test fixes.
  EXPECT_EQ(pkcs11_kek_check(key.get(), soft.get()), want);
  EXPECT_EQ(pkcs11_wrap_key_check(key.get(), soft.get()), want);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, want ? "kek1 and kek2: agree\nunwrap: agree\n" : "kek1 and kek2: differ\nunwrap: differ\n");
  EXPECT_EQ(session_objects(), objects);
  ERR_clear_error();
  // A key that can only sign fails both.
  ctl("mechanisms 0x1200 0x1201 0x1210 0xD4321005 0xD4321006 0xD4321012 0xD4321013");
  // The key is read again because the read chooses the method table from the mechanisms offered at
  // that moment. It still finds k1, the name make gave the pair.
  KeyPtr sign_only(pkcs11_read_token_key(kPath, nullptr, "k1", 0, nullptr));
  ASSERT_NE(sign_only, nullptr);
  EXPECT_STREQ(sign_only->token_method->name, "EVP_PKEY_METHOD only pkcs11 sign");
  EXPECT_EQ(pkcs11_kek_check(sign_only.get(), soft.get()), 0);
  EXPECT_EQ(pkcs11_wrap_key_check(sign_only.get(), soft.get()), 0);
}

// The suffix of each test comes from Case::name, which must therefore be unique and usable as a
// test name.
INSTANTIATE_TEST_SUITE_P(All, TokenKeyCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ---- the sign slot, the rebind and the knobs (one 2012 256-bit key) ----

TEST_F(TokenKeys, SignSlotReportsTheLengthItNeedsAndWritesNothingPastTheRoom) {
  for (int type : {388, 389}) {
    KeyPtr key(make(type, type == 389 ? 407 : 283));
    ASSERT_NE(key, nullptr);
    const Bytes h = some_bytes(hash_len(type), 1);
    const int dtype = type == 389 ? 392 : 391;
    for (unsigned int room : {0u, 10u}) {
      // The 200 bytes are more than the longest signature, 128, and carry a known pattern. A write
      // past the stated room, or any partial output, would change the count of 0xAA bytes checked
      // below.
      Bytes sig(200, 0xAA);
      unsigned int n = room;
      EXPECT_EQ(key->token_method->sign(dtype, h.data(), static_cast<unsigned int>(h.size()), sig.data(), &n,
                                        key.get()),
                0);
      // The call fails but still reports the length needed: 64 for type 388 and 128 for 389.
      EXPECT_EQ(n, 2 * hash_len(type));
      EXPECT_EQ(test::codes(), (std::vector<test::Code>{{ERR_LIB_PKCS11, PKCS11_F_PKCS11_SIGNING,
                                                         PKCS11_R_BUFFER_TOO_SMALL}}));
      EXPECT_EQ(std::count(sig.begin(), sig.end(), 0xAA), 200);
    }
    // The token's operation was ended: the next signature works.
    Bytes sig;
    EXPECT_EQ(sign_hash(key.get(), h, sig), 1) << ::testing::PrintToString(test::codes());
  }
}

TEST_F(TokenKeys, SignSlotRefusesOtherDigestTypesBeforeTheToken) {
  KeyPtr key(make(388, 283));
  ASSERT_NE(key, nullptr);
  // The count taken before the refused call shows that digest type 64 is turned down without
  // starting an operation on the token.
  const unsigned long inits = ctl_number("calls C_SignInit");
  const Bytes h = some_bytes(32, 1);
  Bytes sig(64);
  unsigned int n = 64;
  EXPECT_EQ(key->token_method->sign(64, h.data(), 32, sig.data(), &n, key.get()), 0);
  EXPECT_EQ(ctl_number("calls C_SignInit"), inits);
  EXPECT_EQ(test::codes(), (std::vector<test::Code>{{ERR_LIB_PKCS11, PKCS11_F_PKCS11_SIGNING, ERR_R_INTERNAL_ERROR}}));
  // A key without token object: reason 35, and finish fails on it.
  PKCS11_OBJECT* o = key->token_object;
  key->token_object = nullptr;
  EXPECT_EQ(key->token_method->sign(391, h.data(), 32, sig.data(), &n, key.get()), 0);
  EXPECT_EQ(key->token_method->finish(key.get()), 0);
  EXPECT_EQ(test::codes(), (std::vector<test::Code>{{ERR_LIB_PKCS11, PKCS11_F_PKCS11_SIGNING, ERR_R_PASSED_NULL_PARAMETER},
                                                    {ERR_LIB_PKCS11, PKCS11_F_PKCS11_FINISH, ERR_R_INTERNAL_ERROR}}));
  // The object is put back before key goes out of scope; otherwise nothing would hold it any more
  // and it would not be released with the key.
  key->token_object = o;
}

// One disturbance between two signatures, with the exact effect expected on the second. The call
// and PIN counts tell a quiet repeat from a new login or a final failure.
struct Knob {
  const char* name;
  const char* commands;  // run between two signatures
  int ok;                // the second signature succeeds
  unsigned long sign_calls;  // C_Sign calls of the second signature
  int pins;              // PINs asked for it
  CK_RV token_error;     // the last token error after it
};

class TokenKeyKnobs : public TokenKeys, public ::testing::WithParamInterface<Knob> {};

TEST_P(TokenKeyKnobs, SecondSignature) {
  const Knob& k = GetParam();
  KeyPtr key(make(388, 283));
  ASSERT_NE(key, nullptr);
  const Bytes h = some_bytes(32, 2);
  Bytes sig;
  ASSERT_EQ(sign_hash(key.get(), h, sig), 1);
  // The public key is read before the disturbance, because afterwards the token may be gone or
  // replaced by another one.
  KeyPtr pub(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
  ASSERT_NE(pub, nullptr);
  ctl(k.commands);
  pin_calls = 0;
  // The count is taken, and the PIN counter and error queue are cleared, after the knob commands
  // have run, so the figures below belong to the second signature alone.
  const unsigned long calls = ctl_number("calls C_Sign");
  ERR_clear_error();
  EXPECT_EQ(sign_hash(key.get(), h, sig), k.ok);
  EXPECT_EQ(ctl_number("calls C_Sign") - calls, k.sign_calls);
  EXPECT_EQ(pin_calls, k.pins);
  EXPECT_EQ(ERR_get_last_token_error(), k.token_error);
  if (k.ok) {
    EXPECT_EQ(verify_hash(pub.get(), h, sig), 1);
  } else {
    const auto c = test::codes();
    ASSERT_FALSE(c.empty());
    // Only the last entry is fixed. What the failing step put on the queue before it differs from
    // knob to knob.
    EXPECT_EQ(c.back(), test::Code(ERR_LIB_PKCS11, PKCS11_F_PKCS11_SIGNING, ERR_R_INTERNAL_ERROR));
  }
}

// A device error in C_Sign is tried once more: failing once gives two calls and success, failing
// twice gives two calls and CKR_DEVICE_REMOVED. A lost login costs one PIN but only one C_Sign. An
// expired PIN is not retried, and with another token inserted C_Sign is not reached at all.
const Knob kKnobs[] = {
    {"DeviceRemovedOnce", "fail C_Sign 0x32", 1, 2, 0, 0},
    {"LoginLost", "logout", 1, 1, 1, 0},
    {"TokenPulledAndPutBack", "remove; insert", 1, 1, 1, 0},
    {"OtherTokenInserted", "remove; insert other", 0, 0, 1, CKR_SESSION_HANDLE_INVALID},
    {"PinExpiredIsFinal", "fail C_Sign 0xA3", 0, 1, 0, CKR_PIN_EXPIRED},
    {"SecondRoundFailureIsFinal", "fail C_Sign 0x32 2", 0, 2, 0, CKR_DEVICE_REMOVED},
};

INSTANTIATE_TEST_SUITE_P(Knobs, TokenKeyKnobs, ::testing::ValuesIn(kKnobs),
                         [](const ::testing::TestParamInfo<Knob>& i) { return std::string(i.param.name); });

TEST_F(TokenKeys, DigestRebindsOnceAfterALostSession) {
  KeyPtr key(make(388, 283));
  ASSERT_NE(key, nullptr);
  const Bytes data = some_bytes(10, 1);
  Bytes a(32), b(32);
  unsigned int n = 0;
  ASSERT_EQ(key->token_method->digest(key.get(), data.data(), 10, a.data(), &n), 1);
  // The injected failure makes the first try fail. The repeat must produce the same digest as the
  // undisturbed call, so no half-fed state may carry over.
  ctl("fail C_Digest 0xB3");
  EXPECT_EQ(key->token_method->digest(key.get(), data.data(), 10, b.data(), &n), 1);
  EXPECT_EQ(a, b);
  // An expired PIN is not cured by binding again, so the call has to fail and leave that token
  // error in place.
  ctl("fail C_DigestInit 0xA3");
  EXPECT_EQ(key->token_method->digest(key.get(), data.data(), 10, b.data(), &n), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_PIN_EXPIRED);
  ERR_clear_error();
}

// The table follows the mechanisms the token offers; CKK_GOSTR3410 keys read
// as 2012 keys only where the token has the 2012 mechanisms.
TEST_F(TokenKeys, MechanismsChooseTheTableAndTheType) {
  KeyPtr gen(make(388, 283));
  ASSERT_NE(gen, nullptr);
  gen.reset();
  struct Row {
    const char* mechanisms;
    const char* table;
    int flags;
    int type;
  };
  // The rows all read the same k1. Types follow the list: rows without any 0xD432 mechanism give
  // 271, the others 388. The flag is 1 only for the sign-only table. Each command replaces the
  // previous list, so the order of the rows does not matter.
  const Row rows[] = {
      {"mechanisms 0x1200 0x1201 0x1210", "EVP_PKEY_METHOD only pkcs11 sign", 1, 271},
      {"mechanisms 0x1200 0x1201 0x1203 0xD4321012", "EVP_PKEY_METHOD pkcs11 sign and cek", 0, 388},
      {"mechanisms 0x1200 0x1201 0xD4321007 0xD4321012", "EVP_PKEY_METHOD pkcs11 sign and kek", 0, 388},
      {"mechanisms 0x1200 0x1201 0x1204", "EVP_PKEY_METHOD pkcs11 sign and kek", 0, 271},
      {"mechanisms all", "EVP_PKEY_METHOD pkcs11 sign, kek and cek", 0, 388},
  };
  for (const Row& r : rows) {
    ctl(r.mechanisms);
    int flags = 0;
    KeyPtr key(pkcs11_read_token_key(kPath, nullptr, "k1", 0, &flags));
    ASSERT_NE(key, nullptr) << r.mechanisms;
    EXPECT_EQ(key->type, r.type) << r.mechanisms;
    EXPECT_STREQ(key->token_method->name, r.table) << r.mechanisms;
    EXPECT_EQ(flags, r.flags) << r.mechanisms;
  }
  // Generation needs the type's mechanisms and makes nothing without them.
  ctl("mechanisms 0x1200 0x1201 0x1210");
  // Counting the calls shows that both refusals come before C_GenerateKeyPair, so no pair is left
  // on the token.
  const unsigned long gens = ctl_number("calls C_GenerateKeyPair");
  EXPECT_EQ(pkcs11_generate_token_key(kPath, nullptr, 389, 0, nullptr), nullptr);
  EXPECT_EQ(pkcs11_generate_token_key(kPath, nullptr, 388, 0, nullptr), nullptr);
  EXPECT_EQ(ctl_number("calls C_GenerateKeyPair"), gens);
  ERR_clear_error();
}

// Two threads, each with its own key object on one token key.
TEST_F(TokenKeys, ThreadsSignWithTheirOwnKeyObjects) {
  KeyPtr gen(make(388, 283));
  ASSERT_NE(gen, nullptr);
  KeyPtr pub(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
  KeyPtr a(pkcs11_read_token_key(kPath, nullptr, "k1", 0, nullptr));
  KeyPtr b(pkcs11_read_token_key(kPath, nullptr, "k1", 0, nullptr));
  ASSERT_TRUE(pub && a && b);
  std::atomic<int> good{0};
  auto run = [&](EVP_PKEY* key, unsigned seed) {
    const Bytes h = some_bytes(32, seed);
    Bytes sig;
    for (int i = 0; i < 1000; ++i)
      if (sign_hash(key, h, sig) == 1 && sig.size() == 64) ++good;
    // Only the last signature of each thread is verified. A bad one sets the counter so low that
    // the other thread's remaining additions, at most 1000, cannot bring it back to 2000. Both
    // seeds differ, so a signature mixed up between threads would not verify.
    if (verify_hash(pub.get(), h, sig) != 1) good = -100000;
  };
  std::thread t1(run, a.get(), 1), t2(run, b.get(), 2);
  // Both threads use good and pub by reference, so they must end before the total is read and the
  // locals go away.
  t1.join();
  t2.join();
  EXPECT_EQ(good.load(), 2000);
}

// Key objects of one class on the token, and the CKA_ID of the last one.
int count_keys(bool pub, std::string* last_id = nullptr) {
  PKCS11_OBJECT* o = PKCS11_OBJECT_new();
  PKCS11_ATTRIBUTES* t = pub ? PKCS11_ATTRIBUTES_public_key() : PKCS11_ATTRIBUTES_private_key();
  // Stays -1 when the session, login or search could not be started, so a failure is not mistaken
  // for a token without keys.
  int n = -1;
  if (PKCS11_OBJECT_set_pse_path(o, kPath) && PKCS11_OBJECT_open_session(o) && PKCS11_OBJECT_login(o, 0) &&
      PKCS11_OBJECT_find_init(o, t)) {
    n = 0;
    std::vector<CK_OBJECT_HANDLE> found;
    while (PKCS11_OBJECT_find_next(o)) found.push_back(o->handle);
    // The handles are collected and the search closed before an attribute is read. Each find
    // overwrites o->handle, which is why the last one is set again below.
    PKCS11_OBJECT_find_final(o);
    n = static_cast<int>(found.size());
    if (last_id != nullptr && !found.empty()) {
      o->handle = found.back();
      char id[256] = {};
      // One byte is held back as a zero, but the string is built from the returned length, so an
      // ID need not be zero-terminated. If the read fails, *last_id keeps its earlier value.
      CK_ULONG len = sizeof id - 1;
      if (PKCS11_OBJECT_get_attribute(o, CKA_ID, id, &len)) *last_id = std::string(id, len);
    }
  }
  PKCS11_ATTRIBUTES_free(t);
  PKCS11_OBJECT_free(o);
  // This empties the whole error queue, so a test that wants to look at errors must do so before
  // counting keys.
  ERR_clear_error();
  return n;
}

TEST_F(TokenKeys, NamingReplacesAnOlderPairAndRefusesTheSameName) {
  // An unnamed pair left behind is removed by the next generation.
  KeyPtr left(pkcs11_generate_token_key(kPath, nullptr, 388, 0, nullptr));
  // This pair is generated but not named. The counts of 1 after the next make show that it was
  // removed, not kept beside the new pair.
  ASSERT_NE(left, nullptr);
  left.reset();
  KeyPtr first(make(388, 283));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(count_keys(false), 1);
  EXPECT_EQ(count_keys(true), 1);
  KeyPtr second(make(388, 283));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(count_keys(false), 1);
  std::string id;
  EXPECT_EQ(count_keys(true, &id), 1);
  EXPECT_EQ(id, "k1");
  KeyPtr read(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_cmp(read.get(), second.get()), 1);
  // The object first still holds its public key in memory, although its pair on the token has been
  // replaced. That allows this comparison to show that k1 now means the second key.
  EXPECT_EQ(EVP_PKEY_cmp(read.get(), first.get()), 0);
  // The same name again fails and changes nothing; another name renames.
  ERR_clear_error();
  EXPECT_EQ(pkcs11_name_token_key(second.get(), kPath, nullptr, "k1"), 0);
  EXPECT_EQ(test::codes(),
            (std::vector<test::Code>{{ERR_LIB_PKCS11, PKCS11_F_PKCS11_PRIVATE_KEY_WRITE, ERR_R_INTERNAL_ERROR}}));
  EXPECT_EQ(pkcs11_name_token_key(second.get(), kPath, nullptr, "k2"), 1);
  EXPECT_EQ(count_keys(true, &id), 1);
  EXPECT_EQ(id, "k2");
  Bytes sig;
  // Renaming must not break a key object already in use: second was bound before the name changed
  // and still signs.
  EXPECT_EQ(sign_hash(second.get(), some_bytes(32, 5), sig), 1);
  EXPECT_EQ(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr), nullptr);
  ERR_clear_error();
}

class TokenImport : public TokenKeys, public ::testing::WithParamInterface<Case> {};

TEST_P(TokenImport, AnEngineKeySignsOnTheToken) {
  const Case& c = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  KeyPtr soft(engine_key(c, "imp"));
  ASSERT_NE(soft, nullptr);
  // A public key object of the key is already there under another name.
  PKCS11_OBJECT* o = PKCS11_OBJECT_new();
  // The steps build on each other: token path and object ID first, then the session, then the
  // login, and only then can the public key be written.
  ASSERT_TRUE(PKCS11_OBJECT_set_pse_path(o, kPath) && PKCS11_OBJECT_set_obj_id(o, "before") &&
              PKCS11_OBJECT_open_session(o) && PKCS11_OBJECT_login(o, 0));
  ASSERT_EQ(pkcs11_ecgost_public_key_write(o, c.type, soft->key.ecgost), 1);
  PKCS11_OBJECT_free(o);
  ASSERT_EQ(count_keys(true), 1);

  ASSERT_EQ(pkcs11_import_key(soft.get(), kPath, nullptr, "imp"), 1) << ::testing::PrintToString(test::codes());
  std::string id;
  // The count stays at 1 and the ID changes from "before" to "imp", so the import did not add a
  // second public object for the same key.
  EXPECT_EQ(count_keys(true, &id), 1);
  EXPECT_EQ(id, "imp");
  EXPECT_EQ(count_keys(false), 1);
  KeyPtr key(pkcs11_read_token_key(kPath, nullptr, "imp", 0, nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_cmp(key.get(), soft.get()), 1);
  const Bytes h = some_bytes(hash_len(c.type), 6);
  Bytes sig;
  ASSERT_EQ(sign_hash(key.get(), h, sig), 1);
  EXPECT_EQ(verify_hash(soft.get(), h, sig), 1);
  vtoken_test::write_file("imp.hash", vtoken_test::reversed(h));
  vtoken_test::write_file("imp.sig", sig);
  // imp.spki was written by the engine when it made the key. The token's signature is thus checked
  // against the original key and not against anything read back from the token.
  EXPECT_EQ(vtoken_test::run("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey imp.spki -in imp.hash "
                             "-sigfile imp.sig"),
            0);
}

// One case for each key type: g2001_A, g256_A and g512_A.
INSTANTIATE_TEST_SUITE_P(Kinds, TokenImport, ::testing::Values(kCases[0], kCases[5], kCases[11]),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A public point cut short on the token reads as no key.
TEST_F(TokenKeys, ADamagedPublicPointReadsAsNoKey) {
  KeyPtr gen(make(388, 283));
  ASSERT_NE(gen, nullptr);
  gen.reset();
  ctl("cut id=k1 10");
  ERR_clear_error();
  EXPECT_EQ(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr), nullptr);
  const auto c = test::codes();
  // The code may stand anywhere in the queue, since callers of the failing read can add entries of
  // their own.
  EXPECT_NE(std::find(c.begin(), c.end(), test::Code(ERR_LIB_PKCS11, PKCS11_F_PKCS11_ECGOST_PUBLIC_KEY_READ,
                                                       ERR_R_INTERNAL_ERROR)),
            c.end())
      << ::testing::PrintToString(c);
}

// ---- through the private-key context ----

using CtxPtr = test::Ptr<PKEY_CTX, PKEY_CTX_free>;

// A context on the token PSE with the key path "<token>\name".
CtxPtr token_ctx(const char* name, int flags = 0) {
  // With the name ctxkey the key path becomes pkcs11:\vtoken\ctxkey. The result is null if any
  // setting fails, so callers test it or go on to a read that must succeed.
  CtxPtr c(PKEY_CTX_new());
  PSE* pse = PSE_new();
  pse->path = strdup(kPath);
  const std::string path = std::string(kPath) + "\\" + name;
  const bool ok = PKEY_CTX_set_path(c.get(), path.c_str()) && PKEY_CTX_set_PSE(c.get(), pse) &&
                  PKEY_CTX_set_flags(c.get(), flags);
  // The local PSE is released at once, on success and on failure. The context therefore has to
  // keep its own hold on it for as long as it is used.
  PSE_free(pse);
  if (!ok) c.reset();
  return c;
}

TEST_F(TokenKeys, ContextGeneratesNamesReadsAndImports) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  CtxPtr gen = token_ctx("ctxkey");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->method, PKEY_CTX_pkcs11_method());
  EXPECT_STREQ(gen->method->name, "PKEY_CTX pkcs11 method");
  ASSERT_EQ(PKEY_CTX_generate_key_pair(gen.get(), 389, 408), 1) << ::testing::PrintToString(test::codes());
  ASSERT_NE(PKEY_CTX_get_pkey(gen.get()), nullptr);
  EXPECT_EQ(PKEY_CTX_get_pkey(gen.get())->type, 389);
  EXPECT_EQ(PKEY_CTX_get_pkey(gen.get())->flags, 0);
  ASSERT_EQ(PKEY_CTX_write(gen.get(), 1, 4), 1) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(PKEY_CTX_write(gen.get(), 1, 4), 0);  // the name it carries already
  ERR_clear_error();

  ctl("logout");
  // Generating and writing needed the login, so the token is logged out and the counter cleared
  // before the public read with flag 2, which must ask for no PIN.
  pin_calls = 0;
  CtxPtr pub = token_ctx("ctxkey", 2);
  ASSERT_EQ(PKEY_CTX_read(pub.get()), 1) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(pin_calls, 0);
  EXPECT_EQ(PKEY_CTX_get_pkey(pub.get())->key->token_object, nullptr);
  CtxPtr rd = token_ctx("ctxkey");
  ASSERT_EQ(PKEY_CTX_read(rd.get()), 1);
  EXPECT_EQ(pin_calls, 1);
  const Bytes h = some_bytes(64, 8);
  Bytes sig;
  ASSERT_EQ(sign_hash(PKEY_CTX_get_pkey(rd.get())->key, h, sig), 1);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(verify_hash(PKEY_CTX_get_pkey(pub.get())->key, h, sig), 1);
  // Flag bit 0 logs in again although the token is logged in.
  CtxPtr again = token_ctx("ctxkey", 1);
  ASSERT_EQ(PKEY_CTX_read(again.get()), 1);
  EXPECT_EQ(pin_calls, 2);

  // A key that can only sign carries the record's sign-only flag.
  ctl("mechanisms 0xD4321005 0xD4321006 0xD4321013");
  CtxPtr so = token_ctx("ctxkey");
  ASSERT_EQ(PKEY_CTX_read(so.get()), 1);
  EXPECT_EQ(PKEY_CTX_get_pkey(so.get())->flags, PKEY_FLAG_SIGN_ONLY);
  // The full list has to be back before the import and the agreement checks below. The context so
  // was read earlier and keeps its sign-only key, which the last check relies on.
  ctl("mechanisms all");

  // A software key written through a context is imported; the checks take
  // the two contexts.
  const Case& c = kCases[12];
  // kCases[12] is type 389 on set 408, the same as ctxkey was generated with. The checks below
  // need both keys on one parameter set.
  KeyPtr soft(engine_key(c, "ctxsoft"));
  ASSERT_NE(soft, nullptr);
  CtxPtr imp = token_ctx("imported");
  // The key is placed in the context directly, with no generation or read. soft is still used
  // after this, so the split must leave it intact.
  imp->pkey = PKEY_split_light(soft.get());
  ASSERT_EQ(PKEY_CTX_write(imp.get(), 1, 4), 1) << ::testing::PrintToString(test::codes());
  CtxPtr back = token_ctx("imported");
  ASSERT_EQ(PKEY_CTX_read(back.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp(PKEY_CTX_get_pkey(back.get())->key, soft.get()), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pkcs11_kek_test(rd.get(), imp.get()), 1);
  EXPECT_EQ(pkcs11_wrap_key_test(rd.get(), imp.get()), 1);
  // The same pair of contexts as above except for the sign-only one, so the 0 comes from the
  // missing agreement ability and not from the peer.
  EXPECT_EQ(pkcs11_kek_test(so.get(), imp.get()), 0);
  ::testing::internal::GetCapturedStdout();
  // A key path without object name reads nothing.
  CtxPtr none(PKEY_CTX_new());
  PSE* pse = PSE_new();
  pse->path = strdup(kPath);
  // The key path equals the token path, with no name after it. The read must fail and leave the
  // context without a key, rather than pick some object on the token.
  PKEY_CTX_set_path(none.get(), kPath);
  PKEY_CTX_set_PSE(none.get(), pse);
  PSE_free(pse);
  EXPECT_EQ(PKEY_CTX_read(none.get()), 0);
  EXPECT_EQ(PKEY_CTX_get_pkey(none.get()), nullptr);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
