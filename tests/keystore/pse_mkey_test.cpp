// Master-key shares, master-key files with caller-held shares, and PSE_init.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/err.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_mkey.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/mask_key.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;

// Splits master keys into XOR shares, stores them partly in a stream or file and partly with the
// caller, and merges them back. The helpers recompute the check value and the XOR independently,
// so the results are not judged by the merge code alone. Later tests build a whole PSE from
// generated and from engine-made files, then load a KEK with it. Most tests use the fixed key and
// S-box of PseMkey, and drawing shares depends on the generator that KeyedTest installs.
Bytes check_value(const Bytes& key, const unsigned char* sbox) {
  Bytes mac(4);
  EXPECT_NE(GOSTE_mac(nullptr, PSE_check_block, 32, key.data(), sbox, mac.data()), nullptr);
  return mac;
}

Bytes xor_shares(const Bytes& blob) {
  Bytes k(32, 0);
  // Shares start after six bytes: a fixed first byte, the share count and the four-byte check
  // value. An incomplete share at the end is left out.
  for (size_t i = 6; i + 32 <= blob.size(); i += 32)
    for (size_t j = 0; j < 32; j++) k[j] ^= blob[i + j];
  return k;
}

// The clear bytes of a masked key record, which is masked again.
Bytes clear_key(GOSTE_KEY* k) {
  if (!GOSTE_KEY_unmask(k)) return {};
  Bytes b(k->key, k->key + 32);
  GOSTE_KEY_mask(k);
  return b;
}

// Calls twice: with no output buffer to learn the size, then to write. An empty result stands for
// failure of either call.
Bytes split(const Bytes& key, int n, const unsigned char* sbox) {
  int len = 0;
  if (!PSE_mkey_split(key.data(), n, nullptr, &len, sbox)) return {};
  Bytes out(static_cast<size_t>(len));
  if (!PSE_mkey_split(key.data(), n, out.data(), &len, sbox)) return {};
  return out;
}

// The caller frees the result with BUFFER_free.
BUFFER* buffer_of(const Bytes& b) { return BUFFER_fill(b.data(), static_cast<int>(b.size())); }

class PseMkey : public test::KeyedTest {
 protected:
  const unsigned char* sbox_ = CP_GOSTE_get_sbox_A();
  Bytes key_ = test::unhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
};

TEST_F(PseMkey, SplitWritesHeaderCheckValueAndShares) {
  Bytes blob = split(key_, 8, sbox_);
  // 6 + 8 * 32 = 262 bytes.
  ASSERT_EQ(blob.size(), 262u);
  EXPECT_EQ(blob[0], 0x22);
  EXPECT_EQ(blob[1], 8);
  EXPECT_EQ(Bytes(blob.begin() + 2, blob.begin() + 6), check_value(key_, sbox_));
  EXPECT_EQ(xor_shares(blob), key_);

  // Another split: other shares, the same check value.
  Bytes again = split(key_, 8, sbox_);
  EXPECT_EQ(Bytes(again.begin(), again.begin() + 6), Bytes(blob.begin(), blob.begin() + 6));
  EXPECT_NE(again, blob);

  // "mk.db3" (230 bytes) and "masks.db3" (32) put together merge to the key.
  Bytes mk(blob.begin(), blob.begin() + 230), masks(blob.begin() + 230, blob.end());
  mk.insert(mk.end(), masks.begin(), masks.end());
  BUFFER* b = buffer_of(mk);
  GOSTE_KEY rec{};
  ASSERT_EQ(PSE_mkey_merge(&rec, b, sbox_), 1);
  // The merged key must come back masked, not lying in the record in the clear.
  EXPECT_NE(rec.flags & GOSTE_KEY_FLAG_MASKED, 0u);
  EXPECT_EQ(clear_key(&rec), key_);
  GOSTE_KEY_destroy(&rec);
  BUFFER_free(b);
}

TEST_F(PseMkey, SplitSizesAndRefusals) {
  // n = 1: the only share is the key; n is one byte, so 257 is 1 as well.
  for (int n : {1, 257}) {
    Bytes blob = split(key_, n, sbox_);
    // 6 + 32 = 38 bytes.
    ASSERT_EQ(blob.size(), 38u);
    EXPECT_EQ(Bytes(blob.begin() + 6, blob.end()), key_);
  }
  // 0 and 256 are no share count; the length is still set.
  for (int n : {0, 256}) {
    // An unlikely start value, so that the 6 below, a header with no shares, can only have been
    // set by the call.
    int len = 999;
    EXPECT_EQ(PSE_mkey_split(key_.data(), n, nullptr, &len, sbox_), 0);
    EXPECT_EQ(len, 6);
    EXPECT_TRUE(ERR_check_error(74, 118, 74));
  }
  // A buffer one byte short fails and reports the size.
  Bytes out(261);
  int len = 261;
  EXPECT_EQ(PSE_mkey_split(key_.data(), 8, out.data(), &len, sbox_), 0);
  EXPECT_EQ(len, 262);
  // Without a generator shares cannot be drawn.
  RAND_set_rand_method(nullptr);
  EXPECT_TRUE(split(key_, 8, sbox_).empty());
  EXPECT_TRUE(ERR_check_error(74, 118, 74));
}

// One save: the share count and room offered, and the bytes expected in the stream and with the
// caller.
struct SaveCase {
  int n;         // as passed
  int capacity;  // caller's buffer, -1: none
  int to_stream, to_caller;
};

TEST_F(PseMkey, SaveSplitsBetweenStreamAndCallerAndReadsBack) {
  // The caller gets whole shares only, so 70 bytes of room take 64, and at least one share stays
  // in the stream. A count of 1 is treated as 2, giving 38 + 32 bytes, and 20 is treated as 8,
  // giving 38 + 224.
  const SaveCase cases[] = {
      {8, -1, 262, 0}, {8, 0, 262, 0},   {8, 32, 230, 32},   {8, 64, 198, 64}, {8, 70, 198, 64},
      {8, 1000, 38, 224}, {1, 1000, 38, 32}, {20, 1000, 38, 224}, {3, 64, 38, 64},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " capacity=" << c.capacity);
    auto bio = test::mem_bio();
    Bytes caller(c.capacity > 0 ? static_cast<size_t>(c.capacity) : 0);
    int len = c.capacity;
    ASSERT_EQ(PSE_save_mkey_bio_ex(bio.get(), key_.data(), c.capacity >= 0 ? caller.data() : nullptr, &len, sbox_,
                                   c.n),
              1);
    Bytes file = test::bio_bytes(bio.get());
    EXPECT_EQ(static_cast<int>(file.size()), c.to_stream);
    EXPECT_EQ(len, c.to_caller);
    // The stream's bytes followed by the caller's form the full blob, in the order the merge
    // expects.
    Bytes all = file;
    all.insert(all.end(), caller.begin(), caller.begin() + len);
    EXPECT_EQ(xor_shares(all), key_);

    auto in = test::mem_bio(file);
    GOSTE_KEY rec{};
    // The length that the save reported is passed on as it is, including 0 when the caller holds
    // nothing.
    ASSERT_EQ(PSE_load_mkey_bio(in.get(), &rec, caller.data(), len, sbox_), 1);
    EXPECT_EQ(clear_key(&rec), key_);
    GOSTE_KEY_destroy(&rec);
  }
  // PSE_save_mkey_bio writes eight shares.
  auto bio = test::mem_bio();
  Bytes caller(64);
  int len = 64;
  ASSERT_EQ(PSE_save_mkey_bio(bio.get(), key_.data(), caller.data(), &len, sbox_), 1);
  // Eight shares make 262 bytes, less the 64 given to the caller.
  EXPECT_EQ(test::bio_bytes(bio.get()).size(), 198u);
}

TEST_F(PseMkey, SaveToFileChecksTheFlush) {
  test::TempDir dir;
  // The directories a and b do not exist yet, so the save has to create them.
  const std::string path = dir.file("a/b/mk.db3");
  Bytes caller(32);
  int len = 32;
  ASSERT_EQ(PSE_save_mkey(path.c_str(), key_.data(), caller.data(), &len, sbox_), 1);
  EXPECT_EQ(test::read_bytes(path).size(), 230u);
  GOSTE_KEY rec{};
  ASSERT_EQ(PSE_load_mkey(path.c_str(), &rec, caller.data(), len, sbox_), 1);
  EXPECT_EQ(clear_key(&rec), key_);
  GOSTE_KEY_destroy(&rec);

  // A device that takes no bytes: the write is buffered, the flush fails.
  len = 32;
  EXPECT_EQ(PSE_save_mkey("/dev/full", key_.data(), caller.data(), &len, sbox_), 0);
  // No share may be reported to the caller when the file part was not stored.
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(ERR_check_error(74, 118, 74));
}

TEST_F(PseMkey, GenerateMkeyAndInit) {
  test::TempDir dir;
  const std::string path = dir.file("mk.db3");
  Bytes caller(32);
  int len = 32;
  ASSERT_EQ(PSE_generate_mkey(path.c_str(), caller.data(), &len, 32), 1);
  ASSERT_EQ(len, 32);
  Bytes file = test::read_bytes(path);
  ASSERT_EQ(file.size(), 230u);
  file.insert(file.end(), caller.begin(), caller.end());
  auto pse = test::own(PSE_init(path.c_str(), caller.data(), len, 32));
  ASSERT_NE(pse, nullptr);
  EXPECT_EQ(std::memcmp(pse->sbox, CP_GOSTE_get_sbox_A(), 64), 0);
  // The key was drawn inside PSE_generate_mkey and never returned, so the test rebuilds it from
  // the file and the caller's share.
  EXPECT_EQ(clear_key(&pse->mkey), xor_shares(file));
  EXPECT_EQ(pse->references, 1);

  // An id that names no S-box.
  len = 32;
  EXPECT_EQ(PSE_generate_mkey(path.c_str(), caller.data(), &len, 99), 0);
  EXPECT_TRUE(ERR_check_error(74, 110, 74));
  EXPECT_EQ(PSE_init(path.c_str(), caller.data(), 32, 99), nullptr);
  EXPECT_TRUE(ERR_check_error(74, 103, 74));
}

TEST_F(PseMkey, EngineMadeFilesOpen) {
  const std::string mk = test::data_path("pse_mkey/mk.db3");
  auto pse = test::own(PSE_init(mk.c_str(), fx_.masks.data(), 32, 32));
  ASSERT_NE(pse, nullptr);
  EXPECT_EQ(clear_key(&pse->mkey), fx_.v["mkey"]);
  ASSERT_EQ(PSE_load_kek(pse.get(), fx_.kek_opq.data()), 1);
  EXPECT_EQ(clear_key(&pse->kek), fx_.v["kek"]);

  // The engine's 68-byte wrap of 64 bytes under the KEK.
  const Bytes& secret = fx_.v["secret"];
  Bytes wrapped(68), back(64);
  ASSERT_NE(PSE_wrap(pse.get(), secret.data(), wrapped.data(), 64), nullptr);
  // Byte equality with the engine's output, which a round trip through PSE_wrap and PSE_unwrap
  // alone could not show.
  EXPECT_EQ(wrapped, fx_.v["wrap"]);
  ASSERT_NE(PSE_unwrap(pse.get(), wrapped.data(), back.data(), 64), nullptr);
  EXPECT_EQ(back, secret);

  // The S-box try order finds id 32 second.
  int found = 0;
  for (int id : PSE_SBOX_TRY_ORDER) {
    PSE* p = PSE_init(mk.c_str(), fx_.masks.data(), 32, id);
    // Ids with another S-box fail the check value and queue errors, which are dropped here.
    ERR_clear_error();
    // Keeps the first id that works, though the loop goes on to the end.
    if (p != nullptr && found == 0) found = id;
    PSE_free(p);
  }
  EXPECT_EQ(found, 32);
  EXPECT_EQ(PSE_SBOX_TRY_ORDER[1], 32);
}

// The check block is the engine's Streebog-256 of the documented text.
TEST(PseCheckBlock, IsTheEngineDigestOfItsText) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  FILE* p = ::popen(
      "printf '%s' 'libvorna PSE master key check block' | openssl dgst -engine gost -md_gost12_256 -binary "
      "2>/dev/null | xxd -p -c64",
      "r");
  ASSERT_NE(p, nullptr);
  char line[160] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  // The digest's 32 bytes print as 64 hex digits on one line, followed by the newline.
  EXPECT_EQ(std::string(line), test::hex(PSE_check_block, 32) + "\n");
}

TEST_F(PseMkey, CloseAndDestroyMkey) {
  PSE_close(nullptr);
  const std::string mk = test::data_path("pse_mkey/mk.db3");
  auto pse = test::own(PSE_init(mk.c_str(), fx_.masks.data(), 32, 32));
  ASSERT_NE(pse, nullptr);
  PSE_destroy_mkey(pse.get());
  const GOSTE_KEY zero{};
  EXPECT_EQ(std::memcmp(&pse->mkey, &zero, sizeof zero), 0);
  // The KEK is sealed under the master key, so it cannot be loaded once that key is destroyed.
  EXPECT_EQ(PSE_load_kek(pse.get(), fx_.kek_opq.data()), 0);
  // PSE_dup adds a reference and PSE_close drops it again, leaving the one that pse owns.
  PSE_close(PSE_dup(pse.get()));
  EXPECT_EQ(pse->references, 1);
}

}  // namespace
}  // namespace vorna
