// GOST parameter printers over the RFC 4357 values, and the FILE forms of
// every printer with their entries when no stream can be made.
#include "certmodel/t_pkey.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "certmodel/t_x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/bio.hpp"
#include "core/obj_mac.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Code;
using test::codes;

// BIO_CTRL_INFO hands back the length and a pointer into the BIO's own memory without consuming
// it. The bytes are copied, so the string stays valid after the BIO is reset or freed. An empty
// BIO gives an empty string.
std::string mem_text(::BIO* b) {
  char* p = nullptr;
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The printer's byte lines of a number joined, upper-case, without ":".
std::string number_hex(const std::string& text, const std::string& label) {
  // The label may sit anywhere in the text; reading starts on the line below it, so the bit count
  // on the label's own line is never taken for digits.
  const size_t at = text.find(label);
  if (at == std::string::npos) return "(none)";
  std::string out;
  size_t line = text.find('\n', at) + 1;
  while (line < text.size()) {
    const size_t end = text.find('\n', line);
    const std::string l = text.substr(line, end - line);
    const size_t first = l.find_first_not_of(' ');
    // The number ends at the first blank line or the first line with a character outside the hex
    // set. Even "    a: (" ends it: "a" and ":" pass, but the space after them does not.
    if (first == std::string::npos || l.find_first_not_of("0123456789abcdef:", first) != std::string::npos) break;
    for (char c : l.substr(first))
      if (c != ':') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line = end + 1;
  }
  while (out.size() > 2 && out.compare(0, 2, "00") == 0) out.erase(0, 2);
  // Leading 00 pairs are gone by now, so a printed 00:a6 compares as A6. One pair is left
  // standing, so a zero stays "00".
  return out;
}

// OpenSSL parses the hex and the result is carried over into the library's own BIGNUM. The caller
// owns what is returned; the OpenSSL number is freed here.
BIGNUM* bn_hex(const std::string& h) {
  ::BIGNUM* o = nullptr;
  ::BN_hex2bn(&o, h.c_str());
  BIGNUM* r = BN_new();
  bn_from_openssl(r, o);
  ::BN_free(o);
  return r;
}

// Reads "name=value" lines, split at the first "=", and skips lines without one. A file that
// cannot be opened yields an empty map.
std::map<std::string, std::string> rfc4357_sets() {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/r3410_sets_rfc4357.txt");
  std::map<std::string, std::string> m;
  for (std::string l; std::getline(f, l);) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

TEST(R3410ParamsPrint, CryptoProSetA) {
  auto sets = rfc4357_sets();
  // operator[] gives an empty string for an absent name, so this stops the test both when the file
  // was not read and when the set is not in it.
  ASSERT_FALSE(sets["A.p"].empty());
  GOSTS* g = GOSTS_new();
  ASSERT_NE(g, nullptr);
  g->p = bn_hex(sets["A.p"]);
  g->q = bn_hex(sets["A.q"]);
  g->a = bn_hex(sets["A.a"]);
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  EXPECT_EQ(R3410params_print(m, g), 1);
  std::string t = mem_text(m);
  // rfind with position 0 matches only at the start, so this pins the heading and the first number
  // as the opening of the text.
  EXPECT_EQ(t.rfind("R3410-Parameters: (1024 bits)\n    p: (1024 bits)\n", 0), 0u);
  EXPECT_EQ(t.find("x0:"), std::string::npos);
  EXPECT_EQ(number_hex(t, "    p: ("), sets["A.p"]);
  EXPECT_EQ(number_hex(t, "    q: ("), sets["A.q"]);
  EXPECT_EQ(number_hex(t, "    a: ("), sets["A.a"]);
  // With both values set, a line for each must appear ahead of p, in decimal and hex: 0x13da is
  // 5082 and 0x5ec9 is 24265. The BIO is reset first, so that the text read next holds the second
  // dump alone.
  g->x0 = 0x13da;
  g->c = 0x5ec9;
  ::BIO_ctrl(m, BIO_CTRL_RESET, 0, nullptr);
  EXPECT_EQ(R3410params_print(m, g), 1);
  t = mem_text(m);
  EXPECT_NE(t.find("\n    x0: 5082 (0x13da)\n    c:  24265 (0x5ec9)\n    p: "), std::string::npos);
  ::BIO_free(m);
  GOSTS_free(g);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(EcgostParamsPrint, CryptoProA) {
  ECURVE* c = ECURVE_find_params_by_nid(283);
  ASSERT_NE(c, nullptr);
  ECGOST* k = ECGOST_new(c);
  // The curve is released before the key is used, so the key must not depend on the caller's hold
  // on it.
  ECURVE_free(c);
  ASSERT_NE(k, nullptr);
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  EXPECT_EQ(ECGOSTparams_print(m, k), 1);
  const std::string t = mem_text(m);
  EXPECT_EQ(t.rfind("ECGOST-Parameters: (256 bits)\n    prime:  (256 bits)\n", 0), 0u) << t;
  // RFC 4357, id-GostR3410-2001-CryptoPro-A-ParamSet.
  EXPECT_EQ(number_hex(t, "prime:  ("), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97");
  EXPECT_EQ(number_hex(t, "    b:  ("), "A6");
  EXPECT_EQ(number_hex(t, "order:  ("), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893");
  // The base point is the uncompressed form: 04, then 32 bytes of X, then 32 bytes of Y. The
  // leading 04 also keeps number_hex from stripping the zeros of X, which is 1.
  EXPECT_EQ(number_hex(t, "base: "), "04" "0000000000000000000000000000000000000000000000000000000000000001"
                                      "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14");
  ::BIO_free(m);
  ECGOST_free(k);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

// Every FILE form writes what its stream form writes, and without a stream
// queues its own (library, function, 7).
TEST(PrintFile, TwelveVariants) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  test::PkeyPtr key(vorna::X509_get_pubkey(x.get()));
  ASSERT_TRUE(key);
  struct Case {
    const char* name;
    Code entry;
    std::function<int(FILE*)> call;
  };
  // Borrowed from key, which has to outlive the cases below.
  ECGOST* ec = key->key.ecgost;
  // The null objects are harmless only because the table is run with a null FILE alone: the call
  // must fail on the stream before it looks at the object. The casts give the null a type.
  const std::vector<Case> cases = {
      {"X509_print_fp", {11, 118, 7}, [&](FILE* f) { return vorna::X509_print_fp(f, x.get()); }},
      {"X509_NAME_print_fp", {11, 118, 7}, [&](FILE* f) { return vorna::X509_NAME_print_fp(f, x->cert_info->subject); }},
      {"X509_CRL_print_fp", {11, 118, 7}, [&](FILE* f) { return vorna::X509_CRL_print_fp(f, static_cast<X509_CRL*>(nullptr)); }},
      {"X509_REQ_print_fp", {11, 122, 7}, [&](FILE* f) { return vorna::X509_REQ_print_fp(f, static_cast<X509_REQ*>(nullptr)); }},
      {"RSA_print_fp", {4, 116, 7}, [&](FILE* f) { return vorna::RSA_print_fp(f, nullptr, 0); }},
      {"DSA_print_fp", {10, 105, 7}, [&](FILE* f) { return vorna::DSA_print_fp(f, nullptr, 0); }},
      {"DSAparams_print_fp", {10, 101, 7}, [&](FILE* f) { return vorna::DSAparams_print_fp(f, nullptr); }},
      {"DHparams_print_fp", {5, 101, 7}, [&](FILE* f) { return vorna::DHparams_print_fp(f, nullptr); }},
      {"R3410_print_fp", {65, 110, 7}, [&](FILE* f) { return R3410_print_fp(f, nullptr, 0); }},
      {"R3410params_print_fp", {65, 105, 7}, [&](FILE* f) { return R3410params_print_fp(f, nullptr); }},
      {"ECGOST_print_fp", {75, 147, 7}, [&](FILE* f) { return ECGOST_print_fp(f, ec, 3); }},
      {"ECGOSTparams_print_fp", {75, 148, 7}, [&](FILE* f) { return ECGOSTparams_print_fp(f, ec); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(nullptr), 0);
    // Each pass expects exactly one entry, which holds only if codes() empties the queue as it
    // reads it. The trace name tells apart cases that share an entry.
    EXPECT_EQ(codes(), std::vector<Code>{c.entry});
  }
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Both dumps go to the same FILE, so the first call must leave it open and positioned at its end
  // for the second.
  EXPECT_EQ(vorna::X509_print_fp(f, x.get()), 1);
  EXPECT_EQ(ECGOST_print_fp(f, ec, 3), 1);
  std::fflush(f);
  // The position after the last write is the number of bytes written, so it has to be taken before
  // the rewind.
  std::string written(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), f), written.size());
  std::fclose(f);
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  // Same objects, order and indent as the FILE calls above, or the two texts could not be compared
  // byte for byte.
  EXPECT_EQ(vorna::X509_print(m, x.get()), 1);
  EXPECT_EQ(ECGOST_print(m, ec, 3), 1);
  EXPECT_EQ(written, mem_text(m));
  // Indent 3 puts the "pub:" line at 3 spaces and its bytes at 3 + 4 = 7.
  EXPECT_NE(written.find("\n   pub: \n       04:"), std::string::npos);
  ::BIO_free(m);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

}  // namespace
}  // namespace vorna
