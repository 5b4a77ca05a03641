// The procedural interface of the time-stamp library: start and close,
// character sets, error reporting, the process-wide default output formats,
// and thin forwarders over the imprint, request, response and token
// operations, the verification context and results, and the PSE, key,
// certificate and CRL contexts.
//
// A forwarder passes its arguments unchanged and returns what its target
// returns; the comments below name only the conversions. The getters without
// a format argument render with the process-wide default, the Ex forms with
// the given one; either passes the matching TSP_fix_* check first, so a code
// outside the valid range reaches the renderer as -1, which it refuses.
#pragma once

#include <cstdint>

#include "appservices/tsp_sign.hpp"
#include "certmodel/crl.hpp"
#include "keystore/cert_ctx.hpp"
#include "keystore/pkey_ctx.hpp"
#include "keystore/pse_ctx.hpp"

namespace vorna {

// ---- start, close, character sets, version ----
// Starts the library with every start-up step but the hardware random
// generator's bring-up, then loads the TSP texts. Pair it with TSP_Close.
void TSP_Init();
int TSP_Close();
// Codes 1 to 4 as they are, any other UTF-8 (5).
void TSP_SetInputEncoding(int code);
void TSP_SetOutputEncoding(int code);
// Three lines, each ending in a line feed: product and version, release
// with the build date and time, the rights notice.
const char* TSP_GetVersion();

// ---- errors and memory ----
void TSP_SetLastError(long code);
long TSP_GetLastError();
// Removes the thread's error state: queue and last-error codes.
void TSP_ClearError();
// 1 while the thread's queue holds an entry; else the state goes and 0.
int TSP_HaveError();
// The thread's queue as "%lu:%s:%s:%d:%s\n" lines and a NUL, read without
// taking it. No buffer: the needed length (NUL counted) and 1. A buffer at
// least that long: the text, the length, the thread's state removed, 1. A
// shorter buffer: the length, the queue kept, 0. An empty queue: length 0
// and 1. A NULL len, or no memory for the text: 0.
int TSP_GetErrorString(char* buf, int* len);
// "%li: %s (%i):\n" with the thread id, title and length, then the bytes as
// BIO_dump lays them out; NULL for NULL data. Release with TSP_Free.
char* TSP_Dump(const char* title, const unsigned char* data, int len);
// Zeroes len bytes, then frees; NULL does nothing.
void TSP_ClearFree(void* ptr, int len);
void TSP_Free(void* ptr);

// ---- default output formats (start at 0, stored as given) ----
// Name: 0 printed, 1 one line, 2 DER. Big number: 0 magnitude bytes, 1
// upper-case hex, 2 DER, 3 lower-case hex pairs joined by ':'. Date: 0 text,
// 1 struct tm (UTC), 2 DER. Algorithm: 0 dotted OID, 1 long name, 2 DER.
void TSP_SetDefaultX509NameFormat(int format);
int TSP_GetDefaultX509NameFormat();
void TSP_SetDefaultBigNumFormat(int format);
int TSP_GetDefaultBigNumFormat();
void TSP_SetDefaultDateFormat(int format);
int TSP_GetDefaultDateFormat();
void TSP_SetDefaultAlgorithmFormat(int format);
int TSP_GetDefaultAlgorithmFormat();
// The value when inside its valid range, else -1.
int TSP_fix_x509_name_format(int format);
int TSP_fix_bignum_format(int format);
int TSP_fix_date_format(int format);
int TSP_fix_algorithm_format(int format);
// The stores behind the set and get functions (relaxed atomics).
void TSP_set_default_x509_name_format(int format);
int TSP_get_default_x509_name_format();
void TSP_set_default_bignum_format(int format);
int TSP_get_default_bignum_format();
void TSP_set_default_date_format(int format);
int TSP_get_default_date_format();
void TSP_set_default_algorithm_format(int format);
int TSP_get_default_algorithm_format();

// ---- message imprint ----
MESSAGE_IMPRINT* TSP_MessageImprintNew();
void TSP_MessageImprintFree(MESSAGE_IMPRINT* mi);
int TSP_MessageImprintInit(MESSAGE_IMPRINT* mi, const char* oid_text);
int TSP_MessageImprintUpdate(MESSAGE_IMPRINT* mi, const void* data, int len);
int TSP_MessageImprintFinal(MESSAGE_IMPRINT* mi);
int TSP_MessageImprintSet(MESSAGE_IMPRINT* mi, const char* oid_text, const unsigned char* hash, int len);
int TSP_MessageImprintEncode(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len);
MESSAGE_IMPRINT* TSP_MessageImprintDecode(const unsigned char* der, int len);
int TSP_MessageImprintGetHashAlgorithm(const MESSAGE_IMPRINT* mi, char* buf, int* len);
int TSP_MessageImprintGetHashedMessage(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len);
int TSP_MessageImprintCompare(const MESSAGE_IMPRINT* a, const MESSAGE_IMPRINT* b);

// ---- request ----
TIME_STAMP_REQ* TSP_TimeStampReqNew();
void TSP_TimeStampReqFree(TIME_STAMP_REQ* req);
int TSP_TimeStampReqEncode(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);
TIME_STAMP_REQ* TSP_TimeStampReqDecode(const unsigned char* der, int len);
int TSP_TimeStampReqSetMessageImprint(TIME_STAMP_REQ* req, const unsigned char* der, int len);
int TSP_TimeStampReqSetPolicy(TIME_STAMP_REQ* req, const char* text, int len);
int TSP_TimeStampReqSetNonce(TIME_STAMP_REQ* req, const unsigned char* bytes, int len);
int TSP_TimeStampReqUseNonce(TIME_STAMP_REQ* req, int bits);
int TSP_TimeStampReqSetCertReq(TIME_STAMP_REQ* req, int flag);
int TSP_TimeStampReqGetVersion(const TIME_STAMP_REQ* req, long* out);
int TSP_TimeStampReqGetMessageImprint(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);
int TSP_TimeStampReqGetPolicy(const TIME_STAMP_REQ* req, char* buf, int* len);
int TSP_TimeStampReqGetNonce(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);
int TSP_TimeStampReqGetCertReq(const TIME_STAMP_REQ* req, int* out);

// ---- response ----
TIME_STAMP_RESP* TSP_TimeStampRespNew();
void TSP_TimeStampRespFree(TIME_STAMP_RESP* resp);
int TSP_TimeStampRespEncode(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len);
TIME_STAMP_RESP* TSP_TimeStampRespDecode(const unsigned char* der, int len);
int TSP_TimeStampRespSetStatus(TIME_STAMP_RESP* resp, int status);
int TSP_TimeStampRespAddStatusString(TIME_STAMP_RESP* resp, const char* text, int len);
int TSP_TimeStampRespSetFailInfo(TIME_STAMP_RESP* resp, uint32_t mask);
int TSP_TimeStampRespSetToken(TIME_STAMP_RESP* resp, const unsigned char* der, int len);
int TSP_TimeStampRespGetStatus(const TIME_STAMP_RESP* resp, long* out);
int TSP_TimeStampRespGetStatusString(const TIME_STAMP_RESP* resp, char* buf, int* len, int index);
int TSP_TimeStampRespGetStatusStrings(const TIME_STAMP_RESP* resp, char* buf, int* len);
int TSP_TimeStampRespGetFailInfo(const TIME_STAMP_RESP* resp, uint32_t* out);
int TSP_TimeStampRespGetToken(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len);

// ---- token ----
TIME_STAMP_TOKEN* TSP_TimeStampTokenNew();
void TSP_TimeStampTokenFree(TIME_STAMP_TOKEN* token);
int TSP_TimeStampTokenEncode(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
TIME_STAMP_TOKEN* TSP_TimeStampTokenDecode(const unsigned char* der, int len);
int TSP_TimeStampTokenSetPolicy(TIME_STAMP_TOKEN* token, const char* text, int len);
int TSP_TimeStampTokenSetMessageImprint(TIME_STAMP_TOKEN* token, const unsigned char* der, int len);
int TSP_TimeStampTokenSetSerialNumber(TIME_STAMP_TOKEN* token, const unsigned char* bytes, int len);
int TSP_TimeStampTokenSetGenTime(TIME_STAMP_TOKEN* token, const char* text);
int TSP_TimeStampTokenSetAccuracy(TIME_STAMP_TOKEN* token, int seconds, int millis, int micros);
int TSP_TimeStampTokenSetOrdering(TIME_STAMP_TOKEN* token, int flag);
int TSP_TimeStampTokenSetNonce(TIME_STAMP_TOKEN* token, const unsigned char* bytes, int len);
int TSP_TimeStampTokenIncludeTsa(TIME_STAMP_TOKEN* token, int flag);
int TSP_TimeStampTokenGetVersion(const TIME_STAMP_TOKEN* token, long* out);
int TSP_TimeStampTokenGetPolicy(const TIME_STAMP_TOKEN* token, char* buf, int* len);
int TSP_TimeStampTokenGetMessageImprint(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TSP_TimeStampTokenGetAccuracy(const TIME_STAMP_TOKEN* token, int* seconds, int* millis, int* micros);
int TSP_TimeStampTokenGetOrdering(const TIME_STAMP_TOKEN* token, int* out);
int TSP_TimeStampTokenGetNonce(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
// With the context's certificate view.
int TSP_TimeStampTokenAddCert(TIME_STAMP_TOKEN* token, CERT_CTX* cert);
// With the contexts' certificate and key and signing flags 0: the signer's
// certificate goes into the token only when certificates were added.
int TSP_TimeStampTokenSign(TIME_STAMP_TOKEN* token, CERT_CTX* cert, PKEY_CTX* key);
int TSP_TimeStampTokenGetSerialNumber(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TSP_TimeStampTokenGetGenTime(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TSP_TimeStampTokenGetTsa(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TSP_TimeStampTokenGetSerialNumberEx(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
int TSP_TimeStampTokenGetGenTimeEx(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
int TSP_TimeStampTokenGetTsaEx(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
// Verifies the token (against the request when given) and returns results
// holding a reference to the token and the outcome, in both outcomes; the
// reasons of a failure stay queued. NULL for a missing token, context or
// message (reason 100), or when memory runs out.
TOKEN_VERIFY_RESULTS* TSP_TimeStampTokenVerify(TIME_STAMP_TOKEN* token, const TIME_STAMP_REQ* req,
                                               VERIFY_CTX* ctx);

// ---- verification context ----
VERIFY_CTX* TSP_VerifyCtxNew();
void TSP_VerifyCtxFree(VERIFY_CTX* ctx);
// Interface flags: 1 ignores "unable to get CRL", 2 "CRL has expired"; the
// other bits are dropped. The getter returns the stored mask.
inline constexpr uint64_t TSP_VERIFY_IGNORE_NO_CRL = 0x1;
inline constexpr uint64_t TSP_VERIFY_IGNORE_CRL_EXPIRED = 0x2;
int TSP_VerifyCtxSetFlags(VERIFY_CTX* ctx, uint64_t flags);
uint64_t TSP_VerifyCtxGetFlags(const VERIFY_CTX* ctx);
int TSP_VerifyCtxAddTrustedCa(VERIFY_CTX* ctx, CERT_CTX* cert);
int TSP_VerifyCtxAddIntermediateCa(VERIFY_CTX* ctx, CERT_CTX* cert);
int TSP_VerifyCtxAddCert(VERIFY_CTX* ctx, CERT_CTX* cert);
int TSP_VerifyCtxAddCrl(VERIFY_CTX* ctx, CRL_CTX* crl);

// ---- verification results ----
// The valid flag; 0 for NULL.
int TSP_TokenVerifyResultsValid(const TOKEN_VERIFY_RESULTS* results);
void TSP_TokenVerifyResultsFree(TOKEN_VERIFY_RESULTS* results);
// A new certificate context holding the signer's certificate.
CERT_CTX* TSP_TokenVerifyResultsGetSigningCert(const TOKEN_VERIFY_RESULTS* results);
// The recorded verification errors as one interface code (1 to 35): the
// signer's certificate chain, then each signature result, then the token;
// 0 for none, -1 for missing parts or a code without interface code.
int TSP_TokenVerifyResultsGetError(const TOKEN_VERIFY_RESULTS* results);
// The interface code of one search key (0x10000 + chain code, 0x20000 +
// signature code, 0x40000 + token code), or -1.
int tsp_interface_code(long key);

// ---- PSE context ----
PSE_CTX* TSP_PseNew();
void TSP_PseFree(PSE_CTX* pse);
int TSP_PseSetPasswd(PSE_CTX* pse, const char* passwd, int len);
int TSP_PseGenerate(PSE_CTX* pse);
int TSP_PseRead(PSE_CTX* pse);
int TSP_PseWrite(PSE_CTX* pse);
int TSP_PseSetPath(PSE_CTX* pse, const char* path);
// The callback, then its data; 1 only when both are set.
int TSP_PseSetPasswdCallback(PSE_CTX* pse, PSE_CTX_PASSWD_CB cb, void* user_data);
int TSP_PseSetRandCallback(PSE_CTX* pse, RAND_KEY_CB cb, void* user_data);

// ---- private-key context ----
PKEY_CTX* TSP_PrivateKeyNew();
void TSP_PrivateKeyFree(PKEY_CTX* ctx);
int TSP_PrivateKeySetPath(PKEY_CTX* ctx, const char* path);
int TSP_PrivateKeySetBuffer(PKEY_CTX* ctx, const unsigned char* data, int len);
int TSP_PrivateKeySetPasswd(PKEY_CTX* ctx, const unsigned char* passwd, int len);
int TSP_PrivateKeyRead(PKEY_CTX* ctx);
int TSP_PrivateKeySetPasswdCallback(PKEY_CTX* ctx, pem_password_cb cb, void* user_data);
// The PSE the context holds (NULL for a NULL context).
int TSP_PrivateKeySetPse(PKEY_CTX* ctx, PSE_CTX* pse);

// ---- certificate context ----
CERT_CTX* TSP_CertNew();
void TSP_CertFree(CERT_CTX* ctx);
int TSP_CertSetPath(CERT_CTX* ctx, const char* path);
int TSP_CertSetBuffer(CERT_CTX* ctx, const void* data, int len);
int TSP_CertRead(CERT_CTX* ctx);
int TSP_CertGetKeyStrength(const CERT_CTX* ctx);
// The version into *out and 1; 0 for a NULL out or without a view.
int TSP_CertGetVersion(const CERT_CTX* ctx, int* out);
int TSP_CertGetSubject(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetSubjectEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetIssuer(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetIssuerEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetSerialNumber(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetSerialNumberEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetNotBefore(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetNotBeforeEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetNotAfter(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetNotAfterEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetPublicKeyAlgorithm(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetPublicKeyAlgorithmEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CertGetSignatureAlgorithm(const CERT_CTX* ctx, unsigned char* buf, int* len);
int TSP_CertGetSignatureAlgorithmEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
// DER.
int TSP_CertGetEncoded(const CERT_CTX* ctx, unsigned char* buf, int* len);
// Encoding 1 PEM, 2 text, any other DER.
inline constexpr int TSP_ENCODING_PEM = 1;
inline constexpr int TSP_ENCODING_TEXT = 2;
int TSP_CertGetEncodedEx(const CERT_CTX* ctx, unsigned char* buf, int* len, int encoding);
// 1 when the key belongs to the certificate; 0 otherwise with soft last
// error 19; 0 with last error 1 for a missing context, certificate or key.
int TSP_CertPrivateKeyPair(CERT_CTX* cert, PKEY_CTX* key);

// ---- CRL context ----
CRL_CTX* TSP_CrlNew();
void TSP_CrlFree(CRL_CTX* ctx);
int TSP_CrlSetPath(CRL_CTX* ctx, const char* path);
int TSP_CrlSetBuffer(CRL_CTX* ctx, const void* data, int len);
int TSP_CrlRead(CRL_CTX* ctx);
// The version into *out and 1; 0 for a NULL out or without a view.
int TSP_CrlGetVersion(const CRL_CTX* ctx, int* out);
int TSP_CrlGetIssuer(const CRL_CTX* ctx, unsigned char* buf, int* len);
int TSP_CrlGetIssuerEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CrlGetThisUpdate(const CRL_CTX* ctx, unsigned char* buf, int* len);
int TSP_CrlGetThisUpdateEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CrlGetNextUpdate(const CRL_CTX* ctx, unsigned char* buf, int* len);
int TSP_CrlGetNextUpdateEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int format);
int TSP_CrlGetSignatureAlgorithm(const CRL_CTX* ctx, unsigned char* buf, int* len);
int TSP_CrlGetSignatureAlgorithmEx(const CRL_CTX* ctx, unsigned char* buf, int* len, int format);

// ---- random generator ----
// The type of the running PSE generator (0 for none).
int TSP_RandType();
// That type while the PSE generator runs, else 0.
int TSP_RandInited();
// 1 when the generator runs and has a type; else reads the PSE of the
// context, which starts the generator from its saved state (0 without one).
int TSP_RandInit(PSE_CTX* pse);

}  // namespace vorna
