// The cipher layer against openssl enc and the GOST engine, the stock update,
// final and padding rules, the GOST parameters and their edge cases, the
// SEQUENCE { OCTET STRING, OID } codec, and the registered names.
#include "publickey/evp_cipher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pbe.hpp"
#include "publickey/names.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/symmetric/gost89_test_util.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;
using TypePtr = test::Ptr<ASN1_TYPE, ASN1_TYPE_free>;

// A context on the stack, cleaned up whatever the test does.
struct Ctx {
  // The overloaded & yields the inner context, so &ctx goes straight into the EVP calls, while
  // fields are reached as ctx.c.
  EVP_CIPHER_CTX c;
  Ctx() { EVP_CIPHER_CTX_init(&c); }
  ~Ctx() { EVP_CIPHER_CTX_cleanup(&c); }
  EVP_CIPHER_CTX* operator&() { return &c; }
};

// Three vector names are mapped by hand, and the rest go through the name table, which must be
// filled before a test calls this. An unknown name gives NULL, which the callers assert on.
const EVP_CIPHER* by_name(const std::string& n) {
  if (n == "tc26-cfb-Z") return EVP_tc26_gost28147_89_cfb();
  if (n == "cp-ofb") return EVP_cp_gost28147_89_ofb();
  if (n == "tc26-ofb") return EVP_tc26_gost28147_89_ofb();
  return EVP_get_cipherbyname(n.c_str());
}

// Runs the whole input through update and final in pieces of the given
// sizes (cycled); an empty list is one update.
Bytes crypt(const EVP_CIPHER* ci, const Bytes& key, const Bytes& iv, const Bytes& in, int enc,
            const std::vector<size_t>& pieces = {}, bool* final_ok = nullptr) {
  // The context is set up in three steps: cipher and direction, then the S-box, then key and IV.
  // The keying step works with the S-box it finds in the context, so the S-box has to be in place
  // before it.
  Ctx ctx;
  // As the message layer keys a GOST CFB cipher: the S-box its app_data names.
  EVP_CipherInit(&ctx, ci, nullptr, nullptr, enc);
  // Among the GOST records in kGost only tc26_cfb is changed here: the OFB and RUS records have
  // app_data 0, and the CryptoPro CFB cipher already starts with set A, the one it names.
  if (ci->app_data != 0 && ci != EVP_cp_gost28147_89_cfb()) ctx.c.sbox = CP_GOSTE_nid2sbox(ci->app_data);
  // A NULL cipher keeps the one already set. An empty IV is passed as NULL, as the ECB ciphers
  // need.
  EVP_CipherInit(&ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
  // The extra 32 bytes leave room for the padding block that final can add.
  Bytes out(in.size() + 32);
  size_t at = 0, done = 0, k = 0;
  // The second half of the condition lets empty input through for one update of zero bytes. The
  // break below then ends the loop, since the position would stay at 0.
  while (at < in.size() || (at == 0 && in.empty())) {
    // The sizes repeat and the last piece is cut to fit: {3, 16, 5} on 30 bytes gives 3, 16, 5, 3,
    // 3.
    size_t n = pieces.empty() ? in.size() : std::min(pieces[k++ % pieces.size()], in.size() - at);
    int l = -1;
    EVP_CipherUpdate(&ctx, out.data() + done, &l, in.data() + at, static_cast<int>(n));
    EXPECT_GE(l, 0);
    done += static_cast<size_t>(l);
    at += n;
    if (in.empty()) break;
  }
  int l = -1;
  // When final fails, its length is not counted and the result holds the update output alone. A
  // caller that passes no final_ok sees the failure only as different output.
  bool ok = EVP_CipherFinal(&ctx, out.data() + done, &l) == 1;
  if (final_ok != nullptr) *final_ok = ok;
  if (ok) done += static_cast<size_t>(l);
  out.resize(done);
  return out;
}

// ---- against the peers ----
struct PeerVector {
  // One line of the data file, decoded from hex. The rc2param rows use name, iv and out and leave
  // key and in empty.
  std::string name;
  Bytes key, iv, in, out;
};

// Reads lines of the form "enc name key iv in out" or "rc2param name iv out" and keeps those of
// the asked kind. Fields are split at white space, so none can be left blank, and a line with too
// few fields is skipped without a message.
std::vector<PeerVector> peer_vectors(const char* kind) {
  std::vector<PeerVector> v;
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/evp_cipher_peers.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string k, n, key, iv, in, out;
    if (!(ss >> k) || k != kind) continue;
    if (k == "enc" && ss >> n >> key >> iv >> in >> out) v.push_back({n, unhex(key), unhex(iv), unhex(in), unhex(out)});
    if (k == "rc2param" && ss >> n >> iv >> out) v.push_back({n, {}, unhex(iv), {}, unhex(out)});
  }
  return v;
}

class PeerCipher : public ::testing::TestWithParam<PeerVector> {};

// Encrypts in one update first, then repeats both directions with the input cut up. The output
// must not depend on how the caller splits the data.
TEST_P(PeerCipher, WholeAndInPiecesBothWays) {
  const PeerVector& v = GetParam();
  const EVP_CIPHER* ci = by_name(v.name);
  ASSERT_NE(ci, nullptr) << v.name;
  // These two must stop the test on a mismatch, because crypt passes bare pointers and the cipher
  // would read past a key or IV that is too short.
  ASSERT_EQ(static_cast<size_t>(ci->key_len), v.key.size());
  ASSERT_EQ(static_cast<size_t>(ci->iv_len), v.iv.size());
  EXPECT_EQ(hex(crypt(ci, v.key, v.iv, v.in, 1)), hex(v.out));
  // The splits reach different buffer states. With 8-byte blocks, 7 then 1 fills a block exactly
  // and 13 leaves 5 over; 3 then 16 emits two blocks with 3 still held, and 5 more completes the
  // next.
  const std::vector<std::vector<size_t>> splits = {{1}, {7, 1, 13}, {8}, {3, 16, 5}};
  for (const auto& s : splits) {
    EXPECT_EQ(hex(crypt(ci, v.key, v.iv, v.in, 1, s)), hex(v.out)) << s[0];
    bool ok = false;
    EXPECT_EQ(hex(crypt(ci, v.key, v.iv, v.out, 0, s, &ok)), hex(v.in)) << s[0];
    EXPECT_TRUE(ok);
  }
}

// Input and output share one buffer here, so an update must not write over input it has not read
// yet.
TEST_P(PeerCipher, WholeBlocksInPlace) {
  const PeerVector& v = GetParam();
  const EVP_CIPHER* ci = by_name(v.name);
  ASSERT_NE(ci, nullptr);
  Ctx ctx;
  EVP_EncryptInit(&ctx, ci, nullptr, nullptr);
  if (ci->app_data != 0 && ci != EVP_cp_gost28147_89_cfb()) ctx.c.sbox = CP_GOSTE_nid2sbox(ci->app_data);
  EVP_EncryptInit(&ctx, nullptr, v.key.data(), v.iv.empty() ? nullptr : v.iv.data());
  Bytes b = v.in;
  // Grows the buffer behind the input, so that final can write a padding block there.
  b.resize(v.in.size() + 32);
  size_t done = 0;
  // Updates of whole blocks (96 bytes) hold nothing back.
  for (size_t at = 0; at < v.in.size(); at += 96) {
    int l = 0;
    // 96 is a multiple of both 8 and 16, so output and input offsets stay equal until the last
    // piece. With 100 bytes the second update takes 4 and emits none for a block cipher; final
    // then writes at 96, over input that is already buffered.
    const int n = static_cast<int>(std::min<size_t>(96, v.in.size() - at));
    EVP_EncryptUpdate(&ctx, b.data() + at, &l, b.data() + at, n);
    done += static_cast<size_t>(l);
  }
  int l = 0;
  EVP_EncryptFinal(&ctx, b.data() + done, &l);
  b.resize(done + static_cast<size_t>(l));
  EXPECT_EQ(hex(b), hex(v.out));
}

// GoogleTest finds this function through the namespace of PeerVector and uses it to print the
// parameter as name and input size instead of raw bytes.
void PrintTo(const PeerVector& v, std::ostream* os) { *os << v.name << "/" << v.in.size(); }

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique.
// The input size tells vectors of one cipher apart, so "DES-CBC" with 24 bytes becomes
// "DES_CBC_24". Two vectors of the same cipher and size would clash.
std::string peer_name(const ::testing::TestParamInfo<PeerVector>& i) {
  std::string s;
  for (char c : i.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s + "_" + std::to_string(i.param.in.size());
}

// The data file is read while the tests are being registered. Names are looked up later, in the
// test bodies, so the cipher table need not be filled at this point.
INSTANTIATE_TEST_SUITE_P(Openssl, PeerCipher, ::testing::ValuesIn(peer_vectors("enc")), peer_name);

TEST(Rc2Params, AsOpensslCmsWritesThem) {
  const auto v = peer_vectors("rc2param");
  // Guards the loop below, which would pass without checking anything if the data file were
  // missing.
  ASSERT_EQ(v.size(), 3u);
  for (const auto& p : v) {
    const EVP_CIPHER* ci = p.name == "40" ? EVP_rc2_40_cbc() : p.name == "64" ? EVP_rc2_64_cbc() : EVP_rc2_cbc();
    Ctx enc;
    // The key bytes are arbitrary, since the parameters carry the key size and the IV but not the
    // key.
    const Bytes key(static_cast<size_t>(ci->key_len), 0x42);
    EVP_EncryptInit(&enc, ci, key.data(), p.iv.data());
    TypePtr t(ASN1_TYPE_new());
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(&enc, t.get()), 1);
    ASSERT_EQ(t->type, V_ASN1_SEQUENCE);
    EXPECT_EQ(hex(t->value.asn1_string->data, static_cast<size_t>(t->value.asn1_string->length)), hex(p.out))
        << p.name;
    EXPECT_EQ(EVP_CIPHER_type(ci), NID_RC2_CBC);
    // Reading them back picks the record of the key bits, whatever was set.
    Ctx dec;
    // Starts from the default record on purpose: for the 40 and 64 bit rows, reading the
    // parameters has to replace the cipher in the context.
    EVP_DecryptInit(&dec, EVP_rc2_cbc(), nullptr, nullptr);
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(&dec, t.get()), 8);
    EXPECT_EQ(dec.c.cipher, ci) << p.name;
    EXPECT_EQ(hex(dec.c.iv, 8), hex(p.iv));
  }
  // A version that names no key size, and a short IV.
  for (const char* bad : {"300d0201010408" "0001020304050607", "300c0201780407" "00010203040506"}) {
    Bytes d = unhex(bad);
    // d2i moves the pointer it is given, so it gets a copy and d keeps its own start. The first
    // value has version 1 with a full IV; the second has version 120 (0x78), which RFC 2268
    // assigns to 64 bits, with 7 IV bytes.
    const unsigned char* q = d.data();
    TypePtr t(vorna::d2i_ASN1_TYPE(nullptr, &q, static_cast<long>(d.size())));
    ASSERT_NE(t, nullptr);
    Ctx dec;
    EVP_DecryptInit(&dec, EVP_rc2_cbc(), nullptr, nullptr);
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(&dec, t.get()), -1) << bad;
  }
}

// ---- the GOST records ----
struct GostRecord {
  // Expected fields of one cipher record. The name also becomes the test name, so it has to stay a
  // plain identifier.
  const char* name;
  // Holding the function and not its result keeps the table free of library calls during static
  // initialisation.
  const EVP_CIPHER* (*get)();
  // Block size 1 marks the stream modes, which add no padding. The two OFB records have NID 0.
  int nid, block, iv, app_data;
  bool gost_params;  // Gost28147-89-Parameters rather than a bare IV
  uint32_t mode;     // the GOSTE mode word once keyed
};

const GostRecord kGost[] = {
    {"rus_ecb", EVP_rus_ecb, NID_RUS_CHANGE, 8, 0, 0, false, 0},
    {"rus_gamma", EVP_rus_gamma, NID_RUS_GAMMA, 1, 8, 0, false, 1},
    {"rus_gfb", EVP_rus_gfb, NID_RUS_GAMMAR, 1, 8, 0, false, 2},
    {"rus_gfb_old", EVP_rus_gfb_old, NID_RUS_GAMMAR, 1, 8, 0, false, 2},
    {"cp_cfb", EVP_cp_gost28147_89_cfb, NID_RUS_GAMMAR_CP, 1, 8, NID_CryptoPro_Gost28147_89_A_ParamSet, true, 0x302},
    {"tc26_cfb", EVP_tc26_gost28147_89_cfb, NID_GOST_28147_89_ParamSetISO, 1, 8, NID_gost_28147_param_Z, true, 0x302},
    {"cp_ofb", EVP_cp_gost28147_89_ofb, 0, 1, 8, 0, true, 0x301},
    {"tc26_ofb", EVP_tc26_gost28147_89_ofb, 0, 1, 8, 0, true, 0x301},
};

class GostCipher : public ::testing::TestWithParam<GostRecord> {};

// Checks the static record first, then a round trip, then what cleanup leaves behind.
TEST_P(GostCipher, RecordRoundTripAndCleanup) {
  const GostRecord& r = GetParam();
  const EVP_CIPHER* ci = r.get();
  EXPECT_EQ(ci->nid, r.nid);
  EXPECT_EQ(ci->block_size, r.block);
  EXPECT_EQ(ci->iv_len, r.iv);
  EXPECT_EQ(ci->key_len, 32);
  EXPECT_EQ(ci->ctx_size, 280);
  EXPECT_EQ(ci->app_data, r.app_data);
  EXPECT_EQ(ci->cleanup != nullptr, true);
  EXPECT_EQ(ci->set_asn1_parameters == CP_gost28147_89_set_asn1_params, r.gost_params);
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes iv = unhex("0102030405060708");
  // 1500 is 187 blocks of 8 and 4 bytes more, so the block mode has to pad: it adds 4 bytes and
  // gives 1504, while the stream modes keep 1500.
  Bytes msg(1500);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7);
  const Bytes ct = crypt(ci, key, r.iv ? iv : Bytes{}, msg, 1);
  EXPECT_NE(hex(ct), hex(msg));
  EXPECT_EQ(ct.size(), r.block == 8 ? msg.size() + 4 : msg.size());
  // Decrypting in pieces of 1 and 9 bytes keeps the calls out of step with the 8-byte blocks.
  EXPECT_EQ(hex(crypt(ci, key, r.iv ? iv : Bytes{}, ct, 0, {1, 9})), hex(msg));
  // Cleanup destroys the state and zeroes the context, which is then as new.
  Ctx ctx;
  EVP_EncryptInit(&ctx, ci, key.data(), r.iv ? iv.data() : nullptr);
  // The mode word lives in the GOST state, which is filled when the key is set.
  EXPECT_EQ(ctx.c.c.gost.mode, r.mode);
  EVP_EncryptInit(&ctx, nullptr, key.data(), nullptr);  // keyed twice: nothing leaks
  EXPECT_EQ(ctx.c.c.gost.mode, r.mode);
  EVP_CIPHER_CTX_cleanup(&ctx);
  // The whole struct is compared byte by byte, including the method pointer and the S-box choice.
  // The destructor of Ctx cleans up once more afterwards, so cleanup must also accept a zeroed
  // context.
  const Bytes zero(sizeof(EVP_CIPHER_CTX), 0);
  EXPECT_EQ(hex(&ctx.c, sizeof(EVP_CIPHER_CTX)), hex(zero));
}

INSTANTIATE_TEST_SUITE_P(All, GostCipher, ::testing::ValuesIn(kGost),
                         [](const ::testing::TestParamInfo<GostRecord>& i) { return std::string(i.param.name); });

// Init with a cipher alone, without key or IV, is enough to choose the S-box, so the choice can be
// read or replaced before keying.
TEST(GostCipher, DefaultSboxes) {
  Ctx a, b, c;
  EVP_EncryptInit(&a, EVP_cp_gost28147_89_cfb(), nullptr, nullptr);
  EXPECT_EQ(a.c.sbox, CP_GOSTE_get_sbox_A());
  EVP_EncryptInit(&b, EVP_tc26_gost28147_89_cfb(), nullptr, nullptr);
  EXPECT_EQ(b.c.sbox, CP_GOSTE_get_sbox_A());  // the CryptoPro default; app_data names param Z
  EVP_EncryptInit(&c, EVP_tc26_gost28147_89_ofb(), nullptr, nullptr);
  EXPECT_EQ(c.c.sbox, TC26_GOSTE_get_sbox_B());
  // The process-wide default moves the CryptoPro ciphers' choice.
  ASSERT_EQ(CP_GOSTE_set_sbox(NID_CryptoPro_Gost28147_89_C_ParamSet), 1);
  Ctx d;
  EVP_EncryptInit(&d, EVP_cp_gost28147_89_ofb(), nullptr, nullptr);
  // A context opened after the change follows the new default.
  EXPECT_EQ(d.c.sbox, CP_GOSTE_get_sbox_C());
  // Puts set A back, because the default outlives this test and others expect A. The check above
  // is an EXPECT, so a failure there still reaches this line.
  ASSERT_EQ(CP_GOSTE_set_sbox(NID_CryptoPro_Gost28147_89_A_ParamSet), 1);
  // The old RUS-GAMMAR variant runs on its fixed S-box: another output than
  // RUS-GAMMAR, the same as a gamma-with-feedback context on that S-box.
  const Bytes key(32, 0x5c), iv(8, 0x11), msg(40, 0xa7);
  // 40 bytes are five GOST blocks, so the feedback runs through several steps before the outputs
  // are compared.
  const Bytes old_ct = crypt(EVP_rus_gfb_old(), key, iv, msg, 1);
  EXPECT_NE(hex(old_ct), hex(crypt(EVP_rus_gfb(), key, iv, msg, 1)));
  GOSTE* g = GOSTE_new();
  ASSERT_NE(g, nullptr);
  // Builds the same mode straight on the GOST layer, without the cipher record, to show that the
  // S-box is what sets the old variant apart.
  ASSERT_EQ(GOSTE_gamma_fb_init(g, key.data(), iv.data(), EVP_rus_gfb_old_sbox()), 1);
  Bytes direct = msg;
  EXPECT_EQ(GOSTE_gamma_fb_encrypt(g, direct.data(), nullptr, 40), 40);
  GOSTE_free(g);
  EXPECT_EQ(hex(old_ct), hex(direct));
}

TEST(GostCipher, OldVariantSboxFollowsTheDocumentedProcedure) {
  // The 64 bytes in the library must equal what the test helper returns for this label, so neither
  // side can change alone.
  EXPECT_EQ(hex(EVP_rus_gfb_old_sbox(), 64), hex(g89test::own_sbox("libvorna/SelTab")));
}

// The recorder lives in an inner block while the context lives outside it, so the second half can
// init the same context again under a fresh recorder.
TEST(GostCipher, DefaultCryptoProSboxReadUnderLock29) {
  Ctx ctx;
  {
    test::LockRecorder rec;
    EVP_EncryptInit(&ctx, EVP_cp_gost28147_89_cfb(), nullptr, nullptr);
    EXPECT_TRUE(rec.ids_taken().count(CRYPTO_LOCK_RUS));
    EXPECT_TRUE(rec.balanced());
  }
  // Chosen once, the S-box is not read again.
  test::LockRecorder rec;
  // With all arguments NULL the context keeps its cipher and its S-box, so the shared default is
  // not needed and the lock stays untouched.
  EVP_EncryptInit(&ctx, nullptr, nullptr, nullptr);
  EXPECT_FALSE(rec.ids_taken().count(CRYPTO_LOCK_RUS));
}

// ---- the edge cases of the GOST parameters and the padding ----
Bytes params_der(const std::string& iv_hex, int nid) {
  // Builds the DER of SEQUENCE { OCTET STRING, OID } by hand, as a check independent of the
  // library's encoder. Lengths are single bytes, so the content must stay below 128. For 8 IV
  // bytes and a 7-byte identifier it is 2 + 8 + 2 + 7 = 19, giving "3013 0408 ... 0607 ...". The
  // NID must have an identifier.
  const ASN1_OBJECT* o = OBJ_nid2obj(nid);
  const size_t iv_len = iv_hex.size() / 2;
  auto byte = [](size_t v) { return hex(std::vector<unsigned char>{static_cast<unsigned char>(v)}); };
  return unhex("30" + byte(2 + iv_len + 2 + static_cast<size_t>(o->length)) + "04" + byte(iv_len) + iv_hex + "06" +
               byte(static_cast<size_t>(o->length)) + hex(o->data, static_cast<size_t>(o->length)));
}

// Returns an owning pointer, which is NULL when the bytes do not parse.
TypePtr as_type(const Bytes& der) {
  const unsigned char* q = der.data();
  return TypePtr(vorna::d2i_ASN1_TYPE(nullptr, &q, static_cast<long>(der.size())));
}

TEST(GostParams, EdgeCases) {
  const auto vectors = g89test::engine_vectors();
  // Picks the first CFB vector of the named parameter set. If there is none it returns an empty
  // vector, which is recognised by its empty key.
  auto cfb_of = [&](const std::string& set) {
    for (const auto& v : vectors)
      if (v.kind == "cfb" && v.set == set) return v;
    return g89test::Vector{};
  };
  struct Case {
    const char* what;
    int nid;         // parameter set named
    // An empty string means the IV of the chosen engine vector.
    const char* iv;  // hex
    int want;        // asn1_to_param result
    const unsigned char* sbox;  // S-box after init with the key, NULL: not keyed
  };
  const g89test::Vector b = cfb_of("B"), a = cfb_of("A");
  ASSERT_FALSE(b.key.empty());
  const Case cases[] = {
      {"CryptoPro-B OID selects S-box B", NID_CryptoPro_Gost28147_89_B_ParamSet, "", 8, CP_GOSTE_get_sbox_B()},
      {"7 IV bytes give -1", NID_CryptoPro_Gost28147_89_B_ParamSet, "01020304050607", -1, nullptr},
      {"an unknown set decodes with the default", NID_CryptoPro_Gost28147_89_Simple_A_ParamSet, "", 8,
       CP_GOSTE_get_sbox_A()},
  };
  for (const Case& c : cases) {
    // The vector has to match the S-box the case expects. The unknown set falls back to A and is
    // therefore checked against the vector of set A.
    const g89test::Vector& v = c.sbox == CP_GOSTE_get_sbox_B() ? b : a;
    const std::string iv = *c.iv ? c.iv : hex(v.iv);
    TypePtr t = as_type(params_der(iv, c.nid));
    ASSERT_NE(t, nullptr) << c.what;
    Ctx ctx;
    // Parameters are read into a context that has its cipher but no key yet. The default S-box is
    // already chosen then, so decoding has to replace it for set B.
    EVP_CipherInit(&ctx, EVP_cp_gost28147_89_cfb(), nullptr, nullptr, 1);
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(&ctx, t.get()), c.want) << c.what;
    // A case without an S-box is one whose decoding fails, so there is nothing to key.
    if (c.sbox == nullptr) continue;
    // No IV is passed, so the one from the decoded parameters must be used. The ciphertext below
    // comes out right only if both the IV and the S-box were taken over.
    EVP_CipherInit(&ctx, nullptr, v.key.data(), nullptr, 1);
    EXPECT_EQ(ctx.c.sbox, c.sbox) << c.what;
    Bytes out(v.in.size());
    int l = 0;
    EVP_EncryptUpdate(&ctx, out.data(), &l, v.in.data(), static_cast<int>(v.in.size()));
    EXPECT_EQ(hex(out), hex(v.out)) << c.what;
  }
  // A parameter set the registry does not know at all: no NID, -1.
  {
    // The length 0x0f is 10 bytes of OCTET STRING and 5 of identifier; 2a 03 04 encodes 1.2.3.4.
    Bytes d = unhex("300f0408" "0102030405060708" "0603" "2a0304");
    TypePtr t = as_type(d);
    Ctx ctx;
    EVP_CipherInit(&ctx, EVP_cp_gost28147_89_cfb(), nullptr, nullptr, 0);
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(&ctx, t.get()), -1);
    // A missing value gives 0, which is distinct from the -1 for parameters that cannot be used.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(&ctx, nullptr), 0);
  }
  // Encoding right after init with no S-box chosen names 291.
  {
    Ctx ctx;
    const Bytes key(32, 1);
    // The IV is a temporary that is gone after this statement. The encoding below still shows it,
    // so the context must keep a copy.
    EVP_EncryptInit(&ctx, EVP_cp_gost28147_89_cfb(), key.data(), unhex("a1a2a3a4a5a6a7a8").data());
    TypePtr t(ASN1_TYPE_new());
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(&ctx, t.get()), 1);
    ASSERT_EQ(t->type, V_ASN1_SEQUENCE);
    // For a SEQUENCE the string holds the complete encoding with tag and length, so it compares
    // directly with the hand-made DER.
    EXPECT_EQ(hex(t->value.asn1_string->data, static_cast<size_t>(t->value.asn1_string->length)),
              hex(params_der("a1a2a3a4a5a6a7a8", NID_CryptoPro_Gost28147_89_A_ParamSet)));
    EXPECT_EQ(EVP_CIPHER_param_to_asn1(&ctx, nullptr), 0);
    // NID 413 names the same identifier as 289.
    const ASN1_OBJECT* o1 = OBJ_nid2obj(NID_RUS_GAMMAR_CP);
    const ASN1_OBJECT* o2 = OBJ_nid2obj(NID_GOST_28147_89_ParamSetISO);
    ASSERT_NE(o2, nullptr);
    EXPECT_EQ(hex(o1->data, static_cast<size_t>(o1->length)), hex(o2->data, static_cast<size_t>(o2->length)));
  }
  // NULL key with an IV, then a key without IV, uses the first IV.
  {
    const g89test::Vector& v = a;
    Ctx ctx;
    EVP_EncryptInit(&ctx, EVP_cp_gost28147_89_cfb(), nullptr, v.iv.data());
    EVP_EncryptInit(&ctx, nullptr, v.key.data(), nullptr);
    Bytes out(v.in.size());
    int l = 0;
    EVP_EncryptUpdate(&ctx, out.data(), &l, v.in.data(), static_cast<int>(v.in.size()));
    EXPECT_EQ(hex(out), hex(v.out));
  }
}

// The RUS ciphers carry only an OCTET STRING with the IV and name no S-box. The value is encoded
// to see the exact bytes and then read back into a second context.
TEST(GostParams, BareIvOfTheOtherCiphers) {
  Ctx ctx;
  EVP_EncryptInit(&ctx, EVP_rus_gamma(), nullptr, unhex("0001020304050607").data());
  TypePtr t(ASN1_TYPE_new());
  ASSERT_EQ(EVP_CIPHER_param_to_asn1(&ctx, t.get()), 1);
  unsigned char* p = nullptr;
  // The first call, with NULL, only returns the length. The second writes and moves p to the end,
  // which is why the result is read from der.
  const int n = i2d_ASN1_TYPE(t.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  p = der.data();
  i2d_ASN1_TYPE(t.get(), &p);
  EXPECT_EQ(hex(der), "04080001020304050607");
  Ctx back;
  EVP_DecryptInit(&back, EVP_rus_gamma(), nullptr, nullptr);
  EXPECT_EQ(EVP_CIPHER_asn1_to_param(&back, t.get()), 8);
  EXPECT_EQ(hex(back.c.iv, 8), "0001020304050607");
  // The string must be exactly as long as the cipher's IV: 7 bytes are refused for 8, and so is a
  // NULL element (05 00).
  EXPECT_EQ(EVP_CIPHER_get_asn1_iv(&back, as_type(unhex("0407000102030405 06")).get()), -1);
  EXPECT_EQ(EVP_CIPHER_get_asn1_iv(&back, as_type(unhex("0500")).get()), -1);
  // With no ASN1_TYPE at all, both directions give 0 and not an error code.
  EXPECT_EQ(EVP_CIPHER_get_asn1_iv(&back, nullptr), 0);
  EXPECT_EQ(EVP_CIPHER_set_asn1_iv(&back, nullptr), 0);
  // RUS-CHANGE carries an empty OCTET STRING.
  Ctx ecb;
  EVP_EncryptInit(&ecb, EVP_rus_ecb(), nullptr, nullptr);
  ASSERT_EQ(EVP_CIPHER_param_to_asn1(&ecb, t.get()), 1);
  EXPECT_EQ(t->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(t->value.asn1_string->length, 0);
  // A method without parameter slots gives 1 both ways.
  Ctx rc4;
  EVP_EncryptInit(&rc4, EVP_rc4(), Bytes(16, 1).data(), nullptr);
  EXPECT_EQ(EVP_CIPHER_param_to_asn1(&rc4, t.get()), 1);
  EXPECT_EQ(EVP_CIPHER_asn1_to_param(&rc4, t.get()), 1);
}

// Encrypts one raw block with RUS-CHANGE (no padding: update only).
Bytes raw_block(const Bytes& key, const Bytes& block) {
  // Leaving out final gives ciphertext for a block of the caller's choice, including one with
  // broken padding. Encryption emits a full block at once, so the result is 8 bytes. The block
  // must hold at least 8.
  Ctx ctx;
  EVP_EncryptInit(&ctx, EVP_rus_ecb(), key.data(), nullptr);
  Bytes out(16);
  int l = 0;
  EVP_EncryptUpdate(&ctx, out.data(), &l, block.data(), 8);
  out.resize(static_cast<size_t>(l));
  return out;
}

// For a valid last block, final drops as many bytes as the last byte says, provided it is 1 to 8
// and the dropped bytes all have that value. Ending in 02 02 leaves 6 bytes, and eight times 08
// leaves none.
TEST(Padding, FinalBlockRules) {
  const Bytes key(32, 0x3c);
  // RUS-CHANGE pads 20 bytes to 24 and takes them off again.
  const Bytes msg(20, 0x61);
  const Bytes ct = crypt(EVP_rus_ecb(), key, {}, msg, 1);
  EXPECT_EQ(ct.size(), 24u);
  EXPECT_EQ(hex(crypt(EVP_rus_ecb(), key, {}, ct, 0)), hex(msg));
  // A whole block of padding after 16 bytes.
  EXPECT_EQ(crypt(EVP_rus_ecb(), key, {}, Bytes(16, 1), 1).size(), 24u);
  struct Case {
    const char* last_block;  // decrypted last block
    bool ok;
    int out_len;
  };
  const Case cases[] = {
      {"6161616161616109", false, 0},  // pad byte above the block size
      {"6161616161616100", false, 0},  // pad byte 0: bad decrypt, not a whole garbage block
      {"6161616161610202", true, 6},
      {"6161616161610302", false, 0},  // the pad bytes differ
      {"0808080808080808", true, 0},
      {"6161616161616101", true, 7},
  };
  for (const Case& c : cases) {
    const Bytes block = raw_block(key, unhex(c.last_block));
    Ctx ctx;
    EVP_DecryptInit(&ctx, EVP_rus_ecb(), key.data(), nullptr);
    Bytes out(16);
    int l = -1;
    EVP_DecryptUpdate(&ctx, out.data(), &l, block.data(), 8);
    EXPECT_EQ(l, 0);  // held back for the final step
    // Empties the queue so that what is drained below comes from the final call alone.
    ERR_clear_error();
    EXPECT_EQ(EVP_DecryptFinal(&ctx, out.data(), &l), c.ok ? 1 : 0) << c.last_block;
    // The length must be 0 after a failure too, so a caller that adds it up takes in no unchecked
    // bytes.
    EXPECT_EQ(l, c.out_len) << c.last_block;
    auto q = drain_queue();
    if (c.ok) {
      EXPECT_TRUE(q.empty());
    } else {
      // Exactly one entry is expected, so a second error pushed on the way out would fail here.
      ASSERT_EQ(q.size(), 1u) << c.last_block;
      EXPECT_EQ(q[0].lib, ERR_LIB_EVP);
      EXPECT_EQ(q[0].func, EVP_F_EVP_DECRYPTFINAL);
      EXPECT_EQ(q[0].reason, EVP_R_BAD_DECRYPT);
    }
  }
  // No whole block held: wrong final block length.
  for (int n : {0, 5, 12}) {
    // 0 and 5 bytes never complete a block, and 12 leaves 4 over after the first. Decryption needs
    // a whole held block at the end, since the padding is in it.
    Ctx ctx;
    EVP_DecryptInit(&ctx, EVP_rus_ecb(), key.data(), nullptr);
    Bytes out(32);
    int l = 0;
    const Bytes in(static_cast<size_t>(n), 7);
    EVP_DecryptUpdate(&ctx, out.data(), &l, in.data(), n);
    ERR_clear_error();
    // EVP_CipherFinal takes the direction from the context, so it ends up in the decrypting final
    // here.
    EXPECT_EQ(EVP_CipherFinal(&ctx, out.data(), &l), 0) << n;
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].reason, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
  }
  // Stream ciphers finish with nothing, both ways.
  Ctx s;
  EVP_DecryptInit(&s, EVP_rus_gfb(), key.data(), Bytes(8, 0).data());
  // Starting at -1 shows that final itself writes the 0.
  int l = -1;
  unsigned char o[8];
  EXPECT_EQ(EVP_DecryptFinal(&s, o, &l), 1);
  EXPECT_EQ(l, 0);
}

// Only lengths are checked, so the input given to the decrypting context need not be real
// ciphertext.
TEST(Padding, UpdateHoldsBackAndBuffers) {
  const Bytes key(16, 9), iv(8, 4);
  Ctx e;
  EVP_EncryptInit(&e, EVP_bf_cbc(), key.data(), iv.data());
  Bytes out(64);
  int l = -1;
  const Bytes in(30, 0x33);
  // Encryption collects 5 bytes, ignores the empty update, and emits 8 when 3 more complete the
  // block. The 16 bytes after that come out at once, since encryption has no reason to hold a full
  // block.
  EVP_EncryptUpdate(&e, out.data(), &l, in.data(), 5);
  EXPECT_EQ(l, 0);
  EVP_EncryptUpdate(&e, out.data(), &l, in.data(), 0);  // nothing to do
  EXPECT_EQ(l, 0);
  EVP_EncryptUpdate(&e, out.data(), &l, in.data(), 3);
  EXPECT_EQ(l, 8);
  EVP_EncryptUpdate(&e, out.data(), &l, in.data(), 16);
  EXPECT_EQ(l, 16);
  Ctx d;
  EVP_DecryptInit(&d, EVP_bf_cbc(), key.data(), iv.data());
  // Decryption cannot know whether a full block is the last one and carries the padding, so it
  // keeps it until more input arrives. The second 8 bytes release the first block, and the 3 bytes
  // after that release the second.
  EVP_DecryptUpdate(&d, out.data(), &l, in.data(), 8);
  EXPECT_EQ(l, 0);  // the one block is held back
  EVP_DecryptUpdate(&d, out.data(), &l, in.data(), 8);
  EXPECT_EQ(l, 8);
  EVP_DecryptUpdate(&d, out.data(), &l, in.data(), 3);
  EXPECT_EQ(l, 8);
}

TEST(CipherCtx, SwitchingMethodsAndTypes) {
  // A context keyed for DES, then for a GOST cipher, then for Blowfish: each
  // method starts from a clean state.
  const Bytes key(32, 0x77), iv(8, 1), msg(24, 2);
  Ctx ctx;
  // One 32-byte array serves all three ciphers, each taking as many bytes as its key length.
  EVP_EncryptInit(&ctx, EVP_des_ede3_cbc(), key.data(), iv.data());
  EVP_EncryptInit(&ctx, EVP_rus_gfb_old(), key.data(), iv.data());
  EVP_EncryptInit(&ctx, EVP_bf_cbc(), key.data(), iv.data());
  Bytes out(40);
  int l = 0, f = 0;
  EVP_EncryptUpdate(&ctx, out.data(), &l, msg.data(), 24);
  EVP_EncryptFinal(&ctx, out.data() + l, &f);
  out.resize(static_cast<size_t>(l + f));
  // The reference comes from a fresh context with the 16 key bytes Blowfish uses, so state left
  // over from DES or GOST would show as a difference.
  EXPECT_EQ(hex(out), hex(crypt(EVP_bf_cbc(), Bytes(key.begin(), key.begin() + 16), iv, msg, 1)));
  // EVP_CIPHER_type folding.
  EXPECT_EQ(EVP_CIPHER_type(EVP_rc2_40_cbc()), NID_RC2_CBC);
  // The key-size variants of RC2 and RC4 report the NID of their base cipher, while a record with
  // NID 0 reports 0.
  EXPECT_EQ(EVP_CIPHER_type(EVP_rc2_64_cbc()), NID_RC2_CBC);
  EXPECT_EQ(EVP_CIPHER_type(EVP_rc4_40()), NID_RC4);
  EXPECT_EQ(EVP_CIPHER_type(EVP_rc4()), NID_RC4);
  EXPECT_EQ(EVP_CIPHER_type(EVP_cp_gost28147_89_cfb()), NID_RUS_GAMMAR_CP);
  EXPECT_EQ(EVP_CIPHER_type(EVP_cp_gost28147_89_ofb()), 0);
  // Init without any cipher does nothing.
  Ctx none;
  EVP_EncryptInit(&none, nullptr, key.data(), iv.data());
  // There is no cipher in the call and none in the context, so the key and IV are not used and the
  // context stays without a method.
  EXPECT_EQ(none.c.cipher, nullptr);
}

// ---- SEQUENCE { OCTET STRING, OBJECT IDENTIFIER } ----
struct OctOid {
  // One encoding and the expected outcome. With want -1 there are no bytes to compare, and nid 0
  // means that the NID is not checked.
  const char* what;
  const char* der;  // the SEQUENCE value
  int want;         // result
  const char* os;   // OCTET STRING bytes copied (hex), for want >= 0
  int nid;
};

// The refused rows each break one rule. "length beyond the value" claims 15 bytes where 12 follow;
// in "malformed OID" the last byte, 85, has its top bit set, so the number does not end; "not a
// SEQUENCE" has the tag 31 of a SET.
const OctOid kOctOid[] = {
    {"definite", "300c0403aabbcc0605 2a85030202", 3, "aabbcc", 0},
    {"the CryptoPro A set", "30130408 0102030405060708 0607 2a850302021f01", 8, "0102030405060708",
     NID_CryptoPro_Gost28147_89_A_ParamSet},
    {"indefinite with end-of-contents", "30800401aa0607 2a850302021f01 0000", 1, "aa",
     NID_CryptoPro_Gost28147_89_A_ParamSet},
    {"empty OCTET STRING", "300b0400 0607 2a850302021f01", 0, "", NID_CryptoPro_Gost28147_89_A_ParamSet},
    {"indefinite without end-of-contents", "30800401aa0607 2a850302021f01", -1, nullptr, 0},
    {"data inside after the OID", "300e0401aa0607 2a850302021f01 0500", -1, nullptr, 0},
    {"data after the SEQUENCE", "300c0401aa0607 2a850302021f01 00", -1, nullptr, 0},
    {"indefinite with data before the end", "30800401aa0607 2a850302021f01 05000000", -1, nullptr, 0},
    {"OID first", "300c0607 2a850302021f01 0401aa", -1, nullptr, 0},
    {"OCTET STRING only", "30030401aa", -1, nullptr, 0},
    {"constructed OCTET STRING", "300e2403 0401aa 0607 2a850302021f01", -1, nullptr, 0},
    {"malformed OID", "30070401aa06022a85", -1, nullptr, 0},
    {"empty OID", "30050401aa0600", -1, nullptr, 0},
    {"length beyond the value", "300f0401aa0607 2a850302021f01", -1, nullptr, 0},
    {"not a SEQUENCE", "3109 0401aa0604 2a850302", -1, nullptr, 0},
};

class OctetStringOid : public ::testing::TestWithParam<OctOid> {};

TEST_P(OctetStringOid, Decodes) {
  const OctOid& c = GetParam();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  // The bytes go into the string unparsed, so malformed encodings reach the decoder under test
  // without being refused by a d2i call first.
  const Bytes d = unhex(c.der);
  ASSERT_EQ(::ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())), 1);
  TypePtr t(ASN1_TYPE_new());
  // The ASN1_TYPE takes ownership of the string, so it is freed with t and not separately.
  ASN1_TYPE_set(t.get(), V_ASN1_SEQUENCE, s);
  unsigned char buf[16] = {0};
  int nid = -5;
  ERR_clear_error();
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(t.get(), buf, sizeof(buf), &nid), c.want);
  auto q = drain_queue();
  if (c.want >= 0) {
    EXPECT_EQ(hex(buf, static_cast<size_t>(c.want)), c.os);
    if (c.nid) {
      EXPECT_EQ(nid, c.nid);
    }
    EXPECT_TRUE(q.empty());
  } else {
    // Whatever is wrong with the encoding, the decoder reports a single entry with the same three
    // codes.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].lib, 13);
    EXPECT_EQ(q[0].func, 117);
    EXPECT_EQ(q[0].reason, 110);
  }
}

INSTANTIATE_TEST_SUITE_P(All, OctetStringOid, ::testing::ValuesIn(kOctOid),
                         [](const ::testing::TestParamInfo<OctOid>& i) {
                           // Turns the description into a valid test name: "OID first" becomes
                           // "OID_first". Descriptions must stay distinct after this.
                           std::string s;
                           for (const char* p = i.param.what; *p; ++p)
                             s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

TEST(OctetStringOidCodec, SetAndGetRoundTrip) {
  TypePtr t(ASN1_TYPE_new());
  const Bytes iv = unhex("1122334455667788");
  ASSERT_EQ(ASN1_TYPE_set_octetstring_oid(t.get(), iv.data(), 8, NID_CryptoPro_Gost28147_89_D_ParamSet), 1);
  unsigned char buf[4];
  int nid = 0;
  // A short buffer takes the first bytes; the full length comes back.
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(t.get(), buf, 4, &nid), 8);
  // Only 4 of the 8 bytes fit, so a caller compares the returned length with its buffer size to
  // notice the cut.
  EXPECT_EQ(hex(buf, 4), "11223344");
  EXPECT_EQ(nid, NID_CryptoPro_Gost28147_89_D_ParamSet);
  // Both outputs may be left out, which makes the call a plain query for the length.
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(t.get(), nullptr, 0, nullptr), 8);
  // A NID without identifier fails and leaves the value as it was.
  EXPECT_EQ(ASN1_TYPE_set_octetstring_oid(t.get(), iv.data(), 8, 0), 0);
  // This NID lies far beyond the registered ones and must fail just as NID 0 does.
  EXPECT_EQ(ASN1_TYPE_set_octetstring_oid(t.get(), iv.data(), 8, 1 << 20), 0);
  ERR_clear_error();
  // Still 8, so the two failed calls have not touched the earlier value.
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(t.get(), nullptr, 0, &nid), 8);
  // Not a SEQUENCE value.
  TypePtr os = as_type(unhex("0401aa"));
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(os.get(), buf, 4, &nid), -1);
  // A missing value is an error here, unlike in EVP_CIPHER_asn1_to_param, which returns 0 for it.
  EXPECT_EQ(ASN1_TYPE_get_octetstring_oid(nullptr, buf, 4, &nid), -1);
  // Drops the errors of the refused calls, so they do not show up in a later test that counts
  // entries.
  ERR_clear_error();
}

// ---- names and PBE rows ----
struct CipherName {
  const char* name;
  const EVP_CIPHER* (*want)();
};

// Upper and lower case spellings are rows of their own, as each must be found by itself. Several
// aliases share a record: "DES3" and "3DES-WRAP" both give EVP_des_ede3_cbc. RUS-GAMMAR and
// RUS-GAMMAR-CP are different ciphers.
const CipherName kCipherNames[] = {
    {"DES-CFB", EVP_des_cfb},           {"des-cfb", EVP_des_cfb},
    {"DES-EDE-CFB", EVP_des_ede_cfb},   {"des-ede-cfb", EVP_des_ede_cfb},
    {"DES-EDE3-CFB", EVP_des_ede3_cfb}, {"des-ede3-cfb", EVP_des_ede3_cfb},
    {"DES-OFB", EVP_des_ofb},           {"des-ofb", EVP_des_ofb},
    {"DES-EDE-OFB", EVP_des_ede_ofb},   {"des-ede-ofb", EVP_des_ede_ofb},
    {"DES-EDE3-OFB", EVP_des_ede3_ofb}, {"des-ede3-ofb", EVP_des_ede3_ofb},
    {"DESX-CBC", EVP_desx_cbc},         {"desx-cbc", EVP_desx_cbc},
    {"DESX", EVP_desx_cbc},             {"desx", EVP_desx_cbc},
    {"DES-CBC", EVP_des_cbc},           {"des-cbc", EVP_des_cbc},
    {"DES", EVP_des_cbc},               {"des", EVP_des_cbc},
    {"DES-EDE-CBC", EVP_des_ede_cbc},   {"des-ede-cbc", EVP_des_ede_cbc},
    {"DES-EDE3-CBC", EVP_des_ede3_cbc}, {"des-ede3-cbc", EVP_des_ede3_cbc},
    {"DES3", EVP_des_ede3_cbc},         {"des3", EVP_des_ede3_cbc},
    {"3DES-WRAP", EVP_des_ede3_cbc},    {"DES-ECB", EVP_des_ecb},
    {"des-ecb", EVP_des_ecb},           {"DES-EDE", EVP_des_ede},
    {"des-ede", EVP_des_ede},           {"DES-EDE3", EVP_des_ede3},
    {"des-ede3", EVP_des_ede3},         {"RC4", EVP_rc4},
    {"rc4", EVP_rc4},                   {"RC4-40", EVP_rc4_40},
    {"rc4-40", EVP_rc4_40},             {"RC2-ECB", EVP_rc2_ecb},
    {"rc2-ecb", EVP_rc2_ecb},           {"RC2-CFB", EVP_rc2_cfb},
    {"rc2-cfb", EVP_rc2_cfb},           {"RC2-OFB", EVP_rc2_ofb},
    {"rc2-ofb", EVP_rc2_ofb},           {"RC2-CBC", EVP_rc2_cbc},
    {"rc2-cbc", EVP_rc2_cbc},           {"RC2-40-CBC", EVP_rc2_40_cbc},
    {"rc2-40-cbc", EVP_rc2_40_cbc},     {"RC2-64-CBC", EVP_rc2_64_cbc},
    {"rc2-64-cbc", EVP_rc2_64_cbc},     {"RC2", EVP_rc2_cbc},
    {"rc2", EVP_rc2_cbc},               {"BF-ECB", EVP_bf_ecb},
    {"bf-ecb", EVP_bf_ecb},             {"BF-CFB", EVP_bf_cfb},
    {"bf-cfb", EVP_bf_cfb},             {"BF-OFB", EVP_bf_ofb},
    {"bf-ofb", EVP_bf_ofb},             {"BF-CBC", EVP_bf_cbc},
    {"bf-cbc", EVP_bf_cbc},             {"BF", EVP_bf_cbc},
    {"bf", EVP_bf_cbc},                 {"blowfish", EVP_bf_cbc},
    {"CAST5-ECB", EVP_cast5_ecb},       {"cast5-ecb", EVP_cast5_ecb},
    {"CAST5-CFB", EVP_cast5_cfb},       {"cast5-cfb", EVP_cast5_cfb},
    {"CAST5-OFB", EVP_cast5_ofb},       {"cast5-ofb", EVP_cast5_ofb},
    {"CAST5-CBC", EVP_cast5_cbc},       {"cast5-cbc", EVP_cast5_cbc},
    {"CAST", EVP_cast5_cbc},            {"cast", EVP_cast5_cbc},
    {"CAST-cbc", EVP_cast5_cbc},        {"cast-cbc", EVP_cast5_cbc},
    {"RUS-CHANGE", EVP_rus_ecb},        {"rus-change", EVP_rus_ecb},
    {"rus-ecb", EVP_rus_ecb},           {"rus-simple", EVP_rus_ecb},
    {"RUS-GAMMA", EVP_rus_gamma},       {"rus-gamma", EVP_rus_gamma},
    {"RUS-GAMMAR", EVP_rus_gfb},        {"rus-gammar", EVP_rus_gfb},
    {"rus-gfb", EVP_rus_gfb},           {"rus-gamma-fb", EVP_rus_gfb},
    {"rus-gamma-r", EVP_rus_gfb},       {"RUS-GAMMAR-CP", EVP_cp_gost28147_89_cfb},
    {"CryptoPro-Gost28147-89", EVP_cp_gost28147_89_cfb},
    {"rus-cfb", EVP_cp_gost28147_89_cfb},
    {"GOST-28147-89-ParamSetISO", EVP_tc26_gost28147_89_cfb},
    {"gost-28147-89-paramSetISO", EVP_tc26_gost28147_89_cfb},
    {"AES-128-CBC", EVP_aes_128_cbc},   {"aes-128-cbc", EVP_aes_128_cbc},
    {"AES-256-CBC", EVP_aes_256_cbc},   {"aes-256-cbc", EVP_aes_256_cbc},
};

class CipherNames : public ::testing::TestWithParam<CipherName> {};

// Compares the record pointers, so another record with equal fields would not pass.
TEST_P(CipherNames, Resolves) { EXPECT_EQ(EVP_get_cipherbyname(GetParam().name), GetParam().want()); }

INSTANTIATE_TEST_SUITE_P(All, CipherNames, ::testing::ValuesIn(kCipherNames),
                         [](const ::testing::TestParamInfo<CipherName>& i) {
                           std::string s;
                           for (const char* p = i.param.name; *p; ++p)
                             s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           // The index keeps the test names unique even where two spellings turn
                           // into the same text.
                           return s + "_" + std::to_string(i.index);
                         });

// Names a caller might expect but that must give NULL, so a lookup cannot quietly end at some
// other cipher.
TEST(CipherNamesLeftOut, StayUnresolved) {
  for (const char* n : {"IDEA-CBC", "idea-cbc", "IDEA", "idea", "IDEA-ECB", "IDEA-CFB", "IDEA-OFB", "RC5-CBC", "rc5",
                        "RC5", "RC5-ECB", "RC5-CFB", "RC5-OFB", "AES-192-CBC", "AES-128-ECB", "UNDEF"})
    EXPECT_EQ(EVP_get_cipherbyname(n), nullptr) << n;
  // A cipher's name must not be found as a digest: the two kinds are looked up separately.
  EXPECT_EQ(EVP_get_digestbyname("RUS-GAMMAR-CP"), nullptr);
}

// Each row ties a PBE identifier to cipher, digest and key generator. Both RC2 rows use the 64-bit
// variant. PBES2 has neither cipher nor digest, because that scheme names its algorithms in its
// own parameters.
TEST(Pkcs5PbeRows, RegisteredWithTheirCiphers) {
  struct Row {
    int nid;
    const EVP_CIPHER* cipher;
    const EVP_MD* md;
    EVP_PBE_KEYGEN keygen;
  };
  const Row rows[] = {
      {NID_pbeWithMD5AndDES_CBC, EVP_des_cbc(), EVP_md5(), PKCS5_PBE_keyivgen},
      {NID_pbeWithSHA1AndDES_CBC, EVP_des_cbc(), EVP_sha1(), PKCS5_PBE_keyivgen},
      {NID_pbeWithMD5AndRC2_CBC, EVP_rc2_64_cbc(), EVP_md5(), PKCS5_PBE_keyivgen},
      {NID_pbeWithSHA1AndRC2_CBC, EVP_rc2_64_cbc(), EVP_sha1(), PKCS5_PBE_keyivgen},
      {NID_PBES2, nullptr, nullptr, PKCS5_v2_PBE_keyivgen},
  };
  for (const Row& r : rows) {
    const EVP_PBE_CTL* c = EVP_PBE_find(r.nid);
    // Stops before the pointer is used, since an unregistered NID gives NULL.
    ASSERT_NE(c, nullptr) << r.nid;
    EXPECT_EQ(c->cipher, r.cipher) << r.nid;
    EXPECT_EQ(c->md, r.md) << r.nid;
    EXPECT_EQ(c->keygen, r.keygen) << r.nid;
  }
  // MD2 is not offered: its two rows are missing.
  EXPECT_EQ(EVP_PBE_find(NID_pbeWithMD2AndDES_CBC), nullptr);
  EXPECT_EQ(EVP_PBE_find(NID_pbeWithMD2AndRC2_CBC), nullptr);
}

}  // namespace
}  // namespace vorna
