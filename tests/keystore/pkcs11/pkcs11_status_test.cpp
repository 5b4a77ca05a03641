// Token status and PIN operations, directly and through the path layer's
// token operations, on SoftHSM2; pkcs11-tool reads the same fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_cadb.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"

namespace vorna {
namespace {

using test::open_object;
using test::pin_script;

using Pkcs11Status = test::SoftHsmTest;

// Runs one of the caller-buffer getters with a 128-byte buffer. The marker "<failed>" keeps a
// failed call distinct from an empty text in the comparisons.
std::string text_of(int (*get)(const char*, char*, int*), const std::string& path) {
  char buf[128];
  int len = sizeof(buf);
  if (!get(path.c_str(), buf, &len)) return "<failed>";
  return buf;
}

// A field of pkcs11-tool -L for the slot whose token has this label.
struct ToolSlot {
  // Both fields stay empty when no token in the tool's output has the label, which callers test
  // before comparing.
  std::string description, serial;
};
ToolSlot tool_slot(const std::string& label) {
  const std::string out =
      test::command_output("pkcs11-tool --module " + test::SoftHsm::get().module_file() + " -L");
  ToolSlot r;
  // The newline belongs to the search text, so a label that merely begins with the wanted one does
  // not match.
  const size_t at = out.find("token label        : " + label + "\n");
  if (at == std::string::npos) return r;
  // The slot line comes before the token's fields, so it is searched backwards from the label.
  // From a line such as "Slot 1 (0x5): Some name" the text after "): " is taken as the
  // description.
  const size_t slot = out.rfind("\nSlot ", at);
  const size_t colon = out.find("): ", slot);
  r.description = out.substr(colon + 3, out.find('\n', colon) - colon - 3);
  const size_t serial = out.find("serial num         : ", at);
  // 21 is the length of the searched prefix "serial num         : ", so the copy starts at the
  // value and stops at the end of the line.
  r.serial = out.substr(serial + 21, out.find('\n', serial) - serial - 21);
  return r;
}

TEST_F(Pkcs11Status, LabelByTheCallerBufferProtocol) {
  const std::string path = path_of("test token");
  int len = 0;
  EXPECT_EQ(pkcs11_get_label(path.c_str(), nullptr, &len), 1);
  // Ten characters of "test token" plus the terminator. The length counts both, in the query with
  // a null buffer as well as in the refusal below.
  EXPECT_EQ(len, 11);
  char buf[16] = "untouched";
  // One byte short: the call fails, stores the needed 11 in len and leaves the buffer alone, so a
  // caller can allocate and try again.
  len = 10;
  EXPECT_EQ(pkcs11_get_label(path.c_str(), buf, &len), 0);
  EXPECT_EQ(len, 11);
  EXPECT_STREQ(buf, "untouched");
  len = 11;
  EXPECT_EQ(pkcs11_get_label(path.c_str(), buf, &len), 1);
  EXPECT_STREQ(buf, "test token");
  EXPECT_EQ(pkcs11_get_label(nullptr, buf, &len), 0);
  EXPECT_EQ(pkcs11_get_label(path.c_str(), buf, nullptr), 0);
  EXPECT_EQ(pkcs11_get_label("pkcs119:\\softhsm2", buf, &len), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Pkcs11Status, OnlyTrailingBlanksAreTrimmed) {
  // PKCS#11 pads a label with blanks at its end, so those are not part of the name. The two
  // leading blanks are and must survive.
  EXPECT_EQ(text_of(pkcs11_get_label, path_of("  spaced")), "  spaced");
}

TEST_F(Pkcs11Status, SerialAndSlotNameAsPkcs11Tool) {
  if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool (opensc)");
  const std::string path = path_of("test token");
  const ToolSlot want = tool_slot("test token");
  // An empty serial means the tool's output did not contain the token, and comparing against it
  // would say nothing.
  ASSERT_FALSE(want.serial.empty());
  EXPECT_EQ(text_of(pkcs11_get_id, path), want.serial);
  EXPECT_EQ(text_of(pkcs11_get_slot_name, path), want.description);
  EXPECT_EQ(text_of(CADB_token_get_id, path), want.serial);
  EXPECT_EQ(text_of(CADB_token_slot_name, path), want.description);
  EXPECT_EQ(text_of(CADB_token_get_label, path), "test token");
}

TEST_F(Pkcs11Status, PinRequiredFollowsTheTokensLogin) {
  const std::string path = path_of("test token");
  // Clears a login that an earlier test may have left, since the login belongs to the token and
  // not to one session.
  EXPECT_EQ(pkcs11_logout(path.c_str()), 1);  // nobody logged in: still 1
  EXPECT_EQ(pkcs11_pin_required(path.c_str()), 1);
  // This object must stay alive through the checks: PKCS#11 ends the login when the last session
  // on the token closes. The calls by path see the login made through this object's session.
  auto o = open_object(path);
  ASSERT_TRUE(o);
  pin_script().pin = "1234";
  ASSERT_EQ(PKCS11_OBJECT_login(o.get(), 0), 1);
  EXPECT_EQ(pkcs11_pin_required(path.c_str()), 0);
  EXPECT_EQ(CADB_token_pin_required(path.c_str()), 0);
  EXPECT_EQ(CADB_token_logout(path.c_str()), 1);
  EXPECT_EQ(pkcs11_pin_required(path.c_str()), 1);
  EXPECT_EQ(PKCS11_OBJECT_pin_required(o.get()), 1);
  // With no path or no usable module the answer is that a PIN is needed, not an error value.
  EXPECT_EQ(pkcs11_pin_required(nullptr), 1);
  EXPECT_EQ(pkcs11_pin_required("pkcs11:\\nosuch"), 1);
}

TEST_F(Pkcs11Status, ChangePinThenOnlyTheNewOneLogsIn) {
  const std::string path = path_of("pin token");
  ASSERT_EQ(pkcs11_logout(path.c_str()), 1);
  EXPECT_EQ(pkcs11_change_pin(path.c_str(), "1111", nullptr), 0);
  ASSERT_EQ(CADB_token_change_pin(path.c_str(), "1111", "1112"), 1);
  // Returns -1 if the token cannot be opened, otherwise the login result. It logs out each time,
  // because a login left standing would let the next PIN appear to be accepted without being
  // tried.
  auto login_with = [&](const char* pin) {
    auto o = open_object(path);
    if (!o) return -1;
    pin_script().pin = pin;
    const int r = PKCS11_OBJECT_login(o.get(), 0);
    pkcs11_logout(path.c_str());
    return r;
  };
  EXPECT_EQ(login_with("1111"), 0);
  EXPECT_EQ(login_with("1112"), 1);
  // A wrong old PIN is the token's answer.
  ERR_clear_error();
  EXPECT_EQ(pkcs11_change_pin(path.c_str(), "0000", "1113"), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_PIN_INCORRECT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 181, 12));
  // Puts the original PIN back, since the token outlives this test, and the last login proves that
  // it took effect.
  ASSERT_EQ(pkcs11_change_pin(path.c_str(), "1112", "1111"), 1);
  EXPECT_EQ(login_with("1111"), 1);
}

TEST_F(Pkcs11Status, Inserted) {
  EXPECT_EQ(pkcs11_token_inserted(path_of("test token").c_str()), 1);
  EXPECT_EQ(CADB_token_inserted("pkcs11:\\softhsm2"), 1);
  ERR_clear_error();
  EXPECT_EQ(pkcs11_token_inserted("pkcs119:\\softhsm2"), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(pkcs11_token_inserted("pkcs11:\\nosuch"), 0);
  ERR_clear_error();
}

std::vector<int> device_answers;
int device_calls = 0;
const void* device_user_data = nullptr;
// Plays back device_answers one per call and answers 0 once they run out, so a caller that keeps
// asking is sure to stop. It also records the user data for the test to compare.
int device_cb(const char*, void* user_data) {
  device_user_data = user_data;
  const int r = device_calls < static_cast<int>(device_answers.size()) ? device_answers[device_calls] : 0;
  ++device_calls;
  return r;
}

TEST_F(Pkcs11Status, DevicePresentAsksUntilRefused) {
  device_answers = {1, 1, 0};
  device_calls = 0;
  int data = 0;
  // The slot is empty, so the callback is asked again after each 1 and the first 0 ends it:
  // answers 1, 1, 0 make three calls.
  EXPECT_EQ(CADB_device_present("pkcs119:\\softhsm2", device_cb, &data), 0);
  EXPECT_EQ(device_calls, 3);
  EXPECT_EQ(device_user_data, &data);
  device_calls = 0;
  EXPECT_EQ(CADB_device_present(path_of("test token").c_str(), device_cb, nullptr), 1);
  EXPECT_EQ(CADB_device_present("pkcs11:\\nosuch", device_cb, nullptr), 0);
  EXPECT_EQ(CADB_device_present("/tmp/local", device_cb, nullptr), 1);
  // None of the three calls above may ask: the token is present, the module does not exist, or the
  // path is local.
  EXPECT_EQ(device_calls, 0);
  // The process-wide callback stands in for a missing one.
  CADB_set_device_request_callback(device_cb);
  device_answers = {0};
  EXPECT_EQ(CADB_device_present("pkcs119:\\softhsm2", nullptr, nullptr), 0);
  EXPECT_EQ(device_calls, 1);
  CADB_set_device_request_callback(nullptr);
  // With neither a callback argument nor a process-wide one there is nobody to ask, and the result
  // is 1 although the slot is still empty.
  EXPECT_EQ(CADB_device_present("pkcs119:\\softhsm2", nullptr, nullptr), 1);
  ERR_clear_error();
}

TEST(Pkcs11PathLayer, LocalPathDefaults) {
  const char* p = "/tmp/not-a-token";
  char buf[8];
  int len = sizeof(buf);
  // A local path is never an inserted token, yet logout and PIN change report success because
  // there is nothing to do. The text getters fail, as they have no value to give.
  EXPECT_EQ(CADB_token_inserted(p), 0);
  EXPECT_EQ(CADB_token_logout(p), 1);
  EXPECT_EQ(CADB_token_pin_required(p), 1);
  EXPECT_EQ(CADB_token_change_pin(p, "a", "b"), 1);
  EXPECT_EQ(CADB_token_slot_name(p, buf, &len), 0);
  EXPECT_EQ(CADB_token_get_id(p, buf, &len), 0);
  EXPECT_EQ(CADB_token_get_label(p, buf, &len), 0);
  EXPECT_EQ(CADB_token_pin_required(nullptr), 1);
  EXPECT_EQ(CADB_et_inserted(p), 0);
  EXPECT_EQ(CADB_rt_inserted(p), 0);
  EXPECT_EQ(CADB_ikey_inserted(p), 0);
  EXPECT_EQ(CADB_iKey_test(p), 0);
  EXPECT_EQ(CADB_paths_from_same_drive(p, p), 0);
  EXPECT_EQ(CADB_device_present(nullptr, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace vorna
