// PKCS#12 (RFC 7292): the PFX record, its MAC, the authenticated safe of
// ContentInfos, safe bags and their attributes, the key derivation with the
// library's password rule, the PKCS#12 PBEs and the one-call create and parse.
//
// These are the toolkit's own records under their classic names; nothing here
// is libcrypto's PKCS12. A password length of -1 means a NUL-terminated
// password. Errors go to library 35 (publickey/p12_crypt.hpp has its first
// codes), the codecs to library 13.
#pragma once

#include <cstdio>

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "core/asn1_frame.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"
#include "messages/p7_asn1.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p8_pkey.hpp"

namespace vorna {

// ---- library 35: function codes ----
enum : int {
  PKCS12_F_PKCS12_ADD_FRIENDLYNAME = 100,
  PKCS12_F_PKCS12_ADD_FRIENDLYNAME_UNI = 102,
  PKCS12_F_PARSE_BAGS = 103,
  PKCS12_F_PKCS12_ADD_LOCALKEYID = 104,
  PKCS12_F_PKCS12_CREATE = 105,
  PKCS12_F_PKCS12_GEN_MAC = 107,
  PKCS12_F_PKCS12_INIT = 109,
  PKCS12_F_PKCS12_KEY_GEN_ASC = 110,
  PKCS12_F_PKCS12_KEY_GEN_UNI = 111,
  PKCS12_F_PKCS12_MAKE_KEYBAG = 112,
  PKCS12_F_PKCS12_MAKE_SHKEYBAG = 113,
  PKCS12_F_PKCS12_PACK_P7DATA = 114,
  PKCS12_F_PKCS12_PACK_P7ENCDATA = 115,
  PKCS12_F_PKCS12_PACK_SAFEBAG = 117,
  PKCS12_F_PKCS12_PARSE = 118,
  PKCS12_F_PKCS12_PBE_KEYIVGEN = 120,
  PKCS12_F_PKCS12_SETUP_MAC = 122,
  PKCS12_F_PKCS12_SET_MAC = 123,
  PKCS8_F_PKCS8_ADD_KEYUSAGE = 124,
  PKCS12_F_VERIFY_MAC = 126,
  PKCS12_F_PKCS12_ADD_FRIENDLYNAME_ASC = 127,
};
// ---- library 35: reasons (101-103 and 115-117 in publickey/p12_crypt.hpp) ----
enum : int {
  PKCS12_R_CANT_PACK_STRUCTURE = 100,
  PKCS12_R_INVALID_NULL_ARGUMENT = 104,
  PKCS12_R_INVALID_NULL_PKCS12_POINTER = 105,
  PKCS12_R_IV_GEN_ERROR = 106,
  PKCS12_R_KEY_GEN_ERROR = 107,
  PKCS12_R_MAC_ABSENT = 108,
  PKCS12_R_MAC_GENERATION_ERROR = 109,
  PKCS12_R_MAC_SETUP_ERROR = 110,
  PKCS12_R_MAC_STRING_SET_ERROR = 111,
  PKCS12_R_MAC_VERIFY_ERROR = 112,
  PKCS12_R_MAC_VERIFY_FAILURE = 113,
  PKCS12_R_PARSE_ERROR = 114,
  PKCS12_R_UNKNOWN_DIGEST_ALGORITHM = 118,
  PKCS12_R_UNSUPPORTED_PKCS12_MODE = 119,
};
// ---- library 13: codec function codes ----
enum : int {
  ASN1_F_D2I_PKCS12 = 254,
  ASN1_F_D2I_PKCS12_BAGS = 255,
  ASN1_F_D2I_PKCS12_MAC_DATA = 256,
  ASN1_F_D2I_PKCS12_SAFEBAG = 257,
  ASN1_F_PKCS12_BAGS_NEW = 258,
  ASN1_F_PKCS12_MAC_DATA_NEW = 259,
  ASN1_F_PKCS12_NEW = 260,
  ASN1_F_PKCS12_SAFEBAG_NEW = 261,
};
// Functions of library 66 used by the text conversions.
enum : int {
  CADB_F_ASC2UNI = 128,
  CADB_F_UNI2ASC = 129,
};

// Key-derivation purposes.
inline constexpr int PKCS12_KEY_ID = 1;
inline constexpr int PKCS12_IV_ID = 2;
inline constexpr int PKCS12_MAC_ID = 3;
inline constexpr int PKCS12_MAC_KEY_LENGTH = 20;
inline constexpr int PKCS12_SALT_LEN = 8;
inline constexpr int PKCS12_DEFAULT_ITER = 2048;
// Safe bags nested in safeContentsBags are followed this deep.
inline constexpr int PKCS12_MAX_BAG_DEPTH = 8;

struct PKCS12_MAC_DATA {
  X509_SIG* dinfo;
  ::ASN1_STRING* salt;    // OCTET STRING
  ::ASN1_INTEGER* iter;   // NULL: 1
};

struct PKCS12 {
  ::ASN1_INTEGER* version;
  PKCS12_MAC_DATA* mac;   // may be NULL
  PKCS7* authsafes;       // data
};

struct PKCS12_BAGS {
  ASN1_OBJECT* type;
  union {
    ::ASN1_STRING* x509cert;  // OCTET STRING
    ::ASN1_STRING* x509crl;   // OCTET STRING
    ::ASN1_STRING* sdsicert;  // IA5String
    ASN1_TYPE* other;
  } value;  // NULL: absent
};

struct PKCS12_SAFEBAG;
struct PKCS12_SAFEBAG {
  ASN1_OBJECT* type;
  union {
    void* ptr;
    PKCS8_PRIV_KEY_INFO* keybag;
    X509_SIG* shkeybag;
    PKCS12_BAGS* bag;
    Stack<PKCS12_SAFEBAG>* safes;
    ASN1_TYPE* other;
  } value;  // NULL: absent
  Stack<X509_ATTRIBUTE>* attrib;  // created empty; NULL only when read without one
};

// ---- records and codecs ----
PKCS12* PKCS12_new();
void PKCS12_free(PKCS12* a);
int i2d_PKCS12(const PKCS12* a, unsigned char** pp);
PKCS12* d2i_PKCS12(PKCS12** a, const unsigned char** pp, long length);
int i2d_PKCS12_bio(::BIO* bp, PKCS12* p12);
PKCS12* d2i_PKCS12_bio(::BIO* bp, PKCS12** p12);
int i2d_PKCS12_fp(FILE* fp, PKCS12* p12);
PKCS12* d2i_PKCS12_fp(FILE* fp, PKCS12** p12);

// With a DigestInfo and an empty salt.
PKCS12_MAC_DATA* PKCS12_MAC_DATA_new();
void PKCS12_MAC_DATA_free(PKCS12_MAC_DATA* a);
int i2d_PKCS12_MAC_DATA(const PKCS12_MAC_DATA* a, unsigned char** pp);
PKCS12_MAC_DATA* d2i_PKCS12_MAC_DATA(PKCS12_MAC_DATA** a, const unsigned char** pp, long length);

PKCS12_SAFEBAG* PKCS12_SAFEBAG_new();
// Frees the value by bag type.
void PKCS12_SAFEBAG_free(PKCS12_SAFEBAG* a);
int i2d_PKCS12_SAFEBAG(const PKCS12_SAFEBAG* a, unsigned char** pp);
PKCS12_SAFEBAG* d2i_PKCS12_SAFEBAG(PKCS12_SAFEBAG** a, const unsigned char** pp, long length);

PKCS12_BAGS* PKCS12_BAGS_new();
void PKCS12_BAGS_free(PKCS12_BAGS* a);
int i2d_PKCS12_BAGS(const PKCS12_BAGS* a, unsigned char** pp);
PKCS12_BAGS* d2i_PKCS12_BAGS(PKCS12_BAGS** a, const unsigned char** pp, long length);

// SafeContents: SEQUENCE OF SafeBag (list order).
int i2d_PKCS12_SAFEBAGS(const Stack<PKCS12_SAFEBAG>* s, unsigned char** pp);
Stack<PKCS12_SAFEBAG>* d2i_PKCS12_SAFEBAGS(Stack<PKCS12_SAFEBAG>** a, const unsigned char** pp, long length);
void PKCS12_SAFEBAGS_free(Stack<PKCS12_SAFEBAG>* s);

// ---- key derivation and text conversion ----
// Password (input character set) to UCS-2 big-endian plus 00 00; an empty
// password gives no bytes (*uni NULL, *unilen 0). The output is released with
// free; NULL (66, 128, 33) when the conversion fails.
unsigned char* asc2uni(const char* asc, int asclen, unsigned char** uni, int* unilen);
// UCS-2 big-endian (a trailing 00 00 is dropped) to a NUL-terminated text of
// the output character set, released with free; NULL (66, 129, 33).
char* uni2asc(const unsigned char* uni, int unilen);

int PKCS12_key_gen_asc(const char* pass, int passlen, const unsigned char* salt, int saltlen, int id, int iter, int n,
                       unsigned char* out, const EVP_MD* md_type);
int PKCS12_key_gen_uni(const unsigned char* pass, int passlen, const unsigned char* salt, int saltlen, int id, int iter,
                       int n, unsigned char* out, const EVP_MD* md_type);
// The PBE generator registered for NIDs 144-149, 179 and 331.
int PKCS12_PBE_keyivgen(EVP_CIPHER_CTX* ctx, const char* pass, int passlen, ASN1_TYPE* param,
                        const EVP_CIPHER* cipher, const EVP_MD* md, int en_de);
// PKCS12_PBE_add: declared in publickey/evp_sig.hpp.

// ---- building blocks ----
// A PKCS12 of version 3 whose authenticated safe is an empty data ContentInfo;
// (35, 109, 119) for any mode but data (21).
PKCS12* PKCS12_init(int mode);
// obj encoded into an OCTET STRING in a PKCS12_BAGS of value type nid1,
// wrapped in a safe bag of type nid2.
using PKCS12_i2d_obj_fn = int (*)(void* obj, unsigned char** pp);
PKCS12_SAFEBAG* PKCS12_pack_safebag(void* obj, PKCS12_i2d_obj_fn i2d, int nid1, int nid2);
PKCS12_SAFEBAG* PKCS12_x5092certbag(X509* x509);
PKCS12_SAFEBAG* PKCS12_x509crl2certbag(X509_CRL* crl);
// The certificate / CRL of a bag of that kind (a new object), or NULL.
X509* PKCS12_certbag2x509(const PKCS12_SAFEBAG* bag);
X509_CRL* PKCS12_certbag2x509crl(const PKCS12_SAFEBAG* bag);
// Takes p8 over.
PKCS12_SAFEBAG* PKCS12_MAKE_KEYBAG(PKCS8_PRIV_KEY_INFO* p8);
// p8 stays the caller's.
PKCS12_SAFEBAG* PKCS12_MAKE_SHKEYBAG(int pbe_nid, const char* pass, int passlen, const unsigned char* salt,
                                     int saltlen, int iter, PKCS8_PRIV_KEY_INFO* p8);
// The PrivateKeyInfo of a shrouded key bag decrypted with pass (a new one).
PKCS8_PRIV_KEY_INFO* PKCS12_decrypt_skey(const PKCS12_SAFEBAG* bag, const char* pass, int passlen);
PKCS7* PKCS12_pack_p7data(Stack<PKCS12_SAFEBAG>* sk);
PKCS7* PKCS12_pack_p7encdata(int pbe_nid, const char* pass, int passlen, const unsigned char* salt, int saltlen,
                             int iter, Stack<PKCS12_SAFEBAG>* bags);
// The bags of a data or encryptedData safe (a new stack), or NULL.
Stack<PKCS12_SAFEBAG>* PKCS12_unpack_p7data(PKCS7* p7);
Stack<PKCS12_SAFEBAG>* PKCS12_unpack_p7encdata(PKCS7* p7, const char* pass, int passlen);
// The authenticated safe as its ContentInfos, and back (the stack is copied
// into the encoding; it stays the caller's).
int PKCS12_pack_authsafes(PKCS12* p12, Stack<PKCS7>* safes);
Stack<PKCS7>* PKCS12_unpack_authsafes(const PKCS12* p12);

// ---- MAC ----
int PKCS12_setup_mac(PKCS12* p12, int iter, const unsigned char* salt, int saltlen, const EVP_MD* md_type);
int PKCS12_gen_mac(PKCS12* p12, const char* pass, int passlen, unsigned char* mac, unsigned int* maclen);
// md_type NULL means SHA-1.
int PKCS12_set_mac(PKCS12* p12, const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                   const EVP_MD* md_type);
int PKCS12_verify_mac(PKCS12* p12, const char* pass, int passlen);

// ---- attributes ----
int PKCS12_add_friendlyname_asc(PKCS12_SAFEBAG* bag, const char* name, int namelen);
int PKCS12_add_friendlyname_uni(PKCS12_SAFEBAG* bag, const unsigned char* name, int namelen);
int PKCS12_add_localkeyid(PKCS12_SAFEBAG* bag, const unsigned char* name, int namelen);
int PKCS8_add_keyusage(PKCS8_PRIV_KEY_INFO* p8, int usage);
// A new NUL-terminated text of the output set (release with free), or NULL.
char* PKCS12_get_friendlyname(const PKCS12_SAFEBAG* bag, int* outlen);
// The bytes of the first localKeyID value (not copied), or NULL.
const unsigned char* PKCS12_get_localkeyid(const PKCS12_SAFEBAG* bag, int* outlen);
ASN1_TYPE* PKCS12_get_attr_gen(const Stack<X509_ATTRIBUTE>* attrs, int attr_nid);

// ---- one-call create and parse ----
// nid_key / nid_cert 0 mean 146 / 149, iter 0 means 2048, mac_iter 0 means 1,
// keytype 0 means no keyUsage attribute.
PKCS12* PKCS12_create(const char* pass, const char* name, EVP_PKEY* pkey, X509* cert, Stack<X509>* ca, int nid_key,
                      int nid_cert, int iter, int mac_iter, int keytype);
int PKCS12_parse(PKCS12* p12, const char* pass, EVP_PKEY** pkey, X509** cert, Stack<X509>** ca);

}  // namespace vorna
