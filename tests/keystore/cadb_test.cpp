// Error texts of libraries 66 and 74, and the built-in DSA group.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/err_str.hpp"
#include "core/openssl.hpp"
#include "keystore/cadb_dsa.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

// One error code as its three numbers, with the text expected for each of them.
struct Text {
  int lib, func, reason;
  const char *lib_text, *func_text, *reason_text;
};

// No loader is called here: the lookups alone must find the texts of both libraries.
TEST(CadbTexts, LoadedAtStartUp) {
  const Text texts[] = {
      {66, 321, 12, "CADB routines", "CADB_erase_file", "internal error"},
      {66, 283, 100, "CADB routines", "CA_F_CADB_POLICY_QUALIFIER_new", "error add attribute"},
      {66, 231, 129, "CADB routines", "PSE31_open", "data expected"},
      {66, 230, 12, "CADB routines", "PSE31_generate", "internal error"},
      {66, 330, 12, "CADB routines", "PSE31_finger_print", "internal error"},
      {66, 100, 113, "CADB routines", "ATTRIBUTE_new", "base64 decode error"},
      {66, 382, 116, "CADB routines", "CADB_BIOMETRIC_INFO_parse", "algorithm mismatch"},
      {74, 111, 100, "PSE routines", "PSE_load_mkey", "invalid MAC"},
      {74, 119, 74, "PSE routines", "PSE_finger_print", "PSE lib"},
      {74, 107, 74, "PSE routines", "PSE_key32_generate", "PSE lib"},
      {74, 100, 106, "PSE routines", "PSE_ENTRY_new", "peer public key not found"},
      {74, 128, 103, "PSE routines", "PSE_read_sec_sgn_old", "invalid object format"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(testing::Message() << t.lib << "/" << t.func << "/" << t.reason);
    // Each lookup gets the whole packed code and picks out the part it needs.
    const unsigned long e = ERR_PACK(t.lib, t.func, t.reason);
    EXPECT_STREQ(ERR_lib_error_string(e), t.lib_text);
    EXPECT_STREQ(ERR_func_error_string(e), t.func_text);
    EXPECT_STREQ(ERR_reason_error_string(e), t.reason_text);
  }
  char buf[256];
  // The code packs 8 bits of library and 12 bits each of function and reason: 66 is 42, 321 is 141
  // and 12 is 00C in hex, together 4214100C.
  EXPECT_STREQ(ERR_error_string(ERR_PACK(66, 321, 12), buf), "error:4214100C:CADB routines:CADB_erase_file:internal error");
  // Codes without a text.
  for (int f : {112, 115, 341}) EXPECT_EQ(ERR_func_error_string(ERR_PACK(66, f, 0)), nullptr) << f;
  // These numbers are gaps in the range of library 74, and a lookup must return null for them.
  for (int f : {129, 141, 142, 143}) EXPECT_EQ(ERR_func_error_string(ERR_PACK(74, f, 0)), nullptr) << f;
  // Codes that name functions outside the toolkit have texts of their own.
  for (int f : {340, 342, 346, 347, 349})
    EXPECT_EQ(std::string(ERR_func_error_string(ERR_PACK(66, f, 0))), "CADB_reserved_" + std::to_string(f));
}

// The entry carries the function number alone, as the library is passed to ERR_load_strings; the
// zero entry ends the table.
ERR_STRING_DATA replaced[] = {{ERR_FUNC(321), "replaced"}, {0, nullptr}};
// Puts the text back after the test, since the string table is shared by the whole process.
ERR_STRING_DATA original[] = {{ERR_FUNC(321), "CADB_erase_file"}, {0, nullptr}};

// Plants a changed text and calls both loaders again. If they loaded a second time,
// "CADB_erase_file" would come back; the changed text surviving shows that they did nothing.
TEST(CadbTexts, SecondLoadChangesNothing) {
  // Loading a text for a known code replaces it, so the count must not grow.
  const unsigned long items = lh_num_items(ERR_get_string_table());
  ERR_load_strings(66, replaced);
  ERR_load_CA_strings();
  ERR_load_PSE_strings();
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(66, 321, 0)), "replaced");
  EXPECT_EQ(lh_num_items(ERR_get_string_table()), items);
  ERR_load_strings(66, original);
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(66, 321, 0)), "CADB_erase_file");
}

// ---- the DSA group ----

struct BnPtr {
  ::BIGNUM* p;
  // Reads the bytes as a big-endian number and owns the result.
  explicit BnPtr(const unsigned char* b, int n) : p(::BN_bin2bn(b, n, nullptr)) {}
  // An empty number to receive a result.
  BnPtr() : p(::BN_new()) {}
  ~BnPtr() { ::BN_free(p); }
};

TEST(CadbDsa, GroupChecksWithLibcrypto) {
  BnPtr p(DSA_get_p_parameter(), DSA_P_PARAMETER_SIZE), q(DSA_get_q_parameter(), DSA_Q_PARAMETER_SIZE),
      g(DSA_get_g_parameter(), DSA_G_PARAMETER_SIZE);
  EXPECT_EQ(::BN_num_bits(p.p), 1024);
  EXPECT_EQ(::BN_num_bits(q.p), 160);
  ::BN_CTX* ctx = ::BN_CTX_new();
  // The function returns 1 for a probable prime, 0 for a composite and -1 on error, so the test
  // asks for 1 exactly.
  EXPECT_EQ(::BN_check_prime(p.p, ctx, nullptr), 1);
  EXPECT_EQ(::BN_check_prime(q.p, ctx, nullptr), 1);
  // q divides p - 1.
  BnPtr pm1, r;
  ASSERT_EQ(::BN_sub(pm1.p, p.p, ::BN_value_one()), 1);
  // The quotient is not needed; a remainder of zero shows the division is exact.
  ASSERT_EQ(::BN_div(nullptr, r.p, pm1.p, q.p, ctx), 1);
  EXPECT_TRUE(::BN_is_zero(r.p));
  // 1 < g < p and g^q = 1 mod p.
  EXPECT_GT(::BN_cmp(g.p, ::BN_value_one()), 0);
  EXPECT_LT(::BN_cmp(g.p, p.p), 0);
  ASSERT_EQ(::BN_mod_exp(r.p, g.p, q.p, p.p, ctx), 1);
  // As q is prime and g is greater than 1, this makes the order of g exactly q.
  EXPECT_TRUE(::BN_is_one(r.p));
  ::BN_CTX_free(ctx);

  // The values are the ones of the recorded parameter file.
  ::BIO* in = ::BIO_new_file(VORNA_TEST_DATA "/dsa1024_160.pem", "r");
  ASSERT_NE(in, nullptr);
  ::DSA* d = ::PEM_read_bio_DSAparams(in, nullptr, nullptr, nullptr);
  ::BIO_free(in);
  ASSERT_NE(d, nullptr);
  // The get0 functions lend pointers that still belong to d, so they are not freed here.
  EXPECT_EQ(::BN_cmp(::DSA_get0_p(d), p.p), 0);
  EXPECT_EQ(::BN_cmp(::DSA_get0_q(d), q.p), 0);
  EXPECT_EQ(::BN_cmp(::DSA_get0_g(d), g.p), 0);
  ::DSA_free(d);
}

// `openssl pkeyparam -check` accepts the group written from the built-in bytes.
TEST(CadbDsa, OpensslAcceptsTheGroup) {
  // Asked first, before a key object or a temporary file exists.
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl command");
  ::DSA* d = ::DSA_new();
  ASSERT_NE(d, nullptr);
  // On success d takes over the three numbers, and DSA_free releases them with it.
  ASSERT_EQ(::DSA_set0_pqg(d, ::BN_bin2bn(DSA_get_p_parameter(), DSA_P_PARAMETER_SIZE, nullptr),
                           ::BN_bin2bn(DSA_get_q_parameter(), DSA_Q_PARAMETER_SIZE, nullptr),
                           ::BN_bin2bn(DSA_get_g_parameter(), DSA_G_PARAMETER_SIZE, nullptr)),
            1);
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/vorna_dsa_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::BIO* out = ::BIO_new_file(path, "w");
  ASSERT_NE(out, nullptr);
  // The stream is freed before the command starts, which flushes and closes the file.
  EXPECT_EQ(::PEM_write_bio_DSAparams(out, d), 1);
  ::BIO_free(out);
  ::DSA_free(d);
  // Error output is merged in, so a warning would show up in the exact comparison below.
  std::string cmd = std::string("openssl pkeyparam -check -noout -in ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  std::string text;
  while (std::fgets(line, sizeof line, p) != nullptr) text += line;
  // pclose waits for the command and returns its exit status.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(text, "Parameters are valid\n");
  std::remove(path);
}

}  // namespace
}  // namespace vorna
