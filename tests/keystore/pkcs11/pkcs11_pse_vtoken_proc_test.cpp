// The token PSE and token files on the GOST test token, in a process of
// their own (the first read seeds the generator from the token): a signing
// token reads as a path-only PSE, a failed creation keeps the old "mk.db3",
// and a removed token is neither read nor erased.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/path.hpp"
#include "core/rand.hpp"
#include "keystore/pkcs11/pkcs11_files.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_ctx_pkcs11.hpp"
#include "keystore/pse_rand.hpp"
#include "symmetric/rand_entropy.hpp"
#include "symmetric/rand_gamma.hpp"
#include "vtoken.h"

namespace vorna {
namespace {

using Bytes = std::vector<unsigned char>;
const char* const kPath = "pkcs11:\\vtoken";

// Stays null until SetUpTestSuite finds vtoken_control in the loaded module. The library handle is
// not closed, so the pointer remains valid for the rest of the process.
CK_RV (*control)(const char*, char*, size_t) = nullptr;
int pin_calls = 0;
// The PIN is copied without a terminator and its length is returned, so callers must go by the
// count. A buffer that is too small gives -1. The call is counted before that check, so refused
// requests show up in pin_calls too.
int pin_cb(char* buf, int size, int, void*) {
  ++pin_calls;
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

// A failed assertion here returns from this helper only. The calling test is marked failed but
// keeps running with the token in whatever state it had.
void ctl(const char* cmd) { ASSERT_EQ(control(cmd, nullptr, 0), CKR_OK) << cmd; }

// Feeds update until it reports that it has enough, then returns 1. The bound of 100000 rounds
// turns a generator that is never satisfied into a failure instead of an endless loop.
int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

using CtxPtr = std::unique_ptr<PSE_CTX, decltype(&PSE_CTX_free)>;
// Flags are set after the path, directly in the field. The deleter in CtxPtr frees the context
// when the test leaves its scope, even after a failed assertion.
CtxPtr new_ctx(uint64_t flags) {
  CtxPtr c(PSE_CTX_new(), PSE_CTX_free);
  PSE_CTX_set_path(c.get(), kPath, 0);
  c->flags = flags;
  return c;
}

class VtokenPse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    void* h = ::dlopen(VTOKEN_MODULE, RTLD_NOW);
    ASSERT_NE(h, nullptr) << ::dlerror();
    control = reinterpret_cast<CK_RV (*)(const char*, char*, size_t)>(::dlsym(h, "vtoken_control"));
    ASSERT_NE(control, nullptr);
    PKCS11_set_default_password_callback(pin_cb);
    RAND_set_entropy_gathering_cb(busy_gatherer);
  }
  void SetUp() override {
    ERR_clear_error();
    pin_calls = 0;
  }
  // Reads one part in two calls: a null buffer fetches the length, then the data is read into a
  // vector of that size. An empty result means that some step failed or that the part is absent.
  // The error queue is not cleared here, so callers do that themselves.
  Bytes token_part(int index) {
    auto o = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
    CK_ULONG n = 0;
    if (!PKCS11_OBJECT_set_pse_path(o.get(), kPath) || !PKCS11_OBJECT_open_session(o.get()) ||
        !PKCS11_OBJECT_login(o.get(), 0) || !pkcs11_pse_object_read(o.get(), index, nullptr, &n))
      return {};
    Bytes b(n);
    if (!pkcs11_pse_object_read(o.get(), index, b.data(), &n)) return {};
    return b;
  }
};

// First in this process: no generator runs yet.
TEST_F(VtokenPse, AFreshProcessIsSeededFromTheTokenWithoutAPin) {
  // This test has to run before the others, because a successful read leaves the generator
  // installed for the whole process and the null check on the method would then fail.
  ctl("reset");
  ASSERT_EQ(RAND_get_rand_method(), nullptr);
  unsigned long before = 0;
  {
    char r[32] = {};
    ASSERT_EQ(control("calls C_GenerateRandom", r, sizeof r), CKR_OK);
    // The count is kept as a starting value and compared as a difference, so the test does not
    // depend on where the counter begins.
    before = std::stoul(r);
  }
  auto c = new_ctx(0);
  // One read must do three things: ask for no PIN, install the gamma generator and draw from the
  // token exactly once.
  ASSERT_EQ(PSE_CTX_read(c.get()), 1);
  EXPECT_EQ(pin_calls, 0);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  char r[32] = {};
  ASSERT_EQ(control("calls C_GenerateRandom", r, sizeof r), CKR_OK);
  EXPECT_EQ(std::stoul(r), before + 1);
  PSE* p = PSE_CTX_get_pse(c.get());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->path, kPath);
  // Running now: a second read with flags 0 asks the token nothing.
  auto d = new_ctx(0);
  ASSERT_EQ(PSE_CTX_read(d.get()), 1);
  char r2[32] = {};
  ASSERT_EQ(control("calls C_GenerateRandom", r2, sizeof r2), CKR_OK);
  EXPECT_STREQ(r, r2);
}

TEST_F(VtokenPse, ASigningTokenWithoutPartsReadsAsItsPath) {
  ctl("reset");
  // With this flag the read logs in, which accounts for the single PIN request expected below. The
  // absence of stored parts must leave no error behind, since here it is a normal result.
  auto c = new_ctx(PSE_CTX_FLAG_TOKEN);
  ASSERT_EQ(PSE_CTX_read(c.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_NE(PSE_CTX_get_pse(c.get()), nullptr);
  EXPECT_STREQ(PSE_CTX_get_pse(c.get())->path, kPath);
  EXPECT_EQ(pin_calls, 1);
  // Without the mechanism the same token fails.
  ctl("mechanisms none");
  auto d = new_ctx(PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(d.get()), 0);
  ERR_clear_error();
  // A refused login fails, signing token or not.
  ctl("mechanisms all; logout");
  pin_calls = 0;
  PKCS11_set_default_password_callback([](char*, int, int, void*) { return -1; });
  auto e = new_ctx(PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(e.get()), 0);
  // The default callback is process-wide, so it is put back before the test ends. Later tests log
  // in through pin_cb.
  PKCS11_set_default_password_callback(pin_cb);
  ERR_clear_error();
}

TEST_F(VtokenPse, AFailedCreationKeepsTheOldMasterKeyPart) {
  // Without mechanisms the token is not treated as a signing token, so a failed write is reported
  // as 0 and not covered by the signing-token rule tested further down.
  ctl("reset; mechanisms none");
  auto c = new_ctx(0);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  ASSERT_EQ(PSE_CTX_write(c.get()), 1);
  const Bytes old_mk = token_part(PKCS11_PSE_MKEY);
  ASSERT_FALSE(old_mk.empty());
  auto n = new_ctx(0);
  ASSERT_EQ(PSE_CTX_generate(n.get()), 1);
  // The two master keys must differ, or the comparisons below could not tell a kept part from a
  // replaced one.
  ASSERT_NE(Bytes(n->mkey->data, n->mkey->data + n->mkey->length), old_mk);
  ctl("fail C_CreateObject 0x6");  // CKR_FUNCTION_FAILED, once
  EXPECT_EQ(PSE_CTX_write(n.get()), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_FUNCTION_FAILED);
  ERR_clear_error();
  EXPECT_EQ(token_part(PKCS11_PSE_MKEY), old_mk);
  // A signing token reports the write as done whatever failed after the login.
  ctl("mechanisms all; fail C_CreateObject 0x6");
  // The result 1 does not prove that anything was stored: the part on the token is still the old
  // one. The next write runs without the injected failure and does replace it.
  EXPECT_EQ(PSE_CTX_write(n.get()), 1);
  EXPECT_EQ(token_part(PKCS11_PSE_MKEY), old_mk);
  ERR_clear_error();
  EXPECT_EQ(PSE_CTX_write(n.get()), 1);
  EXPECT_NE(token_part(PKCS11_PSE_MKEY), old_mk);
  EXPECT_EQ(PSE_CTX_erase(n.get()), 1);
  EXPECT_TRUE(token_part(PKCS11_PSE_MKEY).empty());
  ERR_clear_error();
}

TEST_F(VtokenPse, AMissingPartFailsTheReadExceptOnASigningToken) {
  ctl("reset; mechanisms none");
  auto c = new_ctx(0);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  ASSERT_EQ(PSE_CTX_write(c.get()), 1);
  {
    auto o = std::unique_ptr<PKCS11_OBJECT, decltype(&PKCS11_OBJECT_free)>(PKCS11_OBJECT_new(), PKCS11_OBJECT_free);
    ASSERT_EQ(PKCS11_OBJECT_set_pse_path(o.get(), kPath), 1);
    ASSERT_EQ(PKCS11_OBJECT_open_session(o.get()), 1);
    ASSERT_EQ(PKCS11_OBJECT_login(o.get(), 0), 1);
    // Removes just the KEK part, leaving the master key in place. The inner scope releases this
    // object before the reads that follow.
    ASSERT_EQ(pkcs11_pse_object_erase(o.get(), PKCS11_PSE_KEK), 1);
  }
  auto r = new_ctx(PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(r.get()), 0);
  ERR_clear_error();
  ctl("mechanisms all");
  auto s = new_ctx(PSE_CTX_FLAG_TOKEN);
  ASSERT_EQ(PSE_CTX_read(s.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_NE(s->mkey, nullptr);  // what was read stays with the context
  EXPECT_EQ(s->kek, nullptr);
}

TEST_F(VtokenPse, AStateThatCannotBeStoredPutsTheGeneratorBack) {
  ctl("reset; mechanisms none");
  auto c = new_ctx(0);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  ASSERT_EQ(PSE_CTX_write(c.get()), 1);  // no random part: no "rand.opq"
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_NE(before, nullptr);
  // Armed after the write has finished, so that the single failure hits the object creation
  // attempted by the read when it stores the generator state.
  ctl("fail C_CreateObject 0x6");
  auto r = new_ctx(PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(r.get()), 0);
  // The generator method must be the same as before the failed read, not one left half installed.
  EXPECT_EQ(RAND_get_rand_method(), before);
  ERR_clear_error();
  ctl("mechanisms all; fail C_CreateObject 0x6");
  auto s = new_ctx(PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(s.get()), 1);  // a signing token keeps the PSE it read
  EXPECT_EQ(RAND_get_rand_method(), before);
  ERR_clear_error();
}

TEST_F(VtokenPse, ARemovedTokenIsNeitherReadNorErased) {
  ctl("reset; remove");
  auto c = new_ctx(PSE_CTX_FLAG_TOKEN);
  // Answering 0 declines the request to insert the token, so the operation gives up with
  // CKR_TOKEN_NOT_PRESENT.
  c->device_cb = [](const char*, void*) { return 0; };
  EXPECT_EQ(pkcs11_pse_read(c.get()), nullptr);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(pkcs11_pse_erase(c.get()), 0);
  EXPECT_EQ(CADB_erase_file("pkcs11:\\vtoken\\keys\\a"), 0);
  EXPECT_EQ(ERR_get_last_token_error(), CKR_TOKEN_NOT_PRESENT);
  // The direct call must fail as the path layer does. Reporting success for a token that cannot be
  // asked would look the same as the result 1 for a missing name below.
  EXPECT_EQ(pkcs11_file_destroy("pkcs11:\\vtoken\\keys\\a"), 0);
  ERR_clear_error();
  ctl("insert");
  EXPECT_EQ(CADB_erase_file("pkcs11:\\vtoken\\keys\\a"), 1);  // present, and nothing of that name
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
