// RFC 3161 time-stamp structures: the message imprint with its running
// digest, the request, the TSTInfo with its accuracy, the status information
// and the response, each with a constructor, a free and DER codecs, and the
// operations that fill, read, encode and decode them.
//
// Errors go to library 80 ("TSP") with the function and reason codes below;
// the d2i_ decoders report under library 13 with functions 100 to 111.
// Caller buffers follow the buffer protocol: without a buffer the needed
// length is stored and 1 returned; with a shorter one the needed length is
// stored and 0 returned; else the bytes are copied, the length stored, 1.
#pragma once

#include <cstdint>

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509_ext.hpp"
#include "core/asn1_frame.hpp"
#include "core/obj.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int ERR_LIB_TSP = 80;

// ---- reasons of library 80 ----
enum : int {
  TSP_R_BN_LIB = 3,
  TSP_R_NESTED_ASN1_ERROR = 4,
  TSP_R_OBJ_LIB = 8,
  TSP_R_X509_LIB = 11,
  TSP_R_INVALID_PARAMETER = 13,
  TSP_R_MALLOC_FAILURE = 33,
  TSP_R_RAND_LIB = 69,
  TSP_R_CADB_LIB = 66,
  TSP_R_PASSED_UP = 80,
  TSP_R_MISSING_PARAMETER = 100,
  TSP_R_UNKNOWN_DIGEST_ALGORITHM = 101,
  TSP_R_ILLEGAL_STATE = 102,
  TSP_R_INVALID_DIGEST_LENGTH = 103,
  TSP_R_MISSING_TOKEN = 104,
  TSP_R_UNEXPECTED_TOKEN = 105,
  TSP_R_UNSUPPORTED_NAME_TYPE = 106,
  TSP_R_MISSING_EXTENDED_KEY_USAGE = 107,
  TSP_R_NON_CRITICAL_EXTENSION = 108,
  TSP_R_NON_CRITICAL_EXTENDED_KEY_USAGE = 109,
  TSP_R_NOT_ONLY_ONE_KEY_PURPOSE = 110,
  TSP_R_TIMESTAMP_PURPOSE_NOT_FOUND = 111,
  TSP_R_INVALID_TOKEN_CONTENT_TYPE = 112,
  TSP_R_INVALID_TOKEN_CONTENT = 113,
  TSP_R_TOKEN_VERIFICATION_FAILED = 114,
  TSP_R_TOKEN_NOT_SIGNED = 115,
  TSP_R_TOO_MANY_SIGNATURES = 116,
  TSP_R_INVALID_SIGNATURE = 117,
  TSP_R_INVALID_CERTIFICATE = 118,
  TSP_R_MISSING_SIGNING_CERT_ATTRIBUTE = 119,
  TSP_R_INVALID_TOKEN_VERSION = 120,
  TSP_R_INVALID_TSA_NAME = 121,
  TSP_R_MISSING_POLICY = 122,
  TSP_R_INVALID_POLICY = 123,
  TSP_R_INVALID_MESSAGE_IMPRINT = 124,
  TSP_R_MISSING_NONCE = 125,
  TSP_R_INVALID_NONCE = 126,
  TSP_R_INVALID_VALUE = 127,
};

// ---- function codes of library 80 (100 to 111 also serve library 13) ----
enum : int {
  TSP_F_D2I_TIME_STAMP_REQ = 100,
  TSP_F_TIME_STAMP_REQ_NEW = 101,
  TSP_F_D2I_MESSAGE_IMPRINT = 102,
  TSP_F_MESSAGE_IMPRINT_NEW = 103,
  TSP_F_D2I_TIME_STAMP_RESP = 104,
  TSP_F_TIME_STAMP_RESP_NEW = 105,
  TSP_F_D2I_PKI_STATUS_INFO = 106,
  TSP_F_PKI_STATUS_INFO_NEW = 107,
  TSP_F_D2I_TST_INFO = 108,
  TSP_F_TST_INFO_NEW = 109,
  TSP_F_D2I_ACCURACY = 110,
  TSP_F_ACCURACY_NEW = 111,
  TSP_F_MESSAGE_IMPRINT_INIT = 112,
  TSP_F_MESSAGE_IMPRINT_SET = 113,
  TSP_F_MESSAGE_IMPRINT_UPDATE = 114,
  TSP_F_MESSAGE_IMPRINT_FINAL = 115,
  TSP_F_MESSAGE_IMPRINT_ENCODE = 116,
  TSP_F_MESSAGE_IMPRINT_DECODE = 117,
  TSP_F_MESSAGE_IMPRINT_GET_HASH_ALGORITHM = 118,
  TSP_F_MESSAGE_IMPRINT_GET_HASHED_MESSAGE = 119,
  TSP_F_TIME_STAMP_REQ_SET_MESSAGE_IMPRINT = 120,
  TSP_F_TIME_STAMP_REQ_SET_POLICY = 121,
  TSP_F_TIME_STAMP_REQ_SET_NONCE = 122,
  TSP_F_TIME_STAMP_REQ_SET_CERT_REQ = 123,
  TSP_F_TIME_STAMP_REQ_ENCODE = 124,
  TSP_F_TIME_STAMP_REQ_DECODE = 125,
  TSP_F_TIME_STAMP_REQ_GET_VERSION = 126,
  TSP_F_TIME_STAMP_REQ_GET_MESSAGE_IMPRINT = 137,
  TSP_F_TIME_STAMP_REQ_GET_POLICY = 138,
  TSP_F_TIME_STAMP_REQ_GET_NONCE = 139,
  TSP_F_TIME_STAMP_REQ_GET_CERT_REQ = 140,
  TSP_F_TIME_STAMP_RESP_SET_STATUS = 142,
  TSP_F_TIME_STAMP_RESP_ADD_STATUS_STRING = 143,
  TSP_F_TIME_STAMP_RESP_SET_FAIL_INFO = 144,
  TSP_F_TIME_STAMP_RESP_SET_TOKEN = 145,
  TSP_F_TIME_STAMP_RESP_ENCODE = 146,
  TSP_F_TIME_STAMP_RESP_DECODE = 147,
  TSP_F_TIME_STAMP_RESP_PRINT_FP = 148,
  TSP_F_TIME_STAMP_RESP_PRINT = 149,
  TSP_F_TIME_STAMP_RESP_GET_STATUS = 150,
  TSP_F_TIME_STAMP_RESP_GET_STATUS_STRINGS = 151,
  TSP_F_TIME_STAMP_RESP_GET_FAIL_INFO = 152,
  TSP_F_TIME_STAMP_RESP_GET_TOKEN = 153,
  TSP_F_TIME_STAMP_TOKEN_NEW = 155,  // 155 to 177: the token operations (tsp_sign.hpp)
  TSP_F_VERIFY_CTX_NEW = 180,        // 180 to 186: the verification context
  TSP_F_MESSAGE_IMPRINT_CMP = 187,
  TSP_F_TIME_STAMP_REQ_USE_NONCE = 188,
  TSP_F_TIME_STAMP_RESP_GET_STATUS_STRING = 189,  // both status-string getters
  TSP_F_TIME_STAMP_TOKEN_SET_TSA = 190,
  TSP_F_TIME_STAMP_TOKEN_GET_TST_INFO = 191,
  TSP_F_TIME_STAMP_TOKEN_SET_TST_INFO = 192,
  TSP_F_TST_INFO_SET_POLICY = 200,
  TSP_F_TST_INFO_SET_MESSAGE_IMPRINT = 201,
  TSP_F_TST_INFO_SET_SERIAL_NUMBER = 202,
  TSP_F_TST_INFO_SET_GEN_TIME = 203,
  TSP_F_TST_INFO_SET_ACCURACY = 204,
  TSP_F_TST_INFO_SET_ORDERING = 205,
  TSP_F_TST_INFO_SET_NONCE = 206,
  TSP_F_TST_INFO_ADD_CERT = 207,
  TSP_F_TST_INFO_ENCODE = 208,
  TSP_F_TST_INFO_DECODE = 209,
  TSP_F_TST_INFO_GET_VERSION = 210,
  TSP_F_TST_INFO_GET_POLICY = 211,
  TSP_F_TST_INFO_GET_MESSAGE_IMPRINT = 212,
  TSP_F_TST_INFO_GET_SERIAL_NUMBER = 213,
  TSP_F_TST_INFO_GET_GEN_TIME = 214,
  TSP_F_TST_INFO_GET_ACCURACY = 215,
  TSP_F_TST_INFO_GET_ORDERING = 216,
  TSP_F_TST_INFO_GET_NONCE = 217,
  TSP_F_TST_INFO_GET_TSA = 218,
  TSP_F_TST_INFO_SET_TSA = 219,
  TSP_F_X509_CHECK_TSA_EXTENSIONS = 220,
  TSP_F_ADD_CERT = 221,
  TSP_F_ADD_CTL = 222,
  TSP_F_VERIFY_CTX_GET_SIGNING_CERT = 223,
  TSP_F_TOKEN_VERIFY_RESULTS_NEW = 224,
  TSP_F_CERT_VERIFY_RESULTS_NEW = 225,
};

// Response status values and failure bits.
enum : int {
  TSP_STATUS_GRANTED = 0,
  TSP_STATUS_GRANTED_WITH_MODS = 1,
  TSP_STATUS_REJECTION = 2,
  TSP_STATUS_WAITING = 3,
  TSP_STATUS_REVOCATION_WARNING = 4,
  TSP_STATUS_REVOCATION_NOTIFICATION = 5,
};
inline constexpr uint32_t TSP_FAIL_BAD_ALG = 1u << 0;
inline constexpr uint32_t TSP_FAIL_BAD_REQUEST = 1u << 2;
inline constexpr uint32_t TSP_FAIL_BAD_DATA_FORMAT = 1u << 5;
inline constexpr uint32_t TSP_FAIL_TIME_NOT_AVAILABLE = 1u << 14;
inline constexpr uint32_t TSP_FAIL_UNACCEPTED_POLICY = 1u << 15;
inline constexpr uint32_t TSP_FAIL_UNACCEPTED_EXTENSION = 1u << 16;
inline constexpr uint32_t TSP_FAIL_ADD_INFO_NOT_AVAILABLE = 1u << 17;
inline constexpr uint32_t TSP_FAIL_SYSTEM_FAILURE = 1u << 25;

struct TIME_STAMP_TOKEN;  // tsp_sign.hpp

struct MESSAGE_IMPRINT {
  X509_ALGOR* hash_algorithm;    // NULL until set
  ::ASN1_STRING* hashed_message;  // OCTET STRING, NULL until set
  EVP_MD_CTX md_ctx;             // the running digest; digest NULL until MESSAGE_IMPRINT_init
  int references;                // under lock 34
};

struct TIME_STAMP_REQ {
  ::ASN1_INTEGER* version;  // 1 at creation
  MESSAGE_IMPRINT* message_imprint;
  ASN1_OBJECT* policy;    // NULL: absent
  ::ASN1_INTEGER* nonce;  // NULL: absent
  int cert_req;           // 0 or 255
  Stack<X509_EXTENSION>* extensions;
};

struct ACCURACY {
  ::ASN1_INTEGER* seconds;
  ::ASN1_INTEGER* millis;
  ::ASN1_INTEGER* micros;
};

struct TST_INFO {
  ::ASN1_INTEGER* version;  // 1 at creation
  ASN1_OBJECT* policy;
  MESSAGE_IMPRINT* message_imprint;
  ::ASN1_INTEGER* serial_number;
  ::ASN1_GENERALIZEDTIME* gen_time;
  ACCURACY* accuracy;
  int ordering;  // 0 or 255
  ::ASN1_INTEGER* nonce;
  GENERAL_NAME* tsa;
  Stack<X509_EXTENSION>* extensions;
  int references;  // under lock 34
};

struct PKI_STATUS_INFO {
  ::ASN1_INTEGER* status;               // 0 at creation
  Stack<::ASN1_STRING>* status_strings;  // UTF8String list, NULL when absent
  ::ASN1_STRING* fail_info;              // BIT STRING, NULL when absent
};

struct TIME_STAMP_RESP {
  PKI_STATUS_INFO* status;
  ::ASN1_STRING* token;       // the token's whole DER, type SEQUENCE; NULL when absent
  TIME_STAMP_TOKEN* decoded;  // made by TIME_STAMP_RESP_decode
};

// ---- constructors, frees, DER codecs ----
MESSAGE_IMPRINT* MESSAGE_IMPRINT_new();
void MESSAGE_IMPRINT_free(MESSAGE_IMPRINT* mi);  // drops one reference
int i2d_MESSAGE_IMPRINT(const MESSAGE_IMPRINT* mi, unsigned char** pp);
MESSAGE_IMPRINT* d2i_MESSAGE_IMPRINT(MESSAGE_IMPRINT** a, const unsigned char** pp, long length);

TIME_STAMP_REQ* TIME_STAMP_REQ_new();
void TIME_STAMP_REQ_free(TIME_STAMP_REQ* req);
int i2d_TIME_STAMP_REQ(const TIME_STAMP_REQ* req, unsigned char** pp);
TIME_STAMP_REQ* d2i_TIME_STAMP_REQ(TIME_STAMP_REQ** a, const unsigned char** pp, long length);

ACCURACY* ACCURACY_new();
void ACCURACY_free(ACCURACY* a);
int i2d_ACCURACY(const ACCURACY* a, unsigned char** pp);
ACCURACY* d2i_ACCURACY(ACCURACY** a, const unsigned char** pp, long length);

TST_INFO* TST_INFO_new();
void TST_INFO_free(TST_INFO* tst);  // drops one reference
int i2d_TST_INFO(const TST_INFO* tst, unsigned char** pp);
TST_INFO* d2i_TST_INFO(TST_INFO** a, const unsigned char** pp, long length);

PKI_STATUS_INFO* PKI_STATUS_INFO_new();
void PKI_STATUS_INFO_free(PKI_STATUS_INFO* si);
int i2d_PKI_STATUS_INFO(const PKI_STATUS_INFO* si, unsigned char** pp);
PKI_STATUS_INFO* d2i_PKI_STATUS_INFO(PKI_STATUS_INFO** a, const unsigned char** pp, long length);

TIME_STAMP_RESP* TIME_STAMP_RESP_new();
void TIME_STAMP_RESP_free(TIME_STAMP_RESP* resp);
int i2d_TIME_STAMP_RESP(const TIME_STAMP_RESP* resp, unsigned char** pp);
TIME_STAMP_RESP* d2i_TIME_STAMP_RESP(TIME_STAMP_RESP** a, const unsigned char** pp, long length);

// ---- message imprint ----
// The digest OIDs taken (exact dotted text): the toolkit's own GOST R 34.11-94
// under its private arc, 1.2.643.2.2.9, the GOST R 34.11-2012 pair (NULL
// parameters), SHA-1, SHA-224/256/384/512 and MD5 (parameters absent).
int MESSAGE_IMPRINT_init(MESSAGE_IMPRINT* mi, const char* oid_text);
int MESSAGE_IMPRINT_update(MESSAGE_IMPRINT* mi, const void* data, int len);
// Stores the digest (byte-reversed for 1.2.643.2.2.9 only) and restarts it.
int MESSAGE_IMPRINT_final(MESSAGE_IMPRINT* mi);
int MESSAGE_IMPRINT_set(MESSAGE_IMPRINT* mi, const char* oid_text, const unsigned char* hash, int len);
int MESSAGE_IMPRINT_encode(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len);
MESSAGE_IMPRINT* MESSAGE_IMPRINT_decode(const unsigned char* der, int len);
// 0 when equal, -1 otherwise.
int MESSAGE_IMPRINT_cmp(const MESSAGE_IMPRINT* a, const MESSAGE_IMPRINT* b);
// Dotted text with its NUL (the length counts the NUL).
int MESSAGE_IMPRINT_get_hash_algorithm(const MESSAGE_IMPRINT* mi, char* buf, int* len);
int MESSAGE_IMPRINT_get_hashed_message(const MESSAGE_IMPRINT* mi, unsigned char* buf, int* len);

// ---- request ----
int TIME_STAMP_REQ_set_message_imprint(TIME_STAMP_REQ* req, const unsigned char* der, int len);
int TIME_STAMP_REQ_set_policy(TIME_STAMP_REQ* req, const char* text, int len);
// An unsigned big-endian number.
int TIME_STAMP_REQ_set_nonce(TIME_STAMP_REQ* req, const unsigned char* bytes, int len);
// A random nonce of bits (clamped to 64..256) bits: from the PSE generator
// when it runs, else from the operating system.
int TIME_STAMP_REQ_use_nonce(TIME_STAMP_REQ* req, int bits);
int TIME_STAMP_REQ_set_cert_req(TIME_STAMP_REQ* req, int flag);
int TIME_STAMP_REQ_encode(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);
// Also checks the imprint's digest: unknown OID or digest gives soft last
// error 9 (unreadable DER: soft last error 20), a wrong hash length reason 103.
TIME_STAMP_REQ* TIME_STAMP_REQ_decode(const unsigned char* der, int len);
int TIME_STAMP_REQ_get_version(const TIME_STAMP_REQ* req, long* out);
int TIME_STAMP_REQ_get_cert_req(const TIME_STAMP_REQ* req, int* out);
int TIME_STAMP_REQ_get_message_imprint(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);
// Dotted text without NUL; absent: length 0, 1.
int TIME_STAMP_REQ_get_policy(const TIME_STAMP_REQ* req, char* buf, int* len);
// The INTEGER's DER content octets; absent: length 0, 1.
int TIME_STAMP_REQ_get_nonce(const TIME_STAMP_REQ* req, unsigned char* buf, int* len);

// ---- response ----
int TIME_STAMP_RESP_set_status(TIME_STAMP_RESP* resp, int status);
// The text is in the input character set and is stored as UTF-8.
int TIME_STAMP_RESP_add_status_string(TIME_STAMP_RESP* resp, const char* text, int len);
int TIME_STAMP_RESP_set_fail_info(TIME_STAMP_RESP* resp, uint32_t mask);
int TIME_STAMP_RESP_set_token(TIME_STAMP_RESP* resp, const unsigned char* der, int len);
int TIME_STAMP_RESP_encode(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len);
// Status 0 and 1 need a token, which is decoded; other statuses must come
// without one.
TIME_STAMP_RESP* TIME_STAMP_RESP_decode(const unsigned char* der, int len);
int TIME_STAMP_RESP_get_status(const TIME_STAMP_RESP* resp, long* out);
int TIME_STAMP_RESP_get_fail_info(const TIME_STAMP_RESP* resp, uint32_t* out);
// Strings come out of UTF-8 into the output character set.
int TIME_STAMP_RESP_get_status_string(const TIME_STAMP_RESP* resp, char* buf, int* len, int index);
// All strings joined by LF, the last followed by a NUL (counted).
int TIME_STAMP_RESP_get_status_strings(const TIME_STAMP_RESP* resp, char* buf, int* len);
int TIME_STAMP_RESP_get_token(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len);

// Texts of library 80.
void ERR_load_TSP_strings();

// ---- shared by the time-stamp modules ----
// Copies n bytes by the buffer protocol (len NULL: reason 100 under func).
int tsp_out(int func, const void* data, int n, void* buf, int* len);
// A new INTEGER from the DER content octets (two's complement).
::ASN1_INTEGER* tsp_integer_from_content(const unsigned char* c, int n);
// The DER content octets of an INTEGER into out (room for n + 1 bytes made
// by the caller through the returned length first); -1 on failure.
int tsp_integer_content(const ::ASN1_INTEGER* a, unsigned char* out);
// A new unsigned INTEGER of the big-endian bytes.
::ASN1_INTEGER* tsp_integer_from_unsigned(const unsigned char* b, int n);
// Dotted OID text (without NUL) of a, in a 256-byte buffer; -1 on failure.
int tsp_oid_text(const ASN1_OBJECT* a, char* text256);
// A copy of text (len < 0: up to the NUL) turned into an OID, names allowed.
ASN1_OBJECT* tsp_txt2obj(const char* text, int len);
// Field setters of requests and TSTInfo: slot NULL (no record), or a NULL or
// empty argument, fails with (func, missing parameter); a value that cannot
// be made fails with (func, fail_reason); otherwise the old value goes.
int tsp_set_policy(ASN1_OBJECT** slot, int func, const char* text, int len, int fail_reason);
int tsp_set_imprint(MESSAGE_IMPRINT** slot, int func, const unsigned char* der, int len);
// Big-endian unsigned bytes; len 0 gives the value 0.
int tsp_set_unsigned(::ASN1_INTEGER** slot, int func, const unsigned char* bytes, int len);
// Reference counting under lock 34.
void MESSAGE_IMPRINT_up_ref(MESSAGE_IMPRINT* mi);
void TST_INFO_up_ref(TST_INFO* tst);

}  // namespace vorna

#define TSP_ERR(func, reason) VORNA_ERR(::vorna::ERR_LIB_TSP, (func), (reason))
