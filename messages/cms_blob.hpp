// The password-protected blob: bytes sealed as a CMS encryptedData (version
// 1, RUS-GAMMAR or DES-EDE3-CBC under a PBKDF2 key of the password, salt 8
// zero bytes) of a digestedData (RUS-HASH) of data, so that opening checks
// both secrecy and integrity. Nothing about the key derivation is stored: the
// reader must know the password and the iteration count.
//
//   BUFFER* blob = BUFFER_encrypt(data, len, NID_RUS_GAMMAR, "secret", 0);
//   BUFFER* back = BUFFER_decrypt(blob->data, blob->length, "secret", 0);
//
// Lengths below 1 mean strlen; iterations below 1 mean 2048. Errors go to
// library 66 under functions 326 (sealing, and the UTF-8 conversion when
// opening) and 327 (opening); every failure closes with reason 66.
#pragma once

#include "core/buffer.hpp"

namespace vorna {

enum : int {
  CADB_F_BUFFER_ENCRYPT = 326,
  CADB_F_BUFFER_DECRYPT = 327,
};

enum : int {
  CADB_R_INTEGRITY_CHECK_VALUE_FAILURE = 126,
  CADB_R_ENCRYPTED_DATA_EXPECTED = 127,
  CADB_R_DIGESTED_DATA_EXPECTED = 128,
  CADB_R_DATA_EXPECTED = 129,
};

// cipher_nid 44 seals with DES-EDE3-CBC, any other with RUS-GAMMAR; form 2
// gives PEM ("PKCS7"), any other the binary encoding. ignored is not used.
BUFFER* _BUFFER_encrypt(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                        int iterations, int ignored, int form);
// Unless raw is set or the password is empty, the password is first
// converted from the input character set to UTF-8.
BUFFER* _BUFFER_encrypt_ex(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                           int iterations, int ignored, int form, int raw);
// The binary form; BUFFER_encrypt with 2048 iterations.
BUFFER* BUFFER_encrypt_ex(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len,
                          int iterations, int ignored);
BUFFER* BUFFER_encrypt(const unsigned char* data, int len, int cipher_nid, const char* passwd, int passwd_len);

// The sealed bytes of a blob, with the password as given; NULL when the blob
// does not open (a wrong password gives reason 128, or 126).
BUFFER* _decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations);
// With raw the password as given; without it a nonempty password is tried
// in UTF-8 first, then as given.
BUFFER* _BUFFER_decrypt_ex(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations,
                           int raw);
// _BUFFER_decrypt_ex with raw set; BUFFER_decrypt with 2048 iterations.
BUFFER* _BUFFER_decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations);
BUFFER* BUFFER_decrypt_ex(const unsigned char* blob, int len, const char* passwd, int passwd_len, int iterations);
BUFFER* BUFFER_decrypt(const unsigned char* blob, int len, const char* passwd, int passwd_len);

}  // namespace vorna
