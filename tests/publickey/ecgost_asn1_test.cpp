// DER codecs of elliptic-curve GOST keys and parameters: the engine's
// SubjectPublicKeyInfo, the own family's fixtures, and the codec edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "tests/publickey/ecgost_test_util.hpp"

namespace vorna::test {
// Inline, so that the tests reach these helpers through vorna::test while their linker names stay
// distinct from helpers of the same name elsewhere in that namespace.
inline namespace ecgost_asn1 {

// A missing file gives an empty vector, not an error.
Bytes read_file(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA "/ecgost_asn1/") + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// key.txt is read as pairs of words, a field name and its value. The first match wins, and an
// unknown field or a missing file gives an empty string.
std::string key_txt(const std::string& field) {
  std::ifstream f(VORNA_TEST_DATA "/ecgost_asn1/key.txt");
  std::string k, v;
  while (f >> k >> v)
    if (k == field) return v;
  return "";
}

// Runs an i2d writer both ways; the two lengths must agree and the pointer
// must move by the length.
template <class K>
Bytes encode(int (*i2d)(K*, unsigned char**), K* key) {
  const int n = i2d(key, nullptr);
  if (n <= 0) return {};
  // Eight spare bytes keep a writer that runs slightly past its announced length inside the
  // buffer, so that the pointer check below reports it before the vector is cut to n.
  Bytes out(static_cast<size_t>(n) + 8, 0xEE);
  unsigned char* w = out.data();
  EXPECT_EQ(i2d(key, &w), n);
  EXPECT_EQ(w - out.data(), n);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The local curve is freed on return, so this works only as long as ECGOST_new keeps no pointer to
// it.
KeyPtr key_on(const ECURVE_PARAMS* rec) {
  CurvePtr c(ECURVE_init(rec));
  return KeyPtr(ECGOST_new(c.get()));
}

// BN_bn2hex writes upper-case digits in whole bytes, so texts compared with this one must be upper
// case too. The buffer belongs to libcrypto and goes back through OPENSSL_free.
std::string bn_upper(const BIGNUM* b) {
  BnOsslPtr o(bn_to_openssl(b, false));
  char* t = ::BN_bn2hex(o.get());
  std::string s = t;
  ::OPENSSL_free(t);
  return s;
}

// Pads on the left, so upper_pad("1a", 4) is "001A"; a text already longer than n keeps its
// length. The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper_pad(std::string s, size_t n) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::string(n > s.size() ? n - s.size() : 0, '0') + s;
}

// Empties the error queue into (function, reason) pairs in the order they are read, dropping the
// library number. A second call in the same test therefore sees only what was added since.
std::vector<std::pair<int, int>> entries() {
  std::vector<std::pair<int, int>> v;
  while (unsigned long e = ERR_get_error()) v.push_back({ERR_GET_FUNC(e), ERR_GET_REASON(e)});
  return v;
}

}  // namespace ecgost_asn1
}  // namespace vorna::test

namespace vorna {
namespace {
using namespace vorna::test;

TEST(EcgostAsn1, NamedAndNullParameterEncodings) {
  KeyPtr a = key_on(ECGOST_get_cp256a());
  a->param_form = 0;
  // Form 0 writes only the curve's identifier. 06 is the tag and 07 the length; 2a stands for 1.2
  // and 85 03 for 5 * 128 + 3 = 643, which gives 1.2.643.2.2.35.1.
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams, a.get())), "06072a850302022301");
  KeyPtr r = key_on(ECGOST_get_secp256r1());
  r->param_form = 0;
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams, r.get())), "06082a8648ce3d030107");
  r->param_form = 2;
  // Form 2 writes an ASN.1 NULL, whatever curve the key holds.
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams, r.get())), "0500");
  // A null key gives 0 here, where the Diffie-Hellman encoder gives -1; encode() treats both as a
  // refusal.
  EXPECT_EQ(i2d_ECGOSTparams(nullptr, nullptr), 0);
}

// The fieldID and curve SEQUENCEs are those inside the explicit form.
TEST(EcgostAsn1, FieldIdAndCurveSequences) {
  KeyPtr a = key_on(ECGOST_get_cp256a());
  const std::string whole = hex(read_file("params_explicit_cp256a.der"));
  // The cast is needed because encode() deduces K from both arguments: this writer takes a const
  // ECGOST*, and a plain ECGOST* beside it would make the deduction fail.
  const std::string field = hex(encode(i2d_ECGOST_FIELD_ID, static_cast<const ECGOST*>(a.get())));
  const std::string curve = hex(encode(i2d_ECGOST_CURVE, static_cast<const ECGOST*>(a.get())));
  // A SEQUENCE of 0x2c = 44 bytes: 9 for the prime-field identifier and 35 for the prime, which is
  // tag, length, a zero byte and 32 bytes of value.
  EXPECT_EQ(field.substr(0, 22), "302c06072a8648ce3d0101");
  // Searching for the two joined together also proves that the curve directly follows the field
  // inside the explicit form.
  EXPECT_NE(whole.find(field + curve), std::string::npos);
  // The CryptoPro-A record carries no cofactor number, so none is written.
  EXPECT_EQ(a->curve->h, nullptr);
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams_explicit, a.get())), hex(read_file("params_explicit_nocofactor.der")));
  ECGOST_CURVE* c = ECGOST_CURVE_new();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->a, nullptr);
  EXPECT_EQ(c->b, nullptr);
  EXPECT_EQ(c->seed, nullptr);
  // A new curve object holds only null members here, so the free function has to accept them.
  ECGOST_CURVE_free(c);
}

// The engine's SubjectPublicKeyInfo: parameters and point both ways.
TEST(EcgostAsn1, EngineSubjectPublicKeyInfo) {
  std::ifstream f(VORNA_TEST_DATA "/ecgost_asn1_engine.txt");
  std::string line;
  int n = 0;
  // Each data line holds the algorithm, the parameter set, x, y and the encoded key in hex; blank
  // lines and # lines are skipped.
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string alg, ps, x, y, spki_hex;
    ls >> alg >> ps >> x >> y >> spki_hex;
    SCOPED_TRACE(alg + " " + ps);
    Bytes spki = unhex(spki_hex);
    // SEQUENCE { SEQUENCE { OID, params }, BIT STRING }
    Asn1Header h;
    const unsigned char* p = spki.data();
    ASSERT_TRUE(asn1_read_header(p, static_cast<long>(spki.size()), &h));
    p += h.hlen;
    // The limit of 8 needs to cover only the header, since the contents of this SEQUENCE are
    // longer than that.
    ASSERT_TRUE(asn1_read_header(p, 8, &h));
    // The BIT STRING starts where the algorithm SEQUENCE ends. Its address has to be taken now,
    // because h is overwritten by the next header read.
    const unsigned char* bits = p + h.hlen + h.length;
    p += h.hlen;
    ASSERT_TRUE(asn1_read_header(p, 8, &h));
    p += h.hlen + h.length;  // the algorithm OID
    const unsigned char* params = p;
    ASSERT_TRUE(asn1_read_header(params, 8, &h));
    const long plen = h.hlen + h.length;
    // A copy of exactly plen bytes makes the end check below exact, with no key bytes following
    // the parameters.
    Bytes pcopy(params, params + plen);
    const unsigned char* in = pcopy.data();
    ECGOST* raw = nullptr;
    ASSERT_NE(d2i_CP_ECGOSTparams(&raw, &in, plen), nullptr);
    // The decoder allocated the key because raw was null. From here k owns it, while raw still
    // names it for the second decode.
    KeyPtr k(raw);
    EXPECT_EQ(in, pcopy.data() + plen);
    EXPECT_EQ(hex(encode(i2d_CP_ECGOSTparams, static_cast<const ECGOST*>(k.get()))), hex(pcopy));
    EXPECT_EQ(k->param_form, 0);

    ASSERT_TRUE(asn1_read_header(bits, 8, &h));
    // The first content byte of a BIT STRING counts the unused bits, so the key proper is h.length
    // - 1 bytes long.
    Bytes oct(bits + h.hlen + 1, bits + h.hlen + h.length);  // past the unused-bits byte
    in = oct.data();
    // Decodes into the key that already has its parameters, and must return that same object
    // instead of a new one.
    ASSERT_EQ(d2i_CP_ECGOSTPublicKey(&raw, &in, static_cast<long>(oct.size())), k.get());
    EXPECT_EQ(in, oct.data() + oct.size());
    long olen = 0;
    const unsigned char* c = ECGOST_pub_octets(k.get(), &olen);
    ASSERT_NE(c, nullptr);
    // The decoder only stores the octets. The point is built from them here, on the curve that the
    // parameters selected.
    ASSERT_NE(CP_ECPOINT_bin2point(&k->Q, c, olen, k->curve), nullptr);
    ECPOINT_to_affine(k->Q);
    // Two hex digits for each byte of the field.
    const size_t L = static_cast<size_t>(2 * ecurve_field_len(k->curve));
    EXPECT_EQ(bn_upper(k->Q->X), upper_pad(x, L));
    EXPECT_EQ(bn_upper(k->Q->Y), upper_pad(y, L));
    EXPECT_EQ(hex(encode(i2d_CP_ECGOSTPublicKey, k.get())), hex(oct));
    ++n;
  }
  // A missing or shortened fixture file would let the loop pass without checking anything, so the
  // count is fixed.
  EXPECT_EQ(n, 12);
}

// One encoding with the decoder and encoder that belong to it. A param_form of -1 means that the
// form is not checked, as for the public key, which carries no parameters.
struct OwnFixture {
  const char* name;
  const char* file;
  ECGOST* (*d2i)(ECGOST**, const unsigned char**, long);
  int (*i2d)(ECGOST*, unsigned char**);
  int param_form;
};

class OwnFamily : public ::testing::TestWithParam<OwnFixture> {};

// Each fixture decodes and re-encodes identically.
TEST_P(OwnFamily, ReencodesByteForByte) {
  const OwnFixture& fx = GetParam();
  Bytes der = read_file(fx.file);
  ASSERT_FALSE(der.empty());
  const unsigned char* in = der.data();
  KeyPtr k(fx.d2i(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(in, der.data() + der.size());
  if (fx.param_form >= 0) {
    EXPECT_EQ(k->param_form, fx.param_form);
  }
  // The public octets do not name their curve, so the test supplies secp256r1 before the point can
  // be built and written again.
  if (fx.i2d == i2d_ECGOSTPublicKey) {  // the point waits for its curve
    CurvePtr c(ECURVE_init(ECGOST_get_secp256r1()));
    // The key owns its curve: the old one is freed first, and release() then hands over the new
    // one, so neither is leaked or freed twice.
    ECURVE_free(k->curve);
    k->curve = c.release();
    long n = 0;
    const unsigned char* o = ECGOST_pub_octets(k.get(), &n);
    ASSERT_NE(ECPOINT_bin2point(&k->Q, o, n, k->curve), nullptr);
  }
  if (fx.param_form == 0) {  // a named curve is built by the caller
    ASSERT_EQ(k->curve->nid == 283 || k->curve->nid == 191, true);
  }
  EXPECT_EQ(hex(encode(fx.i2d, k.get())), hex(der));
}

const OwnFixture kOwn[] = {
    {"named_cp256a", "params_named_cp256a.der", d2i_ECGOSTparams, i2d_ECGOSTparams, 0},
    {"named_secp256r1", "params_named_secp256r1.der", d2i_ECGOSTparams, i2d_ECGOSTparams, 0},
    {"null", "params_null.der", d2i_ECGOSTparams, i2d_ECGOSTparams, 2},
    {"explicit_cp256a", "params_explicit_cp256a.der", d2i_ECGOSTparams, i2d_ECGOSTparams, 1},
    {"explicit_secp256r1", "params_explicit_secp256r1.der", d2i_ECGOSTparams, i2d_ECGOSTparams, 1},
    {"public_secp256r1", "public_secp256r1.der", d2i_ECGOSTPublicKey, i2d_ECGOSTPublicKey, -1},
    {"private_clear", "private_clear_secp256r1.der", d2i_ECGOSTPrivateKey, i2d_ECGOSTPrivateKey, 1},
    {"private_opaque", "private_opaque_secp256r1.der", d2i_ECGOSTPrivateKey, i2d_ECGOSTPrivateKey, 1},
};
INSTANTIATE_TEST_SUITE_P(Fixtures, OwnFamily, ::testing::ValuesIn(kOwn),
                         [](const auto& i) { return std::string(i.param.name); });

// The own public octets of secp256r1 are libcrypto's uncompressed point.
TEST(EcgostAsn1, Secp256r1OctetsMatchLibcrypto) {
  const std::string d = key_txt("d");
  ASSERT_FALSE(d.empty());
  ::BIGNUM* bd = nullptr;
  ASSERT_GT(::BN_hex2bn(&bd, d.c_str()), 0);
  // Takes ownership of bd, which stays usable as a plain pointer below.
  BnOsslPtr bdp(bd);
  ::EC_GROUP* g = ::EC_GROUP_new_by_curve_name(::OBJ_txt2nid("1.2.840.10045.3.1.7"));
  ASSERT_NE(g, nullptr);
  ::EC_POINT* q = ::EC_POINT_new(g);
  // libcrypto computes d times the generator by itself, which makes the reference point
  // independent of the toolkit's arithmetic.
  ASSERT_EQ(::EC_POINT_mul(g, q, bd, nullptr, nullptr, nullptr), 1);
  // 65 bytes are the form byte 04 and two coordinates of 32 bytes each.
  unsigned char ref[65];
  ASSERT_EQ(::EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, ref, sizeof ref, nullptr), 65u);
  ::EC_POINT_free(q);
  ::EC_GROUP_free(g);

  KeyPtr k = key_from_hex(ECGOST_get_secp256r1(), d);
  ASSERT_NE(k, nullptr);
  Bytes ours = encode(i2d_ECGOSTPublicKey, k.get());
  // Two bytes of OCTET STRING header and the 65 bytes of the point.
  ASSERT_EQ(ours.size(), 67u);
  EXPECT_EQ(hex(Bytes(ours.begin() + 2, ours.end())), hex(ref, sizeof ref));
  EXPECT_EQ(hex(ours), hex(read_file("public_secp256r1.der")));
  // Skipping three bytes drops the header and the form byte 04, which is then put back in front to
  // match the fixture's text.
  EXPECT_EQ("04" + hex(Bytes(ours.begin() + 3, ours.end())), key_txt("pub").substr(0, 2) + key_txt("pub").substr(2));
}

// The private fixtures: clear d read in clear, the opaque pair kept as read.
TEST(EcgostAsn1, PrivateKeyNumbers) {
  Bytes der = read_file("private_clear_secp256r1.der");
  const unsigned char* in = der.data();
  KeyPtr k(d2i_ECGOSTPrivateKey(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->d->flags & BN_FLG_MASKED, 0);
  EXPECT_EQ(bn_upper(k->d), upper_pad(key_txt("d"), 64));
  // The clear form has no second number. A non-null check, as in the opaque key below, marks the
  // pair form.
  EXPECT_EQ(k->check, nullptr);
  EXPECT_EQ(k->version, 1);
  ASSERT_NE(k->Q, nullptr);
  KeyPtr ref = key_from_hex(ECGOST_get_secp256r1(), key_txt("d"));
  // key_from_hex derives its point from d, so equality shows that the decoded point belongs to the
  // decoded private number.
  EXPECT_EQ(ECPOINT_cmp(k->Q, ref->Q), 0);

  der = read_file("private_opaque_secp256r1.der");
  in = der.data();
  KeyPtr o(d2i_ECGOSTPrivateKey(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(bn_upper(o->d), "7E11D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF");
  ASSERT_NE(o->check, nullptr);
  EXPECT_EQ(bn_upper(o->check), "1A2B3C4D");
  // 0x28 is 40: 2 + 32 bytes for the first INTEGER and 2 + 4 for the second. Both start with a
  // byte below 0x80, so neither needs a leading zero.
  EXPECT_EQ(hex(encode(i2d_ECGOSTPrivateKey_opaque, static_cast<const ECGOST*>(o.get()))),
            "3028" "0220" "7e11d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff" "02041a2b3c4d");
}

// A masked private number is written as its clear INTEGER, and the version
// byte is taken modulo 128.
TEST(EcgostAsn1, MaskedNumberWrittenClear) {
  Bytes der = read_file("private_clear_secp256r1.der");
  KeyPtr k = key_from_hex(ECGOST_get_secp256r1(), key_txt("d"));
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->d->flags & BN_FLG_MASKED, 0);
  // 129 mod 128 is 1, the version in the fixture, so the output must match it byte for byte.
  k->version = 129;
  EXPECT_EQ(hex(encode(i2d_ECGOSTPrivateKey, k.get())), hex(der));
  // Writing the clear INTEGER must not strip the mask from the number that the key keeps.
  EXPECT_NE(k->d->flags & BN_FLG_MASKED, 0);
}

// A named check run through a plain function. It returns void because gtest's ASSERT macros leave
// a function with a bare return.
struct EdgeCase {
  const char* name;
  void (*run)();
};

void cp_two_identifiers() {
  Bytes der = read_file("cp_params_two.der");
  const unsigned char* in = der.data();
  KeyPtr k(d2i_CP_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->sign_nid, 283);
  EXPECT_NE(k->hash_nid, 0);
  // Zero marks the third identifier as absent, and the encoder below then writes only two.
  EXPECT_EQ(k->cipher_nid, 0);
  EXPECT_EQ(k->curve->nid, 283);
  EXPECT_EQ(hex(encode(i2d_CP_ECGOSTparams, static_cast<const ECGOST*>(k.get()))), hex(der));
  der = read_file("cp_params_three.der");
  in = der.data();
  ECGOST* raw = k.get();
  // Decoding into an existing key replaces its parameters in place: the sign identifier goes from
  // 283 to 284 and the cipher identifier is filled in.
  ASSERT_EQ(d2i_CP_ECGOSTparams(&raw, &in, static_cast<long>(der.size())), k.get());
  EXPECT_EQ(k->sign_nid, 284);
  EXPECT_NE(k->cipher_nid, 0);
  EXPECT_EQ(hex(encode(i2d_CP_ECGOSTparams, static_cast<const ECGOST*>(k.get()))), hex(der));
}

void cp_secp256r1_refused() {
  Bytes der = read_file("cp_params_secp256r1.der");
  const unsigned char* in = der.data();
  ECGOST* out = nullptr;
  EXPECT_EQ(d2i_CP_ECGOSTparams(&out, &in, static_cast<long>(der.size())), nullptr);
  EXPECT_EQ(out, nullptr);
  // On failure the cursor stays at the start and no object is handed out.
  EXPECT_EQ(in, der.data());
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{240, 4}}));
  KeyPtr k = key_on(ECGOST_get_cp256a());
  ECURVE* before = k->curve;
  // The direct setter refuses the curve silently: it returns 0, keeps the old curve object and
  // records no error, unlike the decoder above.
  EXPECT_EQ(CP_ECGOST_nid2params(k.get(), 191), 0);
  EXPECT_EQ(k->curve, before);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(CP_ECGOST_nid2params(k.get(), 420), 1);
  // 64 bytes, so the accepted identifier 420 selects a 512-bit curve and replaces the 256-bit one.
  EXPECT_EQ(ecurve_field_len(k->curve), 64);
}

void explicit_cp256a_written_named() {
  Bytes der = read_file("params_explicit_cp256a.der");
  const unsigned char* in = der.data();
  KeyPtr k(d2i_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  // An explicit encoding carries only numbers, so the decoded curve has no identifier yet.
  EXPECT_EQ(k->curve->nid, 0);
  k->param_form = 0;
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams, k.get())), hex(read_file("params_named_cp256a.der")));
  // To write the named form, the encoder had to recognise the curve by its numbers, and it stores
  // the identifier it found in the key: encoding changes the object here.
  EXPECT_EQ(k->curve->nid, 283);
}

void version2_refused() {
  Bytes der = read_file("params_explicit_version2.der");
  const unsigned char* in = der.data();
  EXPECT_EQ(d2i_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())), nullptr);
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{240, 4}}));
}

void char2_refused() {
  Bytes der = read_file("params_explicit_char2.der");
  const unsigned char* in = der.data();
  EXPECT_EQ(d2i_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())), nullptr);
  // The field decoder's entry, 238 with reason 106, comes first and the enclosing parameter
  // decoder's follows. The version refusal above leaves the second one alone.
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{238, 106}, {240, 4}}));
}

void no_cofactor_written_zero() {
  Bytes der = read_file("params_explicit_nocofactor.der");
  const unsigned char* in = der.data();
  KeyPtr k(d2i_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->curve->h, nullptr);
  // An absent cofactor is decoded as a number object holding zero, not as null, so the encoder
  // writes it as the INTEGER 02 01 00, three bytes more than was read.
  EXPECT_EQ(BN_num_bits(k->curve->h), 0);
  Bytes out = encode(i2d_ECGOSTparams, k.get());
  ASSERT_EQ(out.size(), der.size() + 3);
  EXPECT_EQ(hex(Bytes(out.end() - 3, out.end())), "020100");
  // The first three bytes are the SEQUENCE header, whose length differs by 3, so only the contents
  // are compared.
  EXPECT_EQ(hex(Bytes(out.begin() + 3, out.end() - 3)), hex(Bytes(der.begin() + 3, der.end())));
}

void seed_read_and_dropped() {
  Bytes der = read_file("params_explicit_seed.der");
  const unsigned char* in = der.data();
  KeyPtr k(d2i_ECGOSTparams(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(k, nullptr);
  // The result equals the fixture without a seed: the optional seed is accepted on reading but not
  // kept for writing.
  EXPECT_EQ(hex(encode(i2d_ECGOSTparams, k.get())), hex(read_file("params_explicit_cp256a.der")));
}

// Takes the public octets from the first data line of the engine's file, reading the five fields
// before them only to get past them, and adds an OCTET STRING header for 0x40 = 64 bytes.
Bytes engine_cp_octets() {
  std::ifstream f(VORNA_TEST_DATA "/ec_engine_keys.txt");
  std::string line, alg, ps, d, x, y, oct;
  while (std::getline(f, line)) {
    if (line[0] == '#') continue;
    std::istringstream(line) >> alg >> ps >> d >> x >> y >> oct;
    break;
  }
  Bytes b = unhex(oct);
  b.insert(b.begin(), {0x04, 0x40});
  return b;
}

void cp_key_cut_short() {
  Bytes full = engine_cp_octets();
  Bytes cut(full.begin(), full.end() - 2);
  const unsigned char* in = cut.data();
  KeyPtr k(d2i_CP_ECGOSTPublicKey(nullptr, &in, static_cast<long>(cut.size())));
  ASSERT_NE(k, nullptr);
  // The cursor stops at the end of the bytes given, not at the end that the header promises.
  EXPECT_EQ(in, cut.data() + cut.size());
  long n = 0;
  const unsigned char* c = ECGOST_pub_octets(k.get(), &n);
  ASSERT_EQ(n, 64);
  Bytes want(full.begin() + 2, full.end());
  // The header still promises 64 bytes but only 62 follow, so the decoder completes the value with
  // zeros at positions 62 and 63.
  want[62] = want[63] = 0;
  EXPECT_EQ(hex(c, 64), hex(want));
}

void cp_key_long_form_cut_short() {
  // 04 81 80 and 100 bytes: the long length form is completed too.
  Bytes b = {0x04, 0x81, 0x80};
  // 81 80 announces 128 bytes. 103 is the header of 3 and 100 bytes of content, so c[99] is the
  // last byte given and c[100] the first one filled in.
  b.resize(103, 0x5A);
  const unsigned char* in = b.data();
  KeyPtr k(d2i_CP_ECGOSTPublicKey(nullptr, &in, static_cast<long>(b.size())));
  ASSERT_NE(k, nullptr);
  long n = 0;
  const unsigned char* c = ECGOST_pub_octets(k.get(), &n);
  ASSERT_EQ(n, 128);
  EXPECT_EQ(c[99], 0x5A);
  EXPECT_EQ(c[100], 0);
  EXPECT_EQ(c[127], 0);
}

void cp_key_promising_too_much() {
  // Four length bytes announce 0x7FFFFFFF, over two thousand million, with a single byte behind
  // them. Completing with zeros has a limit, and such a length is refused.
  Bytes b = {0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x01};
  const unsigned char* in = b.data();
  EXPECT_EQ(d2i_CP_ECGOSTPublicKey(nullptr, &in, static_cast<long>(b.size())), nullptr);
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{242, 137}}));
  // Tag 03 is a BIT STRING, where the decoder expects an OCTET STRING, 04. It reports the same
  // entry as for the excessive length.
  Bytes notag = {0x03, 0x02, 0x00, 0x01};
  in = notag.data();
  EXPECT_EQ(d2i_CP_ECGOSTPublicKey(nullptr, &in, 4), nullptr);
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{242, 137}}));
}

void point_not_encodable() {
  KeyPtr k = key_on(ECGOST_get_cp256a());
  ECPOINT_free(k->Q);
  // Clearing the pointer after the free keeps the key from freeing the point again, and gives the
  // encoder a key without a point.
  k->Q = nullptr;
  EXPECT_EQ(i2d_ECGOSTPublicKey(k.get(), nullptr), 0);
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{239, 4}}));
}

void given_key_kept_on_failure() {
  KeyPtr k = key_on(ECGOST_get_cp256a());
  ECGOST* raw = k.get();
  // A SEQUENCE holding only the version INTEGER 1, so the private number is missing.
  Bytes bad = {0x30, 0x03, 0x02, 0x01, 0x01};
  const unsigned char* in = bad.data();
  EXPECT_EQ(d2i_ECGOSTPrivateKey(&raw, &in, static_cast<long>(bad.size())), nullptr);
  // The caller's key is neither freed nor replaced when decoding fails, so k still owns it and may
  // free it.
  EXPECT_EQ(raw, k.get());
  EXPECT_EQ(in, bad.data());
  EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{241, 137}}));
}

void cp_params_nid_without_oid() {
  KeyPtr k = key_on(ECGOST_get_cp256a());
  k->sign_nid = 283;
  // The first identifier is valid and the second number has no object identifier, so the encoder
  // can only fail partway, and it must still leave the output pointer where it was.
  k->hash_nid = 99999;
  unsigned char buf[64];
  unsigned char* w = buf;
  EXPECT_EQ(i2d_CP_ECGOSTparams(k.get(), &w), 0);
  EXPECT_EQ(w, buf);
  ERR_clear_error();
  EXPECT_EQ(i2d_CP_ECGOSTparams(nullptr, &w), 0);
}

void PrintTo(const EdgeCase& e, std::ostream* os) { *os << e.name; }
void PrintTo(const OwnFixture& e, std::ostream* os) { *os << e.name; }

class Edge : public ::testing::TestWithParam<EdgeCase> {};
TEST_P(Edge, Holds) {
  // The error queue outlives a test, so it is emptied before and after: an entry left by one case
  // would otherwise turn up in the next one's entries().
  ERR_clear_error();
  GetParam().run();
  ERR_clear_error();
}
const EdgeCase kEdges[] = {
    {"CryptoProTwoAndThreeIdentifiers", cp_two_identifiers},
    {"CryptoProRefusesSecp256r1", cp_secp256r1_refused},
    {"ExplicitCryptoProAWrittenNamed", explicit_cp256a_written_named},
    {"Version2Refused", version2_refused},
    {"CharacteristicTwoRefused", char2_refused},
    {"NoCofactorWrittenAsZero", no_cofactor_written_zero},
    {"SeedReadAndDropped", seed_read_and_dropped},
    {"CryptoProKeyCutShort", cp_key_cut_short},
    {"CryptoProLongFormCutShort", cp_key_long_form_cut_short},
    {"CryptoProKeyPromisingTooMuch", cp_key_promising_too_much},
    {"PointNotEncodable", point_not_encodable},
    {"GivenKeyKeptOnFailure", given_key_kept_on_failure},
    {"CryptoProNidWithoutIdentifier", cp_params_nid_without_oid},
};
INSTANTIATE_TEST_SUITE_P(Codec, Edge, ::testing::ValuesIn(kEdges),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
