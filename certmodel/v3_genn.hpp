// GeneralName (RFC 5280) as the toolkit holds it, its DER codec, its
// construction from text and from certificates, its name-value text, and the
// extension methods whose value is a plain list of names: subjectAltName,
// issuerAltName and certificateIssuer.
#pragma once

#include "certmodel/x509_name.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

// The type is the context tag byte of the alternative, constructed bit clear.
inline constexpr int GEN_OTHERNAME = 0x80;
inline constexpr int GEN_EMAIL = 0x81;
inline constexpr int GEN_DNS = 0x82;
inline constexpr int GEN_X400 = 0x83;
inline constexpr int GEN_DIRNAME = 0x84;
inline constexpr int GEN_EDIPARTY = 0x85;
inline constexpr int GEN_URI = 0x86;
inline constexpr int GEN_IPADD = 0x87;
inline constexpr int GEN_RID = 0x88;

// Kinds of a2i_GENERAL_NAME.
inline constexpr int GEN_KIND_EMAIL = 1;
inline constexpr int GEN_KIND_DNS = 2;
inline constexpr int GEN_KIND_DIRNAME = 4;
inline constexpr int GEN_KIND_URI = 6;
inline constexpr int GEN_KIND_IP = 7;
inline constexpr int GEN_KIND_RID = 8;
inline constexpr int GEN_KIND_IP_MASK = 9;

inline constexpr int ASN1_F_D2I_GENERAL_NAME = 230;
inline constexpr int ASN1_F_GENERAL_NAME_NEW = 231;

struct GENERAL_NAME {
  int type;  // -1 when new
  union {
    void* ptr;
    ASN1_TYPE* other;      // otherName, x400Address, ediPartyName
    ::ASN1_STRING* ia5;    // rfc822Name, dNSName, URI
    X509_NAME* dirn;       // directoryName
    ::ASN1_STRING* ip;     // iPAddress: 4 bytes, or address then mask
    ASN1_OBJECT* rid;      // registeredID
  } d;
};
using GENERAL_NAMES = Stack<GENERAL_NAME>;

// Type -1 and no value; (13, 231, 33) when memory is short.
GENERAL_NAME* GENERAL_NAME_new();
void GENERAL_NAME_free(GENERAL_NAME* a);
// Releases the value and makes the record new again.
void GENERAL_NAME_release_value(GENERAL_NAME* a);
int i2d_GENERAL_NAME(GENERAL_NAME* a, unsigned char** pp);
// Function 230; never writes into its input.
GENERAL_NAME* d2i_GENERAL_NAME(GENERAL_NAME** a, const unsigned char** pp, long length);

GENERAL_NAMES* GENERAL_NAMES_new();
void GENERAL_NAMES_free(GENERAL_NAMES* a);
int i2d_GENERAL_NAMES(GENERAL_NAMES* a, unsigned char** pp);
GENERAL_NAMES* d2i_GENERAL_NAMES(GENERAL_NAMES** a, const unsigned char** pp, long length);
GENERAL_NAME* GENERAL_NAME_dup(GENERAL_NAME* a);

// A name of the kind from text (kind 4: an X509_NAME, copied). Function 127.
GENERAL_NAME* a2i_GENERAL_NAME(int kind, const void* value);
// a2i_GENERAL_NAME, then appended; 1 or 0.
int GENERAL_NAME_add(GENERAL_NAMES* names, int kind, const void* value);

// Appends a directoryName holding a copy of the certificate's subject
// (flags bit 0) or issuer name. 1 or 0.
int GENERAL_NAMES_copy_dn(GENERAL_NAMES* names, X509* cert, int flags);
// Moves the names of the certificate's subjectAltName (flags bit 0) or
// issuerAltName to the end of names; 1 (also when it has none) or 0.
int GENERAL_NAMES_copy_alt(GENERAL_NAMES* names, X509* cert, int flags);

GENERAL_NAME* v2i_GENERAL_NAME(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, ::CONF_VALUE* cnf);
GENERAL_NAMES* v2i_GENERAL_NAMES(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval);
CONF_VALUES* i2v_GENERAL_NAME(const X509V3_EXT_METHOD* method, GENERAL_NAME* gen, CONF_VALUES* ret);
CONF_VALUES* i2v_GENERAL_NAMES(const X509V3_EXT_METHOD* method, GENERAL_NAMES* gens, CONF_VALUES* ret);
GENERAL_NAMES* v2i_subject_alt(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval);
GENERAL_NAMES* v2i_issuer_alt(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval);

// The methods of subjectAltName (85) and issuerAltName (86), an array ended
// by ext_nid -1, and of certificateIssuer (215).
extern X509V3_EXT_METHOD v3_alt[3];
extern X509V3_EXT_METHOD v3_crl_certissuer;

}  // namespace vorna
