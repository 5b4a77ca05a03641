// The PSE context: a directory generated, written, read by another context,
// erased; the random generator brought up from "rand.opq" only when none
// runs; flags, S-box ids, masks counts; the engine's reading of what was
// written and our reading of what the engine made; a failure table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_ctx.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_rand.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/rand_entropy.hpp"
#include "symmetric/rand_gamma.hpp"
#include "symmetric/rand_methods.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

using CtxPtr = std::unique_ptr<PSE_CTX, decltype(&PSE_CTX_free)>;
// With an empty `dir` no location is set, which the tests for parts in memory and for an empty
// erase rely on. The result of PSE_CTX_set_path is dropped, so a location it refuses shows up only
// in the calls that follow.
CtxPtr new_ctx(const std::string& dir = {}) {
  CtxPtr c(PSE_CTX_new(), PSE_CTX_free);
  if (c && !dir.empty()) PSE_CTX_set_path(c.get(), dir.c_str(), 0);
  return c;
}

// Stands in for an interactive entropy source: it polls `update` until that reports enough, so the
// tests need no user. The bound of 100000 turns a source that never fills up into a failure
// instead of a hang.
int busy_gatherer(RAND_ENTROPY* r, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

// Lock callback codes, in order, from every thread.
std::mutex lock_mu;
std::vector<int> lock_codes;
// Runs on whichever thread holds the context, so the shared list is guarded. It is a plain
// function because the context takes a function pointer, which leaves file-level state as the
// place to record into.
void record_lock(int code) {
  std::lock_guard<std::mutex> g(lock_mu);
  lock_codes.push_back(code);
}
// Swapping empties the shared list, so each call returns just the codes recorded since the last
// one. SetUp uses this to drop what an earlier test left.
std::vector<int> take_lock_codes() {
  std::lock_guard<std::mutex> g(lock_mu);
  std::vector<int> v;
  v.swap(lock_codes);
  return v;
}

// A method without an `is_pseudo` function counts as a real generator. RAND_crand() is pseudo, so
// installing it still means that no generator runs.
bool generator_running() {
  const RAND_METHOD* m = RAND_get_rand_method();
  return m != nullptr && (m->is_pseudo == nullptr || m->is_pseudo() == 0);
}

// The error_code overload makes a missing directory an empty list instead of an exception. Sorting
// is needed because directory iteration has no defined order, and callers compare against a fixed
// list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The generator, the entropy callback and the masks hooks are process-wide, so the fixture resets
// them around each test. `dir_` is only a name at first: several tests check that a refused write
// did not create the directory.
class PseCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generator is closed before the method is cleared, so a test starts with neither a
    // running generator nor an installed method, whatever ran earlier in the process.
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(busy_gatherer);
    // Without hooks a password-protected blob can be neither made nor opened. Tests that need them
    // install their own pair after this.
    PSE_CTX_set_masks_hooks(nullptr, nullptr);
    take_lock_codes();
    dir_ = tmp_.file("pse");
    ERR_clear_error();
  }
  void TearDown() override {
    PSE_rand_close();
    RAND_set_rand_method(nullptr);
    RAND_set_entropy_gathering_cb(nullptr);
    PSE_masks_blob_init();  // the pair start-up installs
    ERR_clear_error();
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // A new PSE generated and written to the directory by a context of its own.
  void make_pse(int sbox = 32) {
    // An ASSERT that fails here returns from this helper only; the calling test goes on. The
    // context is freed at the end, but the generator that PSE_CTX_generate brought up stays, so
    // tests of the bring-up call PSE_rand_close afterwards.
    auto c = new_ctx(dir_);
    ASSERT_TRUE(c);
    // 32 is the id a new context already has, so the setter is exercised only for other ids.
    if (sbox != 32) {
      ASSERT_EQ(PSE_CTX_set_sbox(c.get(), sbox), 1);
    }
    ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
    ASSERT_EQ(PSE_CTX_write(c.get()), 1);
    // A wrap under the KEK, to compare the PSE that a reader opens.
    secret_ = Bytes(32, 0x5A);
    // A wrap is 4 bytes longer than its content: 32 bytes of secret give 36.
    wrap_ = Bytes(36);
    ASSERT_NE(PSE_wrap(PSE_CTX_get_pse(c.get()), secret_.data(), wrap_.data(), 32), nullptr);
  }
  // Shows that a PSE holds the same keys as the one that made `wrap_`, without comparing key
  // material. A null PSE or a refused unwrap gives false, so it can be used directly on the result
  // of PSE_CTX_get_pse.
  bool opens_wrap(PSE* pse) {
    Bytes out(32);
    return pse != nullptr && PSE_unwrap(pse, wrap_.data(), out.data(), 32) != nullptr && out == secret_;
  }
  test::TempDir tmp_;
  std::string dir_;
  Bytes secret_, wrap_;
};

TEST_F(PseCtx, AnotherContextReadsAndBringsTheGeneratorUp) {
  make_pse();
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"kek.opq", "masks.db3", "mk.db3", "rand.opq"}));
  struct stat st;
  ASSERT_EQ(::stat(file("mk.db3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // make_pse left its generator running. Unless it is closed, the read below would find one and
  // leave "rand.opq" alone.
  PSE_rand_close();
  const Bytes before = test::read_bytes(file("rand.opq"));
  ASSERT_EQ(before.size(), 36u);

  auto r = new_ctx(dir_);
  PSE_CTX_set_lock_callback(r.get(), record_lock);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_TRUE(generator_running());
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());
  EXPECT_EQ(take_lock_codes(), (std::vector<int>{13, 14, 13, 14}));  // the read, then the rewrite
  const Bytes after = test::read_bytes(file("rand.opq"));
  ASSERT_EQ(after.size(), 36u);
  // The stored state has to change once it was used: loading the same one again would start the
  // generator from the same point.
  EXPECT_NE(after, before);
  Bytes state(32);
  // The new state must open under the KEK of this PSE, or the next bring-up from the file could
  // not use it.
  EXPECT_NE(PSE_read_opaque(PSE_CTX_get_pse(r.get()), after.data(), state.data()), nullptr);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(r.get())));
  EXPECT_STREQ(PSE_CTX_get_pse(r.get())->path, dir_.c_str());

  // With the generator running a second read touches neither it nor the file.
  auto again = new_ctx(dir_);
  PSE_CTX_set_lock_callback(again.get(), record_lock);
  ASSERT_EQ(PSE_CTX_read(again.get()), 1);
  // No lock codes means that the second read never entered the random state section, which the
  // unchanged file below confirms.
  EXPECT_TRUE(take_lock_codes().empty());
  EXPECT_EQ(test::read_bytes(file("rand.opq")), after);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(again.get())));
  EXPECT_FALSE(fs::exists(file("keys")));
}

TEST_F(PseCtx, NoRandFlagLeavesTheGeneratorDown) {
  make_pse();
  PSE_rand_close();
  auto r = new_ctx(dir_);
  // The flag goes straight into the field, and has to be there before the read, since the read
  // decides on the bring-up.
  r->flags = PSE_CTX_FLAG_NO_RAND;
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_EQ(RAND_get_rand_method(), nullptr);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(r.get())));
}

TEST_F(PseCtx, RawFlagKeepsTheMasksAsStoredAndChecksNothing) {
  make_pse();
  const Bytes junk(32, 0xEE);
  test::write_bytes(file("masks.db3"), junk);
  auto r = new_ctx(dir_);
  // The junk would make an ordinary read fail, as the "WrongShare" row of the failure table shows.
  // NO_RAND is added so that the read does not turn to a random state it has no keys for.
  r->flags = PSE_CTX_FLAG_RAW | PSE_CTX_FLAG_NO_RAND;
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  Bytes masks(64);
  // `len` goes in as the room in the buffer and comes back as the length of the part, here from 64
  // to 32, hence the resize before the comparison.
  int len = 64;
  ASSERT_EQ(PSE_CTX_get_masks(r.get(), masks.data(), &len), 1);
  masks.resize(static_cast<size_t>(len));
  EXPECT_EQ(masks, junk);
  // The PSE has no keys.
  Bytes out(32);
  EXPECT_EQ(PSE_unwrap(PSE_CTX_get_pse(r.get()), wrap_.data(), out.data(), 32), nullptr);
}

TEST_F(PseCtx, StoredRandFlagGivesThePart) {
  auto c = new_ctx(dir_);
  c->flags = PSE_CTX_FLAG_STORED_RAND;
  // 99 is a marker: a part that was never set is a success with length 0, and the call has to
  // write that 0 itself.
  int len = 99;
  EXPECT_EQ(PSE_CTX_get_rand(c.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 0);
  const Bytes part(36, 7);
  ASSERT_EQ(PSE_CTX_set_rand(c.get(), part.data(), 36), 1);
  Bytes out(36);
  len = 36;
  ASSERT_EQ(PSE_CTX_get_rand(c.get(), out.data(), &len), 1);
  // With this flag the part comes back byte for byte; without it PSE_CTX_get_rand makes a new
  // state, as the next test shows.
  EXPECT_EQ(out, part);
}

TEST_F(PseCtx, FreshRandomStateNeedsAGeneratorAnd36Bytes) {
  auto c = new_ctx(dir_);
  int len = 36;
  unsigned char buf[36];
  // No generator runs and no PSE is open yet, so there is nothing to make a state from, even
  // though the buffer is large enough.
  EXPECT_EQ(PSE_CTX_get_rand(c.get(), buf, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);  // brings a generator up
  // One byte short: the call fails and still reports the 36 it needs. The length is checked even
  // with a null buffer.
  len = 35;
  EXPECT_EQ(PSE_CTX_get_rand(c.get(), nullptr, &len), 0);
  EXPECT_EQ(len, 36);
  // Room beyond the need is accepted, and `len` drops from 100 to the 36 bytes written.
  len = 100;
  ASSERT_EQ(PSE_CTX_get_rand(c.get(), buf, &len), 1);
  EXPECT_EQ(len, 36);
  unsigned char state[32];
  EXPECT_NE(PSE_read_opaque(PSE_CTX_get_pse(c.get()), buf, state), nullptr);
}

TEST_F(PseCtx, SboxIdIsFoundAfterTheEarlierTries) {
  // The reader is not told the id. Its context starts at 32, so it must fail with that S-box
  // before it gets to 33.
  make_pse(33);
  auto r = new_ctx(dir_);
  r->flags = PSE_CTX_FLAG_NO_RAND;
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  // An S-box is compared over its full 64 bytes; a match on the wrap alone would not name the
  // table that was chosen.
  EXPECT_EQ(std::memcmp(PSE_CTX_get_pse(r.get())->sbox, CP_GOSTE_get_sbox_B(), 64), 0);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(r.get())));
  EXPECT_EQ(ERR_peek_error(), 0u);  // the failed tries left nothing queued
}

TEST_F(PseCtx, SboxSetterTakesKnownIdsOnly) {
  auto c = new_ctx();
  EXPECT_EQ(PSE_CTX_set_sbox(c.get(), 999), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // A refused id leaves the earlier one in place, so the context stays usable.
  EXPECT_EQ(c->sbox_id, 32);
  EXPECT_EQ(PSE_CTX_set_sbox(c.get(), 37), 1);
  EXPECT_EQ(c->sbox_id, 37);
}

TEST_F(PseCtx, MasksCountIsClampedAndSizesTheParts) {
  auto c = new_ctx(dir_);
  // The count is brought into the range 2 to 8 and the call still succeeds: 1 becomes 2 and 20
  // becomes 8.
  ASSERT_EQ(PSE_CTX_set_masks_num(c.get(), 1), 1);
  EXPECT_EQ(c->masks_num, 2);
  ASSERT_EQ(PSE_CTX_set_masks_num(c.get(), 20), 1);
  EXPECT_EQ(c->masks_num, 8);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  int len = 0;
  ASSERT_EQ(PSE_CTX_get_mkey(c.get(), nullptr, &len), 1);
  // One of the 8 shares goes to the masks part and 7 to this one: 7 * 32 + 6 = 230 bytes. With two
  // shares it is 1 * 32 + 6 = 38, as checked below.
  EXPECT_EQ(len, 230);
  ASSERT_EQ(PSE_CTX_get_masks(c.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 32);
  ASSERT_EQ(PSE_CTX_get_kek(c.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 36);
  Bytes small(10);
  // A buffer that is too small gives 0 and the needed length, so a caller can allocate and ask
  // again.
  len = 10;
  EXPECT_EQ(PSE_CTX_get_mkey(c.get(), small.data(), &len), 0);
  EXPECT_EQ(len, 230);
  // Two shares: a one-share "mk.db3".
  auto two = new_ctx(dir_);
  PSE_CTX_set_masks_num(two.get(), 2);
  ASSERT_EQ(PSE_CTX_generate(two.get()), 1);
  ASSERT_EQ(PSE_CTX_get_mkey(two.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 38);
}

TEST_F(PseCtx, PartsInMemoryAndOverridesReplaceTheFiles) {
  make_pse();
  const std::string other = tmp_.file("elsewhere.kek");
  fs::rename(file("kek.opq"), other);
  auto r = new_ctx(dir_);
  r->flags = PSE_CTX_FLAG_NO_RAND;
  // The KEK is no longer under its default name. The same context is then given the override and
  // read again, so a failed read must not spoil it for a second try.
  ASSERT_EQ(PSE_CTX_read(r.get()), 0);
  ASSERT_EQ(PSE_CTX_set_kek_path(r.get(), other.c_str(), 0), 1);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(r.get())));
  // Parts given in memory need no files at all.
  const Bytes mk = test::read_bytes(file("mk.db3")), masks = test::read_bytes(file("masks.db3")),
              kek = test::read_bytes(other);
  // This context has no location, so a read that looked for a file in spite of the parts given
  // would fail.
  auto m = new_ctx();
  m->flags = PSE_CTX_FLAG_NO_RAND;
  ASSERT_EQ(PSE_CTX_set_mkey(m.get(), mk.data(), static_cast<int>(mk.size())), 1);
  ASSERT_EQ(PSE_CTX_set_masks(m.get(), masks.data(), static_cast<int>(masks.size())), 1);
  ASSERT_EQ(PSE_CTX_set_kek(m.get(), kek.data(), static_cast<int>(kek.size())), 1);
  ASSERT_EQ(PSE_CTX_read(m.get()), 1);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(m.get())));
  // A null pointer with a length other than 0 is refused.
  EXPECT_EQ(PSE_CTX_set_mkey(m.get(), nullptr, 5), 0);
}

TEST_F(PseCtx, EraseIgnoresAMissingPartAndLeavesKeys) {
  make_pse();
  fs::create_directory(file("keys"));
  test::write_bytes(file("keys/00000001.key"), Bytes(10, 1));
  fs::remove(file("kek.opq"));
  auto c = new_ctx(dir_);
  // "kek.opq" is already gone, and that must neither fail the erase nor stop it before the
  // remaining parts are removed.
  ASSERT_EQ(PSE_CTX_erase(c.get()), 1);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"keys"});
  EXPECT_TRUE(fs::exists(file("keys/00000001.key")));
  // No location and no overrides: nothing to erase.
  auto none = new_ctx();
  EXPECT_EQ(PSE_CTX_erase(none.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_PSE_IO);
}

TEST_F(PseCtx, AFailedReadPutsBackTheGeneratorThatRanBefore) {
  make_pse();
  PSE_rand_close();
  // The random state lives in a directory of its own that the lock callback
  // replaces by a file once the state was read, so that the rewrite fails
  // after the generator was installed.
  const std::string rdir = tmp_.file("r");
  fs::create_directory(rdir);
  fs::rename(file("rand.opq"), rdir + "/rand.opq");
  // Static because the lock callback is a function pointer and its lambda therefore cannot
  // capture. Both variables are set again on each run, so a repeated test does not see old values.
  static std::string victim;
  victim = rdir;
  static int calls;
  calls = 0;
  auto r = new_ctx(dir_);
  PSE_CTX_set_rand_path(r.get(), (rdir + "/rand.opq").c_str(), 0);
  PSE_CTX_set_lock_callback(r.get(), [](int code) {
    // The codes come as begin, end for the read and again for the rewrite. Acting on the first end
    // only puts the change exactly between the two.
    if (code == PSE_CTX_LOCK_RAND_END && ++calls == 1) {
      fs::remove_all(victim);
      // With a plain file where the directory was, no path below it can be created, so the rewrite
      // fails whatever rights the test runs with.
      test::write_bytes(victim, Bytes(1, 0));
    }
  });
  RAND_set_rand_method(RAND_crand());  // a pseudo one: no generator runs
  EXPECT_EQ(PSE_CTX_read(r.get()), 0);
  EXPECT_EQ(PSE_CTX_get_pse(r.get()), nullptr);
  // By now the read had installed its own generator; the failure has to bring back the method that
  // was set before, even a pseudo one.
  EXPECT_EQ(RAND_get_rand_method(), RAND_crand());
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, CADB_R_CADB_LIB));
  // The parts read so far stay in the context.
  int len = 0;
  EXPECT_EQ(PSE_CTX_get_mkey(r.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 230);
}

// A missing file is no error, unlike one of the wrong length, which the failure table covers. The
// generator is seeded through busy_gatherer, and the read does not create the file.
TEST_F(PseCtx, MissingRandomStateGathersEntropyInstead) {
  make_pse();
  PSE_rand_close();
  fs::remove(file("rand.opq"));
  auto r = new_ctx(dir_);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  EXPECT_TRUE(generator_running());
  EXPECT_FALSE(fs::exists(file("rand.opq")));
}

// ---- failure table ----

struct Failure {
  const char* name;
  // Called after the PSE was written and the reader set up, just before the read, so a row may
  // damage files in `dir`, change the context, or do both.
  void (*spoil)(const std::string& dir, PSE_CTX* ctx);
};
// googletest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

const Failure kFailures[] = {
    {"KekOf35Bytes", [](const std::string& d, PSE_CTX*) {
       Bytes k = test::read_bytes(d + "/kek.opq");
       k.pop_back();
       test::write_bytes(d + "/kek.opq", k);
     }},
    {"RandStateOf35Bytes", [](const std::string& d, PSE_CTX* c) {
       Bytes s = test::read_bytes(d + "/rand.opq");
       s.pop_back();
       test::write_bytes(d + "/rand.opq", s);
       // The test sets NO_RAND for each row, and under that flag the short state would not be
       // looked at. Clearing it makes the read reach the file.
       c->flags = 0;
     }},
    {"MasksMissing", [](const std::string& d, PSE_CTX*) { fs::remove(d + "/masks.db3"); }},
    {"WrongShare", [](const std::string& d, PSE_CTX*) { test::write_bytes(d + "/masks.db3", Bytes(32, 1)); }},
    {"EncryptedDataMasks", [](const std::string& d, PSE_CTX*) {
       // A ContentInfo of type encryptedData: without the blob's reader it is
       // refused, never taken for a share.
       Bytes ci = test::unhex("302b06092a864886f70d010706a01e301c020100301706092a864886f70d010701800a0102030405060708090a");
       test::write_bytes(d + "/masks.db3", ci);
     }},
    {"LocationOf1012Characters", [](const std::string&, PSE_CTX* c) {
       // 5 characters of "/tmp/" and 1007 of filler make 1012. The setter's result is ignored, as
       // the row only asks that the read fails.
       const std::string longer = "/tmp/" + std::string(1007, 'x');
       PSE_CTX_set_path(c, longer.c_str(), 0);
     }},
};

class PseCtxFailure : public PseCtx, public ::testing::WithParamInterface<Failure> {};

TEST_P(PseCtxFailure, ReadFails) {
  make_pse();
  PSE_rand_close();
  auto r = new_ctx(dir_);
  r->flags = PSE_CTX_FLAG_NO_RAND;
  GetParam().spoil(dir_, r.get());
  // Taken after the spoiling, so the last check compares just what the read itself did to the
  // method.
  const RAND_METHOD* before = RAND_get_rand_method();
  EXPECT_EQ(PSE_CTX_read(r.get()), 0);
  EXPECT_EQ(PSE_CTX_get_pse(r.get()), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(RAND_get_rand_method(), before);
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PseCtxFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

TEST_F(PseCtx, UnknownSboxIdFailsGeneration) {
  auto c = new_ctx(dir_);
  // Written to the field directly because the setter refuses 999; generation has to check the id
  // on its own.
  c->sbox_id = 999;
  EXPECT_EQ(PSE_CTX_generate(c.get()), 0);
  EXPECT_EQ(PSE_CTX_get_pse(c.get()), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_CADB, CADB_F_PSE_CTX_GENERATE, ERR_R_INTERNAL_ERROR));
}

TEST_F(PseCtx, TokenLocationSelectsTheTokenMethod) {
  // A module that cannot be loaded: the token method generates in memory as
  // the file method does, and every operation on the token fails.
  auto c = new_ctx("pkcs11/nosuchmodule/0/pse");
  // The method is chosen from the form of the location when it is set, not at the first operation.
  EXPECT_EQ(c->method, PSE_CTX_pkcs11_method());
  EXPECT_STREQ(c->method->name, "PSE_CTX pkcs11 method");
  c->device_cb = [](const char*, void*) { return 0; };
  EXPECT_EQ(PSE_CTX_generate(c.get()), 1);
  EXPECT_NE(PSE_CTX_get_pse(c.get()), nullptr);
  EXPECT_EQ(PSE_CTX_write(c.get()), 0);
  EXPECT_EQ(PSE_CTX_read(c.get()), 0);
  EXPECT_EQ(PSE_CTX_erase(c.get()), 0);
  ERR_clear_error();
  // A directory set on the same context switches it back to the file method, so the choice is made
  // anew with each location.
  EXPECT_EQ(PSE_CTX_set_path(c.get(), dir_.c_str(), 0), 1);
  EXPECT_EQ(c->method, PSE_CTX_get_default_method());
  EXPECT_STREQ(c->method->name, "PSE_CTX default method");
}

TEST_F(PseCtx, WrongTagFailsEveryFunction) {
  // The record holds nothing but a tag, so each function must check it before touching another
  // field: anything beyond these 8 bytes lies outside the object.
  struct {
    uint64_t tag = 0x1234;
  } foreign;
  auto* f = reinterpret_cast<PSE_CTX*>(&foreign);
  // `func` is the function code expected in the error queue. It is not always the function's own:
  // set_masks_num and get_kek report under the code of set_path.
  const struct {
    const char* name;
    int (*call)(PSE_CTX*);
    int func;
  } calls[] = {
      {"read", [](PSE_CTX* x) { return PSE_CTX_read(x); }, CADB_F_PSE_CTX_READ},
      {"write", [](PSE_CTX* x) { return PSE_CTX_write(x); }, CADB_F_PSE_CTX_WRITE},
      {"generate", [](PSE_CTX* x) { return PSE_CTX_generate(x); }, CADB_F_PSE_CTX_GENERATE},
      {"erase", [](PSE_CTX* x) { return PSE_CTX_erase(x); }, CADB_F_PSE_CTX_ERASE},
      {"set_path", [](PSE_CTX* x) { return PSE_CTX_set_path(x, "/tmp", 0); }, CADB_F_PSE_CTX_SET_PATH},
      {"set_masks_num", [](PSE_CTX* x) { return PSE_CTX_set_masks_num(x, 3); }, CADB_F_PSE_CTX_SET_PATH},
      {"get_kek", [](PSE_CTX* x) { int l = 0; return PSE_CTX_get_kek(x, nullptr, &l); }, CADB_F_PSE_CTX_SET_PATH},
      {"set_device_callback", [](PSE_CTX* x) { return PSE_CTX_set_device_callback(x, nullptr); },
       CADB_F_PSE_CTX_SET_DEVICE_CALLBACK},
      {"set_device_user_data", [](PSE_CTX* x) { return PSE_CTX_set_device_user_data(x, nullptr); },
       CADB_F_PSE_CTX_SET_DEVICE_USERDATA},
  };
  for (const auto& c : calls) {
    // A foreign tag and a null context must give the same result and the same errors.
    for (PSE_CTX* x : {f, static_cast<PSE_CTX*>(nullptr)}) {
      ERR_clear_error();
      EXPECT_EQ(c.call(x), 0) << c.name;
      EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT) << c.name;
      EXPECT_TRUE(ERR_check_error(ERR_LIB_CADB, c.func, ERR_R_INTERNAL_ERROR)) << c.name;
    }
  }
  PSE_CTX_free(f);  // a foreign record is left alone
  EXPECT_EQ(foreign.tag, 0x1234u);
}

TEST_F(PseCtx, WriteNeedsAnOpenedPse) {
  auto c = new_ctx(dir_);
  EXPECT_EQ(PSE_CTX_write(c.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // The missing PSE is noticed before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir_));
}

// ---- password-protected masks ----

TEST_F(PseCtx, PasswordWithoutTheBlobHooksWritesNothing) {
  auto c = new_ctx(dir_);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  ASSERT_EQ(PSE_CTX_set_passwd(c.get(), "secret", 0), 1);
  int len = 64;
  unsigned char buf[64];
  // With a password set, the share is refused rather than handed out in the clear, although the
  // buffer has room for it.
  EXPECT_EQ(PSE_CTX_get_masks(c.get(), buf, &len), 0);
  ERR_clear_error();
  EXPECT_EQ(PSE_CTX_write(c.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_PSE_IO);
  // Not even the parts that need no password were written, so no incomplete PSE is left behind.
  EXPECT_FALSE(fs::exists(dir_));
  // A null password removes the protection, and the same context can then write.
  ASSERT_EQ(PSE_CTX_set_passwd(c.get(), nullptr, 0), 1);
  EXPECT_EQ(PSE_CTX_write(c.get()), 1);
}

// A stand-in for the password-protected blob: an encryptedData ContentInfo
// header, then the password's length, the password and the content.
BUFFER* fake_seal(const BUFFER* clear, const unsigned char* pw, int pwlen) {
  Bytes b = test::unhex("3000 06092a864886f70d010706");
  b.push_back(static_cast<unsigned char>(pwlen));
  b.insert(b.end(), pw, pw + pwlen);
  b.insert(b.end(), clear->data, clear->data + clear->length);
  // The length byte is filled in last, in the short form, which holds up to 127. For "pw" and a
  // share of 32 bytes: 13 + 1 + 2 + 32 = 48 bytes in all, so 46 here.
  b[1] = static_cast<unsigned char>(b.size() - 2);
  return BUFFER_fill(b.data(), static_cast<int>(b.size()));
}
BUFFER* fake_open(const BUFFER* blob, const unsigned char* pw, int pwlen) {
  // The header takes 13 bytes: 2 for the sequence and 11 for the object identifier. The password's
  // length follows, so the content of a 48-byte blob with "pw" is 48 - 14 - 2 = 32 bytes.
  const unsigned char* p = blob->data + 13;
  if (blob->length < 14 || p[0] != pwlen || std::memcmp(p + 1, pw, static_cast<size_t>(pwlen)) != 0) return nullptr;
  return BUFFER_fill(p + 1 + pwlen, blob->length - 14 - pwlen);
}

TEST_F(PseCtx, PasswordProtectedMasksThroughTheHooks) {
  PSE_CTX_set_masks_hooks(fake_seal, fake_open);
  {
    auto c = new_ctx(dir_);
    ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
    ASSERT_EQ(PSE_CTX_set_passwd(c.get(), "pw", 0), 1);
    ASSERT_EQ(PSE_CTX_write(c.get()), 1);
    // make_pse sets no password, so this test makes its own wrap for opens_wrap.
    secret_ = Bytes(32, 1);
    wrap_ = Bytes(36);
    ASSERT_NE(PSE_wrap(PSE_CTX_get_pse(c.get()), secret_.data(), wrap_.data(), 32), nullptr);
  }
  const Bytes stored = test::read_bytes(file("masks.db3"));
  ASSERT_GT(stored.size(), 32u);
  // 0x30 is the DER tag of a sequence. Together with the size above 32 it shows that the file
  // holds a blob and not a bare share.
  EXPECT_EQ(stored[0], 0x30);

  auto good = new_ctx(dir_);
  good->flags = PSE_CTX_FLAG_NO_RAND;
  PSE_CTX_set_passwd(good.get(), "pw", 0);
  ASSERT_EQ(PSE_CTX_read(good.get()), 1);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(good.get())));
  int len = 0;
  ASSERT_EQ(PSE_CTX_get_masks(good.get(), nullptr, &len), 1);
  EXPECT_GT(len, 32);  // handed out protected again

  auto wrong = new_ctx(dir_);
  wrong->flags = PSE_CTX_FLAG_NO_RAND;
  // Same length as "pw", so the refusal comes from comparing the characters, not the length.
  PSE_CTX_set_passwd(wrong.get(), "px", 0);
  EXPECT_EQ(PSE_CTX_read(wrong.get()), 0);

  // Without a password the callback is asked, with a zeroed 1024-byte buffer.
  auto cb = new_ctx(dir_);
  cb->flags = PSE_CTX_FLAG_NO_RAND;
  static int asked;
  asked = 0;
  PSE_CTX_set_passwd_callback(cb.get(), [](char* buf, int size, int rw, void* ud) {
    asked++;
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(rw, 0);
    EXPECT_EQ(ud, reinterpret_cast<void*>(0x77));
    EXPECT_EQ(buf[0], 0);
    // The callback returns the length of the password, so no terminator is needed.
    std::memcpy(buf, "pw", 2);
    return 2;
  });
  PSE_CTX_set_user_data(cb.get(), reinterpret_cast<void*>(0x77));
  ASSERT_EQ(PSE_CTX_read(cb.get()), 1);
  // One read asks once; a second question would mean a second prompt for the user.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(opens_wrap(PSE_CTX_get_pse(cb.get())));
  // No password and no callback: refused.
  auto none = new_ctx(dir_);
  none->flags = PSE_CTX_FLAG_NO_RAND;
  EXPECT_EQ(PSE_CTX_read(none.get()), 0);
}

// ---- interoperability ----

TEST_F(PseCtx, EngineMadePseReads) {
  // No context writes here, so the directory for the copied files has to be made by hand.
  fs::create_directory(dir_);
  for (const char* n : {"mk.db3", "masks.db3", "kek.opq"})
    fs::copy_file(test::data_path(std::string("pse_mkey/") + n), file(n));
  test::MkeyFixture fx;
  auto r = new_ctx(dir_);
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);  // "rand.opq" missing: entropy
  Bytes out(64);
  ASSERT_NE(PSE_unwrap(PSE_CTX_get_pse(r.get()), fx.v["wrap"].data(), out.data(), 64), nullptr);
  EXPECT_EQ(out, fx.v["secret"]);
  EXPECT_EQ(std::memcmp(PSE_CTX_get_pse(r.get())->sbox, CP_GOSTE_get_sbox_A(), 64), 0);
}

TEST_F(PseCtx, EngineAcceptsWhatWasWritten) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  make_pse();
  const std::string cmd = "python3 " + test::data_path("pse_engine.py") + " check " + file("mk.db3") + " " +
                          file("masks.db3") + " " + file("kek.opq") + " " + test::hex(wrap_.data(), wrap_.size());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  std::string out;
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  // The output is read to its end before pclose, which waits for the script and gives its exit
  // status. `out` is printed on failure because it holds the script's own messages.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("clear=" + test::hex(secret_.data(), secret_.size())), std::string::npos) << out;
}

// ---- threads ----

TEST_F(PseCtx, EightThreadsReadOneDirectoryWithOneBringUp) {
  make_pse();
  // All threads must start without a generator, or none of them would compete to bring it up.
  PSE_rand_close();
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  std::vector<Bytes> wraps_ok(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PSE_CTX* c = PSE_CTX_new();
      PSE_CTX_set_path(c, dir_.c_str(), 0);
      PSE_CTX_set_lock_callback(c, record_lock);
      if (PSE_CTX_read(c) == 1 && opens_wrap(PSE_CTX_get_pse(c))) opened++;
      PSE_CTX_free(c);
      // The error queue belongs to the thread and has to be released before the thread ends.
      ERR_remove_state(0);
      (void)t;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened.load(), 8);
  // Two pairs in all, not two per thread: 8 separate bring-ups would leave 32 codes. The other
  // threads found the generator running and skipped both the read and the rewrite.
  EXPECT_EQ(take_lock_codes(), (std::vector<int>{13, 14, 13, 14}));
  EXPECT_TRUE(generator_running());
  const Bytes after = test::read_bytes(file("rand.opq"));
  ASSERT_EQ(after.size(), 36u);
  auto r = new_ctx(dir_);
  r->flags = PSE_CTX_FLAG_NO_RAND;
  ASSERT_EQ(PSE_CTX_read(r.get()), 1);
  Bytes state(32);
  // The state must be whole after the race: a mix of two writes could have 36 bytes and still not
  // open under the KEK.
  EXPECT_NE(PSE_read_opaque(PSE_CTX_get_pse(r.get()), after.data(), state.data()), nullptr);
  EXPECT_EQ(names_in(dir_).size(), 4u);  // no temporary file left behind
}

TEST_F(PseCtx, RewriteReplacesALinkInsteadOfWritingThroughIt) {
  make_pse();
  const std::string target = tmp_.file("target");
  test::write_bytes(target, Bytes(5, 9));
  fs::remove(file("mk.db3"));
  // The name of a part now leads to a file outside the directory, so writing through it would
  // change that file.
  fs::create_symlink(target, file("mk.db3"));
  auto c = new_ctx(dir_);
  ASSERT_EQ(PSE_CTX_generate(c.get()), 1);
  ASSERT_EQ(PSE_CTX_write(c.get()), 1);
  // The target keeps its 5 bytes, while the name inside the directory becomes a regular file with
  // the full 230 bytes.
  EXPECT_EQ(test::read_bytes(target), Bytes(5, 9));
  EXPECT_FALSE(fs::is_symlink(file("mk.db3")));
  EXPECT_EQ(test::read_bytes(file("mk.db3")).size(), 230u);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// With no hooks a recognised blob fails, so the result shows how the bytes were classed: 1 for a
// plain share that passes through, 0 for encryptedData. The "share" row begins like a sequence but
// has no object identifier, and the last row claims 127 bytes where 15 follow.
TEST(PseCtxMasks, OnlyAnEncryptedDataContentInfoIsTakenForABlob) {
  PSE_CTX_set_masks_hooks(nullptr, nullptr);
  CtxPtr c(PSE_CTX_new(), PSE_CTX_free);
  const struct {
    const char* name;
    const char* hex;
    int result;
  } rows[] = {
      {"share", "3009060102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1},
      {"data ContentInfo", "300d06092a864886f70d010701a000", 1},
      {"encryptedData", "300f06092a864886f70d010706a0023000", 0},
      {"encryptedData, indefinite", "308006092a864886f70d010706a08030000000", 0},
      {"length past the end", "307f06092a864886f70d010706a0023000", 1},
  };
  for (const auto& r : rows) {
    const test::Bytes in = test::unhex(r.hex);
    BUFFER* b = BUFFER_fill(in.data(), static_cast<int>(in.size()));
    ERR_clear_error();
    EXPECT_EQ(PSE_CTX_decrypt_masks(b, c.get()), r.result) << r.name;
    if (r.result == 0) {
      EXPECT_TRUE(ERR_check_error(ERR_LIB_CADB, CADB_F_PSE_CTX_READ, ERR_R_INTERNAL_ERROR)) << r.name;
    }
    // The buffer must be unchanged in both cases, refused or passed through.
    EXPECT_EQ(test::Bytes(b->data, b->data + b->length), in) << r.name;
    BUFFER_free(b);
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(PseCtxSetters, EtokenDataAndFlagsAndTheOldDeviceHooks) {
  CtxPtr c(PSE_CTX_new(), PSE_CTX_free);
  ASSERT_EQ(PSE_CTX_set_etoken(c.get(), "abc", 3, 0x10), 1);
  // Bit 0x1 is added to the given flags: 0x10 is stored as 0x11.
  EXPECT_EQ(c->stream_flags, 0x11u);
  ASSERT_NE(c->stream_data, nullptr);
  // Building the string from a bare pointer also checks that the stored data ends in a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->stream_data->data)), "abc");
  ASSERT_EQ(PSE_CTX_set_etoken(c.get(), nullptr, 0, 0), 1);
  // The flags are replaced, not merged: 0x10 from the first call is gone and just the added bit
  // remains.
  EXPECT_EQ(c->stream_flags, 0x1u);
  EXPECT_NE(c->stream_data, nullptr);  // kept when no data is given
  ETOKEN_set_passwd_callback(nullptr);
  RUTOKEN_set_passwd_callback(nullptr);
  TOUCH_MEMORY_set_info_callback(nullptr);
  EXPECT_EQ(PSE_CTX_set_path(c.get(), nullptr, 0), 0);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
