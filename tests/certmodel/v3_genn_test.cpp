// General names: the codec against the engine's SAN, text forms, the text
// constructors and hostile input.
#include <gtest/gtest.h>

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/charset.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

// The decoder must leave p exactly at the end of the copy, so unread trailing bytes fail the test
// even when a stack comes back. A failed decode returns null and skips that check, which is why
// callers test the result themselves. The caller owns the stack.
GENERAL_NAMES* decode_names(const Bytes& der) {
  HeapCopy c(der);
  const unsigned char* p = c.data();
  GENERAL_NAMES* g = d2i_GENERAL_NAMES(nullptr, &p, c.size());
  if (g != nullptr) {
    EXPECT_EQ(p, c.data() + c.size());
  }
  EXPECT_EQ(c.bytes(), der);  // the input is never written
  return g;
}

TEST(GeneralNames, EngineSanDecodesAndReencodes) {
  const Bytes der = v3_fixture("san.der");
  GensPtr g(decode_names(der));
  ASSERT_NE(g, nullptr);
  std::vector<int> types;
  for (int i = 0; i < stack_num(g.get()); ++i) types.push_back(stack_value(g.get(), i)->type);
  // Order matters as well as content. GEN_IPADD appears twice because the fixture holds two
  // addresses, and TextOfEngineSan shows that only the first has a readable text form.
  EXPECT_EQ(types, (std::vector<int>{GEN_EMAIL, GEN_DNS, GEN_URI, GEN_IPADD, GEN_IPADD, GEN_RID, GEN_DIRNAME,
                                     GEN_OTHERNAME}));
  EXPECT_EQ(der_of(g.get(), i2d_GENERAL_NAMES), der);
  // One by one, each element re-encodes to its own bytes.
  GensPtr copy(GENERAL_NAMES_new());
  // Duplicates are pushed, not the elements themselves: both stacks have an owning GensPtr, and a
  // shared element would be freed by each of them.
  for (int i = 0; i < stack_num(g.get()); ++i) stack_push(copy.get(), GENERAL_NAME_dup(stack_value(g.get(), i)));
  EXPECT_EQ(der_of(copy.get(), i2d_GENERAL_NAMES), der);
}

TEST(GeneralNames, TextOfEngineSan) {
  // The output character set outlives the test, so the old value is kept and put back at the end.
  // UTF-8 is set before any text is made because the DirName line goes through it.
  const int saved = X509_NAME_get_outsymset();
  X509_NAME_set_outsymset(SYMSET_UTF8);
  GensPtr g(decode_names(v3_fixture("san.der")));
  ASSERT_NE(g, nullptr);
  // The expected text is built with i2t_ASN1_OBJECT, so the comparison holds whether the object
  // prints as a name or as dotted numbers. The flag 1 makes OBJ_txt2obj accept the numeric form
  // only.
  char rid[256];
  ASN1_OBJECT* o = OBJ_txt2obj("1.2.643.100.111", 1);
  i2t_ASN1_OBJECT(rid, sizeof rid, o);
  ASN1_OBJECT_free(o);
  EXPECT_EQ(conf_lines(i2v_GENERAL_NAMES(nullptr, g.get(), nullptr)),
            (std::vector<std::string>{"email=user@example.org", "DNS=host.example.org",
                                      "URI=http://www.example.org/path", "IP Address=192.168.1.20",
                                      "IP Address=<invalid>", std::string("Registered ID=") + rid,
                                      "DirName=C=RU, O=Vorna Test, CN=Dir Name", "otherName=<unsupported>"}));
  X509_NAME_set_outsymset(saved);
}

TEST(GeneralNames, EmptyStackGivesEmptyList) {
  GensPtr g(GENERAL_NAMES_new());
  CONF_VALUES* l = i2v_GENERAL_NAMES(nullptr, g.get(), nullptr);
  // An empty stack is valid input, so the result is a list without entries. Null would be
  // indistinguishable from a failure.
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(conf_lines(l).empty());
}

// openssl's DER for the same configuration pairs (-addext subjectAltName=...).
TEST(GeneralNames, ConfigurationGivesOpensslBytes) {
  // The order of the pairs fixes the order of the names in the encoding, so rearranging them
  // breaks the match with the fixture.
  CONF_VALUES* l = conf_list({{"email", "a@example.org"},
                              {"DNS", "d.example.org"},
                              {"URI", "http://u.example.org/"},
                              {"RID", "1.2.3.4"},
                              {"IP", "10.0.0.1"}});
  GensPtr g(vorna::v2i_GENERAL_NAMES(nullptr, nullptr, l));
  // The list goes away before the names are encoded, so each name must hold its own copy of the
  // text it was made from.
  conf_free(l);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(hex(der_of(g.get(), i2d_GENERAL_NAMES)), hex(v3_fixture("san_cfg.der")));
}

TEST(GeneralNames, DirectoryNameIsExplicitA4) {
  Ptr<X509_NAME, X509_NAME_free> n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "x", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  // This kind takes an X509_NAME instead of a string. The name still belongs to n afterwards, so
  // the general name must not take over the pointer.
  GenPtr g(a2i_GENERAL_NAME(GEN_KIND_DIRNAME, n.get()));
  ASSERT_NE(g, nullptr);
  const Bytes der = der_of(g.get(), i2d_GENERAL_NAME);
  // Reading inwards: a4 0e is the explicit wrapper of 14 bytes, 30 0c the name, 31 0a its one RDN,
  // 30 08 the entry, then the commonName identifier 55 04 03 and the PrintableString "x". The
  // wrapper is explicit because a Name is a CHOICE, which cannot be tagged implicitly.
  EXPECT_EQ(hex(der), "a40e300c310a30080603550403130178");
  // The primitive byte 0x84 is refused.
  Bytes prim = der;
  // 0xa4 is the context class 0x80, the constructed bit 0x20 and tag number 4. Dropping the
  // constructed bit gives 0x84, which cannot wrap another element.
  prim[0] = 0x84;
  HeapCopy c(prim);
  const unsigned char* p = c.data();
  EXPECT_EQ(d2i_GENERAL_NAME(nullptr, &p, c.size()), nullptr);
  auto e = entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().lib, ERR_LIB_ASN1);
  EXPECT_EQ(e.back().func, ASN1_F_D2I_GENERAL_NAME);
  EXPECT_NE(e.back().data.find("address="), std::string::npos);
}

struct A2iCase {
  // Becomes the suffix of the test name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* label;
  int kind;
  const char* text;
  const char* der;  // expected encoding, or NULL for a failure
  // Read only when der is null; the successful rows carry 0.
  int reason;
};

class A2i : public ::testing::TestWithParam<A2iCase> {};

// A row with der must encode to those bytes and leave the error queue empty. A row without it must
// return null with exactly one entry, filed under the V2I function code although a2i_GENERAL_NAME
// is called directly.
TEST_P(A2i, Case) {
  const A2iCase& c = GetParam();
  GenPtr g(a2i_GENERAL_NAME(c.kind, c.text));
  if (c.der != nullptr) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(hex(der_of(g.get(), i2d_GENERAL_NAME)), c.der);
    EXPECT_TRUE(codes().empty());
    return;
  }
  EXPECT_EQ(g, nullptr);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].lib, ERR_LIB_X509V3);
  EXPECT_EQ(e[0].func, X509V3_F_V2I_GENERAL_NAME);
  EXPECT_EQ(e[0].reason, c.reason);
  // Only these two reasons quote the input. The condition also keeps the row with null text away
  // from the string concatenation, which needs a real C string.
  if (c.reason == X509V3_R_BAD_IP_ADDRESS || c.reason == X509V3_R_BAD_OBJECT) {
    EXPECT_EQ(e[0].data, std::string("value=") + c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, A2i,
    ::testing::Values(A2iCase{"email", GEN_KIND_EMAIL, "a@b", "8103614062", 0},
                      A2iCase{"dns", GEN_KIND_DNS, "h", "820168", 0},
                      A2iCase{"uri", GEN_KIND_URI, "u:", "8602753a", 0},
                      A2iCase{"ip", GEN_KIND_IP, "10.0.0.1", "87040a000001", 0},
                      A2iCase{"ip_mask", GEN_KIND_IP_MASK, "10.0.0.0/255.255.255.0", "87080a000000ffffff00", 0},
                      A2iCase{"rid_dotted", GEN_KIND_RID, "1.2.3.4", "88032a0304", 0},
                      A2iCase{"rid_name", GEN_KIND_RID, "commonName", "8803550403", 0},
                      A2iCase{"ip_part_256", GEN_KIND_IP, "10.0.0.256", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"ip_trailing_text", GEN_KIND_IP, "10.0.0.1junk", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"ip_with_mask_as_kind7", GEN_KIND_IP, "1.2.3.4/8", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"ip_short", GEN_KIND_IP, "1.2.3", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"ip_sign", GEN_KIND_IP, "+1.2.3.4", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"mask_short", GEN_KIND_IP_MASK, "10.0.0.0/255.255", nullptr, X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"mask_trailing", GEN_KIND_IP_MASK, "10.0.0.0/255.0.0.0x", nullptr,
                              X509V3_R_BAD_IP_ADDRESS},
                      A2iCase{"rid_bad", GEN_KIND_RID, "no such object", nullptr, X509V3_R_BAD_OBJECT},
                      A2iCase{"kind0", 0, "x", nullptr, X509V3_R_UNSUPPORTED_OPTION},
                      A2iCase{"kind3", 3, "x", nullptr, X509V3_R_UNSUPPORTED_OPTION},
                      A2iCase{"kind5", 5, "x", nullptr, X509V3_R_UNSUPPORTED_OPTION},
                      A2iCase{"kind10", 10, "x", nullptr, X509V3_R_UNSUPPORTED_OPTION},
                      A2iCase{"null", GEN_KIND_EMAIL, nullptr, nullptr, X509V3_R_MISSING_VALUE}),
    [](const ::testing::TestParamInfo<A2iCase>& i) { return std::string(i.param.label); });

TEST(GeneralNames, ConfigurationNames) {
  ::CONF_VALUE cv{};
  // A dot and suffix after the name are accepted, so "email.1" counts as email, while "emails"
  // below does not: a matching prefix alone is not enough. The casts only satisfy the field types;
  // cv is never freed, so the literals are not either.
  cv.name = const_cast<char*>("email.1");
  cv.value = const_cast<char*>("x@y");
  GenPtr g(vorna::v2i_GENERAL_NAME(nullptr, nullptr, &cv));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, GEN_EMAIL);
  cv.name = const_cast<char*>("emails");
  EXPECT_EQ(vorna::v2i_GENERAL_NAME(nullptr, nullptr, &cv), nullptr);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reason, X509V3_R_UNSUPPORTED_OPTION);
  EXPECT_EQ(e[0].data, "name=emails");
  // IP is an accepted name, so the null value is the only thing wrong here.
  cv.name = const_cast<char*>("IP");
  cv.value = nullptr;
  EXPECT_EQ(vorna::v2i_GENERAL_NAME(nullptr, nullptr, &cv), nullptr);
  // The exact match works because reading the entries above also emptied the queue; a leftover
  // would show up as a second element.
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAME, X509V3_R_MISSING_VALUE}}));
  // A failing pair fails the whole list.
  CONF_VALUES* l = conf_list({{"DNS", "a"}, {"IP", "1.2.3.4.5"}});
  EXPECT_EQ(vorna::v2i_GENERAL_NAMES(nullptr, nullptr, l), nullptr);
  conf_free(l);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAME, X509V3_R_BAD_IP_ADDRESS}}));
}

// The length byte 0x10 announces 16 bytes, an IPv6 address. Decoding accepts it, and only the text
// form marks it as invalid.
TEST(GeneralNames, IpOfSixteenBytesIsInvalidText) {
  const Bytes der = unhex("8710 20010db8000000000000000000000001");
  HeapCopy c(der);
  const unsigned char* p = c.data();
  GenPtr g(d2i_GENERAL_NAME(nullptr, &p, c.size()));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(conf_lines(i2v_GENERAL_NAME(nullptr, g.get(), nullptr)),
            (std::vector<std::string>{"IP Address=<invalid>"}));
}

struct BadCase {
  const char* label;
  const char* der;
  int reason;  // of the last entry (library 13, function 230), 0: any
};

class GeneralNameHostile : public ::testing::TestWithParam<BadCase> {};

// A failed decode must leave the caller's pointer at the start and the input unchanged. The last
// queue entry must come from the general name decoder itself, whatever inner decoders reported
// before it.
TEST_P(GeneralNameHostile, FailsWithNamedEntry) {
  const Bytes der = unhex(GetParam().der);
  HeapCopy c(der);
  const unsigned char* p = c.data();
  EXPECT_EQ(d2i_GENERAL_NAME(nullptr, &p, c.size()), nullptr);
  EXPECT_EQ(p, c.data());
  EXPECT_EQ(c.bytes(), der);
  auto e = codes();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(std::get<0>(e.back()), ERR_LIB_ASN1);
  EXPECT_EQ(std::get<1>(e.back()), ASN1_F_D2I_GENERAL_NAME);
  if (GetParam().reason != 0) {
    EXPECT_EQ(std::get<2>(e.back()), GetParam().reason);
  }
}

// Most rows break one rule each. 89 is a context tag past the last choice, 8, and 16 belongs to
// the universal class. 8105 announces five bytes where one follows, and a1 sets the constructed
// bit on a string. a404 wraps a complete two-byte name and then two bytes too many, while a480
// opens an indefinite length that is never closed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, GeneralNameHostile,
    ::testing::Values(BadCase{"bad_tag_89", "890100", ASN1_R_BAD_TAG}, BadCase{"universal_tag", "160161", ASN1_R_BAD_TAG},
                      BadCase{"high_tag", "9f2001 00", ASN1_R_BAD_TAG},
                      BadCase{"email_overlong", "810561", 0}, BadCase{"email_constructed", "a1030401 61", 0},
                      BadCase{"dir_primitive", "8402 3000", 0}, BadCase{"dir_indefinite_no_eoc", "a480 3000", ASN1_R_MISSING_ASN1_EOS},
                      BadCase{"dir_trailing", "a404 3000 0500", ASN1_R_ASN1_LENGTH_MISMATCH},
                      BadCase{"rid_empty", "8800", 0}, BadCase{"other_truncated", "a005 0603 2a03", 0},
                      BadCase{"empty_input", "-", 0},
                      BadCase{"other_too_deep",
                              "a080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 "
                              "3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 3080 0000",
                              0}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.label); });

// Every cut of the engine's SAN fails cleanly.
TEST(GeneralNames, TruncatedEngineSanFails) {
  const Bytes der = v3_fixture("san.der");
  // Starts at the empty input and stops one byte short of the full encoding, which would decode.
  // The copy is made anew for each n, and codes() empties the queue, so each cut has to report its
  // own error.
  for (size_t n = 0; n < der.size(); ++n) {
    HeapCopy c(Bytes(der.begin(), der.begin() + static_cast<long>(n)));
    const unsigned char* p = c.data();
    EXPECT_EQ(d2i_GENERAL_NAMES(nullptr, &p, c.size()), nullptr) << n;
    EXPECT_FALSE(codes().empty()) << n;
  }
}

TEST(GeneralNames, DirectoryNameIndefiniteForm) {
  const Bytes der = unhex("a480 300c310a30080603550403130178 0000");
  HeapCopy c(der);
  const unsigned char* p = c.data();
  GenPtr g(d2i_GENERAL_NAME(nullptr, &p, c.size()));
  ASSERT_NE(g, nullptr);
  // The pointer must also pass the two closing zero bytes, which belong to the indefinite form.
  EXPECT_EQ(p, c.data() + c.size());
  // Encoding does not remember the input form: a480 ... 0000 comes back with the definite length
  // 0e, the same bytes as in DirectoryNameIsExplicitA4.
  EXPECT_EQ(hex(der_of(g.get(), i2d_GENERAL_NAME)), "a40e300c310a30080603550403130178");
}

}  // namespace
}  // namespace vorna::test
