/*
 * Checks the helpers that certificate verification builds on: the text for an error code, the
 * record that joins a code with its text and an ignored flag, the choice among CRLs by date, and
 * the comparison of a time with the clock. The tests share no state and call the helpers directly,
 * with no store or certificate. The CRL test builds its own list, in which one date can't be read.
 */
#include "certservices/x509_vfy_err.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/openssl.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

TEST(X509VerifyError, TextsAndUnknownCodes) {
  EXPECT_STREQ(X509_verify_cert_error_string(0), "ok");
  EXPECT_STREQ(X509_verify_cert_error_string(23), "certificate revoked");
  EXPECT_STREQ(X509_verify_cert_error_string(28), "it isn't a CA's certificate");
  EXPECT_STREQ(X509_verify_cert_error_string(50), "application verification failure");
  EXPECT_STREQ(X509_verify_cert_error_string(77), "error number 77");
  EXPECT_STREQ(X509_verify_cert_error_string(1), "error number 1");
}

TEST(X509VerifyError, IgnoreMaskByCodeModulo32) {
  struct Row {
    int code;
    uint64_t mask;
    int ignored;
  };
  // The bit tested is the code modulo 32, so 50 looks at bit 18, the same one as code 18. Code 0
  // stays unignored even with all bits set.
  for (const Row& r : std::vector<Row>{{3, 1u << 3, 1}, {3, 1u << 4, 0}, {0, ~0ull, 0}, {50, 1u << 18, 1},
                                       {18, 1u << 18, 1}, {28, 0, 0}}) {
    SCOPED_TRACE(r.code);
    test::Ptr<X509_VERIFY_ERROR, X509_VERIFY_ERROR_free> e(X509_VERIFY_ERROR_make(r.code, r.mask));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error, r.code);
    EXPECT_EQ(e->ignored, r.ignored);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->text->data), e->text->length),
              X509_verify_cert_error_string(r.code));
  }
}

X509_CRL* crl_at(const char* last) {
  X509_CRL* c = X509_CRL_new();
  // OpenSSL refuses "bogus" as a time, so its raw bytes are stored instead and the list gets an
  // entry with an unreadable date.
  if (::ASN1_TIME_set_string(c->crl->lastUpdate, last) != 1) ::ASN1_STRING_set(c->crl->lastUpdate, last, -1);
  return c;
}

void free_crls(Stack<X509_CRL>* s) { stack_pop_free(s, X509_CRL_free); }

TEST(X509CrlFreshest, LatestNotAfterTheTimeFirstOnTies) {
  test::Ptr<Stack<X509_CRL>, free_crls> list(stack_new<X509_CRL>());
  for (const char* t : {"20240101000000Z", "20240301000000Z", "bogus", "20240301000000Z", "20300101000000Z"})
    stack_push(list.get(), crl_at(t));
  // June 2024: entries 1 and 3 tie on 1 March and the lower index wins. February then leaves only
  // entry 0, and 2020 leaves none.
  struct tm at {};
  at.tm_year = 124;
  at.tm_mon = 5;
  at.tm_mday = 1;
  EXPECT_EQ(X509_CRL_get_freshest(list.get(), &at), stack_value(list.get(), 1));
  at.tm_mon = 1;
  EXPECT_EQ(X509_CRL_get_freshest(list.get(), &at), stack_value(list.get(), 0));
  at.tm_year = 120;
  EXPECT_EQ(X509_CRL_get_freshest(list.get(), &at), nullptr);
  // Now: the 2030 list is in the future.
  EXPECT_EQ(X509_CRL_get_freshest(list.get(), nullptr), stack_value(list.get(), 1));
  EXPECT_EQ(X509_CRL_get_freshest(nullptr, nullptr), nullptr);
}

TEST(X509CmpCurrentTime, PastFutureAndUnreadable) {
  test::Ptr<::ASN1_TIME, ::ASN1_TIME_free> t(::ASN1_TIME_new());
  ASSERT_EQ(::ASN1_TIME_set_string(t.get(), "20000101000000Z"), 1);
  EXPECT_LT(vorna::X509_cmp_current_time(t.get()), 0);
  ASSERT_EQ(::ASN1_TIME_set_string(t.get(), "20990101000000Z"), 1);
  EXPECT_GT(vorna::X509_cmp_current_time(t.get()), 0);
  ::ASN1_STRING_set(t.get(), "garbage", -1);
  // Zero stands for a time that can't be read, not for one equal to now.
  EXPECT_EQ(vorna::X509_cmp_current_time(t.get()), 0);
}

}  // namespace
}  // namespace vorna
