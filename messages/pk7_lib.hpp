// The message library: a PKCS7 tree's type and content, its cipher, its
// certificates and CRLs and its signers. Errors go to library 33 with the
// codes of messages/pk7_attr.hpp.
//
// libcrypto has functions of these names: call them as vorna::PKCS7_set_type
// etc. where libcrypto's header is in sight.
#pragma once

#include "messages/pk7_attr.hpp"

namespace vorna {

// PKCS7_ctrl commands.
inline constexpr int PKCS7_OP_SET_DETACHED_SIGNATURE = 1;
inline constexpr int PKCS7_OP_GET_DETACHED_SIGNATURE = 2;
// Flag bit of PKCS7::flags: an enveloped message of signed content gets
// version 2.
inline constexpr uint64_t PKCS7_FLAG_ENVELOPED_V2 = 0x400;

// Frees the content and sets the type with a new empty content: 21, 251,
// 252, 309 an empty OCTET STRING; 22 signedData version 1; 23 envelopedData
// version 0; 24 signedAndEnvelopedData version 1; 25 digestedData version 0;
// 26 encryptedData version 1. Another NID: (33, 110, 112), nothing changed.
int PKCS7_set_type(PKCS7* p7, int nid);
// signedData: inner replaces the inner content, with a reference taken;
// envelopedData: the encrypted content's type becomes the inner's (version 2
// for signed content under flag 0x400); encryptedData: the encrypted
// content's type becomes the inner's. Another type: (33, 109, 112).
int PKCS7_set_content(PKCS7* p7, PKCS7* inner);
// A new PKCS7 of type nid set as p7's content; 1 or 0.
int PKCS7_content_new(PKCS7* p7, int nid);
// The content cipher of signed-and-enveloped, encrypted and enveloped data,
// else (33, 108, 113).
int PKCS7_set_cipher(PKCS7* p7, const EVP_CIPHER* cipher);
// The signer infos of signed or signed-and-enveloped data, else NULL.
Stack<PKCS7_SIGNER_INFO>* PKCS7_get_signer_infos(PKCS7* p7);
// Detached flag of signed data: command 1 sets it to arg and returns it,
// command 2 returns it. Another type: (33, 104, 104), another command
// (33, 104, 110); 0 then.
long PKCS7_ctrl(PKCS7* p7, int cmd, long arg);
// The message certificate with the signer's issuer and serial (signed data).
X509* PKCS7_cert_from_signer_info(PKCS7* p7, PKCS7_SIGNER_INFO* si);
// Appends the certificate or CRL with a reference taken (locks 3 / 6) unless
// an equal one is there (then 1 too). Signed or signed-and-enveloped data
// only, else (33, 100|101, 113).
int PKCS7_add_certificate(PKCS7* p7, X509* x509);
int PKCS7_add_crl(PKCS7* p7, X509_CRL* crl);
// Version 1, issuer and serial of x509, the key (a reference under lock 10),
// the digest algorithm by key type (116 SHA-1, 181 176, 271 288, 388 391, 389
// 392, 177 and 272 refused with (33, 103, 16), any other md's), with NULL
// parameters for 4, 288, 391, 392; the signature algorithm is the key type's
// with NULL parameters. 1 or 0.
int PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* x509, EVP_PKEY* pkey, const EVP_MD* md);
// Appends the signer (taken over on success) and its digest algorithm unless
// one of that NID is there. Signed or signed-and-enveloped data, else
// (33, 103, 113).
int PKCS7_add_signer(PKCS7* p7, PKCS7_SIGNER_INFO* si);
// A new signer set up and added (owned by p7), or NULL.
PKCS7_SIGNER_INFO* PKCS7_add_signature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* md);
// The first key that X509_check_private_key accepts for cert, or NULL.
EVP_PKEY* X509_find_private_key_by_certificate(Stack<EVP_PKEY>* keys, X509* cert);

}  // namespace vorna
