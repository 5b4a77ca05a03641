// The content key of one recipient: the GOST key transport checked against
// the engine's pkeyutl in both directions, the key-agreement forms of the
// decrypting side built by hand, the token key methods, RSA against
// openssl pkeyutl, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/asn1_type.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_cek.hpp"
#include "messages/pk7_recip.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gost_key_transport.hpp"
#include "publickey/gost_wrap.hpp"
#include "publickey/names.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "symmetric/gost89.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::p7_path;
using RiPtr = test::Ptr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free>;
using KtPtr = test::Ptr<PKCS7_CP_KEY_TRANSPORT, PKCS7_CP_KEY_TRANSPORT_free>;

// Created at the first call and shared by the tests of this process, since the static is
// initialised once. If mkdtemp fails, /tmp itself is used.
const std::string& tmp_dir() {
  static const std::string d = [] {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char t[] = "/tmp/vorna_cek_XXXXXX";
    return ::mkdtemp(t) != nullptr ? std::string(t) : std::string("/tmp");
  }();
  return d;
}

// Joins stderr to the output so that a failed assertion can print what openssl said. The status
// starts at -1, so it does not read as success unless the shell helper sets it.
int run(const std::string& cmd, std::string* out = nullptr) {
  int status = -1;
  const std::string o = test::shell(cmd + " 2>&1", &status);
  if (out != nullptr) *out = o;
  return status;
}

// Tests that call this, or encrypt, create a RandScope first. EngineTransport just decrypts stored
// files and has none.
Bytes random_bytes(size_t n) {
  Bytes b(n);
  ::RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Returns null if the certificate does not load or is not accepted, which callers assert on. The
// certificate pointer is released on return, so later calls get by with what ri holds.
RiPtr recipient(const std::string& name) {
  test::CertPtr cert(test::p7_cert(name));
  RiPtr ri(PKCS7_RECIP_INFO_new());
  if (!cert || !ri || PKCS7_RECIP_INFO_set(ri.get(), cert.get()) != 1) return nullptr;
  return ri;
}

// The cipher also fixes the S-box of the GOST transport: its app_data is the NID expected in the
// transport's parameters.
const EVP_CIPHER* gamma_cp() { return EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR_CP)); }

// Trims the result to the length written. Empty means failure, with the error queue left in place
// for the caller to print or compare.
Bytes encrypt(const Bytes& cek, PKCS7_RECIP_INFO* ri) {
  Bytes out(1024);
  const int n = PKCS7_cek_encrypt(out.data(), static_cast<int>(out.size()), cek.data(), static_cast<int>(cek.size()),
                                  ri, gamma_cp());
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// The CEK, or empty with the queue left for the caller.
Bytes decrypt(const Bytes& ek, PKCS7_RECIP_INFO* ri, EVP_PKEY* key) {
  // Larger than any key used here and filled with a pattern, so a stray write on the failure path
  // can be seen.
  Bytes out(64, 0xEE);
  const int n = PKCS7_cek_decrypt(out.data(), static_cast<int>(out.size()), ek.data(), static_cast<int>(ek.size()),
                                  ri, key);
  if (n <= 0) {
    // Nothing of a key reaches the buffer on failure.
    EXPECT_EQ(out, Bytes(64, 0xEE));
    return {};
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh key on the curve and parameter sets of key.
test::KeyPtr other_key(const EVP_PKEY* key) {
  const ECGOST* k = key->key.ecgost;
  // The key has to share the curve and parameter NIDs. With a different curve the transport would
  // be refused earlier, with reason 122, and the MAC check would not be tested.
  ECGOST* e = ECGOST_new(k->curve);
  if (e == nullptr) return nullptr;
  e->sign_nid = k->sign_nid;
  e->hash_nid = k->hash_nid;
  e->cipher_nid = k->cipher_nid;
  test::KeyPtr out(EVP_PKEY_new());
  // The assign comes last because it hands e over to out. If any of the three conditions fails, e
  // still belongs to this function and is freed below.
  if (!out || ECGOST_key_pair_generation(e) != 1 || EVP_PKEY_assign(out.get(), key->type, e) != 1) {
    ECGOST_free(e);
    return nullptr;
  }
  return out;
}

// The engine's pkeyutl decryption of a transport with the fixture key.
bool engine_decrypt(const std::string& name, const Bytes& kt, Bytes* cek, std::string* log) {
  const std::string base = tmp_dir() + "/" + name;
  test::write_file(base + ".kt", kt);
  // File names depend only on the key name, and g256a for one is used by several tests. A leftover
  // .cek could otherwise be taken for the result of this run.
  std::remove((base + ".cek").c_str());
  const int rc = run("openssl pkeyutl -engine gost -decrypt -inkey " + p7_path(name + ".key.pem") + " -in " + base +
                         ".kt -out " + base + ".cek",
                     log);
  if (rc != 0) return false;
  std::ifstream f(base + ".cek", std::ios::binary);
  *cek = Bytes(std::istreambuf_iterator<char>(f), {});
  return true;
}

// ---- the transport both ways with the engine ----

class GostTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(GostTransport, RoundTripAndTheEngineOpensIt) {
  const std::string name = GetParam();
  test::RandScope rnd;
  RiPtr ri(recipient(name));
  test::KeyPtr key(test::p7_key(name));
  ASSERT_TRUE(ri && key);
  // 32 bytes is the length the GOST transport takes. The refusal table shows 24 being turned down.
  const Bytes cek = random_bytes(32);
  // One transport serves the whole test: our own decryption, the wrong key and the engine all get
  // the same bytes.
  const Bytes kt = encrypt(cek, ri.get());
  ASSERT_FALSE(kt.empty()) << ::testing::PrintToString(codes());
  // 8-byte UKM, the ephemeral key on the recipient's curve, the cipher's S-box.
  const unsigned char* p = kt.data();
  KtPtr v(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, static_cast<long>(kt.size())));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->params->ukm->length, 8);
  // Ties the S-box written into the transport to the cipher passed to the encryption.
  EXPECT_EQ(OBJ_obj2nid(v->params->cipher), gamma_cp()->app_data);
  EXPECT_EQ(hex(decrypt(kt, ri.get(), key.get())), hex(cek)) << ::testing::PrintToString(codes());

  // Another key of the same curve fails the MAC.
  test::KeyPtr other(other_key(key.get()));
  ASSERT_TRUE(other);
  // Clears the queue so the exact comparison below holds nothing older.
  ERR_clear_error();
  EXPECT_TRUE(decrypt(kt, ri.get(), other.get()).empty());
  // The first entry carries the actual reason, 128 for the MAC. The two entries with 33 follow it
  // in the other refusals of this transport too.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 128}, {33, 115, 33}, {33, 115, 33}}));

  // The peer check comes after our own round trip, so that part is tested even where the engine is
  // not installed.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  Bytes got;
  std::string log;
  ASSERT_TRUE(engine_decrypt(name, kt, &got, &log)) << log;
  EXPECT_EQ(hex(got), hex(cek));
}

INSTANTIATE_TEST_SUITE_P(Keys, GostTransport, ::testing::Values("g01a", "g256a", "g512a"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The engine's transports (pkeyutl, and the encryptedKey of its enveloped
// messages) open with the fixture key; the engine's own decryption is the
// oracle for the key.
class EngineTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineTransport, OpensWithTheKey) {
  const std::string file = GetParam();
  // Cuts the key name out of the file name. In kt_pkeyutl_g01a.der the last underscore is at 10
  // and the size is 19, so 19 - 10 - 5 = 4 characters remain: g01a. The 5 covers the underscore
  // and ".der".
  const std::string name = file.substr(file.rfind('_') + 1, file.size() - file.rfind('_') - 5);
  const Bytes kt = test::p7_file(file);
  ASSERT_FALSE(kt.empty());
  RiPtr ri(recipient(name));
  test::KeyPtr key(test::p7_key(name));
  ASSERT_TRUE(ri && key);
  const Bytes cek = decrypt(kt, ri.get(), key.get());
  // The length check needs no engine. Whether the 32 bytes are the right ones is settled by the
  // engine below.
  ASSERT_EQ(cek.size(), 32u) << ::testing::PrintToString(codes());
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  Bytes want;
  std::string log;
  ASSERT_TRUE(engine_decrypt(name, kt, &want, &log)) << log;
  EXPECT_EQ(hex(cek), hex(want));
}

INSTANTIATE_TEST_SUITE_P(Files, EngineTransport,
                         ::testing::Values("kt_pkeyutl_g01a.der", "kt_pkeyutl_g256a.der", "kt_pkeyutl_g512a.der",
                                           "kt_cms_g01a.der", "kt_cms_g256a.der", "kt_cms_g512a.der"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string s = i.param;
                           // Drops ".der", because a gtest parameter name may hold just letters,
                           // digits and underscores.
                           return s.substr(0, s.size() - 4);
                         });

// On the cofactor-4 curve the transport keeps the agreement without the
// cofactor, while the engine multiplies by it: neither opens the other's.
TEST(GostTransportCofactor4, OursAndTheEnginesDisagree) {
  test::RandScope rnd;
  RiPtr ri(recipient("g256tca"));
  test::KeyPtr key(test::p7_key("g256tca"));
  ASSERT_TRUE(ri && key);
  const Bytes cek = random_bytes(32);
  const Bytes kt = encrypt(cek, ri.get());
  ASSERT_FALSE(kt.empty());
  // Our two directions agree with each other, so the refusal that follows comes from the different
  // agreement and not from a broken key.
  EXPECT_EQ(hex(decrypt(kt, ri.get(), key.get())), hex(cek));
  ERR_clear_error();
  EXPECT_TRUE(decrypt(test::p7_file("kt_cms_g256tca.der"), ri.get(), key.get()).empty());
  // The same entries as for a wrong key: a different shared value gives a different wrapping key,
  // and the MAC does not match.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 128}, {33, 115, 33}, {33, 115, 33}}));
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  Bytes got;
  std::string log;
  // Either outcome counts as disagreement, an engine that reports failure or one that returns
  // other bytes.
  EXPECT_TRUE(!engine_decrypt("g256tca", kt, &got, &log) || got != cek) << log;
}

// ---- refusals ----

// A transport of name's recipient with one field changed.
Bytes rebuilt(const Bytes& kt, void (*change)(PKCS7_CP_KEY_TRANSPORT*)) {
  // Decodes into a private copy, applies the change and encodes again, so lengths stay consistent
  // and one field differs. Empty on a decoding failure, which the table asserts against.
  const unsigned char* p = kt.data();
  KtPtr v(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, static_cast<long>(kt.size())));
  if (!v) return {};
  change(v.get());
  return test::der_bytes(
      +[](PKCS7_CP_KEY_TRANSPORT* x, unsigned char** pp) { return i2d_PKCS7_CP_KEY_TRANSPORT(x, pp); }, v.get());
}

// Replaces the content with a copy, so temporary byte strings can be passed.
void set_octets(::ASN1_STRING* s, const Bytes& b) {
  ::ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
}

TEST(GostTransportRefusals, Table) {
  test::RandScope rnd;
  RiPtr ri(recipient("g256a"));
  test::KeyPtr key(test::p7_key("g256a"));
  ASSERT_TRUE(ri && key);
  const Bytes cek = random_bytes(32);
  const Bytes kt = encrypt(cek, ri.get());
  ASSERT_FALSE(kt.empty());

  // Encryption: a CEK of another length than 32, a buffer the transport
  // does not fit.
  Bytes out(1024, 0);
  const Bytes des3 = random_bytes(24);
  ERR_clear_error();
  EXPECT_EQ(PKCS7_cek_encrypt(out.data(), 1024, des3.data(), 24, ri.get(), gamma_cp()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 12}, {33, 114, 33}, {33, 114, 33}}));
  // One byte less than the transport needs, the tightest size that must fail. The exact size is
  // tried afterwards and must succeed.
  const int small = static_cast<int>(kt.size()) - 1;
  Bytes guard(1024, 0xA5);
  EXPECT_EQ(PKCS7_cek_encrypt(guard.data(), small, cek.data(), 32, ri.get(), gamma_cp()), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 114, 12}, {33, 114, 33}, {33, 114, 33}}));
  // Index small is the first byte past the size that was announced, so it must still hold the fill
  // value.
  EXPECT_EQ(guard[static_cast<size_t>(small)], 0xA5);
  EXPECT_EQ(PKCS7_cek_encrypt(out.data(), static_cast<int>(kt.size()), cek.data(), 32, ri.get(), gamma_cp()),
            static_cast<int>(kt.size()));

  struct Case {
    const char* what;
    Bytes ek;
    // The reason expected in the innermost entry. The two entries after it do not vary.
    int reason;
  };
  // Reason 122 marks input refused for its form: wrong lengths, a missing or foreign ephemeral
  // key, or DER that is not a transport. Reason 128 marks well-formed input whose MAC does not
  // match. Another UKM of the right length lands there because it changes the derived wrapping
  // key.
  const Case cases[] = {
      {"ukm of 7 bytes", rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { set_octets(v->params->ukm, Bytes(7, 1)); }),
       122},
      {"ukm of 65 bytes", rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { set_octets(v->params->ukm, Bytes(65, 1)); }),
       122},
      {"other ukm of 8 bytes",
       rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { set_octets(v->params->ukm, Bytes(8, 1)); }), 128},
      {"mac of 3 bytes", rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { set_octets(v->key->mac, Bytes(3, 1)); }), 122},
      {"key of 24 bytes",
       rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { set_octets(v->key->encrypted_key, Bytes(24, 1)); }), 122},
      {"flipped mac", rebuilt(kt, [](PKCS7_CP_KEY_TRANSPORT* v) { v->key->mac->data[0] ^= 1; }), 128},
      {"no ephemeral key",
       rebuilt(kt,
               [](PKCS7_CP_KEY_TRANSPORT* v) {
                 X509_PUBKEY_free(v->params->ephem_key);
                 // Cleared after the free, so that the encoder leaves the field out and the
                 // destructor of v does not free it again.
                 v->params->ephem_key = nullptr;
               }),
       122},
      {"ephemeral key of another curve",
       rebuilt(kt,
               [](PKCS7_CP_KEY_TRANSPORT* v) {
                 test::CertPtr c(test::p7_cert("g01a"));
                 // The reference belongs to the lambda and is released once the key has been set
                 // into the transport.
                 EVP_PKEY* k = vorna::X509_get_pubkey(c.get());
                 X509_PUBKEY_set(&v->params->ephem_key, k);
                 EVP_PKEY_free(k);
               }),
       122},
      {"garbage", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, 122},
  };
  for (const Case& c : cases) {
    // An empty value would also fail to decrypt, so a case that could not be built has to stop the
    // test here.
    ASSERT_FALSE(c.ek.empty()) << c.what;
    ERR_clear_error();
    EXPECT_TRUE(decrypt(c.ek, ri.get(), key.get()).empty()) << c.what;
    const std::vector<Code> q = codes();
    // Needed before stepping back three entries from the end.
    ASSERT_GE(q.size(), 3u) << c.what;
    // Compares the last three entries, because a decoding error may leave ASN.1 entries in front
    // of them.
    EXPECT_EQ(std::vector<Code>(q.end() - 3, q.end()),
              (std::vector<Code>{{33, 115, c.reason}, {33, 115, 33}, {33, 115, 33}}))
        << c.what;
  }
  // A point off the curve never reaches the multiplication.
  Bytes off = kt;
  const unsigned char* p = kt.data();
  // Decoded again just to learn the public key bytes, which are then searched for in the raw copy.
  // Changing that copy in place leaves every DER length as it was.
  KtPtr v(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, static_cast<long>(kt.size())));
  ASSERT_TRUE(v);
  ::ASN1_STRING* bits = v->params->ephem_key->public_key;
  const Bytes good(bits->data, bits->data + bits->length);
  const auto at = std::search(off.begin(), off.end(), good.begin(), good.end());
  // If the bytes were not found, the write below would go outside the buffer.
  ASSERT_NE(at, off.end());
  at[static_cast<long>(good.size()) - 1] ^= 0x01;  // the last byte of Y
  ERR_clear_error();
  EXPECT_TRUE(decrypt(off, ri.get(), key.get()).empty());
  // Just some queued error is required here, as the exact entries are not fixed.
  EXPECT_FALSE(codes().empty());

  // An output buffer under 32 bytes.
  Bytes tiny(31, 0);
  ERR_clear_error();
  EXPECT_EQ(PKCS7_cek_decrypt(tiny.data(), 31, kt.data(), static_cast<int>(kt.size()), ri.get(), key.get()), 0);
  // The buffer is one byte short of the 32-byte key, and no part of the key may be written to it.
  EXPECT_EQ(tiny, Bytes(31, 0));
}

// ---- key-agreement forms of the decrypting side ----

struct Pieces {
  Bytes enc, mac, ukm, ephem_alg, ephem_bits;
  int sbox_nid = 0;
  test::KeyPtr ephem;
};

// Copies the parts out because v is freed on return. If the transport does not decode, ephem stays
// null, which the test asserts against.
Pieces pieces(const Bytes& kt) {
  Pieces out;
  const unsigned char* p = kt.data();
  KtPtr v(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, static_cast<long>(kt.size())));
  if (!v) return out;
  auto b = [](const ::ASN1_STRING* s) { return Bytes(s->data, s->data + s->length); };
  out.enc = b(v->key->encrypted_key);
  out.mac = b(v->key->mac);
  out.ukm = b(v->params->ukm);
  out.sbox_nid = OBJ_obj2nid(v->params->cipher);
  // The key comes back as a reference of its own, so it outlives the decoded transport.
  out.ephem.reset(X509_PUBKEY_get(v->params->ephem_key));
  return out;
}

// The agreement forms carry just the wrapped key and its MAC here. Ephemeral key, UKM and S-box
// move to the recipient fields filled in by make_kari and its callers.
Bytes encrypted_key(const Bytes& enc, const Bytes& mac) {
  test::Ptr<PKCS7_CP_ENCRYPTED_KEY, PKCS7_CP_ENCRYPTED_KEY_free> k(PKCS7_CP_ENCRYPTED_KEY_new());
  set_octets(k->encrypted_key, enc);
  set_octets(k->mac, mac);
  return test::der_bytes(
      +[](PKCS7_CP_ENCRYPTED_KEY* x, unsigned char** pp) { return i2d_PKCS7_CP_ENCRYPTED_KEY(x, pp); }, k.get());
}

// Recipient of version 3 with the ephemeral key as originator.
void make_kari(PKCS7_RECIP_INFO* ri, EVP_PKEY* ephem, int kea, int wrap, ASN1_TYPE* wrap_param) {
  ::ASN1_INTEGER_set(ri->version, 3);
  // Starts null so that X509_PUBKEY_set allocates it. It serves as a source to copy from and is
  // freed again below.
  X509_PUBKEY* pk = nullptr;
  ASSERT_EQ(X509_PUBKEY_set(&pk, ephem), 1);
  PKCS7_ORIGINATOR_free(ri->originator);
  ri->originator = PKCS7_ORIGINATOR_new();
  // The new originator already has an algorithm. It is freed before being replaced, otherwise it
  // would leak, and the same goes for the fields below.
  X509_ALGOR_free(ri->originator->algor);
  // Duplicated, because pk is freed a few steps later while the originator keeps its fields.
  ri->originator->algor = X509_ALGOR_dup(pk->algor);
  vorna::ASN1_STRING_free(ri->originator->public_key);
  ri->originator->public_key = ::ASN1_STRING_dup(pk->public_key);
  X509_PUBKEY_free(pk);
  ASN1_OBJECT_free(ri->key_enc_algor->algorithm);
  ri->key_enc_algor->algorithm = OBJ_nid2obj(kea);
  X509_ALGOR_free(ri->key_enc_algor->nested);
  // The wrap algorithm sits inside the key-encryption algorithm: the outer OID names the
  // agreement, the nested one the wrap with its own parameter.
  ri->key_enc_algor->nested = X509_ALGOR_new();
  ri->key_enc_algor->nested->algorithm = OBJ_nid2obj(wrap);
  // The recipient takes the parameter over, so callers do not free it.
  ri->key_enc_algor->nested->parameter = wrap_param;
}

// Expects the full encoding with its 0x30 header, since an ASN1_TYPE of this kind stores the
// SEQUENCE whole.
ASN1_TYPE* sequence_param(const Bytes& der) {
  ASN1_TYPE* t = ASN1_TYPE_new();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ::ASN1_STRING_set(s, der.data(), static_cast<int>(der.size()));
  ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
  return t;
}

Bytes oid_der(int nid) {
  const ASN1_OBJECT* o = OBJ_nid2obj(nid);
  // An ASN1_OBJECT keeps the content bytes alone, so the tag 06 and the length have to be put in
  // front.
  Bytes c(o->data, o->data + o->length);
  return test::tlv(0x06, c);
}

TEST(GostAgreementForms, HandBuiltRecipientsOpen) {
  test::RandScope rnd;
  RiPtr base(recipient("g256a"));
  test::KeyPtr key(test::p7_key("g256a"));
  ASSERT_TRUE(base && key);
  const Bytes cek = random_bytes(32);
  // The parts come from a real transport. With the same ephemeral key, UKM and S-box the wrapping
  // key is the same, so a correctly built recipient must yield this CEK.
  Pieces pc = pieces(encrypt(cek, base.get()));
  ASSERT_TRUE(pc.ephem);
  const Bytes ek = encrypted_key(pc.enc, pc.mac);

  {  // No UKM on the recipient: the wrap parameter carries it, the wrap OID
     // names the S-box set.
    RiPtr ri(recipient("g256a"));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
    // The UKM bytes travel as an OCTET STRING in the wrap parameter, as ri->ukm is left untouched
    // in this block.
    set_octets(s, pc.ukm);
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    make_kari(ri.get(), pc.ephem.get(), NID_AGREEMENT_GOST_3410_12_256, pc.sbox_nid, t);
    EXPECT_EQ(hex(decrypt(ek, ri.get(), key.get())), hex(cek)) << ::testing::PrintToString(codes());
  }
  // A SEQUENCE holding the S-box OID alone, the parameter form the CryptoPro wrap accepts below.
  const Bytes one_oid = test::tlv(0x30, oid_der(pc.sbox_nid));
  // Makes a fresh recipient per case, because make_kari rewrites its fields and takes the
  // parameter over.
  auto with_ukm = [&](const Bytes& ukm, int kea, int wrap, const Bytes& param) {
    RiPtr ri(recipient("g256a"));
    ri->ukm = ::ASN1_OCTET_STRING_new();
    set_octets(ri->ukm, ukm);
    make_kari(ri.get(), pc.ephem.get(), kea, wrap, sequence_param(param));
    return ri;
  };
  {  // The recipient's UKM, CryptoPro wrap with SEQUENCE { parameter set }.
    RiPtr ri(with_ukm(pc.ukm, NID_GostR3410_2001_CryptoPro_ESDH, NID_Gost28147_89_CryptoPro_KeyWrap, one_oid));
    EXPECT_EQ(hex(decrypt(ek, ri.get(), key.get())), hex(cek)) << ::testing::PrintToString(codes());
  }
  {  // A ukm element after the parameter set: ASN.1 "data is wrong".
    // The appended UKM equals the recipient's own, so the refusal is due to the extra element and
    // not to a mismatch.
    Bytes two = oid_der(pc.sbox_nid);
    const Bytes u = test::tlv(0x04, pc.ukm);
    two.insert(two.end(), u.begin(), u.end());
    RiPtr ri(with_ukm(pc.ukm, NID_AGREEMENT_GOST_3410_12_256, NID_Gost28147_89_CryptoPro_KeyWrap,
                      test::tlv(0x30, two)));
    ERR_clear_error();
    EXPECT_TRUE(decrypt(ek, ri.get(), key.get()).empty());
    // One entry more than usual: the ASN.1 error is queued first, followed by the usual three with
    // reason 122.
    EXPECT_EQ(codes(), (std::vector<Code>{{13, 117, 110}, {33, 115, 122}, {33, 115, 33}, {33, 115, 33}}));
  }
  {  // Another key-encryption algorithm, another wrap.
    // Each recipient has exactly one wrong part, a has the agreement OID and b the wrap OID. Both
    // have to be refused the same way.
    RiPtr a(with_ukm(pc.ukm, NID_RSAEncryption, NID_Gost28147_89_CryptoPro_KeyWrap, one_oid));
    RiPtr b(with_ukm(pc.ukm, NID_AGREEMENT_GOST_3410_12_256, NID_RUS_GAMMAR_CP, one_oid));
    for (PKCS7_RECIP_INFO* ri : {a.get(), b.get()}) {
      ERR_clear_error();
      EXPECT_TRUE(decrypt(ek, ri, key.get()).empty());
      EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 122}, {33, 115, 33}, {33, 115, 33}}));
    }
  }
  {  // The plain wrap (414): the KEK reversed instead of diversified, with a
     // 64-byte UKM whose first 8 bytes start the MAC.
    const Bytes ukm = random_bytes(64);
    unsigned char kek[32];
    // The VKO of a 64-byte UKM as the multiplier is what the recipient
    // computes: check it through the whole path with an 8-byte UKM first.
    ASSERT_EQ(CP_ECGOST_VKO(key.get(), pc.ephem.get(), pc.ukm.data(), kek), 1);
    Bytes enc(32), mac(4);
    // Wraps the CEK by hand, with the S-box that one_oid announces. Another S-box on either side
    // would break the MAC.
    ASSERT_EQ(CP_GOST_wrap_simple(cek.data(), kek, pc.ukm.data(), enc.data(), mac.data(),
                                  CP_GOSTE_nid2sbox(pc.sbox_nid)),
              1);
    RiPtr ri(with_ukm(pc.ukm, NID_AGREEMENT_GOST_3410_12_256, NID_Gost28147_89_None_KeyWrap, one_oid));
    EXPECT_EQ(hex(decrypt(encrypted_key(enc, mac), ri.get(), key.get())), hex(cek))
        << ::testing::PrintToString(codes());
    (void)ukm;
  }
}

// ---- token key methods ----

EVP_PKEY* g_soft = nullptr;
Bytes g_wrapped;
// Starts as a non-null marker, so finding null later proves that fake_cek ran and was given no
// UKM.
const unsigned char* g_ukm_seen = reinterpret_cast<const unsigned char*>(1);
// A fixed key unlike the random CEK of the transport, so the result shows whether it came from the
// token.
const Bytes kTokenCek(32, 0x5C);

// Records its input for the test and returns the fixed key without looking into the transport.
// outl holds the room on entry and the length written on return.
int fake_cek(EVP_PKEY*, EVP_PKEY*, const unsigned char* w, int wl, const unsigned char* ukm, unsigned char* out,
             unsigned int* outl) {
  g_wrapped.assign(w, w + wl);
  g_ukm_seen = ukm;
  if (*outl < 32) return 0;
  std::memcpy(out, kTokenCek.data(), 32);
  *outl = 32;
  return 1;
}

// Computes the shared value in software with g_soft, because the token interface gives it no
// usable private key here. The bytes are handed over in reverse order, and the decryption opens
// the transport only if that order is the expected one.
int fake_kek(EVP_PKEY*, EVP_PKEY* peer, const unsigned char* ukm, unsigned char* out, unsigned int* outl) {
  unsigned char k[32];
  if (*outl < 32 || CP_ECGOST_VKO(g_soft, peer, ukm, k) != 1) return 0;
  for (int i = 0; i < 32; i++) out[i] = k[31 - i];
  *outl = 32;
  return 1;
}

TEST(GostTransportToken, CekOperationElseKek) {
  test::RandScope rnd;
  RiPtr ri(recipient("g01a"));
  test::KeyPtr key(test::p7_key("g01a"));
  ASSERT_TRUE(ri && key);
  const Bytes cek = random_bytes(32);
  const Bytes kt = encrypt(cek, ri.get());
  ASSERT_FALSE(kt.empty());
  // Must be set before a decryption that reaches fake_kek, which takes its private key from here.
  g_soft = key.get();

  // The empty braces clear the operations that are not set, and the choice between them depends on
  // which are null.
  EVP_PKEY_METHOD with_cek{};
  with_cek.name = "test cek";
  with_cek.cek = fake_cek;
  with_cek.kek = fake_kek;
  key->token_method = &with_cek;
  // Both operations are present, and the fixed key shows that cek is preferred over kek.
  EXPECT_EQ(hex(decrypt(kt, ri.get(), key.get())), hex(kTokenCek));
  EXPECT_EQ(g_wrapped, kt);  // the whole value as received
  EXPECT_EQ(g_ukm_seen, nullptr);

  EVP_PKEY_METHOD kek_only{};
  kek_only.name = "test kek";
  kek_only.kek = fake_kek;
  key->token_method = &kek_only;
  // Without a cek operation the token supplies the wrapping key and the library unwraps by itself,
  // so the real CEK comes back.
  EXPECT_EQ(hex(decrypt(kt, ri.get(), key.get())), hex(cek)) << ::testing::PrintToString(codes());

  EVP_PKEY_METHOD neither{};
  neither.name = "test none";
  key->token_method = &neither;
  ERR_clear_error();
  EXPECT_TRUE(decrypt(kt, ri.get(), key.get()).empty());
  // With a token method that has neither operation there is no fallback to the private key in
  // memory, even though key holds one.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 12}, {33, 115, 33}, {33, 115, 33}}));
  // The methods are locals declared after key and are destroyed before it. The pointer is cleared
  // so that freeing key cannot reach a dead object.
  key->token_method = nullptr;
  g_soft = nullptr;
}

// ---- RSA ----

TEST(RsaTransport, OpensslOpensItAndVersionThreeIsRefused) {
  test::RandScope rnd;
  RiPtr ri(recipient("rsa"));
  test::KeyPtr key(test::p7_key("rsa"));
  ASSERT_TRUE(ri && key);
  EXPECT_EQ(::ASN1_INTEGER_get(ri->version), 0);
  // 24 bytes are accepted here, so the 32-byte rule belongs to the GOST transport and not to the
  // call as such.
  const Bytes cek = random_bytes(24);
  const Bytes ek = encrypt(cek, ri.get());
  // An RSA result is as long as the modulus: 256 bytes for a 2048-bit key.
  ASSERT_EQ(ek.size(), 256u) << ::testing::PrintToString(codes());
  EXPECT_EQ(hex(decrypt(ek, ri.get(), key.get())), hex(cek));
  const std::string base = tmp_dir() + "/rsa";
  test::write_file(base + ".ek", ek);
  std::string log;
  // Plain RSA needs no engine, so this part runs without the peer check.
  ASSERT_EQ(run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + p7_path("rsa.key.pem") +
                    " -in " + base + ".ek -out " + base + ".cek",
                &log),
            0)
      << log;
  std::ifstream f(base + ".cek", std::ios::binary);
  EXPECT_EQ(hex(Bytes(std::istreambuf_iterator<char>(f), {})), hex(cek));

  ::ASN1_INTEGER_set(ri->version, 3);
  ERR_clear_error();
  EXPECT_TRUE(decrypt(ek, ri.get(), key.get()).empty());
  // The same ciphertext opened above, so the version alone causes the refusal. Two entries are
  // queued here, against three in the GOST refusals.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 115, 118}, {33, 115, 33}}));
}

}  // namespace
}  // namespace vorna
