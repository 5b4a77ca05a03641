// The token's GOST results against the openssl command with the GOST engine,
// for each key kind and curve: signatures, key agreement, key unwrap,
// imported keys and hashes.
#include <algorithm>
#include <regex>

#include "vtoken_client.hpp"

namespace vtoken_test {
namespace {

// Tests call this in their own bodies before any work with keys or hashes. The fixture's SetUp
// does not look for the engine, so a new test here needs the same first line.
bool engine_here() { return vorna::test::have_gost_engine(); }

// The trailing space is part of the command prefix: callers append the operation's flags straight
// after it.
const std::string kEng = "openssl pkeyutl -engine gost ";

// Runs its tests once for each key case. SetUp logs in on the session s first, because the tests
// create and use private keys; a fatal failure there keeps the test body from running. tag()
// prefixes the file names with the case's name, which gtest requires to be unique, so the cases'
// files do not collide.
class VtokenEngine : public VtokenTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  void SetUp() override {
    VtokenTest::SetUp();
    ASSERT_EQ(login(s), CKR_OK);
  }
  std::string tag() const { return GetParam().name; }

  // A key of the engine's, on the case's curve, in <name>.pem; its public
  // point in the token's form.
  Bytes engine_key(const std::string& name) {
    const KeyCase& c = GetParam();
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed
    // command is recorded and the code goes on to the size check below.
    EXPECT_EQ(run("openssl genpkey -engine gost -algorithm " + std::string(c.alg) + " -pkeyopt paramset:" + c.oid +
                  " -out " + name + ".pem"),
              0);
    EXPECT_EQ(run("openssl pkey -engine gost -in " + name + ".pem -pubout -outform DER -out " + name + ".pub"), 0);
    Bytes spki = read_file(name + ".pub");
    // A DER public key ends with the point itself, so the last 2 * half bytes are X then Y: 64
    // bytes when half is 32, 128 when it is 64. A file too short for that, as after a failed
    // openssl run, gives an empty result instead of an iterator before the start of the buffer.
    if (spki.size() < 2 * c.half) return {};
    return Bytes(spki.end() - static_cast<long>(2 * c.half), spki.end());
  }
};

TEST_P(VtokenEngine, SignatureVerifiesWithTheEngine) {
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  const KeyCase& c = GetParam();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(c, pub, priv);
  Bytes point = attr(pub, CKA_VALUE);
  ASSERT_EQ(point.size(), 2 * c.half);
  // The token hands out the bare point, while openssl reads a whole public key structure, so
  // spki_of wraps the point for the case's curve.
  write_file(tag() + ".spki", spki_of(c, point));
  Bytes in(c.half);
  // The input stands for a finished digest, which is why its length is c.half: neither side hashes
  // it. The bytes run 1, 8, 15 and wrap at 256, so i = 37 gives 260, stored as 4.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + 1);
  Bytes sig;
  ASSERT_EQ(sign(priv, c.sign, in, sig), CKR_OK);
  EXPECT_EQ(sig.size(), 2 * c.half);
  write_file(tag() + ".in", in);
  write_file(tag() + ".sig", sig);
  std::string verify = kEng + "-verify -pubin -keyform DER -inkey " + tag() + ".spki -in " + tag() + ".in -sigfile " +
                       tag() + ".sig";
  EXPECT_EQ(run(verify), 0) << "the engine refuses the token's signature";
  // a flipped byte of the signature and of the input fail
  sig[5] ^= 0x01;
  write_file(tag() + ".sig", sig);
  EXPECT_NE(run(verify), 0);
  // The same XOR again restores the signature, so the next refusal can come from the changed input
  // alone.
  sig[5] ^= 0x01;
  write_file(tag() + ".sig", sig);
  in[0] ^= 0x80;
  write_file(tag() + ".in", in);
  EXPECT_NE(run(verify), 0);
}

// Both sides compute one shared key: the token from its private key and the peer's point, the
// engine from the peer's private key and the token's point. They meet only if the curve, byte
// order, UKM and key derivation agree.
TEST_P(VtokenEngine, DerivedKeyEqualsTheEnginesFromThePeerSide) {
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  const KeyCase& c = GetParam();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(c, pub, priv);
  write_file(tag() + ".spki", spki_of(c, attr(pub, CKA_VALUE)));
  Bytes peer = engine_key(tag() + "_peer");
  ASSERT_EQ(peer.size(), 2 * c.half);
  const Bytes ukm = unhex("0102030405060708");

  Bytes block;
  VT_CK_GOSTR3410_DERIVE_PARAMS dp = {CKD_NULL, peer.data(), peer.size(), const_cast<CK_BYTE_PTR>(ukm.data()), 8};
  CK_MECHANISM m = {c.derive, &dp, sizeof dp};
  // The 2012 mechanism takes one flat block instead of a structure with pointers: KDF, point
  // length, point, UKM length, UKM. With an 8-byte CK_ULONG and a 64-byte point that is 8 + 8 + 64
  // + 8 + 8 = 96 bytes.
  if (c.derive == VT_CKM_GOSTR3410_2012_DERIVE) {
    // Appends the number as it lies in memory, so the width and byte order are those of the
    // machine's CK_ULONG.
    auto put = [&](CK_ULONG v) {
      const auto* p = reinterpret_cast<const unsigned char*>(&v);
      block.insert(block.end(), p, p + sizeof v);
    };
    put(CKD_NULL);
    put(peer.size());
    block.insert(block.end(), peer.begin(), peer.end());
    put(ukm.size());
    block.insert(block.end(), ukm.begin(), ukm.end());
    // The address is taken after the last insert, since an insert may move the vector's storage.
    m = {c.derive, block.data(), block.size()};
  }
  Tmpl kek;
  // The key must be non-sensitive and extractable, or its value could not be read back for the
  // comparison.
  kek.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).flag(CKA_TOKEN, false)
      .flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true);
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(p11()->C_DeriveKey(s, &m, priv, kek.data(), kek.size(), &k), CKR_OK);
  Bytes ours = attr(k, CKA_VALUE);
  // The agreed key is 32 bytes on the 512-bit curves too; it does not grow with the point.
  ASSERT_EQ(ours.size(), 32u);

  ASSERT_EQ(run(kEng + "-derive -inkey " + tag() + "_peer.pem -peerkey " + tag() +
                ".spki -peerform DER -pkeyopt ukmhex:" + hex(ukm) + " -out " + tag() + ".kek"),
            0);
  EXPECT_EQ(hex(ours), hex(read_file(tag() + ".kek")));
}

TEST_P(VtokenEngine, EngineKeyTransportUnwrapsToItsKey) {
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  const KeyCase& c = GetParam();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  keypair(c, pub, priv);
  write_file(tag() + ".spki", spki_of(c, attr(pub, CKA_VALUE)));
  Bytes cek(32);
  for (std::size_t i = 0; i < cek.size(); ++i) cek[i] = static_cast<unsigned char>(0xA0 + i);
  write_file(tag() + ".cek", cek);
  // The engine encrypts to the token's public key, so the token's private key is needed to recover
  // these 32 bytes.
  ASSERT_EQ(run(kEng + "-encrypt -pubin -keyform DER -inkey " + tag() + ".spki -in " + tag() + ".cek -out " + tag() +
                ".wrap"),
            0);
  Bytes wrapped = read_file(tag() + ".wrap");
  // The parameters stay zeroed: the token refuses the mechanism when a UKM is passed here.
  VT_CK_GOSTR3410_KEY_WRAP_PARAMS wp = {};
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_WRAP, &wp, sizeof wp};
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).flag(CKA_TOKEN, false)
      .flag(CKA_SENSITIVE, false).flag(CKA_EXTRACTABLE, true);
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(p11()->C_UnwrapKey(s, &m, priv, wrapped.data(), wrapped.size(), t.data(), t.size(), &k), CKR_OK);
  EXPECT_EQ(hex(attr(k, CKA_VALUE)), hex(cek));
  // a damaged transport is refused
  wrapped[wrapped.size() / 3] ^= 0x40;
  // One flipped bit must give an error, not CKR_OK with a different key.
  EXPECT_EQ(p11()->C_UnwrapKey(s, &m, priv, wrapped.data(), wrapped.size(), t.data(), t.size(), &k),
            CKR_WRAPPED_KEY_INVALID);
}

TEST_P(VtokenEngine, ImportedEngineKeySignsAndAgreesWithTheEngine) {
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  const KeyCase& c = GetParam();
  Bytes point = engine_key(tag() + "_imp");
  std::string text = output("openssl pkey -engine gost -in " + tag() + "_imp.pem -text -noout");
  std::smatch mt;
  ASSERT_TRUE(std::regex_search(text, mt, std::regex("Private key: *([0-9A-Fa-f]+)"))) << text;
  std::string h = mt[1].str();
  // Restores leading zeros that a printed number may lack: with half 32, 62 digits get 64 - 62 = 2
  // zeros. The min keeps the unsigned subtraction from wrapping when the text is too long; the
  // size check after the conversion then stops the test.
  h = std::string(2 * c.half - std::min(h.size(), 2 * c.half), '0') + h;
  Bytes d_le = reversed(unhex(h));  // the engine prints the number big-endian
  ASSERT_EQ(d_le.size(), c.half);

  Tmpl t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, c.key_type).flag(CKA_TOKEN, false).flag(CKA_PRIVATE, true)
      .flag(CKA_SIGN, true).flag(CKA_DERIVE, true).add(CKA_GOSTR3410_PARAMS, c.curve).add(CKA_VALUE, d_le);
  if (c.key_type == CKK_GOSTR3410) t.add(CKA_GOSTR3411_PARAMS, c.digest);
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(p11()->C_CreateObject(s, t.data(), t.size(), &k), CKR_OK);
  // The caller supplied this number a moment ago, and the template says nothing about sensitivity,
  // yet reading it back must be refused.
  CK_RV rv = CKR_OK;
  attr(k, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);

  // the signature verifies under the engine's own public key
  Bytes in(c.half, 0x5A), sig;
  ASSERT_EQ(sign(k, c.sign, in, sig), CKR_OK);
  write_file(tag() + ".in", in);
  write_file(tag() + ".sig", sig);
  // The public key here comes from the engine's file, not from the token. Had the number been
  // imported in the wrong byte order, the token would sign with another key and this would fail.
  EXPECT_EQ(run(kEng + "-verify -pubin -inkey " + tag() + "_imp.pub -keyform DER -in " + tag() + ".in -sigfile " +
                tag() + ".sig"),
            0);
  // and the token holds the engine's public point: agreement with it as the
  // peer, from the token's side and the engine's, meets
  const Bytes ukm = unhex("1112131415161718");
  Bytes block;
  VT_CK_GOSTR3410_DERIVE_PARAMS dp = {CKD_NULL, point.data(), point.size(), const_cast<CK_BYTE_PTR>(ukm.data()), 8};
  CK_MECHANISM m = {c.derive, &dp, sizeof dp};
  if (c.derive == VT_CKM_GOSTR3410_2012_DERIVE) {
    CK_ULONG head[2] = {CKD_NULL, point.size()}, tail = 8;
    // head + 2 is one past the end of the array, so both numbers are copied: the KDF and the
    // point's length.
    block.insert(block.end(), reinterpret_cast<unsigned char*>(head), reinterpret_cast<unsigned char*>(head + 2));
    block.insert(block.end(), point.begin(), point.end());
    block.insert(block.end(), reinterpret_cast<unsigned char*>(&tail), reinterpret_cast<unsigned char*>(&tail + 1));
    block.insert(block.end(), ukm.begin(), ukm.end());
    m = {c.derive, block.data(), block.size()};
  }
  Tmpl kek;
  kek.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GOST28147).flag(CKA_SENSITIVE, false)
      .flag(CKA_EXTRACTABLE, true);
  CK_OBJECT_HANDLE kk = 0;
  ASSERT_EQ(p11()->C_DeriveKey(s, &m, k, kek.data(), kek.size(), &kk), CKR_OK);
  // The engine uses the same key as its own and as the peer, just as the token did above with the
  // imported number and this point.
  ASSERT_EQ(run(kEng + "-derive -inkey " + tag() + "_imp.pem -peerkey " + tag() +
                "_imp.pub -peerform DER -pkeyopt ukmhex:" + hex(ukm) + " -out " + tag() + ".self"),
            0);
  EXPECT_EQ(hex(attr(kk, CKA_VALUE)), hex(read_file(tag() + ".self")));
}

INSTANTIATE_TEST_SUITE_P(Curves, VtokenEngine, ::testing::ValuesIn(key_cases()),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return i.param.name; });

struct HashCase {
  const char* name;
  CK_MECHANISM_TYPE mech;
  const char* md;
};

class VtokenHash : public VtokenTest, public ::testing::WithParamInterface<HashCase> {};

TEST_P(VtokenHash, EqualsTheEngine) {
  if (!engine_here()) VORNA_PEER_MISSING("GOST engine");
  const HashCase& c = GetParam();
  // The lengths sit around the block sizes of the hashes, 32 bytes for the 1994 one and 64 for the
  // 2012 ones, with the empty input and one of many blocks besides.
  for (std::size_t len : {0, 1, 31, 32, 33, 64, 1000}) {
    SCOPED_TRACE(len);
    // For length 0 data() may be a null pointer, so that round also checks that the token accepts
    // an empty input.
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 13 + len);
    std::string f = std::string(c.name) + "_" + std::to_string(len);
    write_file(f, data);
    ASSERT_EQ(run("openssl dgst -engine gost -" + std::string(c.md) + " -binary -out " + f + ".md " + f), 0);
    CK_MECHANISM m = {c.mech, nullptr, 0};
    ASSERT_EQ(p11()->C_DigestInit(s, &m), CKR_OK);
    // 64 bytes hold the longest digest; C_Digest puts the real length in n, and the buffer is cut
    // to it before the comparison.
    Bytes out(64);
    CK_ULONG n = out.size();
    ASSERT_EQ(p11()->C_Digest(s, data.data(), data.size(), out.data(), &n), CKR_OK);
    out.resize(n);
    EXPECT_EQ(hex(out), hex(read_file(f + ".md")));
  }
}

INSTANTIATE_TEST_SUITE_P(Digests, VtokenHash,
                         ::testing::Values(HashCase{"gost94", CKM_GOSTR3411, "md_gost94"},
                                           HashCase{"gost12_256", VT_CKM_GOSTR3411_2012_256, "md_gost12_256"},
                                           HashCase{"gost12_512", VT_CKM_GOSTR3411_2012_512, "md_gost12_512"}),
                         [](const ::testing::TestParamInfo<HashCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vtoken_test
