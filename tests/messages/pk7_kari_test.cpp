// Key-agreement recipients: round trips of both variants for DSA, R3410 and
// ECR3410 keys (direct and through the recipient DER), the wrap table, and
// the refusals (UKM bounds, originator forms, peer values, wraps, key types).
#include "messages/pk7_kari.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_set.hpp"
#include "core/lock.hpp"
#include "core/mask_bn.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkey.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "messages/cms_recip.hpp"
#include "publickey/dh.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecurve.hpp"
#include "publickey/gosts.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::CertPtr;
using test::KeyPtr;
using RiPtr = test::Ptr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free>;
using CurvePtr = test::Ptr<ECURVE, ECURVE_free>;

// For refusals that queue several entries when the test does not fix the position of the telling
// one.
bool has(const std::vector<Code>& q, Code c) { return std::find(q.begin(), q.end(), c) != q.end(); }

// The key comes from a fixture file, so all DSA parties share one key pair. A test that needs two
// different keys cannot get them here, unlike with the two generators below.
KeyPtr dsa_key() {
  ::BIO* b = ::BIO_new_file(VORNA_TEST_DATA "/evp_pkey_dsa.der", "rb");
  ::DSA* d = b != nullptr ? ::d2i_DSAPrivateKey_bio(b, nullptr) : nullptr;
  ::BIO_free(b);
  KeyPtr k(EVP_PKEY_new());
  // The key object takes d over, so d is not released here.
  EVP_PKEY_assign(k.get(), NID_DSA, d);
  return k;
}

KeyPtr r3410_key() {
  GOSTS* g = GOSTS_new();
  CP_R3410_nid2params(g, NID_CryptoPro_GostR3410_94_XchA_ParamSet);
  unsigned char x[32];
  ::RAND_bytes(x, sizeof x);
  // The bytes are read big-endian, so clearing the two top bits of the first keeps x below 2^254.
  x[0] &= 0x3F;
  // Setting the lowest bit makes x odd and so never zero.
  x[31] |= 1;
  test::Ptr<::BIGNUM, ::BN_free> o(::BN_bin2bn(x, sizeof x, nullptr));
  g->x = dh_bn_new_from(o.get());
  // x is set and masked before the public key is generated from it; keep this order.
  BN_mask(g->x);
  R3410_generate_pubkey(g);
  KeyPtr k(EVP_PKEY_new());
  EVP_PKEY_assign(k.get(), NID_R3410, g);
  return k;
}

// Generates a new pair on each call, so two parties on the same curve get different keys.
KeyPtr ec_key(const ECURVE_PARAMS* params) {
  CurvePtr c(ECURVE_init(params));
  ECGOST* e = ECGOST_new(c.get());
  ECGOST_key_pair_generation(e);
  KeyPtr k(EVP_PKEY_new());
  EVP_PKEY_assign(k.get(), NID_ECR3410, e);
  return k;
}

// A certificate that only carries the key's public part.
CertPtr cert_for(EVP_PKEY* k) {
  CertPtr x(X509_new());
  if (x != nullptr && X509_set_pubkey(x.get(), k) != 1) return nullptr;
  return x;
}

// The two sides of one recipient: encryption sees only the certificate, decryption gets the
// private key.
struct Party {
  KeyPtr key;
  CertPtr cert;
};

// Any type other than DSA and R3410 ends up as an EC key on the cp256a curve.
Party party(int type) {
  Party p;
  p.key = type == NID_DSA ? dsa_key() : type == NID_R3410 ? r3410_key() : ec_key(ECGOST_get_cp256a());
  p.cert = cert_for(p.key.get());
  return p;
}

// Builds the state encryption starts from: version, certificate, key-agreement algorithm and
// perhaps a UKM. The originator and the nested wrap are not set here; the encrypt call fills them
// in, and the round-trip test checks them afterwards.
RiPtr recipient(const Party& p, int version, const Bytes& ukm = {}) {
  RiPtr ri(PKCS7_RECIP_INFO_new());
  ::ASN1_INTEGER_set(ri->version, version);
  // ri->cert gets a reference of its own, so the recipient and the party can be released in either
  // order.
  CRYPTO_add(&p.cert->references, 1, CRYPTO_LOCK_X509);
  ri->cert = p.cert.get();
  // EC keys use the cofactor DH scheme with its own KDF identifier, while DSA and R3410 both use
  // ESDH.
  ri->key_enc_algor->algorithm = OBJ_nid2obj(p.key->type == NID_ECR3410 ? NID_ecdh_SinglePass_cofactorDH_r3411kdf
                                                                         : NID_ESDH);
  // An empty ukm leaves the field null, meaning absent, and not an empty octet string.
  // random_bytes(0) relies on this in the table-driven cases.
  if (!ukm.empty()) {
    ri->ukm = ::ASN1_OCTET_STRING_new();
    ::ASN1_STRING_set(ri->ukm, ukm.data(), static_cast<int>(ukm.size()));
  }
  return ri;
}

// ASN1_STRING_set copies the bytes, so callers may pass a local buffer.
void set_enc_key(PKCS7_RECIP_INFO* ri, const unsigned char* p, int n) { ::ASN1_STRING_set(ri->enc_key, p, n); }

// The recipient written as a KARI with one RecipientEncryptedKeys entry
// (as enveloping does) and read back.
RiPtr through_der(PKCS7_RECIP_INFO* ri) {
  auto* e = PKCS7_RECIP_ENC_KEY_new();
  // The entry's own empty fields are freed before ri's pointers replace them; otherwise they would
  // leak.
  PKCS7_ISSUER_AND_SERIAL_free(e->issuer_and_serial);
  vorna::ASN1_STRING_free(e->enc_key);
  e->issuer_and_serial = ri->issuer_and_serial;
  e->enc_key = ri->enc_key;
  // Issuer, serial and encrypted key still belong to ri. The flag marks them as lent, so that
  // releasing the entry does not free them a second time.
  e->borrowed = 1;
  if (ri->rek == nullptr) ri->rek = stack_new<PKCS7_RECIP_ENC_KEY>();
  stack_push(ri->rek, e);
  // The entry is pushed before this point because the DER is written from ri together with its rek
  // stack.
  const Bytes der = test::der_bytes(&i2d_PKCS7_RECIP_INFO, static_cast<const PKCS7_RECIP_INFO*>(ri));
  const unsigned char* p = der.data();
  return RiPtr(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(der.size())));
}

// A missing algorithm or nested wrap reads as NID_undef, so a test can compare the result without
// checking pointers first.
int nested_nid(const PKCS7_RECIP_INFO* ri) {
  return ri->key_enc_algor != nullptr && ri->key_enc_algor->nested != nullptr
             ? OBJ_obj2nid(ri->key_enc_algor->nested->algorithm)
             : NID_undef;
}

// A size of zero is valid and gives an empty vector, which recipient() takes as no UKM.
Bytes random_bytes(size_t n) {
  Bytes b(n);
  ::RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The default branch serves the ISO parameter-set case, but any unlisted NID lands there too. A
// new cipher in the table needs its own case here.
const EVP_CIPHER* cipher_of(int nid) {
  switch (nid) {
    case NID_DES_EDE3_CBC: return EVP_des_ede3_cbc();
    case NID_RUS_GAMMAR: return EVP_rus_gfb();
    case NID_RUS_GAMMAR_CP: return EVP_cp_gost28147_89_cfb();
    default: return EVP_tc26_gost28147_89_cfb();
  }
}

// ---- round trips ----

struct TripCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  int key;
  // Chooses between the PKCS7_inline_cek_* and the PKCS7_kari_cek_* pair of calls, and whether the
  // recipient is of the explicit kind.
  bool inline_variant;
  int cipher;
  // UKM length in bytes; 0 means the recipient carries none.
  size_t ukm;
  int wrap;  // nested wrap expected
};

class KariRoundTrip : public ::testing::TestWithParam<TripCase> {};

// Encrypts a random content key for the party, sends the recipient through its DER and opens it
// with the private key. Decryption works on the copy that was read back, so whatever it needs must
// have survived the encoding.
TEST_P(KariRoundTrip, OpensThroughTheRecipientDer) {
  test::RandScope rand;
  const TripCase& c = GetParam();
  Party p = party(c.key);
  ASSERT_NE(p.cert, nullptr);
  // Judge only this trip's entries, whatever earlier tests left queued.
  ERR_clear_error();
  const EVP_CIPHER* cipher = cipher_of(c.cipher);
  // The content key is as long as the cipher's key, so the length the wrap must give back differs
  // between 3DES and the GOST ciphers.
  const Bytes cek = random_bytes(static_cast<size_t>(cipher->key_len));
  RiPtr ri = recipient(p, 3, random_bytes(c.ukm));
  if (c.inline_variant) ri->kind = PKCS7_RECIP_KIND_EXPLICIT;
  unsigned char ek[1024];
  const int n = c.inline_variant
                    ? PKCS7_inline_cek_encrypt(ek, sizeof ek, cek.data(), static_cast<int>(cek.size()), ri.get(), cipher)
                    : PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), static_cast<int>(cek.size()), ri.get(), cipher);
  ASSERT_GT(n, 0) << ::testing::PrintToString(codes());
  // The 3DES key wrap hands over the key with DES parity set.
  Bytes want = cek;
  // Only the cases that really pass through the 3DES wrap are adjusted. The inline DSA cases list
  // the same NID but return the key bit for bit. A 24-byte key gets its parity set in three
  // blocks, at 0, 8 and 16.
  if (c.wrap == NID_3DES_WRAP && (!c.inline_variant || c.key == NID_ECR3410))
    for (size_t i = 0; i + 8 <= want.size(); i += 8)
      ::DES_set_odd_parity(reinterpret_cast<::DES_cblock*>(want.data() + i));
  // recipient() left the nested algorithm alone, so the value found here was chosen by the encrypt
  // call.
  EXPECT_EQ(nested_nid(ri.get()), c.wrap);
  ASSERT_NE(ri->originator, nullptr);
  const int orig = OBJ_obj2nid(ri->originator->algor->algorithm);
  // R3410 keys show the difference between the variants: R3410Gamma expects the R3410 identifier,
  // InlineR3410 the general DH one. DSA gives the DH identifier in both, EC its own.
  EXPECT_EQ(orig, c.key == NID_ECR3410 ? NID_ECR3410 : c.inline_variant || c.key == NID_DSA ? NID_dh_public_number
                                                                                          : NID_R3410);
  // Must come before through_der, which lends this field to the entry it writes.
  set_enc_key(ri.get(), ek, n);
  RiPtr back = through_der(ri.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->kind, ri->kind);
  unsigned char got[64];
  // The inline call finds the encrypted key in the recipient itself. The recipient-level call is
  // given it from the first RecipientEncryptedKeys entry, so a missing entry shows up as a null
  // pointer here.
  const int m = c.inline_variant ? PKCS7_inline_cek_decrypt(got, sizeof got, back.get(), p.key.get())
                                 : PKCS7_kari_cek_decrypt(got, sizeof got, back->rek != nullptr
                                                                               ? stack_value(back->rek, 0)->enc_key->data
                                                                               : nullptr,
                                                          n, back.get(), p.key.get());
  ASSERT_EQ(m, static_cast<int>(cek.size())) << ::testing::PrintToString(codes());
  EXPECT_EQ(Bytes(got, got + m), want);
  // A successful trip must leave nothing queued, not even errors from attempts that were later
  // recovered.
  EXPECT_TRUE(codes().empty());
}

// At recipient level and for inline EC keys the wrap follows the content cipher: RUS_GAMMAR gives
// GOST_WRAP, the CP and ISO ciphers give GOST28147_WRAP and 3DES gives 3DES_WRAP. The inline DH
// cases differ: InlineDsa expects 3DES_WRAP even with a CP cipher, and InlineR3410 the NID of the
// content cipher itself. InlineDsaUkmIgnored carries 7 bytes, a length the recipient level
// refuses.
const TripCase kTrips[] = {
    {"DsaDes3", NID_DSA, false, NID_DES_EDE3_CBC, 0, NID_3DES_WRAP},
    {"DsaGammaUkm8", NID_DSA, false, NID_RUS_GAMMAR, 8, NID_GOST_WRAP},
    {"DsaCpUkm64", NID_DSA, false, NID_RUS_GAMMAR_CP, 64, NID_GOST28147_WRAP},
    {"R3410Gamma", NID_R3410, false, NID_RUS_GAMMAR, 0, NID_GOST_WRAP},
    {"R3410Des3Ukm16", NID_R3410, false, NID_DES_EDE3_CBC, 16, NID_3DES_WRAP},
    {"EcIso", NID_ECR3410, false, NID_GOST_28147_89_ParamSetISO, 0, NID_GOST28147_WRAP},
    {"EcCpUkm8", NID_ECR3410, false, NID_RUS_GAMMAR_CP, 8, NID_GOST28147_WRAP},
    {"EcDes3", NID_ECR3410, false, NID_DES_EDE3_CBC, 0, NID_3DES_WRAP},
    {"InlineDsa", NID_DSA, true, NID_RUS_GAMMAR_CP, 0, NID_3DES_WRAP},
    {"InlineDsaUkmIgnored", NID_DSA, true, NID_DES_EDE3_CBC, 7, NID_3DES_WRAP},
    {"InlineR3410", NID_R3410, true, NID_RUS_GAMMAR, 0, NID_RUS_GAMMAR},
    {"InlineEcGamma", NID_ECR3410, true, NID_RUS_GAMMAR, 0, NID_GOST_WRAP},
    {"InlineEcCp", NID_ECR3410, true, NID_RUS_GAMMAR_CP, 0, NID_GOST28147_WRAP},
    {"InlineEcDes3", NID_ECR3410, true, NID_DES_EDE3_CBC, 0, NID_3DES_WRAP},
};
INSTANTIATE_TEST_SUITE_P(Cases, KariRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto& i) { return std::string(i.param.name); });

// A recipient carried inside a key-transport one (version 0): the encrypted
// key is the pseudo key-agreement DER.
TEST(KariPseudo, VersionZeroOpensThroughThePseudoDer) {
  test::RandScope rand;
  for (int type : {NID_DSA, NID_ECR3410}) {
    Party p = party(type);
    const Bytes cek = random_bytes(32);
    // The key agreement is made on a version 3 recipient; only its encoded form is then handed to
    // the version 0 one.
    RiPtr ri = recipient(p, 3);
    unsigned char ek[1024];
    const int n = PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_rus_gfb());
    ASSERT_GT(n, 0);
    set_enc_key(ri.get(), ek, n);
    const Bytes pseudo = test::der_bytes(&i2d_PKCS7_pseudo_KARI, static_cast<const PKCS7_RECIP_INFO*>(ri.get()));
    // ktri knows the certificate but has no originator or wrap, so everything needed to open the
    // key must come out of the pseudo DER.
    RiPtr ktri = recipient(p, 0);
    unsigned char got[64];
    EXPECT_EQ(PKCS7_kari_cek_decrypt(got, sizeof got, pseudo.data(), static_cast<int>(pseudo.size()), ktri.get(),
                                     p.key.get()),
              32)
        << type;
    EXPECT_EQ(Bytes(got, got + 32), cek);
  }
}

// A DSA recipient written out by hand in the RFC 3370 form (ESDH with
// 3DES-WRAP, dh-public-number originator, UKM) opens with the private key.
TEST(KariHandBuilt, DsaRecipientInTheStandardFormOpens) {
  test::RandScope rand;
  Party p = party(NID_DSA);
  Bytes cek = random_bytes(24);
  // The 3DES wrap returns the key with odd parity, so it is set beforehand and the result can be
  // compared with cek directly.
  for (size_t i = 0; i < 24; i += 8) ::DES_set_odd_parity(reinterpret_cast<::DES_cblock*>(cek.data() + i));
  const Bytes ukm = random_bytes(64);
  RiPtr ri = recipient(p, 3, ukm);
  unsigned char ek[1024];
  // The library supplies the ephemeral public value and the wrapped key; the encoding around them
  // is built by hand below.
  const int n = PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), 24, ri.get(), EVP_des_ede3_cbc());
  ASSERT_GT(n, 0);
  const ::ASN1_STRING* pub = ri->originator->public_key;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes oid_dh = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
  const Bytes oid_esdh = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x05};
  const Bytes oid_wrap = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x06};
  const Bytes null = {0x05, 0x00};
  // The first octet of a BIT STRING counts its unused bits, here none. The public value follows in
  // the encoding the originator already holds.
  Bytes bits{0x00};
  bits.insert(bits.end(), pub->data, pub->data + pub->length);
  // The inner A1 replaces the SEQUENCE tag of the originator key, so the algorithm and the BIT
  // STRING stand directly in it. The outer A0 is an explicit tag around that choice.
  const Bytes originator = test::tlv(0xA0, test::tlv(0xA1, cat({test::tlv(0x30, cat({oid_dh, null})), test::tlv(0x03, bits)})));
  const Bytes kea = test::tlv(0x30, cat({oid_esdh, test::tlv(0x30, cat({oid_wrap, null}))}));
  // An empty issuer name and serial 1 are enough, because the test passes the private key itself
  // and no recipient is looked up by certificate.
  const Bytes ias = test::tlv(0x30, cat({test::tlv(0x30, {}), test::tlv(0x02, {0x01})}));
  const Bytes reks = test::tlv(0x30, test::tlv(0x30, cat({ias, test::tlv(0x04, Bytes(ek, ek + n))})));
  // The fields must stand in this order: version, originator, UKM, key-encryption algorithm,
  // encrypted keys. The outer A1 takes the place of the SEQUENCE tag and selects the key-agreement
  // form of a recipient.
  const Bytes der = test::tlv(0xA1, cat({test::tlv(0x02, {0x03}), originator, test::tlv(0xA1, test::tlv(0x04, ukm)), kea, reks}));
  const unsigned char* q = der.data();
  RiPtr back(d2i_PKCS7_RECIP_INFO(nullptr, &q, static_cast<long>(der.size())));
  ASSERT_NE(back, nullptr) << ::testing::PrintToString(codes());
  // Checked before the first entry is read in the next step.
  ASSERT_EQ(stack_num(back->rek), 1);
  const ::ASN1_STRING* wrapped = stack_value(back->rek, 0)->enc_key;
  unsigned char got[64];
  ASSERT_EQ(PKCS7_kari_cek_decrypt(got, sizeof got, wrapped->data, wrapped->length, back.get(), p.key.get()), 24)
      << ::testing::PrintToString(codes());
  EXPECT_EQ(Bytes(got, got + 24), cek);
}

// A certificate view of the party's key with the names and serial of a
// fixture certificate, valid for an hour around now.
CERT* cert_view(Party& p, X509* names) {
  // The party's certificate is changed in place, so the names and dates stay on it after the view
  // is made.
  X509* x = p.cert.get();
  test::Ptr<::ASN1_TIME, ::ASN1_TIME_free> t0(::ASN1_TIME_set(nullptr, time(nullptr) - 3600));
  test::Ptr<::ASN1_TIME, ::ASN1_TIME_free> t1(::ASN1_TIME_set(nullptr, time(nullptr) + 3600));
  // The fixture's subject serves as issuer and subject alike. All setters run before CERT_split,
  // so that the view is made from the finished certificate. Any failure gives null.
  if (X509_set_serialNumber(x, X509_get_serialNumber(names)) != 1 ||
      X509_set_issuer_name(x, X509_get_subject_name(names)) != 1 ||
      X509_set_subject_name(x, X509_get_subject_name(names)) != 1 || X509_set_notBefore(x, t0.get()) != 1 ||
      X509_set_notAfter(x, t1.get()) != 1)
    return nullptr;
  return CERT_split(x, 0);
}

// Whole messages: enveloped by the CMS object for DSA and EC GOST
// certificates in the three recipient encodings, with and without UKMs, and
// opened with CMS_decrypt.
TEST(KariMessages, EnvelopeAndOpenInEveryEncoding) {
  test::RandScope rand;
  // Lends only its serial and subject name; the keys come from the parties made in the loop.
  CertPtr names = test::p7_cert("g256a");
  ASSERT_NE(names, nullptr);
  const std::string text = "key agreement content";
  for (int type : {NID_DSA, NID_ECR3410}) {
    Party p = party(type);
    test::Ptr<CERT, CERT_free> cert(cert_view(p, names.get()));
    test::Ptr<PKEY, PKEY_free> key(PKEY_split(p.key.get(), nullptr, -1));
    ASSERT_TRUE(cert && key) << ::testing::PrintToString(codes());
    // No flag, EXPLICIT and PSEUDO choose the three encodings; the plain and the explicit one are
    // run again with a random UKM.
    for (uint64_t flags : {uint64_t{0}, CMS_FLAG_RECIP_EXPLICIT, CMS_FLAG_RECIP_PSEUDO,
                           CMS_FLAG_RECIP_EXPLICIT | CMS_FLAG_RANDOM_UKM, CMS_FLAG_RANDOM_UKM}) {
      for (int cipher : {NID_RUS_GAMMAR_CP, NID_DES_EDE3_CBC, NID_RUS_GAMMAR}) {
        const std::string what = std::to_string(type) + "/" + std::to_string(flags) + "/" + std::to_string(cipher);
        test::Ptr<CMS, CMS_free> m(CMS_new());
        // The type, with the flags that choose the encoding, is set first, then the recipient and
        // the cipher, and only then does content go in.
        ASSERT_EQ(CMS_set_type(m.get(), NID_envelopedData, flags), 1) << what;
        ASSERT_EQ(CMS_add_recipient(m.get(), cert.get()), 1) << what << ::testing::PrintToString(codes());
        ASSERT_EQ(CMS_set_cipher(m.get(), cipher), 1) << what;
        ASSERT_EQ(CMS_update(m.get(), text.data(), static_cast<int>(text.size())), 1) << what;
        ASSERT_EQ(CMS_final(m.get()), 1) << what << ::testing::PrintToString(codes());
        // This one combination is looked at from inside before it is encoded, because a round trip
        // alone would also pass if both sides agreed on a wrong identifier.
        if (type == NID_DSA && flags == 0 && cipher == NID_DES_EDE3_CBC) {
          // ESDH with the nested 3DES-WRAP.
          const PKCS7_RECIP_INFO* ri = stack_value(m->p7->d.enveloped->recipientinfo, 0);
          EXPECT_EQ(OBJ_obj2nid(ri->key_enc_algor->algorithm), NID_ESDH);
          EXPECT_EQ(nested_nid(ri), NID_3DES_WRAP);
        }
        test::Ptr<BUFFER, BUFFER_free> der(CMS_get(m.get(), 1));
        ASSERT_TRUE(der) << what;
        test::Ptr<CMS, CMS_free> r(CMS_new());
        // The reading object is given no type; it has to find envelopedData from the DER, which
        // the next check confirms.
        ASSERT_EQ(CMS_update(r.get(), der->data, der->length), 1);
        ASSERT_EQ(CMS_get_type(r.get()), NID_envelopedData) << what;
        ASSERT_EQ(CMS_decrypt(r.get(), cert.get(), key.get()), 1) << what << ::testing::PrintToString(codes());
        test::Ptr<BUFFER, BUFFER_free> got(CMS_get_content(r.get()));
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data), static_cast<size_t>(got->length)), text)
            << what;
      }
    }
  }
  // Covers all 30 messages at once, two key types by five flag sets by three ciphers, so a stray
  // entry from any of them fails here.
  EXPECT_TRUE(codes().empty());
  // The recipient set-up makes no key-agreement recipient of an R3410 key.
  Party r = party(NID_R3410);
  test::Ptr<CERT, CERT_free> rc(cert_view(r, names.get()));
  ASSERT_TRUE(rc);
  test::Ptr<CMS, CMS_free> m(CMS_new());
  ASSERT_EQ(CMS_set_type(m.get(), NID_envelopedData, 0), 1);
  EXPECT_EQ(CMS_add_recipient(m.get(), rc.get()), 0);
  // Reading the codes empties the queue, so they are kept for both the check and the failure text.
  const auto q = codes();
  EXPECT_TRUE(has(q, Code{33, 117, 16})) << ::testing::PrintToString(q);
}

// ---- refusals ----

// A made recipient-level recipient and its encrypted key, ready to be spoilt.
struct Made {
  // Holds the private key that the open helpers use by default.
  Party p;
  RiPtr ri;
  Bytes cek;
  // Stays empty when encryption failed, so tests assert on it before they spoil anything.
  Bytes ek;
};

// Produces a recipient that should open, so that each refusal test changes just one thing. A ukm
// of 0 leaves the UKM out.
Made made(int type, const EVP_CIPHER* cipher, bool inline_variant = false, size_t ukm = 0) {
  Made m;
  m.p = party(type);
  m.cek = random_bytes(static_cast<size_t>(cipher->key_len));
  m.ri = recipient(m.p, 3, random_bytes(ukm));
  if (inline_variant) m.ri->kind = PKCS7_RECIP_KIND_EXPLICIT;
  unsigned char ek[1024];
  const int n = inline_variant ? PKCS7_inline_cek_encrypt(ek, sizeof ek, m.cek.data(), cipher->key_len, m.ri.get(), cipher)
                               : PKCS7_kari_cek_encrypt(ek, sizeof ek, m.cek.data(), cipher->key_len, m.ri.get(), cipher);
  if (n > 0) {
    m.ek.assign(ek, ek + n);
    // The key is stored in the recipient as well as in ek, because open_inline reads it from there
    // while open_level passes ek.
    set_enc_key(m.ri.get(), ek, n);
  }
  return m;
}

// Tries to open m.ek with the given key, or with the party's own when key is null. The queue is
// emptied first, so the codes read afterwards belong to this call alone.
int open_level(Made& m, EVP_PKEY* key = nullptr) {
  unsigned char out[64];
  codes();
  return PKCS7_kari_cek_decrypt(out, sizeof out, m.ek.data(), static_cast<int>(m.ek.size()), m.ri.get(),
                                key != nullptr ? key : m.p.key.get());
}

// The inline counterpart of open_level. It passes no encrypted key, so changing m.ek has no effect
// here; the recipient's enc_key counts.
int open_inline(Made& m, EVP_PKEY* key = nullptr) {
  unsigned char out[64];
  codes();
  return PKCS7_inline_cek_decrypt(out, sizeof out, m.ri.get(), key != nullptr ? key : m.p.key.get());
}

// Replaces only the public value and leaves the originator's algorithm as it was, so the bytes
// themselves are what gets refused.
void set_originator_bytes(PKCS7_RECIP_INFO* ri, const Bytes& b) {
  ::ASN1_STRING_set(ri->originator->public_key, b.data(), static_cast<int>(b.size()));
}

Bytes der_int(const ::BIGNUM* v) {
  Bytes b(static_cast<size_t>(dh_num_bytes(v)));
  ::BN_bn2bin(v, b.data());
  // Keeps the INTEGER positive and never empty: 0x80 becomes 02 02 00 80, and zero, which has no
  // bytes of its own, becomes 02 01 00.
  if (b.empty() || (b[0] & 0x80)) b.insert(b.begin(), 0);
  return test::tlv(0x02, b);
}

TEST(KariRefusal, AnotherKeyOfTheSameParametersFailsTheCheck) {
  test::RandScope rand;
  // DSA is not in the list because each DSA party reads the same fixture key, so the other party
  // would open the message.
  for (int type : {NID_R3410, NID_ECR3410}) {
    Made m = made(type, EVP_cp_gost28147_89_cfb());
    ASSERT_FALSE(m.ek.empty());
    Party other = party(type);
    EXPECT_EQ(open_level(m, other.key.get()), 0);
    const auto q = codes();
    // The agreement itself succeeds with a wrong key of the same parameters; the mistake only
    // shows when the unwrapped key is checked.
    EXPECT_TRUE(has(q, Code{33, 123, 128})) << ::testing::PrintToString(q);
    EXPECT_EQ(q.back(), (Code{33, 115, 33}));
  }
}

TEST(KariRefusal, UkmOutsideEightToSixtyFourBytes) {
  test::RandScope rand;
  Party p = party(NID_ECR3410);
  const Bytes cek = random_bytes(32);
  // 7 and 65 lie directly outside the limits; the round trips DsaGammaUkm8, EcCpUkm8 and
  // DsaCpUkm64 cover the accepted ends, 8 and 64.
  for (size_t len : {size_t{1}, size_t{7}, size_t{65}}) {
    RiPtr ri = recipient(p, 3, random_bytes(len));
    unsigned char ek[1024];
    codes();
    EXPECT_EQ(PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_rus_gfb()), 0) << len;
    // The whole queue is compared, so an additional entry fails the test as well.
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 122}, {33, 114, 33}})) << len;
  }
  // Made with a good UKM, read with a short one.
  Made m = made(NID_ECR3410, EVP_rus_gfb());
  for (size_t len : {size_t{7}, size_t{65}}) {
    m.ri->ukm = ::ASN1_OCTET_STRING_new();
    const Bytes u = random_bytes(len);
    ::ASN1_STRING_set(m.ri->ukm, u.data(), static_cast<int>(len));
    EXPECT_EQ(open_level(m), 0);
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 122}, {33, 115, 33}})) << len;
    // Freed and set to null, so that the next round starts clean and releasing the recipient does
    // not free it twice.
    vorna::ASN1_STRING_free(m.ri->ukm);
    m.ri->ukm = nullptr;
  }
}

TEST(KariRefusal, UkmIsPartyInfoOnBothSides) {
  test::RandScope rand;
  Made m = made(NID_DSA, EVP_des_ede3_cbc());
  // 64 bytes is an allowed length, so the refusal cannot come from the bounds and must come from
  // the derived key.
  m.ri->ukm = ::ASN1_OCTET_STRING_new();
  const Bytes u = random_bytes(64);
  ::ASN1_STRING_set(m.ri->ukm, u.data(), 64);
  // Made without partyAInfo, read with one: another KEK.
  EXPECT_EQ(open_level(m), 0);
  EXPECT_TRUE(has(codes(), Code{33, 121, 128}));
}

TEST(KariRefusal, DhOriginatorValuesOutsideTheGroup) {
  test::RandScope rand;
  for (int type : {NID_DSA, NID_R3410}) {
    Made m = made(type, EVP_rus_gfb());
    ASSERT_FALSE(m.ek.empty());
    // Only the prime p of the party's own parameters is needed from this copy, to build p-1.
    test::Ptr<DH, DH_free> dh(type == NID_DSA ? vorna::DSA_dup_DH(m.p.key->key.dsa) : R3410_dup_DH(m.p.key->key.gosts));
    BnOsslPtr pm1(bn_to_openssl(dh->p, false));
    ::BN_sub_word(pm1.get(), 1);
    BnOsslPtr one(::BN_new()), two(::BN_new());
    ::BN_set_word(one.get(), 1);
    ::BN_set_word(two.get(), 2);
    // 1 and p-1 generate groups of order one and two, which would make the shared secret
    // guessable. 2 lies well within the range, so a check of the limits alone would not refuse it.
    for (const ::BIGNUM* v : {one.get(), pm1.get(), two.get()}) {
      // der_int gives a well-formed INTEGER, 02 01 01 for the value 1, so the refusal concerns the
      // value and not its encoding.
      set_originator_bytes(m.ri.get(), der_int(v));
      EXPECT_EQ(open_level(m), 0);
      const auto q = codes();
      EXPECT_TRUE(has(q, Code{33, 115, 120})) << type << ::testing::PrintToString(q);
    }
  }
}

TEST(KariRefusal, EphemeralPointsOffTheCurve) {
  test::RandScope rand;
  Made m = made(NID_ECR3410, EVP_rus_gfb());
  ASSERT_FALSE(m.ek.empty());
  // Copied because the loop overwrites the recipient's bytes; the copy is put back at the end.
  const Bytes good(m.ri->originator->public_key->data,
                   m.ri->originator->public_key->data + m.ri->originator->public_key->length);
  Bytes off = good;
  // Changing one bit in the last byte keeps the tag and the length valid and spoils only the
  // coordinates.
  off.back() ^= 1;
  // A point of another curve, read on the recipient's.
  KeyPtr b = ec_key(ECGOST_get_cp256b());
  unsigned char* q = nullptr;
  const int n = ECPOINT_point2bin(b->key.ecgost->Q, &q, 0);
  // The originator holds an EC point inside an OCTET STRING, so the foreign point is wrapped the
  // same way. The bytes are copied before q is released.
  const Bytes other = test::tlv(0x04, Bytes(q, q + n));
  vorna::CRYPTO_free(q);
  // The point at infinity is encoded as a single zero octet.
  const Bytes infinity = test::tlv(0x04, Bytes{0x00});
  for (const Bytes& v : {off, other, infinity}) {
    set_originator_bytes(m.ri.get(), v);
    EXPECT_EQ(open_level(m), 0);
    const auto got = codes();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(has(got, Code{33, 115, 120}) || has(got, Code{33, 115, 33})) << ::testing::PrintToString(got);
    // This is the entry a wrong key of the same curve gives. Its absence shows that the point was
    // refused before any unwrapped key was checked.
    EXPECT_FALSE(has(got, Code{33, 123, 128}));
  }
  set_originator_bytes(m.ri.get(), good);
  // With the original point back, the 32-byte key opens again, so the failures above came from the
  // replaced points alone.
  EXPECT_EQ(open_level(m), 32);
}

// One way to damage a recipient that opens, with the error it must give. The damage is done after
// encryption, so only the reading side is tested.
struct Spoil {
  const char* name;
  int key;
  void (*spoil)(Made&);
  // The entry expected first in the queue.
  Code reason;
};

// The pointer is cleared after the release, so that the recipient's own release does not free it
// again.
void drop_originator(Made& m) {
  PKCS7_ORIGINATOR_free(m.ri->originator);
  m.ri->originator = nullptr;
}
// Cleared for the same reason as in drop_originator; the outer key-encryption algorithm stays in
// place.
void drop_wrap(Made& m) {
  X509_ALGOR_free(m.ri->key_enc_algor->nested);
  m.ri->key_enc_algor->nested = nullptr;
}
// Names a content cipher where a key wrap is expected.
void other_wrap(Made& m) {
  m.ri->key_enc_algor->nested->algorithm = OBJ_nid2obj(NID_RUS_GAMMAR_CP);
}
// Only the label changes; the public value remains the one encryption wrote.
void originator_r3410(Made& m) { m.ri->originator->algor->algorithm = OBJ_nid2obj(NID_R3410); }
void originator_dh(Made& m) { m.ri->originator->algor->algorithm = OBJ_nid2obj(NID_dh_public_number); }
void version_two(Made& m) { ::ASN1_INTEGER_set(m.ri->version, 2); }
// The bytes are a valid OCTET STRING holding 5, but a DH originator must hold an INTEGER.
void bad_integer(Made& m) { set_originator_bytes(m.ri.get(), Bytes{0x04, 0x01, 0x05}); }

// The three originator cases show that each key type accepts only its own label: DSA refuses the
// R3410 identifier, and R3410 and EC refuse the DH one.
const Spoil kSpoils[] = {
    {"NoOriginator", NID_DSA, drop_originator, {33, 115, 122}},
    {"NoWrap", NID_DSA, drop_wrap, {33, 115, 123}},
    {"UnknownWrap", NID_ECR3410, other_wrap, {33, 115, 125}},
    {"DsaOriginatorNotDh", NID_DSA, originator_r3410, {33, 115, 118}},
    {"R3410OriginatorDh", NID_R3410, originator_dh, {33, 115, 118}},
    {"EcOriginatorDh", NID_ECR3410, originator_dh, {33, 115, 118}},
    {"VersionTwo", NID_ECR3410, version_two, {33, 115, 122}},
    {"OriginatorNoInteger", NID_DSA, bad_integer, {33, 115, 33}},
};

class KariSpoilt : public ::testing::TestWithParam<Spoil> {};

TEST_P(KariSpoilt, RecipientLevelRefuses) {
  test::RandScope rand;
  Made m = made(GetParam().key, EVP_rus_gfb());
  ASSERT_FALSE(m.ek.empty());
  GetParam().spoil(m);
  EXPECT_EQ(open_level(m), 0);
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  // The first entry names the cause and the last one closes the call. For OriginatorNoInteger both
  // carry the same code.
  EXPECT_EQ(q.front(), GetParam().reason) << ::testing::PrintToString(q);
  EXPECT_EQ(q.back(), (Code{33, 115, 33}));
}
INSTANTIATE_TEST_SUITE_P(Cases, KariSpoilt, ::testing::ValuesIn(kSpoils),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(KariRefusal, ContentCiphersWithoutAWrap) {
  test::RandScope rand;
  Party ec = party(NID_ECR3410);
  const Bytes cek = random_bytes(32);
  unsigned char ek[1024];
  // The same recipient serves both calls, as each is expected to stop at the cipher.
  RiPtr ri = recipient(ec, 3);
  codes();
  EXPECT_EQ(PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_aes_256_cbc()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 111}, {33, 114, 33}}));
  // The inline variant takes no ISO parameter-set cipher.
  EXPECT_EQ(PKCS7_inline_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_tc26_gost28147_89_cfb()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 111}, {33, 114, 33}}));
}

TEST(KariRefusal, KeyTypesOutsideTheScheme) {
  test::RandScope rand;
  const Bytes cek = random_bytes(32);
  unsigned char ek[1024];
  // A TC26 certificate as an explicit key-agreement recipient.
  CertPtr tc26 = test::p7_cert("g256a");
  ASSERT_NE(tc26, nullptr);
  RiPtr ri(PKCS7_RECIP_INFO_new());
  // The recipient gets its own reference, because tc26 releases the certificate too.
  CRYPTO_add(&tc26->references, 1, CRYPTO_LOCK_X509);
  ri->cert = tc26.get();
  ri->kind = PKCS7_RECIP_KIND_EXPLICIT;
  codes();
  EXPECT_EQ(PKCS7_inline_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_cp_gost28147_89_cfb()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 118}, {33, 114, 33}}));
  EXPECT_EQ(PKCS7_kari_cek_encrypt(ek, sizeof ek, cek.data(), 32, ri.get(), EVP_cp_gost28147_89_cfb()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 118}, {33, 114, 33}}));
  KeyPtr k = test::p7_key("g256a");
  ASSERT_NE(k, nullptr);
  ::ASN1_INTEGER_set(ri->version, 3);
  unsigned char out[64];
  // The recipient has neither originator nor wrap by now, yet the error must be the one for the
  // key type. The type is thus judged before the missing fields, which would give the code listed
  // for DhNoOriginator.
  EXPECT_EQ(PKCS7_inline_cek_decrypt(out, sizeof out, ri.get(), k.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 118}, {33, 115, 33}}));
  // An RSA recipient of version 3 on the inline path.
  KeyPtr rsa = test::p7_key("rsa");
  ASSERT_NE(rsa, nullptr);
  codes();
  // The certificate in ri is still the TC26 one; only the private key passed in is RSA, and it
  // alone decides the refusal.
  EXPECT_EQ(PKCS7_inline_cek_decrypt(out, sizeof out, ri.get(), rsa.get()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 118}, {33, 115, 33}}));
}

TEST(KariInline, RefusesWhatTheRecipientLevelMade) {
  test::RandScope rand;
  // DH keys differ in the originator form; EC keys only by the UKM.
  for (int type : {NID_DSA, NID_R3410, NID_ECR3410}) {
    // Without a UKM an EC recipient would be the same in both variants and would open, so only EC
    // gets one, of the smallest allowed length.
    Made m = made(type, EVP_rus_gfb(), false, type == NID_ECR3410 ? 8 : 0);
    ASSERT_FALSE(m.ek.empty());
    // Only the kind is switched; the contents stay as the recipient level made them.
    m.ri->kind = PKCS7_RECIP_KIND_EXPLICIT;
    EXPECT_EQ(open_inline(m), 0) << type;
    EXPECT_FALSE(codes().empty());
  }
}

// Has the same shape as Spoil, but its cases run on recipients made and opened by the inline
// calls.
struct InlineSpoil {
  const char* name;
  int key;
  void (*spoil)(Made&);
  Code reason;
};

// The DH side of the inline variant looks for a content cipher in this field, and a wrap
// identifier does not name one.
void wrap_naming_no_cipher(Made& m) { m.ri->key_enc_algor->nested->algorithm = OBJ_nid2obj(NID_GOST28147_WRAP); }
// At recipient level version 0 leads to the pseudo form, as KariPseudo shows; the inline path must
// refuse it for DH keys.
void version_zero(Made& m) { ::ASN1_INTEGER_set(m.ri->version, 0); }

// DH and EC recipients are listed apart because the nested algorithm plays a different part in
// each: for DH it has to lead to a cipher, for EC to a known wrap.
const InlineSpoil kInlineSpoils[] = {
    {"DhNoOriginator", NID_DSA, drop_originator, {33, 115, 122}},
    {"DhVersionZero", NID_R3410, version_zero, {33, 115, 122}},
    {"DhOriginatorR3410", NID_R3410, originator_r3410, {33, 115, 118}},
    {"DhNoWrap", NID_DSA, drop_wrap, {33, 115, 123}},
    {"DhWrapNamesNoCipher", NID_DSA, wrap_naming_no_cipher, {33, 115, 111}},
    {"EcOriginatorDh", NID_ECR3410, originator_dh, {33, 115, 118}},
    {"EcNoWrap", NID_ECR3410, drop_wrap, {33, 115, 123}},
    {"EcUnknownWrap", NID_ECR3410, other_wrap, {33, 115, 125}},
};

class KariInlineSpoilt : public ::testing::TestWithParam<InlineSpoil> {};

TEST_P(KariInlineSpoilt, InlineRefuses) {
  test::RandScope rand;
  Made m = made(GetParam().key, EVP_cp_gost28147_89_cfb(), true);
  ASSERT_FALSE(m.ek.empty());
  // Opening once before the damage proves that the recipient was good, so the refusal after it
  // comes from the spoil function.
  ASSERT_EQ(open_inline(m), 32);
  GetParam().spoil(m);
  EXPECT_EQ(open_inline(m), 0);
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front(), GetParam().reason) << ::testing::PrintToString(q);
  EXPECT_EQ(q.back(), (Code{33, 115, 33}));
}
INSTANTIATE_TEST_SUITE_P(Cases, KariInlineSpoilt, ::testing::ValuesIn(kInlineSpoils),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(KariInline, SmallOutputBufferFailsWithoutWriting) {
  test::RandScope rand;
  Made m = made(NID_DSA, EVP_cp_gost28147_89_cfb(), true);
  ASSERT_FALSE(m.ek.empty());
  // The content key has 32 bytes, so a 16-byte buffer cannot hold it.
  unsigned char out[16];
  // The fill pattern makes any write visible: the final comparison fails if even one of the 16
  // bytes has changed.
  std::memset(out, 0xA5, sizeof out);
  codes();
  EXPECT_EQ(PKCS7_inline_cek_decrypt(out, sizeof out, m.ri.get(), m.p.key.get()), 0);
  EXPECT_EQ(codes().back(), (Code{33, 115, 33}));
  EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0xA5));
}

}  // namespace
}  // namespace vorna
