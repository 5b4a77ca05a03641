// Parsed extension views: the fixtures' views against their known values and
// the JDK's reading, the key-usage word and the extended-key-usage check,
// unknown views, failing views and their queue entries, notice numbers,
// policy classes and name splitting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_key_usage.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/v3ext_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna::test {
namespace {

using CertPtr = Ptr<X509, X509_free>;
using ViewPtr = Ptr<CERT, CERT_free>;

std::string rich() { return std::string(VORNA_TEST_DATA) + "/v3_bcons/ee.der"; }
std::string names() { return std::string(VORNA_TEST_DATA) + "/v3ext/ee.der"; }

std::string text_of(const BUFFER* b) {
  return b != nullptr && b->data != nullptr ? std::string(reinterpret_cast<char*>(b->data), b->length) : "<none>";
}
std::string text_of(const ATTRIBUTE* a) { return a != nullptr ? std::string(a->value, a->length) : "<none>"; }

// The result points into the list held by c and is not freed by callers, so c has to outlive it.
// An absent NID gives null, which is why tests unsure of an extension assert on the pointer before
// reading it.
const CADB_V3EXT* view(const CERT* c, int nid) { return CADB_V3EXT_ext_by_nid(c->v3exts, nid); }

// The certificate with one more extension of the given value bytes.
X509* with_ext(const std::string& file, int nid, const char* dotted, int critical, const std::string& value_hex) {
  // The caller owns the returned certificate. Only the decoded structure is changed: nothing is
  // encoded or signed again, so the result suits tests of the extension code but not of the
  // signature.
  X509* x = decode_cert(read_file(file));
  const Bytes v = unhex(value_hex);
  ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
  ::ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
  X509_EXTENSION* e = nullptr;
  // A dotted OID wins over nid, which lets a test use an OID that has no NID; the caller then
  // passes 0 for nid. The flag 1 makes OBJ_txt2obj accept the numeric form only. Both the object
  // and the value string are freed after the create calls, because the extension holds copies of
  // its own.
  if (dotted != nullptr) {
    ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
    e = vorna::X509_EXTENSION_create_by_OBJ(nullptr, o, critical, s);
    ASN1_OBJECT_free(o);
  } else {
    e = vorna::X509_EXTENSION_create_by_NID(nullptr, nid, critical, s);
  }
  ::ASN1_STRING_free(s);
  // The new extension goes to the end of the list, and UnknownViews relies on that when it reads
  // the last view. The list takes over e, so it is not freed here. Nothing looks for an earlier
  // extension with the same NID, so pick a fixture that lacks it.
  stack_push(x->cert_info->extensions, e);
  return x;
}

TEST(ExtensionViews, RichCertificate) {
  CertPtr x(decode_cert(read_file(rich())));
  ViewPtr c(CERT_split(x.get(), -1));
  ASSERT_NE(c, nullptr);
  // Every extension must yield a view, whether or not its type is known, so the two counts agree
  // and no extension is dropped silently.
  EXPECT_EQ(stack_num(c->v3exts), X509_get_ext_count(x.get()));
  const CADB_V3EXT* ku = view(c.get(), NID_keyUsage);
  ASSERT_NE(ku, nullptr);
  EXPECT_EQ(ku->critical, 1);
  EXPECT_EQ(ku->parsed, 1);
  EXPECT_EQ(ku->value.word, 7u);  // digitalSignature, nonRepudiation, keyEncipherment
  EXPECT_EQ(text_of(ku->oid), "2.5.29.15");
  // As with key usage, bit n of the BIT STRING becomes 1 << n in the word: bits 0 and 2 give 1 | 4
  // = 5.
  EXPECT_EQ(view(c.get(), 71)->value.word, 1u | 4u);  // SSL client, S/MIME
  EXPECT_EQ(view(c.get(), 200)->value.word, 1u);

  const auto* bc = static_cast<CADB_BASIC_CONSTRAINTS*>(view(c.get(), NID_basicConstraints)->value.ptr);
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, 3);

  const auto* eku = static_cast<CADB_OIDS*>(view(c.get(), NID_extendedKeyUsage)->value.ptr);
  ASSERT_EQ(stack_num(eku), 3);
  EXPECT_EQ(text_of(stack_value(eku, 2)->txt), "1.2.643.2.2.34.6");
  EXPECT_EQ(stack_value(eku, 0)->nid, 129);

  const auto* pols = static_cast<CADB_POLICY_INFOS*>(view(c.get(), NID_certificatePolicies)->value.ptr);
  ASSERT_EQ(stack_num(pols), 2);
  // The class comes from the text form of the policy OID, so the stored text has to be
  // zero-terminated to be passed on as a C string.
  EXPECT_EQ(CADB_CERTIFICATE_POLICIES_oid2class(reinterpret_cast<char*>(stack_value(pols, 0)->policy->txt->data)), 1);
  EXPECT_EQ(CADB_CERTIFICATE_POLICIES_oid2class(reinterpret_cast<char*>(stack_value(pols, 1)->policy->txt->data)), 2);
  // A policy without qualifiers has a null list here, not an empty one, so code walking the
  // qualifiers has to allow for null.
  EXPECT_EQ(stack_value(pols, 0)->qualifiers, nullptr);
  const CADB_POLICY_QUALIFIERS* qs = stack_value(pols, 1)->qualifiers;
  ASSERT_EQ(stack_num(qs), 2);
  EXPECT_EQ(stack_value(qs, 0)->nid, NID_id_qt_cps);
  EXPECT_EQ(text_of(stack_value(qs, 0)->value.cps), "http://cps.example.org/");
  const CADB_USER_NOTICE* un = stack_value(qs, 1)->value.usernotice;
  ASSERT_NE(un, nullptr);
  EXPECT_EQ(text_of(un->ref->organization), "Vorna Org");
  // The notice numbers are integers in the certificate and become one comma-separated text in the
  // view.
  EXPECT_EQ(text_of(un->ref->numbers), "1,2,3");
  EXPECT_EQ(text_of(un->text), "Explicit notice");

  const auto* pm = static_cast<CADB_POLICY_MAPPINGS*>(view(c.get(), 202)->value.ptr);
  ASSERT_EQ(stack_num(pm), 1);
  EXPECT_EQ(text_of(stack_value(pm, 0)->subjectDomainPolicy->txt), "1.2.643.100.113.2");
  const auto* pc = static_cast<CADB_POLICY_CONSTRAINTS*>(view(c.get(), 203)->value.ptr);
  EXPECT_EQ(pc->requireExplicitPolicy, 2);
  EXPECT_EQ(pc->inhibitPolicyMapping, 0);

  EXPECT_EQ(text_of(static_cast<ATTRIBUTE*>(view(c.get(), 78)->value.ptr)), "Vorna test comment");
  EXPECT_EQ(text_of(static_cast<ATTRIBUTE*>(view(c.get(), 343)->value.ptr)), "Средство подписи КС1");
  const auto* ist = static_cast<CADB_ISSUER_SIGN_TOOL*>(view(c.get(), 344)->value.ptr);
  EXPECT_EQ(text_of(ist->cAToolCert), "СФ/128-0002");
  const auto* ski = static_cast<BUFFER*>(view(c.get(), NID_subjectKeyIdentifier)->value.ptr);
  EXPECT_EQ(hex(ski->data, ski->length), "2860f33898b1aa85437238e58aa78062b426230c");
  const auto* aki = static_cast<CADB_AUTHORITY_KEYID*>(view(c.get(), 90)->value.ptr);
  EXPECT_EQ(hex(aki->keyid->data, aki->keyid->length), "5580410f9fc0b2a32f4b12b80f545b905edb0b29");
  EXPECT_EQ(aki->issuer, nullptr);
  // The index is zero-based, so 0 is a valid hit, here for the first extension of the list, and
  // absence has to be -1. A lookup in a null list is allowed and finds nothing.
  EXPECT_EQ(CADB_V3EXT_index_by_nid(c->v3exts, NID_keyUsage), 0);
  EXPECT_EQ(CADB_V3EXT_index_by_nid(c->v3exts, 85), -1);
  EXPECT_EQ(CADB_V3EXT_ext_by_nid(nullptr, 83), nullptr);
}

TEST(ExtensionViews, AlternativeNames) {
  CertPtr x(decode_cert(read_file(names())));
  ViewPtr c(CERT_split(x.get(), -1));
  ASSERT_NE(c, nullptr);
  const auto* san = static_cast<CADB_GENERAL_NAMES*>(view(c.get(), NID_subjectAltName)->value.ptr);
  ASSERT_EQ(stack_num(san), 8);
  std::vector<std::string> got;
  for (int i = 0; i < stack_num(san); ++i) {
    const CADB_GENERAL_NAME* g = stack_value(san, i);
    // The type is the GeneralName tag number with 0x80 added: rfc822Name is tag 1 and gives 129,
    // iPAddress is tag 7 and gives 135, otherName is tag 0 and gives 128.
    std::string t = std::to_string(g->type) + ":";
    if (g->type == GEN_IPADD) t += text_of(g->value.ip);
    else if (g->type == GEN_RID) t += text_of(g->value.rid->txt);
    else if (g->type == GEN_DIRNAME) {
      // A directory name is a chain of attributes linked through next, one for each name entry, so
      // the whole chain is walked and its order is part of the expected text.
      for (const ATTRIBUTE* a = g->value.text; a != nullptr; a = a->next) t += std::to_string(a->nid) + "=" + text_of(a) + ";";
    } else if (g->value.ptr != nullptr) t += text_of(g->value.text);
    got.push_back(t);
  }
  // The order is that of the certificate. The second address has no text form yet keeps its place
  // in the list, so the count stays at eight. The other name adds nothing after its type, which
  // leaves "128:".
  const std::vector<std::string> want = {"129:user@example.org", "130:host.example.org", "134:http://www.example.org/path",
                                         "135:192.168.1.20", "135:<none>", "136:1.2.643.100.111",
                                         "132:14=RU;17=Vorna Test;13=Dir Name;", "128:"};
  EXPECT_EQ(got, want);
  // Without a key-usage extension nothing is restricted, so all 32 bits are set. This differs from
  // 0, which stands for a null certificate, for views that could not be built, or for an extension
  // with no bit set. The extended check likewise passes when its extension is absent.
  EXPECT_EQ(X509_get_key_usage(x.get()), 0xFFFFFFFFUL);
  EXPECT_EQ(X509_check_ext_key_usage(x.get(), 129), 1);
}

// One DER BIT STRING and the word expected from it. In 03020106 the content is two bytes: 01 says
// one bit is unused, and 06 has bits 5 and 6 set counting from the most significant, so the word
// is 0x20 | 0x40 = 0x60. In 0303070080 the second data byte starts at bit 8, which gives 0x100.
struct KuCase {
  const char* name;
  const char* value_hex;
  unsigned long word;
};

class KeyUsageWord : public ::testing::TestWithParam<KuCase> {};

TEST_P(KeyUsageWord, FromView) {
  // The names fixture has no key usage of its own, so the appended extension is the one that
  // decides the word.
  CertPtr x(with_ext(names(), NID_keyUsage, nullptr, 1, GetParam().value_hex));
  EXPECT_EQ(X509_get_key_usage(x.get()), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Bits, KeyUsageWord,
                         ::testing::Values(KuCase{"digital_signature", "03020780", 1}, KuCase{"empty_bits", "030100", 0},
                                           KuCase{"key_cert_sign_crl_sign", "03020106", 0x60},
                                           KuCase{"decipher_only", "0303070080", 0x100}),
                         [](const ::testing::TestParamInfo<KuCase>& i) { return std::string(i.param.name); });

TEST(ExtensionViews, KeyUsageOfRichAndNull) {
  CertPtr x(decode_cert(read_file(rich())));
  EXPECT_EQ(X509_get_key_usage(x.get()), 7u);
  EXPECT_EQ(X509_get_key_usage(nullptr), 0u);
}

TEST(ExtensionViews, ExtendedKeyUsageCheck) {
  CertPtr x(decode_cert(read_file(rich())));
  // Reading the queue also empties it. Calling entries() and dropping the result discards whatever
  // decoding left behind, so the later checks see only what the tested calls add.
  entries();
  EXPECT_EQ(X509_check_ext_key_usage(x.get(), 129), 1);
  EXPECT_EQ(X509_check_ext_key_usage(x.get(), 130), 1);
  EXPECT_TRUE(entries().empty());
  // Purpose 132 is not in the fixture's list. The refusal also queues exactly one error, while the
  // two passing calls above leave the queue empty.
  EXPECT_EQ(X509_check_ext_key_usage(x.get(), 132), 0);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lib, 34);
  EXPECT_EQ(e[0].func, 167);
  EXPECT_EQ(e[0].reason, 11);
  EXPECT_EQ(X509_check_ext_key_usage(nullptr, 129), 0);
  e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].func, 167);
  // anyExtendedKeyUsage passes every purpose.
  CertPtr any(with_ext(names(), NID_extendedKeyUsage, nullptr, 0, "30060604551D2500"));
  EXPECT_EQ(X509_check_ext_key_usage(any.get(), 132), 1);
  // The value is a SEQUENCE holding the single OID 2.5.29.37.0. The NID 4242 is not in that list,
  // so the pass can come only from the any-purpose rule and not from a match.
  EXPECT_EQ(X509_check_ext_key_usage(any.get(), 4242), 1);
}

TEST(ExtensionViews, UnknownViews) {
  CertPtr x(with_ext(names(), 0, "1.2.3.4", 1, "0402ABCD"));
  ViewPtr c(CERT_split(x.get(), -1));
  ASSERT_NE(c, nullptr);
  // An OID without a NID gets nid 0, so the view is fetched by position: with_ext appended the
  // extension, which makes it the last one.
  const CADB_V3EXT* v = stack_value(c->v3exts, stack_num(c->v3exts) - 1);
  EXPECT_EQ(v->nid, 0);
  // An unrecognised extension does not fail the split even when it is critical. The view keeps the
  // critical flag, sets unknown and leaves parsed at 0, so a caller has to look at these flags
  // before using the typed value.
  EXPECT_EQ(v->unknown, 1);
  EXPECT_EQ(v->parsed, 0);
  EXPECT_EQ(v->critical, 1);
  EXPECT_EQ(text_of(v->oid), "1.2.3.4");
  // The raw value is kept whole, including its own tag and length bytes 04 02, not just the two
  // content bytes.
  EXPECT_EQ(hex(v->der->data, v->der->length), "0402abcd");
  // id-pkix-ocsp-nocheck has no typed view whatever its method.
  CertPtr nc(with_ext(names(), 418, nullptr, 0, "0500"));
  ViewPtr cn(CERT_split(nc.get(), -1));
  ASSERT_NE(cn, nullptr);
  const CADB_V3EXT* n = view(cn.get(), 418);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->unknown, 1);
  EXPECT_EQ(n->parsed, 0);
}

TEST(ExtensionViews, OneFailingViewFailsTheList) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  // A null element makes the alternative-name parser fail from the inside while the extension
  // around it is well formed.
  stack_push<GENERAL_NAME>(gens, nullptr);
  V3EXTS* list = V3EXTS_new();
  // V3EXT_push is given the address of gens and the list takes the names over, so V3EXTS_free
  // below releases them and gens is not freed separately.
  V3EXT_push(list, NID_subjectAltName, 0, reinterpret_cast<void**>(&gens), 0);
  entries();
  EXPECT_EQ(CADB_V3EXT_parse_extensions(list), nullptr);
  std::vector<std::string> got;
  for (const Entry& e : entries()) got.push_back(std::to_string(e.lib) + "," + std::to_string(e.func) + "," + std::to_string(e.reason));
  // One bad element leaves five entries as the failure passes up through the parsers. Both codes
  // and order are pinned, so adding, removing or moving an error push anywhere on this path
  // changes the result.
  const std::vector<std::string> want = {"66,287,12", "66,280,66", "66,276,12", "66,277,12", "66,277,66"};
  EXPECT_EQ(got, want);
  V3EXTS_free(list);
  // A null list gives null with no error queued, whereas a null single extension does queue one.
  // The null result alone therefore does not tell "nothing to parse" from "failed"; the queue
  // does.
  EXPECT_EQ(CADB_V3EXT_parse_extensions(nullptr), nullptr);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(CADB_V3EXT_parse(nullptr), nullptr);
  ASSERT_FALSE(entries().empty());
  EXPECT_EQ(CERT_split(nullptr, -1), nullptr);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].func, 148);
  EXPECT_EQ(e[0].reason, 66);
}


// One view per extension of the list, each built on its own.
struct Views {
  V3EXTS* list = nullptr;
  CADB_V3EXTS* views = nullptr;
  explicit Views(const Stack<X509_EXTENSION>* exts) {
    list = V3EXT_EXTENSIONS_parse(exts);
    views = stack_new<CADB_V3EXT>();
    for (int i = 0; i < stack_num(list); ++i) {
      // An extension that fails to parse is left out and the rest are kept. CERT_split instead
      // gives up on the whole certificate, so this helper is the way to examine the good views of
      // a fixture that has a bad one.
      CADB_V3EXT* v = CADB_V3EXT_parse(stack_value(list, i));
      if (v != nullptr) stack_push(views, v);
    }
  }
  ~Views() {
    CADB_V3EXT_free_extensions(views);
    V3EXTS_free(list);
  }
  const CADB_V3EXT* get(int nid) const { return CADB_V3EXT_ext_by_nid(views, nid); }
};

TEST(ExtensionViews, DistributionPointCertificate) {
  CertPtr x(decode_cert(read_file(std::string(VORNA_TEST_DATA) + "/v3_crld/ee.der")));
  ASSERT_NE(x, nullptr);
  // Its directory attribute is a GeneralizedTime: the whole view fails.
  entries();
  EXPECT_EQ(CERT_split(x.get(), -1), nullptr);
  EXPECT_FALSE(entries().empty());
  // When the views cannot be built, both checks refuse. The word is 0 and not the all-ones word of
  // a certificate without key usage, so a parsing failure does not read as permission.
  EXPECT_EQ(X509_get_key_usage(x.get()), 0u);
  EXPECT_EQ(X509_check_ext_key_usage(x.get(), 129), 0);
  entries();

  Views v(x->cert_info->extensions);
  EXPECT_EQ(v.get(220), nullptr);
  const auto* dps = static_cast<CADB_CRL_DIST_POINTS*>(v.get(103)->value.ptr);
  ASSERT_EQ(stack_num(dps), 2);
  EXPECT_EQ(stack_value(dps, 0)->reasons, 0);
  // Reason bit n becomes 1 << n, so bits 1 and 2 give 2 | 4 = 6. A point that yields no reasons
  // has the word 0, as the first one does.
  EXPECT_EQ(stack_value(dps, 1)->reasons, 2 | 4);  // keyCompromise, cACompromise
  const CADB_DIST_POINT_NAME* dn = stack_value(dps, 1)->name;
  // The kind says which member of value is filled. Here 0 goes with fullname, so the test stops on
  // any other kind before it reads that member.
  ASSERT_EQ(dn->kind, 0);
  EXPECT_EQ(text_of(stack_value(dn->value.fullname, 0)->value.text), "http://crl2.example.org/ca.crl");
  EXPECT_EQ(stack_num(static_cast<CADB_CRL_DIST_POINTS*>(v.get(201)->value.ptr)), 1);
  const auto* aia = static_cast<CADB_ACCESS_DESCRIPTIONS*>(v.get(206)->value.ptr);
  ASSERT_EQ(stack_num(aia), 2);
  EXPECT_EQ(text_of(stack_value(aia, 0)->method->txt), "1.3.6.1.5.5.7.48.1");
  EXPECT_EQ(text_of(stack_value(aia, 1)->location->value.text), "http://ca.example.org/ca.cer");
  const auto* nc = static_cast<CADB_NAME_CONSTRAINTS*>(v.get(204)->value.ptr);
  ASSERT_EQ(stack_num(nc->permitted), 1);
  EXPECT_EQ(text_of(stack_value(nc->permitted, 0)->base->value.text), ".example.org");
  EXPECT_EQ(stack_value(nc->permitted, 0)->minimum, 0);
  EXPECT_EQ(text_of(stack_value(nc->excluded, 0)->base->value.text), "bad.example.org");
  const auto* pp = static_cast<CADB_PKEY_USAGE_PERIOD*>(v.get(84)->value.ptr);
  ASSERT_NE(pp->notBefore, nullptr);
  // struct tm counts years from 1900, so 124 is 2024 and 125 is 2025.
  EXPECT_EQ(pp->notBefore->tm_year, 124);
  EXPECT_EQ(pp->notAfter->tm_year, 125);
  const auto* bio = static_cast<CADB_BIOMETRIC_INFO*>(v.get(340)->value.ptr);
  ASSERT_EQ(stack_num(bio), 1);
  EXPECT_NE(stack_value(bio, 0)->hash_nid, 0);
  const CADB_V3EXT* nocheck = v.get(418);
  ASSERT_NE(nocheck, nullptr);
  EXPECT_EQ(nocheck->unknown, 1);
  EXPECT_EQ(nocheck->parsed, 0);
}

TEST(ExtensionViews, CrlAndEntries) {
  const Bytes b = read_file(std::string(VORNA_TEST_DATA) + "/v3_crld/crl.der");
  const unsigned char* p = b.data();
  // The decoder moves p past the bytes it reads, so a separate pointer is passed and b keeps its
  // start.
  Ptr<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size())));
  ASSERT_NE(crl, nullptr);
  Views v(crl->crl->extensions);
  const auto* idp = static_cast<CADB_ISSUING_DIST_POINT*>(v.get(213)->value.ptr);
  EXPECT_EQ(idp->onlySomeReasons, 2 | 16);  // keyCompromise, superseded
  EXPECT_NE(idp->onlyContainsUserCerts, 0);
  EXPECT_EQ(idp->onlyContainsCACerts, 0);
  const auto* num = static_cast<BUFFER*>(v.get(88)->value.ptr);
  // The CRL number is held as big-endian bytes and not as a machine integer, so its size is not
  // limited by a word.
  EXPECT_EQ(hex(num->data, num->length), "1234");
  // These are the CRLReason codes themselves, one for each revoked entry in list order, and not
  // bit masks like onlySomeReasons: 8 is removeFromCRL and 6 is certificateHold. The held entry,
  // at index 2, also carries a hold instruction.
  const unsigned long reasons[] = {1, 8, 6, 1};
  for (int i = 0; i < 4; ++i) {
    Views e(stack_value(crl->crl->revoked, i)->extensions);
    ASSERT_NE(e.get(141), nullptr);
    EXPECT_EQ(e.get(141)->value.word, reasons[i]) << i;
    if (i == 2) {
      EXPECT_EQ(text_of(static_cast<CADB_OID*>(e.get(214)->value.ptr)->txt), "1.2.840.10040.2.2");
    }
    if (i == 3) {
      // Months in struct tm start at 0, so 2 is March.
      EXPECT_EQ(static_cast<struct tm*>(e.get(142)->value.ptr)->tm_mon, 2);
    }
  }
}

TEST(ExtensionViews, ReasonsWithoutBits) {
  // onlySomeReasons with no bit set fails the issuing distribution point;
  // a distribution point with such reasons gives word 0.
  ISSUING_DIST_POINT idp{};
  // The string is present but has no bits, which is different from a null pointer. The structures
  // in this test live on the stack and borrow it, so it is released once by hand after both
  // parsers have run.
  idp.onlysomereasons = ::ASN1_BIT_STRING_new();
  entries();
  EXPECT_EQ(CADB_ISSUING_DIST_POINT_parse(&idp), nullptr);
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].func, 310);
  EXPECT_EQ(e[1].reason, 66);
  DIST_POINT dp{};
  dp.reasons = idp.onlysomereasons;
  CADB_CRL_DIST_POINT* d = CADB_CRL_DIST_POINT_parse(&dp);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->reasons, 0);
  CADB_CRL_DIST_POINT_free(d);
  ::ASN1_BIT_STRING_free(idp.onlysomereasons);
  // With all members zero there is neither a full name nor a relative one, and the parser gives
  // null rather than an empty name.
  DIST_POINT_NAME none{};
  EXPECT_EQ(CADB_DIST_POINT_NAME_parse(&none), nullptr);
  entries();
}

TEST(ExtensionViews, NoticeNumbersInFull) {
  NOTICEREF* ref = NOTICEREF_new();
  // The list may still be null after NOTICEREF_new, so it is created on demand before the numbers
  // are pushed. NOTICEREF_free later releases it together with the integers.
  if (ref->noticenos == nullptr) ref->noticenos = stack_new<::ASN1_STRING>();
  for (long v : {1L, 2L, 30L, 1000000000000L, -1L}) {
    ::ASN1_INTEGER* i = ::ASN1_INTEGER_new();
    ::ASN1_INTEGER_set_int64(i, v);
    stack_push(ref->noticenos, i);
  }
  CADB_NOTICE_REF* r = CADB_NOTICE_REF_parse(ref);
  ASSERT_NE(r, nullptr);
  // Numbers are printed as unsigned long. 1000000000000 does not fit in 32 bits, so it shows that
  // nothing is cut off, and -1 comes out as the largest unsigned long, 18446744073709551615 where
  // long has 64 bits. The cast keeps the expected text in step with the platform.
  EXPECT_EQ(text_of(r->numbers), "1,2,30,1000000000000," + std::to_string(static_cast<unsigned long>(-1L)));
  CADB_NOTICE_REF_free(r);
  NOTICEREF_free(ref);
}

TEST(ExtensionViews, PolicyClasses) {
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(CADB_CERTIFICATE_POLICIES_oid2class(("1.2.643.100.113." + std::to_string(i)).c_str()), i);
  // Each text misses the rule by one step: a last number above 6, a two-digit number that begins
  // with a valid digit, the prefix with nothing after it, a neighbouring arc, and no text at all.
  // A comparison of the prefix and one digit would wrongly accept 11.
  for (const char* t : {"1.2.643.100.113.7", "1.2.643.100.113.11", "1.2.643.100.113.", "1.2.643.100.114.1", ""})
    EXPECT_EQ(CADB_CERTIFICATE_POLICIES_oid2class(t), 0) << t;
  EXPECT_EQ(CADB_CERTIFICATE_POLICIES_oid2class(nullptr), 0);
}

TEST(ExtensionViews, SingleValues) {
  ::ASN1_STRING* ip = ::ASN1_OCTET_STRING_new();
  ::ASN1_STRING_set(ip, "\x0a\x00\x00\x01\xff\xff\xff\x00", 8);
  // Eight bytes are an IPv4 address followed by its mask, as name constraints use: 0a000001 and
  // ffffff00 give the two halves around the slash. Three bytes fit no address form and give null
  // below.
  BUFFER* t = IP_ADDRESS_parse(ip);
  EXPECT_EQ(text_of(t), "10.0.0.1/255.255.255.0");
  BUFFER_free(t);
  ::ASN1_STRING_set(ip, "\x01\x02\x03", 3);
  EXPECT_EQ(IP_ADDRESS_parse(ip), nullptr);
  ::ASN1_STRING_free(ip);
  ::ASN1_STRING* empty = ::ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  // An empty string is a valid value: the attribute exists, has length 0 and still points to a
  // terminated empty text, so it can be told from a failed parse.
  ATTRIBUTE* a = ASN1_STRING_parse(empty);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->length, 0);
  EXPECT_STREQ(a->value, "");
  ATTRIBUTE_free(a);
  ::ASN1_STRING_free(empty);
  ::ASN1_STRING* gt = ::ASN1_GENERALIZEDTIME_new();
  ::ASN1_GENERALIZEDTIME_set_string(gt, "20500101120000Z");
  struct tm* when = ASN1_TIME_parse(gt);
  ASSERT_NE(when, nullptr);
  // 2050 - 1900 = 150. RFC 5280 requires GeneralizedTime for dates from 2050 on, so this form has
  // to parse as well as UTCTime.
  EXPECT_EQ(when->tm_year, 150);
  EXPECT_EQ(when->tm_hour, 12);
  CADB_free(when);
  ::ASN1_STRING_free(gt);
  EXPECT_EQ(ASN1_TIME_parse(nullptr), nullptr);
  // The argument is a plain string and not an other-name structure. A non-null input gives a view
  // whose type stays null, and only a null input gives null.
  CADB_OTHER_NAME* o = CADB_OTHER_NAME_parse("x");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->type, nullptr);
  CADB_OTHER_NAME_free(o);
  EXPECT_EQ(CADB_OTHER_NAME_parse(nullptr), nullptr);
}

TEST(ExtensionViews, NameSplit) {
  X509_NAME* n = X509_NAME_new();
  const unsigned char ucs4[] = {0, 0, 0, 'A', 0, 0, 0, 'b'};
  // The eight bytes are two big-endian four-byte characters, 0x41 and 0x62. The split turns them
  // into the two-byte text "Ab" and reports PrintableString, since both characters belong to that
  // set; the Cyrillic entry further on stays UTF8String.
  X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, 13, V_ASN1_UNIVERSALSTRING, ucs4, sizeof ucs4);
  X509_NAME_add_entry(n, e, -1, 0);
  // X509_NAME_add_entry stores a copy, so the entry is freed here and the variable can be used
  // again for the next one.
  X509_NAME_ENTRY_free(e);
  e = X509_NAME_ENTRY_create_by_NID(nullptr, 17, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("Орг"), -1);
  X509_NAME_add_entry(n, e, -1, 0);
  X509_NAME_ENTRY_free(e);
  ATTRIBUTE* a = X509_NAME_split(n);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->nid, 13);
  EXPECT_EQ(text_of(a), "Ab");
  EXPECT_EQ(a->type, V_ASN1_PRINTABLESTRING);
  ASSERT_NE(a->next, nullptr);
  EXPECT_EQ(text_of(a->next), "Орг");
  EXPECT_EQ(a->next->type, V_ASN1_UTF8STRING);
  // Freed once through the head, since the second attribute hangs from it.
  ATTRIBUTE_free(a);
  X509_NAME_free(n);
  X509_NAME* none = X509_NAME_new();
  EXPECT_EQ(X509_NAME_split(none), nullptr);
  X509_NAME_free(none);
}

// The views of the fixtures equal what the JDK reads from them.
TEST(ExtensionViews, MatchTheJdk) {
  const char* bc = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
  if (!command_works("javac -version") || !command_works("test -r /usr/share/java/bcpkix.jar"))
    VORNA_PEER_MISSING("JDK with Bouncy Castle");
  // One folder per process: two suites running at once must not share the classes.
  const std::string dir = ::testing::TempDir() + "cadb_v3ext_java_" + std::to_string(::getpid());
  // Error output is merged into out so that a failed compile or run shows its messages in the
  // assertion. The return value is the pclose status, where 0 means success, or -1 when the
  // command could not be started.
  auto run = [](const std::string& cmd, std::string* out) {
    out->clear();
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    return ::pclose(p);
  };
  std::string out;
  ASSERT_EQ(run("mkdir -p " + dir + " && javac -cp " + bc + " -d " + dir + " " VORNA_TEST_DATA "/../certmodel/java/V3ExtCheck.java", &out), 0) << out;

  ASSERT_EQ(run("java -cp " + dir + ":" + bc + " V3ExtCheck " + rich(), &out), 0) << out;
  CertPtr x(decode_cert(read_file(rich())));
  ViewPtr c(CERT_split(x.get(), -1));
  std::string ku = "jdk ku ";
  // The JDK reports key usage as nine flags, digitalSignature first, so the word is written out
  // from bit 0 to bit 8. The fixture's word 7 becomes 111000000.
  for (int i = 0; i < 9; ++i) ku += (X509_get_key_usage(x.get()) >> i) & 1 ? '1' : '0';
  std::string eku = "jdk eku ";
  const auto* oids = static_cast<CADB_OIDS*>(view(c.get(), NID_extendedKeyUsage)->value.ptr);
  for (int i = 0; i < stack_num(oids); ++i) eku += (i ? "," : "") + text_of(stack_value(oids, i)->txt);
  const auto* bcv = static_cast<CADB_BASIC_CONSTRAINTS*>(view(c.get(), NID_basicConstraints)->value.ptr);
  // Each expected line is searched for with its newline, so "jdk bc 3" cannot match a longer
  // number such as 30.
  for (const std::string& want : {ku, eku, "jdk bc " + std::to_string(bcv->pathlen)})
    EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << "\n" << out;

  ASSERT_EQ(run("java -cp " + dir + ":" + bc + " V3ExtCheck " + names(), &out), 0) << out;
  CertPtr y(decode_cert(read_file(names())));
  ViewPtr d(CERT_split(y.get(), -1));
  const auto* san = static_cast<CADB_GENERAL_NAMES*>(view(d.get(), NID_subjectAltName)->value.ptr);
  for (int i = 0; i < stack_num(san); ++i) {
    const CADB_GENERAL_NAME* g = stack_value(san, i);
    // The JDK numbers general names by their bare tag, so the 0x80 is taken off again: 129 becomes
    // 1 and 136 becomes 8.
    std::string want = "jdk " + std::to_string(g->type - 0x80) + ":";
    // Only kinds whose text is compared directly are checked. Directory names, other names and an
    // address without a parsed value are passed over; AlternativeNames covers those against fixed
    // values.
    if (g->type == GEN_EMAIL || g->type == GEN_DNS || g->type == GEN_URI) want += text_of(g->value.text);
    else if (g->type == GEN_IPADD && g->value.ip != nullptr) want += text_of(g->value.ip);
    else if (g->type == GEN_RID) want += text_of(g->value.rid->txt);
    else continue;
    EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << "\n" << out;
  }
  run("rm -rf " + dir, &out);
}

}  // namespace
}  // namespace vorna::test
