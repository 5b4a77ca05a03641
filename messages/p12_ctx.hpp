// P12_CTX: the builder and reader of PKCS#12 files. Certificates, CRLs and
// keys are pushed as safe bags and written as one file; a file read is sorted
// into bags and turned into P12_INFO entries. Library 35 codes 127-140.
#pragma once

#include "core/buffer.hpp"
#include "messages/pkcs12.hpp"

namespace vorna {

struct PSE;

enum : int {
  P12_F_P12_INFO_NEW = 127,
  P12_F_P12_INFO_ADD = 128,
  P12_F_P12_CTX_NEW = 129,
  P12_F_P12_CTX_SET_DEFAULT_PASSWORD = 130,
  P12_F_P12_CTX_SET_MAC_PASSWORD = 131,
  P12_F_P12_CTX_PUSH_X509 = 132,
  P12_F_P12_CTX_PUSH_X509_CA = 133,
  P12_F_P12_CTX_PUSH_X509_CRL = 134,
  P12_F_P12_CTX_PUSH_EVP_PKEY = 135,
  P12_F_P12_CTX_WRITE_BIO = 136,
  P12_F_P12_CTX_GET_INFO = 137,
  P12_F_P12_CTX_GET_BAGS = 138,
  P12_F_P12_CTX_PARSE = 139,
  P12_F_P12_CTX_READ_BIO = 140,
};

// Entry types.
enum : int { P12_INFO_X509 = 1, P12_INFO_CRL = 2, P12_INFO_PKEY = 3, P12_INFO_ENCKEY = 4 };
// Reading flags.
inline constexpr int P12_FLAG_NO_MAC_CHECK = 1;
inline constexpr int P12_FLAG_KEEP_ENCRYPTED = 8;

struct P12_INFO {
  int type;
  char* name;             // output character set, may be NULL
  unsigned char* keyid;   // may be NULL
  int keyid_len;
  void* obj;              // X509, X509_CRL, EVP_PKEY or BUFFER by type
};

struct P12_CTX {
  Stack<PKCS12_SAFEBAG>* certs;
  Stack<PKCS12_SAFEBAG>* keys;
  Stack<PKCS12_SAFEBAG>* crls;
  int nid_cert;
  int nid_key;
  int iter;
  int mac_iter;
  const EVP_MD* mac_md;    // NULL: no MAC
  const EVP_MD* keyid_md;  // NULL: no localKeyID
  char* pass;
  char* mac_pass;
  int passlen;
  int mac_passlen;
  Stack<P12_INFO>* info;
  PSE* pse;
};

P12_CTX* P12_CTX_new();
void P12_CTX_free(P12_CTX* ctx);
void P12_CTX_set_nid_cert(P12_CTX* ctx, int nid);
void P12_CTX_set_default_nid_key(P12_CTX* ctx, int nid);
void P12_CTX_set_iter(P12_CTX* ctx, int iter);
void P12_CTX_set_mac_iter(P12_CTX* ctx, int iter);
void P12_CTX_set_mac_md(P12_CTX* ctx, const EVP_MD* md);
void P12_CTX_set_default_keyid_md(P12_CTX* ctx, const EVP_MD* md);
void P12_CTX_set_pse(P12_CTX* ctx, PSE* pse);
int P12_CTX_set_default_password(P12_CTX* ctx, const char* pass, int passlen);
int P12_CTX_set_mac_password(P12_CTX* ctx, const char* pass, int passlen);

int P12_CTX_push_X509(P12_CTX* ctx, X509* x, const char* name, const EVP_MD* md);
int P12_CTX_push_X509_ca(P12_CTX* ctx, X509* x, const char* name);
int P12_CTX_push_X509_CRL(P12_CTX* ctx, X509_CRL* crl, const char* name);
// Without a password only a key whose value is PSE-wrapped is accepted (it
// goes into a plain keyBag); a key in the clear is refused with (35, 135, 12).
int P12_CTX_push_EVP_PKEY(P12_CTX* ctx, EVP_PKEY* key, const char* name, const EVP_MD* md, int pbe_nid,
                          const char* pass, int passlen, int usage);

int P12_CTX_write_bio(::BIO* bp, P12_CTX* ctx);
int P12_CTX_read_bio(::BIO* bp, P12_CTX* ctx, int flags);
int P12_CTX_parse(P12_CTX* ctx, PKCS12* p12, int flags);
int P12_CTX_get_bags(P12_CTX* ctx, Stack<PKCS12_SAFEBAG>* bags);
int P12_CTX_get_info(P12_CTX* ctx, int flags);

P12_INFO* P12_INFO_new();
void P12_INFO_free(P12_INFO* info);
int P12_INFO_add(P12_CTX* ctx, int type, const char* name, const unsigned char* keyid, int keyid_len, void* obj);

}  // namespace vorna
