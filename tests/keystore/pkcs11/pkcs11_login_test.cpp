// Sessions and login on SoftHSM2: the PIN callback, refusals that cost no
// PIN try, character sets, missing and unusable slots.
#include <gtest/gtest.h>

#include <string>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

using test::open_object;
using test::pin_script;

// Each test opens an object on a SoftHSM2 token, scripts the PIN callback's answer, calls login or
// open_session, and then checks three records: what the callback was asked, the last token error
// and the error queue. Login state is shared by the objects of one token, so the tests that log in
// first log the token out, to force a PIN question, and log out again at the end. Refusals run on
// a token apart from the wrong-PIN test, because that test leaves a mark in the token's PIN flags
// which the refusal checks would take for their own.
class Pkcs11Login : public test::SoftHsmTest {
 protected:
  // Logs the token out so that each test starts unauthenticated.
  static void logout(const std::string& path) { ASSERT_EQ(pkcs11_logout(path.c_str()), 1); }
};

TEST_F(Pkcs11Login, RightPinThenAlreadyLoggedIn) {
  const std::string path = path_of("test token");
  logout(path);
  auto a = open_object(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token_info.ulMaxPinLen, 255u);
  pin_script().pin = "1234";
  ASSERT_EQ(PKCS11_OBJECT_login(a.get(), 0), 1);
  // One login asks one question. rwflag 0 stands for a login with the user's PIN, and the size
  // offered is the 255 the token reported above.
  EXPECT_EQ(pin_script().calls, 1);
  EXPECT_EQ(pin_script().last_size, 255);
  EXPECT_EQ(pin_script().last_rwflag, 0);
  EXPECT_EQ(pin_script().last_user_data, a->path);  // no user data: the path
  EXPECT_EQ(ERR_get_last_token_error(), 0u);

  // Another object of the token sees the login and asks for no PIN.
  auto b = open_object(path);
  ASSERT_TRUE(b);
  int data = 0;
  // Set before a login that asks nothing, so the pointer first shows up at the forced relogin,
  // where it replaces the path as the callback's last argument.
  PKCS11_OBJECT_set_user_data(b.get(), &data);
  EXPECT_EQ(PKCS11_OBJECT_login(b.get(), 0), 1);
  EXPECT_EQ(pin_script().calls, 1);
  // A relogin asks again and hands the user data to the callback.
  EXPECT_EQ(PKCS11_OBJECT_login(b.get(), 1), 1);
  EXPECT_EQ(pin_script().calls, 2);
  EXPECT_EQ(pin_script().last_user_data, &data);
  logout(path);
}

// A relogin with no login to end must work like a plain login. pkcs11_pin_required answering 0
// shows that the token, not just the object, is logged in.
TEST_F(Pkcs11Login, RelogInWhenNobodyIsLoggedIn) {
  const std::string path = path_of("test token");
  logout(path);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  pin_script().pin = "1234";
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 1), 1);
  EXPECT_EQ(pkcs11_pin_required(path.c_str()), 0);
  logout(path);
}

TEST_F(Pkcs11Login, WrongPin) {
  const std::string path = path_of("wrong token");
  logout(path);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  ERR_clear_error();
  pin_script().pin = "9999";
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 0), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_PIN_INCORRECT);
  EXPECT_EQ(ERR_get_last_error_token_type(), 3);
  // Reason 106 marks a PIN the token itself rejected. The refusals further down give the same
  // CKR_PIN_INCORRECT but queue reason 12, and a missing callback queues 35, so only the queue
  // tells the three apart.
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 126, 106));
  EXPECT_EQ(ERR_get_error(), 0u);
  // What a PIN sent to the token costs, and what the refusals below must not.
  EXPECT_NE(test::softhsm_token_flags(path) & CKF_USER_PIN_COUNT_LOW, 0u);
}

// Answers that never reach the token: empty, refused, longer than the token's
// maximum (255).
struct Refusal {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // What the callback returns where a PIN length is expected: 0, -1, or 256, one more than the
  // token's 255.
  int result;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Pkcs11Refusal : public test::SoftHsmTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Pkcs11Refusal, CostsNoPinTry) {
  const std::string path = path_of("refuse token");
  ASSERT_EQ(pkcs11_logout(path.c_str()), 1);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  ERR_clear_error();
  // With use_pin off the callback returns the bare result instead of handing over a PIN.
  pin_script().use_pin = false;
  pin_script().result = GetParam().result;
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 0), 0);
  EXPECT_EQ(pin_script().calls, 1);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_PIN_INCORRECT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 126, 12));
  // One wrong PIN would already set CKF_USER_PIN_COUNT_LOW, as WrongPin shows. The check holds
  // only while no test sends a wrong PIN to "refuse token".
  EXPECT_EQ(test::softhsm_token_flags(path) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED),
            0u);
  EXPECT_EQ(pkcs11_pin_required(path.c_str()), 1);
}

INSTANTIATE_TEST_SUITE_P(All, Pkcs11Refusal,
                         ::testing::Values(Refusal{"empty", 0}, Refusal{"refused", -1}, Refusal{"too_long", 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pkcs11Login, NoCallbackIsAnIncorrectPin) {
  const std::string path = path_of("refuse token");
  logout(path);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  o->passwd_cb = nullptr;
  ERR_clear_error();
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 0), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_PIN_INCORRECT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 126, 35));
}

TEST_F(Pkcs11Login, Cp1251PinOpensTokenMadeWithUtf8) {
  const std::string path = path_of("cyr token");
  logout(path);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  const int saved = X509_NAME_get_insymset();
  X509_NAME_set_insymset(SYMSET_CP1251);
  // The literal is split because a hex escape takes every hex digit that follows, so "\xED1234"
  // would be read as one oversized character. The token's PIN begins with the UTF-8 form, D0 BF D0
  // B8 D0 BD, so login succeeds only if the callback's bytes are converted from the input set.
  pin_script().pin = "\xEF\xE8\xED" "1234";  // "пин1234" in CP1251
  const int ok = PKCS11_OBJECT_login(o.get(), 0);
  // Restored before the result is checked, so later tests find the input set as it was.
  X509_NAME_set_insymset(saved);
  EXPECT_EQ(ok, 1);
  logout(path);
}

TEST_F(Pkcs11Login, CallbackMayCallTheTokenLayer) {
  // The callback runs under lock 36 and calls back into the token layer on
  // its own thread: the lock is recursive.
  const std::string path = path_of("test token");
  logout(path);
  auto o = open_object(path);
  ASSERT_TRUE(o);
  // Static variables can be used by a lambda without captures. They also keep their value between
  // repeated runs, hence the clear below.
  static std::string seen;
  static std::string callback_path;
  callback_path = path;
  seen.clear();
  pin_script().pin = "1234";
  pin_script().during = [] {
    char buf[64];
    int len = sizeof(buf);
    if (pkcs11_get_label(callback_path.c_str(), buf, &len)) seen = buf;
  };
  EXPECT_EQ(PKCS11_OBJECT_login(o.get(), 0), 1);
  EXPECT_EQ(seen, "test token");
  logout(path);
}

TEST_F(Pkcs11Login, SlotWithoutToken) {
  ERR_clear_error();
  auto o = test::ObjectPtr(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  // The digit after "pkcs11" is the slot number, so this names slot 9 of the module, which holds
  // no token.
  ASSERT_TRUE(PKCS11_OBJECT_set_pse_path(o.get(), "pkcs119:\\softhsm2"));
  EXPECT_EQ(PKCS11_OBJECT_open_session(o.get()), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
  auto q = drain_queue();
  // back() on an empty vector is undefined, so an empty queue has to end the test here.
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(std::make_tuple(q.back().lib, q.back().func, q.back().reason), std::make_tuple(81, 125, 107));
}

// The slot does hold a token, but one not yet initialised, so the token error and the reason (109)
// differ from those of an empty slot (107).
TEST_F(Pkcs11Login, FreeSlotCannotOpenASession) {
  const std::string path = path_of("free");
  ERR_clear_error();
  auto o = test::ObjectPtr(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  ASSERT_TRUE(PKCS11_OBJECT_set_pse_path(o.get(), path.c_str()));
  EXPECT_EQ(PKCS11_OBJECT_open_session(o.get()), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 125, 109));
  // The next opening starts with a clean token error.
  auto good = open_object(path_of("test token"));
  ASSERT_TRUE(good);
  EXPECT_EQ(ERR_get_last_token_error(), 0u);
}

TEST_F(Pkcs11Login, MissingArguments) {
  ERR_clear_error();
  EXPECT_EQ(PKCS11_OBJECT_login(nullptr, 0), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 126, 35));
  auto o = test::ObjectPtr(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
  EXPECT_EQ(PKCS11_OBJECT_open_session(o.get()), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 125, 35));
  // A well-formed path to a module that cannot be loaded ends in reason 12, while an object
  // without a path gives 35. Only the newest entry is compared, as deeper calls may queue their
  // own first.
  ASSERT_TRUE(PKCS11_OBJECT_set_pse_path(o.get(), "pkcs11:\\nosuch"));
  EXPECT_EQ(PKCS11_OBJECT_open_session(o.get()), 0);
  auto q = drain_queue();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(std::make_tuple(q.back().func, q.back().reason), std::make_tuple(125, 12));
}

}  // namespace
}  // namespace vorna
