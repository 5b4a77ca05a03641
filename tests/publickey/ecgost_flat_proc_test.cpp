// The flat elliptic-curve GOST interface: blobs under a test PSE, the output
// rule, streaming signatures checked both ways against the GOST engine, and
// key agreement. A program of its own: it links the whole library, so the
// key store's wrap serves the test PSE.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost_proc.hpp"
#include "symmetric/gost89.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna::test {
// Tests calls that take a parameter-set index, raw byte buffers and an in-out length in place of
// key objects. The fixture turns a known private key into a 36-byte blob wrapped under the PSE and
// a 65-byte public point, and the signature, engine and imported-key checks start from that pair.
// Digests are also computed directly with the hash, so that streamed results have something to be
// compared with. The error queue and the last error are library state that outlives a call, so
// tests reset them before a call whose codes they read.
inline namespace ecgost_proc {

using SignPtr = Ptr<ECGOST_SIGN, ECGOST_SIGN_free>;
using GosteKeyPtr = Ptr<GOSTE_KEY, GOSTE_KEY_free>;

// The queue and the last-error code are separate stores. Clearing only one would let a code from
// an earlier call satisfy a later check.
void reset_errors() {
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
}

// Takes entries off the queue until none is left, as pairs of function and reason. Reading empties
// the queue, so a second call returns nothing; keep the result if it is needed twice.
std::vector<std::pair<int, int>> codes() {
  std::vector<std::pair<int, int>> v;
  while (unsigned long e = ERR_get_error()) v.push_back({ERR_GET_FUNC(e), ERR_GET_REASON(e)});
  return v;
}

// One-shot digest under the S-box with this id, always 32 bytes. Empty data goes straight from
// init to final.
Bytes gost94(const Bytes& data, int id) {
  GOSTH_CTX* h = GOSTH_new();
  GOSTH_init(h, nullptr, GOSTH_nid2sbox(id));
  if (!data.empty()) GOSTH_update(h, data.data(), static_cast<int>(data.size()));
  Bytes out(32);
  GOSTH_final(h, out.data());
  GOSTH_free(h);
  return out;
}

// Reads a single word: extraction stops at white space, so a trailing newline in the file does not
// reach the caller. A file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  f >> s;
  return s;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_bin(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Turns r then s into s then r: of 64 bytes, 32 to 63 come first and 0 to 31 follow. For an even
// length it is its own inverse, so it serves both directions of the exchange with the engine.
Bytes swap_halves(const Bytes& b) {
  const size_t h = b.size() / 2;
  Bytes o(b.begin() + static_cast<long>(h), b.end());
  o.insert(o.end(), b.begin(), b.begin() + static_cast<long>(h));
  return o;
}

}  // namespace ecgost_proc
}  // namespace vorna::test

namespace vorna {
namespace {
using namespace vorna::test;

class EcgostProc : public test::PseTest {
 protected:
  // A blob of d on cp256a wrapped under the test PSE, and its public octets.
  void blob_of(const std::string& d, Bytes* blob, Bytes* pub) {
    // Results go out through pointers because the ASSERT macros of gtest need a function that
    // returns void.
    KeyPtr k = key_from_hex(ECGOST_get_cp256a(), d);
    ASSERT_NE(k, nullptr);
    unsigned char* buf = nullptr;
    // With buf null the call provides the buffer, which is released below with the library's
    // CRYPTO_free. The 65 bytes are one form byte and two coordinates of 32 bytes.
    const int n = ECPOINT_point2bin(k->Q, &buf, 0);
    ASSERT_EQ(n, 65);
    pub->assign(buf, buf + n);
    vorna::CRYPTO_free(buf);
    ERR_clear_error();
    // Wraps the key in place: after this k->d holds the wrapped value and k->check its check
    // value. Both must be read after this call, not before.
    const int enc = ECGOST_encrypt_opaque(k.get(), pse_);
    ASSERT_EQ(enc, 1) << ::testing::PrintToString(codes());
    // Blob layout: 32 bytes of wrapped key, then 4 bytes of check value, 36 in all. Both are
    // written at fixed width, so leading zeros are kept.
    blob->assign(36, 0);
    BN_bn2bin_n(k->d, blob->data(), 32);
    BN_bn2bin_n(k->check, blob->data() + 32, 4);
  }
};

TEST_F(EcgostProc, IndexesAndUnknownOnes) {
  for (int i : {11, 12, 13, 14, 15, 16, 17, 42, 43}) {
    CurvePtr c(ECGOST_init(i));
    EXPECT_NE(c, nullptr) << i;
  }
  // 18 and 41 are the neighbours of the accepted ranges 11 to 17 and 42 to 43.
  for (int i : {18, 41, 0}) {
    reset_errors();
    EXPECT_EQ(ECGOST_init(i), nullptr);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
    // An unknown index shows up only in the last error; nothing is put on the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  reset_errors();
  EXPECT_EQ(ECGOST_DH_new(18), nullptr);
  Bytes blob(36), pub(65);
  int len = 65;
  reset_errors();
  EXPECT_EQ(ECGOST_generate_key(pse_, 41, blob.data(), pub.data(), &len, 0), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  reset_errors();
}

TEST_F(EcgostProc, GenerateKeyAndItsPublicPoint) {
  RandScope rs;
  Bytes blob(36, 0), pub(65), pub2(65);
  int len = 65;
  ASSERT_EQ(ECGOST_generate_key(pse_, 12, blob.data(), pub.data(), &len, 0), 1);
  EXPECT_EQ(len, 65);
  EXPECT_NE(blob, Bytes(36, 0));
  int len2 = 65;
  // Starts from the blob alone, so an equal point shows that the blob opens to the very key that
  // was generated.
  ASSERT_EQ(ECGOST_generate_public_key(pse_, 12, blob.data(), pub2.data(), &len2, 0), 1);
  EXPECT_EQ(pub2, pub);
  // A size query fails, tells the size and keeps the blob.
  const Bytes before = blob;
  int q = 0;
  EXPECT_EQ(ECGOST_generate_public_key(pse_, 12, blob.data(), nullptr, &q, 0), 0);
  EXPECT_EQ(q, 65);
  EXPECT_EQ(blob, before);
  // Compressed: 33 bytes.
  int lc = 65;
  ASSERT_EQ(ECGOST_generate_public_key(pse_, 12, blob.data(), pub2.data(), &lc, ECGOST_FLAG_COMPRESSED), 1);
  EXPECT_EQ(lc, 33);
  // The form byte is 2 or 3, its low bit telling the two possible y values apart, so that bit is
  // masked off. The other 32 bytes are x.
  EXPECT_EQ(pub2[0] & 0xFE, 2);
  // A buffer of 10 bytes: fails, length 65, blob zeroed.
  Bytes small(10);
  int ls = 10;
  reset_errors();
  // The blob still holds the good key from above, which is what makes the zeroing on failure
  // visible.
  EXPECT_EQ(ECGOST_generate_key(pse_, 12, blob.data(), small.data(), &ls, 0), 0);
  EXPECT_EQ(ls, 65);
  EXPECT_EQ(blob, Bytes(36, 0));
  EXPECT_EQ(codes().back(), (std::pair<int, int>{144, 75}));
  // The 512-bit sets have no blob.
  reset_errors();
  // 129 is 1 + 2 * 64, room enough for an uncompressed 512-bit point, so the refusal can't come
  // from a short buffer.
  int l5 = 129;
  Bytes p5(129);
  EXPECT_EQ(ECGOST_generate_key(pse_, 42, blob.data(), p5.data(), &l5, 0), 0);
  reset_errors();
}

TEST_F(EcgostProc, AbsentArguments) {
  Bytes blob(36), buf(65);
  int len = 65;
  // Lambdas without captures convert to plain function pointers, which lets calls with different
  // signatures share one table. Each row passes null for one argument its call needs, and func is
  // the function code expected in the queue.
  struct Case {
    const char* name;
    int (*run)(PSE*, unsigned char*, unsigned char*, int*);
    int func;
  };
  const Case cases[] = {
      {"generate_key", [](PSE*, unsigned char* b, unsigned char* p, int* l) { return ECGOST_generate_key(nullptr, 12, b, p, l, 0); }, 144},
      {"sign_digest", [](PSE* s, unsigned char*, unsigned char* p, int* l) { return ECGOST_sign_digest(s, 12, nullptr, p, p, l); }, 137},
      {"verify_digest", [](PSE*, unsigned char*, unsigned char* p, int*) { return ECGOST_verify_digest(12, nullptr, p, p, 64); }, 138},
      {"sign_final", [](PSE*, unsigned char*, unsigned char* p, int* l) { return ECGOST_sign_final(nullptr, p, l); }, 134},
      {"dh_compute", [](PSE*, unsigned char*, unsigned char* p, int* l) { return ECGOST_DH_compute_key(nullptr, p, p, l); }, 141},
  };
  for (const Case& c : cases) {
    reset_errors();
    EXPECT_EQ(c.run(pse_, blob.data(), buf.data(), &len), 0) << c.name;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT) << c.name;
    // Compares the whole drained queue, so a second entry would fail the row as much as a wrong
    // one.
    EXPECT_EQ(codes(), (std::vector<std::pair<int, int>>{{c.func, 100}})) << c.name;
  }
  reset_errors();
  EXPECT_EQ(ECGOST_DH_get_secret_key(nullptr, 22), nullptr);
  EXPECT_EQ(codes(), (std::vector<std::pair<int, int>>{{157, 100}}));
  SignPtr ctx(ECGOST_SIGN_new());
  reset_errors();
  // The context is new, with no set-up call made on it, and the length is 0.
  EXPECT_EQ(ECGOST_update(ctx.get(), "x", 0), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  reset_errors();
}

TEST_F(EcgostProc, StreamingAndDigestSignaturesAgree) {
  RandScope rs;
  Bytes blob, pub;
  blob_of("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28", &blob, &pub);
  const Bytes data = unhex("546869732069732061206d657373616765");
  // Every check in the loop must hold both with the nonce flag and without it.
  for (int flags : {0, ECGOST_FLAG_PRECOMPUTE_NONCE}) {
    SignPtr ctx(ECGOST_SIGN_new());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ECGOST_sign_init(ctx.get(), pse_, 12, blob.data(), 22, nullptr, flags), 1);
    ASSERT_EQ(ECGOST_update(ctx.get(), data.data(), static_cast<int>(data.size())), 1);
    Bytes sig(64);
    int n = 64;
    ASSERT_EQ(ECGOST_sign_final(ctx.get(), sig.data(), &n), 1);
    EXPECT_EQ(n, 64);
    // The digest here comes from the hash called directly, so this ties the streamed digest to the
    // plain GOST hash of the same bytes under id 22.
    EXPECT_EQ(ECGOST_verify_digest(12, pub.data(), gost94(data, 22).data(), sig.data(), 64), 1);
    // The context that has just signed is set up again for verification; no new object is needed
    // between uses.
    ASSERT_EQ(ECGOST_verify_init(ctx.get(), 12, pub.data(), 22, nullptr), 1);
    ECGOST_update(ctx.get(), data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(ECGOST_verify_final(ctx.get(), sig.data(), 64), 1);
    // Another S-box gives another digest.
    ASSERT_EQ(ECGOST_verify_init(ctx.get(), 12, pub.data(), 23, nullptr), 1);
    ECGOST_update(ctx.get(), data.data(), static_cast<int>(data.size()));
    reset_errors();
    EXPECT_EQ(ECGOST_verify_final(ctx.get(), sig.data(), 64), 0);
    EXPECT_EQ(codes().back(), (std::pair<int, int>{136, 75}));
  }
  Bytes sig(64);
  int n = 64;
  // The digest calls take no S-box id, since the hashing is already done. Id 21 here, against 22
  // in the loop, makes no difference to them as long as both sides get the same 32 bytes.
  const Bytes dg = gost94(data, 21);
  ASSERT_EQ(ECGOST_sign_digest(pse_, 12, blob.data(), dg.data(), sig.data(), &n), 1);
  EXPECT_EQ(ECGOST_verify_digest(12, pub.data(), dg.data(), sig.data(), 64), 1);
  sig[5] ^= 1;
  reset_errors();
  EXPECT_EQ(ECGOST_verify_digest(12, pub.data(), dg.data(), sig.data(), 64), 0);
  EXPECT_EQ(codes().back(), (std::pair<int, int>{138, 75}));
  // An unknown S-box id fails the set-up with last error 13.
  SignPtr ctx(ECGOST_SIGN_new());
  reset_errors();
  EXPECT_EQ(ECGOST_sign_init(ctx.get(), pse_, 12, blob.data(), 99, nullptr, 0), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  // A wrong PSE key: the blob does not open.
  Bytes bad = blob;
  // Byte 35 is the last of the four check bytes. The wrapped key in bytes 0 to 31 is unchanged, so
  // it is the check value that makes the call fail.
  bad[35] ^= 1;
  reset_errors();
  EXPECT_EQ(ECGOST_sign_digest(pse_, 12, bad.data(), dg.data(), sig.data(), &n), 0);
  reset_errors();
}

TEST_F(EcgostProc, EngineVerifiesOursAndWeVerifyTheEngines) {
  if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  RandScope rs;
  const std::string dir = VORNA_TEST_DATA "/ecgost_proc";
  Bytes blob, pub;
  // d.txt, key.pem and pub.pem must describe one key pair: the blob is made from the first, while
  // the engine signs with the second and verifies with the third.
  blob_of(slurp(dir + "/d.txt"), &blob, &pub);
  char tmpl[] = "/tmp/ecgost_proc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string t = tmpl;
  const Bytes data = unhex("0102030405060708090a0b0c0d0e0f10111213141516171819fffefd");
  write_file(t + "/data", data);

  SignPtr ctx(ECGOST_SIGN_new());
  ASSERT_EQ(ECGOST_sign_init(ctx.get(), pse_, 12, blob.data(), 22, nullptr, 0), 1);
  ECGOST_update(ctx.get(), data.data(), static_cast<int>(data.size()));
  Bytes sig(64);
  int n = 64;
  ASSERT_EQ(ECGOST_sign_final(ctx.get(), sig.data(), &n), 1);
  // The flat interface and the engine put the two halves in opposite order, so each signature is
  // swapped on its way across.
  write_file(t + "/ours", swap_halves(sig));
  // The engine hashes the data file itself, so success needs the two digests to agree as well as
  // the signature arithmetic.
  EXPECT_TRUE(command_works(("openssl dgst -engine gost -md_gost94 -verify " + dir + "/pub.pem -signature " + t +
                             "/ours " + t + "/data").c_str()));

  ASSERT_TRUE(command_works(
      ("openssl dgst -engine gost -md_gost94 -sign " + dir + "/key.pem -out " + t + "/theirs " + t + "/data").c_str()));
  const Bytes theirs = read_bin(t + "/theirs");
  ASSERT_EQ(theirs.size(), 64u);
  ASSERT_EQ(ECGOST_verify_init(ctx.get(), 12, pub.data(), 22, nullptr), 1);
  ECGOST_update(ctx.get(), data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(ECGOST_verify_final(ctx.get(), swap_halves(theirs).data(), 64), 1);
  // The digest we sign, read big-endian, is the engine's read little-endian.
  std::string cmd = "openssl dgst -engine gost -md_gost94 -binary -out " + t + "/md " + t + "/data";
  ASSERT_TRUE(command_works(cmd.c_str()));
  Bytes md = read_bin(t + "/md");
  std::reverse(md.begin(), md.end());
  EXPECT_EQ(hex(md), hex(gost94(data, 22)));
  // rmdir removes only an empty directory, so the files have to go first.
  std::remove((t + "/data").c_str());
  std::remove((t + "/ours").c_str());
  std::remove((t + "/theirs").c_str());
  std::remove((t + "/md").c_str());
  rmdir(t.c_str());
}

TEST_F(EcgostProc, KeyAgreement) {
  RandScope rs;
  EcdhPtr a(ECGOST_DH_new(12)), b(ECGOST_DH_new(12));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Bytes pa(65), pb(65), sa(32), sb(32);
  int la = 65, lb = 65, na = 32, nb = 32;
  // With no PSE, blob or point given, the call makes a fresh pair and writes its public point. The
  // imported case further down passes all three.
  ASSERT_EQ(ECGOST_DH_generate_key(a.get(), nullptr, nullptr, nullptr, pa.data(), &la, 0), 1);
  ASSERT_EQ(ECGOST_DH_generate_key(b.get(), nullptr, nullptr, nullptr, pb.data(), &lb, 0), 1);
  ASSERT_EQ(ECGOST_DH_compute_key(a.get(), pb.data(), sa.data(), &na), 1);
  ASSERT_EQ(ECGOST_DH_compute_key(b.get(), pa.data(), sb.data(), &nb), 1);
  ASSERT_EQ(na, nb);
  // The secret may come out shorter than 32 bytes, so na is what counts: later comparisons and
  // hashes take the first na bytes and not the whole buffer.
  EXPECT_LE(na, 32);
  EXPECT_EQ(Bytes(sa.begin(), sa.begin() + na), Bytes(sb.begin(), sb.begin() + nb));
  // The object keeps its copy of the secret masked; the plain bytes are those in sa and sb.
  EXPECT_NE(a->secret->flags & BN_FLG_MASKED, 0);
  GosteKeyPtr ka(ECGOST_DH_get_secret_key(a.get(), 22)), kb(ECGOST_DH_get_secret_key(b.get(), 22));
  ASSERT_NE(ka, nullptr);
  ASSERT_NE(kb, nullptr);
  // Builds the expected key by hand: the agreed bytes are hashed under id 22 and the 32-byte
  // digest becomes the cipher key. The keys are then compared through their check values.
  GosteKeyPtr want(GOSTE_KEY_new());
  ASSERT_EQ(GOSTE_KEY_init(want.get(), gost94(Bytes(sa.begin(), sa.begin() + na), 22).data()), 1);
  EXPECT_EQ(ka->check, want->check);
  EXPECT_EQ(kb->check, want->check);
  // An unknown id: last error 13 and the default hash S-box.
  reset_errors();
  GosteKeyPtr kd(ECGOST_DH_get_secret_key(a.get(), 99));
  // Unlike an unknown id in the signing set-up, this one still yields a key, with the last error
  // as the only sign. The comparison below shows that it was hashed under id 21.
  ASSERT_NE(kd, nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  GosteKeyPtr wd(GOSTE_KEY_new());
  ASSERT_EQ(GOSTE_KEY_init(wd.get(), gost94(Bytes(sa.begin(), sa.begin() + na), 21).data()), 1);
  EXPECT_EQ(kd->check, wd->check);
  // An imported pair: a blob under the PSE and its point give the same secret.
  Bytes blob, pub;
  blob_of("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28", &blob, &pub);
  EcdhPtr c(ECGOST_DH_new(12));
  Bytes pc(65);
  int lc = 65;
  ASSERT_EQ(ECGOST_DH_generate_key(c.get(), pse_, blob.data(), pub.data(), pc.data(), &lc, 0), 1);
  // The public point written out must be the one passed in, not a new one.
  EXPECT_EQ(pc, pub);
  Bytes s1(32), s2(32);
  int n1 = 32, n2 = 32;
  // c combines its imported key with the point of a, and a does the reverse; equal results show
  // that the blob was opened to the right private key.
  ASSERT_EQ(ECGOST_DH_compute_key(c.get(), pa.data(), s1.data(), &n1), 1);
  ASSERT_EQ(ECGOST_DH_compute_key(a.get(), pc.data(), s2.data(), &n2), 1);
  EXPECT_EQ(Bytes(s1.begin(), s1.begin() + n1), Bytes(s2.begin(), s2.begin() + n2));
  EXPECT_EQ(ECGOST_DH_test(), 1);
  reset_errors();
}

}  // namespace
}  // namespace vorna
