// Certificates, CRLs, names and keys as wholes: accessors and searches in
// certificate lists (the SHA-1 thumbprint among them), equality and order,
// the MD5 name and issuer-and-serial hashes, issuer matching by name and key
// identifier, the check that a private key belongs to a certificate, the key
// identifier digest and the certificate type word.
#pragma once

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_req.hpp"

namespace vorna {

inline constexpr int X509_F_X509_CHECK_PRIVATE_KEY = 128;
inline constexpr int X509_F_X509_GET_KEYID = 132;
inline constexpr int X509_R_CANT_CHECK_DH_KEY = 114;
inline constexpr int X509_R_KEY_TYPE_MISMATCH = 115;
inline constexpr int X509_R_KEY_VALUES_MISMATCH = 116;
inline constexpr int X509_R_UNKNOWN_KEY_TYPE = 117;

// The body's own fields (not copies); NULL for a NULL certificate or body.
X509_NAME* X509_get_issuer_name(const X509* x);
X509_NAME* X509_get_subject_name(const X509* x);
::ASN1_INTEGER* X509_get_serialNumber(const X509* x);
// A new reference to the body key (decoded once and cached); NULL for a NULL
// object or body, or a key that does not decode.
EVP_PKEY* X509_get_pubkey(const X509* x);
EVP_PKEY* X509_REQ_get_pubkey(const X509_REQ* req);

// The first certificate of the stack with that subject; with that issuer and
// serial; whose SHA-1 digest of its DER is the 20 bytes at sha1. NULL for a
// NULL stack or no match. The thumbprint is made on a certificate's first
// search and kept in its sha1 member (stored under lock 3).
X509* X509_find_by_subject(const Stack<X509>* sk, const X509_NAME* name);
X509* X509_find_by_issuer_and_serial(const Stack<X509>* sk, const X509_NAME* name, const ::ASN1_INTEGER* serial);
X509* X509_find_by_sha1_thumbprint(const Stack<X509>* sk, const unsigned char* sha1);

// Entry counts, then from the last entry: value length, value bytes, RDN
// index; then the objects from the last entry. 0 when equal.
int X509_NAME_cmp(const X509_NAME* a, const X509_NAME* b);
int X509_issuer_name_cmp(const X509* a, const X509* b);
int X509_subject_name_cmp(const X509* a, const X509* b);
int X509_CRL_cmp(const X509_CRL* a, const X509_CRL* b);
// Serial numbers, then issuer names.
int X509_issuer_and_serial_cmp(const X509* a, const X509* b);
// 0 when the DER encodings are the same, -1 otherwise (or NULL, or failure).
int X509_compare(X509* a, X509* b);
// 0 when the signature values are equal, -1 otherwise or for NULL.
int X509_CRL_compare(const X509_CRL* a, const X509_CRL* b);
// 1 for keys of one type with equal public parts (EC GOST keys by point
// only); 0 otherwise, and always 0 for DH and unknown types.
int EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b);

// MD5 of the name's DER, the first four digest bytes little-endian.
unsigned long X509_NAME_hash(X509_NAME* name);
unsigned long X509_subject_name_hash(X509* x);
unsigned long X509_issuer_name_hash(X509* x);
// MD5 over the issuer's one-line text (in the output character set) and the
// serial's content bytes, the first four digest bytes little-endian.
unsigned long X509_issuer_and_serial_hash(X509* x);

// 0 when x can be the issuer a certificate with issuer name name and the
// extensions exts points to; 1 otherwise.
int X509_name_keyid_cmp(const X509* x, const X509_NAME* name, const X509_EXTENSIONS* exts);
// 0 when the CRL can have been issued by the issuer of x; 1 otherwise.
int X509_CRL_name_keyid_cmp(const X509_CRL* crl, const X509* x);

// 1 when pkey is the private key of x's public key; 0 otherwise, with
// (11, 128, 114 / 115 / 116 / 117) when the keys were compared.
int X509_check_private_key(const X509* x, const EVP_PKEY* pkey);
// The digest md of the subjectPublicKey bits into out, its length into
// outlen; 1, or 0 with (11, 132, 13) for a NULL argument.
int X509_get_keyid(const X509* x, const EVP_MD* md, unsigned char* out, unsigned int* outlen);

// Bits of the certificate type word.
enum : int {
  EVP_PK_RSA = 0x1,
  EVP_PK_DSA = 0x2,
  EVP_PK_DH = 0x4,
  EVP_PK_R3410 = 0x8,
  EVP_PK_ECR3410 = 0x10,
  EVP_PK_R3410_CP = 0x20,
  EVP_PK_ECR3410_CP = 0x40,
  EVP_PK_GOST2012_256 = 0x80,
  EVP_PK_GOST2012_512 = 0x100,
  EVP_PKT_SIGN = 0x200,
  EVP_PKT_ENC = 0x400,
  EVP_PKT_EXCH = 0x800,
  EVP_PKS_RSA = 0x1000,
  EVP_PKS_DSA = 0x2000,
  EVP_PKS_R3410 = 0x4000,
  EVP_PKS_ECR3410 = 0x8000,
  EVP_PKS_R3410_CP = 0x10000,
  EVP_PKS_ECR3410_CP = 0x20000,
  EVP_PKS_GOST2012 = 0x40000,
  EVP_PKT_EXP = 0x80000,
};
// The type word for pkey, or for x's own key when pkey is NULL; key usage is
// read from x only with flags bit 0 set. 0 for NULL x or an undecodable key.
int X509_certificate_type(const X509* x, const EVP_PKEY* pkey, int flags);

}  // namespace vorna
