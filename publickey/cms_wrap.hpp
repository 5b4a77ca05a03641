// Key wraps of enveloped messages: the Triple-DES and RC2 key wraps of
// RFC 3217, a GOST variant built the same way (GOST 28147-89 cipher, GOST
// R 34.11-94 check value) and a plain "dummy" encryption of the CEK.
//
// Every wrap takes (KEK, input, input length, output, output length in/out
// [, cipher]); the output length holds the buffer size on entry and the
// produced length on return. A buffer that is too small gets the needed
// length, reason 126 and a result of 0; other failures leave it 0.
// Errors go to the PKCS7 library (33); every failure ends with reason 33.
#pragma once

#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

enum : int {
  PKCS7_F_X942_KEK_GENERATE = 116,
  PKCS7_F_CMS_RC2_WRAP = 118,
  PKCS7_F_CMS_RC2_UNWRAP = 119,
  PKCS7_F_CMS_3DES_WRAP = 120,
  PKCS7_F_CMS_3DES_UNWRAP = 121,
  PKCS7_F_CMS_GOST_WRAP = 122,
  PKCS7_F_CMS_GOST_UNWRAP = 123,
  PKCS7_F_CMS_DUMMY_WRAP = 124,
  PKCS7_F_CMS_DUMMY_UNWRAP = 125,
};
enum : int {
  PKCS7_R_PKCS7_LIB = 33,
  PKCS7_R_NULL_PARAMETER = 35,
  PKCS7_R_BUFFER_TOO_SMALL = 126,
  PKCS7_R_WRONG_INPUT_LENGTH = 127,
  PKCS7_R_ICV_FAILURE = 128,
  PKCS7_R_BAD_PADDING = 129,
  PKCS7_R_BAD_PARITY = 130,
};

// The fixed IV of the outer encryption pass (RFC 3217).
inline constexpr unsigned char CMS_WRAP_FIXED_IV[8] = {0x4A, 0xDD, 0xA2, 0x2C, 0x79, 0xE8, 0x21, 0x05};

// Triple-DES: sets DES odd parity on the caller's 24-byte CEK in place.
int CMS_3des_wrap(const unsigned char* kek, unsigned char* cek, int cek_len, unsigned char* out, int* out_len);
int CMS_3des_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len);
// RC2: a CEK of 1..255 bytes; the unwrap returns the CEK and its padding in
// out and sets the output length to the CEK length.
int CMS_rc2_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len);
int CMS_rc2_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len);
// GOST: a 32-byte CEK, 48 bytes wrapped; the first with a given 8-byte IV.
int _CMS_gost_wrap(const unsigned char* kek, const unsigned char* iv, const unsigned char* cek, int cek_len,
                   unsigned char* out, int* out_len, const EVP_CIPHER* cipher);
int CMS_gost_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len,
                  const EVP_CIPHER* cipher);
int CMS_gost_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len,
                    const EVP_CIPHER* cipher);
// Dummy: the CEK encrypted under the KEK with the cipher's default IV.
int CMS_dummy_wrap(const unsigned char* kek, const unsigned char* cek, int cek_len, unsigned char* out, int* out_len,
                   const EVP_CIPHER* cipher);
int CMS_dummy_unwrap(const unsigned char* kek, const unsigned char* in, int in_len, unsigned char* out, int* out_len,
                     const EVP_CIPHER* cipher);

// The decryption step of the unwraps: on a freshly initialised decryption
// context, decrypts every whole block of the input in one call; no block is
// held back and no padding is checked.
void _EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* out_len, const unsigned char* in, int in_len);

}  // namespace vorna
