// The texts of error library 33.
#include <gtest/gtest.h>

#include <string>

#include "core/err.hpp"
#include "core/err_str.hpp"

namespace vorna::test {
inline namespace p7_err {
namespace {

TEST(Pkcs7Strings, FunctionAndReasonTexts) {
  // Must come before the lookups, which find only texts that have been registered.
  ERR_load_PKCS7_strings();
  struct Row {
    int func, reason;
    const char* ftext;
    const char* rtext;
  };
  // The function and reason in a row need not belong together; each is looked up by its own
  // number.
  const Row rows[] = {{100, 100, "PKCS7_add_certificate", "decrypted key is wrong length"},
                      {153, 103, "PKCS7_add_time_stamp_tokens", "missing ceripend info"},
                      {159, 132, "PKCS7_get_signature_comment", "invalid data digest"},
                      {122, 124, "CMS_gost_wrap", "cipher not initialized"}};
  for (const Row& r : rows) {
    // One packed code serves both lookups: each takes its own part and ignores the other.
    const unsigned long e = ERR_PACK(33, r.func, r.reason);
    // Stops on null first, since building a std::string from a null pointer is undefined.
    ASSERT_NE(ERR_func_error_string(e), nullptr) << r.func;
    EXPECT_EQ(std::string(ERR_func_error_string(e)), r.ftext);
    ASSERT_NE(ERR_reason_error_string(e), nullptr) << r.reason;
    EXPECT_EQ(std::string(ERR_reason_error_string(e)), r.rtext);
  }
  // 111 has no function text; reason 118 has none either.
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(33, 111, 0)), nullptr);
  EXPECT_EQ(ERR_reason_error_string(ERR_PACK(33, 0, 118)), nullptr);
}

}  // namespace
}  // namespace p7_err
}  // namespace vorna::test
