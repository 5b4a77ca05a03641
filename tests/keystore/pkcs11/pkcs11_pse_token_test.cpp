// The PSE on a SoftHSM2 token: the parts as data objects with the bytes of
// the part files (read back with pkcs11-tool), which parts are private, the
// read flags, the seeding of the generator from the token, the rewrite of
// "rand.opq" inside the lock callback, erasing, and two threads reading.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "keystore/pkcs11/pkcs11_status.hpp"
#include "keystore/pkcs11/pkcs11_util.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_ctx_pkcs11.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_rand.hpp"
#include "symmetric/rand_entropy.hpp"
#include "symmetric/rand_gamma.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/keystore/pse_mkey_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::pin_script;

// The tests store the parts of a PSE on "pse token" as labelled data objects and check them
// through the library's own calls and through pkcs11-tool. SetUp erases the parts, logs out and
// clears the PIN counter, so the counts in a test start from nothing. Tests that need a full PSE
// call make_token_pse, which also leaves a wrapped secret in the fixture; a PSE read later is
// proved right by opening that wrap. The context's flags choose what a read does: return a working
// PSE, leave the parts in the context, or only seed the generator, which needs no PIN.
constexpr const char* kPin = "5555";
// The order is fixed: the index is also used as the part number for pkcs11_pse_object_read. Loops
// that stop at 3 leave out "rand.opq", whose content changes from read to read.
const char* const kParts[] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq"};

using CtxPtr = std::unique_ptr<PSE_CTX, decltype(&PSE_CTX_free)>;
// The returned pointer owns the context. An empty path leaves the path unset, and a failed
// allocation comes back as null.
CtxPtr new_ctx(const std::string& path, uint64_t flags = 0) {
  CtxPtr c(PSE_CTX_new(), PSE_CTX_free);
  if (c && !path.empty()) PSE_CTX_set_path(c.get(), path.c_str(), 0);
  if (c) c->flags = flags;
  return c;
}

// Calls update until it reports that enough was gathered. The bound turns a generator that never
// has enough into a failure, 0, instead of an endless loop.
int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

std::mutex lock_mu;
// Codes in the order they arrive. A locked stretch shows up as 13 followed by 14.
std::vector<int> lock_codes;
void record_lock(int code) {
  std::lock_guard<std::mutex> g(lock_mu);
  lock_codes.push_back(code);
}

// A part that is not held becomes an empty value, so a comparison with the token's bytes fails
// instead of reading through a null pointer.
Bytes part_of(const BUFFER* b) { return b != nullptr && b->data != nullptr ? Bytes(b->data, b->data + b->length) : Bytes{}; }

// A method without an is_pseudo function counts as running; one that has it must answer 0.
bool generator_running() {
  const RAND_METHOD* m = RAND_get_rand_method();
  return m != nullptr && (m->is_pseudo == nullptr || m->is_pseudo() == 0);
}

class PseToken : public test::SoftHsmTest {
 protected:
  void SetUp() override {
    test::SoftHsmTest::SetUp();
    if (IsSkipped()) return;
    // The generator is shared by the whole process. One left running by an earlier test would make
    // a read skip the token, so it is closed and its method dropped.
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(busy_gatherer);
    lock_codes.clear();
    path_ = path_of("pse token");
    pin_script().pin = kPin;
    // Every test starts from a token without PSE parts, logged out.
    auto c = new_ctx(path_);
    // The erase logs in with the PIN set above, so the logout and the reset of the call count have
    // to come after it.
    ASSERT_EQ(PSE_CTX_erase(c.get()), 1);
    ASSERT_EQ(pkcs11_logout(path_.c_str()), 1);
    pin_script().calls = 0;
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    // Takes the gatherer out again, so that code run after this test does not go on using it.
    RAND_set_entropy_gathering_cb(nullptr);
    test::SoftHsmTest::TearDown();
  }
  // A PSE generated on the token context and written; a wrap under its KEK.
  void make_token_pse() {
    auto c = new_ctx(path_);
    ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
    ASSERT_EQ(PSE_CTX_write(c.get()), 1);
    secret_ = Bytes(32, 0xA5);
    // A wrapped secret is four bytes longer than the plain one: 32 bytes become 36.
    wrap_ = Bytes(36);
    ASSERT_NE(PSE_wrap(PSE_CTX_get_pse(c.get()), secret_.data(), wrap_.data(), 32), nullptr);
  }
  // Demands the right bytes as well as a successful unwrap, so a PSE with other keys, or none at
  // all, counts as a failure.
  bool opens_wrap(PSE* pse) {
    Bytes out(32);
    return pse != nullptr && PSE_unwrap(pse, wrap_.data(), out.data(), 32) != nullptr && out == secret_;
  }
  // Runs in a process of its own with its own login, so it sees only what is really stored on the
  // token and nothing held in this process.
  std::string tool(const std::string& args) const {
    return test::command_output("pkcs11-tool --module " + test::SoftHsm::get().module_file() +
                                " --token-label 'pse token' --login --pin " + kPin + " " + args);
  }
  Bytes tool_read(const char* label) const {
    const std::string out = tool(std::string("--read-object --type data --label ") + label);
    return Bytes(out.begin(), out.end());
  }
  // Asks for a PIN only if the token is logged out, so calling it after a read that logged in
  // leaves the PIN count alone. A failed login gives an empty pointer, which callers must check.
  test::ObjectPtr logged_in() const {
    auto o = test::open_object(path_);
    if (o && !PKCS11_OBJECT_login(o.get(), 0)) o.reset();
    return o;
  }
  // Number of data objects with the label; private ones only when asked.
  static int count(PKCS11_OBJECT* o, const char* label, bool private_only) {
    auto t = test::make_template(PKCS11_ATTRIBUTES_pse_object());
    const CK_BBOOL yes = CK_TRUE;
    PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, label, std::strlen(label));
    // Without this attribute the template matches private and public objects alike.
    if (private_only) PKCS11_ATTRIBUTES_add(t.get(), CKA_PRIVATE, &yes, 1);
    int n = 0;
    // -1 keeps a search that could not start apart from one that found nothing.
    if (!PKCS11_OBJECT_find_init(o, t.get())) return -1;
    while (PKCS11_OBJECT_find_next(o)) ++n;
    // A session can have just one search open, so leaving this one unfinished would block the
    // next.
    PKCS11_OBJECT_find_final(o);
    return n;
  }
  std::string path_;
  Bytes secret_, wrap_;
};

TEST_F(PseToken, TheTokenHoldsTheBytesOfTheFileMethodsParts) {
  if (!test::command_works("command -v pkcs11-tool")) VORNA_PEER_MISSING("pkcs11-tool");
  test::TempDir tmp;
  const std::string dir = tmp.file("pse");
  auto f = new_ctx(dir);
  ASSERT_EQ(PSE_CTX_generate(f.get()), 1);
  ASSERT_EQ(PSE_CTX_write(f.get()), 1);
  // The same parts handed to a token context, the stored random state as well.
  auto t = new_ctx(path_, PSE_CTX_FLAG_STORED_RAND);
  Bytes files[4];
  for (int i = 0; i < 4; ++i) files[i] = test::read_bytes(dir + "/" + kParts[i]);
  ASSERT_EQ(files[3].size(), 36u);
  ASSERT_EQ(PSE_CTX_set_mkey(t.get(), files[0].data(), static_cast<int>(files[0].size())), 1);
  ASSERT_EQ(PSE_CTX_set_masks(t.get(), files[1].data(), static_cast<int>(files[1].size())), 1);
  ASSERT_EQ(PSE_CTX_set_kek(t.get(), files[2].data(), static_cast<int>(files[2].size())), 1);
  ASSERT_EQ(PSE_CTX_set_rand(t.get(), files[3].data(), static_cast<int>(files[3].size())), 1);
  // The write fails without an opened PSE, as NullContextAndMissingPath shows. A duplicate is
  // handed over so that each context frees its own.
  t->pse = PSE_dup(PSE_CTX_get_pse(f.get()));
  PSE_CTX_set_lock_callback(t.get(), record_lock);
  ASSERT_EQ(PSE_CTX_write(t.get()), 1);
  // One pair of codes: the whole write takes the lock once and releases it.
  EXPECT_EQ(lock_codes, (std::vector<int>{13, 14}));
  // The duplicate came from the context of the directory, so the write has to put the token's path
  // in its place.
  EXPECT_STREQ(t->pse->path, path_.c_str());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tool_read(kParts[i]), files[i]) << kParts[i];

  const std::string listing = tool("-O");
  EXPECT_NE(listing.find("Tarvane software"), std::string::npos) << listing;
  auto o = logged_in();
  ASSERT_TRUE(o);
  const int privates[] = {1, 0, 0, 0};  // a 32-byte masks part is public
  for (int i = 0; i < 4; ++i) {
    // Each label must exist once. The second count then tells whether that one object is private,
    // which here holds for "mk.db3" alone.
    EXPECT_EQ(count(o.get(), kParts[i], false), 1) << kParts[i];
    EXPECT_EQ(count(o.get(), kParts[i], true), privates[i]) << kParts[i];
  }
}

TEST_F(PseToken, MasksArePrivateOnlyAbove32BytesAndOneIsLeft) {
  auto o = logged_in();
  ASSERT_TRUE(o);
  const Bytes blob(200, 0x30), share(32, 0x11);
  ASSERT_EQ(pkcs11_pse_object_write(o.get(), PKCS11_PSE_MASKS, blob.data(), blob.size()), 1);
  EXPECT_EQ(count(o.get(), "masks.db3", true), 1);
  // Exactly 32 bytes is still public, while the 200 bytes above are private. The new object must
  // replace the old one although the two differ in CKA_PRIVATE, so the search for the old one
  // cannot go by that attribute.
  ASSERT_EQ(pkcs11_pse_object_write(o.get(), PKCS11_PSE_MASKS, share.data(), share.size()), 1);
  EXPECT_EQ(count(o.get(), "masks.db3", false), 1);
  EXPECT_EQ(count(o.get(), "masks.db3", true), 0);
  // Back to a private one: the public share does not stay beside it.
  ASSERT_EQ(pkcs11_pse_object_write(o.get(), PKCS11_PSE_MASKS, blob.data(), blob.size()), 1);
  EXPECT_EQ(count(o.get(), "masks.db3", false), 1);
  CK_ULONG n = 0;
  // First call with no buffer for the size, second with a buffer of that size; the same n carries
  // the length between them.
  ASSERT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_MASKS, nullptr, &n), 1);
  Bytes back(n);
  ASSERT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_MASKS, back.data(), &n), 1);
  EXPECT_EQ(back, blob);
  // The four parts end before number 4, so this one is refused.
  EXPECT_EQ(pkcs11_pse_object_write(o.get(), 4, blob.data(), blob.size()), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PSE_OBJECT_WRITE, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_RAND, nullptr, &n), 0);  // absent
  ERR_clear_error();
}

TEST_F(PseToken, Flag2AsksOnceReturnsThePseAndRewritesRandInsideTheLock) {
  make_token_pse();
  // Generating and writing left the token logged in; without the logout the read would ask for no
  // PIN and the count of 1 below could not be reached.
  ASSERT_EQ(pkcs11_logout(path_.c_str()), 1);
  pin_script().calls = 0;
  lock_codes.clear();
  auto r = new_ctx(path_, PSE_CTX_FLAG_TOKEN);
  PSE_CTX_set_lock_callback(r.get(), record_lock);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_EQ(pin_script().calls, 1);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(r.get())));
  // Only the last two codes are compared, as the read may take the lock for other work before it
  // rewrites "rand.opq".
  ASSERT_GE(lock_codes.size(), 2u);
  EXPECT_EQ(lock_codes[lock_codes.size() - 2], 13);
  EXPECT_EQ(lock_codes.back(), 14);
  auto o = logged_in();
  ASSERT_TRUE(o);
  ASSERT_EQ(count(o.get(), "rand.opq", false), 1);
  CK_ULONG n = 0;
  ASSERT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_RAND, nullptr, &n), 1);
  EXPECT_EQ(n, 36u);
  // A second read rewrites it with another state, and asks for no PIN.
  Bytes first(n), second(n);
  ASSERT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_RAND, first.data(), &n), 1);
  auto r2 = new_ctx(path_, PSE_CTX_FLAG_TOKEN);
  ASSERT_EQ(PSE_CTX_read(r2.get()), 1) << ::testing::PrintToString(drain_queue());
  EXPECT_EQ(pin_script().calls, 1);
  ASSERT_EQ(pkcs11_pse_object_read(o.get(), PKCS11_PSE_RAND, second.data(), &n), 1);
  // An unchanged state would give the next reader the same random stream again.
  EXPECT_NE(first, second);
  // Still one object: the rewrite replaces the old state and does not add a second beside it.
  EXPECT_EQ(count(o.get(), "rand.opq", false), 1);
}

TEST_F(PseToken, Flag1LeavesThePartsInTheContext) {
  make_token_pse();
  auto r = new_ctx(path_, PSE_CTX_FLAG_NO_RAND);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  PSE* p = PSE_CTX_get_pse(r.get());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->path, path_.c_str());
  EXPECT_FALSE(opens_wrap(p));  // the path alone
  // The failed unwrap may have queued errors of its own.
  ERR_clear_error();
  auto o = logged_in();
  for (int i = 0; i < 3; ++i) {
    CK_ULONG n = 0;
    ASSERT_EQ(pkcs11_pse_object_read(o.get(), i, nullptr, &n), 1);
    Bytes b(n);
    ASSERT_EQ(pkcs11_pse_object_read(o.get(), i, b.data(), &n), 1);
    // Matches the part number to the context's field, in the order of kParts.
    const BUFFER* held = i == 0 ? r->mkey : i == 1 ? r->masks : r->kek;
    EXPECT_EQ(part_of(held), b) << kParts[i];
  }
}

TEST_F(PseToken, Flags0SeedTheGeneratorFromTheTokenWithoutAPin) {
  make_token_pse();
  ASSERT_EQ(pkcs11_logout(path_.c_str()), 1);
  // Making the PSE started the generator. Left running, it would let the read below succeed
  // without touching the token, and nothing would be proved.
  PSE_rand_close();
  RAND_set_rand_method(nullptr);
  pin_script().calls = 0;
  auto r = new_ctx(path_);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  // A logged-out token shows only its public objects, so the seed has to come from those. The
  // private master key is not fetched, which is why mkey stays null.
  EXPECT_EQ(pin_script().calls, 0);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  EXPECT_TRUE(generator_running());
  EXPECT_EQ(r->mkey, nullptr);
  unsigned char b[16];
  // RAND_bytes returns the number of bytes it made, not 1.
  EXPECT_EQ(RAND_bytes(b, sizeof b), 16);
  // With the generator running, a read touches no token at all.
  auto none = new_ctx("pkcs11:\\nosuchmodule");
  // The module does not exist, so an attempt to load it would fail and queue an error. A PSE
  // carrying just the path, with an empty queue, shows that no attempt was made. The caller frees
  // the PSE.
  PSE* p = pkcs11_pse_read(none.get());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->path, "pkcs11:\\nosuchmodule");
  PSE_free(p);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PseToken, Flag2OnAnEmptyTokenWithoutTheSigningMechanismFails) {
  auto r = new_ctx(path_, PSE_CTX_FLAG_TOKEN);
  EXPECT_EQ(PSE_CTX_read(r.get()), 0);
  EXPECT_EQ(PSE_CTX_get_pse(r.get()), nullptr);
  // Only the presence of an error is required, not a certain code.
  EXPECT_NE(ERR_peek_error(), 0u);
  ERR_clear_error();
}

TEST_F(PseToken, ErasingRemovesEveryPartAndAnEmptyTokenErasesToo) {
  make_token_pse();
  EXPECT_EQ(pkcs11_pse_exists(path_.c_str()), 1);
  auto e = new_ctx(path_);
  ASSERT_EQ(PSE_CTX_erase(e.get()), 1);
  auto o = logged_in();
  for (const char* p : kParts) EXPECT_EQ(count(o.get(), p, false), 0) << p;
  // Missing parts are no error and leave the queue empty. SetUp relies on this, since it erases a
  // token that may already be bare.
  EXPECT_EQ(PSE_CTX_erase(e.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each entry point queues an error under its own function code. A null context gives the
// null-parameter reason, while a context with a path but no opened PSE gives the internal one.
TEST_F(PseToken, NullContextAndMissingPath) {
  EXPECT_EQ(pkcs11_pse_read(nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PSE_READ, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_EQ(pkcs11_pse_write(nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PSE_WRITE, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_EQ(pkcs11_pse_erase(nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PSE_ERASE, ERR_R_PASSED_NULL_PARAMETER));
  auto c = new_ctx(path_);
  EXPECT_EQ(pkcs11_pse_write(c.get()), 0);  // no opened PSE
  EXPECT_EQ(ERR_get_error(), ERR_PACK(81, PKCS11_F_PKCS11_PSE_WRITE, ERR_R_INTERNAL_ERROR));
}

// "xx xx xx" of the first bytes, as the value dump writes them.
std::string dumped(const Bytes& b, size_t n) {
  std::string s;
  // Room for a space, two digits and the closing zero.
  char h[4];
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    std::snprintf(h, sizeof h, i == 0 ? "%02x" : " %02x", b[i]);
    s += h;
  }
  return s;
}

TEST_F(PseToken, PrintingShowsTheHeadingsAndNoneOfThePartsBytes) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pkcs11_print_token_objects(path_.c_str(), 0), 1);
  // With 0 as the second argument only these three headings appear, and an empty token prints
  // nothing under them. With 1, further down, all six appear.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nPrivate keys:\n\nUser certificates:\n\nCA certificates:\n\n");

  make_token_pse();
  // "mk.db3" is private, so it is listed only while the token is logged in.
  auto o = logged_in();
  ASSERT_TRUE(o);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pkcs11_print_token_objects(path_.c_str(), 1), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* h : {"Data objects:", "Private keys:", "Public keys:", "User certificates:", "CA certificates:",
                        "All certificates:"})
    EXPECT_NE(out.find(h), std::string::npos) << h;
  EXPECT_NE(out.find(";mk.db3;"), std::string::npos) << out;
  for (int i = 0; i < 3; ++i) {
    CK_ULONG n = 0;
    ASSERT_EQ(pkcs11_pse_object_read(o.get(), i, nullptr, &n), 1);
    Bytes b(n);
    ASSERT_EQ(pkcs11_pse_object_read(o.get(), i, b.data(), &n), 1);
    // Seven bytes make a pattern of 20 characters, 14 digits and 6 spaces, too long to turn up in
    // the listing by chance. The line that follows makes sure that the part was listed, with its
    // size in place of its bytes.
    EXPECT_EQ(out.find(dumped(b, 7)), std::string::npos) << kParts[i] << "\n" << out;
    EXPECT_NE(out.find("value (" + std::to_string(n) + " bytes, not shown)"), std::string::npos) << kParts[i];
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PseToken, TwoThreadsReadWithFlag2WithOneLogin) {
  make_token_pse();
  ASSERT_EQ(pkcs11_logout(path_.c_str()), 1);
  pin_script().calls = 0;
  // Each thread writes only its own element, and the values are read after the joins, so no lock
  // is needed.
  bool opened[2] = {false, false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      auto r = new_ctx(path_, PSE_CTX_FLAG_TOKEN);
      opened[i] = PSE_CTX_read(r.get()) == 1 && opens_wrap(PSE_CTX_get_pse(r.get()));
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(opened[0]);
  EXPECT_TRUE(opened[1]);
  // Whichever thread comes second must find the first one's login; two questions would mean that
  // the check and the login are not one step.
  EXPECT_EQ(pin_script().calls, 1);
}

}  // namespace
}  // namespace vorna
