/*
 * Checks revocation list verification and issuer path building against a store that holds a root
 * certificate and its list, all read from DER files. Each test makes its own set of these objects,
 * runs a call at a chosen date and compares the return value with the errors recorded on the
 * verified object. The path tests look at the links between objects instead, and the last test
 * runs both kinds of verification in parallel on one store.
 */
#include "certservices/crl_vfy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

// A file that cannot be opened gives an empty vector and no error; the failure then shows as a
// null object after parsing.
std::vector<unsigned char> fixture(const std::string& rel) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using CertPtr = test::Ptr<CERT, CERT_free>;
using CrlPtr = test::Ptr<CRL, CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;

// Midnight of the given day. struct tm counts years from 1900 and months from 0, so day(2027, 1,
// 1) stores 127, 0 and 1.
struct tm day(int y, int m, int d) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return t;
}

// Flattens the error list into pairs of error number and ignored flag, so a whole record can be
// compared in one step.
std::vector<std::pair<int, int>> records(const Stack<X509_VERIFY_ERROR>* s) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0, n = stack_num(s); i < n; ++i) out.emplace_back(stack_value(s, i)->error, stack_value(s, i)->ignored);
  return out;
}

// The leaf is deliberately not added to the store. The store is declared last and so is destroyed
// first, before the objects that were put into it.
struct Fixture {
  CertPtr root, leaf;
  CrlPtr crl;
  StorePtr store{X509_STORE_new()};
  Fixture() {
    auto r = fixture("certs/ca256a.der"), l = fixture("certs/ee256a.der"), c = fixture("certs/crl256a.der");
    root.reset(CERT_read(r.data(), static_cast<int>(r.size())));
    leaf.reset(CERT_read(l.data(), static_cast<int>(l.size())));
    crl.reset(CRL_read(c.data(), static_cast<int>(c.size())));
    X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
    X509_STORE_add_CERT(store.get(), root.get());
    X509_STORE_add_CRL(store.get(), crl.get());
  }
};

TEST(CrlVerify, RootSignedListAndItsDates) {
  Fixture f;
  ASSERT_TRUE(f.root && f.leaf && f.crl);
  struct tm t = day(2027, 1, 1);
  EXPECT_EQ(CRL_verify(f.crl.get(), f.store.get(), 0, &t), 1);
  EXPECT_TRUE(records(f.crl->errors).empty());
  ASSERT_NE(f.crl->issuer_cert, nullptr);
  // The root's own "self-signed certificate" is recorded as ignored.
  EXPECT_EQ(records(f.crl->issuer_cert->errors), (std::vector<std::pair<int, int>>{{18, 1}}));

  t = day(2028, 6, 1);
  EXPECT_EQ(CRL_verify(f.crl.get(), f.store.get(), 0, &t), 0);
  EXPECT_EQ(records(f.crl->errors), (std::vector<std::pair<int, int>>{{12, 0}}));
  // The mask has one bit per error number: bit 12 waives error 12, so the same list and date now
  // pass.
  EXPECT_EQ(CRL_verify(f.crl.get(), f.store.get(), 1ull << 12, &t), 1);

  t = day(2026, 12, 1);
  EXPECT_EQ(CRL_verify(f.crl.get(), f.store.get(), 0, &t), 0);
}

TEST(CrlVerify, IssuerMissingAndNullArguments) {
  Fixture f;
  StorePtr empty(X509_STORE_new());
  X509_STORE_add_lookup(empty.get(), X509_LOOKUP_local(), "cms", 0);
  // Even with every error waived the result is 0. The missing issuer is recorded as ignored, but
  // that does not turn into success.
  EXPECT_EQ(CRL_verify(f.crl.get(), empty.get(), ~0ull, nullptr), 0);
  EXPECT_EQ(records(f.crl->errors), (std::vector<std::pair<int, int>>{{20, 1}}));
  EXPECT_EQ(CRL_verify(nullptr, empty.get(), 0, nullptr), 0);
  ERR_clear_error();
}

TEST(CertPath, LinksIssuersAndCrlsWithoutJudging) {
  Fixture f;
  EXPECT_EQ(CERT_get_cert_path(f.leaf.get(), f.store.get(), nullptr), 1);
  ASSERT_NE(f.leaf->issuer_cert, nullptr);
  EXPECT_EQ(f.leaf->issuer_cert->depth, 1);
  EXPECT_NE(f.leaf->crl, nullptr);
  EXPECT_NE(f.leaf->issuer_cert->crl, nullptr);
  // Building the path sets links and depth only; the verdict stays at -1, which is neither pass
  // nor fail.
  EXPECT_EQ(f.leaf->valid, -1);
  EXPECT_EQ(CRL_get_cert_path(f.crl.get(), f.store.get(), nullptr), 1);
  EXPECT_NE(f.crl->issuer_cert, nullptr);

  // Without the root the path stops short.
  StorePtr empty(X509_STORE_new());
  X509_STORE_add_lookup(empty.get(), X509_LOOKUP_local(), "cms", 0);
  EXPECT_EQ(CERT_get_cert_path(f.leaf.get(), empty.get(), nullptr), 0);
  // The link set by the first call is gone, so a failed search leaves no stale issuer behind.
  EXPECT_EQ(f.leaf->issuer_cert, nullptr);
  EXPECT_EQ(CRL_get_cert_path(f.crl.get(), empty.get(), nullptr), 0);
}

// CRL and certificate verifications at once on one store: each keeps its own
// callback and record, and the shared caches stay consistent.
TEST(CrlVerifyThreads, BesideCertificateVerificationsOnOneStore) {
  Fixture f;
  ASSERT_TRUE(f.root && f.leaf && f.crl);
  const struct tm t = day(2027, 1, 1);
  std::vector<std::thread> pool;
  // -2 is no verification result, so a thread that never finished would stand out. Each thread
  // writes only its own slot of these presized vectors, so no lock is needed.
  std::vector<int> results(8, -2);
  std::vector<std::vector<std::pair<int, int>>> recs(8);
  for (int i = 0; i < 8; ++i)
    pool.emplace_back([&, i] {
      auto c = fixture(i % 2 ? "certs/crl256a.der" : "certs/ee256a.der");
      int v = -1;
      if (i % 2) {
        CrlPtr crl(CRL_read(c.data(), static_cast<int>(c.size())));
        for (int k = 0; k < 5; ++k) v = CRL_verify(crl.get(), f.store.get(), 0, &t);
        recs[i] = records(crl->errors);
      } else {
        CertPtr leaf(CERT_read(c.data(), static_cast<int>(c.size())));
        // Five runs on one object still end with a single record below, so each run must start a
        // fresh error list.
        for (int k = 0; k < 5; ++k) v = _CERT_verify(leaf.get(), f.store.get(), nullptr, nullptr, 0, &t);
        recs[i] = records(leaf->errors);
      }
      results[i] = v;
    });
  for (auto& th : pool) th.join();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_EQ(results[i], 1);
      EXPECT_TRUE(recs[i].empty());
    } else {
      EXPECT_EQ(results[i], 0);  // the leaf is revoked
      EXPECT_EQ(recs[i], (std::vector<std::pair<int, int>>{{23, 0}}));
    }
  }
  // The store keeps no verify function or callback of either.
  EXPECT_EQ(f.store->verify, nullptr);
  EXPECT_EQ(f.store->verify_cb, nullptr);
}

}  // namespace
}  // namespace vorna
