// Time stamps against `openssl ts` with the GOST engine: requests made by
// openssl read by ours (imprints equal, byte-identical where nothing random
// enters) and ours read by openssl; responses of our TSA with each GOST key
// kind verified by `openssl ts -verify` (query file, data, untrusted signer);
// openssl's rejections decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appservices/tsp_sign.hpp"
#include "certmodel/cert_split.hpp"
#include "core/charset.hpp"
#include "core/osrand.hpp"
#include "keystore/pkey.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::hex;
using CertPtr = test::Ptr<CERT, CERT_free>;
using PkeyPtr = test::Ptr<PKEY, PKEY_free>;

std::string data_path(const std::string& name) { return test::tsp_data_path(name); }

using test::tsp_load_cert;
using test::tsp_load_key;

// The assignment comes before the program name, so the setting lasts for that one command and each
// caller can pass its own configuration. The result ends in a space; callers append the subcommand
// directly.
std::string ossl(const std::string& conf) { return "OPENSSL_CONF=" + conf + " openssl "; }

// The Bouncy Castle peer (tests/appservices/java/TspCheck.java), compiled
// once; "" when javac or the jars are missing.
const char* kBcClassPath = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
// Returns the directory with the compiled class, or "" when a tool, a jar or the compilation
// itself is missing. The lambda runs on the first call and its result is kept, so a failed attempt
// is not repeated later in the same process.
const std::string& java_dir() {
  static const std::string dir = [] {
    // javac is tried first, then all three jars must be readable, because the class path below
    // names each of them. A nonzero exit status from either command gives the empty result.
    if (test::run_cmd("javac -version") != 0 ||
        test::run_cmd("test -r /usr/share/java/bcprov.jar -a -r /usr/share/java/bcpkix.jar -a -r "
                      "/usr/share/java/bcutil.jar") != 0)
      return std::string();
    const std::string d = test::tsp_dir() + "/java";
    // mkdir -p makes the output directory if it is not there yet, and && keeps javac from running
    // when that fails. The source is found relative to the test data directory.
    const std::string cmd = "mkdir -p " + d + " && javac -nowarn -cp " + std::string(kBcClassPath) + " -d " + d +
                            " " VORNA_TEST_DATA "/../appservices/java/TspCheck.java";
    return test::run_cmd(cmd) == 0 ? d : std::string();
  }();
  return dir;
}
// Builds a command line for the compiled class without running it. Callers test java_dir() for ""
// first, since with an empty directory the class path would begin with a bare colon and the class
// would not be found there.
std::string bc(const std::string& args) {
  return "java -cp " + java_dir() + ":" + kBcClassPath + " TspCheck " + args;
}

// The one input that both sides hash. It is written once, on first use, and holds the 14 bytes
// "time stamp me" with a newline, so an imprint computed by openssl from the path and one computed
// here from the bytes must agree.
const std::string& data_file() {
  static const std::string f = [] {
    const std::string p = test::tsp_dir() + "/data.txt";
    test::spill(p, Bytes{'t', 'i', 'm', 'e', ' ', 's', 't', 'a', 'm', 'p', ' ', 'm', 'e', '\n'});
    return p;
  }();
  return f;
}

// One digest under two names: md is the openssl option without its dash, oid the dotted form
// handed to our functions. The gost field decides whether the encodings may be compared byte for
// byte.
struct QueryCase {
  const char* name;
  const char* md;   // openssl option
  const char* oid;  // ours
  bool gost;
};

// The three GOST rows take part in the byte comparison of whole requests; sha256 is compared by
// imprint and fields alone.
const QueryCase kQueries[] = {
    {"gost94", "md_gost94", "1.2.643.2.2.9", true},
    {"gost12_256", "md_gost12_256", "1.2.643.7.1.1.2.2", true},
    {"gost12_512", "md_gost12_512", "1.2.643.7.1.1.2.3", true},
    {"sha256", "sha256", "2.16.840.1.101.3.4.2.1", false},
};

// Our imprint of the data file.
Bytes our_imprint(const char* oid) {
  // Init, update and final go in this order over the whole file, and the hash is read after final.
  // The value serves both as the expected imprint for openssl's requests and as the hash placed in
  // our own ones.
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  const Bytes d = test::slurp(data_file());
  MESSAGE_IMPRINT_init(mi.get(), oid);
  MESSAGE_IMPRINT_update(mi.get(), d.data(), static_cast<int>(d.size()));
  MESSAGE_IMPRINT_final(mi.get());
  return test::take(&MESSAGE_IMPRINT_get_hashed_message, mi.get());
}

class TspQueryPeer : public ::testing::TestWithParam<QueryCase> {};

// Runs each digest through three sets of query options. For each, openssl writes a request that is
// decoded and compared field by field, then a request with the same fields is built here and
// handed back to openssl to print.
TEST_P(TspQueryPeer, OpensslRequestsAndOurs) {
  const QueryCase& q = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string conf = test::engine_conf("query");
  const std::string base = test::tsp_dir() + "/q_" + q.name;
  // The flags say which fields the options should produce. openssl adds a nonce unless told not to
  // and leaves out the certificate request unless asked, so empty options mean nonce yes,
  // certificate no, policy no.
  struct Variant {
    const char* opts;
    bool nonce, cert, policy;
  } variants[] = {{"", true, false, false},
                  {" -cert -no_nonce", false, true, false},
                  {" -cert -tspolicy 1.2.3.4.1", true, true, true}};
  // The imprint depends on the digest and the data, not on the options, so one value serves the
  // three variants.
  const Bytes mine = our_imprint(q.oid);
  for (const Variant& v : variants) {
    std::string out;
    const std::string cmd = ossl(conf) + "ts -query -data " + data_file() + " -" + q.md + v.opts + " -out " + base + ".tsq";
    ASSERT_EQ(test::run_cmd(cmd, &out), 0) << cmd << "\n" << out;
    const Bytes der = test::slurp(base + ".tsq");
    test::ReqPtr req(TIME_STAMP_REQ_decode(der.data(), static_cast<int>(der.size())));
    ASSERT_TRUE(req) << cmd;
    EXPECT_EQ(hex(test::take(&MESSAGE_IMPRINT_get_hashed_message, req->message_imprint)), hex(mine)) << cmd;
    // A request without a nonce is expected to give no bytes from the getter, so emptiness stands
    // for absence here.
    EXPECT_EQ(test::take(&TIME_STAMP_REQ_get_nonce, req.get()).empty(), !v.nonce);
    // Starts at -1, which is neither expected value, so a getter that leaves the variable alone
    // fails the check in both cases.
    int cr = -1;
    TIME_STAMP_REQ_get_cert_req(req.get(), &cr);
    EXPECT_EQ(cr, v.cert ? 1 : 0);
    // The same convention holds for the policy: an absent one is expected as empty text.
    EXPECT_EQ(test::text_of(test::take(&TIME_STAMP_REQ_get_policy, req.get())), v.policy ? "1.2.3.4.1" : "");

    // Ours, with the same fields.
    test::ReqPtr own(TIME_STAMP_REQ_new());
    test::MiPtr mi(MESSAGE_IMPRINT_new());
    ASSERT_EQ(MESSAGE_IMPRINT_set(mi.get(), q.oid, mine.data(), static_cast<int>(mine.size())), 1);
    // The request takes its imprint as an encoded structure, so the algorithm and hash are put
    // together in a separate object, encoded, and then handed over as bytes.
    const Bytes mid = test::take(&MESSAGE_IMPRINT_encode, mi.get());
    ASSERT_EQ(TIME_STAMP_REQ_set_message_imprint(own.get(), mid.data(), static_cast<int>(mid.size())), 1);
    if (v.policy) TIME_STAMP_REQ_set_policy(own.get(), "1.2.3.4.1", -1);
    // This nonce is drawn apart from the one openssl chose, so the two requests differ whenever
    // the variant has a nonce. That is why the byte comparison below is left out for those
    // variants.
    if (v.nonce) TIME_STAMP_REQ_use_nonce(own.get(), 64);
    TIME_STAMP_REQ_set_cert_req(own.get(), v.cert);
    const Bytes ours = test::take(&TIME_STAMP_REQ_encode, own.get());
    // openssl writes NULL parameters for SHA-256 too; with a GOST digest and
    // nothing random, both encodings are the same bytes.
    if (q.gost && !v.nonce && !v.policy) {
      EXPECT_EQ(hex(ours), hex(der));
    }
    // The file goes under its own name beside openssl's request, and the text printed from it is
    // searched for the same flags that governed how it was built.
    test::spill(base + "_ours.tsq", ours);
    ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -in " + base + "_ours.tsq -text", &out), 0) << out;
    EXPECT_NE(out.find(v.cert ? "Certificate required: yes" : "Certificate required: no"), std::string::npos) << out;
    EXPECT_NE(out.find(v.nonce ? "Nonce: 0x" : "Nonce: unspecified"), std::string::npos) << out;
  }
}

// The row's name becomes the last part of the test name, so it has to be unique and may hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Digests, TspQueryPeer, ::testing::ValuesIn(kQueries),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- our TSA ----

struct Tsa {
  // The certificate and its private key are owned together and released with the structure. Either
  // may be null after loading, so the test checks both before signing.
  CertPtr cert;
  PkeyPtr key;
};

Tsa load_tsa(const std::string& name) {
  Tsa t;
  t.cert.reset(tsp_load_cert(name));
  // rfind with position 0 is a starts-with test. A name such as "tsa512" uses the key of the same
  // name, while a name with another beginning is paired with the key of "tsa256".
  const std::string key = name.rfind("tsa", 0) == 0 ? name : "tsa256";
  t.key.reset(tsp_load_key(key));
  return t;
}

// A granted response to the request, signed by the TSA; 16 fresh OS bytes
// as the serial.
Bytes respond(const Tsa& tsa, const TIME_STAMP_REQ* req, uint64_t flags, bool include_tsa, const char* policy) {
  test::TokenPtr tok(TIME_STAMP_TOKEN_new());
  // Checks in this helper are EXPECT and not ASSERT because it returns a value, and the fatal form
  // can be used in void functions only. A failed step is reported and the remaining steps still
  // run.
  EXPECT_EQ(TIME_STAMP_TOKEN_set_policy(tok.get(), policy, -1), 1);
  const Bytes mi = test::take(&TIME_STAMP_REQ_get_message_imprint, req);
  EXPECT_EQ(TIME_STAMP_TOKEN_set_message_imprint(tok.get(), mi.data(), static_cast<int>(mi.size())), 1);
  unsigned char serial[16];
  os_random_bytes(serial, sizeof serial);
  EXPECT_EQ(TIME_STAMP_TOKEN_set_serial_number(tok.get(), serial, sizeof serial), 1);
  // One second, 500 milliseconds and 100 microseconds. The test looks for these numbers in
  // hexadecimal in openssl's dump, so a change here has to be made there too.
  EXPECT_EQ(TIME_STAMP_TOKEN_set_accuracy(tok.get(), 1, 500, 100), 1);
  EXPECT_EQ(TIME_STAMP_TOKEN_set_ordering(tok.get(), 1), 1);
  // The nonce has to come back unchanged, because openssl compares it with the query file when it
  // verifies the response.
  EXPECT_EQ(TIME_STAMP_TOKEN_copy_nonce(tok.get(), req), 1);
  EXPECT_EQ(TIME_STAMP_TOKEN_include_tsa(tok.get(), include_tsa), 1);
  int cr = 0;
  TIME_STAMP_REQ_get_cert_req(req, &cr);
  // The signer's certificate goes into the token when the request asked for it. flags is a
  // by-value parameter, so the added bit does not reach the caller.
  if (cr) flags |= TSP_SIGN_ADD_SIGNER_CERT;
  // Signing follows the last setter because the signature covers the encoded token content; a
  // field changed afterwards would no longer match it. The encoding is taken after that, with the
  // signature in place.
  EXPECT_EQ(TIME_STAMP_TOKEN_sign(tok.get(), tsa.cert.get(), tsa.key.get(), flags), 1);
  const Bytes token = test::take(&TIME_STAMP_TOKEN_encode, tok.get());
  test::RespPtr resp(TIME_STAMP_RESP_new());
  EXPECT_EQ(TIME_STAMP_RESP_set_status(resp.get(), TSP_STATUS_GRANTED), 1);
  // The response receives the token as encoded bytes, so the token object must be complete and
  // encoded before this point.
  EXPECT_EQ(TIME_STAMP_RESP_set_token(resp.get(), token.data(), static_cast<int>(token.size())), 1);
  return test::take(&TIME_STAMP_RESP_encode, resp.get());
}

// Our request over the data file.
test::ReqPtr make_request(const char* oid, bool cert_req) {
  // Builds the request in the same steps as a caller of the library would: imprint from oid and
  // hash, its encoding into the request, then nonce and certificate flag. Each call draws a new
  // nonce, so two requests made alike still differ.
  test::ReqPtr req(TIME_STAMP_REQ_new());
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  const Bytes h = our_imprint(oid);
  MESSAGE_IMPRINT_set(mi.get(), oid, h.data(), static_cast<int>(h.size()));
  const Bytes d = test::take(&MESSAGE_IMPRINT_encode, mi.get());
  TIME_STAMP_REQ_set_message_imprint(req.get(), d.data(), static_cast<int>(d.size()));
  TIME_STAMP_REQ_use_nonce(req.get(), 64);
  TIME_STAMP_REQ_set_cert_req(req.get(), cert_req);
  return req;
}

// A signer's name paired with the digest for the request's imprint. The name also selects the
// certificate file, the key file and the CN expected in openssl's dump.
struct SignCase {
  const char* tsa;
  const char* oid;
};
const SignCase kSigners[] = {{"tsa01", "1.2.643.2.2.9"}, {"tsa256", "1.2.643.7.1.1.2.2"}, {"tsa512", "1.2.643.7.1.1.2.3"}};

class TspOursToOpenssl : public ::testing::TestWithParam<SignCase> {};

TEST_P(TspOursToOpenssl, OpensslVerifiesOurResponses) {
  const SignCase& s = GetParam();
  test::RandScope rnd;
  Tsa tsa = load_tsa(s.tsa);
  // Both files must have loaded before the pair is used below. This check stands ahead of the
  // engine test, so unreadable key material is reported even where the engine is missing.
  ASSERT_TRUE(tsa.cert && tsa.key);
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string conf = test::engine_conf("verify");
  const std::string base = test::tsp_dir() + "/v_" + s.tsa;
  // Two rounds: in the first the token carries the signer's certificate, in the second it does not
  // and the verifier has to be given it separately.
  for (bool cert_req : {true, false}) {
    test::ReqPtr req = make_request(s.oid, cert_req);
    test::spill(base + ".tsq", test::take(&TIME_STAMP_REQ_encode, req.get()));
    test::spill(base + ".tsr", respond(tsa, req.get(), 0, true, "1.2.3.4.1"));
    std::string out;
    // Without the certificate in the token openssl cannot find the signer by itself, so it is
    // passed with -untrusted. It still has to chain to the CA file named by -CAfile.
    const std::string untrusted = cert_req ? "" : " -untrusted " + data_path(std::string(s.tsa) + ".pem");
    std::string cmd = ossl(conf) + "ts -verify -queryfile " + base + ".tsq -in " + base + ".tsr -CAfile " +
                      data_path("ca.pem") + untrusted;
    EXPECT_EQ(test::run_cmd(cmd, &out), 0) << cmd << "\n" << out;
    // The second way of checking leaves the request out: openssl hashes the data file itself and
    // compares the result with the token's imprint. The run with -queryfile above covers the nonce
    // and the policy as well.
    cmd = ossl(conf) + "ts -verify -data " + data_file() + " -in " + base + ".tsr -CAfile " + data_path("ca.pem") +
          untrusted;
    EXPECT_EQ(test::run_cmd(cmd, &out), 0) << cmd << "\n" << out;
    ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -reply -in " + base + ".tsr -text", &out), 0) << out;
    // openssl prints the accuracy in hexadecimal: 500 milliseconds are 0x01F4 and 100 microseconds
    // are 0x64, the values set in respond().
    EXPECT_NE(out.find("Accuracy: 0x01 seconds, 0x01F4 millis, 0x64 micros"), std::string::npos) << out;
    EXPECT_NE(out.find("Ordering: yes"), std::string::npos) << out;
    // The name is looked for in the dump because respond() was called with include_tsa true.
    EXPECT_NE(out.find(std::string("CN=") + s.tsa), std::string::npos) << out;
    // The Java peer is given the response with the embedded certificate, so the round without it
    // ends here.
    if (!cert_req) continue;
    if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
    cmd = bc("verify " + base + ".tsq " + base + ".tsr " + data_path(std::string(s.tsa) + ".der"));
    EXPECT_EQ(test::run_cmd(cmd, &out), 0) << cmd << "\n" << out;
    // The exit status alone is not relied on; the peer must also have printed its success line.
    EXPECT_NE(out.find("OK SERIAL="), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, TspOursToOpenssl, ::testing::ValuesIn(kSigners),
                         [](const auto& i) { return std::string(i.param.tsa); });

// A response's token verified by ours against the request (and the CA);
// -1 when the response does not decode, else the first recorded code (0
// when valid).
// The chain check runs without CRLs (code 3 ignored); mask adds more.
int our_verdict(const Bytes& resp_der, const TIME_STAMP_REQ* req, const CERT* trusted, test::RespPtr* keep = nullptr,
                uint64_t mask = 0) {
  // A response that does not decode, or one without a token, gives -1 before anything is verified,
  // and keep is left as it was. Codes from verification itself are returned as they stand.
  test::RespPtr resp(TIME_STAMP_RESP_decode(resp_der.data(), static_cast<int>(resp_der.size())));
  if (!resp || resp->decoded == nullptr) return -1;
  test::VctxPtr ctx(VERIFY_CTX_new());
  VERIFY_CTX_add_trusted_ca(ctx.get(), trusted);
  // Bit n of the flags makes verification pass over error code n: for code 3 that is 1 << 3, or 8.
  // The shift binds tighter than the bitwise or, so the caller's mask is joined to that bit.
  VERIFY_CTX_set_flags(ctx.get(), mask | 1u << X509_V_ERR_UNABLE_TO_GET_CRL);
  const int ok = TIME_STAMP_TOKEN_verify(resp->decoded, req, ctx.get());
  // A failed verification leaves its codes in the token's error list, and the entry at the highest
  // index is the one returned. It is read while resp still holds the token.
  const int code = ok == 1 ? 0 : stack_value(resp->decoded->errors, stack_num(resp->decoded->errors) - 1)->error;
  // Expected failures also leave entries in the error queue; clearing it keeps them out of later
  // checks.
  ERR_clear_error();
  // Ownership moves to the caller last, after the code has been read, because resp is empty from
  // here on.
  if (keep != nullptr) *keep = std::move(resp);
  return code;
}

// The result is null when the file does not decode, so callers assert on it before use.
test::ReqPtr read_request(const std::string& path) {
  const Bytes d = test::slurp(path);
  return test::ReqPtr(TIME_STAMP_REQ_decode(d.data(), static_cast<int>(d.size())));
}

// The two settings that differ between runs: signer_digest is the digest for the signature, ess
// the one for the certificate identifier in the signed attributes. With sha1 openssl writes the
// older form of that attribute, with other digests the second version.
struct ReplyCase {
  const char* name;
  const char* signer_digest;
  const char* ess;
};
const ReplyCase kReplies[] = {{"gost256_ess1", "md_gost12_256", "sha1"},
                              {"gost512_ess2", "md_gost12_512", "md_gost12_256"}};

class TspOpensslToOurs : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TspOpensslToOurs, OurVerificationOfOpensslResponses) {
  const ReplyCase& r = GetParam();
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  test::RandScope rnd;
  CertPtr ca(tsp_load_cert("ca"));
  const std::string base = test::tsp_dir() + "/o_" + r.name;
  const std::string serial = base + ".serial";
  // The file holds a hexadecimal number, and openssl adds one before issuing: 3A here gives serial
  // 3B, checked below. Writing it anew makes the result independent of earlier runs.
  test::spill(serial, Bytes{'3', 'A', '\n'});
  // The first query names no policy, so the reply takes default_policy, 1.2.3.4.1. The accuracy,
  // ordering and tsa_name lines are what the getter checks further down rely on.
  const std::string conf = test::engine_conf(
      std::string("reply_") + r.name,
      "serial = " + serial + "\nsigner_cert = " + data_path("tsa256.pem") + "\nsigner_key = " +
          data_path("tsa256.key.pem") + "\nsigner_digest = " + r.signer_digest +
          "\ndefault_policy = 1.2.3.4.1\nother_policies = 1.2.3.4.2\n"
          "digests = md_gost12_256, md_gost12_512, md_gost94, sha256\naccuracy = secs:1, millisecs:500, microsecs:100\n"
          "ordering = yes\ntsa_name = yes\nclock_precision_digits = 3\ness_cert_id_alg = " + r.ess + "\n");
  std::string out;
  // -cert makes openssl embed the signer's certificate. Our verification is given just the CA, so
  // the signer has to come from the token.
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -data " + data_file() + " -md_gost12_256 -cert -out " + base + ".tsq", &out), 0) << out;
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -reply -queryfile " + base + ".tsq -out " + base + ".tsr", &out), 0) << out;
  const Bytes resp = test::slurp(base + ".tsr");
  test::ReqPtr req = read_request(base + ".tsq");
  ASSERT_TRUE(req);
  test::RespPtr kept;
  const int verdict = our_verdict(resp, req.get(), ca.get(), &kept);
  EXPECT_EQ(verdict, 0);
  // Getters against -text.
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -reply -in " + base + ".tsr -text", &out), 0) << out;
  // A borrowed pointer into kept, which therefore has to stay alive and unchanged while the
  // getters run.
  const TIME_STAMP_TOKEN* tok = kept->decoded;
  EXPECT_NE(out.find("Policy OID: 1.2.3.4.1"), std::string::npos);
  EXPECT_EQ(test::text_of(test::take(&TIME_STAMP_TOKEN_get_policy, tok)), "1.2.3.4.1");
  int s = 0, ms = 0, us = 0, ord = 0;
  TIME_STAMP_TOKEN_get_accuracy(tok, &s, &ms, &us);
  TIME_STAMP_TOKEN_get_ordering(tok, &ord);
  // Folding the three parts into microseconds checks them at once: 1 * 1000000 + 500 * 1000 + 100
  // = 1500100.
  EXPECT_EQ(s * 1000000 + ms * 1000 + us, 1500100);
  EXPECT_EQ(ord, 1);
  EXPECT_EQ(hex(test::take(&TIME_STAMP_TOKEN_get_nonce, tok)), hex(test::take(&TIME_STAMP_REQ_get_nonce, req.get())));
  EXPECT_NE(test::text_of(test::take(&TIME_STAMP_TOKEN_get_tsa, tok)).find("tsa256"), std::string::npos);
  EXPECT_NE(out.find("Serial number: 0x3B"), std::string::npos) << out;  // the file held the previous one
  EXPECT_FALSE(test::take(&TIME_STAMP_TOKEN_get_gen_time, tok).empty());

  // The same response against other requests: nonce 16, policy 14, data 15, no nonce 17.
  struct {
    const char* opts;
    int code;
  } rows[] = {{" -md_gost12_256", TSP_VERIFY_MISMATCHED_NONCE},
              {" -md_gost12_256 -tspolicy 1.2.3.4.2", TSP_VERIFY_MISMATCHED_TSA_NAME},
              {" -md_gost12_512", TSP_VERIFY_MISMATCHED_MESSAGE_IMPRINT}};
  for (const auto& row : rows) {
    ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -data " + data_file() + row.opts + " -out " + base + "_x.tsq", &out), 0);
    test::ReqPtr other = read_request(base + "_x.tsq");
    ASSERT_TRUE(other);
    // Each openssl query draws a new nonce, which by itself would be a mismatch. For the policy
    // and imprint rows the answered request's nonce is put in, leaving the intended difference as
    // the one to be found; the first row keeps its own nonce on purpose.
    if (row.code == TSP_VERIFY_MISMATCHED_TSA_NAME || row.code == TSP_VERIFY_MISMATCHED_MESSAGE_IMPRINT) {
      ::ASN1_INTEGER_free(other->nonce);
      // A duplicate is needed because both requests free their nonce when they go out of scope.
      other->nonce = ::ASN1_INTEGER_dup(req->nonce);
    }
    EXPECT_EQ(our_verdict(resp, other.get(), ca.get()), row.code) << row.opts;
  }
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -data " + data_file() + " -md_gost12_256 -cert -no_nonce -out " + base + "_n.tsq", &out), 0);
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -reply -queryfile " + base + "_n.tsq -out " + base + "_n.tsr", &out), 0) << out;
  // The reply was made for a query without a nonce and so has none, while req has one. Data,
  // digest and policy agree, which leaves the missing nonce as the difference.
  EXPECT_EQ(our_verdict(test::slurp(base + "_n.tsr"), req.get(), ca.get()), TSP_VERIFY_MISSING_NONCE);

  // Decoded and encoded again: the token is written as the reader's DER,
  // which openssl still verifies.
  const Bytes again = test::take(&TIME_STAMP_RESP_encode, kept.get());
  test::spill(base + "_again.tsr", again);
  EXPECT_EQ(test::run_cmd(ossl(conf) + "ts -verify -queryfile " + base + ".tsq -in " + base + "_again.tsr -CAfile " +
                              data_path("ca.pem"), &out), 0) << out;
  // The re-encoded response is decoded and verified here once more, so the round trip is checked
  // by both sides.
  EXPECT_EQ(our_verdict(again, req.get(), ca.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signers, TspOpensslToOurs, ::testing::ValuesIn(kReplies),
                         [](const auto& i) { return std::string(i.param.name); });

// Bouncy Castle's TimeStampResponseGenerator with its own GOST 2012 key and a
// critical timeStamping certificate: ours verifies the response with that
// certificate as the trusted one.
TEST(TspBouncyCastle, OursVerifiesItsResponses) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  if (java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  test::RandScope rnd;
  const std::string base = test::tsp_dir() + "/bc";
  std::string out;
  const std::string conf = test::engine_conf("bc");
  ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -data " + data_file() + " -md_gost12_256 -cert -out " + base + ".tsq", &out), 0) << out;
  // The peer reads the query and writes two files, the response and the certificate it signed
  // with; both are read back below.
  const std::string cmd = bc("respond " + base + ".tsq " + base + ".tsr " + base + "_cert.der");
  ASSERT_EQ(test::run_cmd(cmd, &out), 0) << cmd << "\n" << out;
  const Bytes cder = test::slurp(base + "_cert.der");
  CertPtr cert(CERT_read_buffer(1, cder.data(), static_cast<int>(cder.size()), 0));
  ASSERT_TRUE(cert);
  test::ReqPtr req = read_request(base + ".tsq");
  // Its self-signed leaf stands as the trusted one: codes 18 and 24 ignored.
  const int verdict = our_verdict(test::slurp(base + ".tsr"), req.get(), cert.get(), nullptr,
                                  1u << X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT | 1u << X509_V_ERR_CERT_UNTRUSTED);
  EXPECT_EQ(verdict, 0);
}

// A Cyrillic status string added as CP1251 text reaches openssl as UTF-8.
TEST(TspOpensslReply, CyrillicStatusStringIsUtf8) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // The input character set is a setting outside this response, so the old value is saved and put
  // back for later tests.
  const int in0 = X509_NAME_get_insymset();
  X509_NAME_set_insymset(SYMSET_CP1251);
  test::RespPtr resp(TIME_STAMP_RESP_new());
  TIME_STAMP_RESP_set_status(resp.get(), TSP_STATUS_REJECTION);
  // In CP1251 the bytes from C0 up map to U+0410 onward: CE is 0x0E past C0 and gives U+041E, F2
  // gives U+0442, then EA, E0 and E7 give U+043A, U+0430 and U+0437. These are the five characters
  // expected in the dump.
  TIME_STAMP_RESP_add_status_string(resp.get(), "\xce\xf2\xea\xe0\xe7", -1);  // "Отказ"
  TIME_STAMP_RESP_set_fail_info(resp.get(), TSP_FAIL_BAD_REQUEST);
  // The setting is restored before the response is encoded, so the text must already have been
  // converted when it was added.
  X509_NAME_set_insymset(in0);
  const std::string path = test::tsp_dir() + "/cyr.tsr";
  test::spill(path, test::take(&TIME_STAMP_RESP_encode, resp.get()));
  std::string out;
  ASSERT_EQ(test::run_cmd(ossl(test::engine_conf("cyr")) + "ts -reply -in " + path + " -text", &out), 0) << out;
  // openssl prints the characters it decoded from the UTF8String.
  EXPECT_NE(out.find("\\U041E\\U0442\\U043A\\U0430\\U0437"), std::string::npos) << out;
  // This is openssl's wording for the badRequest bit set above, so the failure information is
  // checked together with the text.
  EXPECT_NE(out.find("transaction not permitted or supported"), std::string::npos) << out;
}

// openssl's rejections: status 2, the failure bit and the text, no token.
TEST(TspOpensslReply, RejectionsDecode) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const std::string serial = test::tsp_dir() + "/serial_rej";
  test::spill(serial, Bytes{'0', '1', '\n'});
  // The configuration accepts one digest and two policies. A sha256 query therefore fails on the
  // algorithm, and a query for 1.2.3.4.9 fails on the policy although its digest is accepted.
  const std::string conf = test::engine_conf(
      "reject", "serial = " + serial + "\nsigner_cert = " + data_path("tsa256.pem") + "\nsigner_key = " +
                    data_path("tsa256.key.pem") + "\nsigner_digest = md_gost12_256\ndefault_policy = 1.2.3.4.1\n"
                    "other_policies = 1.2.3.4.2\ndigests = md_gost12_256\nca_certs = " + data_path("ca.pem") + "\n");
  struct {
    const char* name;
    const char* query_opts;
    uint32_t bit;
  } rows[] = {{"bad_alg", " -sha256", TSP_FAIL_BAD_ALG},
              {"policy", " -md_gost12_256 -tspolicy 1.2.3.4.9", TSP_FAIL_UNACCEPTED_POLICY}};
  for (const auto& r : rows) {
    const std::string base = test::tsp_dir() + "/rej_" + r.name;
    std::string out;
    ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -query -data " + data_file() + r.query_opts + " -out " + base + ".tsq", &out),
              0)
        << out;
    // Making a rejection counts as success for the command, so the exit status is 0 here too and
    // the refusal shows up in the response alone.
    ASSERT_EQ(test::run_cmd(ossl(conf) + "ts -reply -queryfile " + base + ".tsq -out " + base + ".tsr", &out), 0)
        << out;
    const Bytes der = test::slurp(base + ".tsr");
    test::RespPtr resp(TIME_STAMP_RESP_decode(der.data(), static_cast<int>(der.size())));
    ASSERT_TRUE(resp) << r.name;
    // Both start at values no row expects, so a getter that writes nothing cannot pass.
    long status = -1;
    uint32_t mask = 0;
    TIME_STAMP_RESP_get_status(resp.get(), &status);
    TIME_STAMP_RESP_get_fail_info(resp.get(), &mask);
    EXPECT_EQ(status, TSP_STATUS_REJECTION) << r.name;
    // Equality, not a bit test: the response must carry the expected failure bit and no other.
    EXPECT_EQ(mask, r.bit) << r.name;
    EXPECT_FALSE(test::text_of(test::take(&TIME_STAMP_RESP_get_status_strings, resp.get())).empty());
  }
}

}  // namespace
}  // namespace vorna
