// Lock rows of the store and the verification caches: each entry point takes
// and releases exactly its named locks.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "certmodel/x_all_x509.hpp"
#include "certservices/crl_vfy.hpp"
#include "core/lock.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

std::vector<unsigned char> fixture(const char* rel) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
CERT* cert_of(const char* rel) {
  const auto b = fixture(rel);
  return CERT_read(b.data(), static_cast<int>(b.size()));
}
CRL* crl_of(const char* rel) {
  const auto b = fixture(rel);
  return CRL_read(b.data(), static_cast<int>(b.size()));
}

using CertPtr = test::Ptr<CERT, CERT_free>;
using CrlPtr = test::Ptr<CRL, CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;

// The GOST 2012-256 root of certs/, its CRL and leaf, in a store.
struct World {
  CertPtr root{cert_of("certs/ca256a.der")}, leaf{cert_of("certs/ee256a.der")};
  CrlPtr crl{crl_of("certs/crl256a.der")};
  StorePtr store{X509_STORE_new()};
  struct tm at {};
  World() {
    X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
    X509_STORE_add_CERT(store.get(), root.get());
    X509_STORE_add_CRL(store.get(), crl.get());
    at.tm_year = 127;
    at.tm_mday = 1;
  }
};

// Below the store: 30 for the cached text and fingerprints of names; a GOST
// digest takes 33 (self-test state), and decoding a certificate's key 27 (its
// curve's reference). Fingerprinting a key (26, key masks) and the names
// happened when the views were read: the fingerprints are kept, so a warm
// verification digests nothing.
constexpr int kName = CRYPTO_LOCK_ASN1, kCheck = CRYPTO_LOCK_CHECK, kCurve = CRYPTO_LOCK_ECGOST;

struct Row {
  const char* name;
  std::function<void(World&)> before;  // not recorded
  std::function<void(World&)> run;
  std::set<int> locks;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

void free_x509_list(Stack<X509>* s) { stack_pop_free(s, X509_free); }
void free_crl_list(Stack<X509_CRL>* s) { stack_pop_free(s, X509_CRL_free); }
void none(World&) {}

const Row kRows[] = {
    {"StoreAddCert", none, [](World& w) { EXPECT_EQ(X509_STORE_add_cert(w.store.get(), w.leaf->x509), 1); },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509}},
    {"StoreAddCrl", none, [](World& w) { EXPECT_EQ(X509_STORE_add_crl(w.store.get(), w.crl->crl), 1); },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509_CRL}},
    {"StoreIssuerSearch", none,
     [](World& w) {
       X509_STORE_CTX c;
       X509_STORE_CTX_init(&c, w.store.get(), nullptr, nullptr);
       const X509_CINF* ci = w.leaf->x509->cert_info;
       Stack<X509>* found = X509_STORE_cert_by_subject_keyid(&c, ci->issuer, ci->extensions, nullptr);
       EXPECT_EQ(stack_num(found), 1);
       free_x509_list(found);
       X509_STORE_CTX_cleanup(&c);
     },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509, kName}},
    {"StoreCrlSearch", none,
     [](World& w) {
       X509_STORE_CTX c;
       X509_STORE_CTX_init(&c, w.store.get(), nullptr, nullptr);
       Stack<X509_CRL>* found = X509_STORE_crl_by_issuer_keyid(&c, w.leaf->x509, nullptr, &w.at);
       EXPECT_EQ(stack_num(found), 1);
       free_crl_list(found);
       X509_STORE_CTX_cleanup(&c);
     },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509_CRL, kName}},
    // The first verification checks the signatures and remembers the keys
    // (references under 10); the second finds them remembered.
    {"VerifyCold", none, [](World& w) { CERT_verify(w.leaf.get(), w.store.get(), 1ull << 23, &w.at); },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509, CRYPTO_LOCK_X509_CRL, CRYPTO_LOCK_EVP_PKEY, kName, kCheck,
      kCurve}},
    {"VerifyWarm", [](World& w) { CERT_verify(w.leaf.get(), w.store.get(), 1ull << 23, &w.at); },
     [](World& w) { EXPECT_EQ(CERT_verify(w.leaf.get(), w.store.get(), 1ull << 23, &w.at), 1); },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509, CRYPTO_LOCK_X509_CRL, CRYPTO_LOCK_EVP_PKEY, kName}},
    {"CrlVerify", none, [](World& w) { EXPECT_EQ(CRL_verify(w.crl.get(), w.store.get(), 0, &w.at), 1); },
     {CRYPTO_LOCK_X509_STORE, CRYPTO_LOCK_X509, CRYPTO_LOCK_X509_CRL, CRYPTO_LOCK_EVP_PKEY, kName, kCheck,
      kCurve}},
};

class X509LockRows : public testing::TestWithParam<Row> {};

TEST_P(X509LockRows, TakesAndReleasesItsLocks) {
  const Row& r = GetParam();
  World w;
  ASSERT_TRUE(w.root && w.leaf && w.crl);
  r.before(w);
  test::LockRecorder rec;
  r.run(w);
  EXPECT_EQ(rec.ids_taken(), r.locks);
  EXPECT_TRUE(rec.balanced());
  // Lock 11 is the outer one: nothing else is held when it is taken.
  std::vector<int> held;
  for (auto [mode, id] : rec.calls()) {
    if (mode & CRYPTO_LOCK) {
      if (id == CRYPTO_LOCK_X509_STORE) {
        for (int h : held) EXPECT_EQ(h, CRYPTO_LOCK_X509_STORE);
      }
      held.push_back(id);
    } else if (!held.empty()) {
      held.pop_back();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, X509LockRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
