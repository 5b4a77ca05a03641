// The digest and cipher filter streams: libcrypto BIO methods of the
// toolkit's own over its EVP_MD_CTX and EVP_CIPHER_CTX, pushed in front of a
// sink with ::BIO_push and found again with ::BIO_find_type:
//
//   ::BIO* md = ::BIO_new(vorna::BIO_f_md());
//   vorna::BIO_set_md(md, EVP_sha256());
//   ::BIO* chain = ::BIO_push(md, ::BIO_new(vorna::BIO_s_mem()));
//   ::BIO_write(chain, p, n);                 // hashed, then passed on
//   EVP_MD_CTX* ctx;  vorna::BIO_get_md_ctx(md, &ctx);
//
// Digest filter (type 520): what is written is passed to the next stream and
// the bytes the next stream took are hashed; what is read from the next
// stream is hashed before it is returned. ::BIO_gets with room for the digest
// gives the digest of the bytes so far (from a copy; the context goes on).
// A reset restarts the digest.
//
// Cipher filter (type 522): with the direction the context was keyed for,
// what is written is encrypted or decrypted and passed on, a flush runs the
// final step (padding) and flushes the next stream; what is read from the
// next stream comes back processed, the final step running at its end of
// data. The status is 0 once a final step failed (bad padding) or the
// context refused, else 1. The context is keyed through BIO_set_cipher, or
// directly on the context that BIO_get_cipher_ctx gives. Releasing the
// filter wipes the key schedule and every buffered byte.
//
// Other control commands go to the next stream. The null sink is
// libcrypto's ::BIO_s_null.
#pragma once

#include "core/bio.hpp"
#include "core/openssl.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {

inline constexpr int BIO_TYPE_MD = 520;      // "message digest"
inline constexpr int BIO_TYPE_CIPHER = 522;  // "cipher"
inline constexpr int BIO_TYPE_NULL = 1030;   // libcrypto's null sink

inline constexpr int BIO_C_SET_MD = 111;
inline constexpr int BIO_C_GET_MD = 112;
inline constexpr int BIO_C_GET_CIPHER_STATUS = 113;
inline constexpr int BIO_C_GET_MD_CTX = 120;
inline constexpr int BIO_C_GET_CIPHER_CTX = 129;

// The methods (made once; NULL only when memory is short).
const ::BIO_METHOD* BIO_f_md();
const ::BIO_METHOD* BIO_f_cipher();

// Digest filter: starts the digest md; 1, or 0 for a NULL stream or digest.
int BIO_set_md(::BIO* b, const EVP_MD* md);
// The digest set (NULL before one is); 1, or 0 when b is no digest filter.
int BIO_get_md(::BIO* b, const EVP_MD** md);
// The filter's context (its digest NULL before BIO_set_md); 1, or 0 (and
// *ctx NULL) when b is no digest filter.
int BIO_get_md_ctx(::BIO* b, EVP_MD_CTX** ctx);

// Cipher filter: keys the context (EVP_CipherInit) for enc 1 encrypt, 0
// decrypt, and empties the filter's buffers; 1, or 0 for a NULL stream.
int BIO_set_cipher(::BIO* b, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                   int enc);
// The filter's context; 1, or 0 (and *ctx NULL) when b is no cipher filter.
int BIO_get_cipher_ctx(::BIO* b, EVP_CIPHER_CTX** ctx);
// 1 while nothing failed, 0 after a failed final step or a refused update.
int BIO_get_cipher_status(::BIO* b);

}  // namespace vorna
