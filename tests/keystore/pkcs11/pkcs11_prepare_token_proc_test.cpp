// Preparing SoftHSM2's free token, in a process of its own (the prepared
// token adds a slot): the label blank-padded or cut to 32, both PINs asked
// with their read/write flags and both logging in, refusals before
// C_InitToken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_util.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

constexpr const char* kSo = "so-pin-42";
constexpr const char* kUser = "user-pin-42";
int answers[2] = {0, 0};  // calls by rwflag
int refuse_with = 1;      // 1: answer the PINs; else this result

int prepare_cb(char* buf, int size, int rwflag, void*) {
  ++answers[rwflag != 0];
  if (refuse_with != 1) return refuse_with;
  const char* pin = rwflag ? kSo : kUser;
  const int n = static_cast<int>(std::strlen(pin));
  if (n > size) return -1;
  std::memcpy(buf, pin, static_cast<size_t>(n));
  return n;
}

CK_TOKEN_INFO info_of(const std::string& path) {
  CK_TOKEN_INFO ti{};
  CK_SLOT_ID id = 0;
  if (!pkcs11_token_present(path.c_str(), &id)) return ti;
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  m->funcs->C_GetTokenInfo(id, &ti);
  PKCS11_MODULE_free(m);
  return ti;
}

// The path of the token by its label in the module's slot list as it is now
// (SoftHSM orders its slots anew once a token is made).
std::string live_path(const std::string& label) {
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  CK_SLOT_ID ids[32];
  CK_ULONG n = 32;
  std::string path;
  if (m->funcs->C_GetSlotList(CK_FALSE, ids, &n) == CKR_OK)
    for (CK_ULONG i = 0; i < n && path.empty(); ++i) {
      CK_TOKEN_INFO ti{};
      if (m->funcs->C_GetTokenInfo(ids[i], &ti) != CKR_OK) continue;
      std::string l(reinterpret_cast<const char*>(ti.label), 32);
      l.erase(l.find_last_not_of(' ') + 1);
      if (l == label) path = "pkcs11" + std::to_string(i) + ":\\softhsm2";
    }
  PKCS11_MODULE_free(m);
  return path;
}

CK_RV login_as(const std::string& path, CK_USER_TYPE who, const char* pin) {
  CK_SLOT_ID id = 0;
  if (!pkcs11_token_present(path.c_str(), &id)) return CKR_TOKEN_NOT_PRESENT;
  PKCS11_MODULE* m = PKCS11_MODULE_get_by_name("softhsm2");
  CK_SESSION_HANDLE s = 0;
  CK_RV rv = m->funcs->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
  if (rv == CKR_OK) {
    rv = m->funcs->C_Login(s, who, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), std::strlen(pin));
    if (rv == CKR_OK) m->funcs->C_Logout(s);
    m->funcs->C_CloseSession(s);
  }
  PKCS11_MODULE_free(m);
  return rv;
}

class PrepareToken : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    if (IsSkipped()) return;
    PKCS11_set_default_password_callback(prepare_cb);
    answers[0] = answers[1] = 0;
    refuse_with = 1;
  }
};

TEST_F(PrepareToken, RefusedAnswersFailBeforeTheTokenIsInitialised) {
  const std::string path = path_of("free");
  for (int r : {-1, 0, 100000}) {
    refuse_with = r;
    EXPECT_EQ(pkcs11_prepare_token(path.c_str(), "never"), 0) << r;
    EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PREPARE_TOKEN, ERR_R_INTERNAL_ERROR)) << r;
    ERR_clear_error();
    EXPECT_EQ(info_of(path).flags & CKF_TOKEN_INITIALIZED, 0u) << r;
  }
  EXPECT_EQ(answers[0], 0);  // the user's PIN is never asked
  EXPECT_EQ(pkcs11_prepare_token(nullptr, "x"), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PREPARE_TOKEN, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_EQ(pkcs11_prepare_token(path.c_str(), nullptr), 0);
  ERR_clear_error();
}

TEST_F(PrepareToken, TheFreeTokenGetsItsLabelAndBothPins) {
  ASSERT_EQ(pkcs11_prepare_token(path_of("free").c_str(), "prepared"), 1);
  EXPECT_EQ(answers[1], 1);
  EXPECT_EQ(answers[0], 1);
  const std::string path = live_path("prepared");
  ASSERT_FALSE(path.empty());
  const CK_TOKEN_INFO ti = info_of(path);
  EXPECT_NE(ti.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ti.label), 32), "prepared" + std::string(24, ' '));
  EXPECT_EQ(login_as(path, CKU_SO, kSo), CKR_OK);
  EXPECT_EQ(login_as(path, CKU_USER, kUser), CKR_OK);
  const std::string listed = test::command_output("pkcs11-tool --module " + test::SoftHsm::get().module_file() + " -L");
  if (!listed.empty()) {
    EXPECT_NE(listed.find("prepared"), std::string::npos) << listed;
  }

  // Prepared again (the officer's PIN is the same) under a label over 32
  // characters: it is cut.
  ASSERT_EQ(pkcs11_prepare_token(path.c_str(), "0123456789abcdef0123456789abcdefXYZ"), 1);
  const std::string again = live_path("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(login_as(again, CKU_USER, kUser), CKR_OK);
}

}  // namespace
}  // namespace vorna
