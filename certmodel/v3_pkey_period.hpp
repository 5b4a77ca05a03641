// privateKeyUsagePeriod and the OCSP no-check marker.
#pragma once

#include <ctime>

#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_PKEY_USAGE_PERIOD = 239;
inline constexpr int ERR_LIB_OCSP = 66;
inline constexpr int OCSP_F_OCSP_NOCHECK_NEW = 387;
inline constexpr int ASN1_R_INVALID_PARAMETER = 13;
inline constexpr int ASN1_R_WRONG_TYPE = 116;

struct PKEY_USAGE_PERIOD {
  ::ASN1_GENERALIZEDTIME* notBefore;  // NULL when absent
  ::ASN1_GENERALIZEDTIME* notAfter;
};

PKEY_USAGE_PERIOD* PKEY_USAGE_PERIOD_new();
void PKEY_USAGE_PERIOD_free(PKEY_USAGE_PERIOD* a);
int i2d_PKEY_USAGE_PERIOD(PKEY_USAGE_PERIOD* a, unsigned char** pp);
PKEY_USAGE_PERIOD* d2i_PKEY_USAGE_PERIOD(PKEY_USAGE_PERIOD** a, const unsigned char** pp, long length);
// At least one time; both: not_before earlier than not_after. 1 or 0.
int PKEY_USAGE_PERIOD_set(PKEY_USAGE_PERIOD* pkup, const struct tm* not_before, const struct tm* not_after);
int i2r_PKEY_USAGE_PERIOD(const X509V3_EXT_METHOD* method, PKEY_USAGE_PERIOD* pkup, ::BIO* out, int indent);

// ---- OCSP no-check: an ASN1_TYPE of type NULL ----
ASN1_TYPE* asn1_null_new();
void asn1_null_free(ASN1_TYPE* a);
// (66, 387, 33) when memory is short.
ASN1_TYPE* OCSP_NOCHECK_new();
void OCSP_NOCHECK_free(ASN1_TYPE* a);
// 05 00 and 2; another type (13, 133, 116) and 0.
int i2d_asn1_null(ASN1_TYPE* a, unsigned char** pp);
// Any element read; not decoded (13, 133, 33); not NULL (13, 133, 13).
ASN1_TYPE* d2i_asn1_null(ASN1_TYPE** a, const unsigned char** pp, long length);
int i2r_asn1_null(const X509V3_EXT_METHOD* method, ASN1_TYPE* a, ::BIO* out, int indent);

// Methods: rows 18 privateKeyUsagePeriod and 41 id-pkix-ocsp-nocheck.
extern X509V3_EXT_METHOD v3_pkey_usage_period;
extern X509V3_EXT_METHOD v3_ocsp_nocheck;

}  // namespace vorna
