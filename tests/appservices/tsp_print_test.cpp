// Time-stamp text dumps: a request, a response and a token made by openssl
// against texts filled in from openssl's own views of them; the layout rows
// (accuracy, hash lines, status, failure bits, extensions, INTEGER bytes,
// indents); the FILE forms against the stream forms; streams that refuse
// writes; missing arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "appservices/tsp_print.hpp"
#include "core/bio.hpp"
#include "core/obj.hpp"
#include "messages/cms_read.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;

using BioPtr = std::unique_ptr<::BIO, decltype(&::BIO_free)>;
using Print = std::function<int(::BIO*)>;
using PrintFp = std::function<int(FILE*)>;

// The text a printer writes into a memory stream, and its result.
std::string printed(const Print& p, int* rc = nullptr) {
  BioPtr b(::BIO_new(vorna::BIO_s_mem()), &::BIO_free);
  const int r = p(b.get());
  if (rc != nullptr) *rc = r;
  char* data = nullptr;
  // The call returns the length and points data into the stream's own buffer. The string is copied
  // from it before b is released; a length of zero or less gives an empty string.
  const long n = ::BIO_ctrl(b.get(), BIO_CTRL_INFO, 0, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string printed_fp(const PrintFp& p, int* rc) {
  FILE* f = std::tmpfile();
  // The message differs from any dump, so a comparison by the caller fails with a readable reason.
  // *rc is not touched in that case.
  if (f == nullptr) return "no temporary file";
  *rc = p(f);
  // The stream goes from writing to reading, which C allows only after a flush or a repositioning.
  // Reading then starts from the beginning in blocks, so the length of the dump does not matter.
  std::fflush(f);
  std::string out;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string print_data(const std::string& name) { return test::tsp_data_path("print/" + name); }
// The expected text is compared exactly, trailing spaces and line ends included, so an edit to
// these files has to keep them.
std::string golden(const std::string& name) { return test::text_of(test::slurp(print_data(name))); }

// The fixtures of tests/data/tsp/print, decoded.
struct Fixtures {
  test::ReqPtr req;
  test::RespPtr resp;
  test::TokenPtr token;
  // A constructor cannot use ASSERT, so files that do not decode just leave null pointers here and
  // the tests ask ok() before going on.
  Fixtures() {
    const Bytes q = test::slurp(print_data("req.tsq"));
    const Bytes r = test::slurp(print_data("resp.tsr"));
    const Bytes t = test::slurp(print_data("token.der"));
    req.reset(TIME_STAMP_REQ_decode(q.data(), static_cast<int>(q.size())));
    resp.reset(TIME_STAMP_RESP_decode(r.data(), static_cast<int>(r.size())));
    token.reset(TIME_STAMP_TOKEN_decode(t.data(), static_cast<int>(t.size())));
  }
  // Beyond the three objects this asks for the token inside the response and the content inside
  // the token, because the tests reach through both without further checks.
  bool ok() const { return req && resp && token && resp->decoded != nullptr && token->content != nullptr; }
  // The first signer, borrowed from the token: it must not be freed and is valid as long as the
  // fixture lives. Call it after ok() has returned true.
  PKCS7_SIGNER_INFO* signer() const { return CMS_get_signer_info(token->message, 0); }
};

// Lines of the golden token text from the first one starting with `head`
// to the next line at the same indent, with `drop` leading spaces removed.
std::string excerpt(const std::string& text, const std::string& head, size_t drop) {
  // A heading that is not found gives "", which then fails the comparison in the caller.
  const size_t at = text.find(head);
  if (at == std::string::npos) return "";
  const size_t indent = head.find_first_not_of(' ');
  // end starts just past the heading line and moves on while lines are indented deeper than it.
  // For "    TST info:" the indent is 4: lines with 8 or more spaces belong to the block, and the
  // next one with 4 or fewer closes it.
  size_t end = text.find('\n', at) + 1;
  while (end < text.size() && text.find_first_not_of(' ', end) - end > indent) end = text.find('\n', end) + 1;
  std::string out;
  for (size_t p = at; p < end;) {
    const size_t nl = text.find('\n', p);
    // The first drop characters of every line are cut without looking at them, so drop must not
    // exceed the heading's indent. With drop 4, a line at 8 spaces comes out at 4.
    out += text.substr(p + drop, nl + 1 - p - drop);
    p = nl + 1;
  }
  return out;
}

TEST(TspPrint, OpensslObjectsPrintAsTheirGoldenTexts) {
  Fixtures fx;
  ASSERT_TRUE(fx.ok()) << "the fixtures do not decode";
  const std::string token = golden("token.txt");
  int rc = 0;
  EXPECT_EQ(printed([&](::BIO* b) { return TIME_STAMP_REQ_print(b, fx.req.get()); }, &rc), golden("req.txt"));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(printed([&](::BIO* b) { return TIME_STAMP_RESP_print(b, fx.resp.get()); }, &rc), golden("resp.txt"));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(printed([&](::BIO* b) { return TIME_STAMP_TOKEN_print(b, fx.token.get(), 0); }, &rc), token);
  EXPECT_EQ(rc, 1);
  // The parts on their own: the TSTInfo and the signer info at indent 0 are
  // the golden token's blocks moved 4 to the left; the imprint at 2.
  EXPECT_EQ(printed([&](::BIO* b) { return TST_INFO_print(b, fx.token->content, 0); }),
            excerpt(token, "    TST info:", 4));
  // Printed at indent 0, this must equal the block that sits at 4 in the whole token's text, which
  // shows that the indent is passed down evenly through the nested lines.
  EXPECT_EQ(printed([&](::BIO* b) { return PKCS7_SIGNER_INFO_print(b, fx.signer(), 0); }),
            excerpt(token, "    Signer info:", 4));
  // The block stands at 4 in the request's text; cutting 2 leaves it at 2, the indent asked for
  // here.
  EXPECT_EQ(printed([&](::BIO* b) { return MESSAGE_IMPRINT_print(b, fx.req->message_imprint, 2); }),
            excerpt(golden("req.txt"), "    Message imprint:", 2));
  // Successful dumps must leave nothing in the error queue, also where a printer tries something
  // that fails along the way.
  EXPECT_EQ(codes(), std::vector<Code>{});
}

TEST(TspPrint, FileFormsWriteTheStreamText) {
  Fixtures fx;
  ASSERT_TRUE(fx.ok());
  const TST_INFO* tst = fx.token->content;
  const PKCS7_SIGNER_INFO* si = fx.signer();
  // Both calls in a row use the same object and indent. The indents are not 0, so a FILE form that
  // dropped the argument would print a different text.
  const struct {
    const char* name;
    Print stream;
    PrintFp file;
  } rows[] = {
      {"TST_INFO", [&](::BIO* b) { return TST_INFO_print(b, tst, 3); },
       [&](FILE* f) { return TST_INFO_print_fp(f, tst, 3); }},
      {"TIME_STAMP_REQ", [&](::BIO* b) { return TIME_STAMP_REQ_print(b, fx.req.get()); },
       [&](FILE* f) { return TIME_STAMP_REQ_print_fp(f, fx.req.get()); }},
      {"PKCS7_SIGNER_INFO", [&](::BIO* b) { return PKCS7_SIGNER_INFO_print(b, si, 5); },
       [&](FILE* f) { return PKCS7_SIGNER_INFO_print_fp(f, si, 5); }},
      {"TIME_STAMP_TOKEN", [&](::BIO* b) { return TIME_STAMP_TOKEN_print(b, fx.token.get(), 1); },
       [&](FILE* f) { return TIME_STAMP_TOKEN_print_fp(f, fx.token.get(), 1); }},
      {"TIME_STAMP_RESP", [&](::BIO* b) { return TIME_STAMP_RESP_print(b, fx.resp.get()); },
       [&](FILE* f) { return TIME_STAMP_RESP_print_fp(f, fx.resp.get()); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int rc = 0, rc_fp = 0;
    const std::string want = printed(r.stream, &rc);
    // The stream form must succeed first; otherwise two equally broken texts could pass as a
    // match.
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(printed_fp(r.file, &rc_fp), want);
    EXPECT_EQ(rc_fp, 1);
  }
  // The file stays open for the caller.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TIME_STAMP_REQ_print_fp(f, fx.req.get()), 1);
  // Writing once more after the dump works only if the printer has left the caller's file open.
  EXPECT_GT(std::fputs("more\n", f), 0);
  std::fclose(f);
}

// ---- layout rows ----

::ASN1_INTEGER* integer(long v) {
  ::ASN1_INTEGER* a = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(a, v);
  return a;
}

X509_EXTENSION* extension(const char* oid, int critical, const Bytes& value) {
  // The 1 asks for the dotted form alone, so short names are not looked up.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ::ASN1_STRING* v = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(v, value.data(), static_cast<int>(value.size()));
  // The object and the string are freed right after this call, so the extension must not depend on
  // them. The caller owns the extension and passes it on to a list.
  X509_EXTENSION* e = vorna::X509_EXTENSION_create_by_OBJ(nullptr, obj, critical, v);
  ::ASN1_STRING_free(v);
  ASN1_OBJECT_free(obj);
  return e;
}

// A TSTInfo of version 1 with the accuracy given (millis and micros stored
// as given, 0 included).
TST_INFO* tst_with_accuracy(long secs, long millis, long micros) {
  TST_INFO* t = TST_INFO_new();
  t->accuracy = ACCURACY_new();
  // A negative number of seconds leaves the field out altogether, which is how the row without
  // seconds asks for it. Millis and micros are set even when they are out of range, as the failing
  // rows need.
  if (secs >= 0) t->accuracy->seconds = integer(secs);
  t->accuracy->millis = integer(millis);
  t->accuracy->micros = integer(micros);
  return t;
}

// Takes over the structure and frees it after printing, so rows can build one inside the call and
// must not use it afterwards.
std::string tst_text(TST_INFO* t, int indent, int* rc) {
  const std::string s = printed([&](::BIO* b) { return TST_INFO_print(b, t, indent); }, rc);
  TST_INFO_free(t);
  return s;
}

std::string resp_text(int status, const std::vector<int>& bits, const std::vector<const char*>& texts, int* rc) {
  test::RespPtr r(TIME_STAMP_RESP_new());
  ::ASN1_INTEGER_set(r->status->status, status);
  // With no bits the field stays absent, and the dump then has no failure line at all.
  if (!bits.empty()) {
    r->status->fail_info = ::ASN1_BIT_STRING_new();
    // Bits may be given in any order and come out ascending: {25, 0, 17, 16, 15, 14, 5, 3} prints
    // from badAlg(0) to systemFailure(25). Bits without a name are left out, such as 3 there and 1
    // in the row {1, 2}, which prints just badRequest(2).
    for (int b : bits) ::ASN1_BIT_STRING_set_bit(r->status->fail_info, b, 1);
  }
  for (const char* t : texts) TIME_STAMP_RESP_add_status_string(r.get(), t, -1);
  return printed([&](::BIO* b) { return TIME_STAMP_RESP_print(b, r.get()); }, rc);
}

std::string req_with_extensions(const std::vector<X509_EXTENSION*>& exts, int* rc) {
  test::ReqPtr q(TIME_STAMP_REQ_new());
  // The list is created even when exts is empty, so a present but empty list can be told from an
  // absent one; it must print no heading. The extensions now belong to the request and go with it.
  q->extensions = stack_new<X509_EXTENSION>();
  for (X509_EXTENSION* e : exts) stack_push(q->extensions, e);
  return printed([&](::BIO* b) { return TIME_STAMP_REQ_print(b, q.get()); }, rc);
}

// Takes the content bytes as they stand in DER, without tag and length. They are printed
// unchanged, so the sign form stays visible: -129 is ff 7f and prints as ff:7f, while 00 80 01
// keeps its leading zero.
std::string integer_text(const Bytes& der_content, const char* label, int indent) {
  ::ASN1_INTEGER* a = tsp_integer_from_content(der_content.data(), static_cast<int>(der_content.size()));
  // The printer's own result is not passed on, so rows that use this helper set *rc themselves.
  const std::string s = printed([&](::BIO* b) { return ASN1_INTEGER_print_bio(b, label, a, indent); });
  ::ASN1_INTEGER_free(a);
  return s;
}

// run produces the text and stores the printer's result through its argument; want and rc are
// compared with the two. Rows that must fail still give a text, namely what had been written
// before the dump stopped.
struct Row {
  const char* name;
  std::function<std::string(int*)> run;
  const char* want;
  int rc;
};
// GoogleTest finds this overload by argument lookup and shows the row's name in place of the raw
// bytes of the structure.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string kBc = "30030101ff";  // basicConstraints CA:TRUE
const std::string kHash32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// In the accuracy rows the fraction has three digits for millis and three more when micros are not
// zero: 1 and 5 give 1.005, 3, 999 and 999 give 3.999999, and 0, 0, 7 give 0.000007. Zero in both
// leaves no fraction, so 2 prints as 2.
const Row kRows[] = {
    {"accuracy_1_005", [](int* rc) { return tst_text(tst_with_accuracy(1, 5, 0), 0, rc); },
     "TST info:\n    Version: 1\n    Accuracy: 1.005 sec\n", 1},
    {"accuracy_2", [](int* rc) { return tst_text(tst_with_accuracy(2, 0, 0), 0, rc); },
     "TST info:\n    Version: 1\n    Accuracy: 2 sec\n", 1},
    {"accuracy_0_000007", [](int* rc) { return tst_text(tst_with_accuracy(0, 0, 7), 0, rc); },
     "TST info:\n    Version: 1\n    Accuracy: 0.000007 sec\n", 1},
    {"accuracy_no_seconds", [](int* rc) { return tst_text(tst_with_accuracy(-1, 250, 0), 2, rc); },
     "  TST info:\n      Version: 1\n      Accuracy: 0.250 sec\n", 1},
    {"accuracy_999", [](int* rc) { return tst_text(tst_with_accuracy(3, 999, 999), 0, rc); },
     "TST info:\n    Version: 1\n    Accuracy: 3.999999 sec\n", 1},
    {"millis_1000_ends_the_dump",
     [](int* rc) {
       // 1000 millis lies just past the upper limit of 999. The dump stops before the accuracy
       // line and returns 0, keeping the lines already written.
       TST_INFO* t = tst_with_accuracy(1, 1000, 0);
       // Ordering is set so that a dump which skipped the bad accuracy and carried on would print
       // a further line and be noticed.
       t->ordering = 255;
       return tst_text(t, 0, rc);
     },
     "TST info:\n    Version: 1\n", 0},
    {"negative_millis_ends_the_dump", [](int* rc) { return tst_text(tst_with_accuracy(1, -5, 0), 0, rc); },
     "TST info:\n    Version: 1\n", 0},
    {"micros_1000_ends_the_dump", [](int* rc) { return tst_text(tst_with_accuracy(1, 0, 1000), 0, rc); },
     "TST info:\n    Version: 1\n", 0},
    {"hash_on_two_lines",
     [](int* rc) {
       test::MiPtr mi(MESSAGE_IMPRINT_new());
       // The 32 bytes fill two lines of 16. The first ends with a colon because more bytes follow,
       // the last with a space before the line end.
       const Bytes h = test::unhex(kHash32);
       MESSAGE_IMPRINT_set(mi.get(), "1.2.643.7.1.1.2.2", h.data(), static_cast<int>(h.size()));
       return printed([&](::BIO* b) { return MESSAGE_IMPRINT_print(b, mi.get(), 1); }, rc);
     },
     " Message imprint:\n"
     "     Hash algorithm: 1.2.643.7.1.1.2.2\n"
     "     Hashed message: \n"
     "         00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:\n"
     "         10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f \n",
     1},
    {"imprint_empty", [](int* rc) {
       // A new imprint has neither algorithm nor hash, and the printer then writes its heading
       // alone and still reports success.
       test::MiPtr mi(MESSAGE_IMPRINT_new());
       return printed([&](::BIO* b) { return MESSAGE_IMPRINT_print(b, mi.get(), 0); }, rc);
     },
     "Message imprint:\n", 1},
    {"status_0_granted", [](int* rc) { return resp_text(0, {}, {}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 0 (granted)\n", 1},
    {"status_5_named", [](int* rc) { return resp_text(5, {}, {}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 5 (revocationNotification)\n", 1},
    {"status_7_unnamed", [](int* rc) { return resp_text(7, {}, {}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 7\n", 1},
    {"failure_bits_1_and_2", [](int* rc) { return resp_text(2, {1, 2}, {}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 2 (rejection)\n        Failure info: badRequest(2) \n",
     1},
    {"failure_bits_in_order", [](int* rc) { return resp_text(2, {25, 0, 17, 16, 15, 14, 5, 3}, {}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 2 (rejection)\n"
     "        Failure info: badAlg(0) badDataFormat(5) timeNotAvailable(14) unacceptedPolicy(15) "
     "unacceptedExtension(16) addInfoNotAvailable(17) systemFailure(25) \n",
     1},
    {"free_text", [](int* rc) { return resp_text(2, {0}, {"Bad digest.", "Try again"}, rc); },
     "Time-stamping response:\n    Status info:\n        Status: 2 (rejection)\n        Free text:\n"
     "            Bad digest.\n            Try again\n        Failure info: badAlg(0) \n",
     1},
    {"extension_and_raw_fallback",
     [](int* rc) {
       // The first value parses and prints as CA:TRUE. The second is not valid for this extension,
       // so its bytes are printed as characters, with a dot for the unprintable 01: "ab.c".
       return req_with_extensions({extension("2.5.29.19", 1, test::unhex(kBc)),
                                   extension("2.5.29.19", 0, Bytes{'a', 'b', 0x01, 'c'})},
                                  rc);
     },
     "Time-stamping request:\n    Version: 1\n    X509v3 extensions:\n"
     "        Basic Constraints: critical\n                CA:TRUE\n"
     "        Basic Constraints: \n            ab.c\n",
     1},
    {"extensions_at_4_whatever_the_indent",
     [](int* rc) {
       // The structure is printed at indent 12, with Version at 16, yet the extension heading is
       // expected at 4 and its entries at 8: that part does not follow the indent.
       TST_INFO* t = TST_INFO_new();
       t->extensions = stack_new<X509_EXTENSION>();
       stack_push(t->extensions, extension("2.5.29.19", 0, test::unhex(kBc)));
       return tst_text(t, 12, rc);
     },
     "            TST info:\n                Version: 1\n    X509v3 extensions:\n"
     "        Basic Constraints: \n                CA:TRUE\n",
     1},
    {"empty_extension_list", [](int* rc) { return req_with_extensions({}, rc); },
     "Time-stamping request:\n    Version: 1\n", 1},
    {"integer_negative_one", [](int* rc) { *rc = 1; return integer_text({0xff}, "N: ", 0); }, "N: ff\n", 1},
    {"integer_negative_129", [](int* rc) { *rc = 1; return integer_text({0xff, 0x7f}, "N: ", 2); }, "  N: ff:7f\n", 1},
    {"integer_negative_128", [](int* rc) { *rc = 1; return integer_text({0x80}, nullptr, 1); }, " 80\n", 1},
    {"integer_top_bit_set", [](int* rc) { *rc = 1; return integer_text({0x00, 0x80, 0x01}, "Nonce: ", 0); },
     "Nonce: 00:80:01\n", 1},
    {"integer_without_bytes",
     [](int* rc) {
       ::ASN1_INTEGER* a = ::ASN1_INTEGER_new();  // no content bytes at all
       // With no content the label and the line end are still written, and the result is 1.
       const std::string s = printed([&](::BIO* b) { return ASN1_INTEGER_print_bio(b, "Serial number: ", a, 3); }, rc);
       ::ASN1_INTEGER_free(a);
       return s;
     },
     "   Serial number: \n", 1},
    {"indent_above_80_is_80",
     [](int* rc) { return integer_text({0x05}, "x", 200) == integer_text({0x05}, "x", 80) ? (*rc = 1, std::string("same"))
                                                                                             : (*rc = 0, std::string()); },
     "same", 1},
    {"negative_indent_is_0", [](int* rc) { *rc = 1; return integer_text({0x05}, "x", -3); }, "x05\n", 1},
};

class TspPrintRows : public ::testing::TestWithParam<Row> {};

TEST_P(TspPrintRows, PrintsTheLayout) {
  const Row& r = GetParam();
  // No row expects -1, so a row that forgets to store a result fails.
  int rc = -1;
  EXPECT_EQ(r.run(&rc), r.want);
  EXPECT_EQ(rc, r.rc);
  // Called for its effect: it empties the error queue, so that codes left by rows that fail on
  // purpose do not reach the next test.
  codes();
}

INSTANTIATE_TEST_SUITE_P(Layout, TspPrintRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(TspPrint, DeepIndentKeepsNestedPartsApart) {
  // A token at indent 80 prints its TSTInfo at 84 and the imprint at 88:
  // only the indent asked for is cut.
  Fixtures fx;
  ASSERT_TRUE(fx.ok());
  const std::string at80 = printed([&](::BIO* b) { return TIME_STAMP_TOKEN_print(b, fx.token.get(), 80); });
  // An indent of 1000 is cut to 80 at the top, so both calls must give the same text. The nested
  // parts still add their own steps of 4 and stand at 84 and 88.
  EXPECT_EQ(printed([&](::BIO* b) { return TIME_STAMP_TOKEN_print(b, fx.token.get(), 1000); }), at80);
  EXPECT_NE(at80.find("\n" + std::string(84, ' ') + "TST info:\n" + std::string(88, ' ') + "Version: 1\n"),
            std::string::npos);
  EXPECT_NE(at80.find("\n" + std::string(88, ' ') + "Message imprint:\n"), std::string::npos);
}

// ---- refused writes ----

struct Gate {
  // With allowed at 2, writes one and two are accepted, the third is refused and sets refused, and
  // a fourth would raise after_refusal. The first refusal itself is not counted there.
  int allowed;   // writes accepted before the first refusal
  int accepted = 0;
  int after_refusal = 0;  // attempts after the first refused one
  bool refused = false;
};

// The bytes are dropped; what matters is how many writes arrive and what they are told. An
// accepted write reports its full length, a refused one -1, and after the first refusal no write
// is accepted again.
int gate_write(::BIO* b, const char*, int n) {
  auto* g = static_cast<Gate*>(::BIO_get_data(b));
  if (g->refused) {
    ++g->after_refusal;
    return -1;
  }
  if (g->accepted < g->allowed) {
    ++g->accepted;
    return n;
  }
  g->refused = true;
  return -1;
}

// Flushing succeeds because a printer may flush at the end; other control requests get 0.
long gate_ctrl(::BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BioPtr gate_bio(Gate* g) {
  // The method table is made once and shared by the streams, which keep a pointer to it, so it is
  // not freed.
  static ::BIO_METHOD* m = [] {
    ::BIO_METHOD* mm = ::BIO_meth_new(0x0400 | 0x71, "gated test stream");
    ::BIO_meth_set_write(mm, gate_write);
    ::BIO_meth_set_ctrl(mm, gate_ctrl);
    return mm;
  }();
  // The stream borrows the Gate and does not free it, so the Gate has to outlive the stream. The
  // callers declare it first, which makes it the last to be destroyed.
  BioPtr b(::BIO_new(m), &::BIO_free);
  ::BIO_set_data(b.get(), g);
  ::BIO_set_init(b.get(), 1);
  return b;
}

TEST(TspPrint, RefusedWriteEndsTheDumpAtOnce) {
  Fixtures fx;
  ASSERT_TRUE(fx.ok());
  // The extensions cover both ways of printing a value, parsed and raw, so refusals can hit either
  // path.
  test::ReqPtr ext_req(TIME_STAMP_REQ_new());
  ext_req->extensions = stack_new<X509_EXTENSION>();
  stack_push(ext_req->extensions, extension("2.5.29.19", 1, test::unhex(kBc)));
  stack_push(ext_req->extensions, extension("2.5.29.19", 0, Bytes{'x'}));
  // A response with a status, a text and two failure bits reaches the lines that the granted
  // response from the fixtures does not have.
  test::RespPtr failed(TIME_STAMP_RESP_new());
  ::ASN1_INTEGER_set(failed->status->status, 2);
  TIME_STAMP_RESP_add_status_string(failed.get(), "No.", -1);
  TIME_STAMP_RESP_set_fail_info(failed.get(), TSP_FAIL_BAD_ALG | TSP_FAIL_SYSTEM_FAILURE);
  const struct {
    const char* name;
    Print print;
  } rows[] = {
      {"response", [&](::BIO* b) { return TIME_STAMP_RESP_print(b, fx.resp.get()); }},
      {"failed response", [&](::BIO* b) { return TIME_STAMP_RESP_print(b, failed.get()); }},
      {"request", [&](::BIO* b) { return TIME_STAMP_REQ_print(b, fx.req.get()); }},
      {"request with extensions", [&](::BIO* b) { return TIME_STAMP_REQ_print(b, ext_req.get()); }},
      {"integer", [&](::BIO* b) { return ASN1_INTEGER_print_bio(b, "n: ", fx.req->nonce, 2); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A limit far beyond any dump: this first run counts the writes that the printer makes when
    // nothing is refused.
    Gate all{1 << 30};
    BioPtr open = gate_bio(&all);
    ASSERT_EQ(r.print(open.get()), 1);
    // With more than one write there is at least one refusal in the middle of the dump and not
    // just at its start.
    ASSERT_GT(all.accepted, 1);
    // Each write position is refused once. With 5 writes in the free run, n goes from 0 to 4, so
    // the first up to the fifth write fails in turn; at 5 nothing would be refused.
    for (int n = 0; n < all.accepted; ++n) {
      Gate g{n};
      BioPtr b = gate_bio(&g);
      EXPECT_EQ(r.print(b.get()), 0) << "refused after " << n << " writes";
      // A result of 0 is not enough: the printer must stop at the refusal and not attempt another
      // write on the same stream.
      EXPECT_EQ(g.after_refusal, 0) << "refused after " << n << " writes";
    }
  }
  codes();
}

TEST(TspPrint, MissingArgumentsGiveZero) {
  Fixtures fx;
  ASSERT_TRUE(fx.ok());
  // One stream serves the rows with a missing value, and the last check of the test uses it to see
  // that none of them wrote to it.
  BioPtr mem(::BIO_new(vorna::BIO_s_mem()), &::BIO_free);
  ::BIO* b = mem.get();
  const struct {
    const char* name;
    std::function<int()> call;
    // The codes expected in the error queue after the call. The four response rows expect one,
    // which differs between the stream and the FILE forms in its middle number; the other rows
    // expect an empty queue.
    std::vector<Code> queued;
  } rows[] = {
      {"integer_bio", [&] { return ASN1_INTEGER_print_bio(nullptr, "x", fx.req->nonce, 0); }, {}},
      {"integer_value", [&] { return ASN1_INTEGER_print_bio(b, "x", nullptr, 0); }, {}},
      {"imprint_bio", [&] { return MESSAGE_IMPRINT_print(nullptr, fx.req->message_imprint, 0); }, {}},
      {"imprint_value", [&] { return MESSAGE_IMPRINT_print(b, nullptr, 0); }, {}},
      {"tst_bio", [&] { return TST_INFO_print(nullptr, fx.token->content, 0); }, {}},
      {"tst_value", [&] { return TST_INFO_print(b, nullptr, 0); }, {}},
      {"tst_fp", [&] { return TST_INFO_print_fp(nullptr, fx.token->content, 0); }, {}},
      {"req_bio", [&] { return TIME_STAMP_REQ_print(nullptr, fx.req.get()); }, {}},
      {"req_value", [&] { return TIME_STAMP_REQ_print(b, nullptr); }, {}},
      {"req_fp", [&] { return TIME_STAMP_REQ_print_fp(nullptr, fx.req.get()); }, {}},
      {"signer_value", [&] { return PKCS7_SIGNER_INFO_print(b, nullptr, 0); }, {}},
      {"signer_fp", [&] { return PKCS7_SIGNER_INFO_print_fp(nullptr, fx.signer(), 0); }, {}},
      {"token_value", [&] { return TIME_STAMP_TOKEN_print(b, nullptr, 0); }, {}},
      {"token_fp", [&] { return TIME_STAMP_TOKEN_print_fp(nullptr, fx.token.get(), 0); }, {}},
      {"resp_bio", [&] { return TIME_STAMP_RESP_print(nullptr, fx.resp.get()); }, {{80, 149, 100}}},
      {"resp_value", [&] { return TIME_STAMP_RESP_print(b, nullptr); }, {{80, 149, 100}}},
      {"resp_fp_file", [&] { return TIME_STAMP_RESP_print_fp(nullptr, fx.resp.get()); }, {{80, 148, 100}}},
      {"resp_fp_value", [&] { return TIME_STAMP_RESP_print_fp(stdout, nullptr); }, {{80, 148, 100}}},
  };
  // Empties the queue before the first row, since leftovers would be counted against it.
  codes();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), 0);
    // Reading the codes also empties the queue, so each row starts afresh and sees its own codes
    // alone.
    EXPECT_EQ(codes(), r.queued);
  }
  char* data = nullptr;
  // The length of the stream's content must still be 0: a missing value is noticed before the
  // heading is written.
  EXPECT_EQ(::BIO_ctrl(b, BIO_CTRL_INFO, 0, &data), 0) << "nothing written";
}

}  // namespace
}  // namespace vorna
