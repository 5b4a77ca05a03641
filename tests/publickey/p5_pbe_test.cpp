// PBKDF2 against RFC 6070, PBES1 and PBES2 parameters built and read back,
// the generators' errors and the prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "publickey/names.hpp"
#include "publickey/p5_pbe.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

// Derives keys from passwords, then builds, decodes and uses the algorithm identifiers that
// describe such a derivation. PKCS5_pbe_set and PKCS5_pbe2_set return an X509_ALGOR, which
// AlgorPtr frees; crypt hands its OID and parameter to EVP_PBE_CipherInit and runs the data
// through the resulting cipher. To look at single fields, the tests decode the nested DER in the
// parameter level by level. GeneratorErrors goes the other way as well: it decodes valid
// parameters, changes one field, encodes them again and expects one particular error code.
struct AlgorDel {
  void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};
using AlgorPtr = std::unique_ptr<X509_ALGOR, AlgorDel>;

// pass and salt are std::string because one vector has NUL bytes inside both. hex holds two digits
// for each of the len output bytes.
struct Rfc6070 {
  const char* name;
  std::string pass;
  std::string salt;
  int iter;
  int len;
  const char* hex;
};

// Printed by name (gtest would dump the record's bytes, padding included).
void PrintTo(const Rfc6070& v, std::ostream* os) { *os << v.name; }

class Pbkdf2Rfc6070 : public ::testing::TestWithParam<Rfc6070> {};

TEST_P(Pbkdf2Rfc6070, Sha1) {
  const Rfc6070& v = GetParam();
  // The buffer has exactly len bytes, since the derivation writes that many and no terminator.
  std::vector<unsigned char> out(static_cast<size_t>(v.len));
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(EVP_sha1(), v.pass.data(), static_cast<int>(v.pass.size()),
                              reinterpret_cast<const unsigned char*>(v.salt.data()), static_cast<int>(v.salt.size()),
                              v.iter, v.len, out.data()),
            1);
  EXPECT_EQ(test::hex(out.data(), out.size()), v.hex);
}

// The "nul" row gives its lengths, 9 and 5, because building a string from the bare literal would
// stop at the first NUL. The "long" row asks for 25 bytes, more than one 20-byte SHA-1 output, so
// a second block is computed and only its first 5 bytes are used.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Pbkdf2Rfc6070,
    ::testing::Values(Rfc6070{"iter1", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
                      Rfc6070{"iter2", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
                      Rfc6070{"iter4096", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
                      Rfc6070{"long", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
                              "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
                      Rfc6070{"nul", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
                              "56fa6aa75548099dcc37d7f03425e0c3"}),
    [](const ::testing::TestParamInfo<Rfc6070>& i) { return std::string(i.param.name); });

// The slow RFC 6070 row (run by the ctest entry pbkdf2_rfc6070_slow).
TEST(Pbkdf2Rfc6070Slow, DISABLED_Iter16777216) {
  unsigned char out[20];
  // A password length of -1 means that the length is taken from the terminating NUL, 8 here. The
  // DISABLED_ prefix keeps gtest from running these 2^24 iterations unless disabled tests are
  // asked for.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(EVP_sha1(), "password", -1, reinterpret_cast<const unsigned char*>("salt"), 4, 16777216,
                              20, out),
            1);
  EXPECT_EQ(test::hex(out, 20), "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984");
}

class PbeRoundTrip : public ::testing::Test {
 protected:
  // As a fixture member it is set up before each test body and undone after it, so salts and IVs
  // drawn by the builders fall inside its scope.
  test::RandScope rand_;
};

// Encrypts and decrypts through the AlgorithmIdentifier.
std::vector<unsigned char> crypt(const X509_ALGOR* a, const char* pass, const std::vector<unsigned char>& in, int enc,
                                 bool* ok) {
  EVP_CIPHER_CTX c;
  // The context is initialised before anything can fail, because the cleanup below runs on the
  // failure path too.
  EVP_CIPHER_CTX_init(&c);
  *ok = EVP_PBE_CipherInit(a->algorithm, pass, -1, a->parameter, &c, enc) == 1;
  // The 32 spare bytes leave room for the padding block that encryption may add.
  std::vector<unsigned char> out(in.size() + 32);
  // Both counts start at 0, so a failed CipherInit gives an empty vector. Otherwise n + m is the
  // real output length, which the vector is cut down to.
  int n = 0, m = 0;
  if (*ok) {
    EVP_CipherUpdate(&c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    *ok = EVP_CipherFinal(&c, out.data() + n, &m) == 1;
  }
  EVP_CIPHER_CTX_cleanup(&c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST_F(PbeRoundTrip, Pbes2RusGammarWithRusHash) {
  const EVP_CIPHER* c = EVP_get_cipherbyname("RUS-GAMMAR-CP");
  ASSERT_NE(c, nullptr);
  // Iteration count 0 and a null salt ask for the defaults. The checks below show what they are:
  // 2048 iterations and a salt of 8 bytes.
  AlgorPtr a(PKCS5_pbe2_set(c, EVP_rus_hash(), 0, nullptr, 0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(OBJ_obj2nid(a->algorithm), NID_PBES2);
  // The parameter is kept as an encoded SEQUENCE, so its bytes have to be decoded to reach the
  // fields. The d2i call moves p past what it read, which is why p is set again before the next
  // level is decoded.
  const unsigned char* p = ::ASN1_STRING_get0_data(a->parameter->value.asn1_string);
  std::unique_ptr<PBE2PARAM, void (*)(PBE2PARAM*)> pbe2(
      d2i_PBE2PARAM(nullptr, &p, ::ASN1_STRING_length(a->parameter->value.asn1_string)), PBE2PARAM_free);
  ASSERT_NE(pbe2, nullptr);
  // The second level: the key derivation entry inside the PBES2 parameters has an encoded
  // parameter of its own, with salt, count, optional key length and optional PRF.
  p = ::ASN1_STRING_get0_data(pbe2->keyfunc->parameter->value.asn1_string);
  std::unique_ptr<PBKDF2PARAM, void (*)(PBKDF2PARAM*)> kdf(
      d2i_PBKDF2PARAM(nullptr, &p, ::ASN1_STRING_length(pbe2->keyfunc->parameter->value.asn1_string)),
      PBKDF2PARAM_free);
  ASSERT_NE(kdf, nullptr);
  EXPECT_EQ(::ASN1_STRING_length(kdf->salt->value.asn1_string), 8);
  EXPECT_EQ(::ASN1_INTEGER_get(kdf->iter), 2048);
  EXPECT_EQ(kdf->keylength, nullptr);
  // The PRF has to be written out here, because an absent one means HMAC with SHA-1.
  ASSERT_NE(kdf->prf, nullptr);
  EXPECT_EQ(OBJ_obj2nid(kdf->prf->algorithm), NID_hmacWithR3411);

  const std::vector<unsigned char> msg = {'k', 'e', 'y', ' ', 'b', 'y', 't', 'e', 's', 1, 2, 3};
  bool ok = false;
  const auto ct = crypt(a.get(), "pw", msg, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(ct, msg);
  // Decryption starts from the same AlgorithmIdentifier alone, so salt, count, PRF and IV must all
  // have been stored in it.
  EXPECT_EQ(crypt(a.get(), "pw", ct, 0, &ok), msg);
  EXPECT_TRUE(ok);
}

TEST_F(PbeRoundTrip, Pbes2Sha1OmitsPrfAndRc2HasKeyLength) {
  AlgorPtr a(PKCS5_pbe2_set(EVP_des_ede3_cbc(), EVP_sha1(), 1000, reinterpret_cast<const unsigned char*>("12345678"), 8));
  ASSERT_NE(a, nullptr);
  unsigned char* der = nullptr;
  // The first call, with null, only returns the length. The second writes through der and moves it
  // forward, so der is a separate pointer and buf keeps the start of the data.
  const int n = i2d_X509_ALGOR(a.get(), nullptr);
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  der = buf.data();
  i2d_X509_ALGOR(a.get(), &der);
  // hmacWithSHA1's OID is absent.
  const unsigned char sha1_prf[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07};
  // HMAC with SHA-1 is the default PRF and DER leaves default values out, so the OID bytes must
  // not occur anywhere in the encoding. std::search returns the end when nothing matches.
  EXPECT_EQ(std::search(buf.begin(), buf.end(), std::begin(sha1_prf), std::end(sha1_prf)), buf.end());
  // 40 bytes is a whole number of 8-byte blocks, the case in which padding adds a full extra
  // block, giving 48 bytes of ciphertext.
  const std::vector<unsigned char> msg(40, 0x41);
  bool ok = false;
  EXPECT_EQ(crypt(a.get(), "pw", crypt(a.get(), "pw", msg, 1, &ok), 0, &ok), msg);

  AlgorPtr r(PKCS5_pbe2_set(EVP_rc2_cbc(), nullptr, 0, nullptr, 0));
  ASSERT_NE(r, nullptr);
  const unsigned char* p = ::ASN1_STRING_get0_data(r->parameter->value.asn1_string);
  std::unique_ptr<PBE2PARAM, void (*)(PBE2PARAM*)> pbe2(
      d2i_PBE2PARAM(nullptr, &p, ::ASN1_STRING_length(r->parameter->value.asn1_string)), PBE2PARAM_free);
  p = ::ASN1_STRING_get0_data(pbe2->keyfunc->parameter->value.asn1_string);
  std::unique_ptr<PBKDF2PARAM, void (*)(PBKDF2PARAM*)> kdf(
      d2i_PBKDF2PARAM(nullptr, &p, ::ASN1_STRING_length(pbe2->keyfunc->parameter->value.asn1_string)),
      PBKDF2PARAM_free);
  // RC2 has a variable key size, so the length must be in the parameters for the reader to derive
  // the same key. The fixed-size cipher in the test above left the field out.
  ASSERT_NE(kdf->keylength, nullptr);
  EXPECT_EQ(::ASN1_INTEGER_get(kdf->keylength), EVP_rc2_cbc()->key_len);
}

TEST_F(PbeRoundTrip, Pbes1MatchesItsDefinition) {
  const unsigned char salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  // The salt and a count of 5 are fixed, so that the expected value can be worked out separately
  // below with libcrypto's MD5.
  AlgorPtr a(PKCS5_pbe_set(NID_pbeWithMD5AndDES_CBC, 5, salt, 8));
  ASSERT_NE(a, nullptr);
  // Key and IV by hand: T = MD5^5(pass || salt); key T[0..8), IV T[8..16).
  unsigned char t[16];
  ::EVP_MD_CTX* m = ::EVP_MD_CTX_new();
  unsigned int n = 0;
  ::EVP_DigestInit(m, ::EVP_md5());
  ::EVP_DigestUpdate(m, "pw", 2);
  ::EVP_DigestUpdate(m, salt, 8);
  ::EVP_DigestFinal(m, t, &n);
  // The digest over password and salt was already the first iteration, so the loop adds the four
  // that remain of five.
  for (int i = 1; i < 5; ++i) {
    ::EVP_DigestInit(m, ::EVP_md5());
    ::EVP_DigestUpdate(m, t, 16);
    ::EVP_DigestFinal(m, t, &n);
  }
  ::EVP_MD_CTX_free(m);
  EVP_CIPHER_CTX c;
  EVP_CIPHER_CTX_init(&c);
  ASSERT_EQ(EVP_PBE_CipherInit(a->algorithm, "pw", 2, a->parameter, &c, 1), 1);
  // oiv keeps the IV the context was set up with, so it can be compared with the second half of T.
  EXPECT_EQ(test::hex(c.oiv, 8), test::hex(t + 8, 8));
  EVP_CIPHER_CTX_cleanup(&c);
  // Here count 0 and a null salt leave both to the builder, so random bytes are needed.
  AlgorPtr d(PKCS5_pbe_set(NID_pbeWithSHA1AndDES_CBC, 0, nullptr, 0));
  ASSERT_NE(d, nullptr);
}

TEST_F(PbeRoundTrip, GeneratorErrors) {
  EVP_CIPHER_CTX c;
  EVP_CIPHER_CTX_init(&c);
  // Unknown algorithm.
  ERR_clear_error();
  // A valid OID that belongs to a digest, so it can be looked up but has no entry among the PBE
  // algorithms.
  ASN1_OBJECT* sha1 = OBJ_nid2obj(NID_SHA1);
  EXPECT_EQ(EVP_PBE_CipherInit(sha1, "pw", -1, nullptr, &c, 1), 0);
  const char* data = nullptr;
  int flags = 0;
  // This call takes the entry off the queue and also returns the text attached to it.
  unsigned long e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
  EXPECT_EQ(e, ERR_PACK(ERR_LIB_EVP, EVP_F_EVP_PBE_CIPHERINIT, EVP_R_UNKNOWN_PBE_ALGORITHM));
  ASSERT_NE(data, nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(data).rfind("TYPE=", 0), 0u);
  EXPECT_EQ(EVP_PBE_CipherInit(nullptr, "pw", -1, nullptr, &c, 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_EVP, EVP_F_EVP_PBE_CIPHERINIT, EVP_R_UNKNOWN_PBE_ALGORITHM));
  ERR_clear_error();

  // PBES2 parameters edited field by field.
  struct Row {
    // edit changes the decoded structures in place, and reason is the code the generator must then
    // report. The lambdas capture nothing, which is what lets them convert to plain function
    // pointers.
    const char* name;
    int reason;
    void (*edit)(PBE2PARAM*, PBKDF2PARAM*);
  } rows[] = {
      {"keylength16", EVP_R_UNSUPPORTED_KEYLENGTH,
       [](PBE2PARAM*, PBKDF2PARAM* k) {
         // The new integer becomes part of kdf and is released with it by PBKDF2PARAM_free.
         k->keylength = ::ASN1_INTEGER_new();
         ::ASN1_INTEGER_set(k->keylength, 16);
       }},
      {"otherprf", EVP_R_UNSUPPORTED_PRF,
       [](PBE2PARAM*, PBKDF2PARAM* k) {
         // The loop has already freed prf and set it to null, so nothing is lost here. The object
         // that X509_ALGOR_new puts into algorithm is released before it is replaced.
         k->prf = X509_ALGOR_new();
         ASN1_OBJECT_free(k->prf->algorithm);
         k->prf->algorithm = OBJ_nid2obj(NID_SHA256);
       }},
      {"intsalt", EVP_R_UNSUPPORTED_SALT_TYPE,
       [](PBE2PARAM*, PBKDF2PARAM* k) {
         ::ASN1_INTEGER* i = ::ASN1_INTEGER_new();
         ::ASN1_INTEGER_set(i, 5);
         ASN1_TYPE_set(k->salt, V_ASN1_INTEGER, i);
       }},
      {"notpbkdf2", EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION,
       [](PBE2PARAM* p, PBKDF2PARAM*) {
         ASN1_OBJECT_free(p->keyfunc->algorithm);
         p->keyfunc->algorithm = OBJ_nid2obj(NID_SHA1);
       }},
      {"nocipher", EVP_R_UNSUPPORTED_CIPHER,
       [](PBE2PARAM* p, PBKDF2PARAM*) {
         // Only the cipher's OID is changed. The derivation entry stays valid, so the error must
         // come from the cipher lookup.
         ASN1_OBJECT_free(p->encryption->algorithm);
         p->encryption->algorithm = OBJ_nid2obj(NID_SHA1);
       }},
  };
  const EVP_CIPHER* gost = EVP_get_cipherbyname("RUS-GAMMAR-CP");
  ASSERT_NE(gost, nullptr);
  for (const Row& r : rows) {
    // Each row starts from freshly built, valid parameters, so the edited field is the only one
    // that can cause the error. One iteration is enough, as no derived key is compared.
    AlgorPtr a(PKCS5_pbe2_set(gost, EVP_rus_hash(), 1, nullptr, 0));
    ASSERT_NE(a, nullptr);
    const unsigned char* p = ::ASN1_STRING_get0_data(a->parameter->value.asn1_string);
    PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, ::ASN1_STRING_length(a->parameter->value.asn1_string));
    p = ::ASN1_STRING_get0_data(pbe2->keyfunc->parameter->value.asn1_string);
    PBKDF2PARAM* kdf =
        d2i_PBKDF2PARAM(nullptr, &p, ::ASN1_STRING_length(pbe2->keyfunc->parameter->value.asn1_string));
    ASSERT_NE(kdf, nullptr);
    // Without a PRF the parameters fall back to the default, and every row begins from that same
    // state.
    X509_ALGOR_free(kdf->prf);
    kdf->prf = nullptr;
    r.edit(pbe2, kdf);
    // Repack.
    auto pack = [](auto* obj, auto i2d) {
      // Measures the encoding, gives the string a buffer of that size and encodes straight into
      // it. w is a working copy, because i2d moves the pointer it is given.
      const int n = i2d(obj, nullptr);
      ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
      ::ASN1_STRING_set(s, nullptr, n);
      unsigned char* w = ::ASN1_STRING_data(s);
      i2d(obj, &w);
      ASN1_TYPE* t = ASN1_TYPE_new();
      ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
      return t;
    };
    ASN1_TYPE_free(pbe2->keyfunc->parameter);
    // The inner level has to be packed first. The outer encoding copies the bytes found in
    // keyfunc->parameter, so an edit to kdf would otherwise never reach t.
    pbe2->keyfunc->parameter = pack(kdf, i2d_PBKDF2PARAM);
    ASN1_TYPE* t = pack(pbe2, i2d_PBE2PARAM);
    // ERR_get_error returns the oldest entry, so the queue must be empty before the call for the
    // code to be the one raised here.
    ERR_clear_error();
    // Cipher and digest are passed as null, because for PBES2 both come from the parameters.
    EXPECT_EQ(PKCS5_v2_PBE_keyivgen(&c, "pw", 2, t, nullptr, nullptr, 1), 0) << r.name;
    EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, r.reason)) << r.name;
    ASN1_TYPE_free(t);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    // The context is cleaned after every row because the next one uses it again.
    EVP_CIPHER_CTX_cleanup(&c);
  }
  // Not a SEQUENCE.
  ASN1_TYPE* nul = ASN1_TYPE_new();
  ASN1_TYPE_set(nul, V_ASN1_NULL, nullptr);
  ERR_clear_error();
  EXPECT_EQ(PKCS5_v2_PBE_keyivgen(&c, "pw", 2, nul, nullptr, nullptr, 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, EVP_R_DECODE_ERROR));
  // The PBES1 generator rejects the same parameter under its own function code, even though cipher
  // and digest are given.
  EXPECT_EQ(PKCS5_PBE_keyivgen(&c, "pw", 2, nul, EVP_des_cbc(), EVP_md5(), 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(ERR_LIB_EVP, EVP_F_PKCS5_PBE_KEYIVGEN, EVP_R_DECODE_ERROR));
  ASN1_TYPE_free(nul);
  EVP_CIPHER_CTX_cleanup(&c);
}

// Whether the queue holds the code (the queue is emptied).
bool queue_has(unsigned long code) {
  bool found = false;
  // The loop goes on after a match so that the queue ends up empty, and it finds the code wherever
  // it stands among the entries.
  for (unsigned long e; (e = ERR_get_error()) != 0;) found = found || e == code;
  return found;
}

// Returns 0, the failure result, and leaves the buffer untouched.
int no_bytes(unsigned char*, int) { return 0; }
// Only the second slot, the one that delivers random bytes, has a function.
const RAND_METHOD kNoRand = {nullptr, no_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

TEST(PbeBuilders, RandomFailureIsReported) {
  // The failing source stays in force until this object goes out of scope at the end of the test.
  test::RandScope none(&kNoRand);
  ERR_clear_error();
  // With a null salt the builder has to draw one, and that draw fails.
  EXPECT_EQ(PKCS5_pbe_set(NID_pbeWithMD5AndDES_CBC, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(queue_has(ERR_PACK(ERR_LIB_ASN1, ASN1_F_PKCS5_PBE_SET, RAND_R_RAND_LIB)));
  ERR_clear_error();
  EXPECT_EQ(PKCS5_pbe2_set(EVP_des_ede3_cbc(), nullptr, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(queue_has(ERR_PACK(ERR_LIB_ASN1, ASN1_F_PKCS5_PBE2_SET, RAND_R_RAND_LIB)));
  ERR_clear_error();
  // A given salt still needs the random IV.
  EXPECT_EQ(PKCS5_pbe2_set(EVP_des_ede3_cbc(), nullptr, 0, reinterpret_cast<const unsigned char*>("saltsalt"), 8),
            nullptr);
  ERR_clear_error();
  // PBES1 derives its IV from password and salt, so with a given salt no random bytes are needed
  // and the builder succeeds even with this source. PBES2 stores a random IV and fails above with
  // the same salt.
  AlgorPtr given(PKCS5_pbe_set(NID_pbeWithMD5AndDES_CBC, 0, reinterpret_cast<const unsigned char*>("saltsalt"), 8));
  EXPECT_NE(given, nullptr);
}

TEST(PwPrompt, KeepsSeventyNineCharactersAndFailsWithoutTerminal) {
  const std::string longp(100, 'p');
  EVP_set_pw_prompt(longp.c_str());
  ASSERT_NE(EVP_get_pw_prompt(), nullptr);
  EXPECT_EQ(std::strlen(EVP_get_pw_prompt()), 79u);
  // Null removes the stored prompt, so the getter returns null and not an empty string.
  EVP_set_pw_prompt(nullptr);
  EXPECT_EQ(EVP_get_pw_prompt(), nullptr);
  // With a terminal the read below would wait for someone to type, so the test is skipped when
  // /dev/tty can be opened.
  if (test::command_works("sh -c 'exec 3</dev/tty'")) GTEST_SKIP() << "a terminal is attached";
  // The buffer starts non-empty, so the final check shows that the failed read cleared it.
  char buf[32] = "xx";
  EXPECT_NE(EVP_read_pw_string(buf, sizeof buf, "pw:", 0), 0);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
}  // namespace vorna
