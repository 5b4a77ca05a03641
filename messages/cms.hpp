// The CMS message object: the one handle through which the toolkit builds
// (and, fed an encoding, reads) PKCS#7/CMS messages without touching the
// PKCS7 tree. Building runs in this order:
//
//   CMS* m = CMS_new();
//   CMS_set_type(m, NID_pkcs7_signed, CMS_FLAG_SIGNING_TIME);
//   CMS_add_signature(m, cert, key, NID_undef);
//   CMS_update(m, data, len);   // any number of times
//   CMS_final(m);
//   BUFFER* der = CMS_get(m, 1);  // 2: PEM
//   CMS_free(m);
//
// Errors go to library 33 under the function codes below; most failures end
// with a closing (33, function, 33) entry.
#pragma once

#include <cstdint>
#include <ctime>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certservices/x509_lu.hpp"
#include "certservices/x509_vfy_err.hpp"
#include "core/buffer.hpp"
#include "keystore/pkey.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna {

// ---- flag word (CMS and PKCS7) ----
inline constexpr uint64_t CMS_FLAG_DETACHED = 0x1;
inline constexpr uint64_t CMS_FLAG_SIGNING_TIME = 0x2;
inline constexpr uint64_t CMS_FLAG_CERTS_ONLY = 0x4;
inline constexpr uint64_t CMS_FLAG_NO_MESSAGE_CERTS = 0x8;
inline constexpr uint64_t CMS_FLAG_NO_MESSAGE_CRLS = 0x10;
inline constexpr uint64_t CMS_FLAG_RECIP_EXPLICIT = 0x40;
inline constexpr uint64_t CMS_FLAG_RECIP_PSEUDO = 0x80;
inline constexpr uint64_t CMS_FLAG_RANDOM_UKM = 0x100;
inline constexpr uint64_t CMS_FLAG_DER_ONLY = 0x200;
inline constexpr uint64_t CMS_FLAG_ENVELOPED_V2 = 0x400;
inline constexpr uint64_t CMS_FLAG_PEM_CERTIFICATE = 0x800;
inline constexpr uint64_t CMS_FLAG_SIGNING_CERT = 0x1000;
inline constexpr uint64_t CMS_FLAG_NO_CONTENT_TYPE = 0x4000;
inline constexpr uint64_t CMS_FLAG_RAW_CONTENT = 0x8000;
inline constexpr uint64_t CMS_FLAG_DER_DETACHED_SIGNED = 0x10000;
inline constexpr uint64_t CMS_FLAG_TOKEN_DIGEST = 0x20000;
inline constexpr uint64_t CMS_FLAG_DER_ENVELOPED = 0x40000;

// ---- function codes of library 33 ----
enum : int {
  PKCS7_F_CMS_NEW = 126,
  PKCS7_F_CMS_SET_TYPE = 127,
  PKCS7_F_CMS_UPDATE = 128,
  PKCS7_F_CMS_FINAL = 129,
  PKCS7_F_CMS_GET = 136,
  PKCS7_F_CMS_ADD_CERT = 139,
  PKCS7_F_CMS_ADD_SIGNATURE = 140,
  PKCS7_F_CMS_SET_CIPHER = 141,
  PKCS7_F_CMS_ADD_CRL = 142,
  PKCS7_F_CMS_PASSWD2KEY = 145,
  PKCS7_F_CMS_DIGESTED_SET_MD = 146,
};

// Verification result codes of a signature.
enum : int {
  CMS_VERIFY_OK = 0,
  CMS_VERIFY_SIGNATURE_FAILURE = 1,
  CMS_VERIFY_OUT_OF_MEMORY = 2,
  CMS_VERIFY_INTERNAL_ERROR = 3,
  CMS_VERIFY_MISSING_SIGNING_CERT = 4,
  CMS_VERIFY_INVALID_SIGNING_CERT = 5,
  CMS_VERIFY_CERT_SIGNATURE_FAILURE = 6,
};

// One signer of a parsed message and the outcome of its checks.
struct CMS_SIGNATURE {
  ATTRIBUTE* issuer_attributes;  // X509_NAME_split of the issuer
  BUFFER* serial_bytes;          // content bytes of the serial number
  X509_NAME* issuer;
  ::ASN1_INTEGER* serial;
  CERT* cert;                    // the signer's certificate view
  struct tm* signing_time;       // NULL when the signer has none (UTCTime or GeneralizedTime)
  int cert_status;               // -1 until checked, then the CERT's result (1 valid)
  int signature_status;          // -1 until checked, then 1 or 0
  Stack<X509_VERIFY_ERROR>* errors;
  Stack<CMS_SIGNATURE>* counter_signatures;
  BUFFER* ski_bytes;             // subject key identifier of an identifier-only signer
  ::ASN1_STRING* ski;
  BUFFER* comment;               // signatureComment text
};

// One recipient of a parsed message.
struct CMS_RECIPIENT {
  ATTRIBUTE* issuer_attributes;
  BUFFER* serial_bytes;
  X509_NAME* issuer;
  ::ASN1_INTEGER* serial;
  int kind;  // 0 standard, 1 explicit key agreement, 2 key agreement inside key transport
};

struct CMS {
  int type;          // message type NID, 0 until known
  int detached;      // of a parsed message
  int content_type;  // of a parsed message's content
  int cipher;        // of a parsed enveloped or encrypted message
  int building;      // 1 after CMS_set_type
  ::BIO* chain;      // the processing chain
  ::BIO* input;      // the encoded message while parsing
  ::BIO* content;    // content saved by a verify or decrypt
  ::BIO* detached_content;
  PKCS7* p7;
  X509_STORE* store;  // one reference
  Stack<CMS_SIGNATURE>* signatures;
  Stack<CMS_RECIPIENT>* recipients;
  Stack<CERT>* certificates;
  Stack<CRL>* crls;
  int no_signers;
  uint64_t flags;
  BUFFER* input_buffer;
};

// ---- object ----
// A zeroed object holding a new PKCS7; NULL with (33, 126, 33).
CMS* CMS_new();
// Frees everything the object holds; NULL is accepted.
void CMS_free(CMS* cms);
// The flag word (0 for NULL).
uint64_t CMS_get_flags(const CMS* cms);
// Sets the flag word and copies it into the PKCS7's; returns it.
uint64_t CMS_set_flags(CMS* cms, uint64_t flags);

// Records: zeroed, both statuses -1. Freeing frees every member, the
// counter-signatures included; NULL is accepted.
CMS_SIGNATURE* CMS_SIGNATURE_new();
void CMS_SIGNATURE_free(CMS_SIGNATURE* s);
CMS_RECIPIENT* CMS_RECIPIENT_new();
void CMS_RECIPIENT_free(CMS_RECIPIENT* r);
// A copy whose issuer list is split again from the issuer name; NULL on failure.
CMS_RECIPIENT* CMS_RECIPIENT_dup(const CMS_RECIPIENT* r);

// Appends {code, CMS_verify_error_string(code), ignored when code is not 0
// and bit (code mod 32) of mask is set}; an error that is not ignored (or a
// record that cannot be made) sets the signature status to 0. 1, or 0 when
// the record could not be made.
int CMS_SIGNATURE_add_verify_error(CMS_SIGNATURE* s, int code, uint64_t mask);
// The text of a verification result code; "error number N" for another code
// (in a buffer of the calling thread, valid until its next such call).
const char* CMS_verify_error_string(long code);

// A new store with one local lookup "cms" (level 0) holding the X509 of
// every message CERT and the X509_CRL of every message CRL; NULL for a NULL
// object or when no store can be made.
X509_STORE* CMS_create_store(CMS* cms);

// ---- building ----
// 22 signedData (version 1, inner data; flag 0x4 drops the inner content,
// else flag 0x1 makes it detached), 23 envelopedData (version 0, RUS-GAMMAR),
// 25 digestedData (version 0, inner data, RUS-HASH), 26 encryptedData
// (version 1, RUS-GAMMAR). Another type: (33, 127, 112). 1, or 0 closed with
// (33, 127, 33).
int CMS_set_type(CMS* cms, int type, uint64_t flags);
int CMS_set_content_type(CMS* cms, int nid);
int CMS_set_encapsulated_content_type(CMS* cms, int nid);
int CMS_set_content(CMS* cms, CMS* inner);
int CMS_set_cipher(CMS* cms, int nid);
int CMS_digested_set_md(CMS* cms, int nid);
// encryptedData only: the content key beside the structure is replaced by a
// copy of key (the old one wiped).
int CMS_encrypted_set_key(CMS* cms, const unsigned char* key, int len);
// PBKDF2 of the password (length below 1: strlen) with HMAC over SHA-1, or
// over GOST R 34.11-94 for cipher 174, salt 8 zero bytes, iterations (below
// 1: 2048), into key (room for EVP_MAX_KEY_LENGTH bytes); the cipher's key
// length goes to *key_len. 1, or 0 with (33, 145, 12) then (33, 145, 33),
// the key area wiped.
int CMS_passwd2key(int cipher_nid, const char* passwd, int passwd_len, unsigned char* key, int* key_len,
                   int iterations);

// The certificate and key must belong together (CERT_PKEY_is_pair).
int CMS_add_signature(CMS* cms, const CERT* cert, const PKEY* key, int md_nid);
int _CMS_add_signature(CMS* cms, X509* x509, EVP_PKEY* pkey, int md_nid);
int CMS_add_CERT(CMS* cms, const CERT* cert);
int CMS_add_CRL(CMS* cms, const CRL* crl);

// Building: the first call opens the chain; the data is written and the
// chain flushed. 1 or 0.
int CMS_update(CMS* cms, const void* data, int len);
// Building: PKCS7_dataFinal over the open chain; 1 with nothing done for an
// object that is not building.
int CMS_final(CMS* cms);
// The message: form 2 PEM ("PKCS7"; with flag 0x800 "CERTIFICATE" and no CR
// or LF), any other form the binary encoding.
BUFFER* CMS_get(CMS* cms, int form);

}  // namespace vorna
