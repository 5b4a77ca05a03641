// Certificate policies, policy mappings, policy constraints and inhibit any
// policy: vectors, setters, the configuration reader with its errors, the
// printers and hostile input.
#include <gtest/gtest.h>

#include <string>

#include "certmodel/v3_cpols.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/v3_cpols_util.hpp"

namespace vorna::test {
namespace {

using PolsPtr = Ptr<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>;
using PiPtr = Ptr<POLICYINFO, POLICYINFO_free>;
using MapsPtr = Ptr<POLICY_MAPPINGS, POLICY_MAPPINGS_free>;
using PcPtr = Ptr<POLICY_CONSTRAINTS, POLICY_CONSTRAINTS_free>;
using IntPtr = Ptr<::ASN1_INTEGER, ::ASN1_INTEGER_free>;

template <class T>
T* decode(T* (*d2i)(T**, const unsigned char**, long), const Bytes& b) {
  const unsigned char* p = b.data();
  T* v = d2i(nullptr, &p, static_cast<long>(b.size()));
  if (v != nullptr) {
    EXPECT_EQ(p, b.data() + b.size());
  }
  return v;
}

// The policy 1.2.643.100.113.1 as a new value.
POLICYINFO* kc1() {
  // The caller owns the result and must give it to a holder or push it into a list. The check is
  // an EXPECT because ASSERT only works in a function returning void.
  POLICYINFO* pi = POLICYINFO_new();
  EXPECT_EQ(POLICYINFO_set_oid(pi, "1.2.643.100.113.1"), 1);
  return pi;
}

// The pointer is borrowed from pi. The index counts all qualifiers, not just notices, and the one
// at i must be a user notice, because d is read without looking at the qualifier's identifier.
USERNOTICE* notice_of(POLICYINFO* pi, int i) { return stack_value(pi->qualifiers, i)->d.usernotice; }

std::vector<long> numbers(const NOTICEREF* nr) {
  std::vector<long> v;
  for (int i = 0; i < stack_num(nr->noticenos); ++i) v.push_back(::ASN1_INTEGER_get(stack_value(nr->noticenos, i)));
  return v;
}

TEST(V3Cpols, Vectors) {
  PiPtr pi(kc1());
  // 643 is 5 * 128 + 3 and encodes as 8503, so the identifier takes six bytes, or eight with its
  // header.
  EXPECT_EQ(hex(der_of(pi.get(), i2d_POLICYINFO)), "300806062a8503647101");
  // An empty list adds 3000 and raises the length from 08 to 0a. The reader must keep the two
  // forms apart: a null pointer when the list is absent, a list of zero elements when it is empty.
  pi->qualifiers = stack_new<POLICYQUALINFO>();  // empty, not absent
  EXPECT_EQ(hex(der_of(pi.get(), i2d_POLICYINFO)), "300a06062a85036471013000");
  PiPtr back(decode(d2i_POLICYINFO, unhex("300a06062a85036471013000")));
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->qualifiers, nullptr);
  EXPECT_EQ(stack_num(back->qualifiers), 0);
  const Bytes bare = unhex("300806062a8503647101");
  const unsigned char* p = bare.data();
  // Decoding over an existing value must drop the list the new input lacks, not leave the old
  // empty one in place.
  POLICYINFO* same = back.get();
  ASSERT_EQ(d2i_POLICYINFO(&same, &p, static_cast<long>(bare.size())), back.get());
  EXPECT_EQ(back->qualifiers, nullptr);

  PcPtr pc(POLICY_CONSTRAINTS_new());
  // A negative argument leaves its field alone, so the first field stays absent here. Zero is a
  // real value and is written as 810100.
  ASSERT_EQ(POLICY_CONSTRAINTS_set(pc.get(), -1, 0), 1);
  EXPECT_EQ(hex(der_of(pc.get(), i2d_POLICY_CONSTRAINTS)), "3003810100");
  EXPECT_EQ(POLICY_CONSTRAINTS_set(pc.get(), -1, -5), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INTERNAL_ERROR},
                                        {ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER}}));
  // The refused call above changed nothing, and -1 here leaves the second field alone, so the 0
  // from the first call is still present: 800102 is added in front of 810100.
  ASSERT_EQ(POLICY_CONSTRAINTS_set(pc.get(), 2, -1), 1);
  const Bytes der = der_of(pc.get(), i2d_POLICY_CONSTRAINTS);
  EXPECT_EQ(hex(der), "3006800102810100");
  PcPtr pc2(decode(d2i_POLICY_CONSTRAINTS, der));
  ASSERT_NE(pc2, nullptr);
  EXPECT_EQ(der_of(pc2.get(), i2d_POLICY_CONSTRAINTS), der);
  MemBio m;
  ASSERT_EQ(i2r_POLICY_CONSTRAINTS(&v3_policy_constraints, pc2.get(), m.b, 4), 1);
  EXPECT_EQ(m.text(), "    Require Explicit Policy: 2\n    Inhibit Policy Mapping:  0\n");

  IntPtr skip(INHIBIT_ANY_POLICY_new());
  // Unlike the policy constraints setter, this one fails without queuing an entry, so the return
  // value is the only sign of failure.
  EXPECT_EQ(INHIBIT_ANY_POLICY_set(skip.get(), -1), 0);
  EXPECT_EQ(INHIBIT_ANY_POLICY_set(nullptr, 1), 0);
  EXPECT_TRUE(codes().empty());
  ASSERT_EQ(INHIBIT_ANY_POLICY_set(skip.get(), 3), 1);
  EXPECT_EQ(hex(der_of(skip.get(), i2d_INHIBIT_ANY_POLICY)), "020103");
  MemBio m2;
  ASSERT_EQ(i2r_inhibit_any(&v3_inhibit_anyp, skip.get(), m2.b, 2), 1);
  EXPECT_EQ(m2.text(), "  SkipCerts: 3");
  EXPECT_EQ(i2r_inhibit_any(&v3_inhibit_anyp, nullptr, m2.b, 2), 0);
}

struct NumbersCase {
  const char* label;
  const char* text;
  std::vector<long> want;
};

class V3NoticeNumbers : public ::testing::TestWithParam<NumbersCase> {};

TEST_P(V3NoticeNumbers, Runs) {
  const auto& c = GetParam();
  PiPtr pi(kc1());
  // A null explicit text, with type 0, leaves exptext null, so the notice holds a reference alone.
  ASSERT_EQ(POLICYINFO_add_unotice(pi.get(), "Org", V_ASN1_VISIBLESTRING, c.text, nullptr, 0), 1);
  USERNOTICE* un = notice_of(pi.get(), 0);
  ASSERT_NE(un->noticeref, nullptr);
  EXPECT_EQ(numbers(un->noticeref), c.want);
  EXPECT_EQ(un->exptext, nullptr);
  const Bytes der = der_of(pi.get(), i2d_POLICYINFO);
  PiPtr back(decode(d2i_POLICYINFO, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(numbers(notice_of(back.get(), 0)->noticeref), c.want);
  EXPECT_EQ(der_of(back.get(), i2d_POLICYINFO), der);
}

// Blanks, tabs and commas all separate numbers, in any mix. A semicolon ends the reading, so 1,2;7
// gives 1 and 2 and the 7 is lost without an error. Empty text still creates the reference, with
// no numbers in it, whereas a null text creates none.
INSTANTIATE_TEST_SUITE_P(Texts, V3NoticeNumbers,
                         ::testing::Values(NumbersCase{"BlanksAndCommas", "1, 2,3", {1, 2, 3}},
                                           NumbersCase{"StopsAtSemicolon", "1,2;7", {1, 2}},
                                           NumbersCase{"Tabs", "\t10\t 20 ", {10, 20}},
                                           NumbersCase{"Empty", "", {}}),
                         [](const auto& i) { return std::string(i.param.label); });

TEST(V3Cpols, UnoticeTextCutAndPartsAlone) {
  PiPtr pi(kc1());
  const std::string text(250, 'e');
  // Text over the limit is cut, not refused: 250 characters become 200 and the call succeeds. The
  // organization is dropped without an error because the numbers are null.
  ASSERT_EQ(POLICYINFO_add_unotice(pi.get(), "Org", V_ASN1_IA5STRING, nullptr, text.c_str(), V_ASN1_UTF8STRING), 1);
  USERNOTICE* un = notice_of(pi.get(), 0);
  EXPECT_EQ(un->noticeref, nullptr);  // organization without numbers
  ASSERT_NE(un->exptext, nullptr);
  EXPECT_EQ(un->exptext->length, 200);
  EXPECT_EQ(un->exptext->type, V_ASN1_UTF8STRING);
  ASSERT_EQ(POLICYINFO_add_unotice(pi.get(), "Org", V_ASN1_BMPSTRING, "4", "Text", V_ASN1_VISIBLESTRING), 1);
  un = notice_of(pi.get(), 1);
  EXPECT_EQ(un->noticeref->organization->type, V_ASN1_BMPSTRING);
  // Three BMPString characters take two bytes each, hence six bytes: 004f, 0072, 0067.
  EXPECT_EQ(hex(Bytes(un->noticeref->organization->data, un->noticeref->organization->data + 6)), "004f00720067");
  EXPECT_EQ(POLICYINFO_add_unotice(nullptr, "Org", V_ASN1_IA5STRING, "1", "t", V_ASN1_UTF8STRING), 0);
  EXPECT_EQ(POLICYINFO_add_cps(pi.get(), nullptr), 0);
  EXPECT_EQ(POLICYINFO_set_oid(pi.get(), "no such policy"), 0);
  // The three refused calls queue four entries between them, all with the same code, and leave the
  // two qualifiers already stored as they were.
  EXPECT_EQ(codes(), (std::vector<Code>(4, Code{ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER})));
  EXPECT_EQ(stack_num(pi->qualifiers), 2);
  PolsPtr pols(CERTIFICATEPOLICIES_new());
  // A successful push moves ownership to the list and sets the caller's pointer to null. The
  // holder has to let go first with release(), or both it and the list would free the policy. The
  // nulled pointer then makes the second push fail.
  POLICYINFO* raw = pi.release();
  ASSERT_EQ(POLICYINFO_push(pols.get(), &raw), 1);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(POLICYINFO_push(pols.get(), &raw), 0);
  // Empties the queue without pinning what the failed push reported.
  codes();
}

TEST(V3Cpols, PrinterIndents) {
  PolsPtr pols(CERTIFICATEPOLICIES_new());
  POLICYINFO* a = kc1();
  ASSERT_EQ(POLICYINFO_add_cps(a, "http://cps.example.org/"), 1);
  ASSERT_EQ(POLICYINFO_add_unotice(a, "Vorna Org", V_ASN1_IA5STRING, "1,2,30", "Notice", V_ASN1_UTF8STRING), 1);
  ASSERT_EQ(POLICYINFO_push(pols.get(), &a), 1);
  POLICYINFO* b = POLICYINFO_new();
  ASSERT_EQ(POLICYINFO_set_oid(b, "1.2.3.4"), 1);
  ASSERT_EQ(POLICYINFO_add_unotice(b, "One", V_ASN1_VISIBLESTRING, "7", nullptr, 0), 1);
  // An unknown qualifier, kept as any value.
  POLICYQUALINFO* q = POLICYQUALINFO_new();
  // The qualifier is built by hand. For an identifier that is neither CPS nor user notice the
  // content lives in d.other, so that member must be the one filled before encoding. The argument
  // 1 restricts the lookup to dotted numbers.
  q->pqualid = OBJ_txt2obj("1.3.6.1.5.5.7.2.9", 1);
  q->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(q->d.other, V_ASN1_NULL, nullptr);
  ASSERT_TRUE(stack_push(b->qualifiers, q));
  ASSERT_EQ(POLICYINFO_push(pols.get(), &b), 1);
  MemBio m;
  ASSERT_EQ(i2r_certpol(&v3_cpols, pols.get(), m.b, 4), 1);
  // With an indent of 4, policies start at column 4, their known qualifiers at 6 and the parts of
  // a notice at 8. The label is Number for a single number and Numbers for several. The unknown
  // qualifier is printed by its identifier, at 8.
  EXPECT_EQ(m.text(),
            "    [1]\n"
            "    Policy: 1.2.643.100.113.1\n"
            "      CPS: http://cps.example.org/\n"
            "      User Notice:\n"
            "        Organization: Vorna Org\n"
            "        Numbers: 1, 2, 30\n"
            "        Explicit Text: Notice\n"
            "    [2]\n"
            "    Policy: 1.2.3.4\n"
            "      User Notice:\n"
            "        Organization: One\n"
            "        Number: 7\n"
            "        Unknown Qualifier: 1.3.6.1.5.5.7.2.9\n");
  const Bytes der = der_of(pols.get(), i2d_CERTIFICATEPOLICIES);
  PolsPtr back(decode(d2i_CERTIFICATEPOLICIES, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(der_of(back.get(), i2d_CERTIFICATEPOLICIES), der);
  EXPECT_EQ(stack_value(stack_value(back.get(), 1)->qualifiers, 1)->d.other->type, V_ASN1_NULL);
}

TEST(V3Pmaps, SetterTextAndErrors) {
  MapsPtr maps(POLICY_MAPPINGS_new());
  ASSERT_EQ(POLICY_MAPPINGS_add(maps.get(), "1.2.643.100.113.1", "1.2.643.100.113.2"), 1);
  const Bytes one = der_of(maps.get(), i2d_POLICY_MAPPINGS);
  // Each identifier takes eight bytes, so the pair is 16 long, 10 in hexadecimal, and the list
  // around it is 18, or 12.
  EXPECT_EQ(hex(one), "3012301006062a850364710106062a8503647102");
  MemBio m;
  ASSERT_EQ(i2r_polmaps(&v3_policy_mappings, maps.get(), m.b, 2), 1);
  EXPECT_EQ(m.text(), "  Issuer Domain Policy:  1.2.643.100.113.1\n  Subject Domain Policy: 1.2.643.100.113.2\n");
  ASSERT_EQ(POLICY_MAPPINGS_add(maps.get(), "1.2.3", "1.2.4"), 1);
  MemBio m2;
  // The [n] headings appear only once there is more than one mapping; the single mapping above
  // printed without one.
  i2r_polmaps(&v3_policy_mappings, maps.get(), m2.b, 0);
  EXPECT_EQ(m2.text().substr(0, 4), "[1]\n");
  EXPECT_NE(m2.text().find("[2]\nIssuer Domain Policy:  1.2.3\nSubject Domain Policy: 1.2.4\n"), std::string::npos);
  // The first identifier is good, but the bad second one refuses the whole pair, so the count
  // stays at 2.
  EXPECT_EQ(POLICY_MAPPINGS_add(maps.get(), "1.2.3", "not an object"), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_POLICY_MAPPINGS_ADD, X509V3_R_BAD_OBJECT},
                                        {ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER}}));
  EXPECT_EQ(stack_num(maps.get()), 2);
}

// ---- The configuration reader ----

TEST(V3CpolsConf, EngineTextAndIa5orgOrder) {
  SectionTable t(engine_sections());
  // ia5org is a switch, not a policy, so three elements give two policies. It makes the
  // organization an IA5String, tag 16 in the bytes below, and leaves the explicit text a
  // VisibleString, tag 1a.
  PolsPtr pols(r2i_certpol(&v3_cpols, &t.ctx, "ia5org, 1.2.643.100.113.1, @pol"));
  ASSERT_NE(pols, nullptr);
  ASSERT_EQ(stack_num(pols.get()), 2);
  // The engine's bytes for the same text (tests/data/v3_bcons/ee.der).
  EXPECT_EQ(hex(der_of(pols.get(), i2d_CERTIFICATEPOLICIES)),
            "3072300806062a8503647101306606062a8503647102305c302306082b060105050702011617687474703a2f2f6370732e657861"
            "6d706c652e6f72672f303506082b06010505070202302930161609566f726e61204f726730090201010201020201031a0f457870"
            "6c69636974206e6f74696365");
  // The switch affects only the elements after it. Here @pol is read first, so its organization
  // stays a VisibleString. The notice is qualifier 1 because the CPS address comes before it.
  PolsPtr later(r2i_certpol(&v3_cpols, &t.ctx, "@pol, ia5org"));
  ASSERT_NE(later, nullptr);
  USERNOTICE* un = notice_of(stack_value(later.get(), 0), 1);
  EXPECT_EQ(un->noticeref->organization->type, V_ASN1_VISIBLESTRING);
  EXPECT_EQ(un->exptext->type, V_ASN1_VISIBLESTRING);
  // The toolkit's own callers have no configuration: a section fails.
  X509V3_CTX bare{};
  EXPECT_EQ(r2i_certpol(&v3_cpols, &bare, "@pol"), nullptr);
  EXPECT_EQ(r2i_certpol(&v3_cpols, nullptr, "@pol"), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>(2, Code{ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_SECTION})));
}

struct ConfCase {
  const char* label;
  const char* text;
  int func, reason;
  const char* data;
};

class V3CpolsConfErrors : public ::testing::TestWithParam<ConfCase> {};

TEST_P(V3CpolsConfErrors, NamedEntryAndData) {
  const auto& c = GetParam();
  // All sections are built for each case and the text under test picks one. The n_ sections are
  // notices, reached only through the userNotice value of a policy section.
  SectionTable t({{"nopid", {{"CPS", "http://x/"}}},
                  {"badpid", {{"policyIdentifier", "bogus"}}},
                  {"badopt", {{"policyIdentifier", "1.2.3"}, {"colour", "red"}}},
                  {"bare", {{"policyIdentifier", "1.2.3"}, {"userNotice", "notice"}}},
                  {"gone", {{"policyIdentifier", "1.2.3"}, {"userNotice.2", "@nothere"}}},
                  {"nos", {{"policyIdentifier", "1.2.3"}, {"userNotice", "@n_empty"}}},
                  {"nos2", {{"policyIdentifier", "1.2.3"}, {"userNotice", "@n_bad"}}},
                  {"nopt", {{"policyIdentifier", "1.2.3"}, {"userNotice", "@n_opt"}}},
                  {"half", {{"policyIdentifier", "1.2.3"}, {"userNotice", "@n_half"}}},
                  {"n_empty", {{"organization", "O"}, {"noticeNumbers", ""}}},
                  {"n_bad", {{"organization", "O"}, {"noticeNumbers", "1, x2"}}},
                  {"n_opt", {{"colour", "red"}}},
                  {"n_half", {{"organization", "O"}}}});
  EXPECT_EQ(r2i_certpol(&v3_cpols, &t.ctx, c.text), nullptr);
  auto e = entries();
  // Exactly one entry is allowed: a failure inside a notice must not be reported again by the
  // policy or list reader around it.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lib, ERR_LIB_X509V3);
  EXPECT_EQ(e[0].func, c.func);
  EXPECT_EQ(e[0].reason, c.reason);
  EXPECT_EQ(e[0].data, c.data);
}

// The section in the data is the one holding the bad pair, so it is n_bad for a bad number and
// empty for an element of the list itself. The name userNotice.2 gets as far as looking for its
// section, so the suffix is accepted. For "1, x2" the data repeats the whole text, not just x2.
// The two cases about something absent have no pair to name, and their data is empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, V3CpolsConfErrors,
    ::testing::Values(
        ConfCase{"ElementWithValue", "1.2.3:x", 110, 123, "section:,name:1.2.3,value:x"},
        ConfCase{"MissingSection", "1.2.3, @missing", 110, 124, "section:,name:@missing,value:"},
        ConfCase{"UnknownObject", "no_such_policy", 110, 121, "section:,name:no_such_policy,value:"},
        ConfCase{"NameWithoutIdentifier", "AES-192-CFB1", 110, 121, "section:,name:AES-192-CFB1,value:"},
        ConfCase{"NoPolicyIdentifier", "@nopid", 109, 131, ""},
        ConfCase{"BadPolicyIdentifier", "@badpid", 109, 121, "section:badpid,name:policyIdentifier,value:bogus"},
        ConfCase{"PolicyOption", "@badopt", 109, 122, "section:badopt,name:colour,value:red"},
        ConfCase{"NoticeNotSection", "@bare", 109, 107, "section:bare,name:userNotice,value:notice"},
        ConfCase{"NoticeSectionMissing", "@gone", 109, 124, "section:gone,name:userNotice.2,value:@nothere"},
        ConfCase{"EmptyNumbers", "@nos", 107, 120, "section:n_empty,name:noticeNumbers,value:"},
        ConfCase{"BadNumber", "@nos2", 108, 119, "section:n_bad,name:noticeNumbers,value:1, x2"},
        ConfCase{"NoticeOption", "@nopt", 107, 122, "section:n_opt,name:colour,value:red"},
        ConfCase{"OrganizationOnly", "@half", 107, 127, ""}),
    [](const auto& i) { return std::string(i.param.label); });

// ---- Hostile input ----

struct BadCase {
  const char* label;
  const char* der;
  // Both the wanted function of the outermost entry and the choice of decoder. A code without a
  // branch in the test goes to the POLICYINFO reader.
  int func;
};

class V3CpolsHostile : public ::testing::TestWithParam<BadCase> {};

TEST_P(V3CpolsHostile, Refused) {
  const auto& c = GetParam();
  const Bytes b = unhex(c.der);
  const unsigned char* p = b.data();
  const long n = static_cast<long>(b.size());
  void* v = nullptr;
  switch (c.func) {
    case ASN1_F_D2I_POLICY_CONSTRAINTS: v = d2i_POLICY_CONSTRAINTS(nullptr, &p, n); break;
    case ASN1_F_D2I_POLICY_MAPPING: v = d2i_POLICY_MAPPING(nullptr, &p, n); break;
    case ASN1_F_D2I_USERNOTICE: v = d2i_USERNOTICE(nullptr, &p, n); break;
    default: v = d2i_POLICYINFO(nullptr, &p, n); break;
  }
  EXPECT_EQ(v, nullptr);
  auto e = entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().lib, ERR_LIB_ASN1);
  EXPECT_EQ(e.back().func, c.func);
  EXPECT_NE(e.back().data.find(" offset="), std::string::npos);
}

// CutNoticeReference promises ten bytes and has eight; PolicyQualifierCut promises 13 and has 12.
// ConstraintsOverlong claims five content bytes with one left. ConstraintsConstructedTag wraps an
// INTEGER in a0 where the plain tag 80 is wanted, and ConstraintsWrongTag uses 82, past the two
// known fields. CpsNotIa5 carries a UTF8String, tag 0c. NestedWhereObject opens with another
// sequence where the policy identifier belongs.
INSTANTIATE_TEST_SUITE_P(
    Inputs, V3CpolsHostile,
    ::testing::Values(BadCase{"CutNoticeReference", "300a3008160156300302", ASN1_F_D2I_USERNOTICE},
                      BadCase{"NoticeNumbersNotIntegers", "300a30081601563003040101", ASN1_F_D2I_USERNOTICE},
                      BadCase{"OrganizationPrintable", "300730051301563000", ASN1_F_D2I_USERNOTICE},
                      BadCase{"TextAfterTextRefused", "30061a01411a0142", ASN1_F_D2I_USERNOTICE},
                      BadCase{"ConstraintsWrongTag", "3003820100", ASN1_F_D2I_POLICY_CONSTRAINTS},
                      BadCase{"ConstraintsConstructedTag", "3005a003020100", ASN1_F_D2I_POLICY_CONSTRAINTS},
                      BadCase{"ConstraintsOverlong", "3003800500", ASN1_F_D2I_POLICY_CONSTRAINTS},
                      BadCase{"MappingOneObject", "30050603551d20", ASN1_F_D2I_POLICY_MAPPING},
                      BadCase{"PolicyQualifierCut", "300d06062a850364710130033001", ASN1_F_D2I_POLICYINFO},
                      BadCase{"CpsNotIa5", "301806062a8503647101300e300c06082b060105050702010c00",
                              ASN1_F_D2I_POLICYINFO},
                      BadCase{"NestedWhereObject",
                              "3040303e303c303a30383036303430323030302e302c302a30283026302430223020301e301c301a3018"
                              "30163014301230103000",
                              ASN1_F_D2I_POLICYINFO}),
    [](const auto& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace vorna::test
