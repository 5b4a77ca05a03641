// Reading a parsed PKCS7 tree: PKCS7_dataDecode builds the chain the content
// is read through (a digest filter per digest algorithm, for an encrypting
// type a cipher filter keyed with the content key recovered for the caller's
// recipient, then the stored or detached content), PKCS7_signatureVerify
// checks one signer against the digest state the chain was left in, and
// PKCS7_dataVerify checks the signer's certificate chain first.
//
//   ::BIO* chain = PKCS7_dataDecode(p7, nullptr, nullptr, nullptr, nullptr, nullptr);
//   while (::BIO_read(chain, buf, sizeof buf) > 0) {}
//   int ok = PKCS7_signatureVerify(chain, p7, si, signer_cert);
//   ::BIO_free_all(chain);
//
// Errors go to library 33, functions 107, 112 and 113.
//
// libcrypto has functions of these names: call them as vorna::PKCS7_dataDecode
// etc. where libcrypto's header is in sight.
#pragma once

#include "certservices/x509_lu.hpp"
#include "messages/pk7_lib.hpp"

namespace vorna {

enum : int {
  PKCS7_F_PKCS7_DATAVERIFY = 107,
  PKCS7_F_PKCS7_DATADECODE = 112,
  PKCS7_F_PKCS7_SIGNATUREVERIFY = 113,
};

enum : int {
  PKCS7_R_X509_LIB = 11,
  PKCS7_R_DECRYPTED_KEY_IS_WRONG_LENGTH = 100,
  PKCS7_R_DIGEST_FAILURE = 101,
  PKCS7_R_SIGNATURE_FAILURE = 105,
  PKCS7_R_UNABLE_TO_FIND_CERTIFICATE = 106,
  PKCS7_R_UNSUPPORTED_CIPHER_TYPE_111 = 111,
  PKCS7_R_WRONG_PKCS7_TYPE = 114,
  PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE = 115,
  PKCS7_R_RECIPIENT_LIST_EMPTY = 116,
  PKCS7_R_PRIVATE_KEY_NOT_FOUND = 117,
  PKCS7_R_BAD_RECIPIENT_VERSION = 122,
  PKCS7_R_INVALID_DATA_DIGEST = 132,
  PKCS7_R_CONTENT_TYPE_MISMATCH = 133,
};

// The head of a new reading chain for p7, or NULL. For enveloped and
// signed-and-enveloped data the recipient is the one cert names, else the
// first one whose certificate in certs matches pkey (or a key of keys), else
// the first; its content key is recovered with pkey or the matching key of
// keys. in, when given, is the chain's sink (the detached content); else a
// memory sink with the stored content is made. Digested data must carry the
// digest of its content. Compressed data gets no chain.
::BIO* PKCS7_dataDecode(PKCS7* p7, EVP_PKEY* pkey, X509* cert, Stack<EVP_PKEY>* keys, Stack<X509>* certs,
                        ::BIO* in);
// After the chain was read to its end: 1 when si's signature by signer's key
// verifies over the chain's digest (through the signed attributes, as
// received, when there are any), else 0.
int PKCS7_signatureVerify(::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer);
// The signer's certificate from the message, its chain checked in ctx
// against store with the message's certificates as untrusted ones, then
// PKCS7_signatureVerify. 1 or 0.
int PKCS7_dataVerify(X509_STORE* store, X509_STORE_CTX* ctx, ::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si);

}  // namespace vorna
