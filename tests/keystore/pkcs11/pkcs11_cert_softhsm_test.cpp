// Certificates as token objects on SoftHSM2: the attributes a write gives
// (seen by pkcs11-tool), the read back with and without a category, older
// certificates of the name replaced, and the import of a certificate file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "keystore/cert_ctx.hpp"
#include "keystore/pkcs11/pkcs11_cert.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::pin_script;
using CtxPtr = std::unique_ptr<CERT_CTX, decltype(&CERT_CTX_free)>;

// Writes certificates to a SoftHSM token through CERT_CTX and checks the result from two sides:
// pkcs11-tool in a process of its own, and a fresh context that reads the object back. A
// certificate object is found by its CKA_ID, which is the name after the backslash in the path.
// The token outlives each test, so the fixture empties it first, and counts start from zero. The
// PIN here serves both the library's scripted prompt and the tool's command line.
constexpr const char* kPin = "6666";

std::string data_path(const char* name) { return std::string(VORNA_TEST_DATA) + "/" + name; }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TokenCerts : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    // A skip in the base set-up only returns from that function, so this one has to stop by itself
    // before it uses the token.
    if (IsSkipped()) return;
    if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool");
    base_ = path_of("files token");
    pin_script().pin = kPin;
    test::destroy_all_objects(base_);
  }
  std::string tool(const std::string& args) const {
    // The token label holds a space, hence the quotes. The tool sees only what has really reached
    // the token, not the library's own state.
    return test::command_output("pkcs11-tool --module " + test::SoftHsm::get().module_file() +
                                " --token-label 'files token' --login --pin " + kPin + " " + args);
  }
  CtxPtr ctx_with(const char* file, const std::string& name, int category) {
    CtxPtr ctx(CERT_CTX_new(), CERT_CTX_free);
    EXPECT_EQ(CERT_CTX_set_path(ctx.get(), data_path(file).c_str()), 1);
    EXPECT_EQ(CERT_CTX_read(ctx.get()), 1);
    // The first path was only the source. Once the certificate is loaded, the path is turned to
    // the token, so the caller's write goes there.
    EXPECT_EQ(CERT_CTX_set_path(ctx.get(), (base_ + "\\" + name).c_str()), 1);
    EXPECT_EQ(CERT_CTX_set_category(ctx.get(), category), 1);
    return ctx;
  }
  // Certificates whose CKA_ID is the name.
  int count(const std::string& name) {
    auto o = test::open_object(base_);
    auto t = test::make_template(PKCS11_ATTRIBUTES_certificate());
    // Narrows the fixed certificate template to a single name; without it the search would count
    // every certificate on the token.
    PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, name.data(), name.size());
    int n = 0;
    // -1 tells a search that could not start from one that found nothing.
    if (!o || !PKCS11_OBJECT_find_init(o.get(), t.get())) return -1;
    while (PKCS11_OBJECT_find_next(o.get())) ++n;
    // A session allows one active search, so it must be closed before another can begin.
    PKCS11_OBJECT_find_final(o.get());
    return n;
  }
  std::string base_;
  test::TempDir tmp_;
};

TEST_F(TokenCerts, WriteGivesTheAttributesAndReadsBack) {
  CtxPtr ctx = ctx_with("certs/ca256a.der", "mycert", 2);
  ASSERT_EQ(CERT_CTX_write(ctx.get(), 1), 1);
  // The tool shows the ID in hex: mycert is 6d7963657274.
  const std::string id = test::hex("mycert", 6);
  const std::string listed = tool("-O --type cert");
  EXPECT_NE(listed.find("label:      Certificate"), std::string::npos) << listed;
  EXPECT_NE(listed.find("ID:         " + id), std::string::npos) << listed;
  const std::string out = tmp_.file("back.der");
  tool("--read-object --type cert --id " + id + " --output-file " + out);
  // Byte for byte, so the token must hold the DER exactly as it was in the file.
  EXPECT_EQ(slurp(out), slurp(data_path("certs/ca256a.der")));

  CtxPtr back(CERT_CTX_new(), CERT_CTX_free);
  ASSERT_EQ(CERT_CTX_set_path(back.get(), (base_ + "\\mycert").c_str()), 1);
  ASSERT_EQ(CERT_CTX_read(back.get()), 1);
  EXPECT_EQ(back->category, 2);
  ASSERT_NE(CERT_CTX_get_cert(back.get()), nullptr);
  EXPECT_EQ(CERT_CTX_get_version(back.get()), 2);
}

TEST_F(TokenCerts, CategoryZeroWritesNoAttribute) {
  CtxPtr ctx = ctx_with("certs/ca256a.der", "plain", 0);
  ASSERT_EQ(CERT_CTX_write(ctx.get(), 1), 1);
  CtxPtr back(CERT_CTX_new(), CERT_CTX_free);
  ASSERT_EQ(CERT_CTX_set_path(back.get(), (base_ + "\\plain").c_str()), 1);
  // 5 is a marker: if the context still holds it after the read, the token gave no category.
  ASSERT_EQ(CERT_CTX_set_category(back.get(), 5), 1);
  ASSERT_EQ(CERT_CTX_read(back.get()), 1);
  // SoftHSM keeps a default category; a token without one answers 0x12 and
  // the context keeps what it had.
  auto o = test::open_object(base_);
  ASSERT_TRUE(o);
  ASSERT_EQ(PKCS11_OBJECT_certificate_find(o.get(), "plain", nullptr), 1);
  CK_ULONG category = 99;
  // Passed in as the room available; the token writes back the length it used.
  CK_ULONG len = sizeof category;
  if (PKCS11_OBJECT_get_attribute(o.get(), CKA_CERTIFICATE_CATEGORY, &category, &len)) {
    EXPECT_EQ(category, 0u);
    EXPECT_EQ(back->category, 0);
  } else {
    EXPECT_EQ(back->category, 5);
  }
}

TEST_F(TokenCerts, OlderCertificatesOfTheNameLeaveOne) {
  const std::string der = data_path("certs/ee256a.der");
  const std::string id = test::hex("twice", 5);
  // Written with the tool, since the token itself accepts two objects with one ID, while a write
  // through the context would leave only one.
  for (int i = 0; i < 2; ++i) tool("--write-object " + der + " --type cert --label old --id " + id);
  ASSERT_EQ(count("twice"), 2);
  CtxPtr ctx = ctx_with("certs/ca512.der", "twice", 1);
  ASSERT_EQ(CERT_CTX_write(ctx.get(), 1), 1);
  EXPECT_EQ(count("twice"), 1);
  CtxPtr back(CERT_CTX_new(), CERT_CTX_free);
  ASSERT_EQ(CERT_CTX_set_path(back.get(), (base_ + "\\twice").c_str()), 1);
  ASSERT_EQ(CERT_CTX_read(back.get()), 1);
  // Form 1 is DER, so it can be compared with the file; the buffer belongs to the caller.
  BUFFER* got = CERT_get(CERT_CTX_get_cert(back.get()), 1);
  ASSERT_NE(got, nullptr);
  // Shows that the one left is the new certificate and not one of the two older ones.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got->data), got->length), slurp(data_path("certs/ca512.der")));
  BUFFER_free(got);
}

TEST_F(TokenCerts, ImportsACertificateFile) {
  // A token path is complete by itself, so the directory argument may be null.
  ASSERT_EQ(pkcs11_import_certificate(data_path("certs/eersa.der").c_str(), nullptr, (base_ + "\\imported").c_str(), 1),
            1);
  EXPECT_EQ(count("imported"), 1);
  EXPECT_EQ(pkcs11_import_certificate(nullptr, nullptr, (base_ + "\\x").c_str(), 1), 0);
  // A local destination needs a directory and no drive colon.
  EXPECT_EQ(pkcs11_import_certificate(data_path("certs/eersa.der").c_str(), nullptr, "x.der", 1), 0);
  EXPECT_EQ(pkcs11_import_certificate(data_path("certs/eersa.der").c_str(), "/tmp", "c:x.der", 1), 0);
}

}  // namespace
}  // namespace vorna
