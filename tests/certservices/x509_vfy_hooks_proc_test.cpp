// A program of its own in which no verification runs: the release of the
// results a view holds is installed when the library is loaded.
#include <gtest/gtest.h>

#include "certmodel/cert_split.hpp"
#include "certservices/x509_vfy_err.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

TEST(X509VerifyHooks, ViewsReleaseTheirRecordsWithoutAVerification) {
  CERT* c = CERT_new();
  ASSERT_NE(c, nullptr);
  test::WipeAllocator alloc;
  c->errors = stack_new<X509_VERIFY_ERROR>();
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_make(X509_V_ERR_CERT_REVOKED, 0);
  ASSERT_NE(e, nullptr);
  stack_push(c->errors, e);
  const size_t before = alloc.released().size();
  CERT_free(c);
  // The record and its text.
  EXPECT_GE(alloc.released().size(), before + 2);
}

}  // namespace
}  // namespace vorna
