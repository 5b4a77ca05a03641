// Object operations on SoftHSM2: create, search with the hexadecimal retry,
// read and set attributes, destroy, mechanisms and random bytes; pkcs11-tool
// reads what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::make_template;
using test::ObjectPtr;
using test::open_object;
using test::pin_script;

// The fixture logs one object in to "test token", and the tests use it to create, find, read,
// change and destroy token objects described by attribute templates. The calls are joined by the
// object's handle field: a create or a successful find sets it, and reading, setting and
// destroying work on whatever it names. A test that must prove a search therefore zeroes the
// handle first. The token is shared by the tests, so each one destroys what it created, or a later
// search could meet the leftovers.
class Pkcs11Objects : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only leaves that function, so it has to be
    // tested for here before the token is used.
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = path_of("test token");
    o_ = open_object(path_);
    ASSERT_TRUE(o_);
    pin_script().pin = "1234";
    ASSERT_EQ(PKCS11_OBJECT_login(o_.get(), 0), 1);
  }
  void TearDown() override {
    // The object goes first, while the token is still logged in and the base fixture still stands.
    o_.reset();
    // path_ is still empty if SetUp returned early, and then there is no token to log out of.
    if (!path_.empty()) pkcs11_logout(path_.c_str());
    test::SoftHsmTest::TearDown();
  }
  // A certificate object with this CKA_ID (raw bytes).
  void create_certificate(const std::string& id, const char* label = "Certificate") {
    auto t = make_template(PKCS11_ATTRIBUTES_certificate());
    ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, id.data(), id.size()));
    ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, label, std::strlen(label)));
    // Lengths are passed as numbers because the data may hold zero bytes: strlen would give 1
    // here, not 2.
    ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_SUBJECT, "\x30\x00", 2));
    ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, "\x30\x03\x02\x01\x01", 5));
    ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), t.get()), 1);
    EXPECT_NE(o_->handle, 0u);
  }
  // Gives the id in the form callers see, text or hexadecimal. A failed read returns a marker that
  // matches no expected id, so the comparison in the test reports it.
  std::string read_id() {
    char buf[256];
    CK_ULONG len = sizeof(buf);
    if (!PKCS11_OBJECT_get_attribute(o_.get(), CKA_ID, buf, &len)) return "<failed>";
    return std::string(buf, len);
  }
  std::string path_;
  ObjectPtr o_{nullptr, PKCS11_OBJECT_free};
};

TEST_F(Pkcs11Objects, BinaryIdReadsAndFindsAsLowerCaseHex) {
  create_certificate(std::string("\x01\xFF", 2));
  EXPECT_EQ(read_id(), "01ff");
  // Without this, the read_id after the search could succeed on the handle left by the create.
  o_->handle = 0;
  // The retry accepts lower-case digits only, the same spelling a read gives, so "01FF" does not
  // match the bytes 01 FF.
  EXPECT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "01FF", nullptr), 0);
  EXPECT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "01ff", nullptr), 1);
  EXPECT_EQ(read_id(), "01ff");
  // A short buffer for the hex form.
  char buf[3];
  // Three bytes would hold the raw two-byte id, but its hexadecimal form "01ff" needs four, so the
  // size check must use the converted length.
  CK_ULONG len = sizeof(buf);
  ERR_clear_error();
  EXPECT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_ID, buf, &len), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 133, 105));
  EXPECT_EQ(PKCS11_OBJECT_certificate_destroy(o_.get(), "01ff"), 1);
  EXPECT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "01ff", nullptr), 0);
}

// The general PKCS11_OBJECT_find takes the id literally for a secret key: the four characters
// "abcd" do not find the bytes AB CD, though the certificate search above would convert them.
TEST_F(Pkcs11Objects, HexRetryOnlyForKeysAndCertificates) {
  // A data object whose CKA_ID... data objects have none; a secret key does.
  auto t = make_template(PKCS11_ATTRIBUTES_new());
  const CK_ULONG cls = CKO_SECRET_KEY, kt = CKK_GENERIC_SECRET;
  const CK_BBOOL yes = CK_TRUE;
  PKCS11_ATTRIBUTES_add(t.get(), CKA_CLASS, &cls, sizeof(cls));
  PKCS11_ATTRIBUTES_add(t.get(), CKA_KEY_TYPE, &kt, sizeof(kt));
  PKCS11_ATTRIBUTES_add(t.get(), CKA_TOKEN, &yes, sizeof(yes));
  PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, "0123456789abcdef", 16);
  PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, "\xAB\xCD", 2);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), t.get()), 1);
  const CK_OBJECT_HANDLE made = o_->handle;
  auto q = make_template(PKCS11_ATTRIBUTES_new());
  PKCS11_ATTRIBUTES_add(q.get(), CKA_CLASS, &cls, sizeof(cls));
  PKCS11_ATTRIBUTES_add(q.get(), CKA_ID, "abcd", 4);
  o_->handle = 0;
  EXPECT_EQ(PKCS11_OBJECT_find(o_.get(), q.get()), 0);
  // Adding the attribute again has to take the place of "abcd", since a search matches only
  // objects that fit all attributes of the template.
  PKCS11_ATTRIBUTES_add(q.get(), CKA_ID, "\xAB\xCD", 2);
  EXPECT_EQ(PKCS11_OBJECT_find(o_.get(), q.get()), 1);
  EXPECT_EQ(o_->handle, made);
  EXPECT_EQ(PKCS11_OBJECT_destroy(o_.get()), 1);
  // Destroying also zeroes the handle, so the object cannot go on to use the number of something
  // that is gone.
  EXPECT_EQ(o_->handle, 0u);
}

// These eight bytes are UTF-8 for four Cyrillic letters and pass the readability rule, so they are
// read back unchanged, not as 16 hexadecimal digits, and are found without a conversion.
TEST_F(Pkcs11Objects, TextIdsReadAsText) {
  const std::string cyr = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";  // "Ключ"
  create_certificate(cyr);
  EXPECT_EQ(read_id(), cyr);
  o_->handle = 0;
  ASSERT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), cyr.c_str(), nullptr), 1);
  EXPECT_EQ(PKCS11_OBJECT_certificate_destroy(o_.get(), cyr.c_str()), 1);
}

// A size query for CKA_ID answers for the worst case, two hexadecimal digits a byte: 10 bytes give
// 20, although this readable id then comes back as 10 characters. Other attributes report their
// true size, 11 for "Certificate".
TEST_F(Pkcs11Objects, IdSizeQueryIsDoubled) {
  create_certificate("0123456789");
  CK_ULONG len = 0;
  ASSERT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_ID, nullptr, &len), 1);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(read_id(), "0123456789");
  len = 0;
  ASSERT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_LABEL, nullptr, &len), 1);
  EXPECT_EQ(len, 11u);
  EXPECT_EQ(PKCS11_OBJECT_certificate_destroy(o_.get(), "0123456789"), 1);
}

TEST_F(Pkcs11Objects, TwoCertificatesOfOneIdBothDestroyed) {
  create_certificate("pair", "first");
  create_certificate("pair", "second");
  // The third argument narrows the search to one label, which proves that both objects exist. With
  // nullptr, as in the last search, any label matches.
  ASSERT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "pair", "second"), 1);
  ASSERT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "pair", "first"), 1);
  // Destroying goes by id alone and must repeat until nothing matches; removing just the first hit
  // would leave one certificate for the search below.
  EXPECT_EQ(PKCS11_OBJECT_certificate_destroy(o_.get(), "pair"), 1);
  EXPECT_EQ(PKCS11_OBJECT_certificate_find(o_.get(), "pair", nullptr), 0);
}

TEST_F(Pkcs11Objects, EmptyValueAndShortBuffer) {
  auto t = make_template(PKCS11_ATTRIBUTES_pse_object());
  PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, "empty.db3", 9);
  PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, nullptr, 0);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), t.get()), 1);
  char buf[16];
  CK_ULONG len = sizeof(buf);
  ERR_clear_error();
  // An empty value counts as a failed read with reason 12, not as a success of length 0. The size
  // query below fails as well.
  EXPECT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_VALUE, buf, &len), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 133, 12));
  len = 0;
  EXPECT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_VALUE, nullptr, &len), 0);
  // This leaves the handle at 0, which sets up the read without an object that follows.
  EXPECT_EQ(PKCS11_OBJECT_destroy(o_.get()), 1);
  ERR_clear_error();
  // Reading without an object handle.
  EXPECT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_VALUE, buf, &len), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, 133, 12));
}

TEST_F(Pkcs11Objects, SetAttributeAndReadBack) {
  auto t = make_template(PKCS11_ATTRIBUTES_pse_object());
  PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, "old", 3);
  PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, "data", 4);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), t.get()), 1);
  auto s = make_template(PKCS11_ATTRIBUTES_new());
  PKCS11_ATTRIBUTES_add(s.get(), CKA_LABEL, "renamed", 7);
  // The template names only the label; the object to change is the one the create left in the
  // handle.
  ASSERT_EQ(PKCS11_OBJECT_set_attribute(o_.get(), s.get()), 1);
  char buf[16];
  CK_ULONG len = sizeof(buf);
  ASSERT_EQ(PKCS11_OBJECT_get_attribute(o_.get(), CKA_LABEL, buf, &len), 1);
  // The buffer is not taken as zero-terminated: len went in as the capacity, 16, and came back as
  // the value's length, 7.
  EXPECT_EQ(std::string(buf, len), "renamed");
  EXPECT_EQ(PKCS11_OBJECT_destroy(o_.get()), 1);
}

TEST_F(Pkcs11Objects, PseDataObjectAsPkcs11ToolSeesIt) {
  if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool (opensc)");
  auto t = make_template(PKCS11_ATTRIBUTES_pse_object());
  PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, "kek.opq", 7);
  PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, "sealed", 6);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), t.get()), 1);
  // The tool is given the module's own slot ID, which need not equal the slot number written in a
  // token path.
  CK_SLOT_ID slot = o_->slot_id;
  const std::string out = test::command_output("pkcs11-tool --module " + test::SoftHsm::get().module_file() +
                                               " --slot " + std::to_string(slot) + " --login --pin 1234 -O");
  EXPECT_NE(out.find("kek.opq"), std::string::npos) << out;
  // The test never adds this string, so it has to come from the ready-made PSE template.
  EXPECT_NE(out.find("Tarvane software"), std::string::npos) << out;
  EXPECT_EQ(PKCS11_OBJECT_destroy(o_.get()), 1);
}

TEST_F(Pkcs11Objects, KeyPairDestroy) {
  // Public and private key objects of one id, made from values.
  const CK_ULONG kt = CKK_EC;
  const CK_BBOOL no = CK_FALSE;
  const char params[] = "\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07";  // prime256v1
  // The first 04 41 announces an octet string of 65 bytes, hex 41: the format byte 04 and the 64
  // bytes added below. If that count changes, the length byte must change with it.
  std::string point = "\x04\x41\x04";
  point += std::string(64, '\x11');
  auto pub = make_template(PKCS11_ATTRIBUTES_public_key());
  PKCS11_ATTRIBUTES_add(pub.get(), CKA_KEY_TYPE, &kt, sizeof(kt));
  // The length is 10 because sizeof(params) would be 11, counting the literal's closing zero.
  PKCS11_ATTRIBUTES_add(pub.get(), CKA_EC_PARAMS, params, 10);
  PKCS11_ATTRIBUTES_add(pub.get(), CKA_EC_POINT, point.data(), point.size());
  PKCS11_ATTRIBUTES_add(pub.get(), CKA_ID, "kp", 2);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), pub.get()), 1);
  auto priv = make_template(PKCS11_ATTRIBUTES_private_key());
  PKCS11_ATTRIBUTES_add(priv.get(), CKA_KEY_TYPE, &kt, sizeof(kt));
  PKCS11_ATTRIBUTES_add(priv.get(), CKA_EC_PARAMS, params, 10);
  PKCS11_ATTRIBUTES_add(priv.get(), CKA_VALUE, std::string(32, '\x22').data(), 32);
  PKCS11_ATTRIBUTES_add(priv.get(), CKA_EXTRACTABLE, &no, sizeof(no));
  PKCS11_ATTRIBUTES_add(priv.get(), CKA_ID, "kp", 2);
  ASSERT_EQ(PKCS11_OBJECT_create(o_.get(), priv.get()), 1);
  // Both halves must be found before the destroy, or the zeros after it could mean that they were
  // never stored. The shared id "kp" is what ties them into a pair.
  ASSERT_EQ(PKCS11_OBJECT_private_key_find(o_.get(), "kp", nullptr), 1);
  ASSERT_EQ(PKCS11_OBJECT_public_key_find(o_.get(), "kp", nullptr), 1);
  EXPECT_EQ(PKCS11_OBJECT_key_pair_destroy(o_.get(), "kp"), 1);
  EXPECT_EQ(PKCS11_OBJECT_private_key_find(o_.get(), "kp", nullptr), 0);
  EXPECT_EQ(PKCS11_OBJECT_public_key_find(o_.get(), "kp", nullptr), 0);
}

TEST_F(Pkcs11Objects, MechanismsAndRandom) {
  EXPECT_EQ(PKCS11_OBJECT_find_mechanism(o_.get(), CKM_SHA256), 1);
  EXPECT_EQ(PKCS11_OBJECT_find_mechanism(o_.get(), CKM_GOSTR3411), 0);
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(PKCS11_OBJECT_generate_random(o_.get(), a, sizeof(a)), 1);
  ASSERT_EQ(PKCS11_OBJECT_generate_random(o_.get(), b, sizeof(b)), 1);
  // Both arrays start as zeros, so a call that reports success without writing anything would
  // leave them equal and fail here.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST_F(Pkcs11Objects, LostSessionIsRecordedOnce) {
  // The first failing call's value is what callers report.
  const CK_SESSION_HANDLE s = o_->session;
  // Closed through the module's function table, behind the object's back, so that the object keeps
  // a session handle the token no longer knows.
  o_->module->funcs->C_CloseSession(s);
  ERR_clear_error();
  unsigned char r[8];
  EXPECT_EQ(PKCS11_OBJECT_generate_random(o_.get(), r, sizeof(r)), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(PKCS11_OBJECT_find_mechanism(o_.get(), CKM_SHA256), 1);  // works on the slot
  auto t = make_template(PKCS11_ATTRIBUTES_certificate());
  // The second failure on the dead session must leave the same token error, and the successful
  // mechanism query in between must not have wiped it.
  EXPECT_EQ(_pkcs11_object_find(o_.get(), t.get()), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_SESSION_HANDLE_INVALID);
  // Opening the session again resets it and replaces the session.
  ASSERT_EQ(PKCS11_OBJECT_open_session(o_.get()), 1);
  EXPECT_EQ(ERR_get_last_token_error(), 0u);
  EXPECT_NE(o_->session, 0u);
}

}  // namespace
}  // namespace vorna
