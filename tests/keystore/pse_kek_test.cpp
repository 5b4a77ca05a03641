// The KEK under the master key, the seals made with it, the fingerprint, the
// PSE31_* open and generate forms, and the failures of the whole family.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_mkey.hpp"
#include "keystore/pse_rand31.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/rand_gamma.hpp"
#include "symmetric/rand_methods.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;

// Opens a PSE from engine-made files and checks the key hierarchy: the master key seals the KEK,
// and the KEK seals secrets and random states. PseKek supplies the open PSE, while PseFailure runs
// a table of spoiled inputs against the load, open and generate steps. The helper here unmasks a
// key record only long enough to copy its bytes and then masks it again, so the record stays
// usable. Some tests swap the process-wide generator or locking callback, so setup and cleanup
// order matters. Errors are read from the queue and from the last-error value.
Bytes clear_key(GOSTE_KEY* k) {
  if (!GOSTE_KEY_unmask(k)) return {};
  Bytes b(k->key, k->key + 32);
  GOSTE_KEY_mask(k);
  return b;
}

// Standard output of a command, or "" when it fails.
std::string command_output(const std::string& cmd) {
  std::string out;
  // Standard error is folded in, so text a tool prints there while still exiting with 0 also
  // reaches the caller.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The exit status decides. A tool that prints something and then fails yields "" too, which the
  // refusal test relies on.
  return ::pclose(p) == 0 ? out : "";
}

// The base SetUp runs first because it installs the operating system's generator and empties the
// error queue; TearDown goes the other way and closes the PSE before the generator is removed.
class PseKek : public test::KeyedTest {
 protected:
  void SetUp() override {
    test::KeyedTest::SetUp();
    mk_path_ = test::data_path("pse_mkey/mk.db3");
    // The first 32 is the length of the caller-held share, the second is the S-box id.
    pse_ = PSE31_open(mk_path_.c_str(), fx_.masks.data(), 32, fx_.kek_opq.data(), 32);
    ASSERT_NE(pse_, nullptr);
  }
  void TearDown() override {
    PSE31_close(pse_);
    test::KeyedTest::TearDown();
  }
  std::string mk_path_;
  PSE* pse_ = nullptr;
};

TEST_F(PseKek, FingerprintIsTheHashOfTheKeyWrittenTwice) {
  // The hashed input is 64 bytes, the 32-byte master key followed by itself.
  Bytes twice = fx_.v["mkey"];
  twice.insert(twice.end(), fx_.v["mkey"].begin(), fx_.v["mkey"].end());
  Bytes expected(32);
  ASSERT_NE(GOSTH(twice.data(), 64, nullptr, CP_GOSTE_get_sbox_A(), expected.data()), nullptr);
  EXPECT_EQ(Bytes(pse_->fingerprint, pse_->fingerprint + 32), expected);
  BUFFER* b = PSE31_finger_print(pse_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Bytes(b->data, b->data + b->length), expected);
  BUFFER_free(b);

  // A new KEK leaves the fingerprint and replaces the KEK.
  Bytes sealed(36), wrapped(68);
  ASSERT_EQ(PSE_generate_kek(pse_, sealed.data()), 1);
  EXPECT_EQ(Bytes(pse_->fingerprint, pse_->fingerprint + 32), expected);
  Bytes kek = clear_key(&pse_->kek);
  EXPECT_NE(kek, fx_.v["kek"]);
  ASSERT_NE(PSE_wrap(pse_, fx_.v["secret"].data(), wrapped.data(), 64), nullptr);
  EXPECT_NE(wrapped, fx_.v["wrap"]);
  // Loading the blob just written must bring back the key already in the record, which ties the
  // sealed copy to the live one.
  ASSERT_EQ(PSE_load_kek(pse_, sealed.data()), 1);
  EXPECT_EQ(clear_key(&pse_->kek), kek);

  EXPECT_EQ(PSE_finger_print(nullptr), 0);
  // The numbers are library, function and reason. The PSE_ form reports under library 74, the
  // PSE31_ form under 66.
  EXPECT_TRUE(ERR_check_error(74, 119, 74));
  EXPECT_EQ(PSE31_finger_print(nullptr), nullptr);
  EXPECT_TRUE(ERR_check_error(66, 330, 12));
}

TEST_F(PseKek, FailedLoadLeavesTheKekEmptyAndTheMasterKeyIntact) {
  Bytes bad = fx_.kek_opq;
  // Byte 3 lies in the 32 encrypted bytes, so the key decrypts to something else and the stored
  // MAC no longer matches.
  bad[3] ^= 0x40;
  EXPECT_EQ(PSE_load_kek(pse_, bad.data()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
  const GOSTE_KEY zero{};
  // The whole record is compared, not just the key bytes, so leftover flags or mask data would
  // fail here too.
  EXPECT_EQ(std::memcmp(&pse_->kek, &zero, sizeof zero), 0);
  Bytes out(68);
  // An emptied KEK must refuse to wrap instead of sealing under zero bytes.
  EXPECT_EQ(PSE_wrap(pse_, fx_.v["secret"].data(), out.data(), 64), nullptr);
  EXPECT_EQ(clear_key(&pse_->mkey), fx_.v["mkey"]);
  ERR_clear_error();
  EXPECT_EQ(PSE_load_kek(pse_, fx_.kek_opq.data()), 1);
  EXPECT_EQ(clear_key(&pse_->kek), fx_.v["kek"]);
}

TEST_F(PseKek, WrapTakesAnyMultipleOfEight) {
  for (int len : {8, 32, 64, 128}) {
    SCOPED_TRACE(len);
    Bytes clear(static_cast<size_t>(len));
    // Seven is odd, so i * 7 modulo 256 differs for each i up to 127; swapped or repeated blocks
    // could not compare equal. For example, i = 37 gives 259, stored as 3.
    for (int i = 0; i < len; i++) clear[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
    Bytes sealed(static_cast<size_t>(len) + 4), back(static_cast<size_t>(len));
    ASSERT_EQ(PSE_wrap(pse_, clear.data(), sealed.data(), len), sealed.data());
    ASSERT_EQ(PSE_unwrap(pse_, sealed.data(), back.data(), len), back.data());
    EXPECT_EQ(back, clear);
    // The four MAC bytes follow the data, so this changes the second of them: byte 9 of 12 when
    // len is 8. The encrypted data stays intact and the MAC comparison alone must refuse it.
    sealed[static_cast<size_t>(len) + 1] ^= 1;
    EXPECT_EQ(PSE_unwrap(pse_, sealed.data(), back.data(), len), nullptr);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
    // One bad MAC leaves two entries, the mismatch itself and the failure of the unwrap around it.
    EXPECT_TRUE(ERR_check_error(74, 104, 100));
    EXPECT_TRUE(ERR_check_error(74, 108, 74));
    // Emptied so that the next length cannot pass on entries left by this one.
    ERR_clear_error();
  }
  Bytes buf(68);
  for (int len : {0, 7, 12, -8}) {
    EXPECT_EQ(PSE_wrap(pse_, buf.data(), buf.data(), len), nullptr);
    EXPECT_TRUE(ERR_check_error(74, 109, 74));
  }
  EXPECT_EQ(PSE_wrap(nullptr, buf.data(), buf.data(), 8), nullptr);
  EXPECT_EQ(PSE_unwrap(pse_, nullptr, buf.data(), 8), nullptr);
  EXPECT_TRUE(ERR_check_error(74, 108, 74));
}

TEST_F(PseKek, OpaqueForms) {
  Bytes secret(fx_.v["secret"].begin(), fx_.v["secret"].begin() + 32);
  Bytes sealed(36);
  ASSERT_NE(PSE_write_opaque(pse_, secret.data(), sealed.data()), nullptr);
  OPAQUE_PRIV_KEY* k = OPAQUE_PRIV_KEY_new();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(PSE_encrypt_opaque(pse_, secret.data(), k), k);
  // The record form and the flat 36-byte form must hold the same bytes, 32 encrypted and then 4 of
  // MAC. Sealing one secret twice therefore gives one result.
  EXPECT_EQ(Bytes(k->priv_key, k->priv_key + 32), Bytes(sealed.begin(), sealed.begin() + 32));
  EXPECT_EQ(Bytes(k->mac, k->mac + 4), Bytes(sealed.begin() + 32, sealed.end()));
  Bytes back(32);
  ASSERT_EQ(PSE_decrypt_opaque(pse_, k, back.data()), back.data());
  EXPECT_EQ(back, secret);
  // In place: the secret's own buffer and the sealed key's first bytes.
  std::memcpy(k->priv_key, secret.data(), 32);
  ASSERT_EQ(PSE_encrypt_opaque(pse_, k->priv_key, k), k);
  EXPECT_EQ(Bytes(k->priv_key, k->priv_key + 32), Bytes(sealed.begin(), sealed.begin() + 32));
  // Also proves the MAC of the in-place seal: had it been taken over bytes already overwritten,
  // this call would fail.
  ASSERT_NE(PSE_decrypt_opaque(pse_, k, k->priv_key), nullptr);
  EXPECT_EQ(Bytes(k->priv_key, k->priv_key + 32), secret);
  OPAQUE_PRIV_KEY_free(k);

  // The PSE31_ forms return 1 or 0 where the PSE_ forms return a pointer or null.
  EXPECT_EQ(PSE31_write_opaque(pse_, secret.data(), sealed.data()), 1);
  EXPECT_EQ(PSE31_read_opaque(pse_, sealed.data(), back.data()), 1);
  EXPECT_EQ(back, secret);
  sealed[0] ^= 1;
  EXPECT_EQ(PSE31_read_opaque(pse_, sealed.data(), back.data()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
  EXPECT_EQ(PSE_encrypt_opaque(pse_, nullptr, nullptr), nullptr);
  EXPECT_TRUE(ERR_check_error(74, 109, 74));
}

// The files of PSE31_generate pass the engine script's checks: the XOR of the
// shares under the check value, "kek.opq" under the master key and a wrap
// under the KEK.
TEST_F(PseKek, GeneratedFilesPassTheEngineChecks) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  test::TempDir dir;
  const std::string mk = dir.file("mk.db3"), masks = dir.file("masks.db3"), kek = dir.file("kek.opq");
  Bytes shares(32), sealed(36);
  // In and out: the room in the shares buffer going in, the bytes written there coming out.
  int len = 32;
  auto pse = test::own(PSE31_generate(mk.c_str(), shares.data(), &len, sealed.data(), 32));
  ASSERT_NE(pse, nullptr);
  ASSERT_EQ(len, 32);
  // The caller's share and the sealed KEK come back in memory only, and the script reads files, so
  // both are written out here.
  test::write_bytes(masks, shares);
  test::write_bytes(kek, sealed);
  // Eight shares take 6 + 8 * 32 = 262 bytes; one share of 32 went to the caller, which leaves
  // 230.
  EXPECT_EQ(test::read_bytes(mk).size(), 230u);

  const Bytes& secret = fx_.v["secret"];
  Bytes wrapped(68);
  ASSERT_NE(PSE_wrap(pse.get(), secret.data(), wrapped.data(), 64), nullptr);
  std::string out = command_output("python3 " + test::data_path("pse_engine.py") + " check " + mk + " " + masks +
                                   " " + kek + " " + hex(wrapped));
  EXPECT_NE(out.find("kek=" + hex(clear_key(&pse->kek)) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("clear=" + hex(secret) + "\n"), std::string::npos) << out;

  // And they open again, with the same fingerprint.
  auto again = test::own(PSE31_open(mk.c_str(), shares.data(), 32, sealed.data(), 32));
  ASSERT_NE(again, nullptr);
  // The fingerprint is a hash of the master key, so equal fingerprints show that the shares merged
  // to the same key.
  EXPECT_EQ(std::memcmp(again->fingerprint, pse->fingerprint, 32), 0);
}

// The engine script accepts its own fixture and refuses a changed one.
TEST_F(PseKek, EngineScriptRefusesAChangedFile) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string script = "python3 " + test::data_path("pse_engine.py") + " check ";
  const std::string masks = test::data_path("pse_mkey/masks.db3"), kek = test::data_path("pse_mkey/kek.opq");
  // The unchanged files must be accepted first; otherwise the empty output below could come from a
  // script that does not run at all.
  EXPECT_NE(command_output(script + mk_path_ + " " + masks + " " + kek), "");
  test::TempDir dir;
  Bytes bad = fx_.mk;
  // Byte 3 is inside the check value, bytes 2 to 5, so the shares still merge to the right key and
  // the comparison has to catch the change.
  bad[3] ^= 1;
  test::write_bytes(dir.file("mk.db3"), bad);
  EXPECT_EQ(command_output(script + dir.file("mk.db3") + " " + masks + " " + kek), "");
}

// Lock 17 "rand" is never taken while lock 25 "pse" is held.
thread_local int pse_held = 0;
// The totals are shared between threads and so are atomic, while pse_held is kept per thread
// because the rule concerns locks nested within one thread.
std::atomic<int> order_violations{0};
std::atomic<int> rand_locks{0};
// The callback that was installed before the test; it does the real locking.
CRYPTO_locking_cb chained_lock = nullptr;
// Stands in for the locking callback and passes each call on. A rand lock requested while this
// thread holds the pse lock counts as a violation, noted before the call that may block.
void recording_lock(int mode, int type, const char* file, int line) {
  if (mode & CRYPTO_LOCK) {
    if (type == CRYPTO_LOCK_RAND) rand_locks++;
    if (type == CRYPTO_LOCK_RAND && pse_held > 0) order_violations++;
    chained_lock(mode, type, file, line);
    if (type == CRYPTO_LOCK_PSE) pse_held++;
  } else {
    // Lowered before the real release, just as it is raised after the real acquisition, so it is
    // above zero only while the lock is held.
    if (type == CRYPTO_LOCK_PSE) pse_held--;
    chained_lock(mode, type, file, line);
  }
}

TEST_F(PseKek, RandomDrawsComeBeforeLockPse) {
  chained_lock = CRYPTO_get_locking_callback();
  // recording_lock calls through this pointer without a test, so a null one must stop here.
  ASSERT_NE(chained_lock, nullptr);
  CRYPTO_set_locking_callback(recording_lock);
  test::TempDir dir;
  Bytes shares(64), sealed(36), blob(36);
  int len = 64;
  // Key generation, a new KEK and the generator bring-up run under the recorder; their results are
  // kept in one flag and checked after the old callback is back.
  PSE* p = PSE31_generate(dir.file("mk.db3").c_str(), shares.data(), &len, sealed.data(), 32);
  bool generated = p != nullptr && PSE_generate_kek(p, sealed.data()) == 1 &&
                   PSE31_rand_init(p, blob.data(), nullptr, nullptr) == 1;
  PSE_free(p);
  CRYPTO_set_locking_callback(chained_lock);
  EXPECT_TRUE(generated);
  // Without a recorded rand lock, a count of zero violations would prove nothing.
  EXPECT_GT(rand_locks.load(), 0);
  EXPECT_EQ(order_violations.load(), 0);
}

// ---- one table of failures ----

enum class Step { Load, Open, Generate };
// Os keeps the generator that KeyedTest installed, None removes it and Lcg puts RAND_crand in its
// place.
enum class Rng { Os, None, Lcg };

// A row says how to spoil the good fixture, which step to run on it and which errors must follow.
// Values that spoil nothing are -1 for a byte index, 0 for mk_size, 32 for caller_len and sbox_id,
// and Rng::Os.
struct FailCase {
  const char* name;
  Step step;
  int mk_byte;       // index of a changed byte of mk.db3, or -1
  unsigned char mk_xor;
  size_t mk_size;    // mk.db3 cut to this size, or 0
  int caller_len;
  int sbox_id;
  int kek_byte;      // index of a changed byte of kek.opq, or -1
  Rng rng;
  unsigned long entry;       // must be queued
  bool invalid_mac;          // whether (74, 111, 100) is queued too
  int64_t last_error;        // or -1
};

// Byte 1 of mk.db3 is the share count and the shares start at byte 6. So byte 40 falls in the
// second share, XOR 0x08 turns the count 8 into 0, and XOR 0x01 turns it into 9. The rows marked
// true keep a valid layout and get as far as the check value; the other Load rows are refused
// without an invalid-MAC entry.
const FailCase kFailures[] = {
    {"ShareByteChanged", Step::Load, 40, 0x01, 0, 32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), true, -1},
    {"OtherSbox", Step::Load, -1, 0, 0, 32, 33, -1, Rng::Os, ERR_PACK(74, 111, 74), true, -1},
    {"CheckValueChanged", Step::Load, 4, 0x80, 0, 32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), true, -1},
    {"BadFirstByte", Step::Load, 0, 0x01, 0, 32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"ZeroShares", Step::Load, 1, 0x08, 0, 0, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"MoreSharesThanStored", Step::Load, 1, 0x01, 0, 32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"CallerLength33", Step::Load, -1, 0, 0, 33, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"CallerLength300", Step::Load, -1, 0, 0, 300, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"CallerLengthMinus1", Step::Load, -1, 0, 0, -1, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"CallerLengthMinus32", Step::Load, -1, 0, 0, -32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"Truncated", Step::Load, -1, 0, 200, 32, 32, -1, Rng::Os, ERR_PACK(74, 111, 74), false, -1},
    {"KekByteFlipped", Step::Open, -1, 0, 0, 32, 32, 5, Rng::Os, ERR_PACK(74, 113, 74), false, LAST_ERROR_BAD_MAC},
    {"NoGenerator", Step::Generate, -1, 0, 0, 32, 32, -1, Rng::None, ERR_PACK(74, 107, 74), false,
     LAST_ERROR_NO_RANDOM},
    {"OnlyLinearCongruential", Step::Generate, -1, 0, 0, 32, 32, -1, Rng::Lcg, ERR_PACK(74, 107, 74), false,
     LAST_ERROR_NO_RANDOM},
};

class PseFailure : public test::KeyedTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(PseFailure, FailsWithTheNamedError) {
  const FailCase& c = GetParam();
  Bytes mk = fx_.mk;
  if (c.mk_byte >= 0) mk[static_cast<size_t>(c.mk_byte)] ^= c.mk_xor;
  if (c.mk_size != 0) mk.resize(c.mk_size);
  Bytes caller = fx_.masks;
  // Makes the buffer larger than the longest length in the table, 300; the added bytes are zero.
  caller.resize(512);
  Bytes kek = fx_.kek_opq;
  if (c.kek_byte >= 0) kek[static_cast<size_t>(c.kek_byte)] ^= 0x10;
  if (c.rng == Rng::None) RAND_set_rand_method(nullptr);
  if (c.rng == Rng::Lcg) RAND_set_rand_method(RAND_crand());

  switch (c.step) {
    case Step::Load: {
      // The record held a key before; a failed load leaves it destroyed.
      GOSTE_KEY rec{};
      // Without a live key here, an untouched record would already equal zero and the wipe would
      // go unproved.
      ASSERT_EQ(GOSTE_KEY_init(&rec, fx_.v["kek"].data()), 1);
      auto bio = test::mem_bio(mk);
      EXPECT_EQ(PSE_load_mkey_bio(bio.get(), &rec, caller.data(), c.caller_len, GOSTE_nid2sbox(c.sbox_id)), 0);
      const GOSTE_KEY zero{};
      EXPECT_EQ(std::memcmp(&rec, &zero, sizeof zero), 0);
      break;
    }
    case Step::Open: {
      test::TempDir dir;
      test::write_bytes(dir.file("mk.db3"), mk);
      // The master-key file and share are good in this row, so the failure comes from the sealed
      // KEK.
      EXPECT_EQ(PSE31_open(dir.file("mk.db3").c_str(), caller.data(), c.caller_len, kek.data(), c.sbox_id), nullptr);
      EXPECT_TRUE(ERR_check_error(74, 104, 100));
      EXPECT_TRUE(ERR_check_error(66, 231, 12));
      break;
    }
    case Step::Generate: {
      test::TempDir dir;
      int len = c.caller_len;
      Bytes sealed(36);
      EXPECT_EQ(PSE31_generate(dir.file("mk.db3").c_str(), caller.data(), &len, sealed.data(), c.sbox_id), nullptr);
      // The length drops to 0, telling the caller that the buffer holds no share.
      EXPECT_EQ(len, 0);
      EXPECT_TRUE(ERR_check_error(66, 230, 12));
      // read_bytes gives an empty result for a missing file too, so either no file or an empty one
      // passes.
      EXPECT_TRUE(test::read_bytes(dir.file("mk.db3")).empty());
      break;
    }
  }
  EXPECT_TRUE(ERR_check_error(ERR_GET_LIB(c.entry), ERR_GET_FUNC(c.entry), ERR_GET_REASON(c.entry)));
  // Checked both ways: the entry must also be absent where the row says false.
  EXPECT_EQ(ERR_check_error(74, 111, 100) == 1, c.invalid_mac);
  if (c.last_error >= 0) {
    EXPECT_EQ(ERR_get_last_error(), c.last_error);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, PseFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(PseKek, KeyDrawsRefuseAPseudoGenerator) {
  unsigned char key[32];
  RAND_set_rand_method(RAND_crand());
  EXPECT_EQ(PSE_key32_generate(key), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
  EXPECT_TRUE(ERR_check_error(74, 107, 74));
  Bytes sealed(36);
  // Unlike a failed PSE_load_kek, which empties the record, this failure leaves the old KEK in
  // use.
  EXPECT_EQ(PSE_generate_kek(pse_, sealed.data()), 0);
  EXPECT_TRUE(ERR_check_error(74, 112, 74));
  EXPECT_EQ(clear_key(&pse_->kek), fx_.v["kek"]);  // nothing drawn, nothing changed
  RAND_set_rand_method(&test::os_rand_meth);
  ERR_clear_error();
  EXPECT_EQ(PSE_key32_generate(key), 1);
}

// ---- the random-generator pass-throughs ----

TEST_F(PseKek, RandomPassThroughs) {
  RAND_set_rand_method(nullptr);
  EXPECT_EQ(PSE31_rand_type(), PSE_RAND_TYPE_NONE);
  EXPECT_EQ(PSE31_rand_inited(), 0);
  RAND_set_rand_method(RAND_crand());
  EXPECT_EQ(PSE_get_rand_type(), PSE_RAND_TYPE_CRAND);
  // The linear congruential generator is reported by type but does not count as initialised.
  EXPECT_EQ(PSE31_rand_inited(), 0);

  // No generator that counts: brought up from a sealed state, which is rewritten.
  Bytes state(32, 0x5a), blob(36);
  // Any 32 bytes can serve as a state once they are sealed under the KEK.
  ASSERT_NE(PSE_write_opaque(pse_, state.data(), blob.data()), nullptr);
  Bytes first = blob;
  ASSERT_EQ(PSE31_rand_init(pse_, blob.data(), nullptr, nullptr), 1);
  EXPECT_EQ(PSE31_rand_type(), PSE_RAND_TYPE_GAMMA);
  EXPECT_EQ(PSE31_rand_inited(), 1);
  EXPECT_NE(blob, first);

  // With a generator running: only a fresh state, when asked for.
  Bytes second = blob;
  // With a generator running and no blob to rewrite, the call simply succeeds.
  ASSERT_EQ(PSE31_rand_init(pse_, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(PSE31_rand_init(pse_, blob.data(), nullptr, nullptr), 1);
  EXPECT_NE(blob, second);
  Bytes opened(32);
  EXPECT_NE(PSE_read_opaque(pse_, blob.data(), opened.data()), nullptr);
  ASSERT_EQ(PSE31_rand_save_state(pse_, blob.data()), 1);
  EXPECT_EQ(RAND_get_rand_method(), RAND_gamma());

  PSE31_rand_close();
  EXPECT_EQ(PSE31_rand_type(), PSE_RAND_TYPE_NONE);
  // The card's vendor library is not on this machine.
  EXPECT_EQ(PSE31_rand_init_hardware(nullptr), 0);
}

}  // namespace
}  // namespace vorna
