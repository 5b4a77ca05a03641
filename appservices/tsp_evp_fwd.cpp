// The forwarders of the time-stamp interface over the imprint, request,
// response and token operations, the verification context, and the PSE,
// key, certificate and CRL contexts.
#include "appservices/tsp_evp.hpp"
#include "core/err.hpp"
#include "keystore/pkcs10_make.hpp"

namespace vorna {
namespace {

// Gives the time-stamp library a flat TSP_ interface in which nearly every function hands its
// arguments to one library function and returns that function's result. The rest do a little more:
// they unwrap a context to the object it holds, translate interface flags and format codes, or
// join two setter calls into one result. A null certificate, key, CRL or PSE context is turned
// into a null object, so the called function decides what absence means. Nothing is stored here;
// the getters without a format argument read the interface-wide default on each call, so a changed
// default affects later calls at once.
const CERT* cert_of(const CERT_CTX* c) { return c != nullptr ? CERT_CTX_get_cert(c) : nullptr; }

// Both getter families go through these four helpers, so a format code given by the caller and one
// taken from the defaults are converted by the same rule before the context functions see them.
int name_fmt(int f) { return TSP_fix_x509_name_format(f); }
int bn_fmt(int f) { return TSP_fix_bignum_format(f); }
int date_fmt(int f) { return TSP_fix_date_format(f); }
int alg_fmt(int f) { return TSP_fix_algorithm_format(f); }

// Certificate encodings of CERT_get.
constexpr int kDer = 1;
// These are the numbers CERT_CTX_get_encoded_ex takes, which are separate from the TSP_ENCODING_
// constants; TSP_CertGetEncodedEx translates between the two sets.
constexpr int kPem = 2;
constexpr int kText = 5;

// Chain-verification ignore bits the interface flags select.
constexpr uint64_t kIgnoreUnableToGetCrl = 0x8;
// Each mask is 1 shifted left by the chain-verification code it covers: code 3 (unable to get CRL)
// gives 0x8, and code 12 (CRL has expired) gives 0x1000.
constexpr uint64_t kIgnoreCrlHasExpired = 0x1000;

}  // namespace

// ---- message imprint ----

MESSAGE_IMPRINT* TSP_MessageImprintNew() { return MESSAGE_IMPRINT_new(); }
void TSP_MessageImprintFree(MESSAGE_IMPRINT* mi) { MESSAGE_IMPRINT_free(mi); }
// Must succeed before TSP_MessageImprintUpdate or TSP_MessageImprintFinal, which fail while no
// digest is running. The algorithm is chosen by dotted OID, such as 2.16.840.1.101.3.4.2.1 for
// SHA-256. Calling it again in mid-message drops the data hashed so far.
int TSP_MessageImprintInit(MESSAGE_IMPRINT* mi, const char* oid) { return MESSAGE_IMPRINT_init(mi, oid); }
int TSP_MessageImprintUpdate(MESSAGE_IMPRINT* mi, const void* d, int n) { return MESSAGE_IMPRINT_update(mi, d, n); }
// Stores the hash in the imprint itself; the caller then fetches it with
// TSP_MessageImprintGetHashedMessage or encodes the whole imprint.
int TSP_MessageImprintFinal(MESSAGE_IMPRINT* mi) { return MESSAGE_IMPRINT_final(mi); }
// Takes a hash computed elsewhere, in place of the init, update and final sequence. A null oid
// keeps the algorithm chosen earlier, and n must equal that algorithm's digest size, so SHA-256
// accepts 32 and nothing else.
int TSP_MessageImprintSet(MESSAGE_IMPRINT* mi, const char* oid, const unsigned char* h, int n) {
  return MESSAGE_IMPRINT_set(mi, oid, h, n);
}
int TSP_MessageImprintEncode(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len) {
  return MESSAGE_IMPRINT_encode(mi, buf, len);
}
// Returns a new object that the caller releases with TSP_MessageImprintFree, or null when the
// input is null, has no positive length or does not parse.
MESSAGE_IMPRINT* TSP_MessageImprintDecode(const unsigned char* der, int len) { return MESSAGE_IMPRINT_decode(der, len); }
int TSP_MessageImprintGetHashAlgorithm(const MESSAGE_IMPRINT* mi, char* buf, int* len) {
  return MESSAGE_IMPRINT_get_hash_algorithm(mi, buf, len);
}
int TSP_MessageImprintGetHashedMessage(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len) {
  return MESSAGE_IMPRINT_get_hashed_message(mi, buf, len);
}
// Returns 0 when both imprints match and -1 for a difference as well as for a missing argument or
// field. The result gives no ordering, and unlike the 1-or-0 functions around it, 0 is the good
// outcome.
int TSP_MessageImprintCompare(const MESSAGE_IMPRINT* a, const MESSAGE_IMPRINT* b) { return MESSAGE_IMPRINT_cmp(a, b); }

// ---- request ----

TIME_STAMP_REQ* TSP_TimeStampReqNew() { return TIME_STAMP_REQ_new(); }
void TSP_TimeStampReqFree(TIME_STAMP_REQ* req) { TIME_STAMP_REQ_free(req); }
int TSP_TimeStampReqEncode(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  return TIME_STAMP_REQ_encode(req, buf, len);
}
TIME_STAMP_REQ* TSP_TimeStampReqDecode(const unsigned char* der, int len) { return TIME_STAMP_REQ_decode(der, len); }
// The imprint arrives as bytes with a length, not as a MESSAGE_IMPRINT pointer, so a caller
// holding an object encodes it first with TSP_MessageImprintEncode.
int TSP_TimeStampReqSetMessageImprint(TIME_STAMP_REQ* req, const unsigned char* der, int len) {
  return TIME_STAMP_REQ_set_message_imprint(req, der, len);
}
int TSP_TimeStampReqSetPolicy(TIME_STAMP_REQ* req, const char* text, int len) {
  return TIME_STAMP_REQ_set_policy(req, text, len);
}
int TSP_TimeStampReqSetNonce(TIME_STAMP_REQ* req, const unsigned char* b, int len) {
  return TIME_STAMP_REQ_set_nonce(req, b, len);
}
// Takes a size in bits where TSP_TimeStampReqSetNonce takes bytes and their count: a 64-bit nonce
// is 64 here but 8 there.
int TSP_TimeStampReqUseNonce(TIME_STAMP_REQ* req, int bits) { return TIME_STAMP_REQ_use_nonce(req, bits); }
int TSP_TimeStampReqSetCertReq(TIME_STAMP_REQ* req, int flag) { return TIME_STAMP_REQ_set_cert_req(req, flag); }
int TSP_TimeStampReqGetVersion(const TIME_STAMP_REQ* req, long* out) { return TIME_STAMP_REQ_get_version(req, out); }
int TSP_TimeStampReqGetMessageImprint(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  return TIME_STAMP_REQ_get_message_imprint(req, buf, len);
}
int TSP_TimeStampReqGetPolicy(const TIME_STAMP_REQ* req, char* buf, int* len) {
  return TIME_STAMP_REQ_get_policy(req, buf, len);
}
int TSP_TimeStampReqGetNonce(const TIME_STAMP_REQ* req, unsigned char* buf, int* len) {
  return TIME_STAMP_REQ_get_nonce(req, buf, len);
}
int TSP_TimeStampReqGetCertReq(const TIME_STAMP_REQ* req, int* out) { return TIME_STAMP_REQ_get_cert_req(req, out); }

// ---- response ----

TIME_STAMP_RESP* TSP_TimeStampRespNew() { return TIME_STAMP_RESP_new(); }
void TSP_TimeStampRespFree(TIME_STAMP_RESP* resp) { TIME_STAMP_RESP_free(resp); }
int TSP_TimeStampRespEncode(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len) {
  return TIME_STAMP_RESP_encode(resp, buf, len);
}
TIME_STAMP_RESP* TSP_TimeStampRespDecode(const unsigned char* der, int len) { return TIME_STAMP_RESP_decode(der, len); }
int TSP_TimeStampRespSetStatus(TIME_STAMP_RESP* resp, int status) { return TIME_STAMP_RESP_set_status(resp, status); }
int TSP_TimeStampRespAddStatusString(TIME_STAMP_RESP* resp, const char* text, int len) {
  return TIME_STAMP_RESP_add_status_string(resp, text, len);
}
int TSP_TimeStampRespSetFailInfo(TIME_STAMP_RESP* resp, uint32_t mask) {
  return TIME_STAMP_RESP_set_fail_info(resp, mask);
}
int TSP_TimeStampRespSetToken(TIME_STAMP_RESP* resp, const unsigned char* der, int len) {
  return TIME_STAMP_RESP_set_token(resp, der, len);
}
int TSP_TimeStampRespGetStatus(const TIME_STAMP_RESP* resp, long* out) { return TIME_STAMP_RESP_get_status(resp, out); }
int TSP_TimeStampRespGetStatusString(const TIME_STAMP_RESP* resp, char* buf, int* len, int index) {
  return TIME_STAMP_RESP_get_status_string(resp, buf, len, index);
}
int TSP_TimeStampRespGetStatusStrings(const TIME_STAMP_RESP* resp, char* buf, int* len) {
  return TIME_STAMP_RESP_get_status_strings(resp, buf, len);
}
int TSP_TimeStampRespGetFailInfo(const TIME_STAMP_RESP* resp, uint32_t* out) {
  return TIME_STAMP_RESP_get_fail_info(resp, out);
}
int TSP_TimeStampRespGetToken(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len) {
  return TIME_STAMP_RESP_get_token(resp, buf, len);
}

// ---- token ----

TIME_STAMP_TOKEN* TSP_TimeStampTokenNew() { return TIME_STAMP_TOKEN_new(); }
void TSP_TimeStampTokenFree(TIME_STAMP_TOKEN* t) { TIME_STAMP_TOKEN_free(t); }
int TSP_TimeStampTokenEncode(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_encode(t, buf, len);
}
TIME_STAMP_TOKEN* TSP_TimeStampTokenDecode(const unsigned char* der, int len) {
  return TIME_STAMP_TOKEN_decode(der, len);
}
int TSP_TimeStampTokenSetPolicy(TIME_STAMP_TOKEN* t, const char* text, int len) {
  return TIME_STAMP_TOKEN_set_policy(t, text, len);
}
int TSP_TimeStampTokenSetMessageImprint(TIME_STAMP_TOKEN* t, const unsigned char* der, int len) {
  return TIME_STAMP_TOKEN_set_message_imprint(t, der, len);
}
int TSP_TimeStampTokenSetSerialNumber(TIME_STAMP_TOKEN* t, const unsigned char* b, int len) {
  return TIME_STAMP_TOKEN_set_serial_number(t, b, len);
}
int TSP_TimeStampTokenSetGenTime(TIME_STAMP_TOKEN* t, const char* text) { return TIME_STAMP_TOKEN_set_gen_time(t, text); }
int TSP_TimeStampTokenSetAccuracy(TIME_STAMP_TOKEN* t, int s, int ms, int us) {
  return TIME_STAMP_TOKEN_set_accuracy(t, s, ms, us);
}
int TSP_TimeStampTokenSetOrdering(TIME_STAMP_TOKEN* t, int flag) { return TIME_STAMP_TOKEN_set_ordering(t, flag); }
int TSP_TimeStampTokenSetNonce(TIME_STAMP_TOKEN* t, const unsigned char* b, int len) {
  return TIME_STAMP_TOKEN_set_nonce(t, b, len);
}
int TSP_TimeStampTokenIncludeTsa(TIME_STAMP_TOKEN* t, int flag) { return TIME_STAMP_TOKEN_include_tsa(t, flag); }
int TSP_TimeStampTokenGetVersion(const TIME_STAMP_TOKEN* t, long* out) { return TIME_STAMP_TOKEN_get_version(t, out); }
int TSP_TimeStampTokenGetPolicy(const TIME_STAMP_TOKEN* t, char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_policy(t, buf, len);
}
int TSP_TimeStampTokenGetMessageImprint(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_message_imprint(t, buf, len);
}
int TSP_TimeStampTokenGetAccuracy(const TIME_STAMP_TOKEN* t, int* s, int* ms, int* us) {
  return TIME_STAMP_TOKEN_get_accuracy(t, s, ms, us);
}
int TSP_TimeStampTokenGetOrdering(const TIME_STAMP_TOKEN* t, int* out) { return TIME_STAMP_TOKEN_get_ordering(t, out); }
int TSP_TimeStampTokenGetNonce(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_nonce(t, buf, len);
}

// A null certificate context reaches the token function as a null certificate, so the outcome for
// that case is decided there and not here.
int TSP_TimeStampTokenAddCert(TIME_STAMP_TOKEN* t, CERT_CTX* cert) { return TIME_STAMP_TOKEN_add_cert(t, cert_of(cert)); }

// The certificate and the key come from separate contexts, and nothing here checks that they
// belong together; TSP_CertPrivateKeyPair makes that check. The last argument is fixed at 0, so
// callers of this interface cannot choose another value.
int TSP_TimeStampTokenSign(TIME_STAMP_TOKEN* t, CERT_CTX* cert, PKEY_CTX* key) {
  return TIME_STAMP_TOKEN_sign(t, cert_of(cert), key != nullptr ? PKEY_CTX_get_pkey(key) : nullptr, 0);
}

// Equals TSP_TimeStampTokenGetSerialNumberEx with the current default number format as f. The
// default is looked up on each call, so two calls on one token can give different text if the
// default changed in between.
int TSP_TimeStampTokenGetSerialNumber(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_serial_number_ex(t, buf, len, bn_fmt(TSP_get_default_bignum_format()));
}
// Follows the default date format, which is held apart from the number and name defaults; changing
// one of those does not alter this output.
int TSP_TimeStampTokenGetGenTime(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_gen_time_ex(t, buf, len, date_fmt(TSP_get_default_date_format()));
}
int TSP_TimeStampTokenGetTsa(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_tsa_ex(t, buf, len, name_fmt(TSP_get_default_x509_name_format()));
}
// The Ex getters ignore the defaults and use f alone, which suits callers that need a fixed output
// whatever the rest of the program has set.
int TSP_TimeStampTokenGetSerialNumberEx(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int f) {
  return TIME_STAMP_TOKEN_get_serial_number_ex(t, buf, len, bn_fmt(f));
}
int TSP_TimeStampTokenGetGenTimeEx(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int f) {
  return TIME_STAMP_TOKEN_get_gen_time_ex(t, buf, len, date_fmt(f));
}
int TSP_TimeStampTokenGetTsaEx(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int f) {
  return TIME_STAMP_TOKEN_get_tsa_ex(t, buf, len, name_fmt(f));
}

// ---- verification context ----

VERIFY_CTX* TSP_VerifyCtxNew() { return VERIFY_CTX_new(); }
void TSP_VerifyCtxFree(VERIFY_CTX* ctx) { VERIFY_CTX_free(ctx); }

// Builds the library mask from zero, so interface bits other than the two tested here have no
// effect. Both flags together give 0x8 | 0x1000 = 0x1008, and flags of 0 pass an empty mask.
int TSP_VerifyCtxSetFlags(VERIFY_CTX* ctx, uint64_t flags) {
  uint64_t mask = 0;
  // The interface bits are tested one by one and not passed through, because the verification
  // context expects the chain-verification masks and not the TSP_VERIFY_ values.
  if (flags & TSP_VERIFY_IGNORE_NO_CRL) mask |= kIgnoreUnableToGetCrl;
  if (flags & TSP_VERIFY_IGNORE_CRL_EXPIRED) mask |= kIgnoreCrlHasExpired;
  return VERIFY_CTX_set_flags(ctx, mask);
}

uint64_t TSP_VerifyCtxGetFlags(const VERIFY_CTX* ctx) { return VERIFY_CTX_get_flags(ctx); }

// The three certificate setters unwrap their context in the same way and differ in the role the
// certificate gets, so the choice of function is what makes a certificate a trust anchor.
int TSP_VerifyCtxAddTrustedCa(VERIFY_CTX* ctx, CERT_CTX* c) { return VERIFY_CTX_add_trusted_ca(ctx, cert_of(c)); }
int TSP_VerifyCtxAddIntermediateCa(VERIFY_CTX* ctx, CERT_CTX* c) {
  return VERIFY_CTX_add_intermediate_ca(ctx, cert_of(c));
}
int TSP_VerifyCtxAddCert(VERIFY_CTX* ctx, CERT_CTX* c) { return VERIFY_CTX_add_cert(ctx, cert_of(c)); }
// Unwraps in place because cert_of handles certificate contexts only; a null context again becomes
// a null object.
int TSP_VerifyCtxAddCrl(VERIFY_CTX* ctx, CRL_CTX* c) {
  return VERIFY_CTX_add_crl(ctx, c != nullptr ? CRL_CTX_get_crl(c) : nullptr);
}

// ---- PSE context ----

PSE_CTX* TSP_PseNew() { return PSE_CTX_new(); }
void TSP_PseFree(PSE_CTX* pse) { PSE_CTX_free(pse); }
int TSP_PseSetPasswd(PSE_CTX* pse, const char* pw, int len) { return PSE_CTX_set_passwd(pse, pw, len); }
int TSP_PseGenerate(PSE_CTX* pse) { return PSE_CTX_generate(pse); }
int TSP_PseRead(PSE_CTX* pse) { return PSE_CTX_read(pse); }
int TSP_PseWrite(PSE_CTX* pse) { return PSE_CTX_write(pse); }
// The third argument of PSE_CTX_set_path is fixed at 0 and is not offered to callers of this
// interface.
int TSP_PseSetPath(PSE_CTX* pse, const char* path) { return PSE_CTX_set_path(pse, path, 0); }
// Installs the callback first and stores its data only if that returned 1; the result is 1 only
// when both steps did. The data is a bare pointer without a length, so what it points to must stay
// usable for as long as the callback may run.
int TSP_PseSetPasswdCallback(PSE_CTX* pse, PSE_CTX_PASSWD_CB cb, void* data) {
  return PSE_CTX_set_passwd_callback(pse, cb) == 1 && PSE_CTX_set_user_data(pse, data) == 1 ? 1 : 0;
}
// The random-data callback has its own user-data setter, so its pointer is passed separately from
// the one given with the password callback.
int TSP_PseSetRandCallback(PSE_CTX* pse, RAND_KEY_CB cb, void* data) {
  return PSE_CTX_set_rand_callback(pse, cb) == 1 && PSE_CTX_set_rand_user_data(pse, data) == 1 ? 1 : 0;
}

// ---- private-key context ----

PKEY_CTX* TSP_PrivateKeyNew() { return PKEY_CTX_new(); }
void TSP_PrivateKeyFree(PKEY_CTX* ctx) { PKEY_CTX_free(ctx); }
int TSP_PrivateKeySetPath(PKEY_CTX* ctx, const char* path) { return PKEY_CTX_set_path(ctx, path); }
int TSP_PrivateKeySetBuffer(PKEY_CTX* ctx, const unsigned char* d, int len) { return PKEY_CTX_set_buffer(ctx, d, len); }
int TSP_PrivateKeySetPasswd(PKEY_CTX* ctx, const unsigned char* pw, int len) { return PKEY_CTX_set_passwd(ctx, pw, len); }
int TSP_PrivateKeyRead(PKEY_CTX* ctx) { return PKEY_CTX_read(ctx); }
// Works like TSP_PseSetPasswdCallback, but the callback has the pem_password_cb signature, so one
// function cannot simply be assumed to serve both contexts.
int TSP_PrivateKeySetPasswdCallback(PKEY_CTX* ctx, pem_password_cb cb, void* data) {
  return PKEY_CTX_set_passwd_callback(ctx, cb) == 1 && PKEY_CTX_set_user_data(ctx, data) == 1 ? 1 : 0;
}
// Passes on the PSE held inside the context, not the context itself. A null context is forwarded
// as a null PSE.
int TSP_PrivateKeySetPse(PKEY_CTX* ctx, PSE_CTX* pse) {
  return PKEY_CTX_set_PSE(ctx, pse != nullptr ? PSE_CTX_get_pse(pse) : nullptr);
}

// ---- certificate context ----

CERT_CTX* TSP_CertNew() { return CERT_CTX_new(); }
void TSP_CertFree(CERT_CTX* ctx) { CERT_CTX_free(ctx); }
int TSP_CertSetPath(CERT_CTX* ctx, const char* path) { return CERT_CTX_set_path(ctx, path); }
int TSP_CertSetBuffer(CERT_CTX* ctx, const void* d, int len) { return CERT_CTX_set_buffer(ctx, d, len); }
int TSP_CertRead(CERT_CTX* ctx) { return CERT_CTX_read(ctx); }
// The strength is the return value itself, without the split into status and output that
// TSP_CertGetVersion uses.
int TSP_CertGetKeyStrength(const CERT_CTX* ctx) { return CERT_CTX_get_key_strength(ctx); }

// Splits the single result of CERT_CTX_get_version into a status and a value. A version of 2
// stores 2 and returns 1; a negative result returns 0 and leaves the caller's variable as it was.
int TSP_CertGetVersion(const CERT_CTX* ctx, int* out) {
  if (out == nullptr) return 0;
  const int v = CERT_CTX_get_version(ctx);
  // Only negative values count as failure, since 0 is a legitimate version number in the X.509
  // encoding.
  if (v < 0) return 0;
  *out = v;
  return 1;
}

// The certificate getters come in pairs as the token getters do: the short form reads the default
// for its kind of value, and the Ex form takes the format from the caller.
int TSP_CertGetSubject(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_subject_ex(ctx, buf, len, name_fmt(TSP_get_default_x509_name_format()));
}
int TSP_CertGetSubjectEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_subject_ex(ctx, buf, len, name_fmt(f));
}
int TSP_CertGetIssuer(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_issuer_ex(ctx, buf, len, name_fmt(TSP_get_default_x509_name_format()));
}
int TSP_CertGetIssuerEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_issuer_ex(ctx, buf, len, name_fmt(f));
}
int TSP_CertGetSerialNumber(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_serial_number_ex(ctx, buf, len, bn_fmt(TSP_get_default_bignum_format()));
}
int TSP_CertGetSerialNumberEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_serial_number_ex(ctx, buf, len, bn_fmt(f));
}
int TSP_CertGetNotBefore(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_not_before_ex(ctx, buf, len, date_fmt(TSP_get_default_date_format()));
}
int TSP_CertGetNotBeforeEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_not_before_ex(ctx, buf, len, date_fmt(f));
}
int TSP_CertGetNotAfter(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_not_after_ex(ctx, buf, len, date_fmt(TSP_get_default_date_format()));
}
int TSP_CertGetNotAfterEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_not_after_ex(ctx, buf, len, date_fmt(f));
}
// Algorithm identifiers have a default format of their own, shared by the public-key and signature
// getters here and by the CRL signature getter.
int TSP_CertGetPublicKeyAlgorithm(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_pubkey_algorithm_ex(ctx, buf, len, alg_fmt(TSP_get_default_algorithm_format()));
}
int TSP_CertGetPublicKeyAlgorithmEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_pubkey_algorithm_ex(ctx, buf, len, alg_fmt(f));
}
int TSP_CertGetSignatureAlgorithm(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_signature_algorithm_ex(ctx, buf, len, alg_fmt(TSP_get_default_algorithm_format()));
}
int TSP_CertGetSignatureAlgorithmEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CERT_CTX_get_signature_algorithm_ex(ctx, buf, len, alg_fmt(f));
}

// Unlike the other short getters this one consults no default: the output is DER whatever formats
// have been set.
int TSP_CertGetEncoded(const CERT_CTX* ctx, unsigned char* buf, int* len) {
  return CERT_CTX_get_encoded_ex(ctx, buf, len, kDer);
}

int TSP_CertGetEncodedEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int encoding) {
  // An encoding other than PEM or text falls through to DER, so an unknown value is not reported
  // as an error.
  const int format = encoding == TSP_ENCODING_PEM ? kPem : encoding == TSP_ENCODING_TEXT ? kText : kDer;
  return CERT_CTX_get_encoded_ex(ctx, buf, len, format);
}

// Returns 1 only for a matching pair. The two ways to get 0 are told apart by the last error:
// LAST_ERROR_BAD_ARGUMENT when a certificate or key is absent, LAST_ERROR_DOMAIN_MISMATCH when
// both are present but do not match.
int TSP_CertPrivateKeyPair(CERT_CTX* cert, PKEY_CTX* key) {
  const CERT* c = cert_of(cert);
  const PKEY* k = key != nullptr ? PKEY_CTX_get_pkey(key) : nullptr;
  // Covers a null context as well as a context that yields no certificate or key, so the
  // comparison below runs with two real objects.
  if (c == nullptr || k == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  // Compares with 1 exactly, so any other result, including an error code, is treated as no match.
  if (CERT_PKEY_is_pair(c, k) == 1) return 1;
  ERR_set_last_error_soft(LAST_ERROR_DOMAIN_MISMATCH);
  return 0;
}

// ---- CRL context ----

CRL_CTX* TSP_CrlNew() { return CRL_CTX_new(); }
void TSP_CrlFree(CRL_CTX* ctx) { CRL_CTX_free(ctx); }
int TSP_CrlSetPath(CRL_CTX* ctx, const char* path) { return CRL_CTX_set_path(ctx, path); }
int TSP_CrlSetBuffer(CRL_CTX* ctx, const void* d, int len) { return CRL_CTX_set_buffer(ctx, d, len); }
int TSP_CrlRead(CRL_CTX* ctx) { return CRL_CTX_read(ctx); }

// Keeps the contract of TSP_CertGetVersion: the output is written only on success, and a negative
// version from the context becomes a return of 0.
int TSP_CrlGetVersion(const CRL_CTX* ctx, int* out) {
  if (out == nullptr) return 0;
  const int v = CRL_CTX_get_version(ctx);
  if (v < 0) return 0;
  *out = v;
  return 1;
}

int TSP_CrlGetIssuer(const CRL_CTX* ctx, unsigned char* buf, int* len) {
  return CRL_CTX_get_issuer_ex(ctx, buf, len, name_fmt(TSP_get_default_x509_name_format()));
}
int TSP_CrlGetIssuerEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CRL_CTX_get_issuer_ex(ctx, buf, len, name_fmt(f));
}
// Both CRL update times use the default date format that the certificate validity getters use, so
// the dates of a certificate and its CRL come out alike.
int TSP_CrlGetThisUpdate(const CRL_CTX* ctx, unsigned char* buf, int* len) {
  return CRL_CTX_get_this_update_ex(ctx, buf, len, date_fmt(TSP_get_default_date_format()));
}
int TSP_CrlGetThisUpdateEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CRL_CTX_get_this_update_ex(ctx, buf, len, date_fmt(f));
}
int TSP_CrlGetNextUpdate(const CRL_CTX* ctx, unsigned char* buf, int* len) {
  return CRL_CTX_get_next_update_ex(ctx, buf, len, date_fmt(TSP_get_default_date_format()));
}
int TSP_CrlGetNextUpdateEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CRL_CTX_get_next_update_ex(ctx, buf, len, date_fmt(f));
}
int TSP_CrlGetSignatureAlgorithm(const CRL_CTX* ctx, unsigned char* buf, int* len) {
  return CRL_CTX_get_signature_algorithm_ex(ctx, buf, len, alg_fmt(TSP_get_default_algorithm_format()));
}
// Takes the same algorithm format codes as the certificate getters, since both go through alg_fmt.
int TSP_CrlGetSignatureAlgorithmEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int f) {
  return CRL_CTX_get_signature_algorithm_ex(ctx, buf, len, alg_fmt(f));
}

}  // namespace vorna
