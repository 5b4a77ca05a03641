// Key-agreement recipients of enveloped messages: ephemeral-static
// Diffie-Hellman (DSA keys, GOST R 34.10-94 keys of the toolkit's own arc) or
// elliptic-curve Diffie-Hellman (the toolkit's own EC GOST keys), a KEK derived
// with the X9.42 derivation and the content key wrapped under it.
//
// Two variants exist and each opens only what it made:
// - recipient level (PKCS7_kari_cek_*), reached from the recipient key
//   dispatch: originator value as a DER INTEGER (DH) or a DER OCTET STRING of
//   the point, the recipient's UKM as partyAInfo, the wrap chosen by the
//   content cipher;
// - inline (PKCS7_inline_cek_*), for recipients of the explicit kind:
//   originator value as raw big-endian bytes (DH), no partyAInfo, a fixed
//   "dummy" wrap for DH keys; RSA and CryptoPro keys pass to the key
//   transport.
//
// All four return the length written into out, or 0 with their error queued
// (library 33, function 114 encrypting or 115 decrypting, reason 33 last).
// Secrets (shared value, KEK, CEK copies) are wiped on every path.
#pragma once

#include "messages/p7_asn1.hpp"

namespace vorna {

// Encrypts the CEK for the recipient certificate's key (116, 177, 181); sets
// the recipient's originator key and the nested wrap algorithm.
int PKCS7_kari_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len,
                           PKCS7_RECIP_INFO* ri, const EVP_CIPHER* cipher);
// Recovers the CEK from ek (the encrypted key of a version 3 recipient, or
// the pseudo key-agreement DER of a version 0 one) with the private key.
int PKCS7_kari_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len,
                           PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey);
// The explicit kind: fills the recipient (originator, wrap) and returns the
// encrypted key length.
int PKCS7_inline_cek_encrypt(unsigned char* out, int out_len, const unsigned char* cek, int cek_len,
                             PKCS7_RECIP_INFO* ri, const EVP_CIPHER* cipher);
// The explicit kind: the CEK length, or 0.
int PKCS7_inline_cek_decrypt(unsigned char* out, int out_len, PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey);

}  // namespace vorna
