// The cipher layer: one static EVP_CIPHER record per cipher and mode, the
// value context EVP_CIPHER_CTX with the stock update, final and padding rules,
// the AlgorithmIdentifier parameters of the ciphers, and the cipher records:
// the classic ones over libcrypto's low-level calls and the GOST 28147-89 ones
// over the symmetric layer.
//
// These are the toolkit's own records (public fields, read by callers), not
// libcrypto's opaque ones; no libcrypto EVP object or provider is involved.
#pragma once

#include <cstddef>

#include "core/asn1_type.hpp"
#include "core/openssl.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

struct EVP_CIPHER_CTX;

inline constexpr int EVP_MAX_IV_LENGTH = 16;
inline constexpr int EVP_MAX_BLOCK_LENGTH = 16;
inline constexpr int EVP_MAX_KEY_LENGTH = 32;

// ---- the cipher method record ----
struct EVP_CIPHER {
  int nid;         // 0 for the GOST gamma ciphers with key meshing (no registry entry)
  int block_size;  // 1 for the stream-like modes
  int key_len;     // bytes
  int iv_len;      // bytes, 0 without IV
  // Keys the context; called with a NULL key to set the IV (and S-box) only.
  void (*init)(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc);
  // Processes len bytes (whole blocks for block_size > 1); out may equal in.
  // 1, or 0 when the algorithm state refuses (its error is queued).
  int (*do_cipher)(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, unsigned int len);
  void (*cleanup)(EVP_CIPHER_CTX* ctx);  // destroys the algorithm state, or NULL
  int ctx_size;                          // bytes of state
  int (*set_asn1_parameters)(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
  int (*get_asn1_parameters)(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
  // GOST CFB ciphers: the NID of their default S-box parameter set; else 0.
  int app_data;
};

// The state of every cipher lives inline in the context.
struct EVP_DES_EDE_STATE {
  ::DES_key_schedule ks1, ks2, ks3;
};
struct EVP_DESX_STATE {
  ::DES_key_schedule ks;
  ::DES_cblock inw, outw;
};
union EVP_CIPHER_STATE {
  GOSTE gost;
  ::DES_key_schedule des;
  EVP_DES_EDE_STATE ede;
  EVP_DESX_STATE desx;
  ::RC4_KEY rc4;
  ::RC2_KEY rc2;
  ::BF_KEY bf;
  ::CAST_KEY cast;
  ::AES_KEY aes;
  unsigned char bytes[1];
};

struct EVP_CIPHER_CTX {
  const EVP_CIPHER* cipher;  // NULL until the first init with a cipher
  int encrypt;               // 1 encrypt, 0 decrypt
  int buf_len;               // bytes held in buf
  unsigned char oiv[EVP_MAX_IV_LENGTH];  // the IV as given or decoded
  unsigned char iv[EVP_MAX_IV_LENGTH];   // working IV
  unsigned char buf[EVP_MAX_BLOCK_LENGTH];  // partial (or held-back) block
  int num;                   // position inside a block of the 64-bit feedback modes
  const unsigned char* sbox; // GOST S-box chosen by the parameters, NULL until chosen
  EVP_CIPHER_STATE c;
};

// ---- context and operations ----
void EVP_CIPHER_CTX_init(EVP_CIPHER_CTX* ctx);
// Runs the method's cleanup, then zeroes the whole context.
void EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX* ctx);

// A given cipher replaces the stored one; the method's init always runs with
// key and iv as given (NULLs included); then the direction is set and the
// buffer emptied. A NULL cipher keeps the method and its S-box choice.
void EVP_CipherInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                    const unsigned char* iv, int enc);
void EVP_EncryptInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                     const unsigned char* iv);
void EVP_DecryptInit(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* key,
                     const unsigned char* iv);

// out has room for inl + block_size bytes. Working in place (out == in) is
// safe while no partial block is held (stream-like ciphers, whole blocks).
// *outl is 0 when the algorithm state refused (its error is queued).
void EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl);
// For block ciphers the last whole block is held back for the final step.
void EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl);
void EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl);
// Pads with n = b - held bytes of value n (a whole block of b when none is
// held) and writes the block; nothing for block size 1.
void EVP_EncryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
// 1, or 0 with (6, 101, 126) when no whole block is held, (6, 101, 100) when
// the padding is wrong (the pad byte must lie in 1..b).
int EVP_DecryptFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);
int EVP_CipherFinal(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);

// The method's parameter writer or reader; 1 when it has none.
int EVP_CIPHER_param_to_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
int EVP_CIPHER_asn1_to_param(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
// OCTET STRING of iv_len bytes of oiv; 1, or 0 for a NULL value or no memory.
int EVP_CIPHER_set_asn1_iv(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
// Reads an OCTET STRING into oiv (and iv); its length, -1 when it is no
// OCTET STRING of iv_len bytes, 0 for a NULL value.
int EVP_CIPHER_get_asn1_iv(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
// The NID used in AlgorithmIdentifiers (RC2-40/64-CBC give RC2-CBC, RC4-40 RC4).
int EVP_CIPHER_type(const EVP_CIPHER* cipher);

// ---- SEQUENCE { OCTET STRING, OBJECT IDENTIFIER } values ----
// Stores the encoding as a SEQUENCE value; 1, or 0 when the NID has no
// identifier or memory is short.
int ASN1_TYPE_set_octetstring_oid(ASN1_TYPE* a, const unsigned char* data, int len, int nid);
// Copies at most max_len bytes of the OCTET STRING into data (when given),
// stores the identifier's NID (0 when not registered) and returns the OCTET
// STRING's full length; any other shape or trailing data: (13, 117, 110), -1.
int ASN1_TYPE_get_octetstring_oid(const ASN1_TYPE* a, unsigned char* data, int max_len, int* nid);

// ---- GOST 28147-89 ciphers ----
const EVP_CIPHER* EVP_rus_ecb();
const EVP_CIPHER* EVP_rus_gamma();
const EVP_CIPHER* EVP_rus_gfb();
const EVP_CIPHER* EVP_rus_gfb_old();
const EVP_CIPHER* EVP_cp_gost28147_89_cfb();
const EVP_CIPHER* EVP_tc26_gost28147_89_cfb();
const EVP_CIPHER* EVP_cp_gost28147_89_ofb();
const EVP_CIPHER* EVP_tc26_gost28147_89_ofb();
// The fixed S-box of EVP_rus_gfb_old.
const unsigned char* EVP_rus_gfb_old_sbox();

// Gost28147-89-Parameters: SEQUENCE { iv OCTET STRING, encryptionParamSet }.
// Writer: 0 for a NULL value, else as ASN1_TYPE_set_octetstring_oid.
int CP_gost28147_89_set_asn1_params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);
// Reader: the IV length, -1 for a wrong shape or IV length or no parameter
// set, 0 for a NULL value. An unknown set leaves the S-box to the default.
int CP_gost28147_89_get_asn1_params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* type);

// ---- classic ciphers ----
const EVP_CIPHER* EVP_des_ecb();
const EVP_CIPHER* EVP_des_ede();
const EVP_CIPHER* EVP_des_ede3();
const EVP_CIPHER* EVP_des_cfb();
const EVP_CIPHER* EVP_des_ede_cfb();
const EVP_CIPHER* EVP_des_ede3_cfb();
const EVP_CIPHER* EVP_des_ofb();
const EVP_CIPHER* EVP_des_ede_ofb();
const EVP_CIPHER* EVP_des_ede3_ofb();
const EVP_CIPHER* EVP_des_cbc();
const EVP_CIPHER* EVP_des_ede_cbc();
const EVP_CIPHER* EVP_des_ede3_cbc();
const EVP_CIPHER* EVP_desx_cbc();
const EVP_CIPHER* EVP_rc4();
const EVP_CIPHER* EVP_rc4_40();
const EVP_CIPHER* EVP_rc2_ecb();
const EVP_CIPHER* EVP_rc2_cfb();
const EVP_CIPHER* EVP_rc2_ofb();
const EVP_CIPHER* EVP_rc2_cbc();
const EVP_CIPHER* EVP_rc2_40_cbc();
const EVP_CIPHER* EVP_rc2_64_cbc();
const EVP_CIPHER* EVP_bf_ecb();
const EVP_CIPHER* EVP_bf_cfb();
const EVP_CIPHER* EVP_bf_ofb();
const EVP_CIPHER* EVP_bf_cbc();
const EVP_CIPHER* EVP_cast5_ecb();
const EVP_CIPHER* EVP_cast5_cfb();
const EVP_CIPHER* EVP_cast5_ofb();
const EVP_CIPHER* EVP_cast5_cbc();
const EVP_CIPHER* EVP_aes_128_cbc();
const EVP_CIPHER* EVP_aes_256_cbc();

}  // namespace vorna
