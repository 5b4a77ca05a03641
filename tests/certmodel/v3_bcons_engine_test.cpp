// The GOST engine's certificate with key usage, basic constraints, extended
// key usage, policies, Netscape values, signing tools and the template name:
// every value re-encodes exactly and our values built from the same
// configuration texts equal its bytes; a certificate re-signed with our
// values is read by openssl, the JDK and Bouncy Castle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_istool.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/charset.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/v3_cpols_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {
namespace {

using ListPtr = Ptr<V3EXTS, V3EXTS_free>;

const char kSubjectTool[] = "Средство подписи КС1";
// The order is that of the parameters of ISSUER_SIGN_TOOL_set. In openssl's text the first string
// appears as signTool and the last as cAToolCert.
const char* const kIssuerTool[] = {"СКЗИ Инструмент", "ПАК Центр", "СФ/124-0001", "СФ/128-0002"};

Bytes engine_ee() { return read_file(std::string(VORNA_TEST_DATA) + "/v3_bcons/ee.der"); }

Bytes ext_value(const X509_EXTENSION* e) { return Bytes(e->value->data, e->value->data + e->value->length); }

X509_EXTENSION* ext_of(X509* x, int nid) { return X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1)); }

// The value encoded by the method of nid.
Bytes encode(int nid, void* v) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  EXPECT_NE(m, nullptr) << nid;
  // A missing method or value gives empty bytes, so the caller's comparison with a real extension
  // value fails without a crash.
  if (m == nullptr || v == nullptr) return {};
  // The first call has no output buffer and only measures; the second writes into a buffer of that
  // size. It moves the pointer it is given, hence the separate p. A negative length is treated as
  // 0.
  const int n = m->i2d(v, nullptr);
  Bytes out(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char* p = out.data();
  if (n > 0) m->i2d(v, &p);
  // The value is consumed here, so callers must neither use nor free it afterwards.
  m->ext_free(v);
  return out;
}

// The parser returns the global list type, and the cast gives the form that the v2i slots and
// conf_free take. The caller owns the list.
CONF_VALUES* parse(const char* text) { return reinterpret_cast<CONF_VALUES*>(::X509V3_parse_list(text)); }

void* from_pairs(int nid, const char* text) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  CONF_VALUES* l = parse(text);
  // No context is passed, so this suits only extensions whose text needs no issuer, subject or
  // configuration section.
  void* v = m->v2i(m, nullptr, l);
  conf_free(l);
  return v;
}

// Sets both name character sets for one scope. The member initialisers read the current sets
// before the constructor body changes them, and the destructor puts them back. Scopes may nest,
// since inner objects are destroyed first.
struct Charsets {
  int in = X509_NAME_get_insymset(), out = X509_NAME_get_outsymset();
  Charsets(int i, int o) {
    X509_NAME_set_insymset(i);
    X509_NAME_set_outsymset(o);
  }
  ~Charsets() {
    X509_NAME_set_insymset(in);
    X509_NAME_set_outsymset(out);
  }
};

// Our values for the engine configuration, by NID, built through the text
// slots where they have one and through the setters otherwise.
std::vector<std::pair<int, void*>> our_values() {
  // Pairs an untyped value with the NID whose method knows its type. The vector frees nothing:
  // each caller has to pass the values on, to encode() or to V3EXT_push.
  std::vector<std::pair<int, void*>> v;
  v.emplace_back(NID_keyUsage, from_pairs(NID_keyUsage, "digitalSignature, nonRepudiation, keyEncipherment"));
  v.emplace_back(NID_basicConstraints, from_pairs(NID_basicConstraints, "CA:true, pathlen:3"));
  v.emplace_back(NID_extendedKeyUsage, from_pairs(NID_extendedKeyUsage, "serverAuth, clientAuth, 1.2.643.2.2.34.6"));
  // The policy text refers to a section as "@pol", so this one needs a context that can look
  // sections up. The table has to live until r2i_certpol returns.
  SectionTable t(engine_sections());
  v.emplace_back(NID_certificatePolicies, r2i_certpol(&v3_cpols, &t.ctx, "ia5org, 1.2.643.100.113.1, @pol"));
  POLICY_MAPPINGS* maps = POLICY_MAPPINGS_new();
  EXPECT_EQ(POLICY_MAPPINGS_add(maps, "1.2.643.100.113.1", "1.2.643.100.113.2"), 1);
  v.emplace_back(NID_policyMappings, maps);
  POLICY_CONSTRAINTS* pc = POLICY_CONSTRAINTS_new();
  // The 2 and the 0 reappear in openssl's text as "Require Explicit Policy:2, Inhibit Policy
  // Mapping:0".
  EXPECT_EQ(POLICY_CONSTRAINTS_set(pc, 2, 0), 1);
  v.emplace_back(NID_policyConstraints, pc);
  ::ASN1_INTEGER* skip = INHIBIT_ANY_POLICY_new();
  EXPECT_EQ(INHIBIT_ANY_POLICY_set(skip, 1), 1);
  v.emplace_back(NID_inhibitAnyPolicy, skip);
  v.emplace_back(NID_nsComment, s2i_ASN1_IA5STRING(nullptr, nullptr, "Vorna test comment"));
  v.emplace_back(NID_nsCertType, from_pairs(NID_nsCertType, "client, email"));
  v.emplace_back(NID_subjectSignTool, V3EXT_UTF8STRING_new(kSubjectTool));
  ISSUER_SIGN_TOOL* ist = ISSUER_SIGN_TOOL_new();
  EXPECT_EQ(ISSUER_SIGN_TOOL_set(ist, kIssuerTool[0], kIssuerTool[1], kIssuerTool[2], kIssuerTool[3]), 1);
  v.emplace_back(NID_issuerSignTool, ist);
  // A BMPString holds two bytes per character, so "User" takes eight. Dumped raw, the tag, the
  // length and the first zero byte give the three dots of "...U.s.e.r", which the openssl check
  // looks for.
  v.emplace_back(421, V3EXT_STRING_new("User", V_ASN1_BMPSTRING));
  return v;
}

TEST(V3BconsEngine, ValuesReencodeAndOursMatch) {
  Charsets cs(SYMSET_UTF8, SYMSET_UTF8);
  X509Ptr ee(decode_cert(engine_ee()));
  ASSERT_NE(ee, nullptr);
  int decoded = 0;
  for (int i = 0; i < X509_get_ext_count(ee.get()); ++i) {
    X509_EXTENSION* e = X509_get_ext(ee.get(), i);
    const X509V3_EXT_METHOD* m = X509V3_EXT_get(e);
    ASSERT_NE(m, nullptr) << i;
    void* v = X509V3_EXT_d2i(e);
    ASSERT_NE(v, nullptr) << m->ext_nid;
    // Decoding and encoding through the extension's own method must give back the bytes exactly.
    // encode() also frees v.
    EXPECT_EQ(encode(m->ext_nid, v), ext_value(e)) << m->ext_nid;
    ++decoded;
  }
  // Guards against a loop that passes on a certificate with too few extensions. Fourteen is two
  // more than our_values() builds.
  EXPECT_EQ(decoded, 14);
  for (auto& [nid, v] : our_values()) {
    ASSERT_NE(v, nullptr) << nid;
    X509_EXTENSION* e = ext_of(ee.get(), nid);
    // Each of our values needs a counterpart in the engine's certificate, otherwise there would be
    // nothing to compare with.
    ASSERT_NE(e, nullptr) << nid;
    EXPECT_EQ(hex(encode(nid, v)), hex(ext_value(e))) << nid;
  }
  // The configuration text of subjectSignTool is UTF-8 whatever the input set.
  Charsets cp(SYMSET_CP1251, SYMSET_CP1251);
  ::ASN1_STRING* s = s2i_ASN1_UTF8STRING(nullptr, nullptr, kSubjectTool);
  // With CP1251 as the input set, a conversion that obeyed it would read each UTF-8 byte as one
  // character and give other bytes. encode() frees s.
  EXPECT_EQ(encode(NID_subjectSignTool, s), ext_value(ext_of(ee.get(), NID_subjectSignTool)));
}

// The text of the line after `label` in openssl's output.
std::string line_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  // Moves past the end of the label's line. If the wanted line is the last one, no further newline
  // is found and the large count makes substr take the rest.
  const size_t start = text.find('\n', at) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

class V3BconsResigned : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(load_key(kCa));
    ASSERT_NE(key_, nullptr);
    x_.reset(decode_cert(cert_file("ca256a.der")));
    ASSERT_NE(x_, nullptr);
    // Removes the certificate's own extensions, so that the later count covers only what the test
    // adds. The pointer is cleared next, because the certificate would otherwise keep and free a
    // released list.
    X509_EXTENSIONS_free(x_->cert_info->extensions);
    x_->cert_info->extensions = nullptr;
  }
  const KeySpec kCa{"ca256a", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a};
  RandScope rand_;
  PkeyPtr key_;
  X509Ptr x_;
};

TEST_F(V3BconsResigned, ReadByOpensslJdkAndBouncyCastle) {
  Charsets cs(SYMSET_UTF8, SYMSET_UTF8);
  ListPtr l(V3EXTS_new());
  for (auto& [nid, v] : our_values()) {
    // Only key usage and basic constraints are marked critical; the text check below expects
    // "critical" after the key usage title.
    const int critical = nid == NID_keyUsage || nid == NID_basicConstraints;
    ASSERT_EQ(V3EXT_push(l.get(), nid, critical, &v, 0), 1) << nid;
  }
  X509V3_CTX ctx;
  // The certificate is both issuer and subject, as it is going to be self-signed.
  X509V3_set_ctx(&ctx, x_.get(), x_.get(), nullptr, nullptr, nullptr, 0, KEYID_SRC_CERT);
  ASSERT_EQ(V3EXT_X509_add_exts(l.get(), &ctx, x_.get()), 1);
  // One for each entry of our_values(), since SetUp left none behind.
  ASSERT_EQ(X509_get_ext_count(x_.get()), 12);
  // Signing comes after the extensions are added, because the signature covers them.
  ASSERT_GT(X509_sign(x_.get(), key_.get(), EVP_tc26_gost3410_2012_256()), 0);
  X509Ptr ee(decode_cert(engine_ee()));
  for (int nid : {NID_keyUsage, NID_certificatePolicies, NID_subjectSignTool, NID_issuerSignTool})
    EXPECT_EQ(ext_value(ext_of(x_.get(), nid)), ext_value(ext_of(ee.get(), nid))) << nid;

  // The checks above need no outside tool and have run by now. No directory exists yet, so leaving
  // here needs no cleanup.
  if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vorna_v3bcons_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string der = std::string(dir) + "/c.der";
  const std::string pem = std::string(dir) + "/c.pem";
  const std::string engine = std::string(dir) + "/e.der";
  write_file(der, cert_der(x_.get()));
  write_file(engine, engine_ee());
  std::string out, ref;
  // The PEM copy serves as the CA file and as the certificate to verify, so the certificate stands
  // as its own issuer.
  ASSERT_EQ(run("openssl x509 -inform DER -in " + der + " -out " + pem), 0);
  ASSERT_EQ(run("openssl verify -engine gost -CAfile " + pem + " " + pem, &out), 0) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  ASSERT_EQ(run("openssl x509 -engine gost -in " + pem + " -noout -text", &out), 0) << out;
  // The engine's certificate is printed with the same options, so that differences in the text can
  // come only from the certificates.
  ASSERT_EQ(run("openssl x509 -engine gost -inform DER -in " + engine + " -noout -text", &ref), 0) << ref;
  // The line breaks and indents in these strings tie a value to its title or to the end of its
  // line, so extra text there would be noticed.
  for (const char* want : {"X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment\n",
                           "CA:TRUE, pathlen:3", "TLS Web Server Authentication, TLS Web Client Authentication, 1.2.643.2.2.34.6",
                           "Policy: Class of Signing Tool KC1\n", "CPS: http://cps.example.org/",
                           "Organization: Vorna Org\n", "Numbers: 1, 2, 3\n", "Explicit Text: Explicit notice\n",
                           "Require Explicit Policy:2, Inhibit Policy Mapping:0", "Netscape Comment: \n                Vorna test comment",
                           "SSL Client, S/MIME", "Signing Tool of Subject", "Signing Tool of Issuer",
                           "Signing Tool of Subject: \n                Средство подписи КС1\n",
                           "signTool    : СКЗИ Инструмент\n", "cAToolCert  : СФ/128-0002\n",
                           "\n                ...U.s.e.r"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Our texts print as the engine's do.
  EXPECT_EQ(line_after(out, "Signing Tool of Subject"), line_after(ref, "Signing Tool of Subject"));
  // The window of 400 bytes has to reach the OID of the next extension. Its position there sets
  // the compared length on both sides, so the rest of the certificate, which differs, stays out.
  const std::string tool_lines = out.substr(out.find("Signing Tool of Issuer"), 400);
  EXPECT_EQ(tool_lines.substr(0, tool_lines.find("1.3.6.1.4.1.311.20.2")),
            ref.substr(ref.find("Signing Tool of Issuer"), tool_lines.find("1.3.6.1.4.1.311.20.2")));

  const char* bc = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
  if (!command_works("javac -version") || !command_works("test -r /usr/share/java/bcpkix.jar")) {
    // The directory exists by now and has to be removed before the test is given up for want of
    // the tools.
    run(std::string("rm -rf ") + dir);
    VORNA_PEER_MISSING("JDK with Bouncy Castle");
  }
  // The class files go into the temporary directory, which is why the next command puts that
  // directory on the class path.
  ASSERT_EQ(run(std::string("javac -cp ") + bc + " -d " + dir + " " VORNA_TEST_DATA "/../certmodel/java/V3ExtCheck.java", &out),
            0)
      << out;
  ASSERT_EQ(run(std::string("java -cp ") + dir + ":" + bc + " V3ExtCheck " + der, &out), 0) << out;
  // The program's output is already held in out, so the directory can go before the results are
  // checked.
  run(std::string("rm -rf ") + dir);
  // Both key usage lines say the same: the first three bits set, shown as nine flags by the JDK,
  // and as byte e0 with five unused bits by Bouncy Castle. The path length of 3 also has to agree
  // in both.
  for (const char* want : {"jdk ku 111000000\n", "jdk bc 3\n", "jdk eku 1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2,1.2.643.2.2.34.6\n",
                           "bc ku 5:e0\n", "bc bc true:3\n", "bc eku 3\n", "bc policy 1.2.643.100.113.1 0\n",
                           "bc policy 1.2.643.100.113.2 2\n", "bc selfsigned true"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
}  // namespace vorna::test
