// The interface code of a token verification: every one of the 35 codes from
// one injected record (on the signer's certificate, on an issuer's, on a
// signature result, on the token), the order in which the records are
// searched, and the results of a real verification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "appservices/tsp_evp.hpp"
#include "core/osrand.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;

// The places a record can be put. The same recorded number can mean something different in each,
// so the place is part of the key.
enum Where { kSigner, kIssuer, kSignature, kToken };

X509_VERIFY_ERROR* record(int code, bool ignored = false) {
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_new();
  e->error = code;
  e->ignored = ignored ? 1 : 0;
  return e;
}

// Takes the address of the list pointer because a list may still be null before its first record.
// Records go in one after another, and the search order tests rely on that order.
void push(Stack<X509_VERIFY_ERROR>** list, X509_VERIFY_ERROR* e) {
  if (*list == nullptr) *list = stack_new<X509_VERIFY_ERROR>();
  stack_push(*list, e);
}

// Results over a token whose message has `sigs` signature results, each with
// a signer certificate linked to one issuer certificate; records go in by
// hand.
struct Injected {
  TOKEN_VERIFY_RESULTS* results;
  // No verification is run: empty objects are linked by hand, so the only records in the tree are
  // those that add() puts there.
  explicit Injected(int sigs = 1) {
    results = TOKEN_VERIFY_RESULTS_new();
    results->token = TIME_STAMP_TOKEN_new();
    results->token->message = CMS_new();
    results->token->message->signatures = stack_new<CMS_SIGNATURE>();
    for (int i = 0; i < sigs; i++) {
      CMS_SIGNATURE* s = CMS_SIGNATURE_new();
      s->cert = CERT_new();
      s->cert->issuer_cert = CERT_new();
      stack_push(results->token->message->signatures, s);
    }
  }
  // The token, its message, the signature results and their certificates hang off results and go
  // with it. A copy would free the same tree twice, hence the deleted copy operations.
  ~Injected() { TOKEN_VERIFY_RESULTS_free(results); }
  Injected(const Injected&) = delete;
  Injected& operator=(const Injected&) = delete;
  CMS_SIGNATURE* sig(int i) { return stack_value(results->token->message->signatures, i); }
  // The index at picks the signature result and counts from 0; it has no effect for kToken, since
  // the token has one list of its own.
  void add(Where w, int code, bool ignored = false, int at = 0) {
    switch (w) {
      case kSigner: push(&sig(at)->cert->errors, record(code, ignored)); break;
      case kIssuer: push(&sig(at)->cert->issuer_cert->errors, record(code, ignored)); break;
      case kSignature: push(&sig(at)->errors, record(code, ignored)); break;
      case kToken: push(&results->token->errors, record(code, ignored)); break;
    }
  }
  int code() const { return TSP_TokenVerifyResultsGetError(results); }
};

struct CodeRow {
  int interface_code;
  Where where;
  int recorded;
};

// Every interface code once, each from a record of its column.
const CodeRow kCodes[] = {
    {1, kSignature, 1},   {2, kToken, 4},       {3, kSignature, 5},   {4, kSigner, 7},     {5, kToken, 7},
    {6, kToken, 8},       {7, kToken, 9},       {8, kToken, 10},      {9, kToken, 11},     {10, kToken, 12},
    {11, kToken, 13},     {12, kToken, 14},     {13, kToken, 15},     {14, kToken, 16},    {15, kToken, 17},
    {16, kToken, 18},     {17, kToken, 19},     {18, kToken, 20},     {19, kToken, 21},    {20, kSigner, 2},
    {21, kIssuer, 3},     {22, kSigner, 4},     {22, kIssuer, 6},     {22, kSigner, 13},   {22, kSigner, 14},
    {23, kSigner, 5},     {23, kIssuer, 15},    {23, kSigner, 16},    {24, kSigner, 8},    {25, kSigner, 9},
    {26, kIssuer, 10},    {27, kSigner, 23},    {28, kSigner, 11},    {29, kSigner, 12},   {30, kSigner, 18},
    {30, kIssuer, 19},    {31, kSigner, 20},    {32, kSigner, 21},    {33, kIssuer, 24},   {34, kSigner, 17},
    {34, kSignature, 2},  {34, kToken, 2},      {35, kSigner, 22},    {35, kSignature, 3}, {35, kToken, 3},
    {1, kToken, 1},       {2, kSignature, 4},   {3, kToken, 5},       {4, kSignature, 6},  {4, kToken, 6},
};

const char* where_name(Where w) {
  switch (w) {
    case kSigner: return "signer";
    case kIssuer: return "issuer";
    case kSignature: return "signature";
    case kToken: return "token";
  }
  return "?";
}

class TspInterfaceCode : public ::testing::TestWithParam<CodeRow> {};

// The number is looked up together with its place: 4 on the signer gives 22, but 4 on the token or
// on a signature result gives 2. With one record in the tree the search order plays no part.
TEST_P(TspInterfaceCode, FromOneRecord) {
  const CodeRow& r = GetParam();
  Injected in;
  in.add(r.where, r.recorded);
  EXPECT_EQ(in.code(), r.interface_code);
}

INSTANTIATE_TEST_SUITE_P(Table, TspInterfaceCode, ::testing::ValuesIn(kCodes), [](const auto& i) {
  return "code" + std::to_string(i.param.interface_code) + "_" + where_name(i.param.where) +
         std::to_string(i.param.recorded);
});

TEST(TspInterfaceCodes, AllThirtyFiveReached) {
  // With 36 entries the codes 1 to 35 serve as indexes directly. The test looks at the table
  // alone, so a row removed from it cannot silently leave a code untested.
  std::vector<bool> seen(36, false);
  for (const CodeRow& r : kCodes) seen[r.interface_code] = true;
  for (int c = 1; c <= 35; c++) EXPECT_TRUE(seen[c]) << c;
}

// Order rows: each builds its records and names the code expected.
struct OrderRow {
  const char* name;
  void (*build)(Injected&);
  int sigs;
  int want;
};

// The order under test: for each signature result in turn the signer's records, the issuer's, then
// its own, and the token's last. The rows from chain_beats_token to signature_beats_token add the
// losing record first, so insertion order cannot explain the result: token 15 alone would give 13,
// but signer 10 added after it gives 26.
const OrderRow kOrder[] = {
    {"no_records", [](Injected&) {}, 1, 0},
    {"chain_beats_token", [](Injected& i) { i.add(kToken, 15); i.add(kSigner, 10); }, 1, 26},
    {"chain_beats_its_signature", [](Injected& i) { i.add(kSignature, 1); i.add(kIssuer, 12); }, 1, 29},
    {"signer_before_issuer", [](Injected& i) { i.add(kIssuer, 2); i.add(kSigner, 23); }, 1, 27},
    {"signature_beats_token", [](Injected& i) { i.add(kToken, 15); i.add(kSignature, 5); }, 1, 3},
    {"first_signature_result_first",
     [](Injected& i) {
       // The first result's own record wins over the second result's chain, so one result is
       // searched to its end before the next: 1 and not 26.
       i.add(kSignature, 1, false, 0);
       i.add(kSigner, 10, false, 1);
     },
     2, 1},
    {"second_signature_result_when_first_clean", [](Injected& i) { i.add(kSigner, 10, false, 1); }, 2, 26},
    {"first_record_of_a_list",
     [](Injected& i) {
       // Token 16 gives 14 and token 15 gives 13; the record added first wins, not the smaller
       // one.
       i.add(kToken, 16);
       i.add(kToken, 15);
     },
     1, 14},
    {"ignored_records_skipped",
     [](Injected& i) {
       // There are two ways to be passed over: the ignored flag, and a recorded code of 0 even
       // without the flag. Only token 15 is left, which gives 13.
       i.add(kSigner, 3, true);
       i.add(kSignature, 1, true);
       i.add(kToken, 0);
       i.add(kToken, 15);
     },
     1, 13},
    {"only_ignored_gives_none", [](Injected& i) { i.add(kSigner, 12, true); i.add(kToken, 17, true); }, 1, 0},
    {"chain_code_1_unmapped", [](Injected& i) { i.add(kSigner, 1); }, 1, -1},
    {"chain_code_25_unmapped", [](Injected& i) { i.add(kIssuer, 25); }, 1, -1},
    {"chain_code_50_unmapped", [](Injected& i) { i.add(kSigner, 50); }, 1, -1},
    {"unmapped_chain_still_ends_search", [](Injected& i) { i.add(kSigner, 1); i.add(kToken, 15); }, 1, -1},
    {"signature_code_7_unmapped", [](Injected& i) { i.add(kSignature, 7); }, 1, -1},
    {"token_code_22_unmapped", [](Injected& i) { i.add(kToken, 22); }, 1, -1},
    {"negative_code_unmapped", [](Injected& i) { i.add(kToken, -3); }, 1, -1},
    {"wide_code_not_read_as_another_column", [](Injected& i) { i.add(kSigner, 0x10005); }, 1, -1},
};

class TspInterfaceOrder : public ::testing::TestWithParam<OrderRow> {};

// A code with no entry for its place gives -1 and ends the search, so later records are not tried.
// The code 0x10005 would read as 5, and so as 23, if it were cut to its low 16 bits.
TEST_P(TspInterfaceOrder, SearchOrder) {
  const OrderRow& r = GetParam();
  Injected in(r.sigs);
  r.build(in);
  EXPECT_EQ(in.code(), r.want);
}

INSTANTIATE_TEST_SUITE_P(Table, TspInterfaceOrder, ::testing::ValuesIn(kOrder),
                         [](const auto& i) { return std::string(i.param.name); });

// A tree with a required part missing gives -1, unlike 0, which means that no record counted.
TEST(TspInterfaceParts, MissingPartsGiveMinusOne) {
  EXPECT_EQ(TSP_TokenVerifyResultsGetError(nullptr), -1);
  TOKEN_VERIFY_RESULTS* bare = TOKEN_VERIFY_RESULTS_new();
  EXPECT_EQ(TSP_TokenVerifyResultsGetError(bare), -1);  // no token
  bare->token = TIME_STAMP_TOKEN_new();
  EXPECT_EQ(TSP_TokenVerifyResultsGetError(bare), -1);  // no message
  TOKEN_VERIFY_RESULTS_free(bare);
  Injected no_cert;
  CERT_free(no_cert.sig(0)->cert);
  // The pointer is cleared because the destructor frees the whole tree and would otherwise free
  // this certificate again.
  no_cert.sig(0)->cert = nullptr;
  // On its own this record would give 13; the missing certificate must stop the search before the
  // token is reached.
  no_cert.add(kToken, 15);
  EXPECT_EQ(no_cert.code(), -1);  // a signature result without certificate
  // Here the list of signature results exists but is empty, which does not count as a missing
  // part.
  Injected none(0);
  none.add(kToken, 15);
  EXPECT_EQ(none.code(), 13);  // no signature results: the token's records alone
}

// ---- a real verification ----

struct Signed {
  test::TokenPtr token;
  test::ReqPtr req;
};

// Puts the same imprint of data into a request and a token, signs the token and returns it after a
// pass through DER, so verification works on a decoded token. If a fixture or the signing fails,
// the token stays null and the caller has to check.
Signed signed_token(const char* data) {
  Signed s;
  test::Ptr<CERT, CERT_free> cert(test::tsp_load_cert("tsa256"));
  test::Ptr<PKEY, PKEY_free> key(test::tsp_load_key("tsa256"));
  s.req.reset(TIME_STAMP_REQ_new());
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  MESSAGE_IMPRINT_init(mi.get(), "1.2.643.7.1.1.2.2");
  MESSAGE_IMPRINT_update(mi.get(), data, static_cast<int>(std::strlen(data)));
  MESSAGE_IMPRINT_final(mi.get());
  const Bytes mid = test::take(&MESSAGE_IMPRINT_encode, mi.get());
  TIME_STAMP_REQ_set_message_imprint(s.req.get(), mid.data(), static_cast<int>(mid.size()));
  test::TokenPtr t(TIME_STAMP_TOKEN_new());
  TIME_STAMP_TOKEN_set_policy(t.get(), "1.2.3.4.1", -1);
  TIME_STAMP_TOKEN_set_message_imprint(t.get(), mid.data(), static_cast<int>(mid.size()));
  unsigned char serial[16];
  os_random_bytes(serial, sizeof serial);
  TIME_STAMP_TOKEN_set_serial_number(t.get(), serial, sizeof serial);
  // The signer's certificate goes into the token, so the verification below is given only the CA
  // certificate in its context.
  if (!cert || !key || TIME_STAMP_TOKEN_sign(t.get(), cert.get(), key.get(), TSP_SIGN_ADD_SIGNER_CERT) != 1) return s;
  const Bytes der = test::take(&TIME_STAMP_TOKEN_encode, t.get());
  s.token.reset(TIME_STAMP_TOKEN_decode(der.data(), static_cast<int>(der.size())));
  return s;
}

// One token is verified against its own request and then against another. Both runs give a results
// object, so a non-null return does not mean that the token is valid.
TEST(TspTokenVerify, ResultsInBothOutcomes) {
  test::RandScope rnd;
  Signed s = signed_token("the data");
  ASSERT_TRUE(s.token);
  test::Ptr<CERT, CERT_free> ca(test::tsp_load_cert("ca"));
  test::VctxPtr ctx(VERIFY_CTX_new());
  ASSERT_EQ(VERIFY_CTX_add_trusted_ca(ctx.get(), ca.get()), 1);
  ASSERT_EQ(TSP_VerifyCtxSetFlags(ctx.get(), TSP_VERIFY_IGNORE_NO_CRL), 1);  // the fixtures have no CRL
  codes();
  using Results = test::Ptr<TOKEN_VERIFY_RESULTS, TSP_TokenVerifyResultsFree>;
  {
    Results ok(TSP_TimeStampTokenVerify(s.token.get(), s.req.get(), ctx.get()));
    ASSERT_TRUE(ok);
    // The results point at the caller's token and hold a reference of their own: 1 + 1 = 2 while
    // they live, and 1 again after this block has freed them.
    EXPECT_EQ(ok->token, s.token.get());
    EXPECT_EQ(s.token->references, 2);  // the results hold their own
    EXPECT_EQ(TSP_TokenVerifyResultsValid(ok.get()), 1);
    EXPECT_EQ(TSP_TokenVerifyResultsGetError(ok.get()), 0);
    EXPECT_EQ(codes(), std::vector<Code>{});
    test::Ptr<CERT_CTX, CERT_CTX_free> signer(TSP_TokenVerifyResultsGetSigningCert(ok.get()));
    ASSERT_TRUE(signer);
    test::Ptr<CERT, CERT_free> tsa(test::tsp_load_cert("tsa256"));
    EXPECT_EQ(test::take(&TSP_CertGetEncoded, signer.get()), test::slurp(test::tsp_data_path("tsa256.der")));
    int v = -1;
    EXPECT_EQ(TSP_CertGetVersion(signer.get(), &v), 1);
    EXPECT_EQ(v, tsa->version);
  }
  EXPECT_EQ(s.token->references, 1);
  // Against another request: invalid, results still given, reasons queued.
  Signed other = signed_token("other data");
  // The token itself verified above; only the imprints of "the data" and "other data" differ. The
  // error is therefore one on the token, where a recorded 15 maps to 13.
  Results bad(TSP_TimeStampTokenVerify(s.token.get(), other.req.get(), ctx.get()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(TSP_TokenVerifyResultsValid(bad.get()), 0);
  EXPECT_EQ(TSP_TokenVerifyResultsGetError(bad.get()), 13);  // mismatched message imprint
  const std::vector<Code> q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_INVALID_MESSAGE_IMPRINT));
  // Required arguments.
  EXPECT_EQ(TSP_TimeStampTokenVerify(nullptr, nullptr, ctx.get()), nullptr);
  EXPECT_EQ(TSP_TimeStampTokenVerify(s.token.get(), nullptr, nullptr), nullptr);
  test::TokenPtr unsigned_token(TIME_STAMP_TOKEN_new());
  EXPECT_EQ(TSP_TimeStampTokenVerify(unsigned_token.get(), nullptr, ctx.get()), nullptr);
  EXPECT_EQ(codes(), std::vector<Code>(3, Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_MISSING_PARAMETER)));
  EXPECT_EQ(TSP_TokenVerifyResultsValid(nullptr), 0);
}

TEST(TspTokenVerify, SigningCertOfMissingResults) {
  codes();
  EXPECT_EQ(TSP_TokenVerifyResultsGetSigningCert(nullptr), nullptr);
  EXPECT_EQ(codes(), std::vector<Code>{Code(ERR_LIB_TSP, TSP_F_VERIFY_CTX_GET_SIGNING_CERT, ERR_R_INTERNAL_ERROR)});
  Injected no_x509;  // a signature result whose view has no certificate
  // Only the last entry is compared, the one the function adds itself; what was queued before it
  // is left open.
  EXPECT_EQ(TSP_TokenVerifyResultsGetSigningCert(no_x509.results), nullptr);
  const std::vector<Code> q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), Code(ERR_LIB_TSP, TSP_F_VERIFY_CTX_GET_SIGNING_CERT, TSP_R_PASSED_UP));
}

}  // namespace
}  // namespace vorna
