// The PKCS#7/CMS ContentInfo tree (PKCS7), its content structures, the
// signer and recipient entries and their DER/BER codecs.
//
// ContentInfos are written in the indefinite-length form (i2d_PKCS7_DER gives
// the definite outer form); decoders accept both. SET OF fields are written
// as sorted DER sets, certificates in list order. Decoders never write into
// their input: implicitly tagged fields are read by passing the tag down.
// Decoders report under library 13 with the frame's error data.
#pragma once

#include <cstdint>

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_name.hpp"
#include "core/asn1_frame.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {


// Function codes of library 13 for these codecs.
enum : int {
  ASN1_F_D2I_PKCS7 = 145,
  ASN1_F_D2I_PKCS7_DIGEST = 146,
  ASN1_F_D2I_PKCS7_ENCRYPT = 147,
  ASN1_F_D2I_PKCS7_ENC_CONTENT = 148,
  ASN1_F_D2I_PKCS7_ENVELOPE = 149,
  ASN1_F_D2I_PKCS7_ISSUER_AND_SERIAL = 150,
  ASN1_F_D2I_PKCS7_RECIP_INFO = 151,
  ASN1_F_D2I_PKCS7_SIGNED = 152,
  ASN1_F_D2I_PKCS7_SIGNER_INFO = 153,
  ASN1_F_D2I_PKCS7_SIGN_ENVELOPE = 154,
  ASN1_F_PKCS7_DIGEST_NEW = 192,
  ASN1_F_PKCS7_ENCRYPT_NEW = 193,
  ASN1_F_PKCS7_ENC_CONTENT_NEW = 194,
  ASN1_F_PKCS7_ENVELOPE_NEW = 195,
  ASN1_F_PKCS7_ISSUER_AND_SERIAL_NEW = 196,
  ASN1_F_PKCS7_NEW = 197,
  ASN1_F_PKCS7_RECIP_INFO_NEW = 198,
  ASN1_F_PKCS7_SIGNED_NEW = 199,
  ASN1_F_PKCS7_SIGNER_INFO_NEW = 200,
  ASN1_F_PKCS7_SIGN_ENVELOPE_NEW = 201,
};
// Reasons of library 13 for these codecs.
enum : int {
  ASN1_R_BAD_PKCS7_CONTENT = 103,
  ASN1_R_BAD_PKCS7_TYPE = 104,
};

// Flag bits of PKCS7::flags read or set by the codecs.
inline constexpr uint64_t PKCS7_FLAG_DEFAULT = 0x400;
inline constexpr uint64_t PKCS7_FLAG_RAW_CONTENT = 0x8000;
inline constexpr uint64_t PKCS7_FLAG_DER_DETACHED_SIGNED = 0x10000;
inline constexpr uint64_t PKCS7_FLAG_DER_ENVELOPED = 0x40000;

struct PKCS7;

struct PKCS7_ISSUER_AND_SERIAL {
  X509_NAME* issuer;
  ::ASN1_INTEGER* serial;
};

struct PKCS7_SIGNER_INFO {
  ::ASN1_INTEGER* version;
  PKCS7_ISSUER_AND_SERIAL* issuer_and_serial;
  ::ASN1_STRING* subject_key_id;  // set when the sid was [0]; written back as [0]
  X509_ALGOR* digest_alg;
  Stack<X509_ATTRIBUTE>* auth_attr;    // may be NULL
  X509_ALGOR* digest_enc_alg;
  ::ASN1_STRING* enc_digest;           // OCTET STRING
  Stack<X509_ATTRIBUTE>* unauth_attr;  // may be NULL
  EVP_PKEY* pkey;                      // one reference; not encoded
};

// OriginatorPublicKey.
struct PKCS7_ORIGINATOR {
  X509_ALGOR* algor;
  ::ASN1_STRING* public_key;  // BIT STRING
};

// RecipientEncryptedKey; when borrowed is 1 both values belong to the owning
// recipient entry.
struct PKCS7_RECIP_ENC_KEY {
  PKCS7_ISSUER_AND_SERIAL* issuer_and_serial;
  ::ASN1_STRING* enc_key;
  int borrowed;
};

// Recipient encodings.
enum : int { PKCS7_RECIP_KIND_STANDARD = 0, PKCS7_RECIP_KIND_EXPLICIT = 1, PKCS7_RECIP_KIND_PSEUDO = 2 };

struct PKCS7_RECIP_INFO {
  ::ASN1_INTEGER* version;  // 0 key transport, 3 key agreement
  PKCS7_ISSUER_AND_SERIAL* issuer_and_serial;
  X509_ALGOR* key_enc_algor;
  ::ASN1_STRING* enc_key;  // OCTET STRING
  X509* cert;              // one reference; not encoded
  PKCS7_ORIGINATOR* originator;
  ::ASN1_STRING* ukm;
  Stack<PKCS7_RECIP_ENC_KEY>* rek;
  int kind;
};

struct PKCS7_ENC_CONTENT {
  ASN1_OBJECT* content_type;
  X509_ALGOR* algorithm;
  ::ASN1_STRING* enc_data;  // may be NULL
  const EVP_CIPHER* cipher;  // not encoded
};

struct PKCS7_SIGNED {
  ::ASN1_INTEGER* version;
  Stack<X509_ALGOR>* md_algs;
  Stack<X509>* cert;
  Stack<X509_CRL>* crl;
  Stack<PKCS7_SIGNER_INFO>* signer_info;
  PKCS7* contents;
};

struct PKCS7_SIGN_ENVELOPE {
  ::ASN1_INTEGER* version;
  Stack<X509_ALGOR>* md_algs;
  Stack<X509>* cert;
  Stack<X509_CRL>* crl;
  Stack<PKCS7_SIGNER_INFO>* signer_info;
  PKCS7_ENC_CONTENT* enc_data;
  Stack<PKCS7_RECIP_INFO>* recipientinfo;
};

struct PKCS7_ENVELOPE {
  ::ASN1_INTEGER* version;
  Stack<PKCS7_RECIP_INFO>* recipientinfo;
  PKCS7_ENC_CONTENT* enc_data;
  ASN1_TYPE* unprotected;  // read, never written
};

struct PKCS7_DIGEST {
  ::ASN1_INTEGER* version;
  X509_ALGOR* md;
  PKCS7* contents;
  ::ASN1_STRING* digest;
};

struct PKCS7_ENCRYPT {
  ::ASN1_INTEGER* version;
  PKCS7_ENC_CONTENT* enc_data;
  ::ASN1_STRING* key;  // never encoded
};

struct PKCS7 {
  unsigned char* asn1;  // saved encoding, emitted verbatim when present
  long length;
  int state;
  int detached;
  ASN1_OBJECT* type;
  union {
    void* ptr;
    ::ASN1_STRING* data;  // data, 251, 252, 309 and raw content
    PKCS7_SIGNED* sign;
    PKCS7_ENVELOPE* enveloped;
    PKCS7_SIGN_ENVELOPE* signed_and_enveloped;
    PKCS7_DIGEST* digest;
    PKCS7_ENCRYPT* encrypted;
  } d;
  int references;
  uint64_t flags;
  ASN1_OBJECT* alt_type;
};

// The type whose record the content slot holds, for code that reads that
// record: NID_undef when there is no content, or when the content is raw
// octets (the decoder keeps an OCTET STRING so under any type, in the data
// slot). Compressed data has no record: its raw octets are all it holds.
inline int p7_record_type(const PKCS7* p7) {
  if (p7 == nullptr || p7->d.ptr == nullptr) return NID_undef;
  const int nid = OBJ_obj2nid(p7->type != nullptr ? p7->type : p7->alt_type);
  if ((p7->flags & PKCS7_FLAG_RAW_CONTENT) != 0 && nid != NID_compressedData) return NID_undef;
  return nid;
}

// ---- ContentInfo ----
PKCS7* PKCS7_new();
void PKCS7_free(PKCS7* p7);
void PKCS7_content_free(PKCS7* p7);
PKCS7* d2i_PKCS7(PKCS7** a, const unsigned char** pp, long length);
int i2d_PKCS7(PKCS7* p7, unsigned char** pp);
int i2d_PKCS7_DER(PKCS7* p7, unsigned char** pp);

// ---- Content structures ----
PKCS7_SIGNED* PKCS7_SIGNED_new();
void PKCS7_SIGNED_free(PKCS7_SIGNED* a);
int i2d_PKCS7_SIGNED(const PKCS7_SIGNED* a, unsigned char** pp);
PKCS7_SIGNED* d2i_PKCS7_SIGNED(PKCS7_SIGNED** a, const unsigned char** pp, long length);

PKCS7_SIGN_ENVELOPE* PKCS7_SIGN_ENVELOPE_new();
void PKCS7_SIGN_ENVELOPE_free(PKCS7_SIGN_ENVELOPE* a);
int i2d_PKCS7_SIGN_ENVELOPE(const PKCS7_SIGN_ENVELOPE* a, unsigned char** pp);
PKCS7_SIGN_ENVELOPE* d2i_PKCS7_SIGN_ENVELOPE(PKCS7_SIGN_ENVELOPE** a, const unsigned char** pp, long length);

PKCS7_ENVELOPE* PKCS7_ENVELOPE_new();
void PKCS7_ENVELOPE_free(PKCS7_ENVELOPE* a);
int i2d_PKCS7_ENVELOPE(const PKCS7_ENVELOPE* a, unsigned char** pp);
PKCS7_ENVELOPE* d2i_PKCS7_ENVELOPE(PKCS7_ENVELOPE** a, const unsigned char** pp, long length);

PKCS7_DIGEST* PKCS7_DIGEST_new();
void PKCS7_DIGEST_free(PKCS7_DIGEST* a);
int i2d_PKCS7_DIGEST(const PKCS7_DIGEST* a, unsigned char** pp);
PKCS7_DIGEST* d2i_PKCS7_DIGEST(PKCS7_DIGEST** a, const unsigned char** pp, long length);

PKCS7_ENCRYPT* PKCS7_ENCRYPT_new();
void PKCS7_ENCRYPT_free(PKCS7_ENCRYPT* a);
int i2d_PKCS7_ENCRYPT(const PKCS7_ENCRYPT* a, unsigned char** pp);
PKCS7_ENCRYPT* d2i_PKCS7_ENCRYPT(PKCS7_ENCRYPT** a, const unsigned char** pp, long length);

PKCS7_ENC_CONTENT* PKCS7_ENC_CONTENT_new();
void PKCS7_ENC_CONTENT_free(PKCS7_ENC_CONTENT* a);
int i2d_PKCS7_ENC_CONTENT(const PKCS7_ENC_CONTENT* a, unsigned char** pp);
PKCS7_ENC_CONTENT* d2i_PKCS7_ENC_CONTENT(PKCS7_ENC_CONTENT** a, const unsigned char** pp, long length);

PKCS7_ISSUER_AND_SERIAL* PKCS7_ISSUER_AND_SERIAL_new();
void PKCS7_ISSUER_AND_SERIAL_free(PKCS7_ISSUER_AND_SERIAL* a);
int i2d_PKCS7_ISSUER_AND_SERIAL(const PKCS7_ISSUER_AND_SERIAL* a, unsigned char** pp);
PKCS7_ISSUER_AND_SERIAL* d2i_PKCS7_ISSUER_AND_SERIAL(PKCS7_ISSUER_AND_SERIAL** a, const unsigned char** pp,
                                                     long length);

// ---- Signer and recipient entries ----
PKCS7_SIGNER_INFO* PKCS7_SIGNER_INFO_new();
void PKCS7_SIGNER_INFO_free(PKCS7_SIGNER_INFO* a);
int i2d_PKCS7_SIGNER_INFO(const PKCS7_SIGNER_INFO* a, unsigned char** pp);
PKCS7_SIGNER_INFO* d2i_PKCS7_SIGNER_INFO(PKCS7_SIGNER_INFO** a, const unsigned char** pp, long length);

PKCS7_RECIP_INFO* PKCS7_RECIP_INFO_new();
void PKCS7_RECIP_INFO_free(PKCS7_RECIP_INFO* a);
// Nothing (0) for a version other than 0 and 3.
int i2d_PKCS7_RECIP_INFO(const PKCS7_RECIP_INFO* a, unsigned char** pp);
PKCS7_RECIP_INFO* d2i_PKCS7_RECIP_INFO(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length);
PKCS7_RECIP_INFO* d2i_PKCS7_KTRI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length);
PKCS7_RECIP_INFO* d2i_PKCS7_KARI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length);
int i2d_PKCS7_KARI(const PKCS7_RECIP_INFO* a, unsigned char** pp);
PKCS7_RECIP_INFO* d2i_PKCS7_pseudo_KARI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length);
int i2d_PKCS7_pseudo_KARI(const PKCS7_RECIP_INFO* a, unsigned char** pp);
// The contents of the [0] originator: [1] OriginatorPublicKey, EXPLICIT for
// kind 1 and IMPLICIT otherwise.
PKCS7_ORIGINATOR* d2i_PKCS7_ORIGINATOR_OR_KEY(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length);
int i2d_PKCS7_ORIGINATOR_OR_KEY(const PKCS7_RECIP_INFO* ri, unsigned char** pp);

PKCS7_ORIGINATOR* PKCS7_ORIGINATOR_new();
void PKCS7_ORIGINATOR_free(PKCS7_ORIGINATOR* a);
PKCS7_ORIGINATOR* d2i_PKCS7_ORIGINATOR(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length);
int i2d_PKCS7_ORIGINATOR_PUBLIC_KEY_CHOICE(const PKCS7_ORIGINATOR* a, unsigned char** pp);

PKCS7_RECIP_ENC_KEY* PKCS7_RECIP_ENC_KEY_new();
void PKCS7_RECIP_ENC_KEY_free(PKCS7_RECIP_ENC_KEY* a);
int i2d_PKCS7_RECIP_ENC_KEY(const PKCS7_RECIP_ENC_KEY* a, unsigned char** pp);
PKCS7_RECIP_ENC_KEY* d2i_PKCS7_RECIP_ENC_KEY(PKCS7_RECIP_ENC_KEY** a, const unsigned char** pp, long length);

// SEQUENCE { OID, AlgorithmIdentifier } into an identifier whose nested
// identifier is the inner one. Function 160.
X509_ALGOR* d2i_X509_ALGOR_WRAP(X509_ALGOR** a, const unsigned char** pp, long length);

}  // namespace vorna
