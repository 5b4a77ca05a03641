// Objects added at run time: their own process, so that the NIDs handed out
// start from the first free one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {

namespace {

std::string txt(const ASN1_OBJECT* o, int no_name) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, o, no_name);
  return buf;
}

int create_from(const char* text) {
  ::BIO* b = ::BIO_new_mem_buf(text, -1);
  int n = vorna::OBJ_create_objects(b);  // qualified: ADL also finds libcrypto's
  ::BIO_free(b);
  return n;
}

}  // namespace

TEST(ObjAdded, CreateLookUpAndCleanUp) {
  EXPECT_EQ(OBJ_create("1.3.6.1.4.1.99999.1", "vornaA", "vorna object A"), NUM_NID);
  EXPECT_EQ(OBJ_new_nid(5), NUM_NID + 1);
  EXPECT_EQ(OBJ_create("1.3.6.1.4.1.99999.2", "vornaB", nullptr), NUM_NID + 6);
  // An identifier libcrypto cannot encode: no NID taken, no entry anywhere.
  EXPECT_EQ(OBJ_create("1.3.x", "bad", "bad"), 0);
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(::ERR_peek_error(), 0UL);

  const int a = NUM_NID;
  const int b = NUM_NID + 6;
  ASN1_OBJECT* oa = OBJ_nid2obj(a);
  ASSERT_NE(oa, nullptr);
  EXPECT_EQ(oa->flags, 0);  // never released by ASN1_OBJECT_free
  EXPECT_STREQ(OBJ_nid2sn(a), "vornaA");
  EXPECT_STREQ(OBJ_nid2ln(a), "vorna object A");
  EXPECT_EQ(OBJ_nid2ln(b), nullptr);
  EXPECT_EQ(OBJ_sn2nid("vornaA"), a);
  EXPECT_EQ(OBJ_ln2nid("vorna object A"), a);
  EXPECT_EQ(OBJ_txt2nid("vornaB"), b);
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.99999.2"), b);
  EXPECT_EQ(OBJ_txt2obj("vorna object A", 0), oa);
  EXPECT_EQ(txt(oa, 0), "vorna object A");
  EXPECT_EQ(txt(OBJ_nid2obj(b), 0), "vornaB");
  ASN1_OBJECT_free(oa);
  EXPECT_STREQ(OBJ_nid2sn(a), "vornaA");

  // Unknown numbers beyond the table now push entries.
  EXPECT_EQ(OBJ_nid2obj(NUM_NID + 3), nullptr);
  expect_entry(8, 103, 101, "obj_dat", 292);
  EXPECT_EQ(OBJ_nid2sn(NUM_NID + 3), nullptr);
  expect_entry(8, 104, 101, "obj_dat", 324);
  EXPECT_EQ(OBJ_nid2ln(-5), nullptr);
  expect_entry(8, 102, 101, "obj_dat", 356);

  // A second object with the same identifier and short name takes over
  // those keys; the first keeps its NID and long name.
  const int c = OBJ_create("1.3.6.1.4.1.99999.1", "vornaA", "vorna object C");
  EXPECT_EQ(c, NUM_NID + 7);
  EXPECT_EQ(OBJ_sn2nid("vornaA"), c);
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.99999.1"), c);
  EXPECT_EQ(OBJ_ln2nid("vorna object A"), a);
  EXPECT_STREQ(OBJ_nid2sn(a), "vornaA");

  OBJ_cleanup();
  EXPECT_EQ(OBJ_nid2obj(a), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0UL);  // no added objects: no entry
  EXPECT_EQ(OBJ_sn2nid("vornaA"), 0);
  OBJ_cleanup();
}

TEST(ObjAdded, CreateObjectsFromLines) {
  const int first = OBJ_new_nid(0);
  EXPECT_EQ(create_from("1.3.6.1.4.1.99999.10 tenS ten long name\n"
                        "1.3.6.1.4.1.99999.11\n"
                        "1.3.6.1.4.1.99999.12   twelve\n"
                        "#comment stops the reading\n"
                        "1.3.6.1.4.1.99999.13 never\n"),
            3);
  EXPECT_STREQ(OBJ_nid2sn(first), "tenS");
  EXPECT_STREQ(OBJ_nid2ln(first), "ten long name");
  // No names carried over from an earlier line.
  EXPECT_EQ(OBJ_nid2sn(first + 1), nullptr);
  EXPECT_EQ(OBJ_nid2ln(first + 1), nullptr);
  EXPECT_EQ(txt(OBJ_nid2obj(first + 1), 0), "");  // registered, without names
  EXPECT_EQ(txt(OBJ_nid2obj(first + 1), 1), "1.3.6.1.4.1.99999.11");
  EXPECT_STREQ(OBJ_nid2sn(first + 2), "twelve");
  EXPECT_EQ(OBJ_nid2ln(first + 2), nullptr);
  EXPECT_EQ(OBJ_sn2nid("never"), 0);

  // A last line without a line end keeps its last character; a failing
  // identifier stops the reading.
  EXPECT_EQ(create_from("1.3.6.1.4.1.99999.14 tail"), 1);
  EXPECT_EQ(OBJ_sn2nid("tail"), first + 3);
  EXPECT_EQ(create_from("1.3.6.1.4.1.99999.15 ok\n9.9 bad\n1.3.6.1.4.1.99999.16 after\n"), 1);
  EXPECT_EQ(OBJ_sn2nid("after"), 0);
  EXPECT_EQ(create_from(""), 0);
  EXPECT_EQ(vorna::OBJ_create_objects(nullptr), 0);
  OBJ_cleanup();
}

}  // namespace vorna
