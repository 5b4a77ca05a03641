// PEM: blocks of base64 between "-----BEGIN <label>-----" and
// "-----END <label>-----", optionally encrypted under a password with the
// RFC 1421 Proc-Type and DEK-Info headers; the generic and typed readers and
// writers of every object, the default password callback, PKCS#8 keys, the
// X509_INFO reader and writer, and the RSA-only sign and seal helpers.
#pragma once

#include <cstdio>

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_pkey.hpp"
#include "certmodel/x509_req.hpp"
#include "core/asn1_frame.hpp"
#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/dh.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/p8_pkey.hpp"

namespace vorna {

// ---- error library 9 ----
inline constexpr int ERR_LIB_PEM = 9;
enum : int {
  PEM_F_DEF_CALLBACK = 100,
  PEM_F_LOAD_IV = 101,
  PEM_F_PEM_ASN1_READ = 102,
  PEM_F_PEM_ASN1_READ_BIO = 103,
  PEM_F_PEM_ASN1_WRITE = 104,
  PEM_F_PEM_ASN1_WRITE_BIO = 105,
  PEM_F_PEM_DO_HEADER = 106,
  PEM_F_PEM_GET_EVP_CIPHER_INFO = 107,
  PEM_F_PEM_READ = 108,
  PEM_F_PEM_READ_BIO = 109,
  PEM_F_PEM_SEALFINAL = 110,
  PEM_F_PEM_SEALINIT = 111,
  PEM_F_PEM_SIGNFINAL = 112,
  PEM_F_PEM_WRITE = 113,
  PEM_F_PEM_WRITE_BIO = 114,
  PEM_F_PEM_X509_INFO_READ = 115,
  PEM_F_PEM_X509_INFO_READ_BIO = 116,
  PEM_F_PEM_X509_INFO_WRITE_BIO = 117,
  PEM_F_PEM_WRITE_PKCS8PRIVATEKEY = 118,
  PEM_F_PEM_WRITE_BIO_PKCS8PRIVATEKEY = 119,
};
enum : int {
  PEM_R_BAD_BASE64_DECODE = 100,
  PEM_R_BAD_DECRYPT = 101,
  PEM_R_BAD_END_LINE = 102,
  PEM_R_BAD_IV_CHARS = 103,
  PEM_R_BAD_PASSWORD_READ = 104,
  PEM_R_NOT_DEK_INFO = 105,
  PEM_R_NOT_ENCRYPTED = 106,
  PEM_R_NOT_PROC_TYPE = 107,
  PEM_R_NO_START_LINE = 108,
  PEM_R_PROBLEMS_GETTING_PASSWORD = 109,
  PEM_R_PUBLIC_KEY_NO_RSA = 110,
  PEM_R_READ_KEY = 111,
  PEM_R_SHORT_HEADER = 112,
  PEM_R_UNSUPPORTED_CIPHER = 113,
  PEM_R_UNSUPPORTED_ENCRYPTION = 114,
  PEM_R_ERROR_CONVERTING_PRIVATE_KEY = 115,
};
inline constexpr int ERR_R_BUF_LIB = 7;
inline constexpr int ERR_R_ASN1_LIB = 13;

// The password buffer the library offers to callbacks.
inline constexpr int PEM_BUFSIZE = 1024;
inline constexpr int PEM_MIN_PASSWORD = 6;

inline constexpr int PEM_TYPE_ENCRYPTED = 10;
inline constexpr int PEM_TYPE_MIC_ONLY = 20;
inline constexpr int PEM_TYPE_MIC_CLEAR = 30;

inline constexpr const char* PEM_STRING_X509_OLD = "X509 CERTIFICATE";
inline constexpr const char* PEM_STRING_X509 = "CERTIFICATE";
inline constexpr const char* PEM_STRING_X509_REQ_OLD = "NEW CERTIFICATE REQUEST";
inline constexpr const char* PEM_STRING_X509_REQ = "CERTIFICATE REQUEST";
inline constexpr const char* PEM_STRING_X509_CRL = "X509 CRL";
inline constexpr const char* PEM_STRING_EVP_PKEY = "ANY PRIVATE KEY";
inline constexpr const char* PEM_STRING_RSA = "RSA PRIVATE KEY";
inline constexpr const char* PEM_STRING_RSA_PUBLIC = "RSA PUBLIC KEY";
inline constexpr const char* PEM_STRING_DSA = "DSA PRIVATE KEY";
inline constexpr const char* PEM_STRING_DSAPARAMS = "DSA PARAMETERS";
inline constexpr const char* PEM_STRING_DHPARAMS = "DH PARAMETERS";
inline constexpr const char* PEM_STRING_R3410 = "R3410 PRIVATE KEY";
inline constexpr const char* PEM_STRING_R3410PARAMS = "R3410 PARAMETERS";
inline constexpr const char* PEM_STRING_ECGOST = "ECGOST PRIVATE KEY";
inline constexpr const char* PEM_STRING_ECGOSTPARAMS = "ECGOST PARAMETERS";
inline constexpr const char* PEM_STRING_PKCS8INF = "PRIVATE KEY";
inline constexpr const char* PEM_STRING_PKCS8 = "ENCRYPTED PRIVATE KEY";
inline constexpr const char* PEM_STRING_PKCS7 = "PKCS7";

using pem_d2i_fn = void* (*)(void** a, const unsigned char** pp, long length);
using pem_i2d_fn = int (*)(void* a, unsigned char** pp);

// ---- blocks ----
// Reads the next block; name, header and data are new (release with free).
// 1, or 0 with (9, 109, reason) (0 without an entry for an empty body).
int PEM_read_bio(::BIO* bp, char** name, char** header, unsigned char** data, long* len);
// Writes one block; the number of base64 characters written, or 0.
int PEM_write_bio(::BIO* bp, const char* name, const char* header, const unsigned char* data, long len);
int PEM_read(FILE* fp, char** name, char** header, unsigned char** data, long* len);
int PEM_write(FILE* fp, const char* name, const char* header, const unsigned char* data, long len);

// ---- encryption header ----
int PEM_get_EVP_CIPHER_INFO(const char* header, EVP_CIPHER_INFO* cipher);
int PEM_do_header(EVP_CIPHER_INFO* cipher, unsigned char* data, long* len, pem_password_cb cb, void* u);
// Append their line to buf (of PEM_BUFSIZE bytes).
void PEM_proc_type(char* buf, int type);
void PEM_dek_info(char* buf, const char* type, int len, const char* str);

// The default callback: reads from the terminal, at least 6 characters.
int def_callback(char* buf, int num, int verify, void* userdata);

// ---- generic object reading and writing ----
void* PEM_ASN1_read_bio(pem_d2i_fn d2i, const char* name, ::BIO* bp, void** x, pem_password_cb cb, void* u);
int PEM_ASN1_write_bio(pem_i2d_fn i2d, const char* name, ::BIO* bp, void* x, const EVP_CIPHER* enc,
                       const unsigned char* kstr, int klen, pem_password_cb cb, void* u);
void* PEM_ASN1_read(pem_d2i_fn d2i, const char* name, FILE* fp, void** x, pem_password_cb cb, void* u);
int PEM_ASN1_write(pem_i2d_fn i2d, const char* name, FILE* fp, void* x, const EVP_CIPHER* enc,
                   const unsigned char* kstr, int klen, pem_password_cb cb, void* u);

// ---- typed functions ----
#define VORNA_PEM_READ_DECL(X, T)                                              \
  T* PEM_read_bio_##X(::BIO* bp, T** x, pem_password_cb cb, void* u);          \
  T* PEM_read_##X(FILE* fp, T** x, pem_password_cb cb, void* u);
#define VORNA_PEM_WRITE_DECL(X, T)                \
  int PEM_write_bio_##X(::BIO* bp, T* x);          \
  int PEM_write_##X(FILE* fp, T* x);
#define VORNA_PEM_WRITE_CB_DECL(X, T)                                                                   \
  int PEM_write_bio_##X(::BIO* bp, T* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,    \
                        pem_password_cb cb, void* u);                                                   \
  int PEM_write_##X(FILE* fp, T* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,         \
                    pem_password_cb cb, void* u);

VORNA_PEM_READ_DECL(PrivateKey, EVP_PKEY)
VORNA_PEM_WRITE_CB_DECL(PrivateKey, EVP_PKEY)
VORNA_PEM_READ_DECL(RSAPrivateKey, ::RSA)
VORNA_PEM_WRITE_CB_DECL(RSAPrivateKey, ::RSA)
VORNA_PEM_READ_DECL(DSAPrivateKey, ::DSA)
VORNA_PEM_WRITE_CB_DECL(DSAPrivateKey, ::DSA)
VORNA_PEM_READ_DECL(R3410PrivateKey, GOSTS)
VORNA_PEM_WRITE_CB_DECL(R3410PrivateKey, GOSTS)
VORNA_PEM_READ_DECL(ECGOSTPrivateKey, ECGOST)
VORNA_PEM_WRITE_CB_DECL(ECGOSTPrivateKey, ECGOST)
VORNA_PEM_READ_DECL(RSAPublicKey, ::RSA)
VORNA_PEM_WRITE_DECL(RSAPublicKey, ::RSA)
VORNA_PEM_READ_DECL(DSAparams, ::DSA)
VORNA_PEM_WRITE_DECL(DSAparams, ::DSA)
VORNA_PEM_READ_DECL(DHparams, DH)
VORNA_PEM_WRITE_DECL(DHparams, DH)
VORNA_PEM_READ_DECL(R3410params, GOSTS)
VORNA_PEM_WRITE_DECL(R3410params, GOSTS)
VORNA_PEM_READ_DECL(ECGOSTparams, ECGOST)
VORNA_PEM_WRITE_DECL(ECGOSTparams, ECGOST)
VORNA_PEM_READ_DECL(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO)
VORNA_PEM_WRITE_DECL(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO)
VORNA_PEM_READ_DECL(PKCS8, X509_SIG)
VORNA_PEM_WRITE_DECL(PKCS8, X509_SIG)
VORNA_PEM_READ_DECL(X509_CRL, X509_CRL)
VORNA_PEM_WRITE_DECL(X509_CRL, X509_CRL)
VORNA_PEM_READ_DECL(X509_REQ, X509_REQ)
VORNA_PEM_WRITE_DECL(X509_REQ, X509_REQ)
VORNA_PEM_READ_DECL(X509, X509)
VORNA_PEM_WRITE_DECL(X509, X509)

// ---- PKCS#8 ----
int PEM_write_bio_PKCS8PrivateKey(::BIO* bp, EVP_PKEY* x, const EVP_CIPHER* enc, const EVP_MD* md, const char* kstr,
                                  int klen, pem_password_cb cb, void* u);
int PEM_write_PKCS8PrivateKey(FILE* fp, EVP_PKEY* x, const EVP_CIPHER* enc, const EVP_MD* md, const char* kstr,
                              int klen, pem_password_cb cb, void* u);

// ---- X509_INFO ----
// Appends an item per certificate, CRL or private key (a new item when the
// slot of that kind is taken) to sk or a new stack; an encrypted key block is
// kept in enc_data with its cipher and IV. The first missing start line ends
// the input. The stack, or NULL.
Stack<X509_INFO>* PEM_X509_INFO_read_bio(::BIO* bp, Stack<X509_INFO>* sk, pem_password_cb cb, void* u);
Stack<X509_INFO>* PEM_X509_INFO_read(FILE* fp, Stack<X509_INFO>* sk, pem_password_cb cb, void* u);
// Writes the key (kept encrypted data as it is, else by the key's type under
// enc), then the certificate; 1 or 0.
int PEM_X509_INFO_write_bio(::BIO* bp, X509_INFO* xi, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,
                            pem_password_cb cb, void* u);

// ---- sign and seal (RSA keys) ----
int PEM_SignInit(EVP_MD_CTX* ctx, const EVP_MD* type);
int PEM_SignUpdate(EVP_MD_CTX* ctx, const unsigned char* d, unsigned int cnt);
// The signature base64-encoded into sigret (room for 4/3 of EVP_PKEY_size + 4).
int PEM_SignFinal(EVP_MD_CTX* ctx, unsigned char* sigret, unsigned int* siglen, EVP_PKEY* pkey);

struct PEM_ENCODE_SEAL_CTX {
  ::EVP_ENCODE_CTX* encode;
  EVP_MD_CTX md;
  EVP_CIPHER_CTX cipher;
};
// ek[i] receives the base64 text of each encrypted key (room for 4/3 of
// EVP_PKEY_size + 4); -1 for a key that is not RSA, else as EVP_SealInit.
int PEM_SealInit(PEM_ENCODE_SEAL_CTX* ctx, const EVP_CIPHER* type, const EVP_MD* md_type, unsigned char** ek,
                 int* ekl, unsigned char* iv, EVP_PKEY** pubk, int npubk);
// out has room for 4/3 of (inl + a block) plus line ends.
void PEM_SealUpdate(PEM_ENCODE_SEAL_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl);
int PEM_SealFinal(PEM_ENCODE_SEAL_CTX* ctx, unsigned char* sig, int* sigl, unsigned char* out, int* outl,
                  EVP_PKEY* priv);

}  // namespace vorna
