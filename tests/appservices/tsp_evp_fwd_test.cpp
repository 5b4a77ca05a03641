// The forwarders of the time-stamp interface, one row each: the target's
// effect is seen through the target's own getter, or a failure path gives
// exactly the target's queue entries and result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "appservices/tsp_evp.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "keystore/pse_rand31.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::take;
using test::text_of;
using CertCtx = test::Ptr<CERT_CTX, CERT_CTX_free>;
using KeyCtx = test::Ptr<PKEY_CTX, PKEY_CTX_free>;
using CrlCtx = test::Ptr<CRL_CTX, CRL_CTX_free>;
using PseCtx = test::Ptr<PSE_CTX, PSE_CTX_free>;
using Results = test::Ptr<TOKEN_VERIFY_RESULTS, TOKEN_VERIFY_RESULTS_free>;

// Digest algorithm for the imprints built here. The rows about the hashed message count on it
// giving 32 bytes, so another algorithm would need those sizes changed too.
constexpr char kStreebog[] = "1.2.643.7.1.1.2.2";
// Policy put into the sample request and the sample token, and the value their policy getters are
// expected to return.
constexpr char kPolicy[] = "1.2.3.4.1";

// Both calls give the same result and the same queue entries, and at least
// one of them is a failure entry (so that a forwarder doing nothing fails).
bool same(const std::function<long()>& ours, const std::function<long()>& target) {
  // Empties the queue first, so that qa holds only what ours() adds; the call after ours() does
  // the same for qb.
  codes();
  const long a = ours();
  const std::vector<Code> qa = codes();
  const long b = target();
  const std::vector<Code> qb = codes();
  // A match needs the same entries in the same order. qb needs no emptiness check of its own,
  // because it must equal qa.
  return !qa.empty() && a == b && qa == qb;
}

// A getter of four arguments (object, buffer, length, format) read twice.
template <class Obj>
Bytes take4(int (*get)(Obj, unsigned char*, int*, int), std::type_identity_t<Obj> o, int f) {
  // The object parameter is a non-deduced context, so Obj is taken from the getter alone. That
  // lets a plain CERT_CTX* be passed along with a getter that wants const CERT_CTX*.
  int n = 0;
  // The null buffer asks for the length only. A failure here gives an empty result, which looks
  // the same as a value of length zero, so callers that need a real value test for emptiness
  // themselves.
  if (get(o, nullptr, &n, f) != 1 || n < 0) return {};
  // The extra byte keeps data() non-null when n is 0; a null pointer would turn the second call
  // into another length query.
  Bytes b(static_cast<size_t>(n) + 1);
  if (get(o, b.data(), &n, f) != 1) return {};
  // Cuts off the spare byte and follows the length reported by the second call, not the first.
  b.resize(static_cast<size_t>(n));
  return b;
}

// Text of a stored buffer for comparison with a literal. A null buffer or null data counts as
// empty text, and trailing zero bytes are dropped, so "pw" matches whether or not its terminator
// was stored with it.
std::string str(const BUFFER* b) {
  if (b == nullptr || b->data == nullptr) return "";
  // Built from pointer and length, so a zero byte in the middle survives and makes a comparison
  // fail instead of hiding what follows it.
  std::string s(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}
// Unlike str(), this cuts at the first zero byte, since c_str() is read back as a C string. It
// suits getters whose reported length may count the terminator.
std::string cstr(const Bytes& b) { return std::string(text_of(b).c_str()); }

// Reads from the general test data directory, which is where the CRL comes from; the certificates
// come through tsp_data_path instead.
Bytes data_file(const std::string& name) { return test::slurp(std::string(VORNA_TEST_DATA) + "/" + name); }

// Reference encoding of an imprint over the given text. It is made with the target functions only,
// so a row can hold a forwarder's result against it without going through another forwarder.
Bytes imprint_der(const char* data) {
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  // The order is fixed: init selects the algorithm, update feeds the data, and final has to finish
  // the digest before encode can write it.
  MESSAGE_IMPRINT_init(mi.get(), kStreebog);
  // strlen leaves out the terminator, so "data" is hashed as 4 bytes. The update row passes the
  // length 4 by hand and expects the same encoding.
  MESSAGE_IMPRINT_update(mi.get(), data, static_cast<int>(std::strlen(data)));
  MESSAGE_IMPRINT_final(mi.get());
  return take(&MESSAGE_IMPRINT_encode, mi.get());
}

// An imprint object obtained by decoding the reference encoding, for rows that only read, encode
// or compare one.
test::MiPtr imprint(const char* data) {
  const Bytes d = imprint_der(data);
  return test::MiPtr(MESSAGE_IMPRINT_decode(d.data(), static_cast<int>(d.size())));
}

// Sample request with the optional fields filled too, so that each request getter has a value to
// return that differs from an untouched output variable.
test::ReqPtr request() {
  test::ReqPtr r(TIME_STAMP_REQ_new());
  const Bytes mi = imprint_der("data");
  TIME_STAMP_REQ_set_message_imprint(r.get(), mi.data(), static_cast<int>(mi.size()));
  TIME_STAMP_REQ_set_policy(r.get(), kPolicy, -1);
  // The first byte has its top bit set, so as a positive DER INTEGER the nonce needs a zero byte
  // in front: 81 02 03 is read back as 00 81 02 03, which is what the nonce getter row expects.
  const unsigned char n[] = {0x81, 0x02, 0x03};
  TIME_STAMP_REQ_set_nonce(r.get(), n, 3);
  TIME_STAMP_REQ_set_cert_req(r.get(), 1);
  return r;
}

// Sample response that carries a refusal and no token. Status, texts and failure bits are all set,
// so the response getters can be checked without signing anything.
test::RespPtr rejection() {
  test::RespPtr r(TIME_STAMP_RESP_new());
  TIME_STAMP_RESP_set_status(r.get(), TSP_STATUS_REJECTION);
  // Two texts are needed to tell the getters apart: index 1 must give "later", while the joined
  // form must give "busy" and "later" with a newline between them.
  TIME_STAMP_RESP_add_status_string(r.get(), "busy", -1);
  TIME_STAMP_RESP_add_status_string(r.get(), "later", -1);
  TIME_STAMP_RESP_set_fail_info(r.get(), TSP_FAIL_SYSTEM_FAILURE);
  return r;
}

// Sample token with its fields set but not signed and without a TSA name. Rows that need the name
// use with_tsa(), and the encode row relies on the missing signature to reach a failure.
test::TokenPtr filled() {
  test::TokenPtr t(TIME_STAMP_TOKEN_new());
  TIME_STAMP_TOKEN_set_policy(t.get(), kPolicy, -1);
  const Bytes mi = imprint_der("data");
  TIME_STAMP_TOKEN_set_message_imprint(t.get(), mi.data(), static_cast<int>(mi.size()));
  const unsigned char s[] = {0x01, 0xA2, 0xFF};
  TIME_STAMP_TOKEN_set_serial_number(t.get(), s, 3);
  TIME_STAMP_TOKEN_set_gen_time(t.get(), "20260321174509Z");
  // Three different numbers, so a forwarder that swaps seconds, milliseconds and microseconds is
  // noticed.
  TIME_STAMP_TOKEN_set_accuracy(t.get(), 1, 500, 100);
  TIME_STAMP_TOKEN_set_ordering(t.get(), 1);
  // The top bit of the first byte is clear, so no zero byte is added and the getter returns 05 06
  // unchanged, in contrast to the nonce of the sample request.
  const unsigned char n[] = {0x05, 0x06};
  TIME_STAMP_TOKEN_set_nonce(t.get(), n, 2);
  return t;
}

// Certificate context that is already read. The stem picks the file: "tsa256" is the signer that
// goes with key_ctx(), and "ca" is used where a CA certificate is added to a store.
CertCtx cert_ctx(const char* stem = "tsa256") {
  CertCtx c(CERT_CTX_new());
  const Bytes der = test::slurp(test::tsp_data_path(std::string(stem) + ".der"));
  // Setting the buffer only supplies the bytes; the read that follows turns them into the
  // certificate. The getters need that second step, and der stays alive across both calls.
  CERT_CTX_set_buffer(c.get(), der.data(), static_cast<int>(der.size()));
  CERT_CTX_read(c.get());
  return c;
}

// Key context with the key placed straight into its field, so no path, buffer or password is
// involved. The key has to match the tsa256 certificate, since the pair row and the signing row
// use the two together.
KeyCtx key_ctx() {
  KeyCtx k(PKEY_CTX_new());
  k->pkey = test::tsp_load_key("tsa256");
  return k;
}

// CRL context that is already read, built in the same two steps as cert_ctx(): supply the bytes,
// then read them.
CrlCtx crl_ctx() {
  CrlCtx c(CRL_CTX_new());
  const Bytes der = data_file("crl_gost512_v2.der");
  CRL_CTX_set_buffer(c.get(), der.data(), static_cast<int>(der.size()));
  CRL_CTX_read(c.get());
  return c;
}

// The rows only store this function and compare its address, so its return value plays no part in
// a result. The same goes for rand_cb.
int passwd_cb(char*, int, int, void*) { return 0; }
int rand_cb(int, int, int, void*) { return 0; }
// Only its address matters: it is the user pointer handed to the callback setters and looked for
// in the context afterwards.
int user_data = 0;

// Getters of a read certificate or CRL context: ours (default format 0, or
// the Ex form with format 1) against the target with that format.
using CertGet = int (*)(const CERT_CTX*, unsigned char*, int*);
using CertGetEx = int (*)(const CERT_CTX*, unsigned char*, int*, int);
// Checks that a getter without a format argument acts as the target does with format 0. An empty
// reference fails the row; otherwise two failing getters would count as equal.
bool cert_getter(CertGet ours, CertGetEx target) {
  CertCtx c = cert_ctx();
  const Bytes want = take4(target, c.get(), 0);
  return !want.empty() && take(ours, c.get()) == want;
}
// Checks that the format argument is passed on. The default is 1, and the serial number row asks
// for 3 instead.
bool cert_getter_ex(CertGetEx ours, CertGetEx target, int format = 1) {
  CertCtx c = cert_ctx();
  const Bytes want = take4(target, c.get(), format);
  // Format 9 has to be refused, which take4 shows as an empty result. A forwarder that ignored its
  // argument and used a fixed format would pass the first comparison but not this one. Entries
  // left in the queue by the refusal are dropped in TearDown.
  return !want.empty() && take4(ours, c.get(), format) == want && take4(ours, c.get(), 9).empty();
}
using CrlGet = int (*)(const CRL_CTX*, unsigned char*, int*);
using CrlGetEx = int (*)(const CRL_CTX*, unsigned char*, int*, int);
// The CRL counterpart of cert_getter: format 0 is implied, and an empty reference fails the row.
bool crl_getter(CrlGet ours, CrlGetEx target) {
  CrlCtx c = crl_ctx();
  const Bytes want = take4(target, c.get(), 0);
  return !want.empty() && take(ours, c.get()) == want;
}
// The CRL counterpart of cert_getter_ex, with the same refusal of format 9.
bool crl_getter_ex(CrlGetEx ours, CrlGetEx target, int format = 1) {
  CrlCtx c = crl_ctx();
  const Bytes want = take4(target, c.get(), format);
  return !want.empty() && take4(ours, c.get(), format) == want && take4(ours, c.get(), 9).empty();
}
using TokGet = int (*)(const TIME_STAMP_TOKEN*, unsigned char*, int*);
using TokGetEx = int (*)(const TIME_STAMP_TOKEN*, unsigned char*, int*, int);
// Sample token that also names its TSA. token_getter and token_getter_ex reject an empty
// reference, so the TSA rows could not pass with filled() alone.
test::TokenPtr with_tsa() {
  test::TokenPtr t = filled();
  CertCtx c = cert_ctx();
  // X509_get_subject_name returns a pointer into the certificate, so c has to stay alive until the
  // setter has returned.
  TIME_STAMP_TOKEN_set_tsa(t.get(), X509_get_subject_name(CERT_CTX_get_cert(c.get())->x509));
  return t;
}
// The token counterpart of cert_getter. It starts from with_tsa(), so the same helper serves
// serial number, time and TSA name.
bool token_getter(TokGet ours, TokGetEx target) {
  test::TokenPtr t = with_tsa();
  const Bytes want = take4(target, t.get(), 0);
  return !want.empty() && take(ours, t.get()) == want;
}
// The token counterpart of cert_getter_ex; here the format is fixed at 1, because no token row
// needs another one.
bool token_getter_ex(TokGetEx ours, TokGetEx target) {
  test::TokenPtr t = with_tsa();
  const Bytes want = take4(target, t.get(), 1);
  return !want.empty() && take4(ours, t.get(), 1) == want && take4(ours, t.get(), 9).empty();
}

// One forwarder and its check. The name also becomes the last part of the test name, so it must be
// unique in the table and hold only letters, digits and underscores, or GoogleTest rejects it. The
// check returns true when the forwarder did its work.
struct FwdRow {
  const char* name;
  std::function<bool()> seen;
};

// The table is a function-local static, built once on the first call. The suite instantiation
// takes its size and the test body indexes it, so both see the same rows in the same order
// whichever of them asks first.
const std::vector<FwdRow>& rows() {
  static const std::vector<FwdRow> r = {
      // ---- message imprint ----
      {"TSP_MessageImprintNew", [] { test::MiPtr m(TSP_MessageImprintNew()); return m && m->references == 1; }},
      {"TSP_MessageImprintFree",
       [] {
         // The count starts at 1 and goes to 2 with up_ref, so the forwarder's free takes it back
         // to 1 and the object can still be looked at. With a single reference the object would be
         // gone before the check.
         MESSAGE_IMPRINT* m = MESSAGE_IMPRINT_new();
         MESSAGE_IMPRINT_up_ref(m);
         TSP_MessageImprintFree(m);
         const bool ok = m->references == 1;
         // Gives back the last reference, after the count has been saved in ok.
         MESSAGE_IMPRINT_free(m);
         return ok;
       }},
      {"TSP_MessageImprintInit",
       [] {
         // The algorithm is read back through the target's getter; cstr() makes the comparison
         // independent of a counted terminator.
         test::MiPtr m(MESSAGE_IMPRINT_new());
         return TSP_MessageImprintInit(m.get(), kStreebog) == 1 &&
                cstr(take(&MESSAGE_IMPRINT_get_hash_algorithm, m.get())) == kStreebog;
       }},
      {"TSP_MessageImprintUpdate",
       [] {
         // Only the update goes through the forwarder; init and final are the targets. Lost or
         // altered data would therefore show as an encoding different from the reference.
         test::MiPtr m(MESSAGE_IMPRINT_new());
         MESSAGE_IMPRINT_init(m.get(), kStreebog);
         const bool ok = TSP_MessageImprintUpdate(m.get(), "data", 4) == 1;
         MESSAGE_IMPRINT_final(m.get());
         return ok && take(&MESSAGE_IMPRINT_encode, m.get()) == imprint_der("data");
       }},
      {"TSP_MessageImprintFinal",
       [] {
         // Here only final is the forwarder. The && guarantees that it has run before the imprint
         // is encoded.
         test::MiPtr m(MESSAGE_IMPRINT_new());
         MESSAGE_IMPRINT_init(m.get(), kStreebog);
         MESSAGE_IMPRINT_update(m.get(), "data", 4);
         return TSP_MessageImprintFinal(m.get()) == 1 && take(&MESSAGE_IMPRINT_encode, m.get()) == imprint_der("data");
       }},
      {"TSP_MessageImprintSet",
       [] {
         test::MiPtr m(MESSAGE_IMPRINT_new());
         // A ready digest of 32 equal bytes, the length that fits the algorithm. It must come back
         // as given, since this setter stores a digest and does not hash its input.
         const Bytes h(32, 0x5A);
         return TSP_MessageImprintSet(m.get(), kStreebog, h.data(), 32) == 1 &&
                take(&MESSAGE_IMPRINT_get_hashed_message, m.get()) == h;
       }},
      {"TSP_MessageImprintEncode",
       [] { return take(&TSP_MessageImprintEncode, imprint("data").get()) == imprint_der("data"); }},
      {"TSP_MessageImprintDecode",
       [] {
         // Round trip: the forwarder decodes, the target encodes again, and the bytes must not
         // change. The null check on m comes first, so a failed decode fails the row before encode
         // is called.
         const Bytes d = imprint_der("data");
         test::MiPtr m(TSP_MessageImprintDecode(d.data(), static_cast<int>(d.size())));
         return m && take(&MESSAGE_IMPRINT_encode, m.get()) == d;
       }},
      {"TSP_MessageImprintGetHashAlgorithm",
       [] { return cstr(take(&TSP_MessageImprintGetHashAlgorithm, imprint("data").get())) == kStreebog; }},
      {"TSP_MessageImprintGetHashedMessage",
       [] {
         // The size check keeps two empty results from passing as equal.
         test::MiPtr m = imprint("data");
         const Bytes h = take(&MESSAGE_IMPRINT_get_hashed_message, m.get());
         return h.size() == 32 && take(&TSP_MessageImprintGetHashedMessage, m.get()) == h;
       }},
      {"TSP_MessageImprintCompare",
       [] {
         // Equal imprints must give 0 and different ones exactly -1, so both outcomes of the
         // comparison are seen to come through.
         test::MiPtr a = imprint("data"), b = imprint("data"), c = imprint("other");
         return TSP_MessageImprintCompare(a.get(), b.get()) == 0 && TSP_MessageImprintCompare(a.get(), c.get()) == -1;
       }},
      // ---- request ----
      {"TSP_TimeStampReqNew",
       [] {
         // v starts at 0, so the row passes only if the getter wrote version 1. No setter is
         // called: a new request already carries that version.
         test::ReqPtr q(TSP_TimeStampReqNew());
         long v = 0;
         return q && TIME_STAMP_REQ_get_version(q.get(), &v) == 1 && v == 1;
       }},
      {"TSP_TimeStampReqFree",
       [] {
         // release() hands over ownership, so the smart pointer does not free the request a second
         // time.
         TSP_TimeStampReqFree(request().release());  // the sanitizers see a leak
         // Null must be accepted without effect.
         TSP_TimeStampReqFree(nullptr);
         return true;
       }},
      {"TSP_TimeStampReqEncode",
       [] {
         // The encoding by the target is the reference. It must not be empty, or a failure on both
         // sides would look like agreement.
         test::ReqPtr q = request();
         const Bytes d = take(&TIME_STAMP_REQ_encode, q.get());
         return !d.empty() && take(&TSP_TimeStampReqEncode, q.get()) == d;
       }},
      {"TSP_TimeStampReqDecode",
       [] {
         // The bytes are decoded by the forwarder and encoded again by the target; equal bytes
         // mean that nothing was lost on the way.
         const Bytes d = take(&TIME_STAMP_REQ_encode, request().get());
         test::ReqPtr q(TSP_TimeStampReqDecode(d.data(), static_cast<int>(d.size())));
         return q && take(&TIME_STAMP_REQ_encode, q.get()) == d;
       }},
      {"TSP_TimeStampReqSetMessageImprint",
       [] {
         test::ReqPtr q(TIME_STAMP_REQ_new());
         // The text differs from the "data" used in the samples; what counts is that the request
         // returns this very encoding.
         const Bytes mi = imprint_der("x");
         return TSP_TimeStampReqSetMessageImprint(q.get(), mi.data(), static_cast<int>(mi.size())) == 1 &&
                take(&TIME_STAMP_REQ_get_message_imprint, q.get()) == mi;
       }},
      {"TSP_TimeStampReqSetPolicy",
       [] {
         test::ReqPtr q(TIME_STAMP_REQ_new());
         return TSP_TimeStampReqSetPolicy(q.get(), "1.2.3.9", -1) == 1 &&
                text_of(take(&TIME_STAMP_REQ_get_policy, q.get())) == "1.2.3.9";
       }},
      {"TSP_TimeStampReqSetNonce",
       [] {
         test::ReqPtr q(TIME_STAMP_REQ_new());
         // 0x11 has its top bit clear, so no zero byte is put in front and the same two bytes come
         // back.
         const unsigned char n[] = {0x11, 0x22};
         return TSP_TimeStampReqSetNonce(q.get(), n, 2) == 1 && take(&TIME_STAMP_REQ_get_nonce, q.get()) == Bytes(n, n + 2);
       }},
      {"TSP_TimeStampReqUseNonce",
       [] {
         // Declared first, so it is in place before the nonce is drawn and stays until the row
         // ends.
         test::RandScope rnd;
         test::ReqPtr q(TIME_STAMP_REQ_new());
         const bool ok = TSP_TimeStampReqUseNonce(q.get(), 128) == 1;
         // 128 bits are 16 bytes. If the top bit of the first one happens to be set, a zero byte
         // goes in front and the length is 17, so both lengths are right.
         const size_t n = take(&TIME_STAMP_REQ_get_nonce, q.get()).size();
         return ok && (n == 16 || n == 17);
       }},
      {"TSP_TimeStampReqSetCertReq",
       [] {
         test::ReqPtr q(TIME_STAMP_REQ_new());
         int v = 0;
         // The flag is tested for non-zero and not for 1, so the row does not depend on which true
         // value the getter reports.
         return TSP_TimeStampReqSetCertReq(q.get(), 1) == 1 && TIME_STAMP_REQ_get_cert_req(q.get(), &v) == 1 && v != 0;
       }},
      {"TSP_TimeStampReqGetVersion",
       [] {
         // This row looks at both paths: the version of a good request, and then null arguments,
         // where result and queue entries must equal the target's.
         long v = 0;
         return TSP_TimeStampReqGetVersion(request().get(), &v) == 1 && v == 1 &&
                same([] { return TSP_TimeStampReqGetVersion(nullptr, nullptr); },
                     [] { return TIME_STAMP_REQ_get_version(nullptr, nullptr); });
       }},
      {"TSP_TimeStampReqGetMessageImprint",
       [] { return take(&TSP_TimeStampReqGetMessageImprint, request().get()) == imprint_der("data"); }},
      {"TSP_TimeStampReqGetPolicy", [] { return text_of(take(&TSP_TimeStampReqGetPolicy, request().get())) == kPolicy; }},
      {"TSP_TimeStampReqGetNonce",
       [] { return take(&TSP_TimeStampReqGetNonce, request().get()) == (Bytes{0x00, 0x81, 0x02, 0x03}); }},
      {"TSP_TimeStampReqGetCertReq",
       [] {
         int v = 0;
         return TSP_TimeStampReqGetCertReq(request().get(), &v) == 1 && v != 0;
       }},
      // ---- response ----
      {"TSP_TimeStampRespNew",
       [] {
         test::RespPtr p(TSP_TimeStampRespNew());
         // Starts at -1 because the expected status of a new response is 0; an output left
         // untouched would otherwise pass.
         long s = -1;
         return p && TIME_STAMP_RESP_get_status(p.get(), &s) == 1 && s == 0;
       }},
      {"TSP_TimeStampRespFree",
       [] {
         // Ownership goes to the forwarder through release(), as in the request row, and null must
         // be accepted as well.
         TSP_TimeStampRespFree(rejection().release());
         TSP_TimeStampRespFree(nullptr);
         return true;
       }},
      {"TSP_TimeStampRespEncode",
       [] {
         test::RespPtr p = rejection();
         const Bytes d = take(&TIME_STAMP_RESP_encode, p.get());
         return !d.empty() && take(&TSP_TimeStampRespEncode, p.get()) == d;
       }},
      {"TSP_TimeStampRespDecode",
       [] {
         // rejection() is a temporary, but its encoding is kept in d, so the decoder works on
         // bytes that outlive the response they came from.
         const Bytes d = take(&TIME_STAMP_RESP_encode, rejection().get());
         test::RespPtr p(TSP_TimeStampRespDecode(d.data(), static_cast<int>(d.size())));
         return p && take(&TIME_STAMP_RESP_encode, p.get()) == d;
       }},
      {"TSP_TimeStampRespSetStatus",
       [] {
         test::RespPtr p(TIME_STAMP_RESP_new());
         // Starts at 0, which is also the status of a new response, so only a stored 3 can pass.
         long s = 0;
         return TSP_TimeStampRespSetStatus(p.get(), 3) == 1 && TIME_STAMP_RESP_get_status(p.get(), &s) == 1 && s == 3;
       }},
      {"TSP_TimeStampRespAddStatusString",
       [] {
         // With a single text the joined form has no separator, so it must equal the text itself.
         test::RespPtr p(TIME_STAMP_RESP_new());
         return TSP_TimeStampRespAddStatusString(p.get(), "slow", -1) == 1 &&
                cstr(take(&TIME_STAMP_RESP_get_status_strings, p.get())) == "slow";
       }},
      {"TSP_TimeStampRespSetFailInfo",
       [] {
         test::RespPtr p(TIME_STAMP_RESP_new());
         // Two failure bits are set together, so a forwarder that passed on only one of them would
         // fail the comparison of the whole mask.
         uint32_t m = 0;
         return TSP_TimeStampRespSetFailInfo(p.get(), TSP_FAIL_BAD_ALG | TSP_FAIL_UNACCEPTED_POLICY) == 1 &&
                TIME_STAMP_RESP_get_fail_info(p.get(), &m) == 1 && m == (TSP_FAIL_BAD_ALG | TSP_FAIL_UNACCEPTED_POLICY);
       }},
      {"TSP_TimeStampRespSetToken",
       [] {
         // A null token takes the failure path. Each side gets a response of its own, so the first
         // call cannot influence the second.
         return same(
             [] {
               test::RespPtr p(TIME_STAMP_RESP_new());
               return TSP_TimeStampRespSetToken(p.get(), nullptr, 0);
             },
             [] {
               test::RespPtr p(TIME_STAMP_RESP_new());
               return TIME_STAMP_RESP_set_token(p.get(), nullptr, 0);
             });
       }},
      {"TSP_TimeStampRespGetStatus",
       [] {
         long s = 0;
         return TSP_TimeStampRespGetStatus(rejection().get(), &s) == 1 && s == TSP_STATUS_REJECTION;
       }},
      {"TSP_TimeStampRespGetStatusString",
       [] {
         test::RespPtr p = rejection();
         // The first call, with a null buffer, only yields the size for index 1. Indexes count
         // from zero, so this is the second text, "later"; a forwarder that dropped the index and
         // used 0 would return "busy".
         int n = 0;
         if (TSP_TimeStampRespGetStatusString(p.get(), nullptr, &n, 1) != 1) return false;
         std::string s(static_cast<size_t>(n), '\0');
         // s is sized by the reported length, which may include the terminator; reading it back
         // through c_str() removes that difference.
         return TSP_TimeStampRespGetStatusString(p.get(), s.data(), &n, 1) == 1 && std::string(s.c_str()) == "later";
       }},
      {"TSP_TimeStampRespGetStatusStrings",
       [] { return cstr(take(&TSP_TimeStampRespGetStatusStrings, rejection().get())) == "busy\nlater"; }},
      {"TSP_TimeStampRespGetFailInfo",
       [] {
         uint32_t m = 0;
         return TSP_TimeStampRespGetFailInfo(rejection().get(), &m) == 1 && m == TSP_FAIL_SYSTEM_FAILURE;
       }},
      {"TSP_TimeStampRespGetToken",
       [] {
         return same(
             [] {
               // n is a valid pointer on both sides, so the null response is what makes the call
               // fail.
               int n = 0;
               return TSP_TimeStampRespGetToken(nullptr, nullptr, &n);
             },
             [] {
               int n = 0;
               return TIME_STAMP_RESP_get_token(nullptr, nullptr, &n);
             });
       }},
      // ---- token ----
      {"TSP_TimeStampTokenNew", [] { test::TokenPtr t(TSP_TimeStampTokenNew()); return t && t->references == 1; }},
      {"TSP_TimeStampTokenFree",
       [] {
         // As in the imprint row, a second reference keeps the token alive, so its count can be
         // read after the forwarder's free.
         TIME_STAMP_TOKEN* t = TIME_STAMP_TOKEN_new();
         TIME_STAMP_TOKEN_up_ref(t);
         TSP_TimeStampTokenFree(t);
         const bool ok = t->references == 1;
         TIME_STAMP_TOKEN_free(t);
         return ok;
       }},
      {"TSP_TimeStampTokenEncode",
       [] {
         // filled() is not signed, so there is no message to encode and both sides must fail
         // alike. Each lambda builds its own token.
         return same(
             [] {
               int n = 0;
               return TSP_TimeStampTokenEncode(filled().get(), nullptr, &n);
             },
             [] {
               int n = 0;
               return TIME_STAMP_TOKEN_encode(filled().get(), nullptr, &n);
             });
       }},
      {"TSP_TimeStampTokenDecode",
       [] {
         // Both decoders have to refuse these five bytes. same() compares numbers, so the returned
         // pointer is turned into 0 for null and 1 for an object.
         const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
         return same([&] { return static_cast<long>(TSP_TimeStampTokenDecode(junk, 5) != nullptr); },
                     [&] { return static_cast<long>(TIME_STAMP_TOKEN_decode(junk, 5) != nullptr); });
       }},
      {"TSP_TimeStampTokenSetPolicy",
       [] {
         // Starts from a new token rather than filled(), so the policy that is read back can only
         // come from this call.
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         return TSP_TimeStampTokenSetPolicy(t.get(), "1.2.3.7", -1) == 1 &&
                text_of(take(&TIME_STAMP_TOKEN_get_policy, t.get())) == "1.2.3.7";
       }},
      {"TSP_TimeStampTokenSetMessageImprint",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         const Bytes mi = imprint_der("y");
         return TSP_TimeStampTokenSetMessageImprint(t.get(), mi.data(), static_cast<int>(mi.size())) == 1 &&
                take(&TIME_STAMP_TOKEN_get_message_imprint, t.get()) == mi;
       }},
      {"TSP_TimeStampTokenSetSerialNumber",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         // The top bit of the first byte is clear, so format 0 must give back the same two bytes.
         const unsigned char s[] = {0x7F, 0x01};
         return TSP_TimeStampTokenSetSerialNumber(t.get(), s, 2) == 1 &&
                take4(&TIME_STAMP_TOKEN_get_serial_number_ex, t.get(), 0) == Bytes(s, s + 2);
       }},
      {"TSP_TimeStampTokenSetGenTime",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         // u is set through the target and serves as the reference, so the row does not have to
         // spell out what format 2 looks like.
         test::TokenPtr u(TIME_STAMP_TOKEN_new());
         TIME_STAMP_TOKEN_set_gen_time(u.get(), "20250101000000Z");
         return TSP_TimeStampTokenSetGenTime(t.get(), "20250101000000Z") == 1 &&
                take4(&TIME_STAMP_TOKEN_get_gen_time_ex, t.get(), 2) ==
                    take4(&TIME_STAMP_TOKEN_get_gen_time_ex, u.get(), 2);
       }},
      {"TSP_TimeStampTokenSetAccuracy",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         // Three different values again, read into variables that start at 0, so swapped or
         // missing parts are noticed.
         int s = 0, m = 0, u = 0;
         return TSP_TimeStampTokenSetAccuracy(t.get(), 2, 5, 7) == 1 &&
                TIME_STAMP_TOKEN_get_accuracy(t.get(), &s, &m, &u) == 1 && s == 2 && m == 5 && u == 7;
       }},
      {"TSP_TimeStampTokenSetOrdering",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         int o = 0;
         return TSP_TimeStampTokenSetOrdering(t.get(), 1) == 1 && TIME_STAMP_TOKEN_get_ordering(t.get(), &o) == 1 &&
                o != 0;
       }},
      {"TSP_TimeStampTokenSetNonce",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         const unsigned char n[] = {0x33};
         return TSP_TimeStampTokenSetNonce(t.get(), n, 1) == 1 && take(&TIME_STAMP_TOKEN_get_nonce, t.get()) == Bytes{0x33};
       }},
      {"TSP_TimeStampTokenIncludeTsa",
       [] {
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         // The effect is read from the flags field itself. Only the one bit is tested, so other
         // flags in the token do not matter.
         return TSP_TimeStampTokenIncludeTsa(t.get(), 1) == 1 && (t->flags & TSP_TOKEN_INCLUDE_TSA) != 0;
       }},
      {"TSP_TimeStampTokenGetVersion",
       [] {
         long v = 0;
         return TSP_TimeStampTokenGetVersion(filled().get(), &v) == 1 && v == 1;
       }},
      {"TSP_TimeStampTokenGetPolicy",
       [] { return text_of(take(&TSP_TimeStampTokenGetPolicy, filled().get())) == kPolicy; }},
      {"TSP_TimeStampTokenGetMessageImprint",
       [] { return take(&TSP_TimeStampTokenGetMessageImprint, filled().get()) == imprint_der("data"); }},
      {"TSP_TimeStampTokenGetAccuracy",
       [] {
         // The expected numbers are those set by filled(): 1, 500 and 100.
         int s = 0, m = 0, u = 0;
         return TSP_TimeStampTokenGetAccuracy(filled().get(), &s, &m, &u) == 1 && s == 1 && m == 500 && u == 100;
       }},
      {"TSP_TimeStampTokenGetOrdering",
       [] {
         int o = 0;
         return TSP_TimeStampTokenGetOrdering(filled().get(), &o) == 1 && o != 0;
       }},
      {"TSP_TimeStampTokenGetNonce",
       [] { return take(&TSP_TimeStampTokenGetNonce, filled().get()) == (Bytes{0x05, 0x06}); }},
      {"TSP_TimeStampTokenAddCert",
       [] {
         // A new token is used so that the count after the call must be exactly 1.
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         CertCtx c = cert_ctx();
         return TSP_TimeStampTokenAddCert(t.get(), c.get()) == 1 && stack_num(t->certificates) == 1;
       }},
      {"TSP_TimeStampTokenSign",
       [] {
         // Covers the whole row, so it is in place when the signature is made.
         test::RandScope rnd;
         test::TokenPtr t = filled();
         // Certificate and key both come from tsa256; signing needs a key that belongs to the
         // certificate.
         CertCtx c = cert_ctx();
         KeyCtx k = key_ctx();
         // Flags 0: without added certificates the message carries none.
         return TSP_TimeStampTokenSign(t.get(), c.get(), k.get()) == 1 && t->message != nullptr &&
                stack_num(t->message->p7->d.sign->cert) == 0;
       }},
      {"TSP_TimeStampTokenGetSerialNumber",
       [] { return token_getter(&TSP_TimeStampTokenGetSerialNumber, &TIME_STAMP_TOKEN_get_serial_number_ex); }},
      {"TSP_TimeStampTokenGetGenTime",
       [] { return token_getter(&TSP_TimeStampTokenGetGenTime, &TIME_STAMP_TOKEN_get_gen_time_ex); }},
      {"TSP_TimeStampTokenGetTsa", [] { return token_getter(&TSP_TimeStampTokenGetTsa, &TIME_STAMP_TOKEN_get_tsa_ex); }},
      {"TSP_TimeStampTokenGetSerialNumberEx",
       [] { return token_getter_ex(&TSP_TimeStampTokenGetSerialNumberEx, &TIME_STAMP_TOKEN_get_serial_number_ex); }},
      {"TSP_TimeStampTokenGetGenTimeEx",
       [] { return token_getter_ex(&TSP_TimeStampTokenGetGenTimeEx, &TIME_STAMP_TOKEN_get_gen_time_ex); }},
      {"TSP_TimeStampTokenGetTsaEx",
       [] { return token_getter_ex(&TSP_TimeStampTokenGetTsaEx, &TIME_STAMP_TOKEN_get_tsa_ex); }},
      {"TSP_TimeStampTokenVerify",
       [] {
         // The request argument is null on purpose. The row wants no results object and exactly
         // one queue entry, the missing parameter, so a further entry would fail it too.
         test::VctxPtr v(VERIFY_CTX_new());
         test::TokenPtr t = filled();
         Results r(TSP_TimeStampTokenVerify(t.get(), nullptr, v.get()));
         return !r && codes() == std::vector<Code>{Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_TOKEN_VERIFY,
                                                        TSP_R_MISSING_PARAMETER)};
       }},
      // ---- verification context ----
      {"TSP_VerifyCtxNew", [] { test::VctxPtr v(TSP_VerifyCtxNew()); return v && v->store != nullptr; }},
      {"TSP_VerifyCtxFree",
       [] {
         TSP_VerifyCtxFree(VERIFY_CTX_new());
         TSP_VerifyCtxFree(nullptr);
         return true;
       }},
      {"TSP_VerifyCtxSetFlags",
       [] {
         test::VctxPtr v(VERIFY_CTX_new());
         // The forwarder translates its flags: 3 goes in and the target's getter must report
         // 0x1008. A plain pass-through would leave 3 and fail.
         return TSP_VerifyCtxSetFlags(v.get(), 3) == 1 && VERIFY_CTX_get_flags(v.get()) == 0x1008;
       }},
      {"TSP_VerifyCtxGetFlags",
       [] {
         test::VctxPtr v(VERIFY_CTX_new());
         // The target's setter stores the value as it is, and the forwarder must return it
         // unchanged; no translation takes place in this direction.
         VERIFY_CTX_set_flags(v.get(), 0x55);
         return TSP_VerifyCtxGetFlags(v.get()) == 0x55;
       }},
      {"TSP_VerifyCtxAddTrustedCa",
       [] {
         // The four rows that add to a store tell the kinds apart by the name of the lookup that
         // must exist afterwards: trusted, intermediate, untrusted or crl. A forwarder wired to
         // the wrong target would create another one.
         test::VctxPtr v(VERIFY_CTX_new());
         CertCtx c = cert_ctx("ca");
         return TSP_VerifyCtxAddTrustedCa(v.get(), c.get()) == 1 &&
                X509_STORE_get_lookup_by_name(v->store, "trusted") != nullptr;
       }},
      {"TSP_VerifyCtxAddIntermediateCa",
       [] {
         test::VctxPtr v(VERIFY_CTX_new());
         CertCtx c = cert_ctx("ca");
         return TSP_VerifyCtxAddIntermediateCa(v.get(), c.get()) == 1 &&
                X509_STORE_get_lookup_by_name(v->store, "intermediate") != nullptr;
       }},
      {"TSP_VerifyCtxAddCert",
       [] {
         test::VctxPtr v(VERIFY_CTX_new());
         // A certificate added without a CA role must end up under "untrusted", so it can help to
         // build a chain but is not an anchor.
         CertCtx c = cert_ctx();
         return TSP_VerifyCtxAddCert(v.get(), c.get()) == 1 &&
                X509_STORE_get_lookup_by_name(v->store, "untrusted") != nullptr;
       }},
      {"TSP_VerifyCtxAddCrl",
       [] {
         test::VctxPtr v(VERIFY_CTX_new());
         // The CRL has to be read already, which crl_ctx() does, because the store takes the
         // parsed object.
         CrlCtx c = crl_ctx();
         return TSP_VerifyCtxAddCrl(v.get(), c.get()) == 1 &&
                X509_STORE_get_lookup_by_name(v->store, "crl") != nullptr;
       }},
      // ---- verification results ----
      {"TSP_TokenVerifyResultsValid",
       [] {
         Results r(TOKEN_VERIFY_RESULTS_new());
         // Set by hand, so the row needs no real verification; it only shows that the field
         // reaches the caller.
         r->valid = 1;
         return TSP_TokenVerifyResultsValid(r.get()) == 1;
       }},
      {"TSP_TokenVerifyResultsFree",
       [] {
         TOKEN_VERIFY_RESULTS* r = TOKEN_VERIFY_RESULTS_new();
         test::TokenPtr t(TIME_STAMP_TOKEN_new());
         // r and t each need a reference of their own. The count goes to 2, freeing the results
         // drops it to 1, and t releases the last one. Without up_ref both would release the same
         // reference.
         TIME_STAMP_TOKEN_up_ref(t.get());
         r->token = t.get();
         TSP_TokenVerifyResultsFree(r);
         return t->references == 1;
       }},
      {"TSP_TokenVerifyResultsGetSigningCert",
       [] {
         Results r(TOKEN_VERIFY_RESULTS_new());
         // New results have no verified token, so there is no signer to return. The call has to
         // come before codes(), which collects the entry it leaves.
         const bool none = TSP_TokenVerifyResultsGetSigningCert(r.get()) == nullptr;
         const std::vector<Code> q = codes();
         // The emptiness check protects front(), which must not be called on an empty vector. Only
         // the first entry is compared, so further ones are allowed.
         return none && !q.empty() &&
                q.front() == Code(ERR_LIB_TSP, TSP_F_VERIFY_CTX_GET_SIGNING_CERT, TSP_R_ILLEGAL_STATE);
       }},
      {"TSP_TokenVerifyResultsGetError",
       [] {
         Results r(TOKEN_VERIFY_RESULTS_new());
         // No reference is added here: the token passes to r and is released together with it.
         r->token = TIME_STAMP_TOKEN_new();
         // Put in place by hand before the error is added, so the row works without signing a
         // token.
         r->token->message = CMS_new();
         TIME_STAMP_TOKEN_add_verify_error(r->token, TSP_VERIFY_MISSING_NONCE, 0);
         // Compared with the literal and not with the constant, so a change in the number that
         // callers receive is noticed.
         return TSP_TokenVerifyResultsGetError(r.get()) == 15;
       }},
      // ---- PSE context ----
      {"TSP_PseNew", [] { PseCtx p(TSP_PseNew()); return p && p->tag == PSE_CTX_TAG; }},
      {"TSP_PseFree",
       [] {
         // There is nothing left to inspect after the free; the row shows that the call returns,
         // and a leak is left to the sanitizers.
         TSP_PseFree(PSE_CTX_new());
         return true;
       }},
      {"TSP_PseSetPasswd",
       [] {
         PseCtx p(PSE_CTX_new());
         // The length 6 leaves out the terminator, and str() drops one if the context stored it.
         return TSP_PseSetPasswd(p.get(), "secret", 6) == 1 && str(p->passwd) == "secret";
       }},
      {"TSP_PseGenerate",
       [] { return same([] { return TSP_PseGenerate(nullptr); }, [] { return PSE_CTX_generate(nullptr); }); }},
      {"TSP_PseRead", [] { return same([] { return TSP_PseRead(nullptr); }, [] { return PSE_CTX_read(nullptr); }); }},
      {"TSP_PseWrite",
       [] { return same([] { return TSP_PseWrite(nullptr); }, [] { return PSE_CTX_write(nullptr); }); }},
      {"TSP_PseSetPath",
       [] {
         PseCtx p(PSE_CTX_new());
         // Only the stored location is checked. Nothing is read or written in this row, so the
         // path does not have to exist.
         return TSP_PseSetPath(p.get(), "/tmp/some/pse") == 1 && str(p->location) == "/tmp/some/pse";
       }},
      {"TSP_PseSetPasswdCallback",
       [] {
         PseCtx p(PSE_CTX_new());
         // Function and user pointer must land in their own fields, and a null context must give
         // 0. The null case is checked here directly, without comparing queue entries.
         return TSP_PseSetPasswdCallback(p.get(), passwd_cb, &user_data) == 1 && p->passwd_cb == passwd_cb &&
                p->user_data == &user_data && TSP_PseSetPasswdCallback(nullptr, passwd_cb, &user_data) == 0;
       }},
      {"TSP_PseSetRandCallback",
       [] {
         PseCtx p(PSE_CTX_new());
         // This callback has its own user pointer field, separate from the one for the password
         // callback, so the row checks rand_user_data.
         return TSP_PseSetRandCallback(p.get(), rand_cb, &user_data) == 1 && p->rand_cb == rand_cb &&
                p->rand_user_data == &user_data && TSP_PseSetRandCallback(nullptr, rand_cb, &user_data) == 0;
       }},
      // ---- private-key context ----
      {"TSP_PrivateKeyNew", [] { KeyCtx k(TSP_PrivateKeyNew()); return k && k->tag == PKEY_CTX_TAG; }},
      {"TSP_PrivateKeyFree",
       [] {
         // release() passes the context on together with the key that key_ctx() put into it.
         TSP_PrivateKeyFree(key_ctx().release());
         return true;
       }},
      {"TSP_PrivateKeySetPath",
       [] {
         KeyCtx k(PKEY_CTX_new());
         return TSP_PrivateKeySetPath(k.get(), "/tmp/k.key") == 1 && str(k->path) == "/tmp/k.key";
       }},
      {"TSP_PrivateKeySetBuffer",
       [] {
         KeyCtx k(PKEY_CTX_new());
         // Binary data, so length and bytes are compared directly and not through str(), which
         // would drop trailing zeros.
         const unsigned char d[] = {1, 2, 3};
         return TSP_PrivateKeySetBuffer(k.get(), d, 3) == 1 && k->buffer != nullptr && k->buffer->length == 3 &&
                std::memcmp(k->buffer->data, d, 3) == 0;
       }},
      {"TSP_PrivateKeySetPasswd",
       [] {
         KeyCtx k(PKEY_CTX_new());
         // The cast is needed because this setter takes unsigned bytes, unlike the PSE one, which
         // accepts a plain string.
         return TSP_PrivateKeySetPasswd(k.get(), reinterpret_cast<const unsigned char*>("pw"), 2) == 1 &&
                str(k->passwd) == "pw";
       }},
      {"TSP_PrivateKeyRead",
       [] { return same([] { return TSP_PrivateKeyRead(nullptr); }, [] { return PKEY_CTX_read(nullptr); }); }},
      {"TSP_PrivateKeySetPasswdCallback",
       [] {
         KeyCtx k(PKEY_CTX_new());
         return TSP_PrivateKeySetPasswdCallback(k.get(), passwd_cb, &user_data) == 1 && k->passwd_cb == passwd_cb &&
                k->user_data == &user_data;
       }},
      {"TSP_PrivateKeySetPse",
       [] {
         // Null for both arguments takes the failure path, so no PSE has to be set up.
         return same([] { return TSP_PrivateKeySetPse(nullptr, nullptr); },
                     [] { return PKEY_CTX_set_PSE(nullptr, nullptr); });
       }},
      // ---- certificate context ----
      {"TSP_CertNew", [] { CertCtx c(TSP_CertNew()); return c && c->cert == nullptr; }},
      {"TSP_CertFree",
       [] {
         TSP_CertFree(cert_ctx().release());
         TSP_CertFree(nullptr);
         return true;
       }},
      {"TSP_CertSetPath",
       [] {
         CertCtx c(CERT_CTX_new());
         return TSP_CertSetPath(c.get(), "/tmp/c.der") == 1 && str(c->path) == "/tmp/c.der";
       }},
      {"TSP_CertSetBuffer",
       [] {
         CertCtx c(CERT_CTX_new());
         return TSP_CertSetBuffer(c.get(), "abc", 3) == 1 && str(c->buffer) == "abc";
       }},
      {"TSP_CertRead",
       [] {
         // Built step by step instead of with cert_ctx(), which would already have called the
         // target's read and left nothing for the forwarder to do.
         CertCtx c(CERT_CTX_new());
         const Bytes der = test::slurp(test::tsp_data_path("tsa256.der"));
         CERT_CTX_set_buffer(c.get(), der.data(), static_cast<int>(der.size()));
         return TSP_CertRead(c.get()) == 1 && c->cert != nullptr;
       }},
      {"TSP_CertGetKeyStrength",
       [] {
         // The second condition demands a real strength; two calls that both returned 0 or an
         // error value would otherwise be equal.
         CertCtx c = cert_ctx();
         return TSP_CertGetKeyStrength(c.get()) == CERT_CTX_get_key_strength(c.get()) &&
                TSP_CertGetKeyStrength(c.get()) > 0;
       }},
      {"TSP_CertGetVersion",
       [] {
         CertCtx c = cert_ctx();
         // The two interfaces differ: the forwarder returns a status and writes the version
         // through a pointer, while the target returns the version itself.
         int v = -1;
         return TSP_CertGetVersion(c.get(), &v) == 1 && v == CERT_CTX_get_version(c.get());
       }},
      {"TSP_CertGetSubject", [] { return cert_getter(&TSP_CertGetSubject, &CERT_CTX_get_subject_ex); }},
      {"TSP_CertGetSubjectEx", [] { return cert_getter_ex(&TSP_CertGetSubjectEx, &CERT_CTX_get_subject_ex); }},
      {"TSP_CertGetIssuer", [] { return cert_getter(&TSP_CertGetIssuer, &CERT_CTX_get_issuer_ex); }},
      {"TSP_CertGetIssuerEx", [] { return cert_getter_ex(&TSP_CertGetIssuerEx, &CERT_CTX_get_issuer_ex); }},
      {"TSP_CertGetSerialNumber",
       [] { return cert_getter(&TSP_CertGetSerialNumber, &CERT_CTX_get_serial_number_ex); }},
      {"TSP_CertGetSerialNumberEx",
       [] { return cert_getter_ex(&TSP_CertGetSerialNumberEx, &CERT_CTX_get_serial_number_ex, 3); }},
      {"TSP_CertGetNotBefore", [] { return cert_getter(&TSP_CertGetNotBefore, &CERT_CTX_get_not_before_ex); }},
      {"TSP_CertGetNotBeforeEx",
       [] { return cert_getter_ex(&TSP_CertGetNotBeforeEx, &CERT_CTX_get_not_before_ex); }},
      {"TSP_CertGetNotAfter", [] { return cert_getter(&TSP_CertGetNotAfter, &CERT_CTX_get_not_after_ex); }},
      {"TSP_CertGetNotAfterEx", [] { return cert_getter_ex(&TSP_CertGetNotAfterEx, &CERT_CTX_get_not_after_ex); }},
      {"TSP_CertGetPublicKeyAlgorithm",
       [] { return cert_getter(&TSP_CertGetPublicKeyAlgorithm, &CERT_CTX_get_pubkey_algorithm_ex); }},
      {"TSP_CertGetPublicKeyAlgorithmEx",
       [] { return cert_getter_ex(&TSP_CertGetPublicKeyAlgorithmEx, &CERT_CTX_get_pubkey_algorithm_ex); }},
      {"TSP_CertGetSignatureAlgorithm",
       [] { return cert_getter(&TSP_CertGetSignatureAlgorithm, &CERT_CTX_get_signature_algorithm_ex); }},
      {"TSP_CertGetSignatureAlgorithmEx",
       [] { return cert_getter_ex(&TSP_CertGetSignatureAlgorithmEx, &CERT_CTX_get_signature_algorithm_ex); }},
      {"TSP_CertGetEncoded",
       [] { return take(&TSP_CertGetEncoded, cert_ctx().get()) == test::slurp(test::tsp_data_path("tsa256.der")); }},
      {"TSP_CertGetEncodedEx",
       [] {
         // The formats are numbered differently here: 1 of the forwarder is 2 of the target, and 2
         // is 5. That is why cert_getter_ex, which uses one number for both sides, does not fit
         // this row.
         CertCtx c = cert_ctx();
         return take4(&TSP_CertGetEncodedEx, c.get(), 1) == take4(&CERT_CTX_get_encoded_ex, c.get(), 2) &&
                take4(&TSP_CertGetEncodedEx, c.get(), 2) == take4(&CERT_CTX_get_encoded_ex, c.get(), 5);
       }},
      {"TSP_CertPrivateKeyPair",
       [] {
         // Both come from the tsa256 files, so the check must report a match.
         CertCtx c = cert_ctx();
         KeyCtx k = key_ctx();
         return TSP_CertPrivateKeyPair(c.get(), k.get()) == 1;
       }},
      // ---- CRL context ----
      {"TSP_CrlNew", [] { CrlCtx c(TSP_CrlNew()); return c && c->crl == nullptr; }},
      {"TSP_CrlFree",
       [] {
         // As with certificates, ownership moves to the forwarder, and null must be accepted.
         TSP_CrlFree(crl_ctx().release());
         TSP_CrlFree(nullptr);
         return true;
       }},
      {"TSP_CrlSetPath",
       [] {
         CrlCtx c(CRL_CTX_new());
         return TSP_CrlSetPath(c.get(), "/tmp/x.crl") == 1 && str(c->path) == "/tmp/x.crl";
       }},
      {"TSP_CrlSetBuffer",
       [] {
         CrlCtx c(CRL_CTX_new());
         return TSP_CrlSetBuffer(c.get(), "xyz", 3) == 1 && str(c->buffer) == "xyz";
       }},
      {"TSP_CrlRead",
       [] {
         // Built by hand for the same reason as in the certificate row: crl_ctx() would already
         // have read the CRL.
         CrlCtx c(CRL_CTX_new());
         const Bytes der = data_file("crl_gost512_v2.der");
         CRL_CTX_set_buffer(c.get(), der.data(), static_cast<int>(der.size()));
         return TSP_CrlRead(c.get()) == 1 && c->crl != nullptr;
       }},
      {"TSP_CrlGetVersion",
       [] {
         CrlCtx c = crl_ctx();
         // Starts at -1, and as with certificates the forwarder's output parameter is compared
         // with the target's return value.
         int v = -1;
         return TSP_CrlGetVersion(c.get(), &v) == 1 && v == CRL_CTX_get_version(c.get());
       }},
      {"TSP_CrlGetIssuer", [] { return crl_getter(&TSP_CrlGetIssuer, &CRL_CTX_get_issuer_ex); }},
      {"TSP_CrlGetIssuerEx", [] { return crl_getter_ex(&TSP_CrlGetIssuerEx, &CRL_CTX_get_issuer_ex); }},
      {"TSP_CrlGetThisUpdate", [] { return crl_getter(&TSP_CrlGetThisUpdate, &CRL_CTX_get_this_update_ex); }},
      {"TSP_CrlGetThisUpdateEx", [] { return crl_getter_ex(&TSP_CrlGetThisUpdateEx, &CRL_CTX_get_this_update_ex); }},
      {"TSP_CrlGetNextUpdate", [] { return crl_getter(&TSP_CrlGetNextUpdate, &CRL_CTX_get_next_update_ex); }},
      {"TSP_CrlGetNextUpdateEx", [] { return crl_getter_ex(&TSP_CrlGetNextUpdateEx, &CRL_CTX_get_next_update_ex); }},
      {"TSP_CrlGetSignatureAlgorithm",
       [] { return crl_getter(&TSP_CrlGetSignatureAlgorithm, &CRL_CTX_get_signature_algorithm_ex); }},
      {"TSP_CrlGetSignatureAlgorithmEx",
       [] { return crl_getter_ex(&TSP_CrlGetSignatureAlgorithmEx, &CRL_CTX_get_signature_algorithm_ex); }},
      // ---- random generator ----
      {"TSP_RandType", [] { return TSP_RandType() == PSE31_rand_type(); }},
  };
  return r;
}

// The parameter is an index into rows(), so each forwarder runs and is reported as a test of its
// own.
class TspForward : public ::testing::TestWithParam<size_t> {
 protected:
  // Many rows leave failure entries behind; dropping them here keeps them out of whatever test
  // runs next.
  void TearDown() override { codes(); }
};

TEST_P(TspForward, TargetEffectSeen) {
  const FwdRow& r = rows()[GetParam()];
  // Some rows compare codes() directly, without the clearing that same() does, so the queue has to
  // be empty before the check starts.
  codes();
  EXPECT_TRUE(r.seen()) << r.name;
}

// The range excludes its end, so the indexes run from 0 to size minus 1 and a new row becomes a
// test without any change here. The generator puts the forwarder's name in place of the index, as
// in Table/TspForward.TargetEffectSeen/TSP_RandType.
INSTANTIATE_TEST_SUITE_P(Table, TspForward, ::testing::Range<size_t>(0, rows().size()),
                         [](const auto& i) { return std::string(rows()[i.param].name); });

}  // namespace
}  // namespace vorna
