// Signer attributes: the signed and unsigned lists of a signer info (adding,
// replacing, reading, several values read as one), and the attributes the
// toolkit defines or uses: signatureComment, contentTimestamp, timeStampToken,
// countersignature, the ESS signing certificate and the signature value.
//
// The error codes of library 33 used by the message library are here too.
#pragma once

#include "core/buffer.hpp"
#include "core/x509_attrib_add.hpp"
#include "messages/p7_asn1.hpp"
#include "messages/x_ess.hpp"

namespace vorna {

// Function codes of library 33.
enum : int {
  PKCS7_F_PKCS7_ADD_CERTIFICATE = 100,
  PKCS7_F_PKCS7_ADD_CRL = 101,
  PKCS7_F_PKCS7_ADD_RECIPIENT_INFO = 102,
  PKCS7_F_PKCS7_ADD_SIGNER = 103,
  PKCS7_F_PKCS7_CTRL = 104,
  PKCS7_F_PKCS7_DATAINIT = 105,
  PKCS7_F_PKCS7_DATASIGN = 106,
  PKCS7_F_PKCS7_SET_CIPHER = 108,
  PKCS7_F_PKCS7_SET_CONTENT = 109,
  PKCS7_F_PKCS7_SET_TYPE = 110,
  PKCS7_F_PKCS7_RECIP_INFO_SET = 117,
  PKCS7_F_PKCS7_ADD_SIGNATURE_COMMENT = 148,
  PKCS7_F_X509_GET_DIGEST = 149,
  PKCS7_F_PKCS7_ADD_SIGNING_CERT = 150,
  PKCS7_F_PKCS7_ADD_TIME_STAMP_TOKEN = 151,
  PKCS7_F_PKCS7_GET_TIME_STAMP_TOKEN = 152,
  PKCS7_F_PKCS7_GET_TIME_STAMP_TOKENS = 153,
  PKCS7_F_PKCS7_ADD_COUNTER_SIGNATURES = 154,
  PKCS7_F_PKCS7_GET_COUNTER_SIGNATURES = 155,
  PKCS7_F_PKCS7_GET_SIGNATURE_VALUE = 156,
  PKCS7_F_PKCS7_ADD_CONTENT_TIME_STAMP = 157,
  PKCS7_F_PKCS7_GET_CONTENT_TIME_STAMP = 158,
  PKCS7_F_PKCS7_GET_SIGNATURE_COMMENT = 159,
};
// Reasons of library 33 (the library's own and the common library reasons).
enum : int {
  PKCS7_R_EVP_LIB = 6,
  PKCS7_R_ASN1_LIB = 13,
  PKCS7_R_BIO_LIB = 32,
  PKCS7_R_RAND_LIB = 69,
  PKCS7_R_INTERNAL_ERROR_102 = 102,
  PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE = 104,
  PKCS7_R_UNABLE_TO_FIND_MEM_BIO = 107,
  PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST = 108,
  PKCS7_R_UNKNOWN_DIGEST_TYPE = 109,
  PKCS7_R_UNKNOWN_OPERATION = 110,
  PKCS7_R_UNSUPPORTED_CONTENT_TYPE = 112,
  PKCS7_R_WRONG_CONTENT_TYPE = 113,
  PKCS7_R_CIPHER_NOT_INITIALIZED = 124,
};

// ---- attribute lists of a signer ----
// Replace-or-append on the signed list; the value is taken over. 1 or 0.
int PKCS7_add_signed_attribute(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value);
// The same on the unsigned list.
int PKCS7_add_attribute(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value);
// Appends on the unsigned list.
int PKCS7_add_attribute_mult(PKCS7_SIGNER_INFO* si, int nid, int atrtype, void* value);
// The signer's list is freed and replaced by copies of the given attributes;
// 1, or 0 (the old list kept) when a copy fails.
int PKCS7_set_signed_attributes(PKCS7_SIGNER_INFO* si, Stack<X509_ATTRIBUTE>* sk);
int PKCS7_set_attributes(PKCS7_SIGNER_INFO* si, Stack<X509_ATTRIBUTE>* sk);
// The first value of nid (see _get_attribute), owned by the signer.
ASN1_TYPE* PKCS7_get_signed_attribute(PKCS7_SIGNER_INFO* si, int nid);
ASN1_TYPE* PKCS7_get_attribute(PKCS7_SIGNER_INFO* si, int nid);
// A new stack (free it with PKCS7_attribute_values_free) of the values, owned by the
// signer, of every unsigned attribute of nid in list order; NULL when the
// unsigned list is empty.
Stack<ASN1_TYPE>* PKCS7_get_attributes(PKCS7_SIGNER_INFO* si, int nid);
void PKCS7_attribute_values_free(Stack<ASN1_TYPE>* sk);
// The OBJECT of the contentType value and the OCTET STRING of the
// messageDigest value (owned by the list), or NULL.
ASN1_OBJECT* PKCS7_content_type_from_attributes(Stack<X509_ATTRIBUTE>* sk);
::ASN1_STRING* PKCS7_digest_from_attributes(Stack<X509_ATTRIBUTE>* sk);

// ---- the toolkit's attributes ----
// A NULL signer, value or certificate fails with (33, function, 12).
// Signed attribute 333: the CP1251 text (len below 1: up to the first NUL)
// in a string of type `type`. 1 or 0.
int PKCS7_add_signature_comment(PKCS7_SIGNER_INFO* si, const char* text, int len, int type);
// That attribute's string (owned by the signer), or NULL.
::ASN1_STRING* PKCS7_get_signature_comment(PKCS7_SIGNER_INFO* si);
// Signed attribute 317 holding the DER of a time-stamp token. 1 or 0.
int PKCS7_add_content_time_stamp(PKCS7_SIGNER_INFO* si, const unsigned char* der, int len);
// A new BUFFER with that DER, or NULL.
BUFFER* PKCS7_get_content_time_stamp(PKCS7_SIGNER_INFO* si);
// A further unsigned attribute 311 holding the DER of a time-stamp token.
int PKCS7_add_time_stamp_token(PKCS7_SIGNER_INFO* si, const unsigned char* der, int len);
// The DER of the first token, or NULL.
BUFFER* PKCS7_get_time_stamp_token(PKCS7_SIGNER_INFO* si);
// The DER of every token in order, up to the first value that is missing or
// not a SEQUENCE; NULL when there is none.
stack_st_BUFFER* PKCS7_get_time_stamp_tokens(PKCS7_SIGNER_INFO* si);
// A further unsigned attribute 53 holding the DER of the counter signer.
int PKCS7_add_counter_signature(PKCS7_SIGNER_INFO* si, PKCS7_SIGNER_INFO* counter);
// New signer infos, one decoded from the start of each countersignature
// value in order, up to the first value that is missing, not a SEQUENCE or
// not decodable; NULL when there is none.
Stack<PKCS7_SIGNER_INFO>* PKCS7_get_counter_signatures(PKCS7_SIGNER_INFO* si);
// A copy of the signature octets, or NULL.
BUFFER* PKCS7_get_signature_value(PKCS7_SIGNER_INFO* si);
// The digest md of the certificate's DER, or NULL.
BUFFER* X509_get_digest(X509* x, const EVP_MD* md);
// Signed attribute 310: a version-1 SigningCertificate naming x by its SHA-1
// hash, issuer and serial. 1 or 0.
int PKCS7_add_signing_cert(PKCS7_SIGNER_INFO* si, X509* x);
// The SigningCertificate of signed attribute 332 when present, else of 310;
// NULL when neither is a SEQUENCE value that decodes.
SIGNING_CERT* PKCS7_get_signing_cert(PKCS7_SIGNER_INFO* si);

}  // namespace vorna
