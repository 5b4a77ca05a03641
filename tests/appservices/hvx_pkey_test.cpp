// Key-pair, private-key, public-key and PSE handles: generation by ids, the
// four encodings, raw import, splitting and the engine's keys read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/appservices/hvx_pkey_support.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "publickey/ecgost.hpp"
#include "tests/keystore/pkey_test_util.hpp"

namespace vorna {
namespace {

using test::Bytes;

// Runs the handle functions against one open PSE and compares return values, error state and the
// handles' own fields with expected ones. SetUp opens a fresh PSE handle for each test. Key
// material then leaves a generated pair as an encoding or a file, enters a second handle, and is
// checked there by matching it with the public half or by signing. Order matters on the way back
// in: a private key handle needs its bytes or path and its PSE, plus the password if one was set,
// before a read succeeds.
class HvxPkey : public ::testing::Test {
 protected:
  void SetUp() override {
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    // The helper returns a handle even when making the PSE inside it gave NULL, so the handle and
    // its content are checked separately.
    ASSERT_NE(pse_->pse, nullptr);
    // Leaves the queue empty for tests that search it for a code, so nothing queued while the PSE
    // was being opened can satisfy them.
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  // Declared ahead of pse_, so it is constructed first and is still alive when the PSE handle is
  // destroyed.
  test::RandScope rnd_;
  test::PseH pse_;
};

// One row of ids and the expected outcome. With type 0 just the last-error value is compared and
// curve_nid is not read; with any other type it is the other way round.
struct GenCase {
  const char* name;
  int alg, set;
  int type;  // 0: refused
  int64_t last;
  int curve_nid;
};

class HvxPkeyGen : public HvxPkey, public ::testing::WithParamInterface<GenCase> {};

TEST_P(HvxPkeyGen, IdsMapToTypesAndBack) {
  const GenCase& c = GetParam();
  test::KeyH k(HVX_KeyPairNew());
  ASSERT_EQ(HVX_KeyPairSetPSE(k.get(), pse_.get()), 1);
  // Zeroed so that the value compared for a refused row was set by the generate call and not by an
  // earlier one.
  ERR_set_last_error(0);
  const int r = HVX_KeyPairGenerate(k.get(), c.alg, c.set);
  // A refused row has to stop here: its handle holds no key, and the checks further down
  // dereference pkey.
  if (c.type == 0) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ERR_get_last_error(), c.last);
    EXPECT_EQ(k->pkey, nullptr);
    return;
  }
  ASSERT_EQ(r, 1);
  EXPECT_EQ(k->pkey->type, c.type);
  // The id read back follows the type of the key, not the id asked for. The row tc26_512a_by_256id
  // passes 0x40003 with set 42, gets type 389 and reads back 0x40004.
  EXPECT_EQ(HVX_KeyPairGetAlgorithm(k.get()), c.type == 389 ? 0x40004 : c.alg);
  EXPECT_EQ(HVX_KeyPairGetParameters(k.get()), c.set);
  EXPECT_EQ(k->pkey->key->key.ecgost->curve->nid, c.curve_nid);
}

// The refused rows separate the two errors. Sets 17 and 11 each work with one algorithm id and are
// refused as a parameter set with another, while 0x40005 comes with the known set 12, so the
// algorithm has to be the reason.
INSTANTIATE_TEST_SUITE_P(
    Table, HvxPkeyGen,
    ::testing::Values(GenCase{"p256", 0x40002, 11, 181, 0, 191}, GenCase{"cp_a_2001", 0x40002, 12, 271, 0, 283},
                      GenCase{"cp_xchb_2001", 0x40002, 16, 271, 0, 287},
                      GenCase{"cp_b_2012", 0x40003, 13, 388, 0, 284}, GenCase{"tc26_256a", 0x40003, 17, 388, 0, 419},
                      GenCase{"tc26_512a_by_256id", 0x40003, 42, 389, 0, 407},
                      GenCase{"tc26_512c", 0x40004, 44, 389, 0, 420},
                      GenCase{"set17_with_2001", 0x40002, 17, 0, LAST_ERROR_UNKNOWN_PARAMSET, 0},
                      GenCase{"p256_with_2012", 0x40003, 11, 0, LAST_ERROR_UNKNOWN_PARAMSET, 0},
                      GenCase{"unknown_set", 0x40004, 45, 0, LAST_ERROR_UNKNOWN_PARAMSET, 0},
                      GenCase{"unknown_alg", 0x40005, 12, 0, LAST_ERROR_UNKNOWN_ALGORITHM, 0}),
    [](const ::testing::TestParamInfo<GenCase>& i) { return std::string(i.param.name); });

// Lengths follow from the coordinate size n. Encoding 2 is one prefix byte and two coordinates, 1
// + 2 * 32 = 65 or 1 + 2 * 64 = 129; encoding 1 is n + 4, which gives 36 or 68.
TEST_F(HvxPkey, EncodingLengthsAndErrors) {
  auto k = test::generated(pse_.get(), 0x40003, 17);
  ASSERT_NE(k, nullptr);
  Bytes raw_pub = test::encoded(k.get(), 2);
  ASSERT_EQ(raw_pub.size(), 65u);
  EXPECT_EQ(raw_pub[0], 0x04);
  EXPECT_EQ(test::encoded(k.get(), 1).size(), 36u);

  // len is capacity on entry and needed size on return, even with a NULL buffer. Zero capacity
  // fails but still stores 65, which the encoded() helper relies on for its sizing call; a
  // capacity of 1000 succeeds and is cut down to 65.
  int len = 0;
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyPairGetEncoded(k.get(), nullptr, &len, 2), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(len, 65);
  len = 1000;
  EXPECT_EQ(HVX_KeyPairGetEncoded(k.get(), nullptr, &len, 2), 1);
  EXPECT_EQ(len, 65);
  EXPECT_EQ(HVX_KeyPairGetEncoded(k.get(), nullptr, nullptr, 2), 0);

  ERR_clear_error();
  EXPECT_EQ(HVX_KeyPairGetEncoded(k.get(), nullptr, &len, 4), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ENCODING);

  auto k512 = test::generated(pse_.get(), 0x40004, 42);
  ASSERT_NE(k512, nullptr);
  EXPECT_EQ(test::encoded(k512.get(), 2).size(), 129u);
  EXPECT_EQ(test::encoded(k512.get(), 1).size(), 68u);

  // Encodings 0 and 1 need the PSE; the public ones do not.
  test::KeyH pub(HVX_KeyPairGetPublicKey(k.get()));
  ASSERT_NE(pub, nullptr);
  ERR_clear_error();
  // Ample capacity, so a short buffer cannot be the cause of the refusal.
  len = 1000;
  EXPECT_EQ(HVX_KeyPairGetEncoded(pub.get(), nullptr, &len, 1), 0);
  auto q = test::codes();
  // The code is searched for anywhere in the queue, so other entries may stand before or after it.
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_KEYPAIR_MAKE_ENCODED, ERR_R_ILLEGAL_STATE)), q.end());
  EXPECT_EQ(test::encoded(pub.get(), 2), raw_pub);
}

// The failure value depends on the return type: -1 from the id getters, 0 from the status calls,
// NULL from the calls that return a handle. An empty handle reports BAD_STATE and a NULL one
// BAD_ARGUMENT.
TEST_F(HvxPkey, MissingKeyAndForeignHandles) {
  test::KeyH k(HVX_KeyPairNew());
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyPairGetAlgorithm(k.get()), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  EXPECT_EQ(HVX_PublicKeyGetParameters(k.get()), -1);
  int len = 100;
  EXPECT_EQ(HVX_KeyPairGetEncoded(k.get(), nullptr, &len, 3), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyPairGetAlgorithm(nullptr), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // The casts pass a handle of one kind where the other is expected. Both directions must be
  // refused at run time, since the compiler no longer objects.
  EXPECT_EQ(HVX_KeyPairSetPSE(reinterpret_cast<PKEY_CTX*>(pse_.get()), pse_.get()), 0);
  EXPECT_EQ(HVX_KeyPairSetPSE(k.get(), reinterpret_cast<PSE_CTX*>(k.get())), 0);
  EXPECT_EQ(HVX_KeyPairGetPublicKey(k.get()), nullptr);
  EXPECT_EQ(HVX_KeyPairGetPrivateKey(k.get()), nullptr);
  // The refused free must leave the key handle intact, because k still owns it and frees it at the
  // end of the test.
  EXPECT_EQ(HVX_PSEFree(reinterpret_cast<PSE_CTX*>(k.get())), 0);
  auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_PSE_FREE, ERR_R_INVALID_PARAMETER)), q.end());
}

TEST_F(HvxPkey, RawPublicImportRoundTrips) {
  auto k = test::generated(pse_.get(), 0x40002, 12);
  ASSERT_NE(k, nullptr);
  Bytes raw = test::encoded(k.get(), 2);
  test::KeyH pub(HVX_PublicKeyNew());
  // Setting the bytes does not check their length. 64 is one short of prefix, X and Y, and this
  // shows up in the read, which leaves the handle without a key.
  ASSERT_EQ(HVX_PublicKeySetEncoded(pub.get(), raw.data(), 64), 1);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_PublicKeyReadRaw(pub.get(), 0x40002, 12), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(pub->pkey, nullptr);
  ASSERT_EQ(HVX_PublicKeySetEncoded(pub.get(), raw.data(), 65), 1);
  // The bytes are complete this time, so the algorithm id alone accounts for the refusal.
  EXPECT_EQ(HVX_PublicKeyReadRaw(pub.get(), 0x40005, 12), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  ASSERT_EQ(HVX_PublicKeyReadRaw(pub.get(), 0x40002, 12), 1);
  EXPECT_EQ(test::encoded(pub.get(), 2), raw);
  EXPECT_EQ(test::encoded(pub.get(), 3), test::encoded(k.get(), 3));
  EXPECT_EQ(pub->pkey->bits, 256);
  EXPECT_EQ(HVX_IsKeyPair(k.get(), pub.get()), 1);
  // A point off the curve does not import and the held key stays.
  raw[64] ^= 1;
  ASSERT_EQ(HVX_PublicKeySetEncoded(pub.get(), raw.data(), 65), 1);
  // The flipped bit is in the last byte of Y, so length, prefix and X are still right and the read
  // has to fail on the point itself. The pointer is kept to show that the key already held is not
  // replaced.
  PKEY* before = pub->pkey;
  EXPECT_EQ(HVX_PublicKeyReadRaw(pub.get(), 0x40002, 12), 0);
  EXPECT_EQ(pub->pkey, before);
}

// bytes is the private key size, from which the test derives two values: 32 gives a 36-byte file
// and a 256-bit key, 64 gives 68 and 512.
struct RawCase {
  const char* name;
  int alg, set, curve_nid, hash_nid, bytes;
};

class HvxPkeyRaw : public HvxPkey, public ::testing::WithParamInterface<RawCase> {};

// A raw private key written by the pair reads back under the same PSE and
// ids onto the named curve, and signs.
TEST_P(HvxPkeyRaw, WrittenRawPrivateKeyReadsBackAndSigns) {
  const RawCase& c = GetParam();
  auto k = test::generated(pse_.get(), c.alg, c.set);
  ASSERT_NE(k, nullptr);
  // The row name and process id keep rows and test processes that run side by side from sharing a
  // file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vorna_hvx_raw_" + std::string(c.name) + std::to_string(::getpid())))
                               .string();
  ASSERT_EQ(HVX_PrivateKeySetPath(k.get(), path.c_str()), 1);
  ERR_clear_error();
  const int wr = HVX_KeyPairWriteRawPrivateKey(k.get());
  ASSERT_EQ(wr, 1);
  ASSERT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(c.bytes + 4));

  test::KeyH priv(HVX_PrivateKeyNew());
  ASSERT_EQ(HVX_PrivateKeySetPath(priv.get(), path.c_str()), 1);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_PrivateKeyReadRaw(priv.get(), c.alg, c.set), 0);  // no PSE yet
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  // The path survives the refused read, so adding the PSE is enough for the second attempt.
  ASSERT_EQ(HVX_PrivateKeySetPSE(priv.get(), pse_.get()), 1);
  ASSERT_EQ(HVX_PrivateKeyReadRaw(priv.get(), c.alg, c.set), 1);
  // The key is in memory by now, and the remaining checks do not need the file.
  std::remove(path.c_str());
  EXPECT_EQ(priv->pkey->key->key.ecgost->curve->nid, c.curve_nid);
  EXPECT_EQ(priv->pkey->key->key.ecgost->hash_nid, c.hash_nid);
  EXPECT_EQ(priv->pkey->bits, 8 * c.bytes);
  EXPECT_EQ(HVX_PrivateKeyGetParameters(priv.get()), c.set);
  test::KeyH pub(HVX_KeyPairGetPublicKey(k.get()));
  EXPECT_EQ(HVX_IsKeyPair(priv.get(), pub.get()), 1);
  EXPECT_TRUE(test::signs(priv->pkey->key));
}

// One row for each algorithm id that the generation table accepts.
INSTANTIATE_TEST_SUITE_P(Table, HvxPkeyRaw,
                         ::testing::Values(RawCase{"cp_a", 0x40002, 12, 283, 275, 32},
                                           RawCase{"tc26_256a", 0x40003, 17, 419, 391, 32},
                                           RawCase{"tc26_512c", 0x40004, 44, 420, 392, 64}),
                         [](const ::testing::TestParamInfo<RawCase>& i) { return std::string(i.param.name); });

TEST_F(HvxPkey, SplitHandlesShareAndOutliveEachOther) {
  auto k = test::generated(pse_.get(), 0x40003, 12);
  ASSERT_NE(k, nullptr);
  PKEY* rec = k->pkey;
  // The count is taken as a baseline, so the checks compare differences and do not depend on how
  // many references generation leaves.
  const int refs = rec->references;
  test::KeyH priv(HVX_KeyPairGetPrivateKey(k.get()));
  test::KeyH pub(HVX_KeyPairGetPublicKey(k.get()));
  ASSERT_NE(priv, nullptr);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(priv->pkey, rec);
  EXPECT_EQ(pub->pkey, rec);
  EXPECT_EQ(rec->references, refs + 2);
  EXPECT_EQ(priv->pse, k->pse);
  EXPECT_EQ(pub->pse, nullptr);
  // release() gives up ownership first, so the handle is not freed a second time. rec stays valid
  // afterwards because the two split handles still hold references to it.
  ASSERT_EQ(HVX_KeyPairFree(k.release()), 1);
  EXPECT_EQ(rec->references, refs + 1);
  EXPECT_EQ(HVX_IsKeyPair(priv.get(), pub.get()), 1);
  EXPECT_TRUE(test::signs(priv->pkey->key));

  // Another type is no pair; a public handle holds no private part.
  auto other = test::generated(pse_.get(), 0x40002, 12);
  test::KeyH opub(HVX_KeyPairGetPublicKey(other.get()));
  EXPECT_EQ(HVX_IsKeyPair(priv.get(), opub.get()), 0);
  test::KeyH empty(HVX_PublicKeyNew());
  ERR_set_last_error(0);
  int len = 100;
  // The handle is both empty and of the public kind. BAD_ARGUMENT instead of BAD_STATE shows that
  // the kind is judged before the missing key.
  EXPECT_EQ(HVX_PrivateKeyGetEncoded(empty.get(), nullptr, &len, 1), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  test::KeyH again(HVX_PrivateKeyGetPublicKey(priv.get()));
  EXPECT_EQ(again->pkey, rec);
}

// The engine's PKCS#8 keys read through the handle: encoding 3 is the
// engine's SubjectPublicKeyInfo, encoding 2 the X and Y it carries (little-
// endian there); the public handle reads both back.
TEST_F(HvxPkey, EngineKeysGiveTheEnginesEncodings) {
  int rows = 0;
  for (const auto& f : test::fixture_lines("pkcs8_engine.txt")) {
    // The size is tested first, so f[0] exists when its first character is looked at.
    if (f.size() != 5 || f[0][0] == '#') continue;
    SCOPED_TRACE(f[0] + " " + f[1]);
    const Bytes p8 = test::unhex(f[3]), spki = test::unhex(f[4]);
    test::KeyH k(HVX_PrivateKeyNew());
    ASSERT_EQ(HVX_PrivateKeySetEncoded(k.get(), p8.data(), static_cast<int>(p8.size())), 1);
    EXPECT_EQ(HVX_PrivateKeyRead(k.get()), 0);  // the PSE comes first
    ASSERT_EQ(HVX_PrivateKeySetPSE(k.get(), pse_.get()), 1);
    ERR_clear_error();
    const int rd = HVX_PrivateKeyRead(k.get());
    ASSERT_EQ(rd, 1);
    EXPECT_EQ(test::encoded(k.get(), 3), spki);
    const size_t n = f[0] == "gost2012_512" ? 64 : 32;
    Bytes xy(spki.end() - static_cast<long>(2 * n), spki.end());
    Bytes want{0x04};
    // Reversing the whole tail turns both coordinates big-endian but also swaps them, so X is
    // taken from offset n and Y from the start. With n = 2, x0 x1 y0 y1 reversed is y1 y0 x1 x0,
    // and the result is 04 x1 x0 y1 y0.
    want.insert(want.end(), xy.rbegin() + static_cast<long>(n), xy.rend());
    want.insert(want.end(), xy.rbegin(), xy.rbegin() + static_cast<long>(n));
    EXPECT_EQ(test::encoded(k.get(), 2), want);

    test::KeyH pub(HVX_PublicKeyNew());
    ASSERT_EQ(HVX_PublicKeySetEncoded(pub.get(), spki.data(), static_cast<int>(spki.size())), 1);
    ASSERT_EQ(HVX_PublicKeyRead(pub.get()), 1);
    EXPECT_EQ(test::encoded(pub.get(), 3), spki);
    EXPECT_EQ(test::encoded(pub.get(), 2), want);
    EXPECT_EQ(HVX_IsKeyPair(k.get(), pub.get()), 1);
    EXPECT_EQ(HVX_PublicKeyGetAlgorithm(pub.get()), HVX_PrivateKeyGetAlgorithm(k.get()));
    rows++;
  }
  // Skipped lines pass silently, so without this floor an empty or misformatted fixture would let
  // the test succeed having checked nothing.
  EXPECT_GE(rows, 10);
  ERR_clear_error();
  test::KeyH bad(HVX_PublicKeyNew());
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  ASSERT_EQ(HVX_PublicKeySetEncoded(bad.get(), junk, sizeof junk), 1);
  EXPECT_EQ(HVX_PublicKeyRead(bad.get()), 0);
  EXPECT_EQ(bad->pkey, nullptr);
}

int g_rand_cb_calls = 0;
int rand_cb(int, int, int, void*) { return ++g_rand_cb_calls; }
// The test uses this function for its address, to tell whether it is still the installed callback.
int entropy_cb(RAND_ENTROPY*, int, RAND_KEY_CB, void*, RAND_ENTROPY_UPDATE) { return 0; }

TEST_F(HvxPkey, PseRandCallbackReinstallsBuiltInGathering) {
  // The gathering callback is shared beyond this handle, so it is put back below. The checks in
  // between use EXPECT, which carries on after a failure and so reaches the restore.
  const RAND_ENTROPY_CB saved = RAND_get_entropy_gathering_cb();
  RAND_set_entropy_gathering_cb(entropy_cb);
  int ud = 0;
  EXPECT_EQ(HVX_PSESetRandCallback(pse_.get(), nullptr, &ud), 1);
  EXPECT_EQ(RAND_get_entropy_gathering_cb(), entropy_cb);  // no callback: left alone
  EXPECT_EQ(HVX_PSESetRandCallback(pse_.get(), rand_cb, &ud), 1);
  EXPECT_NE(RAND_get_entropy_gathering_cb(), entropy_cb);
  EXPECT_EQ(pse_->rand_cb, rand_cb);
  EXPECT_EQ(pse_->rand_user_data, &ud);
  RAND_set_entropy_gathering_cb(saved);

  ASSERT_EQ(HVX_PSESetPath(pse_.get(), "/tmp/some/pse"), 1);
  ASSERT_NE(pse_->location, nullptr);
  // rfind with position 0 tests for a prefix, so the stored location may continue after the given
  // path.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pse_->location->data)).rfind("/tmp/some/pse", 0), 0u);
  // Releasing empties the fixture's pointer, so its destructor does not free the handle again.
  EXPECT_EQ(HVX_PSEFree(pse_.release()), 1);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// Encoding 0 is the PSE-sealed key file: it reads back under the PSE, with a
// password when one was set, and is refused without the PSE.
TEST_F(HvxPkey, KeyFileFormReadsBackUnderThePse) {
  auto k = test::generated(pse_.get(), 0x40003, 17);
  ASSERT_NE(k, nullptr);
  const unsigned char pw[] = "secret";
  // The length 6 leaves out the terminating NUL of the literal; sizeof pw would be 7. The same
  // length has to be given when reading back.
  ASSERT_EQ(HVX_PrivateKeySetPassword(k.get(), pw, 6), 1);
  const Bytes file = test::encoded(k.get(), 0);
  ASSERT_FALSE(file.empty());
  test::KeyH r(HVX_PrivateKeyNew());
  ASSERT_EQ(HVX_PrivateKeySetEncoded(r.get(), file.data(), static_cast<int>(file.size())), 1);
  ASSERT_EQ(HVX_PrivateKeySetPSE(r.get(), pse_.get()), 1);
  EXPECT_EQ(HVX_PrivateKeyRead(r.get()), 0);  // no password
  // The encoded bytes and the PSE are still set after the failed read, so the password is all that
  // is added before trying again.
  ASSERT_EQ(HVX_PrivateKeySetPassword(r.get(), pw, 6), 1);
  ASSERT_EQ(HVX_PrivateKeyRead(r.get()), 1);
  test::KeyH pub(HVX_KeyPairGetPublicKey(k.get()));
  EXPECT_EQ(HVX_IsKeyPair(r.get(), pub.get()), 1);
  EXPECT_TRUE(test::signs(r->pkey->key));
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
