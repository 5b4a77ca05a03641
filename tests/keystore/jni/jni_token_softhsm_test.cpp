// The certificate, alias, entry and PSE work of the PKCS11Wrapper natives on
// SoftHSM, without a JVM.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_rand.hpp"
#include "tests/keystore/jni/jni_test_util.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::pin_script;

// Two fixtures each choose a token path and a scripted PIN, clear what the token holds, and let
// their tests call the jni_ functions with plain C strings and buffers. One stores certificates
// and finds them again by path and in the alias lists. The other generates a PSE in a scratch
// directory, loads its four files and moves them to the token and back. Refusals are confirmed
// through the error queue; has_entry empties it, so every check needs a fresh failing call before
// it.
Bytes data_file(const char* name) { return test::data_file(name); }

class JniTokenFiles : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    // A skip in the base SetUp only returns from that function, so the derived one has to stop by
    // itself.
    if (IsSkipped()) return;
    base_ = path_of("files token");
    pin_script().pin = "6666";
    // Every test starts from an empty token.
    test::destroy_all_objects(base_);
  }
  // Returns the names the token lists under the mask, sorted so that the tests don't depend on the
  // order in which the token reports them.
  std::vector<std::string> aliases(uint64_t mask) {
    // The list must exist before the call, which fills it; the caller owns the list and its
    // buffers.
    ALIAS_LIST_DATA data{{nullptr, nullptr, nullptr}, sk_BUFFER_new_null()};
    std::vector<std::string> out;
    EXPECT_EQ(jni_aliases(base_.c_str(), mask, &data, VORNA_F_NATIVE_CERTIFICATE_ALIASES), 1);
    for (int i = 0; i < sk_BUFFER_num(data.list); ++i) {
      // The names are taken by length, not as C strings, and copied before the buffers are freed.
      const BUFFER* b = sk_BUFFER_value(data.list, i);
      out.emplace_back(reinterpret_cast<const char*>(b->data), b->length);
    }
    sk_BUFFER_pop_free(data.list, BUFFER_free);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string base_;
};

TEST_F(JniTokenFiles, CertificatesAddGetListAndDestroy) {
  const Bytes ca = data_file("certs/ca256a.der"), ee = data_file("certs/ee256a.der");
  ASSERT_FALSE(ca.empty());
  EXPECT_TRUE(aliases(VORNA_CERT_ALIAS_MASK).empty());
  ASSERT_EQ(jni_add_certificate((base_ + "\\k1").c_str(), ca.data(), static_cast<int>(ca.size()), 2), 1);
  // Stored through "/" and fetched below through "\\": both separators lead to the same entry.
  ASSERT_EQ(jni_add_certificate((base_ + "/k2").c_str(), ee.data(), static_cast<int>(ee.size()), 1), 1);
  int category = -1;
  BUFFER* got = jni_get_certificate((base_ + "\\k1").c_str(), &category);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(test::bytes_of(got), ca);
  // The category given at the add, 2 here and 1 for k2, is stored with the certificate and comes
  // back through the pointer.
  EXPECT_EQ(category, 2);
  BUFFER_free(got);
  got = jni_get_certificate((base_ + "\\k2").c_str(), &category);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(test::bytes_of(got), ee);
  EXPECT_EQ(category, 1);
  BUFFER_free(got);
  EXPECT_EQ(aliases(VORNA_CERT_ALIAS_MASK), (std::vector<std::string>{"k1", "k2"}));
  // The mask really filters: two certificates are on the token, yet the key list stays empty.
  EXPECT_TRUE(aliases(VORNA_KEY_ALIAS_MASK).empty());

  ASSERT_EQ(jni_destroy_entry((base_ + "\\k1").c_str(), nullptr), 1);
  // Only the named entry goes; k2 must survive its neighbour's removal.
  EXPECT_EQ(aliases(VORNA_CERT_ALIAS_MASK), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(jni_get_certificate((base_ + "\\k1").c_str(), nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_GET_CERTIFICATE, ERR_R_INTERNAL_ERROR));
}

TEST_F(JniTokenFiles, BytesThatAreNotACertificateWriteNothing) {
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(jni_add_certificate((base_ + "\\bad").c_str(), junk.data(), static_cast<int>(junk.size()), 2), 0);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_ADD_CERTIFICATE, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(jni_add_certificate((base_ + "\\bad").c_str(), nullptr, 0, 2), 0);
  // The check above drained the queue, so this entry can only come from the call with null data.
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_ADD_CERTIFICATE, ERR_R_INTERNAL_ERROR));
  // A refused add must leave no half-made object behind that would show up as an alias.
  EXPECT_TRUE(aliases(VORNA_CERT_ALIAS_MASK).empty());
}

// The PSE parts of a directory go to the token, come back from it, and go.
class JniTokenPse : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    if (IsSkipped()) return;
    path_ = path_of("pse token");
    pin_script().pin = "5555";
    dir_ = test::temp_dir("jni_token_pse");
    PSE_CTX* c = PSE_CTX_new();
    ASSERT_NE(c, nullptr);
    // The chain stops at the first step that fails, and the result is kept in a flag so that the
    // context is freed before ASSERT_TRUE can leave the function.
    const bool ok = PSE_CTX_set_path(c, dir_.c_str(), 0) == 1 && PSE_CTX_generate(c) == 1 && PSE_CTX_write(c) == 1;
    PSE_CTX_free(c);
    ASSERT_TRUE(ok);
    // This order fixes the indexes of parts_, which given() passes on and the tests rely on: 0
    // master key, 1 masks, 2 KEK, 3 random state.
    for (const char* f : {"mk.db3", "masks.db3", "kek.opq", "rand.opq"})
      parts_.push_back(test::file_bytes(dir_ + "/" + f));
    // The token may still hold a PSE from an earlier test; the queue is then cleared so that the
    // tests see only their own errors.
    ASSERT_EQ(jni_erase_pse(path_.c_str(), nullptr), 1);
    ERR_clear_error();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; dir_ is then still empty and there is nothing to
    // delete.
    std::filesystem::remove_all(dir_);
    test::SoftHsmTest::TearDown();
  }
  // Lends pointers into parts_ without copying, so the result is valid only while the fixture
  // lives. With all false just slot 0 is filled, and the others stay null with length 0.
  JniPseParts given(bool all = true) const {
    JniPseParts p{};
    for (int i = 0; i < 4; ++i) {
      if (!all && i > 0) break;
      p.data[i] = parts_[i].data();
      p.len[i] = static_cast<int>(parts_[i].size());
    }
    return p;
  }
  // As a member it is in place before SetUp, so it covers the generation of the PSE there as well.
  test::RandScope rnd_;
  std::string path_, dir_;
  std::vector<Bytes> parts_;
};

TEST_F(JniTokenPse, WriteReadRawAndErase) {
  for (const Bytes& p : parts_) ASSERT_FALSE(p.empty());
  ASSERT_EQ(jni_write_pse(path_.c_str(), given(), 0, nullptr), 1) << test::codes().size();
  size_t stored = 0;
  for (const Bytes& p : parts_) stored += p.size();
  // As stored: the four parts, in order.
  BUFFER* raw = jni_read_pse(path_.c_str(), 1, nullptr);
  ASSERT_NE(raw, nullptr) << test::codes().size();
  const Bytes r = test::bytes_of(raw);
  BUFFER_free(raw);
  // The raw form adds no framing: its size is exactly the sum of the four files.
  ASSERT_EQ(r.size(), stored);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + parts_[0].size()), parts_[0]);
  // Opened: the same master-key, masks and KEK parts, and a random state.
  BUFFER* opened = jni_read_pse(path_.c_str(), 0, nullptr);
  ASSERT_NE(opened, nullptr) << test::codes().size();
  const Bytes o = test::bytes_of(opened);
  BUFFER_free(opened);
  const size_t head = parts_[0].size() + parts_[1].size() + parts_[2].size();
  // Strictly greater, because some random state must follow the three fixed parts. Its bytes are
  // not compared, only those before it.
  ASSERT_GT(o.size(), head);
  EXPECT_EQ(Bytes(o.begin(), o.begin() + head), Bytes(r.begin(), r.begin() + head));

  ASSERT_EQ(jni_erase_pse(path_.c_str(), nullptr), 1);
  EXPECT_EQ(jni_read_pse(path_.c_str(), 1, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_READ_PSE, VORNA_R_PSE_NOT_FOUND));
}

TEST_F(JniTokenPse, RawWriteTakesTheGivenPartsOnly) {
  // With the raw flag at 1 a lone master-key part is accepted; the same parts are refused below
  // with the flag at 0.
  ASSERT_EQ(jni_write_pse(path_.c_str(), given(false), 1, nullptr), 1) << test::codes().size();
  // One part alone is not a PSE.
  EXPECT_EQ(jni_read_pse(path_.c_str(), 1, nullptr), nullptr);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_READ_PSE, VORNA_R_PSE_NOT_FOUND));
  // A normal write needs all four.
  EXPECT_EQ(jni_write_pse(path_.c_str(), given(false), 0, nullptr), 0);
  EXPECT_TRUE(test::has_entry(85, VORNA_F_NATIVE_WRITE_PSE, ERR_R_INTERNAL_ERROR));
}

}  // namespace
}  // namespace vorna
