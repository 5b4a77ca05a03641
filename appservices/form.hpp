// Signed forms: a web form's URL-encoded data (key=value fields joined by
// '&') signed in a separate block of the same syntax.
//
//   version  block                                         data signed
//   1        SignVersion=1&SignDate=<UTCTime>&Signature=v   unescaped data + the two fields
//   2        SignVersion=2&SignDate=<UTCTime>&Signature=v   data as given + the two fields
//   3        SignVersion=3&Signature=v                      data as given, detached CMS
//   4        v                                              data as given, detached CMS
//   5        SignVersion=5&Signature=v                      unescaped data, detached CMS
//
// v is a value-encoded DER: FORM_SIGN {AlgorithmIdentifier, BIT STRING} for
// versions 1 and 2, a detached CMS signed-data message for 3 to 5. Versions
// 1 and 2 sign RSA and other non-GOST keys with MD5 (the stored and peer
// format) and DSA with SHA-1; MD5 is open to chosen-prefix collisions over
// form data that others may shape, so new RSA signatures belong in versions
// 3 to 5. MD2 is not in this build: md2WithRSAEncryption blocks fail with
// reason 114.
//
// Results: FORM_sign gives 0 or 3, the verifiers 0 or 5 (the texts of
// FORM_get_error_string). Errors go to library 71 "FORM routines"; its texts
// are loaded by ERR_load_FORM_strings, which start-up does not run.
#pragma once

#include <cstdint>

#include "core/buffer.hpp"
#include "core/x509_algor.hpp"

namespace vorna {

struct X509;
struct X509_REQ;
struct EVP_PKEY;

inline constexpr int ERR_LIB_FORM = 71;

// Function codes of library 71.
enum : int {
  FORM_F_FORM_SIGN = 100,
  FORM_F_FORM_VERIFY = 101,
  FORM_F_ALLOC_ITEM = 102,
  FORM_F_ADD_ITEM = 103,
  FORM_F_MODIFY_ITEM = 104,
  FORM_F_ALLOC_TABLE = 105,
  FORM_F_FORM_ESCAPE_VALUE = 106,
  FORM_F_FORM_UNESCAPE_VALUE = 107,
  FORM_F_FORM_UNESCAPE_DATA = 108,
  FORM_F_FORM_MAKE_SIGNATURE = 109,
  FORM_F_FORM_VERIFY_SIGNATURE = 110,
  FORM_F_FORM_X509_ENCODE = 111,
  FORM_F_FORM_ENCODE_VALUE = 113,
  FORM_F_FORM_DECODE_VALUE = 114,
  FORM_F_FORM_ALLOC_TABLE_BUF = 115,
};

// Reasons of library 71.
enum : int {
  FORM_R_DATA_PARSING_ERROR = 100,
  FORM_R_DATA_MERGING_ERROR = 101,
  FORM_R_ERROR_SIGNING = 102,
  FORM_R_ERROR_VERIFYING = 103,
  FORM_R_NOT_SIGNED = 104,
  FORM_R_TABLE_ALLOCATION_ERROR = 105,
  FORM_R_ITEM_MODIFYING_ERROR = 106,
  FORM_R_CERTIFICATE_NOT_FOUND = 107,
  FORM_R_PRIVATE_KEY_NOT_FOUND = 108,
  FORM_R_NID2OBJ_FAILURE = 109,
  FORM_R_SIGNATURE_FORMAT_ERROR = 110,
  FORM_R_SIGNATURE_INFO_NOT_FOUND = 111,
  FORM_R_VERSION_FIELD_NOT_FOUND = 112,
  FORM_R_SIGNATURE_NOT_FOUND = 113,
  FORM_R_UNKNOWN_SIGNATURE_ALGORITHM = 114,
  FORM_R_UNKNOWN_PUBLIC_KEY_ALGORITHM = 115,
  FORM_R_UNKNOWN_HASH_ALGORITHM = 116,
  FORM_R_UNKNOWN_SIGNATURE_VERSION = 117,
  FORM_R_DATA_UNESCAPING_ERROR = 118,
};

// ASN.1 function codes of the FORM_SIGN codec (library 13).
enum : int {
  ASN1_F_D2I_FORM_SIGN = 235,
  ASN1_F_FORM_SIGN_NEW = 236,
};

// Results.
enum : int {
  FORM_OK = 0,
  FORM_PARSING_ERROR = 1,
  FORM_MERGING_ERROR = 2,
  FORM_SIGNING_ERROR = 3,
  FORM_SIGNATURE_NOT_REQUIRED = 4,
  FORM_SIGNATURE_FAILURE = 5,
  FORM_NOT_SIGNED = 6,
};

// Verification flag: version 4 data is re-escaped before the check, and
// version 5 data taken as given. The whole flag word is also the ignore
// mask of chain errors of versions 3 to 5.
inline constexpr uint64_t FORM_FLAG_REESCAPE = 0x1;

struct FORM_SIGN {
  X509_ALGOR* algorithm;       // the signature algorithm, NULL parameters
  ::ASN1_BIT_STRING* signature;  // 0 unused bits
};

FORM_SIGN* FORM_SIGN_new();
void FORM_SIGN_free(FORM_SIGN* s);
int i2d_FORM_SIGN(const FORM_SIGN* s, unsigned char** pp);
FORM_SIGN* d2i_FORM_SIGN(FORM_SIGN** a, const unsigned char** pp, long length);

// len 0 means up to the first NUL. On success *out is a new NUL-terminated
// block (release with free) and the result 0; otherwise 3 and *out is left
// alone.
int FORM_sign(const char* data, int len, char** out, X509* cert, EVP_PKEY* key, int version);
int FORM_verify(const char* data, int len, const char* block, X509* cert, int* version_out);
// *signed_out (when given and NULL) receives the data that was verified.
int FORM_verify_ex(const char* data, int len, const char* block, X509* cert, int* version_out, uint64_t flags,
                   BUFFER** signed_out);
// Only versions 1 and 2 can succeed: a request gives no certificate.
int FORM_verify_by_request(const char* data, int len, const char* block, X509_REQ* req, int* version_out);
int FORM_verify_by_request_ex(const char* data, int len, const char* block, X509_REQ* req, int* version_out,
                              uint64_t flags);
int FORM_verify_by_key(const char* data, int len, const char* block, EVP_PKEY* key, int* version_out, X509* cert,
                       uint64_t flags, BUFFER** signed_out);

// 1 to 5, 4 without a "SignVersion=" field; 0 for a field with a second
// '=' (reason 100), a number outside 1 to 5 (117), or no table (105).
int FORM_get_version(const char* block);
// The CMS DER of a version 3, 4 or 5 block; NULL without an error for 1
// and 2, with reason 100 for a missing "Signature=" and 117 otherwise.
BUFFER* FORM_CMS_decode(const char* block);
// "ok" ... "form not signed"; "error number N" (a per-thread buffer) else.
const char* FORM_get_error_string(int result);
void ERR_load_FORM_strings();

// '&' dropped, '+' a space, "%XX" the byte; every other byte copied. A new
// buffer; NULL with reason 33.
BUFFER* FORM_unescape_data(const char* data, int len);
// base64 in 64-character lines each ended by a line feed, then letters and
// digits kept, a space as '+', every other byte as "%XX". Release with free.
char* FORM_encode_value(const unsigned char* data, int len);
// Unescaped and base64-decoded; NULL on failure.
BUFFER* FORM_decode_value(const char* value);
// The encoded value of a certificate's DER (release with free), and back.
char* FORM_X509_encode(X509* cert);
X509* FORM_X509_decode(const char* value);

}  // namespace vorna
