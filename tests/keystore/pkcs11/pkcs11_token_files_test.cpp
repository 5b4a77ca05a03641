// Token keys and certificates as files on SoftHSM2, made by pkcs11-tool:
// existence by name and by directory prefix, listings by kind and
// directory, destroy, rename, and the path layer's CADB_* calls on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/path.hpp"
#include "keystore/pkcs11/pkcs11_files.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "keystore/pkcs11/pkcs11_util.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/keystore/pse_mkey_support.hpp"

namespace vorna {
namespace {

using test::pin_script;

constexpr const char* kPin = "6666";

// The argument must point to a vector of strings, which receives its own copy of the path.
// Returning 1 lets the listing go on.
int collect_name(const char* path, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(path);
  return 1;
}
int stop_at_first(const char*, void*) { return 0; }

class TokenFiles : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it has to be checked here
    // before the token is used.
    if (IsSkipped()) return;
    if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool");
    base_ = path_of("files token");
    shown_ = base_;
    // Listings report names with forward slashes even when the path was given with backslashes.
    // Expected values are therefore built from shown_ and calls are made with base_.
    std::replace(shown_.begin(), shown_.end(), '\\', '/');
    pin_script().pin = kPin;
    // The token is shared by the tests, so objects left by an earlier one are removed first. The
    // PIN is set before this because the removal may need a login.
    clear_token();
    const std::string cert = tmp_.file("c.der");
    ASSERT_TRUE(test::command_works(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                     "-keyout " + tmp_.file("k.pem") + " -subj /CN=files -days 1 -outform DER -out " +
                                     cert).c_str()));
    // An object's id holds the bytes of its file name: 6b 65 79 73 5c 61 spells keys\a. The
    // directory is therefore just a part of the id.
    for (const char* id : {"6b6579735c61", "6b6579735c62"})  // keys\a, keys\b
      ASSERT_TRUE(tool("--keypairgen --key-type EC:prime256v1 --label k --id " + std::string(id)));
    // The same certificate is stored under four ids. The id 00 01 has no printable form and is
    // shown as the hex text 0001, while the last id equals that of a key pair, so keys\b names
    // both a pair and a certificate.
    for (const char* id : {"6331", "7375625c6332", "0001", "6b6579735c62"})  // c1, sub\c2, 00 01, keys\b
      ASSERT_TRUE(tool("--write-object " + cert + " --type cert --label c --id " + std::string(id)));
    // Setup has logged in to clear the token. Logging out and zeroing the counter lets the tests
    // see exactly which of their own calls need a PIN.
    ASSERT_EQ(pkcs11_logout(base_.c_str()), 1);
    pin_script().calls = 0;
    ERR_clear_error();
  }
  bool tool(const std::string& args) const {
    return test::command_works(("pkcs11-tool --module " + test::SoftHsm::get().module_file() +
                                " --token-label 'files token' --login --pin " + kPin + " " + args)
                                   .c_str());
  }
  void clear_token() {
    test::destroy_all_objects(base_);
  }
  std::string at(const std::string& name) const { return base_ + "\\" + name; }
  // Returns a set because the order in which a token hands out its objects is not part of what is
  // checked.
  std::set<std::string> listing(const std::string& path, uint64_t flags) const {
    std::vector<std::string> v;
    EXPECT_EQ(CADB_by_dir(path.c_str(), flags, collect_name, &v), 1);
    return {v.begin(), v.end()};
  }
  test::TempDir tmp_;
  std::string base_, shown_;
};

TEST_F(TokenFiles, ExistsByNameAndByDirectoryPrefixWithoutAPin) {
  const struct {
    // A directory matches only up to a separator: "keys" exists through keys\a, but "key" does
    // not, and "c" does not exist because of c1. Either slash and a trailing separator are
    // accepted.
    const char* name;
    int exists;
  } cases[] = {{"keys", 1}, {"keys\\", 1}, {"keys/a", 1}, {"keys\\a", 1}, {"key", 0}, {"keys\\ab", 0},
               {"c1", 1},   {"c", 0},      {"sub", 1},    {"0001", 1},   {"sub\\c2", 1}, {"nothing", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CADB_file_exists(at(c.name).c_str()), c.exists) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
  // Every lookup above, including those that find keys, has to work without a login.
  EXPECT_EQ(pin_script().calls, 0);
}

TEST_F(TokenFiles, ListingsByKindAndDirectory) {
  using S = std::set<std::string>;
  // 0x40 selects certificates and 0x01 adds those in subdirectories. Without it the base path
  // lists c1 and 0001, and with it sub/c2 and keys/b as well.
  EXPECT_EQ(listing(base_, 0x40), (S{shown_ + "/c1", shown_ + "/0001"}));
  EXPECT_EQ(listing(base_ + "/", 0x40), (S{shown_ + "/c1", shown_ + "/0001"}));
  EXPECT_EQ(listing(base_, 0x41), (S{shown_ + "/c1", shown_ + "/0001", shown_ + "/sub/c2", shown_ + "/keys/b"}));
  EXPECT_EQ(listing(at("sub"), 0x40), (S{shown_ + "/sub/c2"}));
  EXPECT_EQ(listing(at("keys"), 0x20), (S{shown_ + "/keys/a", shown_ + "/keys/b"}));
  // Both key pairs lie under keys, so a listing of the base path without subdirectories finds
  // none.
  EXPECT_EQ(listing(base_, 0x20), S{});
  EXPECT_EQ(pin_script().calls, 0);
  // 0x04 lists the private keys, which the token shows only after a login, hence the one PIN
  // request. 0x20 found the same names without one.
  EXPECT_EQ(listing(at("keys"), 0x04), (S{shown_ + "/keys/a", shown_ + "/keys/b"}));  // logs in
  EXPECT_EQ(pin_script().calls, 1);
  // No category was written: a listing of user certificates is empty.
  EXPECT_EQ(listing(base_, 0x09), S{});
  // No kind, a refusing callback, no callback, no path.
  std::vector<std::string> v;
  // 0x01 alone says how deep to look but not for what, and that is an error. So is a callback that
  // returns 0, whereas a null callback counts as success.
  EXPECT_EQ(pkcs11_by_dir(base_.c_str(), 0x01, collect_name, &v), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_BY_DIR, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(pkcs11_by_dir(base_.c_str(), 0x41, stop_at_first, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_BY_DIR, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(pkcs11_by_dir(base_.c_str(), 0x41, nullptr, nullptr), 1);
  EXPECT_EQ(pkcs11_by_dir(nullptr, 0x41, collect_name, &v), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_BY_DIR, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_TRUE(v.empty());
}

TEST_F(TokenFiles, EraseTakesTheKeyPairBeforeACertificateOfTheSameName) {
  // The name stands for a pair and a certificate. The first call removes the pair and the second,
  // with the same argument, removes the certificate.
  ASSERT_EQ(CADB_erase_file(at("keys\\b").c_str()), 1);
  EXPECT_EQ(listing(at("keys"), 0x20), (std::set<std::string>{shown_ + "/keys/a"}));
  EXPECT_EQ(listing(at("keys"), 0x40), (std::set<std::string>{shown_ + "/keys/b"}));  // the certificate stays
  ASSERT_EQ(CADB_erase_file(at("keys\\b").c_str()), 1);  // now the certificate
  ASSERT_EQ(CADB_erase_file(at("c1").c_str()), 1);
  EXPECT_EQ(CADB_file_exists(at("c1").c_str()), 0);
  EXPECT_EQ(CADB_file_exists(at("keys\\b").c_str()), 0);
  // Nothing of that name: erased.
  EXPECT_EQ(CADB_erase_file(at("nothing").c_str()), 1);
  EXPECT_EQ(pkcs11_file_destroy(at("nothing").c_str()), 1);
  EXPECT_EQ(pkcs11_certificate_destroy(nullptr, at("sub\\c2").c_str()), 1);
  // A directory has no object of its own, so sub disappears together with its last certificate.
  EXPECT_EQ(CADB_file_exists(at("sub").c_str()), 0);
  // The token is taken from the first argument and just the name keys\a from the second, so the
  // other module in that path is not used. With a null base the full path decides.
  EXPECT_EQ(pkcs11_private_key_destroy(base_.c_str(), "pkcs11:\\other\\keys\\a"), 1);  // the base path given wins
  EXPECT_EQ(CADB_file_exists(at("keys").c_str()), 0);
  EXPECT_EQ(pkcs11_private_key_destroy(nullptr, at("keys\\a").c_str()), 1);
}

TEST_F(TokenFiles, AnUnreachableTokenIsNotErased) {
  // Slot 9 holds no token: the existence test cannot ask, and the erase fails.
  const std::string far = "pkcs119:\\softhsm2\\c1";
  // Contrast with a missing name on a reachable token, which counts as erased: here the token
  // could not be asked, so the call must not report success.
  EXPECT_EQ(CADB_erase_file(far.c_str()), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
  ERR_clear_error();
  EXPECT_EQ(CADB_erase_file("pkcs11:\\nosuchmodule\\c1"), 1);  // no token layer can see it: nothing there
  ERR_clear_error();
}

TEST_F(TokenFiles, RenameKeyPairsAndCertificates) {
  // Both slashes mean the same separator, so this is a rename onto itself. It has to be refused,
  // because a rename removes whatever holds the target name.
  EXPECT_EQ(pkcs11_file_rename(at("keys\\a").c_str(), at("keys/a").c_str()), 0);  // the same name
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_FILE_RENAME, ERR_R_INTERNAL_ERROR));
  ERR_clear_error();
  // Onto the name of another pair: that pair goes.
  ASSERT_EQ(pkcs11_file_rename(at("keys\\a").c_str(), at("keys\\b").c_str()), 1);
  EXPECT_EQ(listing(at("keys"), 0x20), (std::set<std::string>{shown_ + "/keys/b"}));
  // The private half is listed separately, since a pair is two objects and both must carry the new
  // id.
  EXPECT_EQ(listing(at("keys"), 0x04), (std::set<std::string>{shown_ + "/keys/b"}));
  EXPECT_EQ(pkcs11_file_rename(at("keys\\a").c_str(), at("keys\\c").c_str()), 0);  // no pair of that name
  ERR_clear_error();
  ASSERT_EQ(pkcs11_certificate_rename(at("c1").c_str(), at("sub\\c2").c_str()), 1);
  // c1 has left the base directory and taken the place of the certificate that was sub\c2, so the
  // old name no longer exists for the rename below.
  EXPECT_EQ(listing(base_, 0x40), (std::set<std::string>{shown_ + "/0001"}));
  EXPECT_EQ(listing(at("sub"), 0x40), (std::set<std::string>{shown_ + "/sub/c2"}));
  EXPECT_EQ(pkcs11_certificate_rename(at("c1").c_str(), at("c3").c_str()), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_CERTIFICATE_RENAME, ERR_R_INTERNAL_ERROR));
  ERR_clear_error();
}

// Counts the objects of one class with exactly this label, or returns -1 if the token cannot be
// opened or the login fails. It opens its own object, so it reads the labels back from the token.
int labelled(const std::string& base, CK_OBJECT_CLASS cls, const char* label) {
  auto o = test::open_object(base);
  if (!o || !PKCS11_OBJECT_login(o.get(), 0)) return -1;
  auto t = test::make_template(PKCS11_ATTRIBUTES_new());
  PKCS11_ATTRIBUTES_add(t.get(), CKA_CLASS, &cls, sizeof cls);
  PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, label, std::strlen(label));
  int n = 0;
  PKCS11_OBJECT_find_init(o.get(), t.get());
  while (PKCS11_OBJECT_find_next(o.get())) ++n;
  // Ends the search, since PKCS#11 allows a session just one active search at a time.
  PKCS11_OBJECT_find_final(o.get());
  return n;
}

TEST_F(TokenFiles, StandardLabelsAndASecondRelabellingChangesNothing) {
  ASSERT_EQ(pkcs11_change_objects_label(base_.c_str()), 1);
  // Setup labelled the keys "k" and the certificates "c", so these counts can come only from the
  // relabelling: two pairs give 2 and 2, and the four certificates give 4.
  EXPECT_EQ(labelled(base_, CKO_PRIVATE_KEY, "Private Key"), 2);
  EXPECT_EQ(labelled(base_, CKO_PUBLIC_KEY, "Public Key"), 2);
  EXPECT_EQ(labelled(base_, CKO_CERTIFICATE, "Certificate"), 4);
  ASSERT_EQ(pkcs11_change_objects_label(base_.c_str()), 1);
  EXPECT_EQ(labelled(base_, CKO_PRIVATE_KEY, "Private Key"), 2);
  EXPECT_EQ(labelled(base_, CKO_CERTIFICATE, "Certificate"), 4);
  EXPECT_EQ(ERR_peek_error(), 0u);
  auto o = test::open_object(base_);
  // Data objects have no standard label, so the class is refused.
  EXPECT_EQ(pkcs11_change_object_label(o.get(), CKO_DATA), 0);
}

TEST_F(TokenFiles, TheVerbosePrintDumpsCertificatesAndPublicKeys) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pkcs11_print_token_objects(base_.c_str(), 1), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The two headings follow each other directly because no certificate has a category that would
  // place it among the user certificates.
  EXPECT_NE(out.find("\nUser certificates:\n\nCA certificates:\n"), std::string::npos) << out;
  // An entry is printed as id, label and then its value, with the id in its readable form sub\c2.
  // The id 00 01 appears as hex digits instead, as in the listings.
  EXPECT_NE(out.find("sub\\c2;c;\nvalue ("), std::string::npos) << out;
  EXPECT_NE(out.find("0000 - "), std::string::npos) << out;
  EXPECT_NE(out.find("\n0001;c;"), std::string::npos) << out;
  EXPECT_EQ(pkcs11_print_token_objects("pkcs119:\\softhsm2", 0), 0);
  ERR_clear_error();
}

TEST_F(TokenFiles, EightThreadsListOneToken) {
  std::vector<std::thread> ts;
  // Each thread adds to its own element and the main thread reads after the joins, so no lock is
  // needed around the counts.
  int counts[8] = {};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        std::vector<std::string> v;
        if (pkcs11_by_dir(base_.c_str(), 0x41, collect_name, &v)) counts[i] += static_cast<int>(v.size());
      }
    });
  for (auto& t : ts) t.join();
  // Five listings of the four certificates make 20. A listing that fails adds nothing, so it shows
  // up as a smaller number.
  for (int c : counts) EXPECT_EQ(c, 20);
}

}  // namespace
}  // namespace vorna
