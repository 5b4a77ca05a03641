#include "core/obj.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

struct OidRow {
  int nid;
  const char* oid;
};
const OidRow kRows[] = {
#include "obj_rows.inc"
};

// The dotted text of a row, with the private arc filled in.
std::string dotted(const char* oid) {
  std::string s = oid;
  if (s.rfind("arc", 0) == 0) s = VORNA_PRIVATE_ARC + s.substr(3);
  return s;
}

// DER of a dotted text by libcrypto's own encoder.
std::vector<unsigned char> openssl_der(const std::string& text) {
  ::ASN1_OBJECT* o = ::OBJ_txt2obj(text.c_str(), 1);
  EXPECT_NE(o, nullptr) << text;
  if (o == nullptr) return {};
  int n = ::i2d_ASN1_OBJECT(o, nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  ::i2d_ASN1_OBJECT(o, &p);
  ::ASN1_OBJECT_free(o);
  return der;
}

std::string openssl_text(const std::string& text) {
  ::ASN1_OBJECT* o = ::OBJ_txt2obj(text.c_str(), 1);
  char buf[512];
  ::OBJ_obj2txt(buf, sizeof buf, o, 1);
  ::ASN1_OBJECT_free(o);
  return buf;
}

std::vector<unsigned char> der_of(const ASN1_OBJECT* o) {
  std::vector<unsigned char> der{0x06};
  size_t n = static_cast<size_t>(o->length);
  if (n < 128) {
    der.push_back(static_cast<unsigned char>(n));
  } else {
    der.push_back(0x81);
    der.push_back(static_cast<unsigned char>(n));
  }
  der.insert(der.end(), o->data, o->data + n);
  return der;
}

std::string txt(const ASN1_OBJECT* o, int no_name) {
  char buf[512];
  OBJ_obj2txt(buf, sizeof buf, o, no_name);
  return buf;
}

class ObjRegistry : public ::testing::Test {
 protected:
  void SetUp() override { CADB_clear_error(); }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0UL);
    CADB_clear_error();
  }
};

}  // namespace

// Every identifier of the table against libcrypto's encoder and text form.
TEST_F(ObjRegistry, IdentifiersMatchLibcrypto) {
  int rows = 0;
  for (const OidRow& r : kRows) {
    SCOPED_TRACE(r.nid);
    const ASN1_OBJECT* o = OBJ_nid2obj(r.nid);
    ASSERT_NE(o, nullptr);
    const std::string text = dotted(r.oid);
    EXPECT_EQ(der_of(o), openssl_der(text)) << text;
    EXPECT_EQ(txt(o, 1), openssl_text(text));
    EXPECT_EQ(o->flags, 0);
    // The same identifier made by libcrypto finds the entry (or the entry
    // that wins the shared identifier).
    ::ASN1_OBJECT* lo = ::OBJ_txt2obj(text.c_str(), 1);
    ASN1_OBJECT* back = OBJ_from_openssl(lo);
    int want = r.nid == NID_RUS_GAMMAR_CP ? NID_GOST_28147_89_ParamSetISO : r.nid == NID_RLE ? NID_ZLIB : r.nid;
    EXPECT_EQ(OBJ_obj2nid(back), want);
    ASN1_OBJECT_free(back);
    ::ASN1_OBJECT_free(lo);
    rows++;
  }
  EXPECT_EQ(rows, NUM_OBJ);
}

TEST_F(ObjRegistry, SharedKeysResolveAsListed) {
  EXPECT_EQ(OBJ_txt2nid("1.2.643.2.2.21"), NID_GOST_28147_89_ParamSetISO);
  EXPECT_EQ(OBJ_txt2nid("1.1.1.1.666"), NID_ZLIB);
  EXPECT_EQ(OBJ_sn2nid("GOST3410-12-256"), 388);
  EXPECT_EQ(OBJ_sn2nid("GOST3410-12-512"), 395);
  EXPECT_EQ(OBJ_ln2nid("S/MIME Capabilities"), NID_SMIME_CAPS);
  // The entry's own NID field wins over the identifier.
  EXPECT_EQ(OBJ_obj2nid(OBJ_nid2obj(NID_RUS_GAMMAR_CP)), NID_RUS_GAMMAR_CP);
}

// Each name of an index finds its entry; the names left out find nothing.
TEST_F(ObjRegistry, NameIndexesFindTheirEntries) {
  int sn_found = 0, ln_found = 0;
  for (int n = 1; n < NUM_NID; n++) {
    const char* sn = OBJ_nid2sn(n);
    const char* ln = OBJ_nid2ln(n);
    ERR_clear_error();  // empty slots
    if (sn != nullptr && OBJ_sn2nid(sn) == n) sn_found++;
    if (ln != nullptr && OBJ_ln2nid(ln) == n) ln_found++;
  }
  // Every index entry but UNDEF and the entries that lose a shared name.
  EXPECT_EQ(sn_found, NUM_SN - 1 - 2);
  EXPECT_EQ(ln_found, NUM_LN - 1 - 1);
  EXPECT_EQ(OBJ_ln2nid("Authority Key Identifier"), NID_authorityKeyIdentifier);
  EXPECT_EQ(OBJ_ln2nid("Hold Instruction"), NID_holdInstruction);
  EXPECT_EQ(OBJ_ln2nid("Microsoft"), NID_Microsoft);
  EXPECT_EQ(OBJ_sn2nid("rsadsi"), 0);
  EXPECT_EQ(OBJ_ln2nid("rsadsi"), NID_rsadsi);
  EXPECT_EQ(OBJ_txt2nid("rsadsi"), NID_rsadsi);
  EXPECT_EQ(OBJ_sn2nid("id-ce"), NID_id_ce);
  EXPECT_EQ(OBJ_ln2nid("id-ce"), 0);
  EXPECT_EQ(OBJ_sn2nid("no such name"), 0);
  EXPECT_EQ(OBJ_sn2nid(nullptr), 0);
}

TEST_F(ObjRegistry, NidLookups) {
  EXPECT_STREQ(OBJ_nid2sn(0), "UNDEF");
  EXPECT_STREQ(OBJ_nid2ln(0), "undefined");
  EXPECT_STREQ(OBJ_nid2sn(NID_CN), "CN");
  EXPECT_STREQ(OBJ_nid2ln(NID_id_tc26_gost3410_12_256), "id-tc26-gost3410-12-256");
  // An entry without names, and one with neither names nor identifier.
  EXPECT_EQ(OBJ_nid2sn(NID_id_tc26), nullptr);
  EXPECT_NE(OBJ_nid2obj(NID_id_tc26), nullptr);
  EXPECT_EQ(OBJ_nid2obj(NID_TC26_sbox_A)->length, 0);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  // Empty slots.
  EXPECT_EQ(OBJ_nid2sn(118), nullptr);
  expect_entry(8, 104, 101, "obj_dat", 307);
  EXPECT_EQ(OBJ_nid2obj(363), nullptr);
  expect_entry(8, 103, 101, "obj_dat", 275);
  EXPECT_EQ(OBJ_nid2ln(374), nullptr);
  expect_entry(8, 102, 101, "obj_dat", 339);
  // Numbers outside the table with nothing added: no entry.
  EXPECT_EQ(OBJ_nid2obj(NUM_NID), nullptr);
  EXPECT_EQ(OBJ_nid2sn(-1), nullptr);
  EXPECT_EQ(OBJ_nid2ln(100000), nullptr);
}

TEST_F(ObjRegistry, TextForms) {
  const ASN1_OBJECT* cn = OBJ_nid2obj(NID_CN);
  char buf[64];
  EXPECT_EQ(OBJ_obj2txt(buf, sizeof buf, cn, 1), 7);
  EXPECT_STREQ(buf, "2.5.4.3");
  EXPECT_EQ(OBJ_obj2txt(buf, sizeof buf, cn, 0), 10);
  EXPECT_STREQ(buf, "commonName");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(OBJ_obj2txt(buf, 4, cn, 1), 7);
  EXPECT_STREQ(buf, "2.5");
  EXPECT_EQ(OBJ_obj2txt(buf, 4, cn, 0), 10);
  EXPECT_STREQ(buf, "com");
  buf[0] = 'x';
  EXPECT_EQ(OBJ_obj2txt(buf, 0, cn, 1), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(OBJ_obj2txt(buf, sizeof buf, nullptr, 0), 0);
  EXPECT_STREQ(buf, "");
  // An entry with an identifier but no names writes an empty text.
  EXPECT_EQ(OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(NID_id_tc26), 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(txt(OBJ_nid2obj(NID_id_tc26), 1), "1.2.643.7.1");
  // A short name stands in for a missing long name of an added object's
  // kind; the registry's own entries all have both.
  EXPECT_EQ(txt(OBJ_nid2obj(NID_RSA), 0), "rsa");
}

// Unregistered identifiers, large arcs and malformed texts.
TEST_F(ObjRegistry, DottedTextsAgainstLibcrypto) {
  const char* texts[] = {
      "1.2.3.4",
      "0.39",
      "2.999.1",
      "2.25.190229815298373473702712426458593542163.1.5",
      "1.3.18446744073709551615.18446744073709551616",
      "2.100000000000000000000000000.7",
      "1.2.840.113549.1.1.5",  // registered: with no_name the registry is skipped
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    ASN1_OBJECT* o = OBJ_txt2obj(t, 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->nid, 0);
    EXPECT_EQ(o->sn, nullptr);
    EXPECT_EQ(der_of(o), openssl_der(t));
    EXPECT_EQ(txt(o, 1), openssl_text(t));
    ASN1_OBJECT_free(o);
  }
  EXPECT_EQ(OBJ_txt2obj("commonName", 0), OBJ_nid2obj(NID_CN));
  EXPECT_EQ(OBJ_txt2obj("CN", 0), OBJ_nid2obj(NID_CN));
  EXPECT_EQ(OBJ_txt2obj("commonName", 1), nullptr);
  for (const char* bad : {"", "1", "3.1", "1.40", "1.2.a", ".1.2"}) {
    EXPECT_EQ(OBJ_txt2obj(bad, 1), nullptr) << bad;
    EXPECT_EQ(OBJ_txt2nid(bad), 0) << bad;
  }
  EXPECT_EQ(OBJ_txt2obj(nullptr, 0), nullptr);
  // libcrypto's own queue is left as it was.
  EXPECT_EQ(::ERR_peek_error(), 0UL);
  // An unfinished last sub-identifier is dropped.
  const unsigned char cut[] = {0x55, 0x04, 0x83};
  ASN1_OBJECT o{nullptr, nullptr, 0, 3, cut, 0};
  EXPECT_EQ(txt(&o, 1), "2.5.4");
}

TEST_F(ObjRegistry, Bsearch) {
  const int v[] = {2, 3, 5, 7, 11, 13, 17};
  auto cmp = [](const void* k, const void* e) {
    return *static_cast<const int*>(k) - *static_cast<const int*>(e);
  };
  for (int i = 0; i < 7; i++) EXPECT_EQ(OBJ_bsearch(&v[i], v, 7, sizeof(int), cmp), &v[i]);
  for (int k : {1, 4, 18}) EXPECT_EQ(OBJ_bsearch(&k, v, 7, sizeof(int), cmp), nullptr);
  EXPECT_EQ(OBJ_bsearch(&v[0], v, 0, sizeof(int), cmp), nullptr);
}

TEST_F(ObjRegistry, LibcryptoObjectsGoByContent) {
  ::ASN1_OBJECT* lo = ::OBJ_txt2obj("1.2.643.2.2.19", 1);
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(OBJ_from_openssl(lo), OBJ_nid2obj(NID_ECR3410_CP));
  ::ASN1_OBJECT_free(lo);

  lo = ::OBJ_txt2obj("1.2.3.4.99", 1);
  ASN1_OBJECT* o = OBJ_from_openssl(lo);
  ::ASN1_OBJECT_free(lo);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->nid, 0);
  EXPECT_EQ(txt(o, 0), "1.2.3.4.99");

  ::ASN1_OBJECT* back = OBJ_to_openssl(o);
  char buf[64];
  ::OBJ_obj2txt(buf, sizeof buf, back, 1);
  EXPECT_STREQ(buf, "1.2.3.4.99");
  ::ASN1_OBJECT_free(back);
  ASN1_OBJECT_free(o);

  // An identifier of more than 127 content bytes.
  std::string big = "1.2";
  for (int i = 0; i < 40; i++) big += ".4294967295";
  o = OBJ_txt2obj(big.c_str(), 1);
  ASSERT_NE(o, nullptr);
  ASSERT_GT(o->length, 127);
  back = OBJ_to_openssl(o);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<int>(::OBJ_length(back)), o->length);
  EXPECT_EQ(std::memcmp(::OBJ_get0_data(back), o->data, static_cast<size_t>(o->length)), 0);
  ::ASN1_OBJECT_free(back);
  ASN1_OBJECT_free(o);
  EXPECT_EQ(OBJ_to_openssl(OBJ_nid2obj(NID_TC26_sbox_A)), nullptr);
}

}  // namespace vorna
