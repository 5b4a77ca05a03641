// The cipher handle against the GOST engine's vectors (tests/data/
// gost89_engine.txt), whole and in pieces, and its refusals.
#include <gtest/gtest.h>

#include <map>

#include "appservices/hvx_sym.hpp"
#include "tests/appservices/hvx_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Cipher;
using test::codes;
using test::hvx_code;
using test::Key;
using test::unhex;

// The engine's parameter sets (CRYPT_PARAMS) as handle S-box ids.
const std::map<std::string, int> kSbox = {{"A", 32}, {"B", 33}, {"C", 34}, {"D", 35}, {"Z", 37}};

// Builds a handle and sets its S-box (control word 0) and meshing (word 2) before initialisation.
// The results of the control calls are not checked here, so a refused id would show up as wrong
// output. A null handle is passed on for the caller to notice.
Cipher make(int mode, int sbox, long mesh) {
  Cipher c(HVX_CipherNew(HVX_ALG_GOST28147, mode));
  if (c != nullptr) {
    HVX_CipherCtrl(c.get(), 0, sbox);
    HVX_CipherCtrl(c.get(), 2, mesh);
  }
  return c;
}

// Runs the data through the handle in pieces of the given sizes (repeated),
// into a separate buffer or in place.
Bytes run(HVX_CIPHER_CTX* c, Bytes data, std::initializer_list<int> pieces, bool in_place) {
  // The data parameter is a copy, so in-place runs change that copy and not the caller's bytes. A
  // failed update returns an empty result, which cannot equal the non-empty data a test expects.
  Bytes out(data.size());
  size_t pos = 0;
  auto it = pieces.begin();
  while (pos < data.size()) {
    // The last piece is cut to what is left: 3000 bytes in pieces {1, 7, 100, 1000} go through two
    // full rounds of 1108, then 1, 7, 100 and 676. In block modes each piece must be a multiple of
    // 8.
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(*it), data.size() - pos));
    if (++it == pieces.end()) it = pieces.begin();
    int outl = -1;
    // A null output pointer asks the handle to write over its input. outl starts at -1, so a
    // length that was not written counts as a failure too.
    if (!HVX_CipherUpdate(c, in_place ? nullptr : out.data() + pos, &outl, data.data() + pos, n) || outl != n)
      return {};
    pos += static_cast<size_t>(n);
  }
  return in_place ? data : out;
}

// One line of the fixture file; the members stand in the order of its columns, on which the braced
// initialiser in vectors() depends.
struct Vector {
  std::string kind, set;
  Bytes key, iv, in, out;
};

// Keeps the lines of the wanted kind whose parameter set has an S-box id in kSbox; lines with
// other sets are skipped without a message, which is why the tests count what they checked.
std::vector<Vector> vectors(const std::string& kind) {
  std::vector<Vector> r;
  for (const auto& f : test::fixture_lines("gost89_engine.txt"))
    if (f[0] == kind && kSbox.count(f[1])) r.push_back({f[0], f[1], unhex(f[2]), unhex(f[3]), unhex(f[4]), unhex(f[5])});
  return r;
}

TEST(HvxCipher, EngineStreamModesWholeAndInPieces) {
  struct Kind {
    const char* name;
    int mode;
  };
  int checked = 0;
  for (Kind k : {Kind{"cfb", HVX_CIPHER_CFB}, Kind{"cnt", HVX_CIPHER_CNT}}) {
    for (const Vector& v : vectors(k.name)) {
      Key key = test::key_of(v.key);
      // In a stream mode the output of a prefix is a prefix of the output, so one long vector
      // serves every length. The lengths lie around the 8-byte block and the 1024-byte meshing
      // step; 3000 passes two such steps, at 1024 and 2048.
      for (size_t len : {1, 7, 8, 1023, 1024, 1025, 3000}) {
        Bytes in(v.in.begin(), v.in.begin() + len), want(v.out.begin(), v.out.begin() + len);
        Cipher e = make(k.mode, kSbox.at(v.set), HVX_MESH_DEFAULT);
        ASSERT_EQ(HVX_CipherInitEncrypt(e.get(), key.get(), v.iv.data()), 1);
        EXPECT_EQ(run(e.get(), in, {static_cast<int>(len)}, false), want) << k.name << v.set << len;
        // Each direction and way of cutting gets a fresh handle, so no position in the stream
        // carries over from the run before.
        Cipher p = make(k.mode, kSbox.at(v.set), HVX_MESH_DEFAULT);
        ASSERT_EQ(HVX_CipherInitEncrypt(p.get(), key.get(), v.iv.data()), 1);
        EXPECT_EQ(run(p.get(), in, {1, 7, 100, 1000}, true), want) << k.name << v.set << len << " in pieces";
        Cipher d = make(k.mode, kSbox.at(v.set), HVX_MESH_DEFAULT);
        ASSERT_EQ(HVX_CipherInitDecrypt(d.get(), key.get(), v.iv.data()), 1);
        EXPECT_EQ(run(d.get(), want, {3, 500}, false), in) << k.name << v.set << len << " decrypt";
        checked++;
      }
      EXPECT_EQ(HVX_SecretKeyGetLength(key.get()), 32);  // cipher keys are not consumed
    }
  }
  // Seven vectors of both kinds times seven lengths, 49 in all. Without the count, a fixture file
  // with no matching lines would pass.
  EXPECT_EQ(checked, 7 * 7);
}

TEST(HvxCipher, EngineBlockModesWithoutMeshing) {
  int checked = 0;
  for (const char* kind : {"ecb", "cbc"}) {
    int mode = std::string(kind) == "ecb" ? HVX_CIPHER_ECB : HVX_CIPHER_CBC;
    for (const Vector& v : vectors(kind)) {
      Key key = test::key_of(v.key);
      Cipher e = make(mode, kSbox.at(v.set), 0);
      // ECB lines may have no IV. The null is passed explicitly because data() of an empty vector
      // need not be null.
      ASSERT_EQ(HVX_CipherInitEncrypt(e.get(), key.get(), v.iv.empty() ? nullptr : v.iv.data()), 1);
      EXPECT_EQ(run(e.get(), v.in, {8, 16}, false), v.out) << kind << v.set;
      Cipher d = make(mode, kSbox.at(v.set), 0);
      ASSERT_EQ(HVX_CipherInitDecrypt(d.get(), key.get(), v.iv.empty() ? nullptr : v.iv.data()), 1);
      EXPECT_EQ(run(d.get(), v.out, {24, 8}, true), v.in) << kind << v.set;
      // Final has nothing left to give, since updates in block modes take whole blocks. Starting
      // at 99 shows that the 0 was really written.
      int outl = 99;
      EXPECT_EQ(HVX_CipherFinal(d.get(), nullptr, &outl), 1);
      EXPECT_EQ(outl, 0);
      checked++;
    }
  }
  EXPECT_EQ(checked, 10);
}

TEST(HvxCipher, EngineMacWholeInPiecesAndCloned) {
  int checked = 0;
  for (const Vector& v : vectors("mac")) {
    Key key = test::key_of(v.key);
    Cipher m = make(HVX_CIPHER_MAC, kSbox.at(v.set), HVX_MESH_DEFAULT);
    ASSERT_EQ(HVX_CipherInitMAC(m.get(), key.get(), nullptr), 1);
    size_t half = v.in.size() / 2;
    ASSERT_EQ(HVX_CipherUpdateMAC(m.get(), v.in.data(), static_cast<int>(half)), 1);
    // The clone is taken in mid-message, and both handles then get the same second half. If they
    // shared state, the second one would have counted that half twice and its MAC would differ.
    Cipher clone(HVX_CipherCloneMAC(m.get()));
    ASSERT_NE(clone, nullptr);
    for (HVX_CIPHER_CTX* c : {m.get(), clone.get()}) {
      // The rest through the data update (its output is not written).
      int outl = 0;
      Bytes rest(v.in.begin() + static_cast<long>(half), v.in.end());
      ASSERT_EQ(HVX_CipherUpdate(c, nullptr, &outl, rest.data(), static_cast<int>(rest.size())), 1);
      EXPECT_EQ(rest, Bytes(v.in.begin() + static_cast<long>(half), v.in.end()));
      unsigned char mac[4];
      int len = 4;
      ASSERT_EQ(HVX_CipherFinalMAC(c, mac, &len), 1);
      EXPECT_EQ(len, 4);
      EXPECT_EQ(Bytes(mac, mac + 4), v.out) << v.set << " " << v.in.size();
    }
    checked++;
  }
  EXPECT_EQ(checked, 14);
}

// Key meshing in ECB and CBC against a model made of the plain modes and
// CP_GOSTE_key_mesh every 1024 bytes (the register re-encrypted too).
Bytes model(int mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
  GOSTE* g = GOSTE_new();
  // The handle's mode number goes straight into the low bits of the engine's mode word, so the
  // model relies on the two numberings agreeing for ECB and CBC.
  uint32_t word = static_cast<uint32_t>(mode) | GOSTE_MODE_MESH | GOSTE_MODE_MESH_IV;
  Bytes out(in.size());
  if (g == nullptr || !GOSTE_init(g, word, 1, key.data(), iv.empty() ? nullptr : iv.data(), 32)) return {};
  GOSTE_MODE_OP op = mode == HVX_CIPHER_ECB ? _GOSTE_simple_subst_update : _GOSTE_cbc_update;
  // The plain update functions do not mesh, so the step is made by hand between chunks: none
  // before the first and none after the last. For 3000 bytes the chunks are 1024, 1024 and 952,
  // with two steps.
  for (size_t pos = 0; pos < in.size(); pos += 1024) {
    if (pos > 0 && !CP_GOSTE_key_mesh(g)) return {};
    int n = static_cast<int>(std::min<size_t>(1024, in.size() - pos));
    Bytes chunk(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos) + n);
    if (op(g, chunk.data(), out.data() + pos, n) != n) return {};
  }
  GOSTE_free(g);
  return out;
}

TEST(HvxCipher, MeshingInBlockModesFollowsTheModel) {
  Bytes key = test::lcg_message(32), iv = test::lcg_message(8), in = test::lcg_message(3000 - 3000 % 8);
  for (int mode : {HVX_CIPHER_ECB, HVX_CIPHER_CBC}) {
    Key k = test::key_of(key);
    Cipher c = make(mode, 32, HVX_MESH_DEFAULT);
    ASSERT_EQ(HVX_CipherInitEncrypt(c.get(), k.get(), iv.data()), 1);
    // The pieces come out as 8, 1016 and 1976: the second ends exactly on the 1024 boundary, and
    // the third crosses 2048 inside a single update.
    Bytes got = run(c.get(), in, {8, 1016, 2048}, false);
    EXPECT_EQ(got, model(mode, key, iv, in)) << mode;
    Cipher plain = make(mode, 32, 0);
    ASSERT_EQ(HVX_CipherInitEncrypt(plain.get(), k.get(), iv.data()), 1);
    Bytes unmeshed = run(plain.get(), in, {2992}, false);
    // Meshing first takes effect after 1024 bytes, so both runs agree up to there and differ
    // afterwards. This shows that the match with the model is not one of two unmeshed runs.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 1024), Bytes(unmeshed.begin(), unmeshed.begin() + 1024));
    EXPECT_NE(Bytes(got.begin() + 1024, got.end()), Bytes(unmeshed.begin() + 1024, unmeshed.end()));
  }
}

TEST(HvxCipher, LifetimeLimitWithoutMeshing) {
  Key k = test::key_of(test::lcg_message(32));
  // 4 MiB is 4194304 bytes; big is 8 short of it, and tail is exactly the rest.
  Bytes iv(8, 1), big((4u << 20) - 8, 0), tail(8, 0);
  Cipher c = make(HVX_CIPHER_CNT, 32, 0);
  ASSERT_EQ(HVX_CipherInitEncrypt(c.get(), k.get(), iv.data()), 1);
  int outl = 0;
  ASSERT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, big.data(), static_cast<int>(big.size())), 1);
  // A new initialisation keeps the count.
  ASSERT_EQ(HVX_CipherInitEncrypt(c.get(), k.get(), iv.data()), 1);
  codes();
  Bytes nine(9, 0);
  // Nine bytes would pass the limit by one, so the whole update is refused and not cut to eight.
  // The refused bytes are not counted either, or the 8-byte update below could not succeed.
  EXPECT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, nine.data(), 9), 0);
  EXPECT_EQ(nine, Bytes(9, 0));  // not processed
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_CIPHER_NEW, ERR_R_INVALID_PARAMETER)});
  ASSERT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, tail.data(), 8), 1);  // exactly 4 MiB
  EXPECT_NE(tail, Bytes(8, 0));
  unsigned char one = 0;
  EXPECT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, &one, 1), 0);
  // With the limit used up, an empty update is still accepted.
  EXPECT_EQ(HVX_CipherUpdate(c.get(), nullptr, &outl, &one, 0), 1);
  codes();
  // With the default meshing there is no limit.
  Cipher m = make(HVX_CIPHER_CNT, 32, HVX_MESH_DEFAULT);
  ASSERT_EQ(HVX_CipherInitEncrypt(m.get(), k.get(), iv.data()), 1);
  // Two rounds come to 8 MiB less 16 bytes, well past the limit of the unmeshed handle.
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(HVX_CipherUpdate(m.get(), nullptr, &outl, big.data(), static_cast<int>(big.size())), 1);
}

TEST(HvxCipher, Refusals) {
  EXPECT_EQ(HVX_CipherNew(HVX_ALG_GOST28147, 5), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_MODE);
  EXPECT_EQ(HVX_CipherNew(0x10002, 0), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  codes();

  Key k = test::key_of(test::lcg_message(32));
  Key short_key = test::key_of(test::lcg_message(31));
  Bytes iv(8, 0), data(16, 0);
  Cipher cbc = make(HVX_CIPHER_CBC, 32, 0);
  // CBC needs an IV, while ECB below is initialised without one. The key must be 32 bytes, so one
  // of 31 is refused. The update after these failures shows that a refused initialisation leaves
  // the handle uninitialised.
  EXPECT_EQ(HVX_CipherInitEncrypt(cbc.get(), k.get(), nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(HVX_CipherInit(cbc.get(), k.get(), iv.data(), 2), 0);
  EXPECT_EQ(HVX_CipherInitEncrypt(cbc.get(), short_key.get(), iv.data()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  int outl = 0;
  EXPECT_EQ(HVX_CipherUpdate(cbc.get(), nullptr, &outl, data.data(), 16), 0);  // not initialised
  codes();

  Cipher ecb = make(HVX_CIPHER_ECB, 32, 0);
  ASSERT_EQ(HVX_CipherInitEncrypt(ecb.get(), k.get(), nullptr), 1);
  // Twelve bytes are not a whole number of 8-byte blocks, which ECB refuses and CFB accepts
  // further down. The MAC calls that follow are refused as a bad state, because the handle was
  // created for another mode.
  EXPECT_EQ(HVX_CipherUpdate(ecb.get(), nullptr, &outl, data.data(), 12), 0);
  EXPECT_EQ(HVX_CipherUpdate(ecb.get(), nullptr, nullptr, data.data(), 8), 0);
  EXPECT_EQ(HVX_CipherUpdate(ecb.get(), nullptr, &outl, nullptr, 8), 0);
  EXPECT_EQ(HVX_CipherUpdateMAC(ecb.get(), data.data(), 8), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  EXPECT_EQ(HVX_CipherInitMAC(ecb.get(), k.get(), nullptr), 0);
  EXPECT_EQ(HVX_CipherCloneMAC(ecb.get()), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  codes();

  Cipher cfb = make(HVX_CIPHER_CFB, 32, HVX_MESH_DEFAULT);
  ASSERT_EQ(HVX_CipherInitEncrypt(cfb.get(), k.get(), iv.data()), 1);
  EXPECT_EQ(HVX_CipherUpdate(cfb.get(), nullptr, &outl, data.data(), 12), 1);
  EXPECT_EQ(outl, 12);

  // Control words.
  ERR_set_last_error(LAST_ERROR_FILE_WRITE);  // a marker that must survive
  // A refused meshing value returns -1 but leaves the last error alone, unlike a refused S-box id,
  // which sets it. Word 3 reads the meshing back and shows the old value still in force; word 1
  // does the same for the S-box.
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 2, 0x100), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_FILE_WRITE);
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 3, 0), HVX_MESH_DEFAULT);
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 0, 31), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 0, 41), 41);
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 1, 0), 41);
  EXPECT_EQ(HVX_CipherCtrl(cfb.get(), 4, 0), -1);
  codes();

  // MAC: a final into fewer than 4 bytes reports the length needed.
  Cipher mac = make(HVX_CIPHER_MAC, 32, HVX_MESH_DEFAULT);
  ASSERT_EQ(HVX_CipherInitMAC(mac.get(), k.get(), nullptr), 1);
  ASSERT_EQ(HVX_CipherUpdateMAC(mac.get(), data.data(), 16), 1);
  unsigned char m[4];
  int len = 3;
  // The length is the room in the buffer on entry and the length needed on return, so 3 becomes 4.
  // None of the three refused finals uses up the MAC state: the fourth call, with enough room,
  // still succeeds.
  EXPECT_EQ(HVX_CipherFinal(mac.get(), m, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_CIPHER_FINAL, ERR_R_INVALID_PARAMETER)});
  EXPECT_EQ(HVX_CipherFinal(mac.get(), nullptr, &len), 0);
  EXPECT_EQ(HVX_CipherFinal(mac.get(), m, nullptr), 0);
  EXPECT_EQ(HVX_CipherFinal(mac.get(), m, &len), 1);
  EXPECT_EQ(len, 4);
  codes();

  // Lengths of each mode.
  struct L {
    int mode, block, mac;
  };
  // Modes 0 and 4 report a block of 8 bytes and the others 1, matching the piece sizes they
  // accept. Mode 3 alone has a MAC length, and the IV length is 8 for each mode.
  for (L l : {L{0, 8, 0}, L{1, 1, 0}, L{2, 1, 0}, L{3, 1, 4}, L{4, 8, 0}}) {
    Cipher c = make(l.mode, 32, 0);
    EXPECT_EQ(HVX_CipherGetMode(c.get()), l.mode);
    EXPECT_EQ(HVX_CipherGetKeyLength(c.get()), 32);
    EXPECT_EQ(HVX_CipherGetBlockLength(c.get()), l.block);
    EXPECT_EQ(HVX_CipherGetIVLength(c.get()), 8);
    EXPECT_EQ(HVX_CipherGetMACLength(c.get()), l.mac);
  }
}

}  // namespace
}  // namespace vorna
