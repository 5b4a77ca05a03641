// Time-stamp tokens: signing rules (serial required, the old message kept on
// failure, which certificates go in, the TSA name), decoding, and the
// verification steps with their codes: the TSA certificate's
// extendedKeyUsage rows, policy, imprint and nonce against a request, and
// the records that stay from one verification to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "appservices/tsp_sign.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/osrand.hpp"
#include "keystore/pkey.hpp"
#include "messages/pk7_lib.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using CertPtr = test::Ptr<CERT, CERT_free>;
using PkeyPtr = test::Ptr<PKEY, PKEY_free>;

using test::tsp_load_cert;
using test::tsp_load_key;

// Builds time-stamp requests and tokens in memory, signs the tokens with a fixture key, and checks
// what signing, the getters and verification give back. request() makes a request, filled() copies
// its imprint and nonce into a token, and signed_and_read() signs such a token and takes it
// through DER, so that verification works on a decoded one. The certificates and the key come from
// fx(), loaded once and shared, while each test makes its own tokens and contexts. Failures are
// judged by the return value and by the error queue or the token's own error records, so several
// tests clear the queue around the calls they check.
constexpr char kPolicy[] = "1.2.3.4.1";
constexpr char kStreebog[] = "1.2.643.7.1.1.2.2";

// The data is a C string and is hashed without its terminating NUL. Init, update and final have to
// run in this order before the encoding; take() gives empty bytes when the encoding fails.
Bytes imprint_der(const char* data) {
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  MESSAGE_IMPRINT_init(mi.get(), kStreebog);
  MESSAGE_IMPRINT_update(mi.get(), data, static_cast<int>(std::strlen(data)));
  MESSAGE_IMPRINT_final(mi.get());
  return test::take(&MESSAGE_IMPRINT_encode, mi.get());
}

// A null policy leaves the policy field unset. The nonce is made by the library and not passed in,
// so two requests over the same data still differ in it, which the "other_nonce" row relies on.
test::ReqPtr request(const char* data, bool nonce, const char* policy = nullptr) {
  test::ReqPtr req(TIME_STAMP_REQ_new());
  const Bytes mi = imprint_der(data);
  TIME_STAMP_REQ_set_message_imprint(req.get(), mi.data(), static_cast<int>(mi.size()));
  if (nonce) TIME_STAMP_REQ_use_nonce(req.get(), 64);
  if (policy != nullptr) TIME_STAMP_REQ_set_policy(req.get(), policy, -1);
  return req;
}

// A token for the request filled as a TSA does (no serial when serial is false).
test::TokenPtr filled(const TIME_STAMP_REQ* req, bool serial = true, const char* policy = kPolicy) {
  test::TokenPtr tok(TIME_STAMP_TOKEN_new());
  TIME_STAMP_TOKEN_set_policy(tok.get(), policy, -1);
  // The imprint travels as DER bytes, read from the request and set in the token unchanged, so a
  // token always starts out matching the request it was filled from.
  const Bytes mi = test::take(&TIME_STAMP_REQ_get_message_imprint, req);
  TIME_STAMP_TOKEN_set_message_imprint(tok.get(), mi.data(), static_cast<int>(mi.size()));
  // The serial is the one field a caller can leave out, for the test that signing refuses a token
  // without it. No generation time is set here, and the signing tests succeed without one.
  if (serial) {
    unsigned char s[16];
    os_random_bytes(s, sizeof s);
    TIME_STAMP_TOKEN_set_serial_number(tok.get(), s, sizeof s);
  }
  // The result is not checked because the request may have been made without a nonce.
  TIME_STAMP_TOKEN_copy_nonce(tok.get(), req);
  return tok;
}

// The key belongs to tsa. Signing with other and this key must fail, since the two do not match.
struct Fixture {
  CertPtr ca, tsa, other;
  PkeyPtr key;
};
// The object is created on the first call and never deleted, so references to it stay valid
// through all tests and no library free function runs for it at exit. A fixture that fails to load
// shows up as a null pointer.
const Fixture& fx() {
  static const Fixture* f = [] {
    auto* x = new Fixture;
    x->ca.reset(tsp_load_cert("ca"));
    x->tsa.reset(tsp_load_cert("tsa256"));
    x->other.reset(tsp_load_cert("tsa512"));
    x->key.reset(tsp_load_key("tsa256"));
    return x;
  }();
  return *f;
}

// Counts the certificates inside the signed message, so the token must have been signed
// successfully before: message is null until then.
int certificate_count(const TIME_STAMP_TOKEN* t) {
  const PKCS7* p7 = t->message->p7;
  return stack_num(p7->d.sign->cert);
}

TEST(TspSign, SerialRequiredAndOldMessageKept) {
  test::RandScope rnd;
  ASSERT_TRUE(fx().tsa && fx().key);
  test::ReqPtr req = request("abc", true);
  test::TokenPtr tok = filled(req.get(), false);
  // The queue has to be empty here because the next check compares its whole content with exactly
  // one entry.
  ERR_clear_error();
  EXPECT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_SIGN, TSP_R_ILLEGAL_STATE}}));
  EXPECT_EQ(tok->message, nullptr);
  const unsigned char s[] = {1, 2, 3};
  ASSERT_EQ(TIME_STAMP_TOKEN_set_serial_number(tok.get(), s, 3), 1);
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 1);
  // Borrowed from the token and used only to compare addresses: an equal pointer after the failing
  // call shows that the message was not replaced.
  CMS* first = tok->message;
  // A failing signing (a key of another certificate) keeps the message.
  EXPECT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().other.get(), fx().key.get(), 0), 0);
  EXPECT_EQ(tok->message, first);
  ERR_clear_error();
}

// One token is signed four times, and each signing makes a new message. The counts run 0 (no
// flag), 1 (the flag adds the signer), 2 (an added certificate and the signer) and 2 again.
TEST(TspSign, CertificatesThatGoIn) {
  test::RandScope rnd;
  test::ReqPtr req = request("abc", false);
  test::TokenPtr tok = filled(req.get());
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 1);
  EXPECT_EQ(certificate_count(tok.get()), 0);
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), TSP_SIGN_ADD_SIGNER_CERT), 1);
  EXPECT_EQ(certificate_count(tok.get()), 1);
  ASSERT_EQ(TIME_STAMP_TOKEN_add_cert(tok.get(), fx().other.get()), 1);
  // The flag is not given this time, yet the signer's certificate goes in beside the added one,
  // which makes two.
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 1);
  EXPECT_EQ(certificate_count(tok.get()), 2);
  ASSERT_EQ(TIME_STAMP_TOKEN_add_cert(tok.get(), fx().tsa.get()), 1);  // the signer listed: not added twice
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 1);
  EXPECT_EQ(certificate_count(tok.get()), 2);
}

TEST(TspSign, TsaNameIsTheSignerSubject) {
  test::RandScope rnd;
  test::ReqPtr req = request("abc", false);
  test::TokenPtr tok = filled(req.get());
  ASSERT_EQ(TIME_STAMP_TOKEN_include_tsa(tok.get(), 1), 1);
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), fx().tsa.get(), fx().key.get(), 0), 1);
  const TST_INFO* tst = TIME_STAMP_TOKEN_get_tst_info(tok.get());
  ASSERT_NE(tst->tsa, nullptr);
  // The name is a union selected by type, so the directory-name kind must be established before
  // d.dirn is read.
  ASSERT_EQ(tst->tsa->type, GEN_DIRNAME);
  EXPECT_EQ(X509_NAME_cmp(tst->tsa->d.dirn, X509_get_subject_name(fx().tsa->x509)), 0);
  EXPECT_NE(test::text_of(test::take(&TIME_STAMP_TOKEN_get_tsa, tok.get())).find("tsa256"), std::string::npos);
}

TEST(TspToken, GettersAndErrorTexts) {
  test::ReqPtr req = request("abc", true);
  test::TokenPtr tok = filled(req.get());
  ASSERT_EQ(TIME_STAMP_TOKEN_set_gen_time(tok.get(), "20261228073000Z"), 1);
  EXPECT_EQ(TIME_STAMP_TOKEN_set_gen_time(tok.get(), "2026-12-28"), 0);
  ASSERT_EQ(TIME_STAMP_TOKEN_set_accuracy(tok.get(), 2, 0, 7), 1);
  // A millisecond part of 1000 is refused, and the refused call must not disturb the accuracy
  // already stored: 2, 0 and 7 are read back below.
  EXPECT_EQ(TIME_STAMP_TOKEN_set_accuracy(tok.get(), 0, 1000, 0), 0);
  ERR_clear_error();
  int s = -1, ms = -1, us = -1;
  ASSERT_EQ(TIME_STAMP_TOKEN_get_accuracy(tok.get(), &s, &ms, &us), 1);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(ms, 0);
  EXPECT_EQ(us, 7);
  EXPECT_EQ(test::text_of(test::take(&TIME_STAMP_TOKEN_get_policy, tok.get())), kPolicy);
  EXPECT_EQ(hex(test::take(&TIME_STAMP_TOKEN_get_nonce, tok.get())), hex(test::take(&TIME_STAMP_REQ_get_nonce, req.get())));
  EXPECT_EQ(hex(test::take(&TIME_STAMP_TOKEN_get_message_imprint, tok.get())), hex(imprint_der("abc")));
  // The token was neither signed nor asked to include a TSA name, so there is none to return.
  EXPECT_EQ(test::take(&TIME_STAMP_TOKEN_get_tsa, tok.get()).size(), 0u);
  EXPECT_FALSE(test::take(&TIME_STAMP_TOKEN_get_gen_time, tok.get()).empty());
  // Content octets of a negative nonce come back as given.
  const unsigned char neg[] = {0xFF, 0x01};
  // Read as a two's-complement INTEGER, FF 01 is -255. The getter must return these two octets,
  // not the magnitude and not a padded form.
  ASSERT_EQ(TIME_STAMP_TOKEN_set_nonce(tok.get(), neg, 2), 1);
  EXPECT_EQ(hex(test::take(&TIME_STAMP_TOKEN_get_nonce, tok.get())), "ff01");

  // Code 21 has a text of its own, while 22 and -1 fall back to a text made from the number.
  EXPECT_STREQ(TSP_verify_error_string(21), "id-kp-timeSamping purpose not found in extendedKeyUsage extension");
  EXPECT_STREQ(TSP_verify_error_string(22), "error number 22");
  EXPECT_STREQ(TSP_verify_error_string(-1), "error number -1");
  CERT_VERIFY_RESULTS* r = TSP_CERT_VERIFY_RESULTS_new();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->reserved, 0);
  CERT_VERIFY_RESULTS_free(r);
}

// ---- decoding and verification ----

// The token signed by the named certificate (key tsa256) and decoded again;
// NULL when decoding fails.
test::TokenPtr signed_and_read(const char* cert, const TIME_STAMP_REQ* req, bool include_tsa = true,
                               const char* policy = kPolicy) {
  CertPtr c(tsp_load_cert(cert));
  test::TokenPtr tok = filled(req, true, policy);
  TIME_STAMP_TOKEN_include_tsa(tok.get(), include_tsa);
  // Every certificate named here must hold the public key of tsa256, or the signing fails. Failure
  // to load or sign also ends in a null token, so callers assert the result before using it.
  if (!c || TIME_STAMP_TOKEN_sign(tok.get(), c.get(), fx().key.get(), TSP_SIGN_ADD_SIGNER_CERT) != 1) return nullptr;
  const Bytes der = test::take(&TIME_STAMP_TOKEN_encode, tok.get());
  return test::TokenPtr(TIME_STAMP_TOKEN_decode(der.data(), static_cast<int>(der.size())));
}

test::VctxPtr trusting_ca() {
  test::VctxPtr ctx(VERIFY_CTX_new());
  VERIFY_CTX_add_trusted_ca(ctx.get(), fx().ca.get());
  // The flags are a mask in which the bit position is the verification error code, so this sets
  // the one bit for a missing CRL.
  VERIFY_CTX_set_flags(ctx.get(), 1u << X509_V_ERR_UNABLE_TO_GET_CRL);  // the fixtures have no CRL
  return ctx;
}

// One row pairs a signing certificate with a kind of request to verify against, and gives the
// expected outcome.
struct VerifyCase {
  const char* name;
  const char* cert;
  int request;  // 0 none, 1 same data with nonce, 2 other data, 3 other policy, 4 nonce expected but absent, 5 other nonce
  int code;     // -1: valid
  // Reason of the last entry in the error queue; not looked at in rows whose code is -1.
  int reason;
};

// Each failing row has a single cause. The eku rows verify against a matching request, so only the
// certificate can fail; the rows after them use the good certificate, so only the request can.
const VerifyCase kVerify[] = {
    {"valid_with_request", "tsa256", 1, -1, 0},
    {"valid_without_request", "tsa256", 0, -1, 0},
    {"eku_not_critical", "eku_noncrit", 1, TSP_VERIFY_EKU_NOT_CRITICAL, TSP_R_PASSED_UP},
    {"eku_two_purposes", "eku_two", 1, TSP_VERIFY_TOO_MANY_PURPOSES, TSP_R_PASSED_UP},
    {"eku_absent", "eku_none", 1, TSP_VERIFY_MISSING_EKU, TSP_R_PASSED_UP},
    {"eku_other_purpose", "eku_other", 1, TSP_VERIFY_TIMESTAMPING_PURPOSE_NOT_FOUND, TSP_R_PASSED_UP},
    {"other_data", "tsa256", 2, TSP_VERIFY_MISMATCHED_MESSAGE_IMPRINT, TSP_R_INVALID_MESSAGE_IMPRINT},
    {"other_policy", "tsa256", 3, TSP_VERIFY_MISMATCHED_TSA_NAME, TSP_R_INVALID_POLICY},
    {"missing_nonce", "tsa256", 4, TSP_VERIFY_MISSING_NONCE, TSP_R_MISSING_NONCE},
    {"other_nonce", "tsa256", 5, TSP_VERIFY_MISMATCHED_NONCE, TSP_R_INVALID_NONCE},
};

class TspVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TspVerify, StepsAndCodes) {
  const VerifyCase& c = GetParam();
  test::RandScope rnd;
  // The token inherits its nonce from this request. Row kind 4 makes it without one, so the token
  // lacks the nonce that the checked request carries. In kind 5 both have a nonce, but each was
  // generated separately.
  test::ReqPtr signed_for = request("the data", c.request != 4, "1.2.3.4.1");
  test::TokenPtr tok = signed_and_read(c.cert, signed_for.get());
  ASSERT_TRUE(tok) << "token not decoded";
  test::ReqPtr check;
  // Kind 0 keeps check empty, so verification gets a null request and has nothing to compare the
  // token with.
  switch (c.request) {
    case 1: check = request("the data", false, "1.2.3.4.1"); break;
    case 2: check = request("other data", false); break;
    case 3: check = request("the data", false, "1.2.3.4.2"); break;
    case 4: check = request("the data", true); break;
    case 5: check = request("the data", true); break;
    default: break;
  }
  if (c.request == 1) {
    ::ASN1_INTEGER_free(check->nonce);
    // A copy is needed because each request frees its own nonce. Without this step the valid and
    // eku rows would verify against a request that has no nonce.
    check->nonce = ::ASN1_INTEGER_dup(signed_for->nonce);
  }
  test::VctxPtr ctx = trusting_ca();
  ERR_clear_error();
  const int r = TIME_STAMP_TOKEN_verify(tok.get(), check.get(), ctx.get());
  // Taken before the second verification below adds its own entries.
  const std::vector<Code> q = codes();
  if (c.code < 0) {
    EXPECT_EQ(r, 1);
    EXPECT_EQ(tok->valid, 1);
    EXPECT_EQ(stack_num(tok->errors), 0);
    return;
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(tok->valid, 0);
  ASSERT_EQ(stack_num(tok->errors), 1);
  EXPECT_EQ(stack_value(tok->errors, 0)->error, c.code);
  ASSERT_FALSE(q.empty());
  // Only the last entry is compared: lower layers may have queued theirs first, and the verify
  // function adds its own on top.
  EXPECT_EQ(q.back(), Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_VERIFY, c.reason));
  // A second verification appends; the records stay.
  EXPECT_EQ(TIME_STAMP_TOKEN_verify(tok.get(), check.get(), ctx.get()), 0);
  EXPECT_EQ(stack_num(tok->errors), 2);
  ERR_clear_error();
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TspVerify, ::testing::ValuesIn(kVerify),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TspVerifyName, ForeignTsaNameFails) {
  test::RandScope rnd;
  test::ReqPtr req = request("x", false);
  test::TokenPtr tok(filled(req.get()));
  CertPtr c(tsp_load_cert("tsa256"));
  // signed_and_read() would put in the signer's own subject, so the token is built by hand here
  // with the CA's name instead. It is set before signing because the signature covers it.
  TIME_STAMP_TOKEN_set_tsa(tok.get(), X509_get_subject_name(fx().ca->x509));
  ASSERT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), c.get(), fx().key.get(), TSP_SIGN_ADD_SIGNER_CERT), 1);
  const Bytes der = test::take(&TIME_STAMP_TOKEN_encode, tok.get());
  test::TokenPtr back(TIME_STAMP_TOKEN_decode(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(back) << "token not decoded";
  test::VctxPtr ctx = trusting_ca();
  // With a null request, the mismatch can only be between the name in the token and the signer's
  // certificate.
  EXPECT_EQ(TIME_STAMP_TOKEN_verify(back.get(), nullptr, ctx.get()), 0);
  ASSERT_EQ(stack_num(back->errors), 1);
  EXPECT_EQ(stack_value(back->errors, 0)->error, TSP_VERIFY_MISMATCHED_TSA_NAME);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
