// Making a message from a PKCS7 tree: PKCS7_dataInit builds the chain of
// filter streams the content is written through (a digest filter per digest
// algorithm, a cipher filter under a fresh content key, a sink), and
// PKCS7_dataFinal signs the signers and moves the collected bytes into the
// tree. Errors go to library 33, functions 105 and 106.
//
// libcrypto has functions of these names: call them as vorna::PKCS7_dataInit
// etc. where libcrypto's header is in sight.
#pragma once

#include "core/openssl.hpp"
#include "messages/pk7_lib.hpp"

namespace vorna {

// Flag bits of PKCS7::flags obeyed here.
inline constexpr uint64_t PKCS7_FLAG_NO_CONTENT_TYPE = 0x4000;
inline constexpr uint64_t PKCS7_FLAG_TOKEN_DIGEST = 0x20000;

// The head of a new chain for writing the content of p7, or NULL (a signed
// message without digest algorithms gets none). bio, when given, is the
// chain's sink; else a memory sink (a null sink for a detached message) is
// made, holding first the inner content of a signed message.
::BIO* PKCS7_dataInit(PKCS7* p7, ::BIO* bio);
// After the content went through the chain: signs every signer that has a
// key (contentType and messageDigest attributes added to non-empty signed
// attributes), stores the collected content or encrypted content and the
// digest of digested data. 1 or 0.
int PKCS7_dataFinal(PKCS7* p7, ::BIO* bio);

// Encrypts the content key (for the content cipher) for every recipient of
// an enveloped or signed-and-enveloped message, in order, and sets the
// recipients' encrypted keys and forms and *version. 1, or 0 with the error
// queued.
int PKCS7_encrypt_cek_for_recipients(Stack<PKCS7_RECIP_INFO>* recipients, const unsigned char* cek, int cek_len,
                                     const EVP_CIPHER* cipher, long* version);

}  // namespace vorna
