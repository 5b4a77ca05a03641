// The policy extensions of RFC 5280: certificatePolicies with CPS and user
// notice qualifiers, policyMappings, policyConstraints and
// inhibitAnyPolicy; their codecs, setters, configuration reader and text.
#pragma once

#include "certmodel/v3_bcons.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_POLICY_MAPPING = 247;
inline constexpr int ASN1_F_D2I_POLICY_CONSTRAINTS = 248;
inline constexpr int ASN1_F_D2I_NOTICEREF = 268;
inline constexpr int ASN1_F_D2I_POLICYINFO = 269;
inline constexpr int ASN1_F_D2I_POLICYQUALINFO = 270;
inline constexpr int ASN1_F_D2I_USERNOTICE = 271;
inline constexpr int ASN1_F_NOTICEREF_NEW = 272;
inline constexpr int ASN1_F_POLICYINFO_NEW = 273;
inline constexpr int ASN1_F_POLICYQUALINFO_NEW = 274;
inline constexpr int ASN1_F_USERNOTICE_NEW = 275;

inline constexpr int X509V3_F_NOTICE_SECTION = 107;
inline constexpr int X509V3_F_NREF_NOS = 108;
inline constexpr int X509V3_F_POLICY_SECTION = 109;
inline constexpr int X509V3_F_POLICY_MAPPINGS_ADD = 127;

struct NOTICEREF {
  ::ASN1_STRING* organization;
  Stack<::ASN1_STRING>* noticenos;  // INTEGERs
};

struct USERNOTICE {
  NOTICEREF* noticeref;    // optional
  ::ASN1_STRING* exptext;  // optional
};

struct POLICYQUALINFO {
  ASN1_OBJECT* pqualid;
  union {
    ::ASN1_STRING* cpsuri;   // id-qt-cps (164)
    USERNOTICE* usernotice;  // id-qt-unotice (165)
    ASN1_TYPE* other;
  } d;
};
using POLICYQUALINFOS = Stack<POLICYQUALINFO>;

struct POLICYINFO {
  ASN1_OBJECT* policyid;
  POLICYQUALINFOS* qualifiers;  // NULL when none
};
using CERTIFICATEPOLICIES = Stack<POLICYINFO>;

struct POLICY_MAPPING {
  ASN1_OBJECT* issuerDomainPolicy;
  ASN1_OBJECT* subjectDomainPolicy;
};
using POLICY_MAPPINGS = Stack<POLICY_MAPPING>;

struct POLICY_CONSTRAINTS {
  ::ASN1_INTEGER* requireExplicitPolicy;  // optional
  ::ASN1_INTEGER* inhibitPolicyMapping;   // optional
};

NOTICEREF* NOTICEREF_new();
void NOTICEREF_free(NOTICEREF* a);
int i2d_NOTICEREF(NOTICEREF* a, unsigned char** pp);
NOTICEREF* d2i_NOTICEREF(NOTICEREF** a, const unsigned char** pp, long length);
USERNOTICE* USERNOTICE_new();
void USERNOTICE_free(USERNOTICE* a);
int i2d_USERNOTICE(USERNOTICE* a, unsigned char** pp);
USERNOTICE* d2i_USERNOTICE(USERNOTICE** a, const unsigned char** pp, long length);
POLICYQUALINFO* POLICYQUALINFO_new();
void POLICYQUALINFO_free(POLICYQUALINFO* a);
int i2d_POLICYQUALINFO(POLICYQUALINFO* a, unsigned char** pp);
POLICYQUALINFO* d2i_POLICYQUALINFO(POLICYQUALINFO** a, const unsigned char** pp, long length);
POLICYINFO* POLICYINFO_new();
void POLICYINFO_free(POLICYINFO* a);
int i2d_POLICYINFO(POLICYINFO* a, unsigned char** pp);
POLICYINFO* d2i_POLICYINFO(POLICYINFO** a, const unsigned char** pp, long length);
CERTIFICATEPOLICIES* CERTIFICATEPOLICIES_new();
void CERTIFICATEPOLICIES_free(CERTIFICATEPOLICIES* a);
inline CERTIFICATEPOLICIES* CERT_POLICIES_new() { return CERTIFICATEPOLICIES_new(); }
inline void CERT_POLICIES_free(CERTIFICATEPOLICIES* a) { CERTIFICATEPOLICIES_free(a); }
int i2d_CERTIFICATEPOLICIES(CERTIFICATEPOLICIES* a, unsigned char** pp);
CERTIFICATEPOLICIES* d2i_CERTIFICATEPOLICIES(CERTIFICATEPOLICIES** a, const unsigned char** pp, long length);

// A DisplayText: IA5String, VisibleString, BMPString or UTF8String.
::ASN1_STRING* d2i_DISPLAYTEXT(::ASN1_STRING** a, const unsigned char** pp, long length);

// Setters: 1, or 0 with (34, 110, 121) unless said otherwise.
// The policy object replaced by the one the text names (an unknown text
// queues the entry twice).
int POLICYINFO_set_oid(POLICYINFO* pi, const char* text);
// Appends an id-qt-cps qualifier holding the URI as IA5String.
int POLICYINFO_add_cps(POLICYINFO* pi, const char* uri);
// Appends one id-qt-unotice qualifier: a notice reference when both
// organization and numbers are given (numbers: decimal runs separated by
// blanks, tabs or commas, read up to the first other character; a run that
// does not convert (34, 108, 119)), an explicit text of at most 200 bytes.
int POLICYINFO_add_unotice(POLICYINFO* pi, const char* organization, int org_type, const char* numbers,
                           const char* text, int text_type);
// Appends *pi and takes it over (*pi becomes NULL).
int POLICYINFO_push(CERTIFICATEPOLICIES* policies, POLICYINFO** pi);

POLICY_MAPPING* POLICY_MAPPING_new();
void POLICY_MAPPING_free(POLICY_MAPPING* a);
int i2d_POLICY_MAPPING(POLICY_MAPPING* a, unsigned char** pp);
POLICY_MAPPING* d2i_POLICY_MAPPING(POLICY_MAPPING** a, const unsigned char** pp, long length);
POLICY_MAPPINGS* POLICY_MAPPINGS_new();
void POLICY_MAPPINGS_free(POLICY_MAPPINGS* a);
int i2d_POLICY_MAPPINGS(POLICY_MAPPINGS* a, unsigned char** pp);
POLICY_MAPPINGS* d2i_POLICY_MAPPINGS(POLICY_MAPPINGS** a, const unsigned char** pp, long length);
// Unknown text: (34, 127, 101), then (34, 110, 121).
int POLICY_MAPPINGS_add(POLICY_MAPPINGS* maps, const char* issuer_policy, const char* subject_policy);

POLICY_CONSTRAINTS* POLICY_CONSTRAINTS_new();
void POLICY_CONSTRAINTS_free(POLICY_CONSTRAINTS* a);
int i2d_POLICY_CONSTRAINTS(POLICY_CONSTRAINTS* a, unsigned char** pp);
POLICY_CONSTRAINTS* d2i_POLICY_CONSTRAINTS(POLICY_CONSTRAINTS** a, const unsigned char** pp, long length);
// Each argument >= 0 replaces its INTEGER; both negative: (34, 110, 12)
// then (34, 110, 121).
int POLICY_CONSTRAINTS_set(POLICY_CONSTRAINTS* pc, long require_explicit, long inhibit_mapping);

::ASN1_INTEGER* INHIBIT_ANY_POLICY_new();
void INHIBIT_ANY_POLICY_free(::ASN1_INTEGER* a);
::ASN1_INTEGER* d2i_INHIBIT_ANY_POLICY(::ASN1_INTEGER** a, const unsigned char** pp, long length);
int i2d_INHIBIT_ANY_POLICY(::ASN1_INTEGER* a, unsigned char** pp);
// A negative number or NULL value: 0 without an entry.
int INHIBIT_ANY_POLICY_set(::ASN1_INTEGER* v, long skip_certs);

// The building context's configuration: db_meth points to this record and
// db is passed back to it. get_section returns the section's pairs or NULL.
struct X509V3_CONF_METHOD {
  CONF_VALUES* (*get_section)(void* db, const char* section);
  void (*free_section)(void* db, CONF_VALUES* section);
};

CERTIFICATEPOLICIES* r2i_certpol(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, const char* text);
int i2r_certpol(const X509V3_EXT_METHOD* method, CERTIFICATEPOLICIES* pol, ::BIO* out, int indent);
int i2r_polmaps(const X509V3_EXT_METHOD* method, POLICY_MAPPINGS* maps, ::BIO* out, int indent);
int i2r_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD* method, POLICY_CONSTRAINTS* pc, ::BIO* out, int indent);
int i2r_inhibit_any(const X509V3_EXT_METHOD* method, ::ASN1_INTEGER* v, ::BIO* out, int indent);

// Rows 22 certificatePolicies, 24 inhibitAnyPolicy, 26 policyMappings, 27
// policyConstraints.
extern X509V3_EXT_METHOD v3_cpols;
extern X509V3_EXT_METHOD v3_inhibit_anyp;
extern X509V3_EXT_METHOD v3_policy_mappings;
extern X509V3_EXT_METHOD v3_policy_constraints;

}  // namespace vorna
