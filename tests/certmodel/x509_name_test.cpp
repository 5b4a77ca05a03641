// Distinguished names: the cached DER, the codecs against names that the
// openssl command made, RDN numbering, the getters and the entry builders.
#include "certmodel/x509_name.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certmodel/x509_name_text.hpp"
#include "core/err.hpp"
#include "tests/certmodel/name_util.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::EntryPtr;
using test::HeapCopy;
using test::NamePtr;
using test::hex;
using test::unhex;

// Each row pairs a stored name with what decoding must yield: the entry count and one RDN number
// per entry. Equal neighbouring numbers mean a multi-valued RDN, so {0, 0, 1, 2, 3} is five
// entries in four RDNs.
struct FixtureCase {
  const char* file;
  int entries;
  std::vector<int> sets;
  bool der;  // DER-conformant: libcrypto writes it back unchanged
};

const FixtureCase kFixtures[] = {
    {"subject_utf8.der", 7, {0, 1, 2, 3, 4, 5, 6}, true},
    {"subject_bmp.der", 7, {0, 1, 2, 3, 4, 5, 6}, true},
    {"subject_multi.der", 5, {0, 0, 1, 2, 3}, true},
    {"postal.der", 2, {0, 1}, true},
    {"nonder.der", 2, {0, 0}, false},
};

// Runs the same round trip over every row of kFixtures. The rows differ in string types, RDN
// grouping and SET order, so a change in the codec shows up under the name of the file it affects.
class NameFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(NameFixture, ReencodesByteForByte) {
  const FixtureCase& c = GetParam();
  const Bytes der = test::fixture(c.file);
  ASSERT_FALSE(der.empty());
  HeapCopy buf(der);
  const unsigned char* p = buf.data();
  NamePtr n(d2i_X509_NAME(nullptr, &p, buf.size()));
  ASSERT_NE(n, nullptr);
  // The decoder must move p past exactly the bytes it used, which here is the whole file.
  EXPECT_EQ(p - buf.data(), buf.size());
  // A freshly decoded name counts as unmodified, so the encoding below can come from the bytes
  // kept at decoding. Setting the flag by hand further down forces the other path, a rebuild from
  // the entries.
  EXPECT_EQ(n->modified, 0);
  EXPECT_EQ(X509_NAME_entry_count(n.get()), c.entries);
  EXPECT_EQ(test::sets(n.get()), c.sets);
  EXPECT_EQ(test::name_der(n.get()), der);
  // Rebuilt from the entries (no sorting), the bytes are the same again.
  n->modified = 1;
  // For nonder.der this equality holds only if the rebuild writes the entries of an RDN in stack
  // order. Sorting the SET OF, as DER asks, would change the bytes and break anything signed over
  // them.
  EXPECT_EQ(test::name_der(n.get()), der);
  NamePtr copy(X509_NAME_dup(n.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(test::name_der(copy.get()), der);
  // libcrypto, which also keeps the bytes it read, gives them back alike.
  EXPECT_EQ(test::openssl_name_reencode(der), der);
  // Not DER (an unsorted SET OF) only where the fixture says so.
  if (!c.der) {
    ::X509_NAME* ln = ::X509_NAME_new();
    // Builds the same name in libcrypto. Location -1 appends; set 0 opens an RDN for the first
    // entry and set -1 puts each later one into the RDN before it, so all entries share one RDN as
    // in the fixture's {0, 0}.
    for (int i = 0; i < X509_NAME_entry_count(n.get()); ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(n.get(), i);
      ::ASN1_OBJECT* o = OBJ_to_openssl(e->object);
      ::X509_NAME_add_entry_by_OBJ(ln, o, e->value->type, e->value->data, e->value->length, -1, i == 0 ? 0 : -1);
      ::ASN1_OBJECT_free(o);
    }
    // A null output pointer makes libcrypto allocate the buffer, which is why it goes back through
    // OPENSSL_free.
    unsigned char* out = nullptr;
    const int len = ::i2d_X509_NAME(ln, &out);
    EXPECT_NE(Bytes(out, out + len), der);  // libcrypto's own build sorts the SET
    ::OPENSSL_free(out);
    ::X509_NAME_free(ln);
  }
}

// Test names may hold only letters, digits and underscores, so the file name is cut at its dot:
// "postal.der" runs as "postal".
INSTANTIATE_TEST_SUITE_P(Files, NameFixture, ::testing::ValuesIn(kFixtures), [](const auto& i) {
  std::string s = i.param.file;
  return s.substr(0, s.find('.'));
});

TEST(X509Name, RussianAttributesAreNumericStrings) {
  NamePtr n(test::decode_name(test::fixture("subject_utf8.der")));
  ASSERT_NE(n, nullptr);
  const struct {
    int nid;
    const char* text;
  } kWant[] = {{NID_INN, "007712345678"}, {NID_OGRN, "1027700132195"}, {NID_SNILS, "12345678901"}};
  // A start position of -1 begins the search at entry 0. The returned length leaves out the
  // terminating NUL, hence the comparison with strlen.
  for (const auto& w : kWant) {
    const int i = X509_NAME_get_index_by_NID(n.get(), w.nid, -1);
    ASSERT_GE(i, 0);
    EXPECT_EQ(X509_NAME_get_entry(n.get(), i)->value->type, V_ASN1_NUMERICSTRING);
    char buf[32];
    EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), w.nid, buf, sizeof buf), static_cast<int>(std::strlen(w.text)));
    EXPECT_STREQ(buf, w.text);
  }
  // The start position itself is excluded from the search. Continuing from the one INN entry
  // therefore finds nothing and gives -1; a loop over repeated attributes relies on this to move
  // on.
  EXPECT_EQ(X509_NAME_get_index_by_NID(n.get(), NID_INN, X509_NAME_get_index_by_NID(n.get(), NID_INN, -1)), -1);
}

TEST(X509Name, EmptyName) {
  NamePtr n(X509_NAME_new());
  // An empty name is still a SEQUENCE, tag 30 with length 00, and not zero bytes. Only a null name
  // encodes to length 0, as the last check of this test shows.
  EXPECT_EQ(hex(test::name_der(n.get())), "3000");
  NamePtr back(test::decode_name(unhex("30 00")));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(back.get()), 0);
  EXPECT_EQ(i2d_X509_NAME(nullptr, nullptr), 0);
}

// A name built here goes through libcrypto unchanged.
TEST(X509Name, BuiltNamesPassThroughLibcrypto) {
  NamePtr n(X509_NAME_new());
  // The four bytes are "Иван" in CP1251. They do not fit the requested PrintableString, so the
  // attribute rules pick another type, and the flag keeps T61String out of that choice.
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "\xC8\xE2\xE0\xED", 0, V_ASN1_PRINTABLESTRING, X509_RULE_DS_NO_T61), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), 17, "Org", 0, V_ASN1_UTF8STRING, 0), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_INN, "007712345678", 0, V_ASN1_NUMERICSTRING, 0), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_SNILS, "12345678901", 0, V_ASN1_NUMERICSTRING, 0), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_Email, "a@b.ru", 0, V_ASN1_IA5STRING, 0), 1);
  const Bytes der = test::name_der(n.get());
  EXPECT_EQ(test::openssl_name_reencode(der), der);
  // The CN went in as BMPString (flag 4): libcrypto reads the same letters.
  const unsigned char* p = der.data();
  ::X509_NAME* ln = ::d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(ln, nullptr);
  ::X509_NAME_ENTRY* e = ::X509_NAME_get_entry(ln, 0);
  const ::ASN1_STRING* v = ::X509_NAME_ENTRY_get_data(e);
  EXPECT_EQ(::ASN1_STRING_type(v), V_ASN1_BMPSTRING);
  // ASN1_STRING_to_UTF8 allocates the result and returns its length. The text is compared by that
  // length and then released with OPENSSL_free.
  unsigned char* utf8 = nullptr;
  const int un = ::ASN1_STRING_to_UTF8(&utf8, v);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(un)), "Иван");
  ::OPENSSL_free(utf8);
  ::X509_NAME_free(ln);
}

TEST(X509Name, PostalLinesSurviveAChange) {
  NamePtr n(test::decode_name(test::fixture("postal.der")));
  ASSERT_NE(n, nullptr);
  X509_NAME_ENTRY* pa = X509_NAME_get_entry(n.get(), 1);
  // A multi-line postal address lives in the postal stack while value stays empty. Code that reads
  // only value would see a zero-length string here.
  ASSERT_NE(pa->postal, nullptr);
  ASSERT_EQ(stack_num(pa->postal), 3);
  EXPECT_EQ(stack_value(pa->postal, 1)->type, V_ASN1_UTF8STRING);
  EXPECT_EQ(pa->value->length, 0);
  // Adding an entry makes the kept bytes stale, so the next encoding is rebuilt. If that rebuild
  // wrote the empty value instead of the postal stack, the three lines would be gone from the
  // decoded copy below.
  ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  NamePtr back(test::decode_name(test::name_der(n.get())));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(X509_NAME_entry_count(back.get()), 3);
  ASSERT_NE(X509_NAME_get_entry(back.get(), 1)->postal, nullptr);
  EXPECT_EQ(stack_num(X509_NAME_get_entry(back.get(), 1)->postal), 3);
}

TEST(X509Name, PostalSingleValuesStaySingle) {
  // postalAddress as an OCTET STRING and as one PrintableString.
  for (const char* value : {"04 03 61 62 63", "13 03 61 62 63"}) {
    // The eleven bytes before the value are three nested headers and the OID 2.5.4.16. The value's
    // tag therefore sits at der[11]: 04 in the first round and 13 in the second.
    const Bytes der = unhex(std::string("30 0e 31 0c 30 0a 06 03 55 04 10 ") + value);
    NamePtr n(test::decode_name(der));
    ASSERT_NE(n, nullptr) << value;
    EXPECT_EQ(X509_NAME_get_entry(n.get(), 0)->postal, nullptr);
    EXPECT_EQ(X509_NAME_get_entry(n.get(), 0)->value->type, der[11]);
    ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
    const Bytes out = test::name_der(n.get());
    // The rebuilt content is the old 14 bytes followed by 13 bytes for the new country RDN, 27 in
    // all, which is the length byte 1b.
    EXPECT_EQ(hex(out), "301b" + hex(der.data() + 2, 14) + "310b3009060355040613025255") << value;
  }
  // Any other value type of a non-postal attribute must be a string of the family.
  ERR_clear_error();
  // Same layout as above, but the OID ends in 03, commonName. The OCTET STRING accepted for a
  // postal address must be refused here.
  const Bytes bad = unhex("30 0e 31 0c 30 0a 06 03 55 04 03 04 03 61 62 63");
  const unsigned char* p = bad.data();
  EXPECT_EQ(d2i_X509_NAME(nullptr, &p, static_cast<long>(bad.size())), nullptr);
  ERR_clear_error();
}

// ---- Adding and deleting ----

struct AddCase {
  const char* name;
  std::vector<int> before;
  // Position to insert at. Both -1 and a value past the end, such as 5 in a name of three entries,
  // append.
  int loc;
  // 0 or -1, with a meaning that depends on the position. At the end, 0 opens a new RDN and -1
  // joins the last one. Inside the name, 0 takes the number of the entry standing at loc and -1
  // that of the entry before it.
  int set;
  std::vector<int> after;
  int at;  // where the new entry stands
};

// At the front, -1 has nothing to join, so it acts like 0: the new entry gets RDN 0 and the later
// numbers move up by one. Where an existing RDN is joined inside the name, no number moves: {0, 1,
// 2} becomes {0, 1, 1, 2}.
const AddCase kAddCases[] = {
    {"front_set0", {0, 1, 2}, 0, 0, {0, 1, 2, 3}, 0},
    {"front_join", {0, 1, 2}, 0, -1, {0, 1, 2, 3}, 0},
    {"end_new_rdn", {0, 1, 2}, -1, 0, {0, 1, 2, 3}, 3},
    {"end_join_last", {0, 1, 2}, 5, -1, {0, 1, 2, 2}, 3},
    {"inside_joins_entry_at_loc", {0, 1, 2}, 1, 0, {0, 1, 1, 2}, 1},
    {"inside_join_before", {0, 1, 2}, 2, -1, {0, 1, 1, 2}, 2},
    {"empty_name", {}, 0, 0, {0}, 0},
    {"empty_name_join", {}, 0, -1, {0}, 0},
};

class AddEntry : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddEntry, NumbersTheRdns) {
  const AddCase& c = GetParam();
  NamePtr n(X509_NAME_new());
  for (size_t i = 0; i < c.before.size(); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_PRINTABLESTRING,
                                                       reinterpret_cast<const unsigned char*>("old"), 3);
    // The starting entries are numbered by hand and pushed straight onto the stack, so the
    // numbering under test has no part in the setup. The stack owns them from here on.
    e->set = c.before[i];
    stack_push(n->entries, e);
  }
  EntryPtr ne(X509_NAME_ENTRY_create_by_NID(nullptr, NID_C, V_ASN1_PRINTABLESTRING,
                                            reinterpret_cast<const unsigned char*>("RU"), 2));
  // Cleared so that the 1 checked below can only come from the add itself.
  n->modified = 0;
  ASSERT_EQ(X509_NAME_add_entry(n.get(), ne.get(), c.loc, c.set), 1);
  EXPECT_EQ(n->modified, 1);
  EXPECT_EQ(test::sets(n.get()), c.after);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_get_entry(n.get(), c.at)->object), NID_C);
  EXPECT_NE(X509_NAME_get_entry(n.get(), c.at), ne.get());  // a copy
}

INSTANTIATE_TEST_SUITE_P(Cases, AddEntry, ::testing::ValuesIn(kAddCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(X509Name, DeleteRenumbers) {
  // Numbers must stay without gaps after a removal. Taking the only entry of RDN 1 from {0, 1, 2}
  // moves the 2 down to 1, while taking one of two entries of RDN 1 moves nothing.
  const struct {
    std::vector<int> before;
    int loc;
    std::vector<int> after;
  } kCases[] = {
      {{0, 1, 2}, 1, {0, 1}},        // the only entry of RDN 1
      {{0, 1, 1, 2}, 1, {0, 1, 2}},  // RDN 1 keeps an entry
      {{0, 1, 2}, 0, {0, 1}},        // first position
      {{0, 1, 2}, 2, {0, 1}},        // last position
      {{0, 0, 1}, 0, {0, 1}},
  };
  for (const auto& c : kCases) {
    NamePtr n(X509_NAME_new());
    for (int s : c.before) {
      X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_PRINTABLESTRING,
                                                         reinterpret_cast<const unsigned char*>("x"), 1);
      e->set = s;
      stack_push(n->entries, e);
    }
    // The removed entry is handed to the caller, who must free it; EntryPtr does that here.
    EntryPtr gone(X509_NAME_delete_entry(n.get(), c.loc));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(test::sets(n.get()), c.after);
    // An index past the end removes nothing and gives null.
    EXPECT_EQ(X509_NAME_delete_entry(n.get(), 7), nullptr);
  }
}

// ---- Getters and builders ----

TEST(X509Name, TextGetters) {
  NamePtr n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "0123456789", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  char buf[16];
  std::memset(buf, 'Z', sizeof buf);
  // A null buffer only asks for the length, without the NUL: 10.
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_CN, nullptr, 0), 10);
  // With a buffer of 5, four characters and the NUL are written. The result is the number copied,
  // 4, and not the full 10, so a caller cannot detect a cut text from it alone.
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 5), 4);
  EXPECT_STREQ(buf, "0123");
  // A buffer with len below 1 gets nothing written.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 0), -1);
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, -3), -1);
  EXPECT_EQ(X509_NAME_get_text_by_OBJ(n.get(), OBJ_nid2obj(NID_CN), buf, 0), -1);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_C, buf, 5), -1);
  // One byte has room for the NUL only. The result 0 still means the attribute was found, unlike
  // the -1 above for a missing one.
  EXPECT_EQ(X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 1), 0);
  EXPECT_STREQ(buf, "");
  ERR_clear_error();
  // -2 says the NID has no registered object, which is distinct from -1, a known attribute that
  // the name does not contain.
  EXPECT_EQ(X509_NAME_get_index_by_NID(n.get(), 100000, -1), -2);
  ERR_clear_error();
  EXPECT_EQ(X509_NAME_get_index_by_NID(nullptr, NID_CN, -1), -1);
  EXPECT_EQ(X509_NAME_get_entry(n.get(), 1), nullptr);
  EXPECT_EQ(X509_NAME_get_entry(nullptr, 0), nullptr);
  EXPECT_EQ(X509_NAME_entry_count(nullptr), 0);
}

TEST(X509Name, EntryBuilders) {
  const auto* bytes = reinterpret_cast<const unsigned char*>("abc@x");
  // type -1 keeps the value's type, -2 chooses from the bytes, others are stored.
  EntryPtr e(X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_UTF8STRING, bytes, 3));
  ASSERT_NE(e, nullptr);
  // When the pointer handed in already refers to an entry, that entry is refilled and returned. It
  // stays owned by e, so given must not be freed.
  X509_NAME_ENTRY* given = e.get();
  EXPECT_EQ(X509_NAME_ENTRY_create_by_NID(&given, NID_C, -1, bytes, -1), e.get());
  EXPECT_EQ(e->value->type, V_ASN1_UTF8STRING);
  // Length -1 takes the text up to its NUL, "abc@x", five bytes.
  EXPECT_EQ(e->value->length, 5);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e.get())), NID_C);
  // The choice depends on the bytes given: '@' is outside PrintableString, so all five give
  // IA5String, while the first three, "abc", give PrintableString below.
  EXPECT_EQ(X509_NAME_ENTRY_create_by_NID(&given, NID_C, -2, bytes, -1), e.get());
  EXPECT_EQ(X509_NAME_ENTRY_get_data(e.get())->type, V_ASN1_IA5STRING);
  EXPECT_EQ(X509_NAME_ENTRY_create_by_NID(&given, NID_C, -2, bytes, 3), e.get());
  EXPECT_EQ(X509_NAME_ENTRY_get_data(e.get())->type, V_ASN1_PRINTABLESTRING);
  // Null bytes with a length of 3 are refused, since there is nothing to copy from.
  EXPECT_EQ(X509_NAME_ENTRY_set_data(e.get(), -1, nullptr, 3), 0);
  EXPECT_EQ(X509_NAME_ENTRY_get_object(nullptr), nullptr);

  ERR_clear_error();
  X509_NAME_ENTRY* none = nullptr;
  EXPECT_EQ(X509_NAME_ENTRY_create_by_NID(&none, 100000, V_ASN1_UTF8STRING, bytes, 3), nullptr);
  // On failure the caller's pointer stays null, so no half-built entry leaks out.
  EXPECT_EQ(none, nullptr);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back().lib, ERR_LIB_X509);
  EXPECT_EQ(q.back().func, X509_F_X509_NAME_ENTRY_CREATE_BY_NID);
  EXPECT_EQ(q.back().reason, X509_R_UNKNOWN_NID);

  EXPECT_EQ(X509_NAME_ENTRY_create_by_OBJ(&none, nullptr, V_ASN1_UTF8STRING, bytes, 3), nullptr);
  q = drain_queue();
  // Only the object setter reports the null object; the builder adds no record of its own on top.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].func, X509_F_X509_NAME_ENTRY_SET_OBJECT);
  EXPECT_EQ(q[0].reason, ERR_R_PASSED_NULL_PARAMETER);
}

TEST(X509Name, SetReplacesWithACopy) {
  NamePtr src(test::decode_name(test::fixture("subject_multi.der")));
  ASSERT_NE(src, nullptr);
  X509_NAME* field = nullptr;
  // The target must already hold a name. Both a null field and a null pointer to it give 0, which
  // is why X509_NAME_new comes before the successful call.
  EXPECT_EQ(X509_NAME_set(&field, src.get()), 0);
  EXPECT_EQ(X509_NAME_set(nullptr, src.get()), 0);
  field = X509_NAME_new();
  EXPECT_EQ(X509_NAME_set(&field, src.get()), 1);
  EXPECT_NE(field, src.get());
  EXPECT_EQ(test::name_der(field), test::fixture("subject_multi.der"));
  X509_NAME* same = field;
  // Setting a name to itself succeeds and keeps the same pointer, so other holders of that pointer
  // stay valid.
  EXPECT_EQ(X509_NAME_set(&field, field), 1);
  EXPECT_EQ(field, same);
  X509_NAME_free(field);
}

TEST(X509Name, AddEntryFailure) {
  // An entry without object cannot be copied: nothing is added.
  NamePtr n(X509_NAME_new());
  EntryPtr e(X509_NAME_ENTRY_new());
  ERR_clear_error();
  EXPECT_EQ(X509_NAME_add_entry(n.get(), e.get(), -1, 0), 0);
  EXPECT_EQ(X509_NAME_entry_count(n.get()), 0);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back().lib, ERR_LIB_X509);
  EXPECT_EQ(q.back().func, X509_F_X509_NAME_ADD_ENTRY);
  // The failed copy of the entry is reported as an allocation failure, although the cause is the
  // missing object.
  EXPECT_EQ(q.back().reason, ERR_R_MALLOC_FAILURE);
}

// ---- Hostile input ----

TEST(X509Name, EveryTruncationFailsCleanly) {
  for (const char* file : {"subject_utf8.der", "subject_multi.der", "postal.der"}) {
    const Bytes der = test::fixture(file);
    // Covers each proper prefix, from no bytes up to one byte short. The heap copy has exactly n
    // bytes, so a read past the end leaves the allocation and a memory checker can see it.
    for (size_t n = 0; n < der.size(); ++n) {
      ERR_clear_error();
      HeapCopy buf(Bytes(der.begin(), der.begin() + static_cast<long>(n)));
      const unsigned char* p = buf.data();
      EXPECT_EQ(d2i_X509_NAME(nullptr, &p, buf.size()), nullptr) << file << " " << n;
      // A failed decode leaves the caller's pointer at the start of the input.
      EXPECT_EQ(p, buf.data());
      std::vector<QueueEntry> q = drain_queue();
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(q.back().lib, ERR_LIB_ASN1);
      EXPECT_EQ(q.back().func, ASN1_F_D2I_X509_NAME);
    }
  }
}

TEST(X509Name, BadInputReasons) {
  // "over_long" announces 5 content bytes and has 4. "entry_extra" carries a NULL after the value
  // inside the entry's own SEQUENCE. The rows with an inner function fail inside an RDN, so the
  // name decoder reports only a nested error.
  const struct {
    const char* name;
    const char* der;
    int reason;
    int inner_func;  // function of the entry below the name's, 0 for none
  } kCases[] = {
      {"set_tag", "31 00", ASN1_R_EXPECTING_AN_ASN1_SEQUENCE, 0},
      {"over_long", "30 05 31 03 30 01", ASN1_R_ASN1_LENGTH_MISMATCH, 0},
      {"rdn_not_set", "30 02 30 00", ASN1_R_NESTED_ASN1_ERROR, ASN1_F_D2I_ASN1_SET},
      {"entry_value_sequence", "30 0c 31 0a 30 08 06 03 55 04 03 30 01 00", ASN1_R_NESTED_ASN1_ERROR,
       ASN1_F_D2I_ASN1_SET},
      {"entry_extra", "30 0e 31 0c 30 0a 06 03 55 04 03 13 01 61 05 00", ASN1_R_NESTED_ASN1_ERROR,
       ASN1_F_D2I_ASN1_SET},
      {"indefinite_no_eoc", "30 80 31 00", ASN1_R_MISSING_ASN1_EOS, 0},
  };
  for (const auto& c : kCases) {
    ERR_clear_error();
    HeapCopy buf(unhex(c.der));
    const unsigned char* p = buf.data();
    EXPECT_EQ(d2i_X509_NAME(nullptr, &p, buf.size()), nullptr) << c.name;
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_FALSE(q.empty()) << c.name;
    EXPECT_EQ(q.back().func, ASN1_F_D2I_X509_NAME) << c.name;
    EXPECT_EQ(q.back().reason, c.reason) << c.name;
    if (c.inner_func != 0) {
      ASSERT_GE(q.size(), 2u);
      // Records drain oldest first, so the name decoder's record is last and the one explaining
      // the nested failure stands just before it.
      EXPECT_EQ(q[q.size() - 2].func, c.inner_func) << c.name;
    }
  }
  // An indefinite name with its end-of-contents marker is fine, and cached as read.
  const Bytes indef = unhex("30 80 31 0a 30 08 06 03 55 04 06 13 01 61 00 00");
  NamePtr n(test::decode_name(indef));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(test::name_der(n.get()), indef);
}

}  // namespace
}  // namespace vorna
