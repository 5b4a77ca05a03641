/*
 * Runs whole verifications on DER files and compares the verdict with the error codes recorded on
 * the leaf and on the issuers above it. The usual path is to fill a store with a root and a CRL,
 * verify a leaf at a chosen time with a mask of ignored codes, then follow issuer_cert upward and
 * read the codes at each level. Other tests compare one verdict with the openssl command, pass
 * missing arguments, share one store between threads, and check how an invalid issuer affects the
 * certificates below it.
 */
#include "certservices/x509_vfy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peers.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

std::string data(const std::string& rel) { return std::string(VORNA_TEST_DATA) + "/" + rel; }

// A file that can't be opened gives an empty vector and no error of its own.
std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

CERT* read_cert(const std::string& rel) {
  const auto b = slurp(data(rel));
  return CERT_read(b.data(), static_cast<int>(b.size()));
}

CRL* read_crl(const std::string& rel) {
  const auto b = slurp(data(rel));
  return CRL_read(b.data(), static_cast<int>(b.size()));
}

using CertPtr = test::Ptr<CERT, CERT_free>;
using CrlPtr = test::Ptr<CRL, CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;
using Errs = std::vector<int>;
void free_views(Stack<CERT>* s) { stack_pop_free(s, CERT_free); }

Errs codes_of(const CERT* c) {
  Errs out;
  for (int i = 0, n = stack_num(c->errors); i < n; ++i) out.push_back(stack_value(c->errors, i)->error);
  return out;
}

// Takes calendar numbers and applies the offsets of struct tm: year 2027 becomes 127 and January
// becomes 0. The time of day stays midnight.
struct tm at(int year, int mon, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  return t;
}

struct Row {
  const char* name;
  // Otherwise the level given to the trusted lookup. Level 0 instead of 1 makes the root record 24
  // and turns the verdict to 0.
  int root_level;  // -1: no root in the store
  bool crl;
  struct tm time;
  uint64_t mask;
  int valid;
  // Codes are compared in the order they were recorded, so {9, 3} and {3, 9} differ.
  Errs leaf, root;
};

class CertVerify : public testing::TestWithParam<Row> {};

// The GOST 2012-256 leaf of certs/, listed in its CA's CRL.
TEST_P(CertVerify, RecordsEveryProblemInItsView) {
  const Row& r = GetParam();
  CertPtr leaf(read_cert("certs/ee256a.der")), root(read_cert("certs/ca256a.der"));
  CrlPtr crl(read_crl("certs/crl256a.der"));
  ASSERT_TRUE(leaf && root && crl);
  StorePtr s(X509_STORE_new());
  if (r.root_level >= 0) {
    X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "trusted", r.root_level);
    X509_STORE_add_CERT(s.get(), root.get());
  }
  // Added in every row, so that the store has a lookup even when the root is left out.
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_local(), "crl", 0);
  if (r.crl) X509_STORE_add_CRL(s.get(), crl.get());
  for (int round = 0; round < 2; ++round) {  // a second run gives the same record
    EXPECT_EQ(CERT_verify(leaf.get(), s.get(), r.mask, &r.time), r.valid);
    EXPECT_EQ(codes_of(leaf.get()), r.leaf);
    if (r.root_level >= 0) {
      ASSERT_NE(leaf->issuer_cert, nullptr);
      EXPECT_EQ(codes_of(leaf->issuer_cert), r.root);
      // The chain ends at the root: its issuer link stays null instead of pointing back to itself.
      EXPECT_EQ(leaf->issuer_cert->issuer_cert, nullptr);
    } else {
      EXPECT_EQ(leaf->issuer_cert, nullptr);
    }
  }
}

const uint64_t kBit23 = 1ull << 23;
// The mask changes the verdict, not the record: the first two rows both record 23, yet only the
// second is valid. In Expired, bit 23 covers the revocation but not 10 and 12, so the result is 0.
// NotYetValid records 3 although the CRL is in the store. RootUntrusted fails through the root's
// code alone, as the leaf's 23 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, CertVerify,
    testing::Values(Row{"Revoked", 1, true, at(2027, 1, 1), 0, 0, {23}, {}},
                    Row{"RevokedIgnored", 1, true, at(2027, 1, 1), kBit23, 1, {23}, {}},
                    Row{"LeafAlone", -1, true, at(2027, 1, 1), 0, 0, {20, 21}, {}},
                    Row{"Expired", 1, true, at(2028, 6, 1), kBit23, 0, {10, 12, 23}, {12}},
                    Row{"NotYetValid", 1, true, at(2026, 6, 1), 0, 0, {9, 3}, {9, 3}},
                    Row{"NoCrl", 1, false, at(2027, 1, 1), 1ull << 3, 1, {3}, {3}},
                    Row{"RootUntrusted", 0, true, at(2027, 1, 1), kBit23, 0, {23}, {24}}),
    [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The same verdict from the openssl command for the first row.
TEST(CertVerifyPeer, OpensslReportsTheRevokedLeaf) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  const std::string d = data("certs/");
  // The -attime value is 2027-01-01 00:00 UTC, the same instant as at(2027, 1, 1) in the table.
  const std::string cmd = "openssl verify -engine gost -attime 1798761600 -crl_check_all -CAfile <(openssl x509 "
                          "-inform DER -in " + d + "ca256a.der) -CRLfile <(openssl crl -inform DER -in " + d +
                          "crl256a.der) <(openssl x509 -inform DER -in " + d + "ee256a.der) 2>&1";
  // popen uses sh, which may lack the <( ) syntax, hence the explicit bash. The command sits in
  // single quotes, so the data path must not contain one.
  FILE* p = ::popen(("bash -c '" + cmd + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  // Depth 0 is the leaf, so the revocation must be reported there and not for an issuer.
  EXPECT_NE(out.find("error 23 at 0 depth lookup"), std::string::npos) << out;
}

TEST(CertVerify, MissingArgumentsAndTheTargetlessContext) {
  StorePtr s(X509_STORE_new());
  EXPECT_EQ(CERT_verify(nullptr, s.get(), 0, nullptr), 0);
  // A context without a target certificate gives -1, while CERT_verify reports a null certificate
  // as a plain 0.
  X509_STORE_CTX ctx;
  X509_STORE_CTX_init(&ctx, s.get(), nullptr, nullptr);
  EXPECT_EQ(X509_verify_cert(&ctx), -1);
  X509_STORE_CTX_cleanup(&ctx);
  ERR_clear_error();
}

// Verifications of their own views on one store, at once.
TEST(CertVerifyThreads, OneStoreManyThreads) {
  CertPtr root(read_cert("certs/ca256a.der"));
  CrlPtr crl(read_crl("certs/crl256a.der"));
  StorePtr s(X509_STORE_new());
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "trusted", 1);
  X509_STORE_add_CERT(s.get(), root.get());
  X509_STORE_add_CRL(s.get(), crl.get());
  const struct tm t = at(2027, 1, 1);
  std::vector<std::thread> pool;
  // A verdict here is 0 or 1, so a slot still at -2 shows a thread that never stored its result.
  std::vector<int> results(8, -2);
  for (int i = 0; i < 8; ++i)
    pool.emplace_back([&, i] {
      // Each thread reads a certificate of its own, since verifying writes into it; only the
      // store, the time and the results vector are shared.
      CertPtr leaf(read_cert(i % 2 ? "certs/ee256a.der" : "certs/ca256a.der"));
      int v = 0;
      for (int k = 0; k < 5; ++k) v = CERT_verify(leaf.get(), s.get(), kBit23, &t);
      results[i] = v;
    });
  for (auto& th : pool) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i % 2 ? 1 : 0) << i;  // a lone root records 18
}

// Issuing certificates must be v3 CAs that may sign certificates, within
// the path length above them; openssl reports the same rows as error 79
// (invalid CA) at depth 1 and 25 (path length) at depth 2.
struct CaRow {
  // Also selects the files: "ca" loads int_ca.der and leaf_ca.der, both used with the same
  // root.der.
  const char* name;
  Errs leaf, intermediate, root;
};

class CaRules : public testing::TestWithParam<CaRow> {};

TEST_P(CaRules, RecordedAtTheIssuersLevel) {
  const CaRow& r = GetParam();
  CertPtr root(read_cert("x509_vfy/root.der"));
  CertPtr in(read_cert(std::string("x509_vfy/int_") + r.name + ".der"));
  CertPtr leaf(read_cert(std::string("x509_vfy/leaf_") + r.name + ".der"));
  ASSERT_TRUE(root && in && leaf);
  StorePtr s(X509_STORE_new());
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "trusted", 1);
  X509_STORE_add_CERT(s.get(), root.get());
  test::Ptr<Stack<CERT>, free_views> extra(stack_new<CERT>());
  // The stack takes over the intermediate and frees it at the end, so the pointer must be released
  // here to avoid a double free.
  stack_push(extra.get(), in.release());
  EXPECT_EQ(_CERT_verify(leaf.get(), s.get(), extra.get(), nullptr, 1ull << 3, nullptr), 0);
  // No CRL is loaded, so code 3 is recorded as well. The mask only stops it from deciding the
  // verdict, and it has to be removed before comparing.
  auto strip3 = [](Errs e) {
    std::erase(e, 3);
    return e;
  };
  EXPECT_EQ(strip3(codes_of(leaf.get())), r.leaf);
  ASSERT_NE(leaf->issuer_cert, nullptr);
  EXPECT_EQ(strip3(codes_of(leaf->issuer_cert)), r.intermediate);
  ASSERT_NE(leaf->issuer_cert->issuer_cert, nullptr);
  EXPECT_EQ(strip3(codes_of(leaf->issuer_cert->issuer_cert)), r.root);
}

// The root records 22 in all four rows, which is why the test expects 0 even for "ca", whose other
// two levels are clear.
INSTANTIATE_TEST_SUITE_P(Rows, CaRules,
                         testing::Values(CaRow{"ca", {}, {}, {22}}, CaRow{"nonca", {}, {28}, {22}},
                                         CaRow{"nobc", {}, {28}, {22}}, CaRow{"noku", {}, {27}, {22}}),
                         [](const testing::TestParamInfo<CaRow>& i) { return std::string(i.param.name); });

// The RSA leaf's serial between two others in a CRL whose entries are not in
// serial order on the wire: still found, and the CRL's signature over those
// bytes still holds.
TEST(CertVerify, RevokedSerialAmongUnsortedEntries) {
  CertPtr leaf(read_cert("certs/eersa.der")), root(read_cert("certs/carsa.der"));
  CrlPtr crl(read_crl("x509_vfy/crl_unsorted.der"));
  ASSERT_TRUE(leaf && root && crl);
  StorePtr s(X509_STORE_new());
  X509_STORE_add_lookup(s.get(), X509_LOOKUP_trusted(), "trusted", 1);
  X509_STORE_add_CERT(s.get(), root.get());
  X509_STORE_add_CRL(s.get(), crl.get());
  const struct tm t = at(2027, 6, 1);
  EXPECT_EQ(CERT_verify(leaf.get(), s.get(), 0, &t), 0);
  // The revocation must be the only code: a CRL signature that no longer verified would add
  // another.
  EXPECT_EQ(codes_of(leaf.get()), Errs{X509_V_ERR_CERT_REVOKED});
  ASSERT_NE(leaf->issuer_cert, nullptr);
  EXPECT_EQ(codes_of(leaf->issuer_cert), Errs{});
}

TEST(CertSetValid, InvalidIssuerPassesZeroDown) {
  // Only the first certificate gets a guard; the other two are attached through issuer_cert.
  CertPtr a(CERT_new());
  CERT* b = CERT_new();
  CERT* c = CERT_new();
  a->issuer_cert = b;
  b->issuer_cert = c;
  a->valid = 1;
  b->valid = 1;
  c->valid = 0;
  EXPECT_EQ(CERT_set_valid(a.get()), 0);
  EXPECT_EQ(b->valid, 0);
  // The first call wrote zeros into the chain, so all three flags are set again before the valid
  // case.
  c->valid = 1;
  b->valid = 1;
  a->valid = 1;
  EXPECT_EQ(CERT_set_valid(a.get()), 1);
}

}  // namespace
}  // namespace vorna
