// Key identifier extensions: the authority key identifier (one value type
// under four object identifiers, in the current and the deprecated form) and
// the subject key identifier, which the certificate encoder can compute from
// the subject's public key while it encodes.
#pragma once

#include "certmodel/v3_genn.hpp"

namespace vorna {

inline constexpr int ASN1_F_AUTHORITY_KEYID_NEW = 237;
inline constexpr int ASN1_F_D2I_AUTHORITY_KEYID = 238;

// Flag bits of an AUTHORITY_KEYID.
inline constexpr int AKID_KEYID = 1;       // keyIdentifier from the issuer's subjectKeyIdentifier
inline constexpr int AKID_ISSUER = 2;      // issuer name and serial of the issuer certificate
inline constexpr int AKID_ISSUER_ALT = 4;  // with AKID_ISSUER: the issuer's issuerAltName names too
inline constexpr int AKID_DEFERRED = 8;    // the issuer was not known: filled while encoding

struct AUTHORITY_KEYID {
  int flags;
  ::ASN1_STRING* keyid;    // OCTET STRING
  GENERAL_NAMES* issuer;   // current form
  ASN1_TYPE* issuer_old;   // deprecated form: the issuer Name as a SEQUENCE
  ::ASN1_STRING* serial;   // INTEGER
};

// All fields zero; (13, 237, 33) when memory is short.
AUTHORITY_KEYID* AUTHORITY_KEYID_new();
void AUTHORITY_KEYID_free(AUTHORITY_KEYID* a);
int i2d_AUTHORITY_KEYID(AUTHORITY_KEYID* a, unsigned char** pp);
AUTHORITY_KEYID* d2i_AUTHORITY_KEYID(AUTHORITY_KEYID** a, const unsigned char** pp, long length);
int i2d_AUTHORITY_KEYID_old(AUTHORITY_KEYID* a, unsigned char** pp);
AUTHORITY_KEYID* d2i_AUTHORITY_KEYID_old(AUTHORITY_KEYID** a, const unsigned char** pp, long length);

// Fills the value from the issuer certificate by the flags (no issuer: flags
// | 8 stored, 1). 1, or 0 with entries of function 143.
int AUTHORITY_KEYID_set(AUTHORITY_KEYID* akid, X509* issuer, int flags);
AUTHORITY_KEYID* v2i_AUTHORITY_KEYID(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values);
CONF_VALUES* i2v_AUTHORITY_KEYID(const X509V3_EXT_METHOD* method, AUTHORITY_KEYID* akid, CONF_VALUES* ret);

// Subject key identifier: an OCTET STRING.
::ASN1_STRING* SUBJECT_KEYID_new();
void SUBJECT_KEYID_free(::ASN1_STRING* a);
char* i2s_ASN1_OCTET_STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* oct);
::ASN1_STRING* s2i_ASN1_OCTET_STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* str);
// "hash": SHA-1 of the subject public key bits (request first, then the
// subject certificate; empty in test mode); other text: hex.
::ASN1_STRING* s2i_skey_id(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* str);
// Fills an empty value from the key that ctx's key-id source selects, by the
// method of the subjectKeyIdentifier entry of ctx's list (SHA-1 when there is
// no such entry). 1, or 0 with entries of function 147.
int a2i_SUBJECT_KEYID(const X509V3_EXT_METHOD* method, ::ASN1_STRING* ski, X509V3_CTX* ctx);

// Methods: authorityKeyIdentifier (90), its deprecated form (328),
// registrationCertificate_MD_PREI (304), previousCertificate_VALIDATA (306),
// subjectKeyIdentifier (82).
extern X509V3_EXT_METHOD v3_akey_id;
extern X509V3_EXT_METHOD v3_akey_id_old;
extern X509V3_EXT_METHOD v3_md_prei_reg_cert;
extern X509V3_EXT_METHOD v3_validata_prev_cert;
extern X509V3_EXT_METHOD v3_skey_id;

}  // namespace vorna
