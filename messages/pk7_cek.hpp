// The content key of one recipient: PKCS7_cek_encrypt and PKCS7_cek_decrypt
// choose the method by the recipient's key type (RSA PKCS #1 v1.5 here, the
// GOST key transport below, the key-agreement types 116, 177 and 181 in
// messages/pk7_kari.hpp); CP_PKCS7_cek_encrypt and CP_PKCS7_cek_decrypt are
// the GOST key transport (GostR3410-KeyTransport: VKO agreement with an
// ephemeral key, the CryptoPro key wrap) for key types 271, 272, 388 and 389,
// which on the decrypting side also opens GOST key-agreement recipients and
// lets a token key do the work through its key method.
//
// All four return the length written into out, or 0 with the error queued
// under library 33, function 114 (encrypt) or 115 (decrypt), closed by a
// (33, function, 33) entry. Nothing of a content key reaches out on failure.
#pragma once

#include "messages/p7_asn1.hpp"

namespace vorna {

int PKCS7_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, PKCS7_RECIP_INFO* ri,
                      const EVP_CIPHER* cipher);
int PKCS7_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                      EVP_PKEY* pkey);
int CP_PKCS7_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len, PKCS7_RECIP_INFO* ri,
                         const EVP_CIPHER* cipher);
int CP_PKCS7_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                         EVP_PKEY* pkey);

}  // namespace vorna
