// KDF_TREE against RFC 7836 and the engine's HMAC-Streebog-256; the GOST
// 28147-89 key wraps against libgcrypt's ECB and IMIT under the same working
// key; VKO GOST R 34.10-94 against python3 pow and the engine's GOST R 34.11-94.
#include "publickey/gost_wrap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef VORNA_HAVE_GCRYPT
#include <gcrypt.h>
#endif

#include "core/mask_bn.hpp"
#include "publickey/gosts.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::unhex;

// Key, label and seed of the RFC 7836 examples, shared by the tests against the RFC and against
// the engine.
const Bytes kKey = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kLabel = unhex("26bdb878");
const Bytes kSeed = unhex("af21434145656378");

// An omitted part is passed as a null pointer with its length still 4 or 8, so the function must
// go by the pointer and ignore the length.
std::string kdf(int out_len, int R, bool with_label = true, bool with_seed = true) {
  Bytes out(static_cast<size_t>(out_len));
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(EVP_tc26_gost3411_2012_256(), kKey.data(), 32,
                                        with_label ? kLabel.data() : nullptr, 4, with_seed ? kSeed.data() : nullptr,
                                        8, out.data(), out_len, R),
            1);
  return hex(out);
}

// HMAC-Streebog-256 of the bytes by the engine's openssl dgst.
std::string engine_hmac(const Bytes& key, const Bytes& data) {
  // mkstemp overwrites the six X characters in place, so the path has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/vorna_kdf_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // The data goes through a file and the key through the command line in hex. With -r, openssl
  // prints the digest, a space and the file name, hence the cut at the first space below.
  std::string out = test::run_text("openssl dgst -engine gost -md_gost12_256 -mac hmac -macopt hexkey:" + hex(key) +
                                   " -r " + path + " 2>/dev/null");
  ::unlink(path);
  return out.substr(0, out.find(' '));
}

// The KDF_TREE input of block i: [i]_R || label || 00 || seed || [L].
Bytes block_input(uint32_t i, int R, const Bytes& label, const Bytes& seed, const Bytes& L) {
  Bytes d;
  // Writes the low R bytes of the counter, highest first: i = 257 with R = 2 gives 01 01.
  for (int j = R - 1; j >= 0; j--) d.push_back(static_cast<unsigned char>(i >> (8 * j)));
  d.insert(d.end(), label.begin(), label.end());
  d.push_back(0);
  d.insert(d.end(), seed.begin(), seed.end());
  d.insert(d.end(), L.begin(), L.end());
  return d;
}

TEST(KdfTree, Rfc7836Vectors) {
  // RFC 7836 section 4.4 (KDF_GOSTR3411_2012_256) and 4.5 (KDF_TREE, 512 bits).
  EXPECT_EQ(kdf(32, 1), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  // 64 bytes take two blocks, so this also covers the step of the counter from 1 to 2.
  EXPECT_EQ(kdf(64, 1),
            "22b6837845c6bef65ea71672b265831086d3c76aebe6dae91cad51d83f79d16b"
            "074c9330599d7f8d712fca54392f4ddde93751206b3584c8f43f9e6dc51531f9");
}

TEST(KdfTree, CountersLengthsAndOmittedPartsAgainstEngine) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  struct Row {
    int out_len, R;
    bool label, seed;
    Bytes L;
  };
  // L is the output length in bits, big-endian without leading zero bytes: 40 bytes are 320 bits
  // (0140), 16 are 128 (80), 8200 are 65600 (010040). Each row must keep L in step with out_len.
  const Row rows[] = {
      {40, 1, true, true, unhex("0140")},    // K(1) and 8 bytes of K(2)
      {64, 2, true, true, unhex("0200")},    // counters 00 01, 00 02
      {32, 4, true, true, unhex("0100")},    // counter 00 00 00 01
      {16, 3, false, true, unhex("80")},     // one-byte [L], no label
      {32, 1, true, false, unhex("0100")},   // no seed
      {8200, 2, true, true, unhex("010040")} // three-byte [L], 257 blocks
  };
  for (const Row& r : rows) {
    // Identifies the row in a failure message: 40 bytes with R = 1 shows as 4001.
    SCOPED_TRACE(r.out_len * 100 + r.R);
    std::string want;
    const Bytes label = r.label ? kLabel : Bytes{};
    const Bytes seed = r.seed ? kSeed : Bytes{};
    // Sizes here count hex digits, two per byte, so each block adds 64 and the loop ends once 2 *
    // out_len digits are there.
    for (uint32_t i = 1; static_cast<int>(want.size()) < 2 * r.out_len; i++) {
      // Only the first and the last two blocks of the long row go to the peer.
      const uint32_t blocks = static_cast<uint32_t>((r.out_len + 31) / 32);
      // For 257 blocks this leaves 1, 2, 256 and 257 to the peer and skips 3 to 255. The last two
      // have the counters 01 00 and 01 01, where the high byte comes into use. Skipped blocks get
      // 64 question marks so that later ones keep their position.
      if (blocks > 4 && i > 2 && i + 2 <= blocks) {
        want += std::string(64, '?');
        continue;
      }
      want += engine_hmac(kKey, block_input(i, r.R, label, seed, r.L));
    }
    // The last block may be used in part: for 40 bytes, two blocks give 128 digits and 80 remain.
    want.resize(static_cast<size_t>(2 * r.out_len));
    std::string got = kdf(r.out_len, r.R, r.label, r.seed);
    // Masks the same positions in the result, so the comparison covers just the blocks the peer
    // computed.
    for (size_t k = 0; k < want.size(); k++)
      if (want[k] == '?') got[k] = '?';
    EXPECT_EQ(got, want);
  }
}

// The digest, the key and the output buffer are required, and R must lie in 1 to 4; 0 and 5 are
// the nearest values outside. Label and seed are null in these calls too, but the test above shows
// that either may be omitted, so they are not the cause. The queue is read once, after five calls,
// and must hold one equal entry for each.
TEST(KdfTree, RefusedArguments) {
  unsigned char out[32];
  const EVP_MD* md = EVP_tc26_gost3411_2012_256();
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(nullptr, kKey.data(), 32, nullptr, 0, nullptr, 0, out, 32, 1), 0);
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(md, nullptr, 32, nullptr, 0, nullptr, 0, out, 32, 1), 0);
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(md, kKey.data(), 32, nullptr, 0, nullptr, 0, nullptr, 32, 1), 0);
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(md, kKey.data(), 32, nullptr, 0, nullptr, 0, out, 32, 0), 0);
  EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(md, kKey.data(), 32, nullptr, 0, nullptr, 0, out, 32, 5), 0);
  EXPECT_EQ(codes(), std::vector<Code>(5, Code{33, 114, 12}));
}

// ---- the GOST 28147-89 wraps ----

const Bytes kKek = unhex("8f5e4a9d2b1c7a0e6d3f58c2b1a09e7d4c3b2a1908f7e6d5c4b3a29180706050");
// 32 bytes, that is four cipher blocks of 8, with no repeated block, so blocks in the wrong order
// would show in the ECB comparison.
const Bytes kCek = unhex("0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0");
const Bytes kUkm = unhex("1122334455667788");

using WrapFn = int (*)(const unsigned char*, const unsigned char*, const unsigned char*, unsigned char*,
                       unsigned char*, const unsigned char*);
using UnwrapFn = int (*)(const unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*,
                         unsigned char*, const unsigned char*);

// Lets one test body drive the three wrap pairs. The argument orders differ: wrap takes the CEK,
// then the KEK, while unwrap starts with the KEK and writes the CEK to its fifth argument. As
// these are all byte pointers, the compiler will not notice a mix-up.
struct Mode {
  const char* name;
  int mode;
  WrapFn wrap;
  UnwrapFn unwrap;
};
const Mode kModes[] = {{"Simple", 0, CP_GOST_wrap_simple, CP_GOST_unwrap_simple},
                       {"CryptoPro", 1, CP_GOST_wrap, CP_GOST_unwrap},
                       {"Tc26", 2, TC26_GOST_wrap, TC26_GOST_unwrap}};

// K' as the peer side derives it: mode 0 the KEK reversed, mode 1 the
// diversification (checked on its own in the symmetric tests), mode 2
// KDF_TREE (checked above against RFC 7836).
Bytes working_key(int mode, const Bytes& kek, const Bytes& ukm) {
  // A mode outside 0 to 2 would return 32 zero bytes, so a new entry in kModes needs its own
  // branch here.
  Bytes k(32);
  if (mode == 0) std::reverse_copy(kek.begin(), kek.end(), k.begin());
  // The diversification depends on the S-box as well. It is fixed to set A here, so the wrap under
  // test has to run with set A too.
  if (mode == 1) {
    EXPECT_NE(CP_GOSTE_key_diversify(ukm.data(), kek.data(), k.data(), CP_GOSTE_get_sbox_A()), nullptr);
  }
  // The UKM takes the place of the seed, and 32 bytes with a one-byte counter need just one
  // KDF_TREE block.
  if (mode == 2) {
    const Bytes label = unhex("26bdb878");
    EXPECT_EQ(KDF_TREE_GOSTR3411_2012_256(EVP_tc26_gost3411_2012_256(), kek.data(), 32, label.data(), 4, ukm.data(),
                                          8, k.data(), 32, 1),
              1);
  }
  return k;
}

class GostWrap : public testing::TestWithParam<Mode> {};

// Rebuilds both outputs from their parts: the encrypted CEK is plain ECB under the working key,
// and the MAC is the IMIT under the same key with the UKM as its start value.
TEST_P(GostWrap, AgainstGcryptEcbAndImit) {
#ifndef VORNA_HAVE_GCRYPT
  VORNA_PEER_MISSING("libgcrypt");
#else
  const Mode& m = GetParam();
  unsigned char enc[32], mac[4];
  ASSERT_EQ(m.wrap(kCek.data(), kKek.data(), kUkm.data(), enc, mac, CP_GOSTE_get_sbox_A()), 1);
  const Bytes kp = working_key(m.mode, kKek, kUkm);

  gcry_cipher_hd_t c;
  ASSERT_EQ(gcry_cipher_open(&c, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0u);
  ASSERT_EQ(gcry_cipher_setkey(c, kp.data(), 32), 0u);
  // The OID of CryptoPro parameter set A, the same S-box that was passed to the wrap. The cast is
  // needed because the control call takes a non-const pointer.
  ASSERT_EQ(gcry_cipher_ctl(c, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0), 0u);
  unsigned char want_enc[32];
  ASSERT_EQ(gcry_cipher_encrypt(c, want_enc, 32, kCek.data(), 32), 0u);
  gcry_cipher_close(c);

  gcry_mac_hd_t h;
  ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
  ASSERT_EQ(gcry_mac_setkey(h, kp.data(), 32), 0u);
  ASSERT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0), 0u);
  ASSERT_EQ(gcry_mac_setiv(h, kUkm.data(), 8), 0u);
  // The MAC covers the plain CEK, not its encrypted form, so unwrap can check it only after
  // decrypting.
  ASSERT_EQ(gcry_mac_write(h, kCek.data(), 32), 0u);
  unsigned char want_mac[4];
  size_t n = 4;
  ASSERT_EQ(gcry_mac_read(h, want_mac, &n), 0u);
  gcry_mac_close(h);

  EXPECT_EQ(hex(enc, 32), hex(want_enc, 32));
  EXPECT_EQ(hex(mac, 4), hex(want_mac, 4));
#endif
}

// Uses S-box set B, where the comparison with libgcrypt uses set A. After the round trip, one bit
// of the encrypted key, the MAC or the UKM is flipped in turn, and each change has to be refused
// in all three modes.
TEST_P(GostWrap, RoundTripTamperAndOtherUkm) {
  const Mode& m = GetParam();
  const unsigned char* sbox = CP_GOSTE_get_sbox_B();
  unsigned char enc[32], mac[4], back[32];
  ASSERT_EQ(m.wrap(kCek.data(), kKek.data(), kUkm.data(), enc, mac, sbox), 1);
  ASSERT_EQ(m.unwrap(kKek.data(), enc, mac, kUkm.data(), back, sbox), 1);
  EXPECT_EQ(hex(back, 32), hex(kCek));
  EXPECT_TRUE(codes().empty());

  struct Bad {
    // Index of the byte to alter; -1 leaves that part as it is.
    int enc_byte, mac_byte, ukm_byte;
  };
  for (Bad b : {Bad{5, -1, -1}, Bad{-1, 2, -1}, Bad{-1, -1, 7}}) {
    // Fresh copies for each case, so exactly one input differs from the valid set.
    Bytes e(enc, enc + 32), mc(mac, mac + 4), u = kUkm;
    if (b.enc_byte >= 0) e[static_cast<size_t>(b.enc_byte)] ^= 1;
    if (b.mac_byte >= 0) mc[static_cast<size_t>(b.mac_byte)] ^= 0x80;
    // In mode 0 the working key is just the reversed KEK and does not depend on the UKM. The
    // change is still caught because the UKM also starts the MAC.
    if (b.ukm_byte >= 0) u[static_cast<size_t>(b.ukm_byte)] ^= 1;
    unsigned char out[32];
    // A known pattern, so that any byte written by the failing unwrap becomes visible.
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(m.unwrap(kKek.data(), e.data(), mc.data(), u.data(), out, sbox), 0);
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 128}}));
    // Nothing of the decrypted key reaches the caller.
    EXPECT_EQ(hex(out, 32), std::string(64, 'a'));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GostWrap, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

// The first pair has valid pointers and the unknown mode 3, the second a known mode and one null
// pointer. The last number of each expected entry tells the two causes apart: 16 for the mode, 12
// for the argument.
TEST(GostWrapMode, UnknownModeAndMissingArguments) {
  unsigned char enc[32], mac[4], out[32];
  EXPECT_EQ(_CP_GOST_wrap(kCek.data(), kKek.data(), kUkm.data(), enc, mac, nullptr, 3), 0);
  EXPECT_EQ(_CP_GOST_unwrap(kKek.data(), enc, mac, kUkm.data(), out, nullptr, 3), 0);
  EXPECT_EQ(_CP_GOST_wrap(nullptr, kKek.data(), kUkm.data(), enc, mac, nullptr, 0), 0);
  EXPECT_EQ(_CP_GOST_unwrap(kKek.data(), enc, mac, nullptr, out, nullptr, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 16}, {33, 115, 16}, {33, 114, 12}, {33, 115, 12}}));
}

// ---- VKO GOST R 34.10-94 ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype([](EVP_PKEY* k) { EVP_PKEY_free(k); })>;

// A key of the CryptoPro set with the given private value (hex), its public
// value computed.
PkeyPtr gosts_key(int nid, const char* x_hex) {
  // g is a raw pointer until EVP_PKEY_assign hands it to the key, so each early return has to free
  // it; GOSTS_free accepts null. The parameters are loaded first because the public value is
  // computed from them.
  GOSTS* g = GOSTS_new();
  if (g == nullptr || !CP_R3410_nid2params(g, nid)) {
    GOSTS_free(g);
    return nullptr;
  }
  g->x = test::bn_hex(x_hex);
  if (g->x == nullptr || !BN_mask(g->x) || !R3410_generate_pubkey(g)) {
    GOSTS_free(g);
    return nullptr;
  }
  PkeyPtr k(EVP_PKEY_new());
  // From here k owns g; the tests reach it as key.gosts and must not free it.
  EVP_PKEY_assign(k.get(), 177, g);
  return k;
}

// GOST R 34.11-94 (CryptoPro set) of the bytes by the engine, in RFC 5831's
// printed order.
std::string engine_gost94(const Bytes& data) {
  char path[] = "/tmp/vorna_vko94_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  std::string out = test::run_text(std::string("openssl dgst -engine gost -md_gost94 -r ") + path + " 2>/dev/null");
  ::unlink(path);
  return out.substr(0, out.find(' '));
}

constexpr const char* kXa = "1D3F5A7C9E0B2D4F6A8C0E1F3A5C7E9B2D4F6081A3C5E7092B4D6F8193A5C7E9";
constexpr const char* kXb = "0A1B2C3D4E5F60718293A4B5C6D7E8F90123456789ABCDEF0FEDCBA987654321";

TEST(Vko94, AgainstPythonPowAndEngineHash) {
  if (!test::have_python()) VORNA_PEER_MISSING("python3");
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // Both keys must come from one parameter set; RefusedKeys shows that a mixed pair is rejected.
  PkeyPtr a = gosts_key(NID_CryptoPro_GostR3410_94_XchA_ParamSet, kXa);
  PkeyPtr b = gosts_key(NID_CryptoPro_GostR3410_94_XchA_ParamSet, kXb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char kab[32], kba[32];
  ASSERT_EQ(CP_GOST_VKO(a.get(), b.get(), ukm, kab), 1);
  std::memset(ukm, 0x55, sizeof ukm);  // the UKM takes no part
  ASSERT_EQ(CP_GOST_VKO(b.get(), a.get(), ukm, kba), 1);
  // Each side combines its own private value with the other's public one, so equal results show
  // that the agreement is symmetric.
  EXPECT_EQ(hex(kab, 32), hex(kba, 32));

  // K = y_b^x_a mod p by python3, 128 bytes little-endian.
  const std::string K = test::python_hex("pow(0x" + test::hex_of(b->key.gosts->y) + ", 0x" + kXa + ", 0x" +
                                         test::hex_of(a->key.gosts->p) + ")");
  // A hex number carries no leading zeros, so K is padded to 256 digits. Without that, a small K
  // would give fewer than 128 bytes and another digest.
  Bytes k_be = unhex(std::string(256 - K.size(), '0') + K);
  ASSERT_EQ(k_be.size(), 128u);
  Bytes k_le(k_be.rbegin(), k_be.rend());
  // The engine prints the digest in RFC 5831 order; the KEK holds the digest
  // bytes as our hash writes them, which is that order reversed.
  const Bytes printed = unhex(engine_gost94(k_le));
  // If the engine fails, the digest text is empty, and the test stops here instead of comparing
  // nothing.
  ASSERT_EQ(printed.size(), 32u);
  EXPECT_EQ(hex(kab, 32), hex(Bytes(printed.rbegin(), printed.rend())));
}

TEST(Vko94, RefusedKeys) {
  PkeyPtr a = gosts_key(NID_CryptoPro_GostR3410_94_XchA_ParamSet, kXa);
  PkeyPtr b = gosts_key(NID_CryptoPro_GostR3410_94_XchB_ParamSet, kXb);
  PkeyPtr c = gosts_key(NID_CryptoPro_GostR3410_94_XchA_ParamSet, kXb);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  unsigned char ukm[8] = {0}, out[32];
  EXPECT_EQ(CP_GOST_VKO(a.get(), b.get(), ukm, out), 0);   // other parameter set
  EXPECT_EQ(CP_GOST_VKO(a.get(), nullptr, ukm, out), 0);
  EXPECT_EQ(CP_GOST_VKO(a.get(), c.get(), nullptr, out), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 122}, {33, 115, 122}, {33, 115, 122}}));

  // Same NIDs but another modulus.
  GOSTS* cg = c->key.gosts;
  // Replaces just q, by a copy of the one from the other set, while p and a still match those of
  // key a. Agreement on p alone is therefore not enough to be accepted.
  BIGNUM* q2 = test::bn_hex(test::hex_of(b->key.gosts->q));
  std::swap(cg->q, q2);
  EXPECT_EQ(CP_GOST_VKO(a.get(), c.get(), ukm, out), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 122}}));
  // The original has to go back before the free: q2 then holds the copy, and c keeps the value it
  // will free itself.
  std::swap(cg->q, q2);
  BN_clear_free(q2);

  // A modulus above 1024 bits is refused before the shared value is formed.
  {
    const std::string big = "1" + std::string(270, '0') + "F";  // 1085 bits
    BIGNUM* pa = test::bn_hex(big);
    BIGNUM* pc = test::bn_hex(big);
    // Both keys get the same large p, so a comparison of the two sets cannot be what refuses them.
    // They are separate objects because each key owns its own p.
    std::swap(a->key.gosts->p, pa);
    std::swap(cg->p, pc);
    EXPECT_EQ(CP_GOST_VKO(a.get(), c.get(), ukm, out), 0);
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 122}}));
    std::swap(a->key.gosts->p, pa);
    std::swap(cg->p, pc);
    BN_clear_free(pa);
    BN_clear_free(pc);
  }

  // A peer value of 1 (and p - 1) is refused by the validation of the shared value.
  for (const std::string& y : {std::string("1"), test::python_hex("0x" + test::hex_of(cg->p) + " - 1")}) {
    // No result from python just drops the p - 1 case.
    if (y.empty()) continue;
    BIGNUM* v = test::bn_hex(y);
    std::swap(cg->y, v);
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(CP_GOST_VKO(a.get(), c.get(), ukm, out), 0);
    const auto got = codes();
    ASSERT_FALSE(got.empty());
    // Just the last entry is compared, so entries from inner functions may come before it.
    EXPECT_EQ(got.back(), (Code{33, 114, 120}));
    std::swap(cg->y, v);
    BN_clear_free(v);
  }
}

}  // namespace
}  // namespace vorna
