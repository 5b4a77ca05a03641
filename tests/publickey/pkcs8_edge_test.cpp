// SubjectPublicKeyInfo and PKCS#8 edge cases: parameter forms, GOST R
// 34.10-94 keys, opaque keys, hostile records, the broken form, the stream
// forms, the attribute helpers and the decode-once cache under threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/obj_mac.hpp"
#include "core/x509_attrib_add.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/r3410_asn1.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/publickey/pkcs8_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using namespace test::pkcs8;  // owning pointers and the record helpers

// Fields of one line of pkcs8_engine.txt.
struct Line {
  Bytes integer_p8, spki;
};

// Each line has five columns: algorithm, set, the engine's own record, the INTEGER form and the
// public key. The third is read just to step over it. The first match wins, and no match or an
// unreadable file gives two empty fields, which callers must check or let fail later.
Line engine_line(const std::string& alg, const std::string& set) {
  std::ifstream f(VORNA_TEST_DATA "/pkcs8_engine.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string a, b, e, i, k;
    s >> a >> b >> e >> i >> k;
    if (a == alg && b == set) return {test::unhex(i), test::unhex(k)};
  }
  return {};
}

// The record is released on return, so the key must not depend on it. The result is null when the
// record does not parse or does not convert; callers assert on that.
KeyPtr engine_key(const std::string& alg, const std::string& set) {
  P8Ptr p8 = p8_of(engine_line(alg, set).integer_p8);
  return KeyPtr(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
}

// Lengths take the shortest DER form: 32 is 20, 200 is 81 c8, and 300 is 82 01 2c. Content above
// 65535 bytes would lose its high length bits, and the tag must fit one byte.
Bytes tlv(int tag, const Bytes& content) {
  Bytes out{static_cast<unsigned char>(tag)};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes oid(int nid) { return der_of(i2d_ASN1_OBJECT, OBJ_nid2obj(nid)); }

// Lower layers may queue entries of their own around the wanted one, so this searches the list
// instead of comparing it whole.
bool has(const std::vector<Code>& c, Code want) {
  for (const Code& x : c)
    if (x == want) return true;
  return false;
}

// Replaces the content of the private key string in place and keeps its ASN.1 type, so the record
// still encodes as before around the new bytes. The pkey value must already hold a string.
void set_octets(PKCS8_PRIV_KEY_INFO* p8, const Bytes& b) {
  ::ASN1_STRING_set(p8->pkey->value.asn1_string, b.data(), static_cast<int>(b.size()));
}

// Swaps both halves of the algorithm identifier, releasing the old ones first. Empty params leave
// the parameter field absent, which differs from passing 05 00, an explicit NULL.
void set_params(X509_ALGOR* a, int nid, const Bytes& params) {
  ASN1_OBJECT_free(a->algorithm);
  a->algorithm = OBJ_nid2obj(nid);
  // The decoder moves the pointer it is given, so it gets a local one.
  const unsigned char* p = params.data();
  ASN1_TYPE_free(a->parameter);
  a->parameter = params.empty() ? nullptr : vorna::d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(params.size()));
}

// ---- curves ----

TEST(EcurveFind, TheTenBuiltInSetsAndNothingElse) {
  for (int nid : {191, 283, 284, 285, 286, 287, 407, 408, 419, 420}) {
    ECURVE* c = ECURVE_find_params_by_nid(nid);
    EXPECT_NE(c, nullptr) << nid;
    ECURVE_free(c);
  }
  // Apart from 0, these sit right beside the accepted runs: 282 and 288 around 283 to 287, 409
  // after 408, and 418 and 421 around 419 and 420. A range check that is off by one would let one
  // of them in.
  for (int nid : {0, 282, 288, 409, 418, 421}) {
    ERR_clear_error();
    EXPECT_EQ(ECURVE_find_params_by_nid(nid), nullptr) << nid;
    EXPECT_EQ(test::codes(), std::vector<Code>{Code(11, X509_F_X509_PUBKEY_GET, ERR_R_INTERNAL_ERROR)});
  }
  ECURVE* c = ECURVE_find_params_by_oid(OBJ_nid2obj(283));
  EXPECT_NE(c, nullptr);
  ECURVE_free(c);
}

// ---- SubjectPublicKeyInfo ----

TEST(X509PubkeyEdge, OwnEcFormWithACurveOidAndWithNull) {
  KeyPtr key = engine_key("gost2012_256", "A");  // CryptoPro A curve
  ASSERT_TRUE(key);
  const Bytes point = der_of<ECGOST>([](const ECGOST* k, unsigned char** o) {
    return i2d_ECGOSTPublicKey(const_cast<ECGOST*>(k), o);
  }, key->key.ecgost);
  ASSERT_FALSE(point.empty());
  // The leading 00 of a BIT STRING is its count of unused bits; the encoded point follows it.
  const Bytes bits = tlv(0x03, cat({{0x00}, point}));
  // Builds SEQUENCE { SEQUENCE { OID of 181, params }, BIT STRING }, so the two cases below differ
  // in nothing but the parameters.
  auto spki = [&](const Bytes& params) { return tlv(0x30, cat({tlv(0x30, cat({oid(181), params})), bits})); };

  SpkiPtr named = spki_of(spki(oid(283)));
  ASSERT_TRUE(named);
  KeyPtr k(X509_PUBKEY_get(named.get()));
  ASSERT_TRUE(k) << test::codes().size();
  EXPECT_EQ(k->type, 181);
  EXPECT_EQ(k->key.ecgost->param_form, 0);
  // The point was taken from a key of type 388's family and is read here under type 181, so
  // equality shows that the curve OID alone selected the right curve.
  EXPECT_EQ(ECPOINT_cmp(k->key.ecgost->Q, key->key.ecgost->Q), 0);
  // Written again with the curve OID when the form asks for it.
  EVP_PKEY_save_parameters(k.get(), 0);
  EXPECT_EQ(spki_der_of(k.get()), spki(oid(283)));

  // The record itself still parses, as NULL is a valid ASN.1 parameter. It is the conversion that
  // fails for want of a curve, and it must leave the cache field null.
  SpkiPtr null_params = spki_of(spki({0x05, 0x00}));
  ASSERT_TRUE(null_params);
  ERR_clear_error();
  EXPECT_EQ(X509_PUBKEY_get(null_params.get()), nullptr);
  EXPECT_TRUE(has(test::codes(), Code(11, X509_F_X509_PUBKEY_GET, ERR_R_INTERNAL_ERROR)));
  EXPECT_EQ(null_params->pkey, nullptr);
}

TEST(X509PubkeyEdge, AnOffCurvePointIsRefusedAndNothingCached) {
  Bytes der = engine_line("gost2012_256", "A").spki;
  ASSERT_FALSE(der.empty());
  // Flipping a bit leaves every length intact, so the record parses and the refusal has to come
  // from the point check in X509_PUBKEY_get.
  der[der.size() - 1] ^= 0x01;  // Y's top byte (little-endian) changes
  SpkiPtr spki = spki_of(der);
  ASSERT_TRUE(spki);
  ERR_clear_error();
  EXPECT_EQ(X509_PUBKEY_get(spki.get()), nullptr);
  EXPECT_TRUE(has(test::codes(), Code(11, X509_F_X509_PUBKEY_GET, ERR_R_INTERNAL_ERROR)));
  EXPECT_EQ(spki->pkey, nullptr);
}

TEST(X509PubkeyEdge, AnUnknownAlgorithmIsAnAsn1Failure) {
  const Bytes der = tlv(0x30, cat({tlv(0x30, test::unhex("06032a0304")), tlv(0x03, {0x00, 0x02, 0x01, 0x05})}));
  SpkiPtr spki = spki_of(der);
  ASSERT_TRUE(spki);
  ERR_clear_error();
  EXPECT_EQ(X509_PUBKEY_get(spki.get()), nullptr);
  EXPECT_TRUE(has(test::codes(), Code(11, X509_F_X509_PUBKEY_GET, X509_R_ERR_ASN1_LIB)));
}

TEST(X509PubkeyEdge, DsaParametersFollowSaveParametersAndMatchOpenssl) {
  const Bytes raw = read_file(VORNA_TEST_DATA "/evp_pkey_dsa.der");
  const unsigned char* p = raw.data();
  KeyPtr key(d2i_PrivateKey(116, nullptr, &p, static_cast<long>(raw.size())));
  ASSERT_TRUE(key);
  EXPECT_EQ(spki_der_of(key.get()), read_file(VORNA_TEST_DATA "/r3410_dispatch/dsa_pub.der"));
  // With the flag off the parameters are written as NULL and the BIT STRING carries the bare
  // INTEGER y, which is compared below with libcrypto's encoding of the same number.
  key->save_parameters = 0;
  X509_PUBKEY* x = nullptr;
  ASSERT_EQ(X509_PUBKEY_set(&x, key.get()), 1);
  // Takes ownership of the record that the set call allocated through the null pointer; x is just
  // borrowed from here on.
  SpkiPtr hold(x);
  EXPECT_EQ(x->algor->parameter->type, V_ASN1_NULL);
  ::ASN1_INTEGER* y = ::BN_to_ASN1_INTEGER(::DSA_get0_pub_key(key->key.dsa), nullptr);
  unsigned char* yd = nullptr;
  const int yn = ::i2d_ASN1_INTEGER(y, &yd);
  EXPECT_EQ(Bytes(x->public_key->data, x->public_key->data + x->public_key->length), Bytes(yd, yd + yn));
  ::OPENSSL_free(yd);
  ::ASN1_INTEGER_free(y);
}

TEST(X509PubkeyEdge, RsaMatchesOpenssl) {
  const Bytes raw = read_file(VORNA_TEST_DATA "/evp_pkey_rsa.der");
  const unsigned char* p = raw.data();
  KeyPtr key(d2i_PrivateKey(6, nullptr, &p, static_cast<long>(raw.size())));
  ASSERT_TRUE(key);
  const Bytes theirs = read_file(VORNA_TEST_DATA "/r3410_dispatch/rsa_pub.der");
  EXPECT_EQ(spki_der_of(key.get()), theirs);
  SpkiPtr spki = spki_of(theirs);
  KeyPtr back(X509_PUBKEY_get(spki.get()));
  ASSERT_TRUE(back);
  EXPECT_EQ(::BN_cmp(::RSA_get0_n(back->key.rsa), ::RSA_get0_n(key->key.rsa)), 0);
}

TEST(X509PubkeyEdge, AnUnsupportedTypeKeepsTheOldRecord) {
  KeyPtr dh(EVP_PKEY_new());
  EVP_PKEY_assign(dh.get(), 28, ::DH_new());
  SpkiPtr old = spki_of(engine_line("gost2001", "A").spki);
  // A second, non-owning pointer to the record. A failed set must neither free nor replace it,
  // because old still releases it at the end of the test.
  X509_PUBKEY* x = old.get();
  ERR_clear_error();
  EXPECT_EQ(X509_PUBKEY_set(&x, dh.get()), 0);
  EXPECT_EQ(x, old.get());
  EXPECT_TRUE(has(test::codes(), Code(11, X509_F_X509_PUBKEY_SET, X509_R_UNSUPPORTED_ALGORITHM)));
  EXPECT_EQ(X509_PUBKEY_set(nullptr, dh.get()), 0);
}

TEST(X509PubkeyEdge, ANewDecodeDropsTheCachedKey) {
  const Bytes a = engine_line("gost2001", "A").spki, b = engine_line("gost2001", "B").spki;
  SpkiPtr spki = spki_of(a);
  KeyPtr ka(X509_PUBKEY_get(spki.get()));
  ASSERT_TRUE(ka);
  X509_PUBKEY* x = spki.get();
  const unsigned char* p = b.data();
  // Decoding into an existing record reuses the object, so the same address comes back and the
  // cached key of the earlier content has to go.
  ASSERT_EQ(d2i_X509_PUBKEY(&x, &p, static_cast<long>(b.size())), spki.get());
  // The count was two, one for the record and one for ka. The decode gave up the record's share,
  // which leaves ka as sole owner.
  EXPECT_EQ(ka->references, 1);
  KeyPtr kb(X509_PUBKEY_get(spki.get()));
  ASSERT_TRUE(kb);
  // ka is still alive here, so a new key cannot happen to get its address and the comparison is
  // meaningful.
  EXPECT_NE(kb.get(), ka.get());
  EXPECT_EQ(spki_der_of(kb.get()), b);
}

// ---- GOST R 34.10-94 ----

KeyPtr r3410_key(int type, int set_nid) {
  // Builds a fresh key pair in three steps: load the parameters, draw x below q and mask it, then
  // compute the public value from x. A set_nid of 0 takes the default parameters. Any failure, a
  // zero x included, returns null.
  GOSTS* g = GOSTS_new();
  if (g == nullptr) return nullptr;
  const int ok = set_nid != 0 ? CP_R3410_nid2params(g, set_nid) : R3410_assign_parameters(g);
  if (set_nid != 0) g->sign_paramset = set_nid;
  BnOsslPtr q(bn_to_openssl(g->q, false)), x(::BN_new());
  BIGNUM* tx = BN_new();
  if (ok != 1 || !q || !x || ::BN_rand_range(x.get(), q.get()) != 1 || ::BN_is_zero(x.get()) ||
      bn_from_openssl(tx, x.get()) != 1 || BN_mask(tx) != 1) {
    // tx has not been handed to g yet, so this exit releases both. After g->x = tx below, freeing
    // g is enough.
    BN_clear_free(tx);
    GOSTS_free(g);
    return nullptr;
  }
  // x has to be in place before the public value is generated from it.
  BN_clear_free(g->x);
  g->x = tx;
  if (R3410_generate_pubkey(g) != 1) {
    GOSTS_free(g);
    return nullptr;
  }
  KeyPtr k(EVP_PKEY_new());
  EVP_PKEY_assign(k.get(), type, g);
  return k;
}

struct R3410Case {
  const char* name;
  // set_nid 0 stands for the default parameters; save_parameters is the value put on the key
  // before each write.
  int type, set_nid, save_parameters;
};

void PrintTo(const R3410Case& c, std::ostream* os) { *os << c.name; }

class R3410Conversions : public ::testing::TestWithParam<R3410Case> {};

TEST_P(R3410Conversions, SubjectPublicKeyInfoAndPkcs8RoundTrip) {
  const R3410Case& c = GetParam();
  KeyPtr key = r3410_key(c.type, c.set_nid);
  ASSERT_TRUE(key);
  key->save_parameters = c.save_parameters;
  const Bytes der = spki_der_of(key.get());
  ASSERT_FALSE(der.empty());
  SpkiPtr spki = spki_of(der);
  ASSERT_TRUE(spki);
  // The flag decides the form for type 177 alone in this check: an explicit SEQUENCE when it is 1,
  // NULL when it is 0.
  if (c.type == 177) {
    EXPECT_EQ(spki->algor->parameter->type, c.save_parameters ? V_ASN1_SEQUENCE : V_ASN1_NULL);
  }
  KeyPtr pub(X509_PUBKEY_get(spki.get()));
  ASSERT_TRUE(pub) << test::codes().size();
  // Reading sets the flag to 1 even when the record held NULL, so it must be put back to the
  // case's value before writing. Otherwise Own_NULL would come out with explicit parameters and
  // differ from der.
  EXPECT_EQ(pub->save_parameters, 1);
  pub->save_parameters = c.save_parameters;
  EXPECT_EQ(spki_der_of(pub.get()), der);

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  P8Ptr back = p8_of(der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get()));
  ASSERT_TRUE(back);
  KeyPtr priv(EVP_PKCS82PKEY(back.get()));
  ASSERT_TRUE(priv) << test::codes().size();
  EXPECT_EQ(priv->type, c.type);
  // The private value must already be masked when the converted key is handed out.
  EXPECT_EQ(priv->key.gosts->x->flags & BN_FLG_MASKED, BN_FLG_MASKED);
  priv->save_parameters = c.save_parameters;
  EXPECT_EQ(spki_der_of(priv.get()), der);
  // Without the attribute the public value is recomputed.
  stack_pop_free(back->attributes, X509_ATTRIBUTE_free);
  // The stack was just freed, and back still owns the record; without the null its destructor
  // would free the attributes a second time.
  back->attributes = nullptr;
  KeyPtr bare(EVP_PKCS82PKEY(back.get()));
  ASSERT_TRUE(bare);
  bare->save_parameters = c.save_parameters;
  EXPECT_EQ(spki_der_of(bare.get()), der);
}

INSTANTIATE_TEST_SUITE_P(Sets, R3410Conversions,
                         ::testing::Values(R3410Case{"Own_NULL", 177, 0, 0}, R3410Case{"Own_explicit", 177, 0, 1},
                                           R3410Case{"CP_A", 272, 276, 1}, R3410Case{"CP_B", 272, 277, 1},
                                           R3410Case{"CP_C", 272, 278, 1}, R3410Case{"CP_D", 272, 279, 1},
                                           R3410Case{"CP_XchA", 272, 280, 1}, R3410Case{"CP_XchB", 272, 281, 1},
                                           R3410Case{"CP_XchC", 272, 282, 1}),
                         [](const ::testing::TestParamInfo<R3410Case>& i) { return std::string(i.param.name); });

// ---- PKCS#8 ----

TEST(Pkcs8Edge, AnOpaqueEcKeyTravelsAsTwoIntegersWithItsPoint) {
  KeyPtr key = engine_key("gost2012_256", "A");
  ASSERT_TRUE(key);
  ECGOST* k = key->key.ecgost;
  BN_clear_free(k->d);
  // A key whose check field is set is the opaque kind, with d holding a wrapped value instead of
  // the private number. Q keeps the engine key's point and so does not belong to the new d.
  k->d = BN_new();
  BN_clear_free(k->check);
  k->check = BN_new();
  // The numbers are allocated first because BN_hex2bn fills a BIGNUM that already exists. The cast
  // hands it the smart pointer's own slot, which then keeps the same address and stays the owner.
  BnOsslPtr w(::BN_new()), c(::BN_new());
  ::BN_hex2bn(reinterpret_cast<::BIGNUM**>(&w), "8877665544332211FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA9988");
  ::BN_hex2bn(reinterpret_cast<::BIGNUM**>(&c), "01020304");
  ASSERT_EQ(bn_from_openssl(k->d, w.get()), 1);
  ASSERT_EQ(bn_from_openssl(k->check, c.get()), 1);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8) << test::codes().size();
  const ::ASN1_STRING* oct = p8->pkey->value.asn1_string;
  const Bytes inner(oct->data, oct->data + oct->length);
  // The wrapped value starts with 88, so its INTEGER gets a leading 00 and is 33 bytes: 02 21 00
  // 88. With its header that is 35 bytes, the check INTEGER adds 6, and 41 is the 29 after the
  // outer 30.
  EXPECT_EQ(test::hex(inner),
            "302902210088776655443322" "11ffeeddccbbaa99887766554433221100ffeeddccbbaa9988020401020304");
  P8Ptr back = p8_of(der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get()));
  ASSERT_TRUE(back);
  KeyPtr opaque(EVP_PKCS82PKEY(back.get()));
  ASSERT_TRUE(opaque) << test::codes().size();
  ASSERT_NE(opaque->key.ecgost->check, nullptr);
  // Q has no relation to the wrapped d, so this match shows that the point came from the record
  // and was not computed from d.
  EXPECT_EQ(ECPOINT_cmp(opaque->key.ecgost->Q, k->Q), 0);
  BnOsslPtr d(bn_to_openssl(opaque->key.ecgost->d, false));
  EXPECT_EQ(::BN_cmp(d.get(), w.get()), 0);
  // The broken form writes the SEQUENCE bare and reads back the same.
  ASSERT_EQ(PKCS8_set_broken(p8.get(), PKCS8_NO_OCTET), p8.get());
  const Bytes broken = der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  EXPECT_NE(std::search(broken.begin(), broken.end(), inner.begin(), inner.end()), broken.end());
  P8Ptr b2 = p8_of(broken);
  ASSERT_TRUE(b2);
  // The reader was told nothing about the form; it recognised the bare SEQUENCE from the encoding
  // and recorded it.
  EXPECT_EQ(b2->broken, PKCS8_NO_OCTET);
  KeyPtr again(EVP_PKCS82PKEY(b2.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(ECPOINT_cmp(again->key.ecgost->Q, k->Q), 0);
}

TEST(Pkcs8Edge, APlainKeyIsMaskedAtOnceAndTheClearCopyIsGone) {
  KeyPtr key = engine_key("gost2001", "A");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key.ecgost->d->flags & BN_FLG_MASKED, BN_FLG_MASKED);
  EXPECT_EQ(key->type, 271);
  // A null check field tells a plain key from an opaque one.
  EXPECT_EQ(key->key.ecgost->check, nullptr);
}

// A record of the gost2012_256 A key with its attribute, changed by one case.
struct BadCase {
  const char* name;
  // Edits the record in place, before it is encoded.
  std::function<void(PKCS8_PRIV_KEY_INFO*)> change;
  // Must be among the queued entries, though it need not be the sole one.
  Code expected;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class Pkcs8BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(Pkcs8BadInput, FailsWithTheNamedEntry) {
  KeyPtr key = engine_key("gost2012_256", "A");
  ASSERT_TRUE(key);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  GetParam().change(p8.get());
  // Through DER, as outside input comes.
  P8Ptr in = p8_of(der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get()));
  // If the edited record cannot make the trip through DER, the edited structure itself is
  // converted.
  PKCS8_PRIV_KEY_INFO* target = in ? in.get() : p8.get();
  // The broken code is a field of the structure in memory and is no element of the encoding, so
  // this case has to skip the trip through DER.
  if (p8->broken == 2) target = p8.get();
  // Clears what the setup and the DER trip may have queued, so the entry found below comes from
  // the conversion.
  ERR_clear_error();
  EXPECT_EQ(EVP_PKCS82PKEY(target), nullptr);
  EXPECT_TRUE(has(test::codes(), GetParam().expected));
}

void replace_attribute(PKCS8_PRIV_KEY_INFO* p8, const std::string& alg, const std::string& set) {
  KeyPtr other = engine_key(alg, set);
  P8Ptr o(EVP_PKEY2PKCS8(other.get()));
  // The swap moves ownership both ways: p8 gets the other key's attributes, and its old ones are
  // released together with o.
  std::swap(p8->attributes, o->attributes);
}

// The octet cases are almost valid. 3009 wraps three INTEGERs where one or two are accepted,
// 02010500 is the INTEGER 5 plus a stray byte, and 3006 is a proper pair followed by one.
// UnknownCurveOid uses 282, a number the curve lookup test also refuses. A readable point of
// another key gives BN_PUBKEY_ERROR, while an unreadable one gives BN_DECODE_ERROR.
const BadCase kBad[] = {
    {"ThreeIntegers", [](PKCS8_PRIV_KEY_INFO* p8) { set_octets(p8, test::unhex("3009020101020102020103")); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
    {"TrailingBytes", [](PKCS8_PRIV_KEY_INFO* p8) { set_octets(p8, test::unhex("02010500")); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
    {"PairWithTrailingBytes", [](PKCS8_PRIV_KEY_INFO* p8) { set_octets(p8, test::unhex("300602010102010200")); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
    {"RawOctetsStartingWith02",
     [](PKCS8_PRIV_KEY_INFO* p8) {
       // The first three bytes, 02 01 05, are a complete INTEGER with 30 bytes left over, so this
       // must not be taken for the key 5.
       set_octets(p8, test::unhex("0201057766554433221100ffeeddccbbaa99887766554433221100ffeeddccbbaa"));
     },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
    {"NullEcParameters", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 388, {0x05, 0x00}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_NO_ECGOST_PARAMETERS)},
    {"NullOwnEcParameters", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 181, {0x05, 0x00}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_NO_ECGOST_PARAMETERS)},
    {"UnknownCurveOid", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 181, oid(282)); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
    {"NoR3410Parameters", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 272, {0x05, 0x00}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_NO_R3410_PARAMETERS)},
    {"NoDsaParameters", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 116, {0x05, 0x00}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_NO_DSA_PARAMETERS)},
    {"UnknownAlgorithm", [](PKCS8_PRIV_KEY_INFO* p8) { set_params(p8->pkeyalg, 19 + 1000, {}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM)},
    {"BrokenCode2", [](PKCS8_PRIV_KEY_INFO* p8) { p8->broken = 2; },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE)},
    {"MismatchedAttribute", [](PKCS8_PRIV_KEY_INFO* p8) { replace_attribute(p8, "gost2001", "A"); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_BN_PUBKEY_ERROR)},
    {"AttributeOffCurve",
     [](PKCS8_PRIV_KEY_INFO* p8) {
       // The attribute value is the whole encoded BIT STRING, so its last byte belongs to the
       // point. The change keeps the encoding valid but moves the point off the curve.
       ASN1_TYPE* t = X509_ATTRIBUTE_get(p8->attributes, NID_publicKey);
       t->value.asn1_string->data[t->value.asn1_string->length - 1] ^= 1;
     },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_BN_DECODE_ERROR)},
    {"AttributeNotABitString",
     [](PKCS8_PRIV_KEY_INFO* p8) {
       ASN1_TYPE* t = X509_ATTRIBUTE_get(p8->attributes, NID_publicKey);
       // Byte 0 is the tag: 03, BIT STRING, becomes 04, OCTET STRING, with length and content
       // unchanged.
       t->value.asn1_string->data[0] = 0x04;
     },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_BN_DECODE_ERROR)},
    {"EmptyKey", [](PKCS8_PRIV_KEY_INFO* p8) { set_octets(p8, {}); },
     Code(6, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR)},
};

INSTANTIATE_TEST_SUITE_P(Table, Pkcs8BadInput, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(Pkcs8Edge, AnUnknownAlgorithmNamesItsOid) {
  KeyPtr key = engine_key("gost2001", "A");
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  ASN1_OBJECT_free(p8->pkeyalg->algorithm);
  p8->pkeyalg->algorithm = OBJ_txt2obj("1.2.3.4.5", 1);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKCS82PKEY(p8.get()), nullptr);
  const char* data = nullptr;
  int flags = 0;
  // Takes the oldest entry off the queue. The text in data belongs to the queue, so it has to be
  // compared before the ERR_clear_error below.
  const unsigned long e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
  EXPECT_EQ(ERR_GET_REASON(e), EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "TYPE=1.2.3.4.5");
  ERR_clear_error();
  ASN1_OBJECT_free(p8->pkeyalg->algorithm);
  // The null is the second case, a record without an algorithm, and it also keeps p8 from freeing
  // the object again.
  p8->pkeyalg->algorithm = nullptr;
  EXPECT_EQ(EVP_PKCS82PKEY(p8.get()), nullptr);
  ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
  EXPECT_STREQ(data, "TYPE=NULL");
  ERR_clear_error();
}

TEST(Pkcs8Edge, ConversionErrors) {
  ERR_clear_error();
  EXPECT_EQ(EVP_PKCS82PKEY(nullptr), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(6, EVP_F_EVP_PKCS82PKEY, ERR_R_INTERNAL_ERROR)});
  KeyPtr dh(EVP_PKEY_new());
  EVP_PKEY_assign(dh.get(), 28, ::DH_new());
  EXPECT_EQ(EVP_PKEY2PKCS8(dh.get()), nullptr);
  // Both entries are checked in order, the specific reason first and the general one after it. The
  // exact lists in this test work because test::codes() empties the queue it reads; the entry from
  // the null record above would otherwise appear here too.
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(6, EVP_F_EVP_PKEY2PKCS8, EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM),
                                              Code(6, EVP_F_EVP_PKEY2PKCS8, ERR_R_INTERNAL_ERROR)}));
  P8Ptr p8(PKCS8_PRIV_KEY_INFO_new());
  EXPECT_EQ(PKCS8_set_broken(p8.get(), 0), p8.get());
  EXPECT_EQ(PKCS8_set_broken(p8.get(), 2), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(6, EVP_F_PKCS8_SET_BROKEN, EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE)});
}

TEST(Pkcs8Edge, R3410WithNullParametersGetsTheDefaultSet) {
  KeyPtr key = r3410_key(177, 0);
  ASSERT_TRUE(key);
  key->save_parameters = 0;
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  EXPECT_EQ(p8->pkeyalg->parameter->type, V_ASN1_NULL);
  KeyPtr back(EVP_PKCS82PKEY(p8.get()));
  ASSERT_TRUE(back);
  // The record names no parameters, so a 1024-bit p can only come from the default set filled in
  // by the reader.
  EXPECT_EQ(BN_num_bits(back->key.gosts->p), 1024);
}

TEST(Pkcs8Edge, AnAttributeAlreadyThereIsReplaced) {
  Stack<X509_ATTRIBUTE>* sk = nullptr;
  // A string of type V_ASN1_SEQUENCE carries a complete encoding, tag and length included. The
  // test does not free these strings after adding them; they go with the attribute stack.
  auto raw = [](const Bytes& b) {
    ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ::ASN1_STRING_set(s, b.data(), static_cast<int>(b.size()));
    return s;
  };
  ASSERT_EQ(X509_ATTRIBUTE_add(&sk, NID_publicKey, V_ASN1_SEQUENCE, raw({0x03, 0x01, 0x00}), 0), 1);
  ASSERT_EQ(X509_ATTRIBUTE_add(&sk, NID_publicKey, V_ASN1_SEQUENCE, raw({0x03, 0x02, 0x00, 0x01}), 0), 1);
  EXPECT_EQ(stack_num(sk), 1);
  ASN1_TYPE* v = X509_ATTRIBUTE_get(sk, NID_publicKey);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(test::hex(v->value.asn1_string->data, v->value.asn1_string->length), "03020001");
  // The last argument selects the mode: 0 replaced the attribute with the same NID above, 1
  // appends a second one beside it.
  ASSERT_EQ(X509_ATTRIBUTE_add(&sk, NID_publicKey, V_ASN1_SEQUENCE, raw({0x05, 0x00}), 1), 1);
  EXPECT_EQ(stack_num(sk), 2);
  // Several values of one attribute are joined into one.
  X509_ATTRIBUTE* a = stack_value(sk, 0);
  ASN1_TYPE* second = ASN1_TYPE_new();
  ASN1_TYPE_set(second, V_ASN1_NULL, nullptr);
  ASSERT_TRUE(stack_push(a->value.set, second));
  // The lookup changes the attribute: 03 02 00 01 and 05 00 are joined to 030200010500 and the set
  // shrinks from two values to one. Value pointers obtained earlier should not be used after it.
  v = X509_ATTRIBUTE_get(sk, NID_publicKey);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, V_ASN1_SEQUENCE);
  EXPECT_EQ(test::hex(v->value.asn1_string->data, v->value.asn1_string->length), "030200010500");
  EXPECT_EQ(stack_num(a->value.set), 1);
  EXPECT_EQ(X509_ATTRIBUTE_get(sk, NID_undef), nullptr);
  EXPECT_EQ(X509_ATTRIBUTE_get(nullptr, NID_publicKey), nullptr);
  stack_pop_free(sk, X509_ATTRIBUTE_free);
}

TEST(Pkcs8Edge, StreamAndFileForms) {
  KeyPtr key = engine_key("gost2012_512", "A");
  ASSERT_TRUE(key);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  const Bytes der = der_of(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_EQ(vorna::i2d_PKCS8_PRIV_KEY_INFO_bio(b, p8.get()), 1);
  // A null second argument asks for a new record, which r owns and which outlives the BIO.
  P8Ptr r(vorna::d2i_PKCS8_PRIV_KEY_INFO_bio(b, nullptr));
  ::BIO_free(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(der_of(i2d_PKCS8_PRIV_KEY_INFO, r.get()), der);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vorna::i2d_PKCS8_PRIV_KEY_INFO_fp(f, p8.get()), 1);
  // Goes back to the start of the data, and C also requires a reposition between writing and
  // reading one stream.
  std::rewind(f);
  PKCS8_PRIV_KEY_INFO* into = PKCS8_PRIV_KEY_INFO_new();
  // Given an existing record, the reader fills it and returns the same pointer, so into is freed
  // once, at the end.
  EXPECT_EQ(vorna::d2i_PKCS8_PRIV_KEY_INFO_fp(f, &into), into);
  std::fclose(f);
  EXPECT_EQ(der_of(i2d_PKCS8_PRIV_KEY_INFO, into), der);
  PKCS8_PRIV_KEY_INFO_free(into);
}

TEST(Pkcs8Edge, ReadBufferTakesPlainPkcs8AsForm3) {
  const Bytes der = read_file(VORNA_TEST_DATA "/evp_pkey_rsa_p8.der");
  // The buffer is not labelled as PKCS#8; the reader finds that out itself and notes it as
  // read_form 3. One RSA and one GOST record show that this holds for both kinds.
  KeyPtr rsa(EVP_PKEY_read_buffer(der.data(), static_cast<int>(der.size()), nullptr, nullptr, nullptr));
  ASSERT_TRUE(rsa) << test::codes().size();
  EXPECT_EQ(rsa->type, 6);
  EXPECT_EQ(rsa->read_form, 3);
  const Bytes gost = engine_line("gost2012_256", "B").integer_p8;
  KeyPtr g(EVP_PKEY_read_buffer(gost.data(), static_cast<int>(gost.size()), nullptr, nullptr, nullptr));
  ASSERT_TRUE(g) << test::codes().size();
  EXPECT_EQ(g->type, 388);
  EXPECT_EQ(g->read_form, 3);
}

// ---- threads ----

TEST(X509PubkeyThread, OneRecordGivesOneKeyToEveryThread) {
  SpkiPtr spki = spki_of(engine_line("gost2012_512", "B").spki);
  ASSERT_TRUE(spki);
  constexpr int kThreads = 8, kCalls = 50;
  // Sized before the threads start, so the outer vector never moves and thread t touches got[t]
  // alone. No lock is needed in the test itself.
  std::vector<std::vector<EVP_PKEY*>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // The record has not been decoded yet, so the first calls of the eight threads compete to
      // fill its cache.
      for (int i = 0; i < kCalls; ++i) got[t].push_back(X509_PUBKEY_get(spki.get()));
    });
  for (auto& t : ts) t.join();
  EVP_PKEY* one = got[0][0];
  ASSERT_NE(one, nullptr);
  for (auto& v : got)
    for (EVP_PKEY* k : v) EXPECT_EQ(k, one);
  // One reference is the record's and each call added another: 1 + 8 * 50 = 401. A lost update or
  // a second decode would break the sum.
  EXPECT_EQ(one->references, 1 + kThreads * kCalls);
  std::vector<std::thread> fs;
  for (int t = 0; t < kThreads; ++t)
    fs.emplace_back([&, t] {
      for (EVP_PKEY* k : got[t]) EVP_PKEY_free(k);
    });
  for (auto& t : fs) t.join();
  // The 400 references are returned and the record's own remains, which is also why one can still
  // be read here.
  EXPECT_EQ(one->references, 1);
}

}  // namespace
}  // namespace vorna
