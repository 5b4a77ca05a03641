// The parsed certificate and the certificate context: the automatic reader's
// forms, the fields beside what the openssl command prints, serial texts,
// the caller-buffer protocol, the key usage period, the issuer chain, the
// file method.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/finger_print.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x_all_x509.hpp"
#include "certservices/cert_make.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "keystore/cert_ctx.hpp"
#include "keystore/pkey.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using CertPtr = test::Ptr<CERT, CERT_free>;
using CtxPtr = test::Ptr<CERT_CTX, CERT_CTX_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using TextPtr = std::unique_ptr<char, decltype(&std::free)>;

// Reads a whole data file in binary mode, since DER bytes must come through unchanged. A file that
// can't be opened gives an empty string, not an error, so callers check for emptiness where it
// matters.
std::string slurp(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Returns only the command's standard output. Error output is thrown away because openssl reports
// the loaded engine there, and a command that can't be started looks the same as one that printed
// nothing.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The value after "key=" on its own line of the command's output.
std::string field(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  // If the value ends the output without a newline, end is npos and the count stays huge, so
  // substr simply takes the rest. A missing key gives "", which can't be told from an empty value.
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// Takes over the string the getter returned and frees it with std::free. A null result becomes
// "(null)", so a failed getter shows up as a mismatch in the comparison instead of a crash.
std::string text(char* s) {
  TextPtr p(s, std::free);
  return p ? std::string(p.get()) : std::string("(null)");
}

// The base64 lines of a PEM file, without the armour.
std::string pem_body(const std::string& pem) {
  const size_t start = pem.find('\n') + 1;
  const size_t end = pem.find("-----END");
  return pem.substr(start, end - start);
}

// The case holds a function, not the data, so the files are read when a test runs and not while
// the suite is being registered.
struct FormCase {
  const char* name;
  std::string (*make)();
};

std::string der_form() { return slurp("certs/ca256a.der"); }
std::string pem_form() { return slurp("pem/x2pem_ca256a.pem"); }
std::string bare_lf() { return pem_body(pem_form()); }
std::string bare_no_eol() {
  std::string s = bare_lf();
  // Drops the newline that follows the last base64 line, so the input ends directly on a base64
  // character.
  s.pop_back();
  return s;
}
std::string bare_crlf() {
  std::string out;
  for (char c : bare_lf()) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class CertReadForms : public ::testing::TestWithParam<FormCase> {};

// Whatever form goes in, writing the certificate back in form 1 must give exactly the bytes of the
// DER file. One reference therefore serves all the cases.
TEST_P(CertReadForms, AutomaticModeReadsEachForm) {
  const std::string data = GetParam().make();
  ASSERT_FALSE(data.empty());
  // Asking for the codes also empties the queue, and the tests build on that: a call whose result
  // is ignored clears old entries, so the next call sees only what came after it.
  test::codes();
  CertPtr c(CERT_read(data.data(), static_cast<int>(data.size())));
  ASSERT_NE(c, nullptr);
  // A form tried and rejected on the way to the right one must leave no entry behind once the read
  // succeeds.
  EXPECT_TRUE(test::codes().empty());
  const std::string der = der_form();
  BufPtr back(CERT_get(c.get(), 1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->data), back->length), der);
}

INSTANTIATE_TEST_SUITE_P(Forms, CertReadForms,
                         ::testing::Values(FormCase{"der", der_form}, FormCase{"pem", pem_form},
                                           FormCase{"bare_lf", bare_lf}, FormCase{"bare_no_eol", bare_no_eol},
                                           FormCase{"bare_crlf", bare_crlf}),
                         [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

TEST(CertRead, GarbageAndModesFail) {
  test::codes();
  const char junk[] = "not a certificate at all";
  // The size less one keeps the literal's terminating NUL out of the input, leaving 24 characters.
  EXPECT_EQ(CERT_read(junk, sizeof junk - 1), nullptr);
  auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // Only the last entry is pinned here. Failed attempts at the separate forms may queue entries of
  // their own before it.
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_CERT_READ_BUFFER, 66));
  const std::string der = der_form();
  EXPECT_EQ(CERT_read_buffer(3, der.data(), static_cast<int>(der.size()), -1), nullptr);
  q = test::codes();
  // Mode 3 is refused with one single entry, reason 102, although the DER passed in is a good
  // certificate. The fault reported is the mode and not the data.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], test::Code(66, CADB_F_CERT_READ_BUFFER, 102));
  // PEM mode refuses DER.
  EXPECT_EQ(CERT_read_buffer(2, der.data(), static_cast<int>(der.size()), -1), nullptr);
  test::codes();
}

struct ViewCase {
  const char* name;
  const char* file;
};

class CertFields : public ::testing::TestWithParam<ViewCase> {};

TEST_P(CertFields, EqualWhatOpensslPrints) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const ViewCase v = GetParam();
  // Declared before the context, so it is destroyed after it. The bytes given to
  // CERT_CTX_set_buffer stay valid for the context's whole life.
  const std::string der = slurp(v.file);
  CtxPtr ctx(CERT_CTX_new());
  ASSERT_TRUE(CERT_CTX_set_buffer(ctx.get(), der.data(), static_cast<int>(der.size())));
  // Setting the buffer only names the source; the certificate is there for the getters after this
  // read.
  ASSERT_EQ(CERT_CTX_read(ctx.get()), 1);
  const std::string out = run(std::string("openssl x509 -engine gost -inform DER -noout -serial -dates -in ") +
                              VORNA_TEST_DATA + "/" + v.file);
  ASSERT_FALSE(out.empty());
  // Mode 1 is the form that matches openssl's serial line: upper case hex digits without colons.
  EXPECT_EQ(text(CERT_CTX_get_serial_number(ctx.get(), 1)), field(out, "serial"));
  EXPECT_EQ(text(CERT_CTX_get_not_before(ctx.get())), field(out, "notBefore"));
  EXPECT_EQ(text(CERT_CTX_get_not_after(ctx.get())), field(out, "notAfter"));
  const CERT* c = CERT_CTX_get_cert(ctx.get());
  EXPECT_EQ(c->self_issued, 1);
  EXPECT_EQ(CERT_is_self_signed(c), 1);
  // The encoded version counts from zero, so 2 stands for X.509 version 3.
  EXPECT_EQ(CERT_CTX_get_version(ctx.get()), 2);
  EXPECT_GT(CERT_CTX_get_key_strength(ctx.get()), 0);
  EXPECT_NE(c->subject_fingerprint, nullptr);
  EXPECT_NE(text(CERT_CTX_get_subject(ctx.get(), 1)).find("/C=RU"), std::string::npos);
  // The key fingerprint is the "RUS-HASH" digest (GOST R 34.11-94 on the
  // toolkit's own S-box, which no peer offers) of the subjectPublicKey bits.
  const ::ASN1_STRING* bits = c->x509->cert_info->key->public_key;
  // OpenSSL keeps a BIT STRING's content without the tag, the length and the unused-bits octet, so
  // the digest covers the key bits alone. Hashing the encoded field would give another value.
  BufPtr want(FINGER_PRINT_get(NID_RUS_HASH, bits->data, bits->length));
  ASSERT_NE(c->key_fingerprint, nullptr);
  ASSERT_NE(want, nullptr);
  // The stored fingerprint is read as exactly 32 bytes while the expected one uses its own length,
  // so a digest of another size would differ as well.
  EXPECT_EQ(test::hex(c->key_fingerprint->data, 32), test::hex(want->data, static_cast<size_t>(want->length)));
}

INSTANTIATE_TEST_SUITE_P(Engine, CertFields,
                         ::testing::Values(ViewCase{"gost2001", "p7/g01a.der"},
                                           ViewCase{"gost2012_256", "certs/ca256a.der"},
                                           ViewCase{"gost2012_512", "certs/ca512.der"}),
                         [](const ::testing::TestParamInfo<ViewCase>& i) { return std::string(i.param.name); });

// Gives each test a fresh key and the subject name "view", from which make() issues small
// self-signed certificates that differ in their serial.
class CertMade : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(PKEY_generate(388, 0, nullptr, nullptr));
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use key_
    // without checking it again.
    ASSERT_NE(key_, nullptr);
    name_.reset(X509_NAME_new());
    ASSERT_EQ(X509_NAME_add(name_.get(), NID_CN, "view", -1, V_ASN1_UTF8STRING, 0), 1);
  }
  // No issuer certificate and no issuer key means self-signed, and the 3 is the lifetime in days.
  // The result is null when issuing fails, so callers check it before use.
  CertPtr make(std::initializer_list<unsigned char> serial, V3EXTS* exts = nullptr) {
    const std::string s(serial.begin(), serial.end());
    // The length is passed explicitly, so a zero byte within a serial would not cut it short.
    BufPtr b(BUFFER_fill(s.data(), static_cast<int>(s.size())));
    return CertPtr(PKEY_certify(name_.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr, 3, b.get(), exts, 0));
  }
  // Puts the certificate straight into the context without any read step. Callers pass release(),
  // because the context is the owner from here on and a CertPtr still holding it would free it a
  // second time.
  CtxPtr held(CERT* c) {
    CtxPtr ctx(CERT_CTX_new());
    ctx->cert = c;
    return ctx;
  }
  // Must stay the first member: it is constructed before SetUp generates the key and destroyed
  // after the key and the name.
  test::RandScope rand_;
  test::Ptr<PKEY, PKEY_free> key_;
  test::Ptr<X509_NAME, X509_NAME_free> name_;
};

// The same two bytes, 01 and A2, give "01:a2" in mode 0 and "01A2" in mode 1. A mode that isn't
// known gives null and not a default form.
TEST_F(CertMade, SerialTextsByMode) {
  CtxPtr ctx = held(make({0x01, 0xA2}).release());
  ASSERT_NE(ctx->cert, nullptr);
  EXPECT_EQ(text(CERT_CTX_get_serial_number(ctx.get(), 0)), "01:a2");
  EXPECT_EQ(text(CERT_CTX_get_serial_number(ctx.get(), 1)), "01A2");
  EXPECT_EQ(CERT_CTX_get_serial_number(ctx.get(), 7), nullptr);
  test::codes();
}

TEST_F(CertMade, EncodedExFollowsTheCallerBufferProtocol) {
  CtxPtr ctx = held(make({0x07}).release());
  ASSERT_NE(ctx->cert, nullptr);
  int size = 0;
  // A null buffer asks for the size only: the call succeeds and stores the number of bytes needed.
  ASSERT_EQ(CERT_CTX_get_encoded_ex(ctx.get(), nullptr, &size, 1), 1);
  BufPtr der(CERT_get(ctx->cert, 1));
  EXPECT_EQ(size, der->length);
  // One byte more than needed, filled with 'x', so that a write past the encoded certificate can
  // be seen in the last position.
  std::string buf(static_cast<size_t>(size) + 1, 'x');
  // One byte too few: the call fails but still stores the full size, so a caller can enlarge its
  // buffer and try again.
  int len = size - 1;
  EXPECT_EQ(CERT_CTX_get_encoded_ex(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), &len, 1), 0);
  EXPECT_EQ(len, size);
  // With room to spare, the length comes back lowered from size + 1 to the bytes really written.
  len = size + 1;
  EXPECT_EQ(CERT_CTX_get_encoded_ex(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), &len, 1), 1);
  EXPECT_EQ(len, size);
  EXPECT_EQ(buf.substr(0, size), std::string(reinterpret_cast<char*>(der->data), der->length));
  EXPECT_EQ(buf[size], 'x');  // no terminating NUL
  test::codes();
  EXPECT_EQ(CERT_CTX_get_encoded_ex(ctx.get(), nullptr, nullptr, 1), 0);
  EXPECT_EQ(test::codes().back(), test::Code(66, CADB_F_COPY_OUT, 12));
}

TEST_F(CertMade, AccessorsWithoutCertificateFail) {
  CtxPtr ctx(CERT_CTX_new());
  test::codes();
  // The integer getters report failure as -1, because 0 is a real version value, that of version
  // 1.
  EXPECT_EQ(CERT_CTX_get_version(ctx.get()), -1);
  EXPECT_EQ(CERT_CTX_get_key_strength(nullptr), -1);
  EXPECT_EQ(CERT_CTX_get_subject(ctx.get(), 0), nullptr);
  EXPECT_EQ(CERT_CTX_read(nullptr), 0);
  EXPECT_EQ(CERT_CTX_set_path(ctx.get(), nullptr), 0);
  for (const test::Code& c : test::codes()) EXPECT_EQ(std::get<2>(c), 12);
}

TEST_F(CertMade, UsagePeriodBoundsAreChecked) {
  CertPtr c = make({0x09});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->v3exts, nullptr);
  EXPECT_EQ(c->pkey_usage_period, nullptr);
  // A certificate without the extension sets no bounds on its key, so the key counts as valid.
  EXPECT_EQ(CERT_is_private_key_valid(c.get()), 1);
  struct tm past {};
  get_gmtm(&past);
  // The copy has to be made before past is changed. Both bounds then start from the same moment
  // and lie one year to either side of it.
  struct tm future = past;
  past.tm_year -= 1;
  future.tm_year += 1;
  // These periods live on the stack and are only lent to the certificate. A null bound leaves that
  // side open: here there is an end but no beginning.
  CADB_PKEY_USAGE_PERIOD only_after{nullptr, &future};
  c->pkey_usage_period = &only_after;
  EXPECT_EQ(CERT_is_private_key_valid(c.get()), 1);
  CADB_PKEY_USAGE_PERIOD ended{nullptr, &past};
  c->pkey_usage_period = &ended;
  test::codes();
  // The checks up to the reset are EXPECTs, which carry on after a failure. An ASSERT would leave
  // the test with the borrowed pointer still in place.
  EXPECT_EQ(CERT_is_private_key_valid(c.get()), 0);
  EXPECT_EQ(std::get<2>(test::codes().back()), 131);
  // The opposite case, a start one year ahead and no end. It has its own reason, 130, where a
  // period already over gives 131.
  CADB_PKEY_USAGE_PERIOD later{&future, nullptr};
  c->pkey_usage_period = &later;
  EXPECT_EQ(CERT_is_private_key_valid(c.get()), 0);
  EXPECT_EQ(std::get<2>(test::codes().back()), 130);
  // c was declared before the periods and so is destroyed after them. Without this reset CERT_free
  // would meet a pointer to a dead stack object.
  c->pkey_usage_period = nullptr;
}

TEST_F(CertMade, DupDropsVerificationAndChainFreesWhole) {
  CertPtr c = make({0x0A});
  ASSERT_NE(c, nullptr);
  // Values a verification could have left behind, chosen to differ from the -1 and 0 expected in
  // the copy.
  c->valid = 1;
  c->depth = 2;
  CertPtr d(CERT_dup(c.get()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->valid, -1);
  EXPECT_EQ(d->depth, 0);
  EXPECT_EQ(d->issuer_cert, nullptr);
  // Four issuers above one view: all five go with the bottom one (the
  // sanitizer build reports any left).
  CERT* bottom = CERT_dup(c.get());
  // Walks upwards while building: each new copy becomes the issuer of the one before, and the link
  // is what owns it. Nothing else keeps a pointer to the upper four.
  CERT* at = bottom;
  for (int i = 0; i < 4; ++i) {
    at->issuer_cert = CERT_dup(c.get());
    ASSERT_NE(at->issuer_cert, nullptr);
    at = at->issuer_cert;
  }
  CERT_free(bottom);
}

TEST_F(CertMade, UnreadableNotAfterIsNoView) {
  CertPtr c = make({0x0B});
  ASSERT_NE(c, nullptr);
  // The date is spoiled in a separate X509, so the one inside c stays consistent with the view
  // built from it.
  test::Ptr<X509, X509_free> x(X509_dup(c->x509));
  ASSERT_NE(x, nullptr);
  // ASN1_STRING_set replaces the bytes and leaves the type alone. The text is no date under either
  // type: with a four-digit year the month reads 13, with a two-digit year 99. The -1 takes the
  // length up to the NUL.
  ASSERT_EQ(::ASN1_STRING_set(x->cert_info->validity->notAfter, "99991399999999Z", -1), 1);
  test::codes();
  EXPECT_EQ(CERT_split(x.get(), -1), nullptr);
  const auto q = test::codes();
  ASSERT_GE(q.size(), 2u);
  // The first entry is the cause, the unreadable date. The last is the general failure added on
  // the way out.
  EXPECT_EQ(q.front(), test::Code(66, CADB_F_CERT_SPLIT, 111));
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_CERT_SPLIT, 66));
}

TEST_F(CertMade, FileMethodWritesAndReadsBack) {
  CtxPtr ctx = held(make({0x0C}).release());
  // The process number in the name keeps test runs going on at the same time from using one file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vorna_cert_ctx_" + std::to_string(::getpid()) + ".pem")).string();
  test::codes();
  EXPECT_EQ(CERT_CTX_write(ctx.get(), 2), 0);  // no path yet
  EXPECT_EQ(test::codes().back(), test::Code(66, CADB_F_CERTIFICATE_WRITE, 12));
  ASSERT_EQ(CERT_CTX_set_path(ctx.get(), path.c_str()), 1);
  // A plain path selects the default method, so setting the path is all that a write or a read
  // needs beforehand.
  EXPECT_EQ(ctx->method, CERT_CTX_get_default_method());
  ASSERT_EQ(CERT_CTX_write(ctx.get(), 2), 1);
  CtxPtr back(CERT_CTX_new());
  ASSERT_EQ(CERT_CTX_set_path(back.get(), path.c_str()), 1);
  ASSERT_EQ(CERT_CTX_read(back.get()), 1);
  // The one-byte serial keeps its leading zero in the text: "0c", not "c".
  EXPECT_EQ(text(CERT_CTX_get_serial_number(back.get(), 0)), "0c");
  // With the file gone the second read must fail, on a context that still holds the certificate
  // from the first.
  std::filesystem::remove(path);
  EXPECT_EQ(CERT_CTX_read(back.get()), 0);
  EXPECT_EQ(CERT_CTX_get_cert(back.get()), nullptr);  // the old view went first
  test::codes();
  CtxPtr token(CERT_CTX_new());
  // After C++ escaping the path is pkcs11:\mod\c1. The prefix alone selects the other method here;
  // the test doesn't read, so it needs no token.
  ASSERT_EQ(CERT_CTX_set_path(token.get(), "pkcs11:\\mod\\c1"), 1);
  EXPECT_EQ(token->method, CERT_CTX_pkcs11_method());
  EXPECT_STREQ(token->method->name, "certificate pkcs11 method");
}

}  // namespace
}  // namespace vorna
