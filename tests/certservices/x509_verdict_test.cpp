// One verdict table over GOST 2012-256, 2012-512 and RSA chains judged at
// 2030-01-01: openssl's "error N at D depth" lines, our (code, depth) set
// derived from them through one code mapping, and the differences by design.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "certservices/x509_vfy.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using Set = std::set<std::pair<int, int>>;  // (code, depth)

struct Row {
  const char* name;
  const char* target;
  const char* trusted;    // space-separated files of the algorithm's directory
  const char* untrusted;
  const char* crls;       // in the order the store receives them
  Set openssl;            // its own codes
  Set openssl_only = {};  // mapped openssl codes we do not give
  Set ours_only = {};
  // The JDK's PKIX CertPathValidator on the RSA chain (path: the target, then
  // the untrusted ones): VALID, or getReason() and the index from the target.
  const char* jdk = "";
};

struct Case {
  const char* alg;
  Row row;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.alg << "_" << c.row.name; }

// openssl 3's "invalid CA certificate" (79, earlier 24), path length (25)
// and unhandled critical extension (34) are our 28, 22 and 25.
int mapped(int openssl_code) {
  switch (openssl_code) {
    case 24:
    case 79: return X509_V_ERR_NOT_CA_CERT;
    case 25: return X509_V_ERR_CERT_CHAIN_TOO_LONG;
    case 34: return X509_V_ERR_UNKNOWN_CRITICAL_EXTENSION;
    default: return openssl_code;
  }
}

Set expected_ours(const Row& r) {
  Set out;
  for (auto [c, d] : r.openssl) out.insert({mapped(c), d});
  for (const auto& e : r.openssl_only) out.erase(e);
  out.insert(r.ours_only.begin(), r.ours_only.end());
  return out;
}

std::string dir(const char* alg) { return std::string(VORNA_TEST_DATA) + "/x509_chains/" + alg + "/"; }

std::vector<std::string> words(const char* s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

CERT* cert_at(const std::string& path) {
  const auto b = slurp(path);
  return CERT_read(b.data(), static_cast<int>(b.size()));
}

using CertPtr = test::Ptr<CERT, CERT_free>;
using CrlPtr = test::Ptr<CRL, CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;
void free_views(Stack<CERT>* s) { stack_pop_free(s, CERT_free); }
using Views = test::Ptr<Stack<CERT>, free_views>;

const Row kRows[] = {
    {"Valid", "leaf_valid", "root.der", "int.der", "root.crl int.crl", {}, {}, {}, "VALID"},
    {"Expired", "leaf_expired", "root.der", "int.der", "root.crl int.crl", {{10, 0}}, {}, {}, "EXPIRED 0"},
    {"NotYetValid", "leaf_notyet", "root.der", "int.der", "root.crl int.crl", {{9, 0}}, {}, {}, "NOT_YET_VALID 0"},
    {"Revoked", "leaf_revoked", "root.der", "int.der", "root.crl int.crl", {{23, 0}}, {}, {}, "REVOKED 0"},
    // A lone leaf also fails its walk ("unable to verify the first certificate").
    {"IntermediateMissing", "leaf_valid", "root.der", "", "root.crl int.crl", {{20, 0}}, {}, {{21, 0}},
     "NO_TRUST_ANCHOR -1"},
    {"RootMissing", "leaf_valid", "", "int.der", "root.crl int.crl", {{20, 1}}, {}, {},
     "InvalidAlgorithmParameterException"},
    {"CaFalseCritical", "leaf_bcfc", "root.der", "int_bcfc.der", "root.crl int_bcfc.crl", {{79, 1}}, {}, {},
     "NOT_CA_CERT 1"},
    {"CaFalseNotCritical", "leaf_bcf", "root.der", "int_bcf.der", "root.crl int_bcf.crl", {{79, 1}}, {}, {},
     "NOT_CA_CERT 1"},
    {"NoBasicConstraints", "leaf_nobc", "root.der", "int_nobc.der", "root.crl int_nobc.crl", {{79, 1}}, {},
     {}, "NOT_CA_CERT 1"},
    {"PathLenZeroExceeded", "leaf_sub", "root.der", "sub.der int.der", "root.crl int.crl sub.crl", {{25, 2}},
     {}, {}, "PATH_TOO_LONG 1"},
    {"TwoCrlsNewerListsItOlderFirst", "leaf_revoked", "root.der", "int.der", "root.crl int_old.crl int_new.crl",
     {{23, 0}}, {}, {}, "VALID"},
    {"TwoCrlsNewerListsItNewerFirst", "leaf_revoked", "root.der", "int.der", "root.crl int_new.crl int_old.crl",
     {{23, 0}}, {}, {}, "VALID"},
    {"EqualLastUpdateListingFirst", "leaf_revoked", "root.der", "int.der", "root.crl int.crl int_eq.crl",
     {{23, 0}}, {}, {}, "REVOKED 0"},
    {"EqualLastUpdateEmptyFirst", "leaf_revoked", "root.der", "int.der", "root.crl int_eq.crl int.crl", {},
     {}, {}, "REVOKED 0"},
    {"CrlExpired", "leaf_valid", "root.der", "int.der", "root.crl int_expired.crl", {{12, 0}}, {}, {},
     "UNDETERMINED_REVOCATION_STATUS 0"},
    {"UnknownCriticalExtension", "leaf_crit", "root.der", "int.der", "root.crl int.crl", {{34, 0}}, {}, {},
     "UNRECOGNIZED_CRIT_EXT 0"},
    // Round the loop in the store until 32 certificates, 22 for the top
    // (depth 31); openssl stops at its depth limit (101). Each certificate of
    // the loop keeps one view, at the lowest depth it takes: X's, at 1.
    {"CrossSignedLoopInStore", "leaf_loop", "loopx.der loopy.der", "", "loopx.crl loopy.crl", {{22, 101}},
     {{22, 101}}, {{22, 1}}, "VALID"},
    // The untrusted list gives each certificate once: leaf, X, Y, and Y's
    // issuer is not to be had.
    {"CrossSignedLoopUntrusted", "leaf_loop", "root.der", "loopx.der loopy.der", "loopx.crl loopy.crl", {{20,
     2}}, {}, {}, "NO_TRUST_ANCHOR -1"},
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* alg : {"g256", "g512", "rsa"})
    for (const Row& r : kRows) out.push_back({alg, r});
  return out;
}

class Verdict : public testing::TestWithParam<Case> {};

TEST_P(Verdict, OurCodesAndDepths) {
  const Case& c = GetParam();
  const Row& r = c.row;
  const std::string d = dir(c.alg);
  CertPtr leaf(cert_at(d + r.target + ".der"));
  ASSERT_NE(leaf, nullptr);
  std::vector<CertPtr> keep;
  StorePtr store(X509_STORE_new());
  X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
  for (const auto& f : words(r.trusted)) {
    keep.emplace_back(cert_at(d + f));
    ASSERT_NE(keep.back(), nullptr) << f;
    X509_STORE_add_CERT(store.get(), keep.back().get());
  }
  X509_STORE_add_lookup(store.get(), X509_LOOKUP_local(), "crls", 0);
  for (const auto& f : words(r.crls)) {
    const auto b = slurp(d + f);
    CrlPtr crl(CRL_read(b.data(), static_cast<int>(b.size())));
    ASSERT_NE(crl, nullptr) << f;
    X509_STORE_add_CRL(store.get(), crl.get());
  }
  Views untrusted(stack_new<CERT>());
  for (const auto& f : words(r.untrusted)) {
    CERT* v = cert_at(d + f);
    ASSERT_NE(v, nullptr) << f;
    stack_push(untrusted.get(), v);
  }
  struct tm at {};
  at.tm_year = 130;
  at.tm_mday = 1;
  const int valid = _CERT_verify(leaf.get(), store.get(), untrusted.get(), nullptr, 0, &at);
  Set ours;
  for (const CERT* v = leaf.get(); v != nullptr; v = v->issuer_cert)
    for (int i = 0, n = stack_num(v->errors); i < n; ++i) ours.insert({stack_value(v->errors, i)->error, v->depth});
  EXPECT_EQ(ours, expected_ours(r));
  EXPECT_EQ(valid, ours.empty() ? 1 : 0);
}

TEST_P(Verdict, OpensslColumn) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  const Case& c = GetParam();
  const Row& r = c.row;
  const std::string cmd = std::string("bash ") + VORNA_TEST_DATA + "/x509_chains/openssl_verify.sh '" + dir(c.alg) +
                          "' '" + r.target + ".der' '" + r.trusted + "' '" + r.untrusted + "' '" + r.crls + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  Set got;
  int code, depth;
  while (std::fscanf(p, " error %d at %d depth", &code, &depth) == 2) got.insert({code, depth});
  ::pclose(p);
  EXPECT_EQ(got, r.openssl);
}

// The JDK's column over the RSA rows, one JVM for the whole table.
TEST(VerdictJdk, PkixCertPathValidatorColumn) {
  if (!test::command_works("java -version")) VORNA_PEER_MISSING("a JDK");
  char rows[] = "/tmp/vorna_verdict_rows_XXXXXX";
  const int fd = ::mkstemp(rows);
  ASSERT_GE(fd, 0);
  std::string table;
  for (const Row& r : kRows)
    table += std::string(r.target) + ".der|" + r.trusted + "|" + r.untrusted + "|" + r.crls + "\n";
  ASSERT_EQ(::write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
  ::close(fd);
  const std::string cmd = std::string("java ") + VORNA_TEST_DATA + "/x509_chains/PkixColumn.java " +
                          dir("rsa") + " < " + rows + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  ::unlink(rows);
  std::istringstream lines(out);
  for (const Row& r : kRows) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, r.jdk) << r.name << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, Verdict, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case>& i) {
  return std::string(i.param.alg) + "_" + i.param.row.name;
});

}  // namespace
}  // namespace vorna
