// cRLDistributionPoints and freshestCRL (lists of distribution points) and
// issuingDistributionPoint. A name relative to the CRL issuer is written as
// [1] around a whole Name, and the four flags of an issuing distribution
// point are always written: stored files carry these forms.
#pragma once

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/x509v3_ext.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_DIST_POINT = 276;
inline constexpr int ASN1_F_D2I_DIST_POINT_NAME = 277;
inline constexpr int X509V3_F_V2I_CRLD = 125;

struct DIST_POINT_NAME {
  GENERAL_NAMES* fullname;   // one of the two is set
  X509_NAME* relativename;
};

struct DIST_POINT {
  DIST_POINT_NAME* distpoint;  // NULL when absent
  ::ASN1_BIT_STRING* reasons;  // NULL when absent
  GENERAL_NAMES* CRLissuer;    // NULL when absent
};
using CRL_DIST_POINTS = Stack<DIST_POINT>;

struct ISSUING_DIST_POINT {
  DIST_POINT_NAME* distpoint;
  int onlyuser;    // onlyContainsUserCerts: 0, 255 or the content byte read
  int onlyCA;      // onlyContainsCACerts
  ::ASN1_BIT_STRING* onlysomereasons;
  int indirectCRL;
  int onlyattr;    // onlyContainsAttributeCerts
};

extern const BIT_STRING_BITNAME reason_flag_table[];

DIST_POINT_NAME* DIST_POINT_NAME_new();
void DIST_POINT_NAME_free(DIST_POINT_NAME* a);
int i2d_DIST_POINT_NAME(DIST_POINT_NAME* a, unsigned char** pp);
DIST_POINT_NAME* d2i_DIST_POINT_NAME(DIST_POINT_NAME** a, const unsigned char** pp, long length);

DIST_POINT* DIST_POINT_new();
void DIST_POINT_free(DIST_POINT* a);
int i2d_DIST_POINT(DIST_POINT* a, unsigned char** pp);
DIST_POINT* d2i_DIST_POINT(DIST_POINT** a, const unsigned char** pp, long length);

CRL_DIST_POINTS* CRL_DIST_POINTS_new();
void CRL_DIST_POINTS_free(CRL_DIST_POINTS* a);
CRL_DIST_POINTS* DIST_POINTS_new();
void DIST_POINTS_free(CRL_DIST_POINTS* a);
CRL_DIST_POINTS* FRESHEST_CRL_new();
void FRESHEST_CRL_free(CRL_DIST_POINTS* a);
int i2d_CRL_DIST_POINTS(CRL_DIST_POINTS* a, unsigned char** pp);
CRL_DIST_POINTS* d2i_CRL_DIST_POINTS(CRL_DIST_POINTS** a, const unsigned char** pp, long length);

ISSUING_DIST_POINT* ISSUING_DIST_POINT_new();
void ISSUING_DIST_POINT_free(ISSUING_DIST_POINT* a);
int i2d_ISSUING_DIST_POINT(ISSUING_DIST_POINT* a, unsigned char** pp);
ISSUING_DIST_POINT* d2i_ISSUING_DIST_POINT(ISSUING_DIST_POINT** a, const unsigned char** pp, long length);

// Setters: 1, or 0 with (34, 110, 121).
int DIST_POINT_push(CRL_DIST_POINTS* list, DIST_POINT** dp);
int DIST_POINT_fullname_add(DIST_POINT* dp, int kind, const void* value);
int DIST_POINT_relativename_set(DIST_POINT* dp, X509_NAME* name);
int DIST_POINT_reasons_set(DIST_POINT* dp, int flags);
int DIST_POINT_crl_issuer_add(DIST_POINT* dp, int kind, const void* value);
int DIST_POINT_crl_issuer_add_dn(DIST_POINT* dp, X509_NAME* name);
int ISSUING_DIST_POINT_fullname_add(ISSUING_DIST_POINT* idp, int kind, const void* value);
int ISSUING_DIST_POINT_relativename_set(ISSUING_DIST_POINT* idp, X509_NAME* name);
int ISSUING_DIST_POINT_reasons_set(ISSUING_DIST_POINT* idp, int flags);
// 1 user certs, 2 CA certs, 4 attribute certs, 8 indirect CRL: 255 or 0.
int ISSUING_DIST_POINT_flags_set(ISSUING_DIST_POINT* idp, int flags);

CRL_DIST_POINTS* v2i_crld(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values);
int i2r_crld(const X509V3_EXT_METHOD* method, CRL_DIST_POINTS* list, ::BIO* out, int indent);
int i2r_issuing_dist_point(const X509V3_EXT_METHOD* method, ISSUING_DIST_POINT* idp, ::BIO* out, int indent);

// Rows 23 crlDistributionPoints, 25 freshestCRL and 34 issuingDistributionPoint.
extern X509V3_EXT_METHOD v3_crld;
extern X509V3_EXT_METHOD v3_freshest_crl;
extern X509V3_EXT_METHOD v3_idp;

}  // namespace vorna
