// The two holders of the PEM layer: X509_PKEY, an encrypted or decrypted
// private key with its cipher and 16-byte IV (reference-counted under lock
// 5), and X509_INFO, one item read from a PEM file (lock 4).
#pragma once

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509_PKEY = 169;
inline constexpr int ASN1_F_X509_INFO_NEW = 209;
inline constexpr int ASN1_F_X509_PKEY_NEW = 214;
inline constexpr int ASN1_R_IV_TOO_LARGE = 131;
inline constexpr int ASN1_R_UNSUPPORTED_CIPHER = 151;

struct EVP_CIPHER_INFO {
  const EVP_CIPHER* cipher;
  unsigned char iv[EVP_MAX_IV_LENGTH];
};

struct X509_PKEY {
  int version;
  X509_ALGOR* enc_algor;
  ::ASN1_OCTET_STRING* enc_pkey;
  EVP_PKEY* dec_pkey;
  int key_length;
  char* key_data;
  int key_free;  // 1: key_data (from CRYPTO_malloc) is owned, wiped and released with the holder
  EVP_CIPHER_INFO cipher;
  int references;
};

struct X509_INFO {
  X509* x509;
  X509_CRL* crl;
  X509_PKEY* x_pkey;
  EVP_CIPHER_INFO enc_cipher;
  int enc_len;
  char* enc_data;
  int references;
};

// (13, 214, 33) when memory is short.
X509_PKEY* X509_PKEY_new();
void X509_PKEY_free(X509_PKEY* xk);
// SEQUENCE { AlgorithmIdentifier, OCTET STRING }; the cipher is found by the
// long name of the algorithm and an OCTET STRING parameter (at most 16
// bytes) gives the IV, zero-padded. Function 169; reasons 151 (unknown
// cipher) and 131 (IV longer than 16 bytes).
X509_PKEY* d2i_X509_PKEY(X509_PKEY** a, const unsigned char** pp, long length);
// Writes nothing: 0.
int i2d_X509_PKEY(const X509_PKEY* xk, unsigned char** pp);

// (13, 209, 33) when memory is short.
X509_INFO* X509_INFO_new();
// Releases x509, crl, x_pkey and enc_data (wiped) when the last reference goes.
void X509_INFO_free(X509_INFO* xi);

}  // namespace vorna
