// DER codecs of GOST R 34.10-94 keys and parameters against DER built by
// hand, the key-type dispatch against OpenSSL's RSA and DSA encodings, and
// the checked GOST public key.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/mask_bn.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts_tables.hpp"
#include "publickey/r3410_asn1.hpp"
#include "tests/publickey/gosts_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

// Wraps contents in tag and DER length in its shortest form, since the tests compare whole
// encodings byte by byte. Up to 127 the length is one byte; from 128 to 255 it is 0x81 and one
// byte; above that it is 0x82 and two bytes. A 128-byte OCTET STRING thus starts 04 81 80. Two
// length bytes are the most written, so contents must stay below 65536 bytes.
Bytes tlv(unsigned char tag, const Bytes& c) {
  Bytes o{tag};
  if (c.size() < 0x80) {
    o.push_back(static_cast<unsigned char>(c.size()));
  } else if (c.size() < 0x100) {
    o.insert(o.end(), {0x81, static_cast<unsigned char>(c.size())});
  } else {
    o.insert(o.end(), {0x82, static_cast<unsigned char>(c.size() >> 8), static_cast<unsigned char>(c.size())});
  }
  o.insert(o.end(), c.begin(), c.end());
  return o;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes o;
  for (const Bytes& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}
// Builds the minimal DER INTEGER of a non-negative big-endian number. Redundant leading zeros go,
// but one stays or is added before a byte of 0x80 or more, which would otherwise read as negative:
// {0, 0x12} becomes 02 01 12, {0x80} becomes 02 02 00 80, and empty input gives the number 0. A
// negative INTEGER therefore has to be made with tlv directly, as the bad-input table does.
Bytes integer(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  return tlv(0x02, v);
}
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
const Bytes kNull{0x05, 0x00};
// The caller gives only the last arcs; the fixed front is 1.2.643.2.2, where 85 03 is 5 * 128 + 3
// = 643. Each arc passed must be below 128 to fit its single byte, so {0x20, 0x02} makes
// 1.2.643.2.2.32.2.
Bytes oid(std::initializer_list<unsigned char> arcs_tail) {
  Bytes c{0x2A, 0x85, 0x03, 0x02, 0x02};
  c.insert(c.end(), arcs_tail);
  return tlv(0x06, c);
}
const Bytes kSignA = oid({0x20, 0x02});
const Bytes kSignXchB = oid({0x21, 0x02});
// A well-formed OID that the R 34.10-94 parameter decoder has to refuse; used in the bad-input
// table only.
const Bytes kSign2001A = oid({0x23, 0x01});
const Bytes kHashCp = oid({0x1E, 0x01});
const Bytes kCipherA = oid({0x1F, 0x01});

Bytes arr(const unsigned char* p, size_t n) { return Bytes(p, p + n); }
// P, Q and A give the numbers of one table row as INTEGERs. The tests below tie row 0 to set A,
// row 3 to set D and row 5 to XchB, so the three must get the same index unless a mixed set is
// wanted.
Bytes P(int i) { return integer(arr(gosts::kCpP[i], 128)); }
Bytes Q(int i) { return integer(arr(gosts::kCpQ[i], 32)); }
Bytes A(int i) { return integer(arr(gosts::kCpA[i], 128)); }

// Goes through a BIGNUM so that leading zeros are dropped just as in the hex of a key's own
// numbers; a plain dump of the bytes could differ from it in length.
std::string hx(const unsigned char* p, size_t n) { return test::hex_of(test::BnPtr(test::bn_bytes(p, static_cast<int>(n))).get()); }

// Runs any of the GOSTS decoders on in. A len of -1 means the whole input, while a smaller one
// cuts it short without touching the bytes, and 0 is passed on as it is. The caller owns the
// returned key, and the moved cursor is dropped.
template <class D>
GOSTS* decode(D d2i, const Bytes& in, long len = -1) {
  const unsigned char* p = in.data();
  return d2i(nullptr, &p, len < 0 ? static_cast<long>(in.size()) : len);
}

// Asks for the size with a null output first, then writes into a buffer of just that size. The
// second call must return the same size and leave the cursor at the buffer's end. A failing
// encoder gives empty Bytes, which match none of the expected encodings.
template <class E>
Bytes encode(E i2d, const GOSTS* k) {
  const int n = i2d(k, nullptr);
  if (n <= 0) return {};
  Bytes o(static_cast<size_t>(n));
  unsigned char* p = o.data();
  EXPECT_EQ(i2d(k, &p), n);
  EXPECT_EQ(p, o.data() + n);
  return o;
}

// The element after p, q and a may be absent, NULL or a SEQUENCE of x0 and c. All three must load
// the same numbers, and only the last may leave x0 and c other than zero.
TEST(R3410Params, ValidationElementForms) {
  struct Row {
    const char* what;
    Bytes in;
    uint16_t x0, c;
  } rows[] = {
      {"missing", seq({P(0), Q(0), A(0)}), 0, 0},
      {"NULL", seq({P(0), Q(0), A(0), kNull}), 0, 0},
      {"x0 c", seq({P(0), Q(0), A(0), seq({integer({1}), integer({3})})}), 1, 3},
  };
  for (const Row& r : rows) {
    ERR_clear_error();
    test::GostsPtr k(decode(d2i_R3410params, r.in));
    ASSERT_TRUE(k) << r.what;
    EXPECT_EQ(k->x0, r.x0) << r.what;
    EXPECT_EQ(k->c, r.c) << r.what;
    EXPECT_EQ(k->bits_p, 1024) << r.what;
    EXPECT_EQ(k->bits_q, 256) << r.what;
    EXPECT_EQ(test::hex_of(k->a), hx(gosts::kCpA[0], 128)) << r.what;
    // Written with a trailing NULL unless validation writing is on.
    EXPECT_EQ(encode(i2d_R3410params, k.get()), seq({P(0), Q(0), A(0), kNull})) << r.what;
    // The flag alone does not bring the SEQUENCE back: with x0 at 0 there is nothing to write and
    // NULL comes out again. Input without the element is thus not reproduced byte for byte but
    // gains the two bytes 05 00.
    k->write_validation = 1;
    EXPECT_EQ(encode(i2d_R3410params, k.get()),
              r.x0 != 0 ? r.in : seq({P(0), Q(0), A(0), kNull}))
        << r.what;
  }
  EXPECT_EQ(r3410_params_meth.i2d, &i2d_R3410params);
  EXPECT_EQ(r3410_params_meth.d2i, &d2i_R3410params);
}

TEST(R3410Params, CryptoProByNameAndExplicit) {
  test::GostsPtr k(decode(d2i_CP_R3410params, seq({kSignXchB, kHashCp})));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->sign_paramset, NID_CryptoPro_GostR3410_94_XchB_ParamSet);
  EXPECT_EQ(k->hash_paramset, NID_CryptoPro_GostR3411_94_ParamSet);
  // The cipher set is optional and reads as 0 when absent; the encoder then leaves it out again,
  // so both the two-OID and the three-OID forms round-trip.
  EXPECT_EQ(k->cipher_paramset, 0);
  EXPECT_EQ(test::hex_of(k->p), hx(gosts::kCpP[5], 128));
  EXPECT_EQ(encode(i2d_CP_R3410params, k.get()), seq({kSignXchB, kHashCp}));
  test::GostsPtr c(decode(d2i_CP_R3410params, seq({kSignA, kHashCp, kCipherA})));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cipher_paramset, NID_CryptoPro_Gost28147_89_A_ParamSet);
  EXPECT_EQ(encode(i2d_CP_R3410params, c.get()), seq({kSignA, kHashCp, kCipherA}));
  // Explicit: set D is named, other values are kept with sign set 0.
  test::GostsPtr d(decode(d2i_CP_R3410params, seq({P(3), Q(3), A(3)})));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sign_paramset, NID_CryptoPro_GostR3410_94_D_ParamSet);
  // A different encoder from i2d_CP_R3410params: it writes the three numbers even though the key
  // has been matched to a named set.
  EXPECT_EQ(encode(i2d_CP_R3410parameters, d.get()), seq({P(3), Q(3), A(3)}));
  // Each number is a known one, but q comes from row 2 and the others from row 3. A set is named
  // only on a match of the whole, so the key has no set and keeps q as read.
  test::GostsPtr o(decode(d2i_CP_R3410params, seq({P(3), Q(2), A(3)})));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sign_paramset, 0);
  EXPECT_EQ(test::hex_of(o->q), hx(gosts::kCpQ[2], 32));
}

// The decoder takes either a bare INTEGER y or a SEQUENCE of y, p, q and a. It notes which one it
// saw in write_params, and the encoder follows that note, so each form is written back as it came.
TEST(R3410PublicKey, OwnAndCryptoProForms) {
  const Bytes y = integer({0x12, 0x34});
  test::GostsPtr bare(decode(d2i_R3410PublicKey, y));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->write_params, 0);
  EXPECT_EQ(encode(i2d_R3410PublicKey, bare.get()), y);
  const Bytes full = seq({y, P(0), Q(0), A(0)});
  test::GostsPtr k(decode(d2i_R3410PublicKey, full));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->write_params, 1);
  EXPECT_EQ(encode(i2d_R3410PublicKey, k.get()), full);
  // Length 0: the SEQUENCE is read up to its own end.
  test::GostsPtr z(decode(d2i_R3410PublicKey, full, 0));
  ASSERT_TRUE(z);
  // CryptoPro: 128 little-endian bytes; 01 00 .. 00 is y = 1.
  Bytes le(128, 0);
  le[0] = 1;
  test::GostsPtr one(decode(d2i_CP_R3410PublicKey, tlv(0x04, le)));
  ASSERT_TRUE(one);
  EXPECT_EQ(test::hex_of(one->y), "1");
  // 1 tag byte, 2 length bytes (81 80) and 128 value bytes make 131.
  EXPECT_EQ(i2d_CP_R3410PublicKey(one.get(), nullptr), 131);
  EXPECT_EQ(encode(i2d_CP_R3410PublicKey, one.get()), tlv(0x04, le));
  // k came from the other format and its y is only 0x1234, yet the size is again 131: the value is
  // padded to the full 128 bytes, not written at its own length.
  EXPECT_EQ(encode(i2d_CP_R3410PublicKey, k.get()).size(), 131u);
}

// A private key whose x rests masked.
test::GostsPtr private_key(bool opaque) {
  test::GostsPtr k(GOSTS_new());
  CP_R3410_nid2params(k.get(), NID_CryptoPro_GostR3410_94_A_ParamSet);
  k->x = test::bn_hex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  // The opaque key gets a check value, and its x is not masked by this helper; the plain key has
  // no check value and its x is masked here. Whether check is set decides which private form the
  // encoder writes.
  if (opaque) {
    k->check = test::bn_hex("A1B2C3D4");
  } else {
    BN_mask(k->x);
  }
  // Has to follow the parameters and x, from which y is computed.
  R3410_generate_pubkey(k.get());
  // The opaque test spells out its expected DER by hand, so the computed y is freed and replaced
  // by the short 0x1234.
  if (opaque) BN_clear_free(k->y), k->y = test::bn_hex("1234");
  // The tests expect version 1 in the DER and after reading it back, so the 0x80 bit must stay in
  // memory and not reach the encoding: 0x81 without it is 1.
  k->version = 0x81;
  return k;
}

// The encoder has to undo the mask for the output. If masked digits were written, the DER would
// differ from the one built here from the known x, and another program could not use the key.
TEST(R3410PrivateKey, PlainWritesClearDigitsAndRoundTrips) {
  test::GostsPtr k = private_key(false);
  ASSERT_TRUE(k->x->flags & BN_FLG_MASKED);
  const Bytes der = encode(i2d_R3410PrivateKey, k.get());
  const Bytes x = integer(test::unhex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
  // hex_of leaves out leading zeros and may give an odd number of digits; one "0" in front makes
  // whole bytes for unhex.
  const Bytes y = integer(test::unhex(test::hex_of(k->y).size() % 2 ? "0" + test::hex_of(k->y) : test::hex_of(k->y)));
  EXPECT_EQ(der, seq({integer({0x01}), P(0), Q(0), A(0), y, x}));
  test::GostsPtr back(decode(d2i_R3410PrivateKey, der));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1);
  // x was a plain INTEGER, so no check value may appear. It is the SEQUENCE form of x that brings
  // one.
  EXPECT_EQ(back->check, nullptr);
  EXPECT_TRUE(back->x->flags & BN_FLG_MASKED);  // never left in clear
  EXPECT_EQ(test::hex_of(back->x), test::hex_of(k->x));
  EXPECT_EQ(encode(i2d_R3410PrivateKey, back.get()), der);
}

// In the opaque form x and the check value share a SEQUENCE that takes the place of the INTEGER x.
// The inner encoder is tested alone first, then its output is expected unchanged as the last
// element of the whole key.
TEST(R3410PrivateKey, OpaqueForm) {
  test::GostsPtr k = private_key(true);
  const Bytes opaque = seq({integer(test::unhex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")),
                            integer(test::unhex("A1B2C3D4"))});
  EXPECT_EQ(encode(i2d_R3410PrivateKey_opaque, k.get()), opaque);
  const Bytes der = encode(i2d_R3410PrivateKey, k.get());
  EXPECT_EQ(der, seq({integer({0x01}), P(0), Q(0), A(0), integer({0x12, 0x34}), opaque}));
  test::GostsPtr back(decode(d2i_R3410PrivateKey, der));
  ASSERT_TRUE(back);
  EXPECT_EQ(test::hex_of(back->check), "A1B2C3D4");
}

TEST(R3410PrivateKey, StreamAndFile) {
  test::GostsPtr k = private_key(false);
  const Bytes der = encode(i2d_R3410PrivateKey, k.get());
  ::BIO* b = ::BIO_new(BIO_s_mem());
  ASSERT_EQ(i2d_R3410PrivateKey_bio(b, k.get()), 1);
  // With null as the second argument the reader makes the key itself, and back owns it. The file
  // half below passes an existing key instead.
  test::GostsPtr back(d2i_R3410PrivateKey_bio(b, nullptr));
  ::BIO_free(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(test::hex_of(back->x), test::hex_of(k->x));
  FILE* f = std::tmpfile();
  ASSERT_EQ(i2d_R3410PrivateKey_fp(f, k.get()), 1);
  // Writing left the position at the end of the file; without the rewind the reader would find no
  // data.
  std::rewind(f);
  // A raw pointer, because the reader takes its address and may fill the key in place. It must
  // return that same pointer, so there is one key and one GOSTS_free at the end.
  GOSTS* into = GOSTS_new();
  EXPECT_EQ(d2i_R3410PrivateKey_fp(f, &into), into);
  std::fclose(f);
  EXPECT_EQ(encode(i2d_R3410PrivateKey, into), der);
  GOSTS_free(into);
}

// Malformed input fails with the named entries; a key made by the call is
// released.
TEST(R3410Codecs, BadInputTable) {
  using D = GOSTS* (*)(GOSTS**, const unsigned char**, long);
  // Small y and x are enough here, since the decoder does not check that they belong together. The
  // private rows vary this key, and the last line of the test decodes it unchanged, which shows
  // that they fail for their own defect.
  const Bytes good_priv = seq({integer({0}), P(0), Q(0), A(0), integer({5}), integer({7})});
  // Makes a q of 31 bytes. Clearing the top bit keeps integer() from putting a zero byte in front,
  // which would bring the contents back to 32 bytes. This row has its own error code, apart from
  // the structural failures of the other private rows.
  Bytes q31 = arr(gosts::kCpQ[0], 32);
  q31.erase(q31.begin());
  q31[0] &= 0x7F;
  // One function pointer type fits the parameter, public and private decoders, so a new bad input
  // needs only a row here.
  struct Row {
    const char* what;
    D d2i;
    Bytes in;
    long len;  // -1: the whole input
    Code code;
  } rows[] = {
      {"params truncated", d2i_R3410params, seq({P(0), Q(0), A(0)}), 100, {13, 222, 4}},
      {"params trailing", d2i_R3410params, seq({P(0), Q(0), A(0), kNull, kNull}), -1, {13, 222, 4}},
      {"params wrong tag", d2i_R3410params, tlv(0x31, cat({P(0), Q(0), A(0)})), -1, {13, 222, 4}},
      {"params validation", d2i_R3410params, seq({P(0), Q(0), A(0), integer({1})}), -1, {13, 222, 4}},
      {"cp 2001 set", d2i_CP_R3410params, seq({kSign2001A, kHashCp}), -1, {13, 222, 4}},
      {"cp trailing", d2i_CP_R3410params, seq({kSignA, kHashCp, kCipherA, kCipherA}), -1, {13, 222, 4}},
      {"cp no hash set", d2i_CP_R3410params, seq({kSignA}), -1, {13, 222, 4}},
      {"pub wrong tag", d2i_R3410PublicKey, tlv(0x04, {1}), -1, {13, 224, 137}},
      {"pub truncated", d2i_R3410PublicKey, seq({integer({1}), P(0), Q(0), A(0)}), 50, {13, 224, 137}},
      {"cp pub wrong tag", d2i_CP_R3410PublicKey, integer({1}), -1, {13, 224, 137}},
      {"priv q of 31 bytes", d2i_R3410PrivateKey,
       seq({integer({0}), P(0), integer(q31), A(0), integer({5}), integer({7})}), -1, {13, 223, 3}},
      {"priv truncated", d2i_R3410PrivateKey, good_priv, static_cast<long>(good_priv.size() - 1), {13, 223, 137}},
      {"priv trailing", d2i_R3410PrivateKey,
       seq({integer({0}), P(0), Q(0), A(0), integer({5}), integer({7}), integer({7})}), -1, {13, 223, 137}},
      {"priv opaque short", d2i_R3410PrivateKey,
       seq({integer({0}), P(0), Q(0), A(0), integer({5}), seq({integer({7})})}), -1, {13, 223, 137}},
      {"priv negative x", d2i_R3410PrivateKey,
       seq({integer({0}), P(0), Q(0), A(0), integer({5}), tlv(0x02, {0x80})}), -1, {13, 223, 137}},
  };
  for (const Row& r : rows) {
    // Old entries would break the comparison below, which demands exactly one error for each
    // failure.
    ERR_clear_error();
    EXPECT_EQ(decode(r.d2i, r.in, r.len), nullptr) << r.what;
    EXPECT_EQ(test::codes(), std::vector<Code>{r.code}) << r.what;
    // A caller's key is kept.
    GOSTS* mine = GOSTS_new();
    // The same failure with a key supplied by the caller. The decoder must leave the cursor where
    // it was and must not free the key: GOSTS_free below would otherwise release it twice.
    const unsigned char* p = r.in.data();
    EXPECT_EQ(r.d2i(&mine, &p, r.len < 0 ? static_cast<long>(r.in.size()) : r.len), nullptr) << r.what;
    EXPECT_EQ(p, r.in.data()) << r.what;
    GOSTS_free(mine);
    ERR_clear_error();
  }
  EXPECT_TRUE(test::GostsPtr(decode(d2i_R3410PrivateKey, good_priv)));
}

// Reads a file below the test data directory. A missing file gives empty Bytes and no error of its
// own, so it shows up as a failed decoding or comparison in the test.
Bytes file(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// unique_ptr does not call its deleter on null, so wrapping the result of a call that should fail
// costs nothing, and a key returned against expectation is still released.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The counterpart of encode for EVP_PKEY encoders, which take a non-const key. An encoder that
// fails gives empty Bytes.
Bytes i2d_of(int (*i2d)(EVP_PKEY*, unsigned char**), EVP_PKEY* k) {
  const int n = i2d(k, nullptr);
  if (n <= 0) return {};
  Bytes o(static_cast<size_t>(n));
  unsigned char* p = o.data();
  EXPECT_EQ(i2d(k, &p), n);
  return o;
}

// The public key bytes inside an OpenSSL SubjectPublicKeyInfo.
Bytes spki_key(const Bytes& spki) {
  const unsigned char* p = spki.data();
  ::X509_PUBKEY* x = ::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  const unsigned char* k = nullptr;
  int n = 0;
  ::X509_PUBKEY_get0_param(nullptr, &k, &n, nullptr, x);
  // k points into x, so the bytes are copied before x is freed. They are the contents of the BIT
  // STRING without its unused-bits octet.
  Bytes out(k, k + n);
  ::X509_PUBKEY_free(x);
  return out;
}

// The parameters are the key type number passed to the decoders and the name from which the data
// file names are built.
class Dispatch : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

// The private key read and written back equals OpenSSL's traditional DER,
// the public key the key of OpenSSL's -pubout.
TEST_P(Dispatch, StockKeysEqualOpenssl) {
  const auto [type, name] = GetParam();
  const Bytes priv = file(std::string("evp_pkey_") + name + ".der");
  const unsigned char* p = priv.data();
  PkeyPtr k(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(priv.size())));
  ASSERT_TRUE(k);
  // The cursor must stand right behind the key, so the whole file was consumed.
  EXPECT_EQ(p, priv.data() + priv.size());
  // A key read as private has read_form 1; the one read as public below has 0.
  EXPECT_EQ(k->read_form, 1);
  EXPECT_EQ(i2d_of(i2d_PrivateKey, k.get()), priv);
  const Bytes pub = spki_key(file(std::string("r3410_dispatch/") + name + "_pub.der"));
  // DSA with its parameters is written as SEQUENCE { y, p, q, g }: y first.
  const Bytes mine = i2d_of(i2d_PublicKey, k.get());
  if (type == 6) {
    EXPECT_EQ(mine, pub);
  } else {
    // The four bytes skipped are the SEQUENCE header 30 82 and two length bytes, which holds as
    // long as the contents take 256 bytes or more. Right behind it comes the INTEGER y, which is
    // all that OpenSSL puts into the BIT STRING.
    ASSERT_GT(mine.size(), 4 + pub.size());
    EXPECT_EQ(Bytes(mine.begin() + 4, mine.begin() + 4 + static_cast<long>(pub.size())), pub);
  }
  p = pub.data();
  PkeyPtr kp(d2i_PublicKey(type, nullptr, &p, static_cast<long>(pub.size())));
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->read_form, 0);
  // This DSA key was read from y alone and has no parameters, so it is written as the bare
  // INTEGER, unlike the one made from the private key.
  EXPECT_EQ(i2d_of(i2d_PublicKey, kp.get()), pub);
}

INSTANTIATE_TEST_SUITE_P(Stock, Dispatch, ::testing::Values(std::make_tuple(6, "rsa"), std::make_tuple(116, "dsa")),
                         [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& i) {
                           // Ends the test names in rsa and dsa instead of an index, which makes a
                           // failing case easy to pick out.
                           return std::string(std::get<1>(i.param));
                         });

TEST(DispatchGost, TypesAndFailures) {
  test::GostsPtr g = private_key(false);
  const Bytes der = encode(i2d_R3410PrivateKey, g.get());
  // A caller's record is filled and kept.
  EVP_PKEY* mine = EVP_PKEY_new();
  const unsigned char* p = der.data();
  // 178 is an alias: the record gets the base type 177, and the number asked for stays in
  // save_type.
  EXPECT_EQ(d2i_PrivateKey(178, &mine, &p, static_cast<long>(der.size())), mine);
  EXPECT_EQ(mine->type, 177);
  EXPECT_EQ(mine->save_type, 178);
  EXPECT_EQ(i2d_of(i2d_PrivateKey, mine), der);
  ERR_clear_error();
  // The successful call moved p past the key, so it must be set back before the same bytes are
  // used again.
  p = der.data();
  // GOST bytes read as RSA fail, but the record still belongs to the caller and is freed below.
  EXPECT_EQ(d2i_PrivateKey(6, &mine, &p, static_cast<long>(der.size())), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{13, 155, 13}}));
  EVP_PKEY_free(mine);
  p = der.data();
  // 272 is a known type without a private decoder. That gives a different error from bytes that do
  // not parse, as does a public type that does not exist. No clearing stands between these checks,
  // so codes() has to empty the queue when it reads it.
  EXPECT_EQ(d2i_PrivateKey(272, nullptr, &p, static_cast<long>(der.size())), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{13, 155, 150}}));
  EXPECT_EQ(d2i_PublicKey(9999, nullptr, &p, 4), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{13, 156, 150}}));
  // R3410-CP keys have no private codec.
  Bytes le(128, 0);
  le[0] = 7;
  const Bytes cp = tlv(0x04, le);
  p = cp.data();
  PkeyPtr c(d2i_PublicKey(274, nullptr, &p, static_cast<long>(cp.size())));
  ASSERT_TRUE(c);
  // 274 is to 272 what 178 is to 177.
  EXPECT_EQ(c->type, 272);
  EXPECT_EQ(i2d_of(i2d_PublicKey, c.get()), cp);
  EXPECT_EQ(i2d_PrivateKey(c.get(), nullptr), -1);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{13, 183, 153}}));
  // A null key is reported as an error with -1, the same result as for a type that has no encoder.
  EXPECT_EQ(i2d_PublicKey(nullptr, nullptr), -1);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{13, 184, 153}}));
}

TEST(GostPublicKey, BuildsCheckedKeys) {
  auto v = test::fixture("gosts_sig_vectors.txt");
  const Bytes y_default = integer(v["default.y"]);
  // 177 without parameters: the default set.
  PkeyPtr k(d2i_GOST_public_key(177, nullptr, 0, y_default.data(), static_cast<long>(y_default.size())));
  ASSERT_TRUE(k);
  EXPECT_EQ(test::hex_of(k->key.gosts->p), hx(gosts::kDefaultP, 128));
  // The same inside a BIT STRING, and after a bare unused-bits octet.
  Bytes bits{0};
  // A BIT STRING starts with the count of unused bits, here 0. The key must be found with that
  // octet and the tag around it, and also with the octet alone.
  bits.insert(bits.end(), y_default.begin(), y_default.end());
  // The NULL parameters count as none and select the default set. Both temporaries from tlv live
  // until the end of the full expression, so the pointer stays valid during the call.
  EXPECT_TRUE(PkeyPtr(d2i_GOST_public_key(177, kNull.data(), 2, tlv(0x03, bits).data(),
                                          static_cast<long>(tlv(0x03, bits).size()))));
  EXPECT_TRUE(PkeyPtr(d2i_GOST_public_key(177, nullptr, 0, bits.data(), static_cast<long>(bits.size()))));
  // An alias type fails.
  ERR_clear_error();
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(178, nullptr, 0, y_default.data(), static_cast<long>(y_default.size()))));
  // Only the last entry is compared, because steps further down may have queued their own first;
  // back() needs the list to be non-empty.
  const auto c = test::codes();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), (Code{13, 156, 12}));
  // 272: CryptoPro parameters and the little-endian y of set A.
  Bytes le = v["A.y"];
  // The fixture has y with its highest byte first, the CryptoPro form its lowest. After the
  // reversal, zeros appended at the end are high-order ones and do not change the number.
  std::reverse(le.begin(), le.end());
  le.resize(128, 0);
  const Bytes pub = tlv(0x04, le);
  const Bytes params = seq({kSignA, kHashCp});
  PkeyPtr cp(d2i_GOST_public_key(272, params.data(), static_cast<long>(params.size()), pub.data(),
                                 static_cast<long>(pub.size())));
  ASSERT_TRUE(cp);
  // Reads 128 bytes from the fixture, so A.y must be stored there at full width.
  EXPECT_EQ(test::hex_of(cp->key.gosts->y), test::hex_of(test::BnPtr(test::bn_bytes(v["A.y"].data(), 128)).get()));
  // Without parameters, or with a y outside the group, it fails.
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(272, nullptr, 0, pub.data(), static_cast<long>(pub.size()))));
  Bytes one(128, 0);
  // Lowest byte first, so this is y = 2. The encoding has the same shape as the good one, which
  // leaves the value itself as the reason for the refusal.
  one[0] = 2;
  const Bytes bad = tlv(0x04, one);
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(272, params.data(), static_cast<long>(params.size()), bad.data(),
                                           static_cast<long>(bad.size()))));
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(177, nullptr, 0, nullptr, 0)));
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The raw GOST R 34.10-94 step of the key reader: a private key in the
// toolkit's DER comes back as type 177, read form 1, its x masked.
TEST(ReadBuffer, RawR3410PrivateKey) {
  test::GostsPtr g = private_key(false);
  const Bytes der = encode(i2d_R3410PrivateKey, g.get());
  // Only the DER is passed, with null for the rest, so the type and the private form have to be
  // recognised from the bytes themselves.
  PkeyPtr k(EVP_PKEY_read_buffer(der.data(), static_cast<int>(der.size()), nullptr, nullptr, nullptr));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->type, 177);
  EXPECT_EQ(k->read_form, 1);
  EXPECT_EQ(test::hex_of(k->key.gosts->x), test::hex_of(g->x));
  EXPECT_EQ(test::hex_of(k->key.gosts->y), test::hex_of(g->y));
  EXPECT_TRUE(k->key.gosts->x->flags & BN_FLG_MASKED);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// A CryptoPro elliptic-curve key of the GOST engine (gost2001 A): parameters
// and BIT STRING cut out of its SubjectPublicKeyInfo.
TEST(GostPublicKey, CryptoProCurveKeyOfTheEngine) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/ecgost_asn1_engine.txt");
  std::string line, alg, set, x, y, spki_hex;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    // Stops at the wanted row and leaves its fields in the variables. Without a match they would
    // hold whatever was read last, which is why the set and the size are asserted before the
    // offsets are used.
    if (in >> alg >> set >> x >> y >> spki_hex && alg == "gost2001" && set == "A") break;
  }
  ASSERT_EQ(set, "A");
  const Bytes spki = test::unhex(spki_hex);
  ASSERT_EQ(spki.size(), 101u);
  // Fixed offsets, valid for this 101-byte layout only: two headers of 2 bytes and an 8-byte
  // algorithm OID make 12, the parameters are 2 + 9 + 9 = 20 bytes and end at 32, and the BIT
  // STRING fills the remaining 69.
  const Bytes params(spki.begin() + 12, spki.begin() + 32), bits(spki.begin() + 32, spki.end());
  PkeyPtr k(d2i_GOST_public_key(271, params.data(), static_cast<long>(params.size()), bits.data(),
                                static_cast<long>(bits.size())));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->type, 271);
  // Skips the tag, the length and the unused-bits octet; the OCTET STRING with the point remains.
  EXPECT_EQ(i2d_of(i2d_PublicKey, k.get()), Bytes(bits.begin() + 3, bits.end()));
  Bytes bad = bits;
  // The headers take 5 bytes, so byte 10 lies in the point. The DER stays well formed and only the
  // coordinate is wrong.
  bad[10] ^= 1;
  ERR_clear_error();
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(271, params.data(), static_cast<long>(params.size()), bad.data(),
                                           static_cast<long>(bad.size()))));
  // Type 271 has no default set to fall back on, unlike 177.
  EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(271, nullptr, 0, bits.data(), static_cast<long>(bits.size()))));
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The toolkit's own elliptic-curve key (type 181) of an OpenSSL P-256 pair:
// its curve named by OID or given explicitly; a point off the curve fails.
TEST(GostPublicKey, OwnCurveKeyByOidOrExplicit) {
  const Bytes pub = file("ecgost_asn1/public_secp256r1.der");
  // The same public bytes go with both parameter forms, and the key must write them back unchanged
  // whichever way its curve was given.
  for (const char* params_file : {"ecgost_asn1/params_named_secp256r1.der", "ecgost_asn1/params_explicit_secp256r1.der"}) {
    const Bytes params = file(params_file);
    PkeyPtr k(d2i_GOST_public_key(181, params.data(), static_cast<long>(params.size()), pub.data(),
                                  static_cast<long>(pub.size())));
    ASSERT_TRUE(k) << params_file;
    EXPECT_EQ(k->type, 181);
    EXPECT_EQ(i2d_of(i2d_PublicKey, k.get()), pub) << params_file;
    Bytes bad = pub;
    bad[40] ^= 1;
    ERR_clear_error();
    EXPECT_FALSE(PkeyPtr(d2i_GOST_public_key(181, params.data(), static_cast<long>(params.size()), bad.data(),
                                             static_cast<long>(bad.size()))))
        << params_file;
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
