// The small extension values: basicConstraints, the key usage and Netscape
// certificate type bit strings, extendedKeyUsage, the Netscape IA5 text
// extensions and the certificate template name; and the configuration-pair
// helpers that their text slots share with the policy extensions.
#pragma once

#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

// Library 13 codes of these values.
inline constexpr int ASN1_F_BASIC_CONSTRAINTS_NEW = 226;
inline constexpr int ASN1_F_D2I_BASIC_CONSTRAINTS = 227;

// Library 34 function codes.
inline constexpr int X509V3_F_NETSCAPE_IA5STRING_NEW = 111;
inline constexpr int X509V3_F_V2I_ASN1_BIT_STRING = 122;
inline constexpr int X509V3_F_V2I_BASIC_CONSTRAINTS = 124;
inline constexpr int X509V3_F_V2I_EXT_KU = 126;
inline constexpr int X509V3_F_BASIC_CONSTRAINTS_SET = 141;
inline constexpr int X509V3_F_NETSCAPE_CERT_TYPE_SET = 144;
inline constexpr int X509V3_F_KEY_USAGE_SET = 153;
inline constexpr int X509V3_F_S2I_ASN1_STRING = 181;
inline constexpr int X509V3_F_V3EXT_STRING_NEW = 182;
// The function of the setters' closing entry (r2i_certpol).
inline constexpr int X509V3_F_R2I_CERTPOL = 110;

// Library 34 reasons of these values and of the policy extensions.
inline constexpr int X509V3_R_INTERNAL_ERROR = 12;
inline constexpr int X509V3_R_INVALID_BOOLEAN_STRING = 104;
inline constexpr int X509V3_R_EXPECTED_A_SECTION_NAME = 107;
inline constexpr int X509V3_R_INVALID_NAME = 115;
inline constexpr int X509V3_R_INVALID_NULL_ARGUMENT = 116;
inline constexpr int X509V3_R_INVALID_NUMBER = 119;
inline constexpr int X509V3_R_INVALID_NUMBERS = 120;
inline constexpr int X509V3_R_INVALID_OBJECT_IDENTIFIER = 121;
inline constexpr int X509V3_R_INVALID_OPTION = 122;
inline constexpr int X509V3_R_INVALID_POLICY_IDENTIFIER = 123;
inline constexpr int X509V3_R_INVALID_SECTION = 124;
inline constexpr int X509V3_R_NEED_ORGANIZATION_AND_NUMBERS = 127;
inline constexpr int X509V3_R_NO_POLICY_IDENTIFIER = 131;
inline constexpr int X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT = 137;

// ---- Configuration pairs ----
// Attaches "section:", ",name:", ",value:" with the pair's parts to the
// newest entry.
void v3_conf_err(const ::CONF_VALUE* v);
// Appends a pair (copies of name and value, either may be NULL); 1 or 0.
int v3_add_value(const char* name, const char* value, CONF_VALUES** list);
// "TRUE"/"true"/"Y"/"y"/"YES"/"yes" as 255, the FALSE words as 0; other
// text: (34, func, 104) with the pair's data, 0.
int v3_get_value_bool(const ::CONF_VALUE* v, int func, int* out);
// The pair's value as a new INTEGER (decimal, or hex after 0x); bad text:
// (34, func, 119) with the pair's data, 0.
int v3_get_value_int(const ::CONF_VALUE* v, int func, ::ASN1_INTEGER** out);
void v3_conf_free(CONF_VALUES* list);
// The object named by the text (short or long name, or dotted digits); NULL
// also for a registered name without an identifier, which no extension
// value could carry.
ASN1_OBJECT* v3_txt2obj(const char* text);

// ---- basicConstraints ----
struct BASIC_CONSTRAINTS {
  int ca;                  // the BOOLEAN content byte (0 when absent)
  ::ASN1_INTEGER* pathlen; // NULL when absent
};

BASIC_CONSTRAINTS* BASIC_CONSTRAINTS_new();
void BASIC_CONSTRAINTS_free(BASIC_CONSTRAINTS* a);
int i2d_BASIC_CONSTRAINTS(BASIC_CONSTRAINTS* a, unsigned char** pp);
BASIC_CONSTRAINTS* d2i_BASIC_CONSTRAINTS(BASIC_CONSTRAINTS** a, const unsigned char** pp, long length);
// ca non-zero: 255 and, for pathlen >= 0, that path length; ca zero: 0 with
// the path length kept. 1, or 0 with (34, 141, 11).
int BASIC_CONSTRAINTS_set(BASIC_CONSTRAINTS* bc, int ca, int pathlen);
CONF_VALUES* i2v_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD* method, BASIC_CONSTRAINTS* bc, CONF_VALUES* list);
BASIC_CONSTRAINTS* v2i_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values);

// ---- Bit strings ----
struct BIT_STRING_BITNAME {
  int bitnum;  // -1 ends a table
  const char* lname;
  const char* sname;
};
extern const BIT_STRING_BITNAME ns_cert_type_table[];
extern const BIT_STRING_BITNAME key_usage_type_table[];

::ASN1_STRING* KEY_USAGE_new();
void KEY_USAGE_free(::ASN1_STRING* a);
::ASN1_STRING* NETSCAPE_CERT_TYPE_new();
void NETSCAPE_CERT_TYPE_free(::ASN1_STRING* a);
// Sets bit n for every flag bit n (0..8, 0..7); never clears. 1, or 0 with
// (34, 153 / 144, 11).
int KEY_USAGE_set(::ASN1_STRING* bs, unsigned flags);
int NETSCAPE_CERT_TYPE_set(::ASN1_STRING* bs, unsigned flags);
// BIT STRING codecs keeping the unused-bits count read.
::ASN1_STRING* d2i_ASN1_BIT_STRING(::ASN1_STRING** a, const unsigned char** pp, long length);
int i2d_ASN1_BIT_STRING(::ASN1_STRING* a, unsigned char** pp);
CONF_VALUES* i2v_ASN1_BIT_STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* bits, CONF_VALUES* list);
::ASN1_STRING* v2i_ASN1_BIT_STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values);

// ---- extendedKeyUsage ----
using EXTENDED_KEY_USAGE = Stack<ASN1_OBJECT>;
EXTENDED_KEY_USAGE* EXTENDED_KEY_USAGE_new();
void EXTENDED_KEY_USAGE_free(EXTENDED_KEY_USAGE* a);
// Appends the object named by the text. 1, or 0 with (34, 126, 121) for an
// unknown text, then (34, 110, 121).
int EXTENDED_KEY_USAGE_add(EXTENDED_KEY_USAGE* eku, const char* text);
EXTENDED_KEY_USAGE* d2i_ext_ku(EXTENDED_KEY_USAGE** a, const unsigned char** pp, long length);
int i2d_ext_ku(EXTENDED_KEY_USAGE* a, unsigned char** pp);
CONF_VALUES* i2v_ext_ku(const X509V3_EXT_METHOD* method, EXTENDED_KEY_USAGE* eku, CONF_VALUES* list);
EXTENDED_KEY_USAGE* v2i_ext_ku(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values);

// ---- Text strings ----
::ASN1_STRING* d2i_ASN1_IA5STRING(::ASN1_STRING** a, const unsigned char** pp, long length);
int i2d_ASN1_IA5STRING(::ASN1_STRING* a, unsigned char** pp);
// A new IA5String of the text's bytes; NULL text (34, 111, 12).
::ASN1_STRING* NETSCAPE_IA5STRING_new(const char* text);
void NETSCAPE_IA5STRING_free(::ASN1_STRING* a);
::ASN1_STRING* s2i_ASN1_IA5STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text);
// A new NUL-terminated copy (::OPENSSL_free); NULL for a NULL or empty string.
char* i2s_ASN1_IA5STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* s);

// The template name: any text type, written with its own type.
// Read by d2i_ASN1_PRINTABLE (core/asn1_frame.hpp), which keeps the type.
int i2d_ASN1_PRINTABLE(::ASN1_STRING* a, unsigned char** pp);
// The internal CP1251 text checked against the type and assigned in it;
// NULL text or refused type (34, 182, 12), memory (34, 182, 33).
::ASN1_STRING* V3EXT_STRING_new(const char* text, int type);
void V3EXT_STRING_free(::ASN1_STRING* a);
// An OCTET STRING of the text's bytes; NULL text (34, 181, 116).
::ASN1_STRING* s2i_ASN1_STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text);
// The decoded text (::OPENSSL_free); NULL for an empty string.
char* i2s_ASN1_STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* s);

// Methods: rows 1-7 (nsBaseUrl .. nsComment, ended by ext_nid -1), 11
// basicConstraints, 12 nsCertType, 13 keyUsage, 14 extendedKeyUsage, 42 the
// template name.
extern X509V3_EXT_METHOD v3_ns_ia5_list[8];
extern X509V3_EXT_METHOD v3_bcons;
extern X509V3_EXT_METHOD v3_nscert;
extern X509V3_EXT_METHOD v3_key_usage;
extern X509V3_EXT_METHOD v3_ext_ku;
extern X509V3_EXT_METHOD v3_ms_certtype;

}  // namespace vorna
