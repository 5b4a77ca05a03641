// Texts of library 85 as the start-up loads them: the function and reason
// names are the ones Java-side logs have always shown, typos included.
#include <gtest/gtest.h>

#include <string>

#include "core/err_str.hpp"
#include "keystore/jni/jni_frame.hpp"

namespace vorna {
namespace {

struct Text {
  int code;
  const char* text;
};

// The codes run from 100 to 125 with a gap at 109, which the last test checks. Strings are
// compared exactly, so correcting a spelling such as "tokenFileDerete" here makes the test fail.
const Text kFunctions[] = {
    {100, "nativeGenerateKeyPair"},   {101, "nativeSign"},          {102, "nativeGetPublicKey"},
    {103, "token_passwd_callback"},   {104, "nativeDerive"},        {105, "tokenFileRead"},
    {106, "tokenFileWrite"},          {107, "tokenFileLength"},     {108, "tokenFileDerete"},
    {110, "tokenFileExists"},         {111, "tokenIsFile"},         {112, "tokenIsDirectory"},
    {113, "tokenIsInserted"},         {114, "tokenMkDir"},          {115, "tokenFileList"},
    {116, "tokenLogout"},             {117, "nativePrivateKeyAliases"}, {118, "nativeCertificateAliases"},
    {119, "nativeGetCertificate"},    {120, "nativeAddCertificate"}, {121, "nativeDestroyEntry"},
    {122, "nativeReadPSE"},           {123, "nativeWritePSE"},      {124, "nativeErasePSE"},
    {125, "nativeRenamePrivateKey"},
};

const Text kReasons[] = {
    {100, "unknown parameters"},
    {101, "unknown or usupportedalgorithm"},
    {102, "unsupported mechamism"},
    {103, "PSE not found or corrupted"},
};

TEST(VornaTexts, FunctionsAndReasonsAsLoaded) {
  for (const Text& t : kFunctions) {
    // A function text is looked up with the reason left at 0, and a reason text below with the
    // function left at 0, so each table is tested independently of the other.
    const char* s = ERR_func_error_string(ERR_PACK(ERR_LIB_VORNA, t.code, 0));
    ASSERT_NE(s, nullptr) << t.code;
    EXPECT_STREQ(s, t.text) << t.code;
  }
  for (const Text& t : kReasons) {
    const char* s = ERR_reason_error_string(ERR_PACK(ERR_LIB_VORNA, 0, t.code));
    ASSERT_NE(s, nullptr) << t.code;
    EXPECT_STREQ(s, t.text) << t.code;
  }
  // The shared reasons serve the natives too.
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_VORNA, 105, 12)), "internal error");
}

TEST(VornaTexts, NoFunction109AndNoLibraryName) {
  // 109 is the gap inside the table and 126 the first code past its end; both must give null, not
  // a neighbouring name.
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(ERR_LIB_VORNA, 109, 0)), nullptr);
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(ERR_LIB_VORNA, 126, 0)), nullptr);
  EXPECT_EQ(ERR_lib_error_string(ERR_PACK(ERR_LIB_VORNA, 0, 0)), nullptr);
  // The code packs into 8, 12 and 12 bits: 85 is 0x55, 105 is 0x069 and 12 is 0x00C, giving
  // 5506900C. As the library has no name, its number is printed as "lib(85) " with a trailing
  // space. Wrapping the result in std::string makes the comparison one of text, not of pointers.
  EXPECT_EQ(std::string(ERR_error_string(ERR_PACK(ERR_LIB_VORNA, 105, 12), nullptr)),
            "error:5506900C::lib(85) :tokenFileRead:internal error");
}

}  // namespace
}  // namespace vorna
