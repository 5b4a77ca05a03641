// Verification when memory runs out: the certificate never comes out valid
// with an incomplete record.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "certservices/crl_vfy.hpp"
#include "core/mem.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

CERT* read_cert(const char* rel) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + rel, std::ios::binary);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  return CERT_read(b.data(), static_cast<int>(b.size()));
}
CRL* read_crl(const char* rel) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + rel, std::ios::binary);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  return CRL_read(b.data(), static_cast<int>(b.size()));
}

// Fails the n-th allocation through the memory hooks and no other.
class FailNth {
 public:
  explicit FailNth(long n) {
    CRYPTO_get_mem_functions(&m_, &r_, &f_);
    saved_m = m_;
    saved_r = r_;
    target = n;
    count = 0;
    CRYPTO_set_mem_functions(alloc, again, f_);
  }
  ~FailNth() { CRYPTO_set_mem_functions(m_, r_, f_); }
  static long made() { return count; }

 private:
  static void* alloc(size_t n) { return ++count == target ? nullptr : saved_m(n); }
  static void* again(void* p, size_t n) { return ++count == target ? nullptr : saved_r(p, n); }
  static inline CRYPTO_malloc_fn saved_m = nullptr;
  static inline CRYPTO_realloc_fn saved_r = nullptr;
  static inline long target = 0, count = 0;
  CRYPTO_malloc_fn m_ = nullptr;
  CRYPTO_realloc_fn r_ = nullptr;
  CRYPTO_free_fn f_ = nullptr;
};

std::vector<int> codes_of(const Stack<X509_VERIFY_ERROR>* s) {
  std::vector<int> out;
  for (int i = 0, n = stack_num(s); i < n; ++i) out.push_back(stack_value(s, i)->error);
  return out;
}

struct tm at2027() {
  struct tm t {};
  t.tm_year = 127;
  t.tm_mday = 1;
  return t;
}

using CertPtr = test::Ptr<CERT, CERT_free>;
using CrlPtr = test::Ptr<CRL, CRL_free>;
using StorePtr = test::Ptr<X509_STORE, X509_STORE_free>;
const test::Code kCallbackFailed{ERR_LIB_PKCS7, 0, PKCS7_R_CALLBACK_FAILED};

struct Store {
  CertPtr root{read_cert("certs/ca256a.der")};
  CrlPtr crl{read_crl("certs/crl256a.der")};
  StorePtr store{X509_STORE_new()};
  Store() {
    X509_STORE_add_lookup(store.get(), X509_LOOKUP_trusted(), "trusted", 1);
    X509_STORE_add_CERT(store.get(), root.get());
    X509_STORE_add_CRL(store.get(), crl.get());
  }
};

// Each allocation of a verification fails in turn: the leaf is never valid
// with a record other than the normal one; a walk cut short records "out of
// memory" (17) alone.
TEST(CertVerifyNoMemory, EachFailedAllocationInTurn) {
  Store s;
  const struct tm t = at2027();
  const uint64_t mask = 1ull << 23;
  CertPtr leaf(read_cert("certs/ee256a.der"));
  ASSERT_EQ(CERT_verify(leaf.get(), s.store.get(), mask, &t), 1);
  const std::vector<int> normal = codes_of(leaf->errors);
  int recorded17 = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    CertPtr l(read_cert("certs/ee256a.der"));
    ERR_clear_error();
    int v;
    long made;
    {
      FailNth fail(n);
      v = CERT_verify(l.get(), s.store.get(), mask, &t);
      made = FailNth::made();
    }
    if (made < n) break;  // every allocation point has failed once
    ASSERT_LT(n, 5000);
    if (v == 1) {
      EXPECT_EQ(codes_of(l->errors), normal);
    } else if (codes_of(l->errors) == std::vector<int>{X509_V_ERR_OUT_OF_MEM}) {
      EXPECT_EQ(l->issuer_cert, nullptr);
      ++recorded17;
    }  // else a check that could not run counts as failed (a signature, 7)
  }
  EXPECT_GT(recorded17, 0);
  ERR_clear_error();
}

TEST(CertVerifyNoMemory, NothingRecordableQueuesCallbackFailed) {
  Store s;
  const struct tm t = at2027();
  CertPtr leaf(read_cert("certs/ee256a.der"));
  ERR_clear_error();
  int v;
  {
    test::NoMemory none;
    v = CERT_verify(leaf.get(), s.store.get(), ~0ull, &t);
  }
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(codes_of(leaf->errors).empty());
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), kCallbackFailed);
}

}  // namespace
}  // namespace vorna
