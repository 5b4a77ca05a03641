// Pending lists encoded into certificates, requests, CRMF templates, CRLs and
// revoked entries; the engine's certificates as the reference, and our
// re-made certificate checked by openssl, the JDK and Bouncy Castle.
#include <gtest/gtest.h>

#include <unistd.h>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/x_all_x509.hpp"
#include "tests/certmodel/v3ext_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {
namespace {

using ListPtr = Ptr<V3EXTS, V3EXTS_free>;
using AkidPtr = Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;

const KeySpec kCa256a{"ca256a", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a};

// Returns the content of the extension's OCTET STRING, which is itself the DER of the extension
// value. For a key identifier the inner tag and length are therefore still there: 04 14 and then
// 20 hash bytes.
Bytes ext_value(const X509_EXTENSION* e) { return Bytes(e->value->data, e->value->data + e->value->length); }

// The content of the subjectPublicKey BIT STRING without tag and length. Key identifiers are
// hashed over these bytes, not over the whole SubjectPublicKeyInfo.
Bytes key_bits(const X509* x) {
  const ::ASN1_STRING* b = x->cert_info->key->public_key;
  return Bytes(b->data, b->data + b->length);
}

// The buffer fits the longest identifier the tests expect, the 32 bytes of KEYID_RUS_HASH. Because
// n starts at 0, a call that fails before setting it yields an empty result as well as the
// recorded failure.
Bytes keyid(int method, const Bytes& bits) {
  unsigned char out[32];
  int n = 0;
  EXPECT_EQ(V3EXT_get_keyid(method, bits.data(), static_cast<int>(bits.size()), out, &n), 1);
  return Bytes(out, out + n);
}

// The pointer stays owned by the certificate and must not be freed. Starting from -1 searches from
// the first entry. An absent extension gives index -1, for which X509_get_ext returns null, and
// callers rely on that.
X509_EXTENSION* ext_by_nid(X509* x, int nid) { return X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1)); }

// Every value re-encodes to the bytes the engine wrote.
TEST(V3ExtEngine, IdentifiersAndNamesOfEngineCertificates) {
  CertPtr ca(v3_cert("ca.pem"));
  CertPtr ee(v3_cert("ee.der"));
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(ee, nullptr);
  for (X509* x : {ca.get(), ee.get()}) {
    Ptr<::ASN1_STRING, SUBJECT_KEYID_free> ski(
        static_cast<::ASN1_STRING*>(X509V3_EXT_d2i(ext_by_nid(x, NID_subjectKeyIdentifier))));
    ASSERT_NE(ski, nullptr);
    // Ties the engine's identifiers to our KEYID_SHA1 method: both hash the same key bits, so the
    // stored value can be recomputed.
    EXPECT_EQ(Bytes(ski->data, ski->data + ski->length), keyid(KEYID_SHA1, key_bits(x)));
  }
  AkidPtr aki(static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(ext_by_nid(ee.get(), NID_authorityKeyIdentifier))));
  ASSERT_NE(aki, nullptr);
  // The end entity's authority identifier must come from the CA's key, not from its own; this is
  // the link between the two certificates.
  EXPECT_EQ(Bytes(aki->keyid->data, aki->keyid->data + aki->keyid->length), keyid(KEYID_SHA1, key_bits(ca.get())));
  for (int nid : {NID_subjectAltName, NID_issuerAltName, NID_authorityKeyIdentifier, NID_subjectKeyIdentifier}) {
    for (X509* x : {ca.get(), ee.get()}) {
      X509_EXTENSION* e = ext_by_nid(x, nid);
      // A certificate need not carry all four extensions, so an absent one is passed over instead
      // of failing the test.
      if (e == nullptr) continue;
      const X509V3_EXT_METHOD* m = X509V3_EXT_get(e);
      ASSERT_NE(m, nullptr);
      void* v = X509V3_EXT_d2i(e);
      ASSERT_NE(v, nullptr) << nid;
      // The usual two passes of i2d: a null output only measures, then the second call writes and
      // advances p. That is why p is a copy and not the start of the buffer itself.
      const int n = m->i2d(v, nullptr);
      Bytes out(static_cast<size_t>(n > 0 ? n : 0));
      unsigned char* p = out.data();
      m->i2d(v, &p);
      m->ext_free(v);
      EXPECT_EQ(out, ext_value(e)) << nid;
    }
  }
}

// Fixture that turns an existing CA certificate into an empty target: x_ is a duplicate with its
// extensions stripped, while orig_ stays whole. The context names x_ as both issuer and subject,
// so identifiers built through it describe a self-signed certificate. Tests obtain a pending list
// from list() and encode it through ctx_.
class Remade : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(load_key(kCa256a));
    ASSERT_NE(key_, nullptr);
    orig_.reset(decode_cert(cert_file("ca256a.der")));
    ASSERT_NE(orig_, nullptr);
    x_.reset(X509_dup(orig_.get()));
    ASSERT_NE(x_, nullptr);
    X509_EXTENSIONS_free(x_->cert_info->extensions);
    // The pointer has to be cleared after the free; otherwise adding an extension, or releasing
    // x_, would use the freed stack.
    x_->cert_info->extensions = nullptr;
    X509V3_set_ctx(&ctx_, x_.get(), x_.get(), nullptr, nullptr, nullptr, 0, KEYID_SRC_CERT);
  }

  // SKI by method, a deferred AKI (flags 3), a raw basicConstraints, a SAN.
  V3EXTS* list(int method) {
    // The caller owns the returned list. A successful push takes the value over and clears the
    // local pointer, so nothing is released here.
    V3EXTS* l = V3EXTS_new();
    ::ASN1_STRING* ski = SUBJECT_KEYID_new();
    EXPECT_EQ(V3EXT_SUBJECT_KEYID_push(l, 0, &ski, method), 1);
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    // No context is given, so the identifier cannot be filled in yet. Encoding does that later,
    // and the self-signed test then finds the key identifier as well as issuer and serial.
    EXPECT_EQ(AUTHORITY_KEYID_set(akid, nullptr, 3), 1);
    EXPECT_EQ(V3EXT_AUTHORITY_KEYID_push(l, 0, &akid), 1);
    // Read from orig_ because SetUp has already removed the extensions of x_.
    EXPECT_EQ(V3EXT_push_X509_EXTENSION(l, ext_by_nid(orig_.get(), NID_basicConstraints)), 1);
    GENERAL_NAMES* g = GENERAL_NAMES_new();
    EXPECT_EQ(GENERAL_NAME_add(g, GEN_KIND_EMAIL, "ca@example.org"), 1);
    EXPECT_EQ(GENERAL_NAME_add(g, GEN_KIND_DIRNAME, x_->cert_info->subject), 1);
    EXPECT_EQ(GENERAL_NAME_add(g, GEN_KIND_IP, "10.1.2.3"), 1);
    EXPECT_EQ(V3EXT_SUBJECT_ALT_NAME_push(l, 0, &g), 1);
    return l;
  }

  RandScope rand_;
  PkeyPtr key_;
  X509Ptr orig_;
  X509Ptr x_;
  // Holds plain pointers to x_ and, after encoding, to the pending list. It owns neither, so it is
  // only usable while they live.
  X509V3_CTX ctx_;
};

// Runs the whole path for a self-signed certificate: encode the pending list, sign, then let
// independent implementations read the result. Extensions must be in place before signing, since
// the signature covers them.
TEST_F(Remade, SelfSignedWithDeferredAuthorityKeyId) {
  ListPtr l(list(KEYID_SHA1));
  ASSERT_EQ(V3EXT_X509_add_exts(l.get(), &ctx_, x_.get()), 1);
  // The context still points at the list after the call, so it must not be used for list lookups
  // once the list is released.
  EXPECT_EQ(ctx_.list, l.get());
  ASSERT_EQ(X509_get_ext_count(x_.get()), 4);
  for (int nid : {NID_subjectKeyIdentifier, NID_authorityKeyIdentifier, NID_basicConstraints, NID_subjectAltName}) {
    const int i = X509_get_ext_by_NID(x_.get(), nid, -1);
    EXPECT_GE(i, 0) << nid;
    // Searching onward from the found index must give -1, which shows that each extension was
    // added exactly once.
    EXPECT_EQ(X509_get_ext_by_NID(x_.get(), nid, i), -1) << nid;
  }
  const Bytes ski = keyid(KEYID_SHA1, key_bits(x_.get()));
  // The stored value is 22 bytes: tag 04, length 20 and the SHA-1 hash.
  EXPECT_EQ(ext_value(ext_by_nid(x_.get(), NID_subjectKeyIdentifier)), cat({Bytes{0x04, 20}, ski}));
  AkidPtr aki(static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(ext_by_nid(x_.get(), NID_authorityKeyIdentifier))));
  ASSERT_NE(aki, nullptr);
  // Issuer and subject are the same certificate here, so the authority identifier equals the
  // subject identifier, and the serial compared below is the certificate's own.
  EXPECT_EQ(Bytes(aki->keyid->data, aki->keyid->data + aki->keyid->length), ski);
  ASSERT_EQ(stack_num(aki->issuer), 1);
  EXPECT_EQ(::ASN1_INTEGER_cmp(aki->serial, x_->cert_info->serialNumber), 0);
  // The list is encoded again into a fresh certificate and released after.
  X509Ptr again(X509_dup(x_.get()));
  X509_EXTENSIONS_free(again->cert_info->extensions);
  again->cert_info->extensions = nullptr;
  X509V3_CTX c2;
  // The second target needs its own context, as the first one would still take key, issuer and
  // serial from x_. Encoding does not consume the list, so the same four entries come out again.
  X509V3_set_ctx(&c2, again.get(), again.get(), nullptr, nullptr, nullptr, 0, 0);
  ASSERT_EQ(V3EXT_X509_add_exts(l.get(), &c2, again.get()), 1);
  EXPECT_EQ(X509_get_ext_count(again.get()), 4);

  // X509_sign returns the signature length on success, hence the test for more than 0 and not for
  // 1.
  ASSERT_GT(X509_sign(x_.get(), key_.get(), EVP_tc26_gost3410_2012_256()), 0);
  EXPECT_EQ(X509_verify(x_.get(), key_.get()), 1);
  if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/vorna_v3ext_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string der = std::string(dir) + "/c.der";
  const std::string pem = std::string(dir) + "/c.pem";
  write_file(der, cert_der(x_.get()));
  std::string out;
  ASSERT_EQ(run("openssl x509 -inform DER -in " + der + " -out " + pem), 0);
  // The one PEM file serves as trust anchor and as the certificate under test, which works because
  // the certificate is self-signed.
  ASSERT_EQ(run("openssl verify -engine gost -CAfile " + pem + " " + pem, &out), 0) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  ASSERT_EQ(run("openssl x509 -engine gost -in " + pem + " -noout -text", &out), 0) << out;
  std::string ski_text;
  for (size_t i = 0; i < ski.size(); ++i) {
    // Room for a colon, two hex digits and the terminating zero. The first byte has no colon, so
    // AB 01 becomes "AB:01", the form openssl prints.
    char b[4];
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", ski[i]);
    ski_text += b;
  }
  EXPECT_NE(out.find("X509v3 Subject Key Identifier: \n                " + ski_text), std::string::npos) << out;
  // Matches the printed layout with its line breaks and indentation, so the check shows that key
  // identifier, issuer name and serial sit together in one extension.
  EXPECT_NE(out.find("X509v3 Authority Key Identifier: \n                keyid:" + ski_text + "\n                DirName:/C=RU/O=Vorna Test/CN=CA ca256a/"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("serial:10:01\n"), std::string::npos) << out;
  EXPECT_NE(out.find("email:ca@example.org, DirName:"), std::string::npos) << out;
  EXPECT_NE(out.find("IP Address:10.1.2.3"), std::string::npos) << out;

  // The JDK and Bouncy Castle read the same names and identifiers.
  const char* bc = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
  if (!command_works("javac -version") || !command_works("test -r /usr/share/java/bcpkix.jar")) {
    // The directory is removed before the macro, because the cleanup further down is not reached
    // if the macro ends the test.
    run(std::string("rm -rf ") + dir);
    VORNA_PEER_MISSING("JDK with Bouncy Castle");
  }
  // VORNA_TEST_DATA must expand to a string literal, since it is joined to its neighbours at
  // compile time. The class goes into the temporary directory, which is then on the class path of
  // the java call.
  ASSERT_EQ(run(std::string("javac -cp ") + bc + " -d " + dir + " " VORNA_TEST_DATA "/../certmodel/java/V3ExtCheck.java", &out), 0)
      << out;
  ASSERT_EQ(run(std::string("java -cp ") + dir + ":" + bc + " V3ExtCheck " + der, &out), 0) << out;
  run(std::string("rm -rf ") + dir);
  // The number before the colon is the GeneralName tag: 1 for an email address, 4 for a directory
  // name and 7 for an IP address. For the directory name only the tag is compared.
  EXPECT_NE(out.find("jdk 1:ca@example.org\n"), std::string::npos) << out;
  EXPECT_NE(out.find("jdk 4:"), std::string::npos) << out;
  EXPECT_NE(out.find("jdk 7:10.1.2.3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bc san 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bc ski " + hex(ski) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bc aki " + hex(ski) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bc selfsigned true"), std::string::npos) << out;
}

TEST_F(Remade, KeyIdentifierMethodsAndNullTarget) {
  for (int method : {KEYID_SHA1_SHORT, KEYID_RUS_HASH}) {
    // Each round starts with an empty target; otherwise the lookup below could find the identifier
    // left by the previous method.
    X509_EXTENSIONS_free(x_->cert_info->extensions);
    x_->cert_info->extensions = nullptr;
    ListPtr l(list(method));
    ASSERT_EQ(V3EXT_X509_add_exts(l.get(), &ctx_, x_.get()), 1);
    const Bytes v = ext_value(ext_by_nid(x_.get(), NID_subjectKeyIdentifier));
    ASSERT_GE(v.size(), 2u);
    if (method == KEYID_SHA1_SHORT) {
      // Two header bytes plus 8 identifier bytes. The top four bits of the first identifier byte
      // are the fixed type 0100, so shifting right by 4 gives 4.
      ASSERT_EQ(v.size(), 10u);
      EXPECT_EQ(v[2] >> 4, 4);
    } else {
      // Two header bytes plus the 32 bytes of the hash.
      ASSERT_EQ(v.size(), 34u);
    }
    EXPECT_EQ(Bytes(v.begin() + 2, v.end()), keyid(method, key_bits(x_.get())));
  }
  // A NULL target computes the identifiers and keeps nothing.
  ListPtr l(list(KEYID_SHA1));
  EXPECT_EQ(V3EXT_X509_add_exts(l.get(), &ctx_, nullptr), 1);
  // The computed identifier is stored in the list entry itself, so it can be read back although no
  // extension was added anywhere.
  EXPECT_EQ(static_cast<::ASN1_STRING*>(V3EXT_get_v3ext_by_NID(l.get(), NID_subjectKeyIdentifier)->value)->length, 20);
  // A null list counts as nothing to add and succeeds.
  EXPECT_EQ(V3EXT_X509_add_exts(nullptr, &ctx_, x_.get()), 1);
}

// Entries are encoded in order and there is no rollback: the SAN is already in the certificate
// when the second entry fails. A caller that sees 0 must treat the target as partly changed.
TEST_F(Remade, FailurePartWayKeepsWhatWasAdded) {
  ListPtr l(V3EXTS_new());
  GENERAL_NAMES* g = GENERAL_NAMES_new();
  GENERAL_NAME_add(g, GEN_KIND_DNS, "x.example");
  V3EXT_SUBJECT_ALT_NAME_push(l.get(), 0, &g);
  ::ASN1_STRING* bits = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  V3EXT_push(l.get(), NID_CN, 1, reinterpret_cast<void**>(&bits), 0);  // no method
  EXPECT_EQ(V3EXT_X509_add_exts(l.get(), &ctx_, x_.get()), 0);
  EXPECT_EQ(X509_get_ext_count(x_.get()), 1);
  // The queue runs from cause to consequence: first the entry that could not be encoded, then the
  // call that was walking the list.
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_I2D, X509V3_R_FAILED},
                                        {ERR_LIB_X509V3, X509V3_F_V3EXT_X509_ADD_EXTS, X509V3_R_FAILED}}));
  // No method releases the value.
  vorna::ASN1_STRING_free(static_cast<::ASN1_STRING*>(stack_value(l.get(), 1)->value));
  stack_value(l.get(), 1)->value = nullptr;
  // A key identifier without a key: the entry is encoded empty after the
  // key-id slot's entries.
  X509V3_CTX none;
  // Neither certificate, request nor template is given, so there is no public key to hash.
  X509V3_set_ctx(&none, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  ListPtr s(V3EXTS_new());
  ::ASN1_STRING* ski = SUBJECT_KEYID_new();
  V3EXT_SUBJECT_KEYID_push(s.get(), 0, &ski, 0);
  // The return value is 1 although two errors are queued. Whoever needs to know that the
  // identifier was computed has to look at the error queue too.
  EXPECT_EQ(V3EXT_X509_add_exts(s.get(), &none, nullptr), 1);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_A2I_SUBJECT_KEYID, X509V3_R_NO_PUBLIC_KEY},
                                        {ERR_LIB_X509V3, X509V3_F_A2I_SUBJECT_KEYID, X509V3_R_FAILED}}));
}

TEST_F(Remade, RequestAndCrmfTemplateTakeTheirKeys) {
  const Bytes rd = cert_file("req256a.der");
  const unsigned char* p = rd.data();
  Ptr<X509_REQ, X509_REQ_free> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(rd.size())));
  ASSERT_NE(req, nullptr);
  ListPtr l(V3EXTS_new());
  ::ASN1_STRING* ski = SUBJECT_KEYID_new();
  V3EXT_SUBJECT_KEYID_push(l.get(), 0, &ski, KEYID_SHA1);
  X509V3_CTX ctx;
  // Only the request is set, and KEYID_SRC_REQ tells the identifier code to take the key from
  // there instead of from a certificate.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, nullptr, 0, KEYID_SRC_REQ);
  ASSERT_EQ(V3EXT_X509_REQ_add_exts(l.get(), &ctx, req.get()), 1);
  ASSERT_EQ(stack_num(req->req_info->extensions), 1);
  const ::ASN1_STRING* rb = req->req_info->pubkey->public_key;
  EXPECT_EQ(ext_value(stack_value(req->req_info->extensions, 0)),
            cat({Bytes{0x04, 20}, keyid(KEYID_SHA1, Bytes(rb->data, rb->data + rb->length))}));

  // The CRMF template's public key (source 2).
  Ptr<CRMF_CERT_TEMPLATE, CRMF_CERT_TEMPLATE_free> t(CRMF_CERT_TEMPLATE_new());
  ASSERT_NE(t, nullptr);
  // The key is encoded and decoded again to give the template a separate object. Sharing the
  // pointer would have both x_ and the template free it.
  const int n = i2d_X509_PUBKEY(x_->cert_info->key, nullptr);
  Bytes kd(static_cast<size_t>(n));
  unsigned char* w = kd.data();
  i2d_X509_PUBKEY(x_->cert_info->key, &w);
  const unsigned char* r = kd.data();
  t->publicKey = d2i_X509_PUBKEY(nullptr, &r, n);
  ASSERT_NE(t->publicKey, nullptr);
  ListPtr c(V3EXTS_new());
  // The variable can be reused because the earlier push took its value and cleared it.
  ski = SUBJECT_KEYID_new();
  V3EXT_SUBJECT_KEYID_push(c.get(), 0, &ski, KEYID_SHA1_SHORT);
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, t.get(), 0, KEYID_SRC_CRMF);
  ASSERT_EQ(V3EXT_CRMF_add_exts(c.get(), &ctx, t.get()), 1);
  EXPECT_EQ(ctx.list, c.get());
  ASSERT_EQ(stack_num(t->extensions), 1);
  EXPECT_EQ(ext_value(stack_value(t->extensions, 0)), cat({Bytes{0x04, 8}, keyid(KEYID_SHA1_SHORT, key_bits(x_.get()))}));
}

TEST(V3ExtCrl, ListOrderAndRevokedEntries) {
  const Bytes cd = cert_file("crl256a.der");
  const unsigned char* p = cd.data();
  Ptr<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(cd.size())));
  ASSERT_NE(crl, nullptr);
  // Stripping the CRL first makes the count and the indices checked later depend on our list
  // alone.
  X509_EXTENSIONS_free(crl->crl->extensions);
  crl->crl->extensions = nullptr;
  CertPtr ca(v3_cert("ca.pem"));
  // A raw CRL number, then an authority key identifier.
  ListPtr l(V3EXTS_new());
  ::ASN1_STRING* num = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  ::ASN1_STRING_set(num, "\x02\x01\x07", 3);
  // The octet string holds 02 01 07, the DER of INTEGER 7. The extension keeps its own copy, so
  // num can be freed right after.
  Ptr<X509_EXTENSION, X509_EXTENSION_free> n(vorna::X509_EXTENSION_create_by_NID(nullptr, NID_crlNumber, 0, num));
  vorna::ASN1_STRING_free(num);
  ASSERT_NE(n, nullptr);
  V3EXT_push_X509_EXTENSION(l.get(), n.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, crl.get(), nullptr, 0, 0);
  CONF_VALUES* cv = conf_list({{"keyid", "always"}});
  // Unlike the deferred identifier of the fixture, this one is built at once from the issuer in
  // the context. The configuration values are no longer needed afterwards.
  AUTHORITY_KEYID* akid = v2i_AUTHORITY_KEYID(nullptr, &ctx, cv);
  conf_free(cv);
  ASSERT_NE(akid, nullptr);
  V3EXT_AUTHORITY_KEYID_push(l.get(), 0, &akid);
  ASSERT_EQ(V3EXT_X509_CRL_add_exts(l.get(), &ctx, crl.get()), 1);
  // Unlike the certificate call, the CRL call leaves no list in the context.
  EXPECT_EQ(ctx.list, nullptr);
  ASSERT_EQ(X509_CRL_get_ext_count(crl.get()), 2);
  // Indices 0 and 1 show that the extensions follow the order of the pushes, raw entry first.
  EXPECT_EQ(X509_CRL_get_ext_by_NID(crl.get(), NID_crlNumber, -1), 0);
  EXPECT_EQ(X509_CRL_get_ext_by_NID(crl.get(), NID_authorityKeyIdentifier, -1), 1);
  ListPtr back(V3EXT_X509_CRL_EXTENSIONS_parse(crl.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(stack_num(back.get()), 2);

  // certificateIssuer into a revoked entry.
  Ptr<X509_REVOKED, X509_REVOKED_free> rev(X509_REVOKED_new());
  ListPtr r(V3EXTS_new());
  GENERAL_NAMES* g = GENERAL_NAMES_new();
  GENERAL_NAME_add(g, GEN_KIND_DIRNAME, ca->cert_info->subject);
  V3EXT_CERTIFICATE_ISSUER_push(r.get(), 1, &g);
  ASSERT_EQ(V3EXT_X509_REVOKED_add_exts(r.get(), &ctx, rev.get()), 1);
  ASSERT_EQ(X509_REVOKED_get_ext_count(rev.get()), 1);
  // The critical flag given to the push reaches the encoded entry: the search for critical
  // extensions finds it at index 0.
  EXPECT_EQ(X509_REVOKED_get_ext_by_critical(rev.get(), 1, -1), 0);
  ListPtr rb(V3EXT_X509_REVOKED_EXTENSIONS_parse(rev.get()));
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(stack_num(static_cast<GENERAL_NAMES*>(stack_value(rb.get(), 0)->value)), 1);
  // The list that was just encoded is accepted again with a null target, which also succeeds for
  // revoked entries.
  EXPECT_EQ(V3EXT_X509_REVOKED_add_exts(r.get(), &ctx, nullptr), 1);
}

TEST(V3ExtAccessors, ListOperations) {
  CertPtr ee(v3_cert("ee.der"));
  ASSERT_NE(ee, nullptr);
  const int n = X509_get_ext_count(ee.get());
  EXPECT_EQ(X509_get_ext_count(nullptr), 0);
  // Valid indices run from 0 to n - 1, so n is the first one out of range and gives null.
  EXPECT_EQ(X509_get_ext(ee.get(), n), nullptr);
  // The search begins after the given index, so passing the index of the first SAN asks for a
  // second one.
  EXPECT_EQ(X509_get_ext_by_NID(ee.get(), NID_subjectAltName, X509_get_ext_by_NID(ee.get(), NID_subjectAltName, -1)), -1);
  EXPECT_EQ(X509_get_ext_by_critical(ee.get(), 1, -1), -1);
  // Deleting only detaches the extension and hands it to the caller. Adding it below stores a
  // copy, so first still has to be released by its holder.
  Ptr<X509_EXTENSION, X509_EXTENSION_free> first(X509_delete_ext(ee.get(), 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(X509_get_ext_count(ee.get()), n - 1);
  ASSERT_EQ(X509_add_ext(ee.get(), first.get(), 0), 1);
  EXPECT_EQ(X509_get_ext_count(ee.get()), n);
  // Position 0 puts the extension back at the front, not at the end.
  EXPECT_EQ(X509_get_ext_by_OBJ(ee.get(), first->object, -1), 0);
  EXPECT_EQ(X509_add_ext(ee.get(), nullptr, -1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509, X509_F_X509V3_ADD_EXT, ERR_R_PASSED_NULL_PARAMETER}}));
  // Compares pointers, not contents: both lookups must lead to the same stored object.
  EXPECT_EQ(X509_EXTENSION_get_by_nid(ee->cert_info->extensions, NID_issuerAltName),
            X509_get_ext(ee.get(), X509_get_ext_by_NID(ee.get(), NID_issuerAltName, -1)));
}

}  // namespace
}  // namespace vorna::test
