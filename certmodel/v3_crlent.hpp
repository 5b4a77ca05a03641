// The one-value extensions of CRLs and revoked entries: the reason code, the
// hold instruction code, the invalidity date, the CRL number and the delta
// CRL indicator; and the GeneralizedTime printer their texts share with the
// private key usage period.
#pragma once

#include "certmodel/v3_bcons.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

inline constexpr int X509V3_F_REASON_CODE_SET = 152;
inline constexpr int X509V3_R_EXTENSION_VALUE_ERROR = 111;

// "Mon dd hh:mm:ss yyyy[ GMT]"; "Bad time value" and 0 for text that is not
// a GeneralizedTime (fractions are not printed).
int ASN1_GENERALIZEDTIME_print(::BIO* out, const ::ASN1_GENERALIZEDTIME* t);

// A universal primitive element of the tag decoded by libcrypto's decoder,
// libcrypto's entries replaced by the frame entry (13, 126, 105 / 112).
::ASN1_STRING* d2i_universal(::ASN1_STRING** a, const unsigned char** pp, long length, int tag);

// ---- CRLReason ----
extern const BIT_STRING_BITNAME crl_reasons[];
::ASN1_ENUMERATED* REASON_CODE_new();
void REASON_CODE_free(::ASN1_ENUMERATED* a);
::ASN1_ENUMERATED* d2i_ASN1_ENUMERATED(::ASN1_ENUMERATED** a, const unsigned char** pp, long length);
int i2d_ASN1_ENUMERATED(::ASN1_ENUMERATED* a, unsigned char** pp);
// 0-6 and 8-10; other numbers (34, 152, 111); NULL value 0.
int REASON_CODE_set(::ASN1_ENUMERATED* e, long reason);
// The long name of the value in the method's table, else its decimal text.
char* i2s_ASN1_ENUMERATED_TABLE(const X509V3_EXT_METHOD* method, ::ASN1_ENUMERATED* e);

// ---- holdInstructionCode ----
// Unknown text (34, 127, 101) then (34, 110, 121); NULL text (34, 110, 121).
ASN1_OBJECT* HOLD_INSTRUCTION_CODE_new(const char* text);
void HOLD_INSTRUCTION_CODE_free(ASN1_OBJECT* a);
CONF_VALUES* i2v_hold_inst(const X509V3_EXT_METHOD* method, ASN1_OBJECT* o, CONF_VALUES* list);

// ---- invalidityDate ----
::ASN1_GENERALIZEDTIME* INVALIDITY_DATE_new();
void INVALIDITY_DATE_free(::ASN1_GENERALIZEDTIME* a);
int INVALIDITY_DATE_set(::ASN1_GENERALIZEDTIME* t, const struct tm* when);
int i2r_invdate(const X509V3_EXT_METHOD* method, ::ASN1_GENERALIZEDTIME* t, ::BIO* out, int indent);

// ---- crlNumber and deltaCRL ----
::ASN1_INTEGER* CRL_NUMBER_new();
void CRL_NUMBER_free(::ASN1_INTEGER* a);
::ASN1_INTEGER* DELTA_CRL_INDICATOR_new();
void DELTA_CRL_INDICATOR_free(::ASN1_INTEGER* a);
::ASN1_INTEGER* d2i_ASN1_INTEGER(::ASN1_INTEGER** a, const unsigned char** pp, long length);
int i2d_ASN1_INTEGER(::ASN1_INTEGER* a, unsigned char** pp);
// The non-negative number of the big-endian bytes; 0 for NULL arguments.
int CRL_NUMBER_set(::ASN1_INTEGER* v, const unsigned char* bytes, int length);
int DELTA_CRL_INDICATOR_set(::ASN1_INTEGER* v, const unsigned char* bytes, int length);
// n; 0 for a negative n or a NULL value.
int CRL_NUMBER_set_word(::ASN1_INTEGER* v, long n);
int DELTA_CRL_INDICATOR_set_word(::ASN1_INTEGER* v, long n);
int i2r_crl_number(const X509V3_EXT_METHOD* method, ::ASN1_INTEGER* v, ::BIO* out, int indent);
int i2r_delta_crl_indicator(const X509V3_EXT_METHOD* method, ::ASN1_INTEGER* v, ::BIO* out, int indent);
// The magnitude's minimal bytes as "%02x" joined by ":"; 0 (nothing written)
// for zero or a value that does not convert.
int ASN1_INTEGER_bio_print(::BIO* out, const ::ASN1_INTEGER* v);

// Methods: rows 19 crlNumber, 21 CRLReason, 30 deltaCRL, 32 invalidityDate,
// 33 holdInstructionCode.
extern X509V3_EXT_METHOD v3_crl_num;
extern X509V3_EXT_METHOD v3_crl_reason;
extern X509V3_EXT_METHOD v3_delta_crl;
extern X509V3_EXT_METHOD v3_crl_invdate;
extern X509V3_EXT_METHOD v3_crl_hold;

}  // namespace vorna
