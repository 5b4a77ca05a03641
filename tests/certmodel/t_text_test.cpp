// Caller-buffer printers, text blocks of a certificate view, attribute
// splits, serial composition and the one-line name printers.
#include "certmodel/t_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "certmodel/t_time.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_attr_split.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/bio.hpp"
#include "core/obj.hpp"
#include "tests/certmodel/name_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using CertPtr = test::Ptr<CERT, CERT_free>;
using AttrPtr = test::Ptr<ATTRIBUTE, ATTRIBUTE_free>;
using ExtsPtr = test::Ptr<X509_EXTENSIONS, X509_EXTENSIONS_free>;
using ReqPtr = test::Ptr<X509_REQ, X509_REQ_free>;

// Copies by length, so bytes of 00 survive, and the copy outlives a temporary BufPtr at the call.
// A null buffer and an empty one both give "", so a test that must tell them apart checks the
// pointer itself.
std::string str(const BUFFER* b) {
  return b != nullptr && b->length > 0 ? std::string(reinterpret_cast<char*>(b->data), b->length) : std::string();
}

::ASN1_INTEGER* integer(const Bytes& content, bool neg = false) {
  ::ASN1_INTEGER* a = ::ASN1_STRING_type_new(neg ? V_ASN1_NEG_INTEGER : V_ASN1_INTEGER);
  ::ASN1_STRING_set(a, content.data(), static_cast<int>(content.size()));
  // The caller frees it with ASN1_STRING_free. The content is stored as given, leading 00
  // included, and a negative number is its magnitude under the negative type.
  return a;
}

using Printer = int (*)(const void* obj, unsigned char* buf, int* len, int format);

// Size query, exact buffer, one byte short.
std::string protocol(Printer f, const void* obj, int format) {
  // Starts at -1 so that a size query which forgets to store a length cannot pass for an empty
  // result.
  int len = -1;
  if (f(obj, nullptr, &len, format) != 1) return "(failed)";
  std::string out(static_cast<size_t>(len), '\0');
  // The call writes through this pointer, so it gets a copy and len keeps the size from the query
  // for the comparison.
  int exact = len;
  EXPECT_EQ(f(obj, reinterpret_cast<unsigned char*>(out.data()), &exact, format), 1);
  EXPECT_EQ(exact, len);
  if (len > 0) {
    // The string has room for all len bytes although the call is told of one fewer. The refusal
    // must return 0 and put the needed size back: for a 4-byte result, 3 goes in and 4 comes out.
    std::string small(static_cast<size_t>(len), '\0');
    int short_len = len - 1;
    EXPECT_EQ(f(obj, reinterpret_cast<unsigned char*>(small.data()), &short_len, format), 0);
    EXPECT_EQ(short_len, len);
  }
  return out;
}

// The four adapters give printers of different object types one signature, so that protocol() can
// drive them all. The object passed must really have the type that the adapter casts to.
int integer_printer(const void* o, unsigned char* b, int* l, int f) {
  return ASN1_INTEGER_print_ex(static_cast<const ::ASN1_INTEGER*>(o), b, l, f);
}
int time_printer(const void* o, unsigned char* b, int* l, int f) {
  return ASN1_TIME_print_ex(static_cast<const ::ASN1_TIME*>(o), b, l, f);
}
int algor_printer(const void* o, unsigned char* b, int* l, int f) {
  return X509_ALGOR_print_ex(static_cast<const X509_ALGOR*>(o), b, l, f);
}
// X509_NAME_print_ex takes a non-const name, hence the const_cast.
int name_printer(const void* o, unsigned char* b, int* l, int f) {
  return X509_NAME_print_ex(static_cast<X509_NAME*>(const_cast<void*>(o)), b, l, f);
}

TEST(CallerBuffer, FormatsAndProtocol) {
  ::ASN1_INTEGER* serial = integer({0x00, 0xff});
  // One value in four formats: 0 is the raw bytes without the leading 00, 1 is upper-case hex, 2
  // is the DER encoding, 3 is lower-case pairs with colons. Only format 0 loses the 00.
  EXPECT_EQ(protocol(integer_printer, serial, 0), "\xff");
  EXPECT_EQ(protocol(integer_printer, serial, 1), "00FF");
  // The length is given because the text contains a 00 byte, at which a plain C string would end.
  EXPECT_EQ(protocol(integer_printer, serial, 2), std::string("\x02\x02\x00\xff", 4));
  EXPECT_EQ(protocol(integer_printer, serial, 3), "00:ff");
  ::ASN1_STRING_free(serial);

  ::ASN1_TIME* t = ::ASN1_STRING_type_new(V_ASN1_UTCTIME);
  ::ASN1_STRING_set(t, "491231235959Z", -1);
  // A two-digit year of 49 means 2049. The time was set with length -1, which takes the text up to
  // its terminator.
  EXPECT_EQ(protocol(time_printer, t, 0), "Dec 31 23:59:59 2049 GMT");
  // Format 1 fills the buffer with a struct tm rather than text. It is copied out with memcpy
  // because a char buffer need not be aligned for the struct.
  const std::string tm_bytes = protocol(time_printer, t, 1);
  ASSERT_EQ(tm_bytes.size(), sizeof(struct tm));
  struct tm tm;
  std::memcpy(&tm, tm_bytes.data(), sizeof tm);
  // tm_year counts from 1900, so 2049 is 149.
  EXPECT_EQ(tm.tm_year, 149);
  EXPECT_EQ(tm.tm_mday, 31);
  // 0x17 is the UTCTime tag and 0x0d the length, 13 characters. The literal is split because a hex
  // escape would otherwise swallow the digits that follow it.
  EXPECT_EQ(protocol(time_printer, t, 2), "\x17\x0d" "491231235959Z");
  ::ASN1_STRING_free(t);

  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  // Format 0 is the dotted OID and format 1 the long name of the same algorithm.
  EXPECT_EQ(protocol(algor_printer, x->sig_alg, 0), "1.2.643.7.1.1.3.2");
  EXPECT_EQ(protocol(algor_printer, x->sig_alg, 1), OBJ_nid2ln(OBJ_obj2nid(x->sig_alg->algorithm)));
  X509_NAME* subject = X509_get_subject_name(x.get());
  // Each name format is held against a separate producer: the buffer printer for 0, the one-line
  // form for 1 and the DER encoding for 2.
  EXPECT_EQ(protocol(name_printer, subject, 0), str(BufPtr(X509_NAME_buffer_print(subject)).get()));
  char line[2048];
  EXPECT_EQ(protocol(name_printer, subject, 1), X509_NAME_oneline(subject, line, sizeof line));
  const Bytes der = test::name_der(subject);
  EXPECT_EQ(protocol(name_printer, subject, 2), std::string(der.begin(), der.end()));
  // protocol() has also made a short-buffer call for each format, so this shows that the refusal
  // queues nothing.
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(CallerBuffer, Failures) {
  int len = 0;
  ::ASN1_INTEGER* zero = integer({0x00});
  // Format 0 drops leading 00 bytes, which leaves nothing of a zero, and the call fails instead of
  // reporting length 0.
  EXPECT_EQ(ASN1_INTEGER_print_ex(zero, nullptr, &len, 0), 0);
  // The accepted formats end at 3. The two calls after this one fail for a null length pointer and
  // a null object.
  EXPECT_EQ(ASN1_INTEGER_print_ex(zero, nullptr, &len, 4), 0);
  EXPECT_EQ(ASN1_INTEGER_print_ex(zero, nullptr, nullptr, 1), 0);
  EXPECT_EQ(ASN1_INTEGER_print_ex(nullptr, nullptr, &len, 1), 0);
  ::ASN1_STRING_free(zero);
  ::ASN1_TIME* empty = ::ASN1_STRING_type_new(V_ASN1_UTCTIME);
  // Format 3 does not exist for times, whose formats end at 2. The next call asks for a valid
  // format, but an empty time cannot be broken into fields.
  EXPECT_EQ(ASN1_TIME_print_ex(empty, nullptr, &len, 3), 0);
  EXPECT_EQ(ASN1_TIME_print_ex(empty, nullptr, &len, 1), 0);
  ::ASN1_STRING_free(empty);
  EXPECT_EQ(X509_ALGOR_print_ex(nullptr, nullptr, &len, 0), 0);
  // One entry for each failed call, in call order: four from the integer printer, two from the
  // time printer and one from the algorithm printer, all with reason 12.
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 360, 12},
                                         {66, 360, 12},
                                         {66, 360, 12},
                                         {66, 360, 12},
                                         {66, 361, 12},
                                         {66, 361, 12},
                                         {66, 362, 12}}));
}

TEST(TextHelpers, IntegersAndUnknownAlgorithms) {
  ::ASN1_INTEGER* minus_one = integer({0x01}, true);
  // The sign comes from the type, not from the content: the stored byte is 01 and the minus is put
  // in front.
  EXPECT_EQ(str(BufPtr(ASN1_INTEGER_buffer_print(minus_one)).get()), "-01");
  ::ASN1_STRING_free(minus_one);

  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  // The certificate owns its algorithm object, so the old one is freed before the new one takes
  // its place and is later freed with x.
  ASN1_OBJECT_free(x->sig_alg->algorithm);
  // The 1 makes OBJ_txt2obj accept dotted numbers only, which gives an OID without a registered
  // name.
  x->sig_alg->algorithm = OBJ_txt2obj("1.2.3.4.5", 1);
  int len = 0;
  ASSERT_EQ(X509_ALGOR_print_ex(x->sig_alg, nullptr, &len, 1), 1);
  std::string unknown(static_cast<size_t>(len), '\0');
  // len still holds the size from the query and now tells the call how much room there is.
  ASSERT_EQ(X509_ALGOR_print_ex(x->sig_alg, reinterpret_cast<unsigned char*>(unknown.data()), &len, 1), 1);
  EXPECT_EQ(unknown, "Unknown");
  // Declared after x, so the view is destroyed before the certificate it was made from.
  CertPtr view(CERT_split(x.get(), -1));
  ASSERT_TRUE(view);
  const std::string sig = str(BufPtr(CERT_print_signature(view.get())).get());
  EXPECT_EQ(sig.rfind("Signature Algorithm: UNKNOWN\n    ", 0), 0u);
  // 64 signature bytes: lines of 18, 18, 18 and 10.
  const size_t first = sig.find('\n');
  // Pins only the indent of the first byte line: the 18 * 3 characters after the four spaces are
  // taken from the same text.
  EXPECT_EQ(sig.substr(first + 1, 4 + 18 * 3), "    " + std::string(sig.substr(first + 5, 18 * 3)));
  // Five line ends: one for the heading and four for the byte lines, so the last line is closed
  // too.
  EXPECT_EQ(std::count(sig.begin(), sig.end(), '\n'), 5);
  EXPECT_EQ(sig.back(), '\n');
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(TextHelpers, CertBlocks) {
  test::X509Ptr g(test::decode_cert(test::cert_file("ee256a.der")));
  test::X509Ptr r(test::decode_cert(test::cert_file("eersa.der")));
  ASSERT_TRUE(g && r);
  CertPtr gv(CERT_split(g.get(), -1)), rv(CERT_split(r.get(), -1));
  ASSERT_TRUE(gv && rv);
  const std::string gk = str(BufPtr(CERT_print_public_key(gv.get())).get());
  EXPECT_EQ(gk.rfind("Subject Public Key Info:\n    Public Key Algorithm: ", 0), 0u);
  // The dotted OID follows the algorithm name in brackets, and the nesting deepens by 4 spaces at
  // each level: 4, 8, then 12 for the bytes.
  EXPECT_NE(gk.find(" (1.2.643.7.1.1.1.1)\n    Public Key:\n        pub: \n            "), std::string::npos);
  EXPECT_NE(gk.find("        Parameters OID: 1.2.643.2.2.35.1\n"), std::string::npos);
  const std::string rk = str(BufPtr(CERT_print_public_key(rv.get())).get());
  // A 2048-bit modulus has the top bit of its first byte set, so a 00 is printed before it.
  EXPECT_NE(rk.find("\n    RSA Public Key: (2048 bit)\n        Modulus: (2048 bits)\n            00:"),
            std::string::npos);

  const std::string ext = str(BufPtr(CERT_print_extensions(gv.get())).get());
  EXPECT_EQ(ext.rfind("X509v3 extensions:\n    ", 0), 0u);
  EXPECT_NE(ext.find(": critical\n"), std::string::npos);
  EXPECT_NE(ext.find("Basic Constraints: \n"), std::string::npos);

  // The extensions are taken out of the certificate while gv is alive, so this relies on the view
  // reading them from the certificate at print time rather than holding its own copy.
  X509_EXTENSIONS* saved = g->cert_info->extensions;
  g->cert_info->extensions = nullptr;
  BufPtr none(CERT_print_extensions(gv.get()));
  // Put back before the next assertion, which may leave the test early, so that the certificate
  // still owns and frees its extensions.
  g->cert_info->extensions = saved;
  // A certificate without extensions gives a buffer of length 0; null is what a null view gives.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->length, 0);

  // Null arguments give null or 0 and leave the queue empty, unlike the caller-buffer printers,
  // which queue an entry.
  EXPECT_EQ(CERT_print_public_key(nullptr), nullptr);
  EXPECT_EQ(CERT_print_signature(nullptr), nullptr);
  EXPECT_EQ(CERT_print_extensions(nullptr), nullptr);
  EXPECT_EQ(print_public_key(nullptr, nullptr), 0);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(TextHelpers, X2Text) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  // The callback gets a stream and the object as void*, and casts it back to the type passed in.
  // What it writes becomes the buffer.
  BufPtr t(x2text(x.get(), [](::BIO* b, void* o) { return vorna::X509_print(b, static_cast<X509*>(o)); }));
  ASSERT_TRUE(t);
  EXPECT_EQ(str(t.get()).rfind("Certificate:\n    Data:\n", 0), 0u);
  // A null callback and a callback that returns 0 are reported alike: a null result and the same
  // queue entry.
  EXPECT_EQ(x2text(x.get(), nullptr), nullptr);
  EXPECT_EQ(x2text(x.get(), [](::BIO*, void*) { return 0; }), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 105, 66}, {66, 105, 66}}));
}

X509_REQ* decode_req(const Bytes& der) {
  test::HeapCopy buf(der);
  // d2i moves this pointer past what it reads, so it is kept apart from buf. buf goes away on
  // return, so the request must not point into it.
  const unsigned char* p = buf.data();
  return d2i_X509_REQ(nullptr, &p, buf.size());
}

TEST(AttributesSplit, ValuesAndExtensionRequest) {
  ReqPtr req(decode_req(test::cert_file("req256a.der")));
  ASSERT_TRUE(req);
  X509_EXTENSIONS* exts = nullptr;
  AttrPtr list(X509_ATTRIBUTES_split(req->req_info->attributes, &exts));
  // Takes ownership before the first assertion, so an early return does not lose the extensions.
  ExtsPtr held(exts);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->nid, 54);  // challengePassword
  EXPECT_EQ(std::string(list->value, list->length), "test challenge");
  // The request has two attributes, but only the password lands in the list; the extension request
  // is decoded into exts instead.
  EXPECT_EQ(list->next, nullptr);
  ASSERT_TRUE(held);
  EXPECT_GT(stack_num(held.get()), 0);

  // Only the extension request: no list, the extensions stored.
  Stack<X509_ATTRIBUTE>* attrs = req->req_info->attributes;
  // stack_delete hands the element over, so it is no longer freed with the request and needs its
  // own free at the end. The extension request moves from index 1 to 0.
  X509_ATTRIBUTE* password = stack_delete(attrs, 0);
  X509_EXTENSIONS* only = nullptr;
  // A null list is not a failure by itself: here it means that no attribute was left to list, and
  // the stored extensions show that the split worked.
  EXPECT_EQ(X509_ATTRIBUTES_split(attrs, &only), nullptr);
  ExtsPtr only_held(only);
  EXPECT_TRUE(only_held);

  // An extension request that does not decode fails the split.
  X509_ATTRIBUTE* a = stack_value(attrs, 0);
  ::ASN1_STRING* v = a->single ? a->value.single->value.asn1_string
                               : stack_value(a->value.set, 0)->value.asn1_string;
  // A SEQUENCE header that announces 3 bytes with only 1 behind it, so decoding has to fail.
  const Bytes bad = {0x30, 0x03, 0x01};
  ::ASN1_STRING_set(v, bad.data(), 3);
  X509_EXTENSIONS* none = nullptr;
  EXPECT_EQ(X509_ATTRIBUTES_split(attrs, &none), nullptr);
  EXPECT_EQ(none, nullptr);
  const std::vector<Code> got = codes();
  ASSERT_FALSE(got.empty());
  // Only the last entry is pinned, as decoding may queue its own entries before the split adds
  // this one.
  EXPECT_EQ(got.back(), Code(66, 110, 100));
  X509_ATTRIBUTE_free(password);
}

TEST(AttributesSplit, UniversalStringNarrowedInACopy) {
  Stack<X509_ATTRIBUTE>* attrs = nullptr;
  // Adds an ordinary "ab" attribute first; its string is then rewritten in place, so the attribute
  // has its normal structure around the odd value.
  ASSERT_EQ(X509_ATTRIBUTES_add(attrs = stack_new<X509_ATTRIBUTE>(), 54, "ab", 2, V_ASN1_PRINTABLESTRING, 16), 1);
  X509_ATTRIBUTE* a = stack_value(attrs, 0);
  ASN1_TYPE* t = a->single ? a->value.single : stack_value(a->value.set, 0);
  // UniversalString uses 4 big-endian bytes for each character, so "ab" takes 8.
  const Bytes ucs4 = {0, 0, 0, 'a', 0, 0, 0, 'b'};
  ::ASN1_STRING_set(t->value.asn1_string, ucs4.data(), 8);
  t->value.asn1_string->type = V_ASN1_UNIVERSALSTRING;
  // The type is held in the string and again in the ASN1_TYPE around it, and the two have to
  // agree.
  t->type = V_ASN1_UNIVERSALSTRING;
  // With no extension request among the attributes, the output pointer may be null.
  AttrPtr list(X509_ATTRIBUTES_split(attrs, nullptr));
  ASSERT_TRUE(list);
  EXPECT_EQ(std::string(list->value, list->length), "ab");
  // The value still has its 8 bytes, so the narrowing to 2 did not touch the attribute. The check
  // has to come before the stack is freed, since t points into it.
  EXPECT_EQ(t->value.asn1_string->length, 8);
  stack_pop_free(attrs, X509_ATTRIBUTE_free);
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(SerialNumber, FourValues) {
  BufPtr s(CERT_get_serial_number(1, 0x100, 0, 0x50));
  // Each value becomes a length byte and its shortest big-endian bytes: 1 is 01 01, 0x100 is 02 01
  // 00, 0 is 01 00 and 0x50 is 01 50.
  EXPECT_EQ(test::hex(s->data, s->length), "010102010001000150");
  BufPtr z(CERT_get_serial_number(0, 0, 0, 0));
  // Zero still takes one byte, so the result is never shorter than 8 bytes.
  EXPECT_EQ(test::hex(z->data, z->length), "0100010001000100");
  BufPtr m(CERT_get_serial_number(0xffffffff, 0x10000, 0x1000000, 7));
  // The lengths run 4, 3, 4 and 1: 0x10000 needs three bytes, and 0x1000000 the full four.
  EXPECT_EQ(test::hex(m->data, m->length), "04ffffffff030100000401000000" "0107");
}

TEST(NameOldPrint, OldForm64AndRefusedCode) {
  test::X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_TRUE(x);
  X509_NAME* subject = X509_get_subject_name(x.get());
  char line[1024];
  const std::string one = X509_NAME_oneline(subject, line, sizeof line);
  // Derives the old form from the one-line form: the first slash is dropped and the others become
  // ", ", so "/C=XX/O=Y" turns into "C=XX, O=Y".
  std::string want = one.substr(1);
  // Stepping by 2 passes over the ", " just put in.
  for (size_t at = 0; (at = want.find('/', at)) != std::string::npos; at += 2) want.replace(at, 1, ", ");
  ::BIO* m = ::BIO_new(::BIO_s_mem());
  EXPECT_EQ(X509_NAME_print_old(m, subject), 1);
  char* p = nullptr;
  long n = ::BIO_ctrl(m, BIO_CTRL_INFO, 0, &p);
  EXPECT_EQ(std::string(p, n), want);
  ::BIO_ctrl(m, BIO_CTRL_RESET, 0, nullptr);
  // The 5 is the indent: every piece of the name starts on a new line after 5 spaces.
  EXPECT_EQ(X509_NAME_print64(m, subject, 5), 1);
  n = ::BIO_ctrl(m, BIO_CTRL_INFO, 0, &p);
  std::string lines(p, n), joined;
  for (size_t at = 0; at < lines.size();) {
    // The prefix is a newline and 5 spaces, 6 characters in all. What follows, up to the next
    // newline, is at most 60 characters of the name, and the pieces joined must give back the
    // one-line form.
    ASSERT_EQ(lines.compare(at, 6, "\n     "), 0);
    const size_t next = lines.find('\n', at + 1);
    const std::string part = lines.substr(at + 6, (next == std::string::npos ? lines.size() : next) - at - 6);
    EXPECT_LE(part.size(), 60u);
    joined += part;
    at = next == std::string::npos ? lines.size() : next;
  }
  EXPECT_EQ(joined, one);
  // The last argument, 4, is a code that the writer refuses, which gives the first of the two
  // entries expected below. The null stream gives the second.
  EXPECT_EQ(BIO_write_asn1_string_ex(m, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("a"), 1, 4), 0);
  ::BIO_free(m);
  EXPECT_EQ(X509_NAME_print_old(nullptr, subject), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{11, 117, 12}, {11, 117, 7}}));
}

}  // namespace
}  // namespace vorna
