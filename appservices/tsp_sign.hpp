// Time-stamp tokens: a CMS signedData whose encapsulated content (type
// id-ct-TSTInfo) is the DER of a TSTInfo. The token object carries the
// TSTInfo, the certificates a signing puts into the message, the message
// itself, its verification records and the valid flag; the verification
// context carries a store with four lookups made on first use.
//
// Serial numbers are the caller's: the library never makes one, and signing
// without one fails. A TSA should draw a fresh random serial (16 bytes from
// the operating system, for example) for every token.
#pragma once

#include <cstdint>

#include "appservices/tsp_asn1.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certservices/x509_lu.hpp"
#include "certservices/x509_vfy_err.hpp"
#include "keystore/pkey.hpp"
#include "messages/cms.hpp"

namespace vorna {

// Function codes 155 to 177 of library 80.
enum : int {
  TSP_F_TIME_STAMP_TOKEN_SET_POLICY = 156,
  TSP_F_TIME_STAMP_TOKEN_SET_MESSAGE_IMPRINT = 157,
  TSP_F_TIME_STAMP_TOKEN_SET_SERIAL_NUMBER = 158,
  TSP_F_TIME_STAMP_TOKEN_SET_GEN_TIME = 159,
  TSP_F_TIME_STAMP_TOKEN_SET_ACCURACY = 160,
  TSP_F_TIME_STAMP_TOKEN_SET_ORDERING = 161,
  TSP_F_TIME_STAMP_TOKEN_SET_NONCE = 162,
  TSP_F_TIME_STAMP_TOKEN_INCLUDE_TSA = 163,
  TSP_F_TIME_STAMP_TOKEN_ADD_CERT = 164,
  TSP_F_TIME_STAMP_TOKEN_SIGN = 165,
  TSP_F_TIME_STAMP_TOKEN_ENCODE = 166,
  TSP_F_TIME_STAMP_TOKEN_DECODE = 167,
  TSP_F_TIME_STAMP_TOKEN_GET_VERSION = 168,
  TSP_F_TIME_STAMP_TOKEN_GET_POLICY = 169,
  TSP_F_TIME_STAMP_TOKEN_GET_MESSAGE_IMPRINT = 170,
  TSP_F_TIME_STAMP_TOKEN_GET_SERIAL_NUMBER = 171,
  TSP_F_TIME_STAMP_TOKEN_GET_GEN_TIME = 172,
  TSP_F_TIME_STAMP_TOKEN_GET_ACCURACY = 173,
  TSP_F_TIME_STAMP_TOKEN_GET_ORDERING = 174,
  TSP_F_TIME_STAMP_TOKEN_GET_NONCE = 175,
  TSP_F_TIME_STAMP_TOKEN_GET_TSA = 176,
  TSP_F_TIME_STAMP_TOKEN_VERIFY = 177,
  TSP_F_VERIFY_CTX_ADD_TRUSTED_CA = 181,
  TSP_F_VERIFY_CTX_ADD_INTERMEDIATE_CA = 182,
  TSP_F_VERIFY_CTX_ADD_CERT = 183,
  TSP_F_VERIFY_CTX_ADD_CRL = 184,
  TSP_F_VERIFY_CTX_SET_FLAGS = 185,
  TSP_F_VERIFY_CTX_GET_FLAGS = 186,
};

// Verification codes of a token (0 to 6 are those of the CMS signatures).
enum : int {
  TSP_VERIFY_OK = 0,
  TSP_VERIFY_SIGNATURE_FAILURE = 1,
  TSP_VERIFY_OUT_OF_MEMORY = 2,
  TSP_VERIFY_INTERNAL_ERROR = 3,
  TSP_VERIFY_MISSING_SIGNING_CERT = 4,
  TSP_VERIFY_INVALID_SIGNING_CERT = 5,
  TSP_VERIFY_CERT_SIGNATURE_FAILURE = 6,
  TSP_VERIFY_NO_SIGNATURE = 7,
  TSP_VERIFY_INVALID_CONTENT_TYPE = 8,
  TSP_VERIFY_INVALID_ENCAPSULATED_CONTENT_TYPE = 9,
  TSP_VERIFY_TOO_MANY_SIGNATURES = 10,
  TSP_VERIFY_INVALID_SIGNATURE = 11,
  TSP_VERIFY_INVALID_SIGNER_CERT = 12,
  TSP_VERIFY_INVALID_TOKEN_VERSION = 13,
  TSP_VERIFY_MISMATCHED_TSA_NAME = 14,
  TSP_VERIFY_MISMATCHED_MESSAGE_IMPRINT = 15,
  TSP_VERIFY_MISMATCHED_NONCE = 16,
  TSP_VERIFY_MISSING_NONCE = 17,
  TSP_VERIFY_MISSING_EKU = 18,
  TSP_VERIFY_EKU_NOT_CRITICAL = 19,
  TSP_VERIFY_TOO_MANY_PURPOSES = 20,
  TSP_VERIFY_TIMESTAMPING_PURPOSE_NOT_FOUND = 21,
};

// Token flag bit 0: the signer's subject becomes the TSA name when signing.
inline constexpr uint64_t TSP_TOKEN_INCLUDE_TSA = 0x1;
// Signing flag: the signer's certificate goes into the message.
inline constexpr uint64_t TSP_SIGN_ADD_SIGNER_CERT = 0x2000;

struct TIME_STAMP_TOKEN {
  TST_INFO* content;  // one reference, NULL until the first setter
  Stack<X509>* certificates;
  CMS* message;
  uint64_t flags;
  Stack<X509_VERIFY_ERROR>* errors;  // appended by every verification
  int valid;
  int references;  // under lock 34
};

struct VERIFY_CTX {
  X509_STORE* store;
  uint64_t flags;  // ignore mask of the chain verification
};

struct TOKEN_VERIFY_RESULTS {
  TIME_STAMP_TOKEN* token;  // one reference
  int valid;
};

struct CERT_VERIFY_RESULTS {
  int status;  // -1
  int reserved;
};

// ---- TSTInfo fields (the token setters and getters forward here) ----
int TST_INFO_set_policy(TST_INFO* tst, const char* text, int len);
int TST_INFO_set_message_imprint(TST_INFO* tst, const unsigned char* der, int len);
int TST_INFO_set_serial_number(TST_INFO* tst, const unsigned char* bytes, int len);
int TST_INFO_set_gen_time(TST_INFO* tst, const char* text);
int TST_INFO_set_accuracy(TST_INFO* tst, int seconds, int millis, int micros);
int TST_INFO_set_ordering(TST_INFO* tst, int flag);
int TST_INFO_set_nonce(TST_INFO* tst, const unsigned char* bytes, int len);
int TST_INFO_set_tsa(TST_INFO* tst, X509_NAME* name);
int TST_INFO_encode(const TST_INFO* tst, unsigned char* buf, int* len);
TST_INFO* TST_INFO_decode(const unsigned char* der, int len);

// ---- the token ----
TIME_STAMP_TOKEN* TIME_STAMP_TOKEN_new();
void TIME_STAMP_TOKEN_free(TIME_STAMP_TOKEN* token);  // drops one reference
void TIME_STAMP_TOKEN_up_ref(TIME_STAMP_TOKEN* token);

int TIME_STAMP_TOKEN_set_policy(TIME_STAMP_TOKEN* token, const char* text, int len);
int TIME_STAMP_TOKEN_set_message_imprint(TIME_STAMP_TOKEN* token, const unsigned char* der, int len);
int TIME_STAMP_TOKEN_set_serial_number(TIME_STAMP_TOKEN* token, const unsigned char* bytes, int len);
int TIME_STAMP_TOKEN_set_gen_time(TIME_STAMP_TOKEN* token, const char* text);
int TIME_STAMP_TOKEN_set_accuracy(TIME_STAMP_TOKEN* token, int seconds, int millis, int micros);
int TIME_STAMP_TOKEN_set_ordering(TIME_STAMP_TOKEN* token, int flag);
int TIME_STAMP_TOKEN_set_nonce(TIME_STAMP_TOKEN* token, const unsigned char* bytes, int len);
int TIME_STAMP_TOKEN_copy_nonce(TIME_STAMP_TOKEN* token, const TIME_STAMP_REQ* req);
int TIME_STAMP_TOKEN_set_tsa(TIME_STAMP_TOKEN* token, X509_NAME* name);
int TIME_STAMP_TOKEN_include_tsa(TIME_STAMP_TOKEN* token, int flag);

int TIME_STAMP_TOKEN_get_policy(const TIME_STAMP_TOKEN* token, char* buf, int* len);
int TIME_STAMP_TOKEN_get_message_imprint(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TIME_STAMP_TOKEN_get_serial_number(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TIME_STAMP_TOKEN_get_serial_number_ex(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
int TIME_STAMP_TOKEN_get_gen_time(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TIME_STAMP_TOKEN_get_gen_time_ex(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
int TIME_STAMP_TOKEN_get_accuracy(const TIME_STAMP_TOKEN* token, int* seconds, int* millis, int* micros);
int TIME_STAMP_TOKEN_get_ordering(const TIME_STAMP_TOKEN* token, int* out);
int TIME_STAMP_TOKEN_get_nonce(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TIME_STAMP_TOKEN_get_tsa(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
int TIME_STAMP_TOKEN_get_tsa_ex(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len, int format);
int TIME_STAMP_TOKEN_get_version(const TIME_STAMP_TOKEN* token, long* out);

TST_INFO* TIME_STAMP_TOKEN_get_tst_info(const TIME_STAMP_TOKEN* token);
int TIME_STAMP_TOKEN_set_tst_info(TIME_STAMP_TOKEN* token, TST_INFO* tst);

int TIME_STAMP_TOKEN_add_cert(TIME_STAMP_TOKEN* token, const CERT* cert);
// Signs the TSTInfo with flags | 0x1000 (the ESS signing-certificate
// attribute); on failure the previous message stays.
int TIME_STAMP_TOKEN_sign(TIME_STAMP_TOKEN* token, const CERT* cert, const PKEY* key, uint64_t flags);
int TIME_STAMP_TOKEN_encode(const TIME_STAMP_TOKEN* token, unsigned char* buf, int* len);
TIME_STAMP_TOKEN* TIME_STAMP_TOKEN_decode(const unsigned char* der, int len);

// Checks message, signature, certificate, TSA name and, against a request,
// policy, imprint and nonce; the first failure ends it. Without a request no
// imprint is compared: the caller must then check that the imprint is the
// one of its data. 1 valid, 0 not.
int TIME_STAMP_TOKEN_verify(TIME_STAMP_TOKEN* token, const TIME_STAMP_REQ* req, VERIFY_CTX* ctx);
int TIME_STAMP_TOKEN_add_verify_error(TIME_STAMP_TOKEN* token, int code, uint64_t ignore_mask);
CERT* TIME_STAMP_TOKEN_get_signing_cert(const TIME_STAMP_TOKEN* token);

// The token code's text; "error number N" for other codes (a buffer of the
// calling thread, valid until its next call).
const char* TSP_verify_error_string(long code);

// ---- verification context ----
VERIFY_CTX* VERIFY_CTX_new();
void VERIFY_CTX_free(VERIFY_CTX* ctx);
int VERIFY_CTX_set_flags(VERIFY_CTX* ctx, uint64_t flags);
uint64_t VERIFY_CTX_get_flags(const VERIFY_CTX* ctx);
int VERIFY_CTX_add_trusted_ca(VERIFY_CTX* ctx, const CERT* cert);
int VERIFY_CTX_add_intermediate_ca(VERIFY_CTX* ctx, const CERT* cert);
int VERIFY_CTX_add_cert(VERIFY_CTX* ctx, const CERT* cert);
int VERIFY_CTX_add_crl(VERIFY_CTX* ctx, const CRL* crl);

TOKEN_VERIFY_RESULTS* TOKEN_VERIFY_RESULTS_new();
void TOKEN_VERIFY_RESULTS_free(TOKEN_VERIFY_RESULTS* r);
CERT_VERIFY_RESULTS* TSP_CERT_VERIFY_RESULTS_new();
void CERT_VERIFY_RESULTS_free(CERT_VERIFY_RESULTS* r);

}  // namespace vorna
