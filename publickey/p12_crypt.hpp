// Password-based encryption of PKCS#12 objects and PKCS#8 keys over the PBE
// registry: a buffer through a PBE AlgorithmIdentifier, an object encoded and
// encrypted into an OCTET STRING, the reverse with the password rule of the
// key stores (UTF-8 first, then the bytes as given), and EncryptedPrivateKeyInfo.
#pragma once

#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pkey_pending.hpp"
#include "publickey/p8_pkey.hpp"

namespace vorna {

// ---- error library 35 ----
inline constexpr int ERR_LIB_PKCS12 = 35;
inline constexpr int PKCS12_F_PKCS12_DECRYPT_D2I = 106;
inline constexpr int PKCS12_F_PKCS12_I2D_ENCRYPT = 108;
inline constexpr int PKCS12_F_PKCS12_PBE_CRYPT = 119;
inline constexpr int PKCS12_F_PKCS8_ENCRYPT = 125;
inline constexpr int PKCS12_R_DECODE_ERROR = 101;
inline constexpr int PKCS12_R_ENCODE_ERROR = 102;
inline constexpr int PKCS12_R_ENCRYPT_ERROR = 103;
inline constexpr int PKCS12_R_PKCS12_ALGOR_CIPHERINIT_ERROR = 115;
inline constexpr int PKCS12_R_PKCS12_CIPHERFINAL_ERROR = 116;
inline constexpr int PKCS12_R_PKCS12_PBE_CRYPT_ERROR = 117;

// Runs the PBE of algor over in into a new buffer (*data, *datalen; release
// with free after wiping); the buffer, or NULL.
unsigned char* PKCS12_pbe_crypt(const X509_ALGOR* algor, const char* pass, int passlen, const unsigned char* in,
                                int inlen, unsigned char** data, int* datalen, int en_de);

using PKCS12_i2d_fn = int (*)(void* a, unsigned char** pp);
// Encodes obj (a SEQUENCE OF with the element encoder when seq is set; obj is
// then an ::OPENSSL_STACK*) and returns a new OCTET STRING of its encryption.
::ASN1_STRING* PKCS12_i2d_encrypt(const X509_ALGOR* algor, PKCS12_i2d_fn i2d, const char* pass, int passlen, void* obj,
                                  int seq);

// PBES2 (nid -1, with cipher and PRF digest) or the PBES1/PKCS#12 PBE of nid
// over the encoded key; an X509_SIG, or NULL.
X509_SIG* PKCS8_encrypt(int pbe_nid, const EVP_CIPHER* cipher, const EVP_MD* md, const char* pass, int passlen,
                        const unsigned char* salt, int saltlen, int iter, PKCS8_PRIV_KEY_INFO* p8);

}  // namespace vorna
