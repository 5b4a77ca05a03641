// The registration attribute record and the CP1251 UTF8String setter.
#include <gtest/gtest.h>

#include <string>

#include "certservices/cmp_attribute.hpp"
#include "certservices/crmf_asn1.hpp"
#include "core/obj.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using AttrPtr = test::Ptr<CMP_ATTRIBUTE, CMP_ATTRIBUTE_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;

// Encodes in two passes: the first, without a buffer, returns the length, and the second writes.
// That write moves p past the end, so the result is taken from out.
std::string oid_der(int nid) {
  const ASN1_OBJECT* o = OBJ_nid2obj(nid);
  const int n = i2d_ASN1_OBJECT(o, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_ASN1_OBJECT(o, &p);
  return test::hex(out.data(), out.size());
}

TEST(CmpAttribute, SetGetReadBack) {
  for (int nid : {259, 260}) {
    AttrPtr a(CMP_ATTRIBUTE_new());
    ASSERT_EQ(CMP_ATTRIBUTE_set(a.get(), nid, "abc", 0), 1);
    BufPtr der(CMP_ATTRIBUTE_get(a.get()));
    ASSERT_NE(der, nullptr);
    // Type and then value: 04 03 616263 is an OCTET STRING of three bytes, "abc". The outer length
    // is the number of hex digits halved, and one byte holds it because the content is short.
    const std::string body = oid_der(nid) + "0403616263";
    EXPECT_EQ(test::hex(der->data, static_cast<size_t>(der->length)),
              "30" + test::hex(std::string(1, static_cast<char>(body.size() / 2)).data(), 1) + body);
    AttrPtr back(CMP_ATTRIBUTE_read(der->data, der->length));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->nid, nid);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->value->data), 3), "abc");
  }
}

TEST(CmpAttribute, OtherTypesAndValuesAreRefused) {
  AttrPtr a(CMP_ATTRIBUTE_new());
  test::codes();
  EXPECT_EQ(CMP_ATTRIBUTE_set(a.get(), 235, "x", 1), 0);
  EXPECT_EQ(test::codes(), std::vector<test::Code>{test::Code(66, CADB_F_CMP_ATTRIBUTE_SET, 12)});
  // The right type with a UTF8String value.
  const std::string body = oid_der(259) + "0c0161";
  // Same type and shape as an accepted record, but with tag 0c in place of 04, so the value's type
  // is the only ground for refusal.
  const test::Bytes der = test::unhex("30" + test::hex(std::string(1, static_cast<char>(body.size() / 2)).data(), 1) + body);
  EXPECT_EQ(CMP_ATTRIBUTE_read(der.data(), static_cast<int>(der.size())), nullptr);
  EXPECT_EQ(test::codes(), std::vector<test::Code>{test::Code(66, CADB_F_CMP_ATTRIBUTE_READ, 12)});
}

TEST(CmpAttribute, Utf8StringFromCp1251) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  // Three CP1251 bytes become six in UTF-8, two for each letter: cf gives d09f, f0 gives d180, e8
  // gives d0b8.
  ASSERT_EQ(ASN1_UTF8STRING_set(s, "\xcf\xf0\xe8", -1), 1);
  EXPECT_EQ(test::hex(::ASN1_STRING_get0_data(s), static_cast<size_t>(::ASN1_STRING_length(s))), "d09fd180d0b8");
  ::ASN1_STRING_free(s);
}

}  // namespace
}  // namespace vorna
