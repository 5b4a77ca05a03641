// The codec frame, the OBJECT, BOOLEAN, SET OF and ASN1_TYPE codecs,
// X509_ALGOR, X509_SIG and X509_ATTRIBUTE, checked against libcrypto's own
// codecs through DER.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"
#include "core/err.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::HeapCopy;
using test::hex;
using test::unhex;

// Our encoding through the two-pass i2d convention.
template <class T, class F>
Bytes encode(F i2d, const T* x) {
  // A null output pointer asks only for the length; the buffer is then sized to exactly that many
  // bytes.
  const int n = i2d(x, nullptr);
  // Zero (nothing to encode) and negative (failure) both come back as an empty vector, so a
  // comparison with the expected bytes fails instead of the buffer being sized from a negative
  // number.
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  // The writing pass has to report the same length as the measuring pass and leave p exactly at
  // the end; a codec whose two passes disagree is caught here for every test that uses this
  // helper.
  EXPECT_EQ(i2d(x, &p), n);
  EXPECT_EQ(p, b.data() + n);
  return b;
}

// libcrypto's re-encoding of DER through one of its d2i/i2d pairs.
template <class T>
Bytes openssl_reencode(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(const T*, unsigned char**),
                       void (*free_fn)(T*), const Bytes& der) {
  // The decoder advances the pointer it is given, so it works on a local copy and der.data() stays
  // usable.
  const unsigned char* p = der.data();
  T* x = d2i(nullptr, &p, static_cast<long>(der.size()));
  // A rejected input yields an empty vector, which cannot equal the non-empty DER the callers
  // compare with.
  if (x == nullptr) return {};
  // A null *out makes libcrypto allocate the output itself, hence the OPENSSL_free below.
  unsigned char* out = nullptr;
  const int n = i2d(x, &out);
  Bytes b;
  // On failure out may still be null and n negative, so the copy is made only for a positive
  // length.
  if (n > 0) b.assign(out, out + n);
  ::OPENSSL_free(out);
  free_fn(x);
  return b;
}

// One decoding case: the input, then either the error expected from the frame or, when func is 0,
// how far the pointer must move. Input may be longer than used, because bytes after the outer
// element belong to the caller.
struct FrameCase {
  const char* name;
  const char* der;
  int func;    // expected entry (function, reason); 0: success
  int reason;
  long used;   // bytes consumed on success
};

// ---- Frame reasons through the algorithm identifier and X509_SIG ----

const FrameCase kAlgorCases[] = {
    {"empty", "-", 160, 6, 0},
    {"one_byte", "30", 160, 6, 0},
    {"set_not_sequence", "31 03 06 01 2a", 160, 7, 0},
    {"primitive_sequence", "10 03 06 01 2a", 160, 7, 0},
    {"content_beyond_input", "30 05 06 03 2a 03", 160, 8, 0},
    {"member_cut_short", "30 04 06 03 2a 03 04", 160, 4, 0},
    {"unread_content", "30 07 06 01 2a 05 00 05 00", 160, 8, 0},
    {"indefinite_without_eoc", "30 80 06 01 2a 05 00", 160, 9, 0},
    {"indefinite", "30 80 06 01 2a 05 00 00 00 ff", 0, 0, 9},
    {"oid_only", "30 03 06 01 2a ff", 0, 0, 5},
    {"long_form_length", "30 81 03 06 01 2a", 0, 0, 6},
    {"bad_oid", "30 02 06 00", 160, 4, 0},
};

// Runs each row of kAlgorCases. In "indefinite" the header (2), OID (3), NULL (2) and end marker
// (2) make 9 bytes used, and the final ff is left alone. In "member_cut_short" the OID is complete
// in the input but runs one byte past the 4 bytes its SEQUENCE declares, so members are bounded by
// the SEQUENCE, not by the input.
class AlgorFrame : public ::testing::TestWithParam<FrameCase> {};

// Checks both sides of the decoder's contract: success moves the caller's pointer past the element
// and leaves the error queue empty, failure returns null and leaves the pointer at the start. In
// either case the input bytes must not change.
TEST_P(AlgorFrame, ReasonsAndInputUnchanged) {
  const FrameCase& c = GetParam();
  // The error queue outlives a test, so entries left by earlier work would otherwise be mistaken
  // for this decoder's.
  ERR_clear_error();
  const Bytes in = unhex(c.der);
  HeapCopy buf(in);
  const unsigned char* p = buf.data();
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(d2i_X509_ALGOR(nullptr, &p, buf.size()));
  EXPECT_EQ(buf.bytes(), in);
  if (c.func == 0) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(p - buf.data(), c.used);
    EXPECT_EQ(ERR_peek_error(), 0UL);
    return;
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(p, buf.data());
  // The frame's entry is the newest; inner entries (of the member decoder) stand below it.
  std::vector<QueueEntry> q = drain_queue();
  // ASSERT rather than EXPECT, since back() on an empty vector is undefined.
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back().lib, ERR_LIB_ASN1);
  EXPECT_EQ(q.back().func, c.func);
  EXPECT_EQ(q.back().reason, c.reason);
}

// The row names become part of the test names, so googletest needs them unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, AlgorFrame, ::testing::ValuesIn(kAlgorCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The SEQUENCE declares 7 content bytes but the identifier takes only 5 (OID 3, NULL 2). Reading
// stops after 2 + 3 + 2 = 7 bytes, which is the offset expected in the error data; the address is
// that of the input's first byte, printed in decimal.
TEST(AsnFrame, ErrorDataNamesAddressAndOffset) {
  ERR_clear_error();
  HeapCopy buf(unhex("30 07 06 01 2a 05 00 05 00"));
  const unsigned char* p = buf.data();
  EXPECT_EQ(d2i_X509_ALGOR(nullptr, &p, buf.size()), nullptr);
  const std::string want = "address=" + std::to_string(reinterpret_cast<uintptr_t>(buf.data())) + " offset=7";
  // The newest entry is the frame's.
  const char* data = nullptr;
  int flags = 0;
  unsigned long e = 0, last = 0;
  std::string last_text;
  // The queue is emptied oldest first, so what remains in last and last_text after the loop
  // describes the newest entry. The text is copied each time because the pointer refers to memory
  // held by the queue.
  while ((e = ERR_get_error_line_data(nullptr, nullptr, &data, &flags)) != 0) {
    last = e;
    last_text = data != nullptr ? data : "";
  }
  EXPECT_EQ(ERR_GET_FUNC(last), ASN1_F_D2I_X509_ALGOR);
  EXPECT_EQ(last_text, want);
}

TEST(AsnFrame, GivenObjectIsFilledAndKeptOnFailure) {
  // A given identifier with a parameter, input without one: the parameter goes.
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(X509_ALGOR_new());
  a->parameter = ASN1_TYPE_new();
  ASN1_TYPE_set(a->parameter, V_ASN1_NULL, nullptr);
  // A second raw pointer is handed to the decoder, so the test can tell whether the decoder
  // replaced the object while the smart pointer keeps ownership.
  X509_ALGOR* given = a.get();
  Bytes in = unhex("30 03 06 01 2a");
  const unsigned char* p = in.data();
  EXPECT_EQ(d2i_X509_ALGOR(&given, &p, static_cast<long>(in.size())), a.get());
  EXPECT_EQ(given, a.get());
  EXPECT_EQ(a->parameter, nullptr);
  EXPECT_EQ(a->algorithm->length, 1);
  // A failure leaves the given object in place (not released).
  in = unhex("30 04 06 01 2b 05");
  p = in.data();
  EXPECT_EQ(d2i_X509_ALGOR(&given, &p, static_cast<long>(in.size())), nullptr);
  EXPECT_EQ(given, a.get());
  EXPECT_EQ(a->algorithm->data[0], 0x2b);  // decoded as far as it went
  ERR_clear_error();
}

TEST(AsnFrame, NullOutputGivesTheLength) {
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(X509_ALGOR_new());
  a->algorithm = OBJ_nid2obj(NID_CN);
  // Two header bytes plus the five of the OID element 06 03 55 04 03 make 7. A null object is not
  // an error for the encoder and gives length 0.
  EXPECT_EQ(i2d_X509_ALGOR(a.get(), nullptr), 7);
  EXPECT_EQ(i2d_X509_ALGOR(nullptr, nullptr), 0);
  EXPECT_EQ(hex(encode(i2d_X509_ALGOR, a.get())), "30050603550403");
}

// Nesting beyond 30 indefinite levels inside a parameter is refused.
TEST(AsnFrame, TooDeepParameterFails) {
  // The two depths stand on either side of the limit: 30 levels must decode, 31 must not. The
  // enclosing identifier is itself indefinite but does not count, as the limit applies within the
  // parameter.
  for (int depth : {30, 31}) {
    ERR_clear_error();
    Bytes in = unhex("30 80 06 01 2a");
    for (int i = 0; i < depth; ++i) in.insert(in.end(), {0x30, 0x80});
    // One end marker for each nested level and one more for the identifier's own SEQUENCE, hence
    // depth + 1.
    for (int i = 0; i < depth + 1; ++i) in.insert(in.end(), {0x00, 0x00});
    HeapCopy buf(in);
    const unsigned char* p = buf.data();
    test::Ptr<X509_ALGOR, X509_ALGOR_free> a(d2i_X509_ALGOR(nullptr, &p, buf.size()));
    if (depth == 30) {
      ASSERT_NE(a, nullptr);
      // Consuming the whole buffer shows that each end marker was matched with its own level and
      // the outermost one was not taken for an inner one.
      EXPECT_EQ(p - buf.data(), buf.size());
      EXPECT_EQ(a->parameter->type, V_ASN1_SEQUENCE);
    } else {
      EXPECT_EQ(a, nullptr);
      std::vector<QueueEntry> q = drain_queue();
      // Exactly two entries: the parameter decoder reports first, then the frame adds its own
      // entry on top. The 31 levels do not leave an entry each.
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[0].func, ASN1_F_D2I_ASN1_TYPE);
      EXPECT_EQ(q[0].reason, ASN1_R_BAD_GET_ASN1_OBJECT_CALL);
      EXPECT_EQ(q[1].func, ASN1_F_D2I_X509_ALGOR);
      EXPECT_EQ(q[1].reason, ASN1_R_NESTED_ASN1_ERROR);
    }
  }
}

// A decoder of SEQUENCE { [0] EXPLICIT OBJECT IDENTIFIER OPTIONAL, OBJECT
// IDENTIFIER } written on the frame, as later codecs write theirs.
struct TwoOids {
  // Stays null when the optional [0] member is absent, and both pointers are null until their
  // member has been decoded.
  ASN1_OBJECT* tagged;
  ASN1_OBJECT* plain;
};
// Also used for half-filled objects, so ASN1_OBJECT_free has to accept null for either pointer.
void two_free(TwoOids* t) {
  ASN1_OBJECT_free(t->tagged);
  ASN1_OBJECT_free(t->plain);
  delete t;
}
// Shows the order of calls the frame expects: open, then the members in their encoded order, close
// to check that the content is used up, and finish to hand the new position to the caller. Each
// step runs only if the ones before it succeeded.
TwoOids* d2i_two(TwoOids** a, const unsigned char** pp, long length) {
  (void)a;
  // 999 is the function code under which the frame files its errors; ExplicitMembers looks for it
  // in the newest entry.
  D2iFrame f(999, pp, length);
  auto* t = new TwoOids{nullptr, nullptr};
  bool ok = f.open();
  // The tag is looked at before reading, so a missing member is skipped without an error. Once the
  // tag matches, the member's result replaces ok, and a present but malformed member fails the
  // whole decode.
  if (ok && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.explicit_member(0, &vorna::d2i_ASN1_OBJECT, &t->tagged);
  if (ok) ok = f.member(&vorna::d2i_ASN1_OBJECT, &t->plain) && f.close();
  if (!ok) {
    two_free(t);
    return nullptr;
  }
  // Reached only on success, so a failed decode never publishes a new position through pp.
  f.finish(pp);
  return t;
}

TEST(AsnFrame, ExplicitMembers) {
  // The failing rows in turn: an indefinite [0] followed by 06 instead of 00 00; a [0] of 5 bytes
  // whose OID uses only 3; a [0] claiming 9 bytes where 6 remain in the SEQUENCE; and an OCTET
  // STRING where the OID belongs. In the fourth row the trailing ff lies outside the SEQUENCE and
  // does no harm.
  const struct {
    const char* der;
    int reason;  // 0: decodes
  } kCases[] = {
      {"30 08 a0 03 06 01 2a 06 01 2b", 0},
      {"30 03 06 01 2b", 0},
      {"30 0a a0 80 06 01 2a 00 00 06 01 2b", 0},
      {"30 08 a0 03 06 01 2a 06 01 2b ff", 0},
      {"30 08 a0 80 06 01 2a 06 01 2b", ASN1_R_MISSING_ASN1_EOS},
      {"30 0a a0 05 06 01 2a 05 00 06 01 2b", ASN1_R_ASN1_LENGTH_MISMATCH},
      {"30 08 a0 09 06 01 2a 06 01 2b", ASN1_R_BAD_ASN1_OBJECT_HEADER},
      {"30 08 a0 03 04 01 2a 06 01 2b", ASN1_R_NESTED_ASN1_ERROR},
  };
  for (const auto& c : kCases) {
    ERR_clear_error();
    HeapCopy buf(unhex(c.der));
    const unsigned char* p = buf.data();
    TwoOids* t = d2i_two(nullptr, &p, buf.size());
    EXPECT_EQ(t != nullptr, c.reason == 0) << c.der;
    if (t != nullptr) {
      // In each row that decodes, the untagged OID is the one ending in 2b, so a [0] member stored
      // in the wrong field would show.
      EXPECT_EQ(t->plain->data[0], 0x2b) << c.der;
      two_free(t);
      continue;
    }
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_FALSE(q.empty()) << c.der;
    EXPECT_EQ(q.back().func, 999) << c.der;
    // Only the newest entry is compared, because a failing member decoder may leave its own entry
    // below it.
    EXPECT_EQ(q.back().reason, c.reason) << c.der;
  }
}

// An implicitly tagged string is read by passing its tag down, and written
// under the same tag; the input is never touched.
TEST(AsnFrame, ImplicitStrings) {
  const Bytes in = unhex("81 03 06 ff c0 82 02 61 62");
  HeapCopy buf(in);
  const unsigned char* p = buf.data();
  ::ASN1_STRING* bits = d2i_ASN1_bytes(nullptr, &p, buf.size(), 1, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_BIT_STRING);
  ASSERT_NE(bits, nullptr);
  // The three content bytes 06 ff c0 start with the count of unused bits, which is not part of the
  // string, so two data bytes remain.
  EXPECT_EQ(::ASN1_STRING_length(bits), 2);
  // Six unused bits leave 16 - 6 = 10 bits, numbered from 0 at the top of the first byte. Bit 9 is
  // therefore the last one used, the 0x40 of c0.
  EXPECT_EQ(::ASN1_BIT_STRING_get_bit(bits, 9), 1);
  ::ASN1_STRING* ia5 = d2i_ASN1_bytes(nullptr, &p, buf.data() + buf.size() - p, 2, V_ASN1_CONTEXT_SPECIFIC,
                                      V_ASN1_IA5STRING);
  ASSERT_NE(ia5, nullptr);
  EXPECT_EQ(p, buf.data() + buf.size());
  EXPECT_EQ(buf.bytes(), in);
  Bytes out(in.size());
  unsigned char* w = out.data();
  // Both calls write through the same w, which each leaves after its own element: 5 + 4 bytes fill
  // the 9-byte output, so the comparison covers tags, lengths and the unused-bits byte.
  EXPECT_EQ(i2d_ASN1_bytes(bits, &w, 1, V_ASN1_CONTEXT_SPECIFIC), 5);
  EXPECT_EQ(i2d_ASN1_bytes(ia5, &w, 2, V_ASN1_CONTEXT_SPECIFIC), 4);
  EXPECT_EQ(out, in);
  // The universal tag where [1] is expected is refused.
  ERR_clear_error();
  // A well-formed BIT STRING under its universal tag 03. When a tag is passed down, it replaces
  // the universal one rather than being accepted beside it.
  const Bytes universal = unhex("03 02 00 ff");
  p = universal.data();
  EXPECT_EQ(d2i_ASN1_bytes(nullptr, &p, 4, 1, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_BIT_STRING), nullptr);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].func, ASN1_F_D2I_ASN1_BYTES);
  EXPECT_EQ(q[0].reason, ASN1_R_BAD_TAG);
  vorna::ASN1_STRING_free(bits);
  vorna::ASN1_STRING_free(ia5);
}

// ---- OBJECT IDENTIFIER ----

TEST(AsnObject, DecodesLibcryptoEncodingsWithRegistryNid) {
  // 2.999.1 covers a first byte group that does not fit in one byte: 2 * 40 + 999 = 1079 = 8 * 128
  // + 55, encoded as 88 37.
  const char* kOids[] = {"2.5.4.3", "1.2.643.3.131.1.1", "1.2.643.100.3", "1.2.643.7.1.1.3.2", "1.2.840.113549.1.9.1",
                         "1.3.6.1.4.1.99999.1", "2.999.1"};
  for (const char* oid : kOids) {
    ::ASN1_OBJECT* lo = ::OBJ_txt2obj(oid, 1);
    ASSERT_NE(lo, nullptr);
    unsigned char* der = nullptr;
    // Names with a leading :: are libcrypto's and those with vorna:: are the codecs under test.
    // Both sets share their names, so the prefix decides which side a call exercises.
    const int n = ::i2d_ASN1_OBJECT(lo, &der);
    const Bytes want(der, der + n);
    ::OPENSSL_free(der);
    ::ASN1_OBJECT_free(lo);
    HeapCopy buf(want);
    const unsigned char* p = buf.data();
    test::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> o(vorna::d2i_ASN1_OBJECT(nullptr, &p, buf.size()));
    ASSERT_NE(o, nullptr) << oid;
    EXPECT_EQ(o->nid, OBJ_txt2nid(oid)) << oid;
    EXPECT_EQ(encode(vorna::i2d_ASN1_OBJECT, o.get()), want) << oid;
    char text[128];
    // The last argument 1 asks for dotted digits even when the registry has a name for the object,
    // so the text can be compared with oid.
    OBJ_obj2txt(text, sizeof text, o.get(), 1);
    EXPECT_STREQ(text, oid);
  }
}

TEST(AsnObject, MalformedInput) {
  // OID content is rejected when empty, when a number starts with the padding byte 80, and when
  // the last byte still has its continuation bit set (81). 26 is the OID tag with the constructed
  // bit, refused like any other wrong tag. 06 05 2a declares five bytes but has one, and a lone 06
  // has no length at all.
  const struct {
    const char* der;
    int reason;
  } kBad[] = {
      {"06 00", ASN1_R_DECODING_ERROR},       {"06 02 80 01", ASN1_R_DECODING_ERROR},
      {"06 01 81", ASN1_R_DECODING_ERROR},    {"04 01 2a", ASN1_R_EXPECTING_AN_OBJECT},
      {"26 01 2a", ASN1_R_EXPECTING_AN_OBJECT}, {"06 05 2a", ASN1_R_ASN1_LENGTH_MISMATCH},
      {"06", ASN1_R_BAD_GET_ASN1_OBJECT_CALL},
  };
  for (const auto& c : kBad) {
    ERR_clear_error();
    HeapCopy buf(unhex(c.der));
    const unsigned char* p = buf.data();
    EXPECT_EQ(vorna::d2i_ASN1_OBJECT(nullptr, &p, buf.size()), nullptr) << c.der;
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_EQ(q.size(), 1u) << c.der;
    EXPECT_EQ(q[0].func, ASN1_F_D2I_ASN1_OBJECT);
    EXPECT_EQ(q[0].reason, c.reason) << c.der;
  }
}

TEST(AsnObject, CompareAndText) {
  EXPECT_EQ(OBJ_cmp(OBJ_nid2obj(NID_CN), OBJ_nid2obj(NID_CN)), 0);
  EXPECT_NE(OBJ_cmp(OBJ_nid2obj(NID_CN), OBJ_nid2obj(NID_C)), 0);
  EXPECT_LT(OBJ_cmp(OBJ_nid2obj(NID_CN), OBJ_nid2obj(NID_INN)), 0);  // shorter first
  char buf[80];
  EXPECT_GT(i2t_ASN1_OBJECT(buf, sizeof buf, OBJ_nid2obj(NID_CN)), 0);
  EXPECT_STREQ(buf, "commonName");
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  test::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> o(OBJ_txt2obj("1.2.3.4.5", 1));
  // The return value counts the characters written: 9 for "1.2.3.4.5", then 4 for the word NULL
  // that stands for a missing object. Both land in the same BIO, one after the other.
  EXPECT_EQ(vorna::i2a_ASN1_OBJECT(b, o.get()), 9);
  EXPECT_EQ(vorna::i2a_ASN1_OBJECT(b, nullptr), 4);
  char* out = nullptr;
  // The call returns the number of bytes held and points out at the BIO's own memory, so the text
  // must be copied before BIO_free.
  const long n = ::BIO_ctrl(b, 3 /* BIO_CTRL_INFO */, 0, &out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "1.2.3.4.5NULL");
  ::BIO_free(b);
}

// ---- BOOLEAN and SET OF ----

TEST(AsnBoolean, CodecAndErrors) {
  // Starts at a value that is neither 0 nor 1, so the first decode has to store something. Both ff
  // and 01 must come out as 1, not as the raw byte.
  int v = 7;
  for (const char* t : {"01 01 ff", "01 01 01"}) {
    Bytes in = unhex(t);
    const unsigned char* p = in.data();
    // On success the return value is the pointer passed in, which is how it differs from the null
    // of a failure.
    ASSERT_EQ(d2i_ASN1_BOOLEAN(&v, &p, static_cast<long>(in.size())), &v);
    EXPECT_EQ(v, 1);
  }
  unsigned char out[3];
  unsigned char* w = out;
  EXPECT_EQ(i2d_ASN1_BOOLEAN(0, &w), 3);
  EXPECT_EQ(hex(out, 3), "010100");
  // The length must be exactly 1. The last row declares one content byte but ends before it, and
  // that is reported as a wrong length too.
  const struct {
    const char* der;
    int reason;
  } kBad[] = {{"01 02 00 00", ASN1_R_BOOLEAN_IS_WRONG_LENGTH}, {"02 01 00", ASN1_R_EXPECTING_A_BOOLEAN},
              {"01 01", ASN1_R_BOOLEAN_IS_WRONG_LENGTH}};
  for (const auto& c : kBad) {
    ERR_clear_error();
    HeapCopy buf(unhex(c.der));
    const unsigned char* p = buf.data();
    EXPECT_EQ(d2i_ASN1_BOOLEAN(&v, &p, buf.size()), nullptr);
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].func, ASN1_F_D2I_ASN1_BOOLEAN);
    EXPECT_EQ(q[0].reason, c.reason) << c.der;
  }
}

TEST(AsnSet, KeepsOrderAndWritesUnsorted) {
  // Elements out of DER order stay in reading order, in and out.
  const Bytes in = unhex("31 06 04 01 02 04 01 01");
  const unsigned char* p = in.data();
  Stack<::ASN1_STRING>* s = d2i_ASN1_SET<::ASN1_STRING>(nullptr, &p, static_cast<long>(in.size()),
                                                        &vorna::d2i_ASN1_OCTET_STRING, vorna::ASN1_STRING_free);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stack_num(s), 2);
  EXPECT_EQ(stack_value(s, 0)->data[0], 2);
  // Same two-pass convention as encode, written out here because the set encoder also takes the
  // element encoder and an optional tag.
  const int n = i2d_ASN1_SET(s, nullptr, i2d_ASN1_STRING_typed);
  Bytes out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  i2d_ASN1_SET(s, &w, i2d_ASN1_STRING_typed);
  EXPECT_EQ(out, in);
  // The same as SEQUENCE OF.
  EXPECT_EQ(i2d_ASN1_SET(s, nullptr, i2d_ASN1_STRING_typed, V_ASN1_SEQUENCE), 8);
  stack_pop_free(s, vorna::ASN1_STRING_free);
  // A bad element: the set's entry after the element's.
  ERR_clear_error();
  // The second element declares two bytes where none remain. The first has already been decoded by
  // then and is released through the free function passed in.
  const Bytes bad = unhex("31 05 04 01 02 04 02");
  p = bad.data();
  EXPECT_EQ(d2i_ASN1_SET<::ASN1_STRING>(nullptr, &p, static_cast<long>(bad.size()), &vorna::d2i_ASN1_OCTET_STRING,
                                        vorna::ASN1_STRING_free),
            nullptr);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back().func, ASN1_F_D2I_ASN1_SET);
  EXPECT_EQ(q.back().reason, ASN1_R_NESTED_ASN1_ERROR);
}

// ---- ASN1_TYPE ----

struct TypeCase {
  const char* name;
  const char* der;
  int type;
  bool libcrypto_same;  // libcrypto re-encodes it to the same bytes
};

// The last three rows are accepted but not in DER form, and must still come back byte for byte. 24
// is OCTET STRING with the constructed bit and 11 is SET without it; neither fits its universal
// type, so both are kept as V_ASN1_OTHER.
const TypeCase kTypeCases[] = {
    {"null", "05 00", V_ASN1_NULL, true},
    {"true", "01 01 ff", V_ASN1_BOOLEAN, true},
    {"false", "01 01 00", V_ASN1_BOOLEAN, true},
    {"integer", "02 02 01 00", V_ASN1_INTEGER, true},
    {"negative", "02 01 80", V_ASN1_INTEGER, true},
    {"enumerated", "0a 01 03", V_ASN1_ENUMERATED, true},
    {"octets", "04 03 01 02 03", V_ASN1_OCTET_STRING, true},
    {"bits", "03 02 07 80", V_ASN1_BIT_STRING, true},
    {"oid", "06 07 2a 85 03 02 02 1f 01", V_ASN1_OBJECT, true},
    {"utf8", "0c 04 d0 a2 d0 b5", V_ASN1_UTF8STRING, true},
    {"bmp", "1e 04 04 22 04 35", V_ASN1_BMPSTRING, true},
    {"utctime", "17 0d 32 36 31 32 32 37 31 39 32 30 32 38 5a", V_ASN1_UTCTIME, true},
    {"sequence", "30 06 04 01 01 02 01 05", V_ASN1_SEQUENCE, true},
    {"set", "31 03 02 01 01", V_ASN1_SET, true},
    {"context", "a0 03 02 01 01", V_ASN1_OTHER, true},
    {"indefinite_sequence", "30 80 02 01 01 30 80 00 00 00 00", V_ASN1_SEQUENCE, false},
    {"constructed_octets", "24 80 04 01 01 00 00", V_ASN1_OTHER, false},
    {"primitive_set", "11 02 00 00", V_ASN1_OTHER, false},
};

class TypeRoundTrip : public ::testing::TestWithParam<TypeCase> {};

// Each value is decoded, encoded, copied and encoded again, and both encodings must equal the
// input, including indefinite lengths that a normalising encoder would rewrite.
TEST_P(TypeRoundTrip, ReencodesAsRead) {
  const TypeCase& c = GetParam();
  const Bytes in = unhex(c.der);
  HeapCopy buf(in);
  const unsigned char* p = buf.data();
  test::Ptr<ASN1_TYPE, ASN1_TYPE_free> t(vorna::d2i_ASN1_TYPE(nullptr, &p, buf.size()));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(p - buf.data(), buf.size());
  EXPECT_EQ(t->type, c.type);
  EXPECT_EQ(encode(vorna::i2d_ASN1_TYPE, t.get()), in);
  // The copy is judged by its encoding, so it has to carry over the type as well as the content.
  test::Ptr<ASN1_TYPE, ASN1_TYPE_free> d(ASN1_TYPE_dup(t.get()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(encode(vorna::i2d_ASN1_TYPE, d.get()), in);
  if (c.libcrypto_same) {
    EXPECT_EQ(openssl_reencode(::d2i_ASN1_TYPE, ::i2d_ASN1_TYPE, ::ASN1_TYPE_free, in), in);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TypeRoundTrip, ::testing::ValuesIn(kTypeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AsnType, BadInput) {
  // In turn: an end marker where a value belongs, a NULL with content, a BOOLEAN of two bytes, an
  // INTEGER of none, a string longer than the input, an indefinite SEQUENCE without its end
  // marker, and a multi-byte tag cut after its first byte. Where the reason is a nested error, the
  // content decoder's entry lies below the one checked.
  const struct {
    const char* der;
    int reason;
  } kBad[] = {
      {"00 00", ASN1_R_BAD_TAG},
      {"05 01 00", ASN1_R_ASN1_LENGTH_MISMATCH},
      {"01 02 00 00", ASN1_R_NESTED_ASN1_ERROR},
      {"02 00", ASN1_R_NESTED_ASN1_ERROR},
      {"04 05 01", ASN1_R_ASN1_LENGTH_MISMATCH},
      {"30 80 02 01 01", ASN1_R_MISSING_ASN1_EOS},
      {"1f", ASN1_R_BAD_GET_ASN1_OBJECT_CALL},
  };
  for (const auto& c : kBad) {
    ERR_clear_error();
    HeapCopy buf(unhex(c.der));
    const unsigned char* p = buf.data();
    EXPECT_EQ(vorna::d2i_ASN1_TYPE(nullptr, &p, buf.size()), nullptr) << c.der;
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_FALSE(q.empty()) << c.der;
    EXPECT_EQ(q.back().func, ASN1_F_D2I_ASN1_TYPE);
    EXPECT_EQ(q.back().reason, c.reason) << c.der;
  }
}

TEST(AsnType, SetAndGet) {
  test::Ptr<ASN1_TYPE, ASN1_TYPE_free> t(ASN1_TYPE_new());
  // A new object has no value yet: its type reads as 0 and encoding it is an error (-1), unlike a
  // null X509_ALGOR, which encodes to length 0.
  EXPECT_EQ(ASN1_TYPE_get(t.get()), 0);
  EXPECT_EQ(vorna::i2d_ASN1_TYPE(t.get(), nullptr), -1);
  ASSERT_EQ(ASN1_TYPE_set1(t.get(), V_ASN1_OBJECT, OBJ_nid2obj(NID_CN)), 1);
  EXPECT_EQ(ASN1_TYPE_get(t.get()), V_ASN1_OBJECT);
  EXPECT_EQ(t->value.object->nid, NID_CN);
  EXPECT_EQ(hex(encode(vorna::i2d_ASN1_TYPE, t.get())), "0603550403");
  // For BOOLEAN the pointer serves only as a flag: non-null means true, so any address will do,
  // and true is written as ff. The call also replaces the OID set above.
  ASN1_TYPE_set(t.get(), V_ASN1_BOOLEAN, t.get());
  EXPECT_EQ(hex(encode(vorna::i2d_ASN1_TYPE, t.get())), "0101ff");
}

// ---- X509_ALGOR ----

Bytes gost_sig_oid() { return unhex("06 08 2a 85 03 07 01 01 03 02"); }

// Builds an identifier owned by the caller, who either wraps it in a smart pointer or hangs it
// under another identifier's nested field. Without null_param the parameter is left unset, which
// encodes as no parameter at all rather than as NULL.
X509_ALGOR* algor_of(const char* dotted, bool null_param) {
  X509_ALGOR* a = X509_ALGOR_new();
  a->algorithm = OBJ_txt2obj(dotted, 0);
  if (null_param) {
    a->parameter = ASN1_TYPE_new();
    ASN1_TYPE_set(a->parameter, V_ASN1_NULL, nullptr);
  }
  return a;
}

TEST(X509Algor, OidAloneHasNoNullAndMatchesLibcrypto) {
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(algor_of("1.2.643.7.1.1.3.2", false));
  const Bytes der = encode(i2d_X509_ALGOR, a.get());
  // 0a is the content length: the OID element alone, 2 header bytes plus 8, with no 05 00 after
  // it.
  Bytes want = unhex("30 0a");
  const Bytes oid = gost_sig_oid();
  want.insert(want.end(), oid.begin(), oid.end());
  EXPECT_EQ(der, want);
  // libcrypto builds the same identifier alike.
  ::X509_ALGOR* la = ::X509_ALGOR_new();
  ::X509_ALGOR_set0(la, ::OBJ_txt2obj("1.2.643.7.1.1.3.2", 1), -1, nullptr);
  // The parameter type -1 passed above tells libcrypto to leave the parameter out, so both sides
  // encode the OID alone.
  unsigned char* out = nullptr;
  const int n = ::i2d_X509_ALGOR(la, &out);
  EXPECT_EQ(Bytes(out, out + n), der);
  ::OPENSSL_free(out);
  ::X509_ALGOR_free(la);
  EXPECT_EQ(openssl_reencode(::d2i_X509_ALGOR, ::i2d_X509_ALGOR, ::X509_ALGOR_free, der), der);
}

TEST(X509Algor, NestedIsWrittenAsParameterAndReadBackAsOne) {
  // Outer: a key wrap identifier, inner: GOST 28147-89 with a NULL parameter, two deep.
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(algor_of("1.2.643.2.2.13.1", false));
  // From here on the nested identifiers are reachable only through a, so releasing a has to
  // release the whole chain.
  a->nested = algor_of("1.2.643.2.2.21", false);
  a->nested->nested = algor_of("1.2.643.2.2.31.1", true);
  const Bytes der = encode(i2d_X509_ALGOR, a.get());
  // The lengths add up from the inside: 9 + 2 = 0x0b for the innermost, 8 + 13 = 0x15 for the
  // middle one, 9 + 23 = 0x20 for the outer.
  EXPECT_EQ(hex(der),
            "3020"
            "06072a850302020d01"
            "3015" "06062a8503020215"
            "300b" "06072a850302021f01" "0500");
  EXPECT_EQ(openssl_reencode(::d2i_X509_ALGOR, ::i2d_X509_ALGOR, ::X509_ALGOR_free, der), der);
  const unsigned char* p = der.data();
  test::Ptr<X509_ALGOR, X509_ALGOR_free> back(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(back, nullptr);
  // The encoding does not tell a nested identifier from any other SEQUENCE parameter, so decoding
  // fills parameter and leaves nested null, yet encodes to the same bytes.
  EXPECT_EQ(back->nested, nullptr);
  ASSERT_NE(back->parameter, nullptr);
  EXPECT_EQ(back->parameter->type, V_ASN1_SEQUENCE);
  EXPECT_EQ(encode(i2d_X509_ALGOR, back.get()), der);
  // The copy turns the nested identifier into a parameter too.
  test::Ptr<X509_ALGOR, X509_ALGOR_free> dup(X509_ALGOR_dup(a.get()));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->nested, nullptr);
  EXPECT_EQ(dup->parameter->type, V_ASN1_SEQUENCE);
  EXPECT_EQ(encode(i2d_X509_ALGOR, dup.get()), der);
}

TEST(X509Algor, ParameterWinsOverNested) {
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(algor_of("1.2.643.7.1.1.3.2", true));
  a->nested = algor_of("1.2.643.2.2.21", false);
  // 0c is the 10 bytes of the OID element plus 2 for the NULL. The nested identifier adds nothing
  // to the output when a parameter is set.
  Bytes want = unhex("30 0c");
  const Bytes oid = gost_sig_oid();
  want.insert(want.end(), oid.begin(), oid.end());
  want.insert(want.end(), {0x05, 0x00});
  EXPECT_EQ(encode(i2d_X509_ALGOR, a.get()), want);
}

// ---- X509_SIG ----

TEST(X509Sig, DigestInfoAgainstLibcrypto) {
  test::Ptr<X509_SIG, X509_SIG_free> s(X509_SIG_new());
  // X509_SIG_new already supplies an algorithm, which has to be released before the pointer is
  // replaced.
  X509_ALGOR_free(s->algor);
  s->algor = algor_of("2.16.840.1.101.3.4.2.1", true);
  const unsigned char digest[32] = {1, 2, 3};
  ASSERT_EQ(::ASN1_STRING_set(s->digest, digest, sizeof digest), 1);
  const Bytes der = encode(i2d_X509_SIG, s.get());
  // The first 19 bytes are everything before the digest: outer header 2, algorithm 2 + 11 + 2, and
  // the OCTET STRING header 2. The outer length 0x31 is 49 = 15 for the algorithm plus 34 for the
  // digest element.
  EXPECT_EQ(hex(der.data(), 19), "3031300d060960864801650304020105000420");
  EXPECT_EQ(openssl_reencode(::d2i_X509_SIG, ::i2d_X509_SIG, ::X509_SIG_free, der), der);
  HeapCopy buf(der);
  const unsigned char* p = buf.data();
  test::Ptr<X509_SIG, X509_SIG_free> back(d2i_X509_SIG(nullptr, &p, buf.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->digest->length, 32);
  EXPECT_EQ(encode(i2d_X509_SIG, back.get()), der);
  // Trailing content inside the SEQUENCE: the SIG frame's reason 8.
  Bytes bad = der;
  // The length byte grows from 0x31 to 0x33 to take in the appended NULL. It stays below 0x80, so
  // the single-byte length form remains valid and only the extra content is at fault.
  bad[1] += 2;
  bad.insert(bad.end(), {0x05, 0x00});
  ERR_clear_error();
  p = bad.data();
  EXPECT_EQ(d2i_X509_SIG(nullptr, &p, static_cast<long>(bad.size())), nullptr);
  std::vector<QueueEntry> q = drain_queue();
  // Both members decode cleanly and only the frame's final check fails, so there is a single
  // entry.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].func, ASN1_F_D2I_X509_SIG);
  EXPECT_EQ(q[0].reason, ASN1_R_ASN1_LENGTH_MISMATCH);
}

// ---- X509_ATTRIBUTE ----

TEST(X509Attribute, SetFormAgainstLibcryptoAndSingleForm) {
  // challengePassword with two values (libcrypto writes a SET OF sorted, so
  // they are given in DER order here; the unsorted order below stays as read).
  const Bytes set_form = unhex("30 17 06 09 2a 86 48 86 f7 0d 01 09 07 31 0a 0c 03 78 79 7a 13 03 61 62 63");
  // The same two values in the opposite order: the PrintableString (13) comes before the
  // UTF8String (0c).
  const Bytes unsorted = unhex("30 17 06 09 2a 86 48 86 f7 0d 01 09 07 31 0a 13 03 61 62 63 0c 03 78 79 7a");
  EXPECT_EQ(openssl_reencode(::d2i_X509_ATTRIBUTE, ::i2d_X509_ATTRIBUTE, ::X509_ATTRIBUTE_free, set_form), set_form);
  HeapCopy buf(set_form);
  const unsigned char* p = buf.data();
  test::Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> a(d2i_X509_ATTRIBUTE(nullptr, &p, buf.size()));
  ASSERT_NE(a, nullptr);
  // single tells which form value holds: 0 for the SET, read through value.set, and 1 for one bare
  // value.
  EXPECT_EQ(a->single, 0);
  EXPECT_EQ(a->object->nid, NID_challengePassword);
  ASSERT_EQ(stack_num(a->value.set), 2);
  EXPECT_EQ(stack_value(a->value.set, 1)->type, V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(encode(i2d_X509_ATTRIBUTE, a.get()), set_form);
  test::Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> d(X509_ATTRIBUTE_dup(a.get()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(encode(i2d_X509_ATTRIBUTE, d.get()), set_form);
  p = unsorted.data();
  test::Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> u(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(unsorted.size())));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(encode(i2d_X509_ATTRIBUTE, u.get()), unsorted);

  // The value follows the OID directly, with no SET around it: 11 bytes of OID plus 5 of
  // PrintableString give 0x10. It must be written back in this form and not wrapped in a SET.
  const Bytes single = unhex("30 10 06 09 2a 86 48 86 f7 0d 01 09 07 13 03 61 62 63");
  p = single.data();
  test::Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> s(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(single.size())));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->single, 1);
  EXPECT_EQ(encode(i2d_X509_ATTRIBUTE, s.get()), single);

  test::Ptr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> empty(X509_ATTRIBUTE_new());
  // Without an object there is no OID to write, so the encoder has to fail with -1 and an error
  // entry, even when only the length is asked for.
  empty->object = nullptr;
  ERR_clear_error();
  EXPECT_EQ(i2d_X509_ATTRIBUTE(empty.get(), nullptr), -1);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].func, ASN1_F_I2D_X509_ATTRIBUTE);
}

TEST(X509Attribute, BadValueSet) {
  ERR_clear_error();
  // The SET holds a single byte, the tag 13 without a length, so its element cannot be read.
  HeapCopy buf(unhex("30 0e 06 09 2a 86 48 86 f7 0d 01 09 07 31 01 13"));
  const unsigned char* p = buf.data();
  EXPECT_EQ(d2i_X509_ATTRIBUTE(nullptr, &p, buf.size()), nullptr);
  std::vector<QueueEntry> q = drain_queue();
  // At least two entries, one from inside the value set and the attribute frame's own on top; the
  // exact number of inner entries is left open.
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q.back().func, ASN1_F_D2I_X509_ATTRIBUTE);
  EXPECT_EQ(q.back().reason, ASN1_R_NESTED_ASN1_ERROR);
}

}  // namespace
}  // namespace vorna
