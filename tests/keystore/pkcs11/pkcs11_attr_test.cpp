// Attribute templates: order, replacement, copies, and the fixed templates
// attribute by attribute; the parameter OIDs against openssl's encoder.
#include "keystore/pkcs11/pkcs11_attr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/keystore/pkcs11/softhsm_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::hex;
using test::make_template;

// One expected attribute: its type and the hex of its value ("-" for none).
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
};

// Takes the bytes as they lie in memory, so width and byte order are the machine's: 3 gives
// 0300000000000000 where CK_ULONG is 64-bit little-endian.
std::string ulong_hex(CK_ULONG v) { return hex(&v, sizeof(v)); }
// Leaves out the terminating zero, as text attributes carry their length and no terminator.
std::string text_hex(const char* s) { return hex(s, std::strlen(s)); }
// One byte, the size of CK_BBOOL. The tables below copy these strings during static
// initialisation, which runs from top to bottom, so the strings must stay above them.
const std::string kT = "01";
const std::string kF = "00";

std::vector<Attr> attrs_of(const PKCS11_ATTRIBUTES* t) {
  std::vector<Attr> v;
  for (int i = 0; i < t->count; ++i) {
    const CK_ATTRIBUTE& a = t->attributes[i];
    // Looks at the length first, because an empty attribute has a null pValue and must not be
    // read.
    v.push_back({a.type, a.ulValueLen == 0 ? "-" : hex(a.pValue, a.ulValueLen)});
  }
  return v;
}

// An ASSERT in here ends only this helper; the calling test goes on, with the failure recorded.
void expect_attrs(const PKCS11_ATTRIBUTES* t, const std::vector<Attr>& want) {
  ASSERT_NE(t, nullptr);
  const auto got = attrs_of(t);
  // Must be fatal, since the loop indexes both lists by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << "attribute " << i;
    EXPECT_EQ(got[i].value, want[i].value) << "attribute " << i << " type 0x" << std::hex << want[i].type;
  }
}

TEST(Pkcs11Attributes, AddKeepsFirstPositionAndReplacesValue) {
  auto t = make_template(PKCS11_ATTRIBUTES_new());
  ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_LABEL, "one", 3));
  ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_ID, "x", 1));
  // The type is already present, so its value is replaced where it stands: the label stays first
  // and grows from 3 to 6 bytes.
  ASSERT_TRUE(PKCS11_ATTRIBUTES_set(t.get(), CKA_LABEL, "second", 6));
  // A null value with a length reserves that many zero bytes, here 8, which leaves room for a
  // value to be filled in.
  ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_VALUE, nullptr, 8));
  // With length 0 the pointer is ignored and the attribute is stored with a null value, as the
  // check on pValue below shows.
  ASSERT_TRUE(PKCS11_ATTRIBUTES_add(t.get(), CKA_SUBJECT, "ignored", 0));
  expect_attrs(t.get(), {{CKA_LABEL, text_hex("second")},
                         {CKA_ID, text_hex("x")},
                         {CKA_VALUE, "0000000000000000"},
                         {CKA_SUBJECT, "-"}});
  EXPECT_EQ(PKCS11_ATTRIBUTES_get(t.get(), CKA_SUBJECT)->pValue, nullptr);
  EXPECT_EQ(PKCS11_ATTRIBUTES_get(t.get(), CKA_CLASS), nullptr);

  auto c = make_template(PKCS11_ATTRIBUTES_copy(t.get()));
  expect_attrs(c.get(), attrs_of(t.get()));
  // The copy has buffers of its own, so either template can be freed or changed without touching
  // the other.
  EXPECT_NE(c->attributes[0].pValue, t->attributes[0].pValue);
  EXPECT_EQ(PKCS11_ATTRIBUTES_get(c.get(), CKA_SUBJECT)->pValue, nullptr);
}

TEST(Pkcs11Attributes, NullTemplate) {
  ERR_clear_error();
  EXPECT_EQ(PKCS11_ATTRIBUTES_add(nullptr, CKA_ID, "x", 1), 0);
  EXPECT_EQ(PKCS11_ATTRIBUTES_get(nullptr, CKA_ID), nullptr);
  auto q = drain_queue();
  ASSERT_EQ(q.size(), 2u);
  // Add and get each queue one entry, in call order, with a function code of their own (107, 109)
  // and the same reason.
  EXPECT_EQ(std::make_tuple(q[0].lib, q[0].func, q[0].reason), std::make_tuple(81, 107, 35));
  EXPECT_EQ(std::make_tuple(q[1].lib, q[1].func, q[1].reason), std::make_tuple(81, 109, 35));
  EXPECT_EQ(PKCS11_ATTRIBUTES_copy(nullptr), nullptr);
  // Freeing null has to be harmless; the test passes by getting past this call.
  PKCS11_ATTRIBUTES_free(nullptr);
}

TEST(Pkcs11Attributes, Ecgost3410ParamsOnlyForSignatureSets) {
  auto t = make_template(PKCS11_ATTRIBUTES_new());
  EXPECT_EQ(PKCS11_ATTRIBUTES_set_ecgost_3410_params(t.get(), 271), 0);
  // 275 does have an OID in the table further down, but the templates use it for
  // CKA_GOSTR3411_PARAMS, so it is no signature set. The refusal adds nothing and queues no error.
  EXPECT_EQ(PKCS11_ATTRIBUTES_set_ecgost_3410_params(t.get(), 275), 0);
  EXPECT_EQ(t->count, 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_TRUE(PKCS11_ATTRIBUTES_set_ecgost_3410_params(t.get(), 420));
  // Tag 06, length 9, then 1.2.643.7.1.2.1.2.3: the first two arcs make 40 + 2 = 0x2a, and 643 = 5
  // * 128 + 3 takes two bytes, 85 03.
  expect_attrs(t.get(), {{CKA_GOSTR3410_PARAMS, "06092a8503070102010203"}});
}

// The fixed templates, exactly and in order.
struct TemplateCase {
  const char* name;
  // A plain function pointer, so a table row can bind arguments only through a lambda that
  // captures nothing.
  PKCS11_ATTRIBUTES* (*make)();
  std::vector<Attr> want;
};
// GoogleTest finds this by its name and argument type and prints the case name instead of raw
// bytes.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }


// The number in each name is the NID of the matching row in kOids: 283 is 1.2.643.2.2.35.1, whose
// arc 35 is the byte 23 here. Change both together.
const std::string kOid283 = "06072a850302022301", kOid407 = "06092a8503070102010201";
const std::string kOid275 = "06072a850302021e01", kOid391 = "06082a85030701010202", kOid392 = "06082a85030701010203";
const std::string kOid291 = "06072a850302021f01";

// Only the key type varies between algorithms; the flags and the label are the same for all
// permanent private keys.
std::vector<Attr> private_permanent(CK_ULONG kt) {
  return {{CKA_CLASS, ulong_hex(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulong_hex(kt)}, {CKA_TOKEN, kT}, {CKA_PRIVATE, kT},
          {CKA_SENSITIVE, kT}, {CKA_EXTRACTABLE, kF}, {CKA_SIGN, kT}, {CKA_LABEL, text_hex("Private Key")}};
}
// Has no class and no key type, so it takes no argument and serves 271 and 389 alike. CKA_TOKEN is
// still true.
std::vector<Attr> private_temporary() {
  return {{CKA_TOKEN, kT}, {CKA_PRIVATE, kT}, {CKA_SENSITIVE, kT}, {CKA_EXTRACTABLE, kF}, {CKA_SIGN, kT},
          {CKA_LABEL, text_hex("Temporary private key object")}};
}
std::vector<Attr> public_permanent(CK_ULONG kt) {
  return {{CKA_CLASS, ulong_hex(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, ulong_hex(kt)}, {CKA_TOKEN, kT}, {CKA_VERIFY, kT},
          {CKA_LABEL, text_hex("Public Key")}};
}

// CKA_TOKEN is false, so these are session objects, which a token drops with the session. The
// key-encryption and content-encryption templates must both equal this list.
const std::vector<Attr> kKek = {{CKA_CLASS, ulong_hex(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, ulong_hex(CKK_GOST28147)},
                                {CKA_TOKEN, kF},       {CKA_SENSITIVE, kF},
                                {CKA_EXTRACTABLE, kT}, {CKA_GOST28147_PARAMS, kOid291}};

// Order counts in each row, since the comparison goes by position. 271 and 388 share CKK_GOSTR3410
// while 389 has a key type of its own, and of the temporary public templates only 271 carries
// CKA_GOST28147_PARAMS.
const TemplateCase kTemplates[] = {
    {"pse_object", PKCS11_ATTRIBUTES_pse_object,
     {{CKA_CLASS, ulong_hex(CKO_DATA)}, {CKA_TOKEN, kT}, {CKA_APPLICATION, text_hex("Tarvane software")}}},
    {"certificate", PKCS11_ATTRIBUTES_certificate,
     {{CKA_CLASS, ulong_hex(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, ulong_hex(CKC_X_509)}, {CKA_TOKEN, kT}}},
    {"public_key", PKCS11_ATTRIBUTES_public_key, {{CKA_CLASS, ulong_hex(CKO_PUBLIC_KEY)}, {CKA_TOKEN, kT}}},
    {"private_key", PKCS11_ATTRIBUTES_private_key, {{CKA_CLASS, ulong_hex(CKO_PRIVATE_KEY)}, {CKA_TOKEN, kT}}},
    {"kek", PKCS11_ATTRIBUTES_ecgost_kek_template, kKek},
    {"cek", PKCS11_ATTRIBUTES_ecgost_cek_template, kKek},
    {"private_271", [] { return PKCS11_ATTRIBUTES_private_key_template(271, 0); }, private_permanent(CKK_GOSTR3410)},
    {"private_388", [] { return PKCS11_ATTRIBUTES_private_key_template(388, 0); }, private_permanent(CKK_GOSTR3410)},
    {"private_389", [] { return PKCS11_ATTRIBUTES_private_key_template(389, 0); }, private_permanent(0xD4321003)},
    {"private_271_temporary", [] { return PKCS11_ATTRIBUTES_private_key_template(271, 1); }, private_temporary()},
    {"private_389_temporary", [] { return PKCS11_ATTRIBUTES_private_key_template(389, 1); }, private_temporary()},
    {"public_271", [] { return PKCS11_ATTRIBUTES_public_key_template(271, 0); }, public_permanent(CKK_GOSTR3410)},
    {"public_388", [] { return PKCS11_ATTRIBUTES_public_key_template(388, 0); }, public_permanent(CKK_GOSTR3410)},
    {"public_389", [] { return PKCS11_ATTRIBUTES_public_key_template(389, 0); }, public_permanent(0xD4321003)},
    {"public_271_temporary",
     [] { return PKCS11_ATTRIBUTES_public_key_template(271, 1); },
     {{CKA_TOKEN, kT}, {CKA_VERIFY, kT}, {CKA_GOSTR3410_PARAMS, kOid283}, {CKA_GOSTR3411_PARAMS, kOid275},
      {CKA_GOST28147_PARAMS, kOid291}, {CKA_LABEL, text_hex("Temporary public key object")}}},
    {"public_388_temporary",
     [] { return PKCS11_ATTRIBUTES_public_key_template(388, 1); },
     {{CKA_TOKEN, kT}, {CKA_VERIFY, kT}, {CKA_GOSTR3410_PARAMS, kOid283}, {CKA_GOSTR3411_PARAMS, kOid391},
      {CKA_LABEL, text_hex("Temporary public key object")}}},
    {"public_389_temporary",
     [] { return PKCS11_ATTRIBUTES_public_key_template(389, 1); },
     {{CKA_TOKEN, kT}, {CKA_VERIFY, kT}, {CKA_GOSTR3410_PARAMS, kOid407}, {CKA_GOSTR3411_PARAMS, kOid392},
      {CKA_LABEL, text_hex("Temporary public key object")}}},
};

class Pkcs11Template : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(Pkcs11Template, ExactAttributesInOrder) {
  // make_template takes over the new template and frees it at the end; a null result fails inside
  // expect_attrs.
  auto t = make_template(GetParam().make());
  expect_attrs(t.get(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, Pkcs11Template, ::testing::ValuesIn(kTemplates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pkcs11Attributes, KeyTemplatesRefuseOtherKeyTypes) {
  ERR_clear_error();
  // Any type outside the supported ones gives null, whether the temporary flag is 0 or 1.
  EXPECT_EQ(PKCS11_ATTRIBUTES_private_key_template(6, 0), nullptr);
  EXPECT_EQ(PKCS11_ATTRIBUTES_public_key_template(272, 1), nullptr);
  auto q = drain_queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::make_tuple(q[0].lib, q[0].func, q[0].reason), std::make_tuple(81, 120, 12));
  EXPECT_EQ(std::make_tuple(q[1].lib, q[1].func, q[1].reason), std::make_tuple(81, 119, 12));
}

// The 13 parameter OIDs as openssl encodes them.
struct OidCase {
  int nid;
  const char* oid;
};
void PrintTo(const OidCase& c, std::ostream* os) { *os << c.oid; }

const OidCase kOids[] = {{283, "1.2.643.2.2.35.1"},    {284, "1.2.643.2.2.35.2"},    {285, "1.2.643.2.2.35.3"},
                         {286, "1.2.643.2.2.36.0"},    {287, "1.2.643.2.2.36.1"},    {419, "1.2.643.7.1.2.1.1.1"},
                         {407, "1.2.643.7.1.2.1.2.1"}, {408, "1.2.643.7.1.2.1.2.2"}, {420, "1.2.643.7.1.2.1.2.3"},
                         {275, "1.2.643.2.2.30.1"},    {391, "1.2.643.7.1.1.2.2"},   {392, "1.2.643.7.1.1.2.3"},
                         {291, "1.2.643.2.2.31.1"}};

class Pkcs11ParamOid : public ::testing::TestWithParam<OidCase> {};

TEST_P(Pkcs11ParamOid, MatchesOpensslEncoding) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  // The NID in the file name keeps cases apart when they run at the same time.
  const std::string out = ::testing::TempDir() + "oid_" + std::to_string(GetParam().nid) + ".der";
  // asn1parse builds the object from the string and writes its DER to the -out file; -noout only
  // silences the printed dump.
  const std::string cmd = std::string("openssl asn1parse -genstr OID:") + GetParam().oid + " -noout -out " + out;
  ASSERT_TRUE(test::command_works(cmd.c_str())) << cmd;
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses round the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<unsigned char> want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Removed before the checks, so a failing ASSERT leaves no file behind.
  std::remove(out.c_str());
  CK_ULONG len = 0;
  const unsigned char* der = pkcs11_param_oid_der(GetParam().nid, &len);
  ASSERT_NE(der, nullptr);
  // Covers tag and length as well as content, since a template stores the whole encoding as its
  // value.
  EXPECT_EQ(hex(der, len), hex(want.data(), want.size()));
}

// Named by NID, because the dots of an OID are not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(All, Pkcs11ParamOid, ::testing::ValuesIn(kOids),
                         [](const auto& info) { return "nid" + std::to_string(info.param.nid); });

}  // namespace
}  // namespace vorna
