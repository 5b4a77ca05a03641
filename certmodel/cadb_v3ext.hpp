// Read-only views of parsed extensions: every entry of a parsed pending list
// becomes a CADB_V3EXT whose value is plain data (bit words and numbers,
// BUFFERs, texts in the output character set, object records, times and
// small records), built by the extension's NID.
//
// Errors go under library 66: the cause (33 memory, 12 internal; 287 inside
// the lists), then reason 66 under the converter's own function code.
#pragma once

#include <cstdint>
#include <ctime>

#include "certmodel/v3ext_list.hpp"
#include "core/asn1_frame.hpp"
#include "core/buffer.hpp"
#include "core/util.hpp"
#include "core/x509_attrib.hpp"

namespace vorna {

struct GENERAL_NAME;
struct AUTHORITY_KEYID;
struct BASIC_CONSTRAINTS;
struct POLICYINFO;
struct POLICYQUALINFO;
struct USERNOTICE;
struct NOTICEREF;
struct POLICY_MAPPING;
struct POLICY_CONSTRAINTS;
struct ISSUER_SIGN_TOOL;
struct PKEY_USAGE_PERIOD;
struct GENERAL_SUBTREE;
struct NAME_CONSTRAINTS;
struct ACCESS_DESCRIPTION;
struct DIST_POINT_NAME;
struct DIST_POINT;
struct ISSUING_DIST_POINT;
struct BIOMETRIC_DATA;

inline constexpr int CADB_F_CADB_V3EXT_NEW = 273;
inline constexpr int CADB_F_CADB_BASIC_CONSTRAINTS_NEW = 274;
inline constexpr int CADB_F_CADB_BASIC_CONSTRAINTS_PARSE = 275;
inline constexpr int CADB_F_CADB_V3EXT_PARSE = 276;
inline constexpr int CADB_F_CADB_V3EXT_PARSE_EXTENSIONS = 277;
inline constexpr int CADB_F_CADB_AUTHORITY_KEYID_NEW = 278;
inline constexpr int CADB_F_CADB_AUTHORITY_KEYID_PARSE = 279;
inline constexpr int CADB_F_CADB_GENERAL_NAME_NEW = 279;
inline constexpr int CADB_F_CADB_GENERAL_NAME_PARSE = 280;
inline constexpr int CADB_F_CADB_POLICY_QUALIFIER_NEW = 283;
inline constexpr int CADB_F_CADB_POLICY_QUALIFIER_PARSE = 284;
inline constexpr int CADB_F_CADB_POLICY_INFO_NEW = 285;
inline constexpr int CADB_F_CADB_POLICY_INFO_PARSE = 286;
inline constexpr int CADB_F_CADB_CERT_POLICIES_PARSE = 287;
inline constexpr int CADB_F_CADB_NOTICE_REF_NEW = 288;
inline constexpr int CADB_F_CADB_NOTICE_REF_PARSE = 289;
inline constexpr int CADB_F_CADB_USER_NOTICE_NEW = 290;
inline constexpr int CADB_F_CADB_USER_NOTICE_PARSE = 291;
inline constexpr int CADB_F_CADB_POLICY_MAPPING_NEW = 292;
inline constexpr int CADB_F_CADB_POLICY_MAPPING_PARSE = 293;
inline constexpr int CADB_F_CADB_ATTRIBUTES_PARSE = 294;
inline constexpr int CADB_F_CADB_EXT_KEY_USAGE_PARSE = 295;
inline constexpr int CADB_F_CADB_PKEY_USAGE_PERIOD_NEW = 281;
inline constexpr int CADB_F_CADB_PKEY_USAGE_PERIOD_PARSE = 282;
inline constexpr int CADB_F_CADB_CRL_DIST_POINT_NEW = 296;
inline constexpr int CADB_F_CADB_CRL_DIST_POINT_PARSE = 297;
inline constexpr int CADB_F_ASN1_TIME_PARSE = 298;
inline constexpr int CADB_F_CADB_ACCESS_DESCRIPTION_NEW = 299;
inline constexpr int CADB_F_CADB_ACCESS_DESCRIPTION_PARSE = 300;
inline constexpr int CADB_F_CADB_POLICY_CONSTRAINTS_NEW = 301;
inline constexpr int CADB_F_CADB_POLICY_CONSTRAINTS_PARSE = 302;
inline constexpr int CADB_F_CADB_GENERAL_SUBTREE_NEW = 303;
inline constexpr int CADB_F_CADB_GENERAL_SUBTREE_PARSE = 304;
inline constexpr int CADB_F_CADB_NAME_CONSTRAINTS_NEW = 305;
inline constexpr int CADB_F_CADB_NAME_CONSTRAINTS_PARSE = 306;
inline constexpr int CADB_F_CADB_DIST_POINT_NAME_NEW = 307;
inline constexpr int CADB_F_CADB_DIST_POINT_NAME_PARSE = 308;
inline constexpr int CADB_F_CADB_ISSUING_DIST_POINT_NEW = 309;
inline constexpr int CADB_F_CADB_ISSUING_DIST_POINT_PARSE = 310;
inline constexpr int CADB_F_CADB_OTHER_NAME_NEW = 359;
inline constexpr int CADB_F_CADB_BIOMETRIC_DATA_NEW = 380;
inline constexpr int CADB_F_CADB_BIOMETRIC_DATA_PARSE = 381;
inline constexpr int CADB_F_CADB_BIOMETRIC_INFO_PARSE = 382;
inline constexpr int CADB_F_CADB_ISSUER_SIGN_TOOL_NEW = 383;
inline constexpr int CADB_F_CADB_ISSUER_SIGN_TOOL_PARSE = 384;
inline constexpr int CADB_R_CADB_LIB = 66;

// ---- Records ----
struct CADB_V3EXT {
  int critical;
  int parsed;   // 1: value holds the typed view
  int unknown;  // 1: no typed view; der holds the value's bytes
  int nid;      // 0 for an unregistered object
  BUFFER* oid;  // the object as dotted text
  BUFFER* der;  // unknown views only
  union {
    void* ptr;
    uint64_t word;  // nsCertType, keyUsage, CRLReason, inhibitAnyPolicy
  } value;
};
using CADB_V3EXTS = Stack<CADB_V3EXT>;

struct CADB_GENERAL_NAME {
  int type;  // 0x80..0x88, the GeneralName choice
  union {
    void* ptr;
    ATTRIBUTE* text;  // rfc822Name, dNSName, URI; directoryName: the split name
    BUFFER* ip;       // iPAddress text
    CADB_OID* rid;    // registeredID
  } value;
};
using CADB_GENERAL_NAMES = Stack<CADB_GENERAL_NAME>;

struct CADB_AUTHORITY_KEYID {
  BUFFER* keyid;
  CADB_GENERAL_NAMES* issuer;
  BUFFER* serial;  // the INTEGER's content bytes
};

struct CADB_BASIC_CONSTRAINTS {
  int ca;
  int pathlen;  // -1 when absent
};

struct CADB_NOTICE_REF {
  ATTRIBUTE* organization;
  BUFFER* numbers;  // decimal, joined by ","
};

struct CADB_USER_NOTICE {
  CADB_NOTICE_REF* ref;
  ATTRIBUTE* text;
};

struct CADB_POLICY_QUALIFIER {
  CADB_OID* qualifier;
  int nid;
  union {
    void* ptr;
    ATTRIBUTE* cps;               // 164
    CADB_USER_NOTICE* usernotice; // 165
  } value;
};
using CADB_POLICY_QUALIFIERS = Stack<CADB_POLICY_QUALIFIER>;

struct CADB_POLICY_INFO {
  CADB_OID* policy;
  CADB_POLICY_QUALIFIERS* qualifiers;  // NULL when none
};
using CADB_POLICY_INFOS = Stack<CADB_POLICY_INFO>;

struct CADB_POLICY_MAPPING {
  CADB_OID* issuerDomainPolicy;
  CADB_OID* subjectDomainPolicy;
};
using CADB_POLICY_MAPPINGS = Stack<CADB_POLICY_MAPPING>;

struct CADB_POLICY_CONSTRAINTS {
  long requireExplicitPolicy;  // -1 when absent
  long inhibitPolicyMapping;   // -1 when absent
};

struct CADB_ISSUER_SIGN_TOOL {
  ATTRIBUTE* signTool;
  ATTRIBUTE* cATool;
  ATTRIBUTE* signToolCert;
  ATTRIBUTE* cAToolCert;
};

struct CADB_OTHER_NAME {
  CADB_OID* type;
  BUFFER* value;
  BUFFER* der;
};

using CADB_OIDS = Stack<CADB_OID>;

struct CADB_PKEY_USAGE_PERIOD {
  struct tm* notBefore;  // NULL when absent
  struct tm* notAfter;
};

struct CADB_GENERAL_SUBTREE {
  CADB_GENERAL_NAME* base;
  long minimum;  // 0 when absent
  long maximum;  // 0 when absent
};
using CADB_GENERAL_SUBTREES = Stack<CADB_GENERAL_SUBTREE>;

struct CADB_NAME_CONSTRAINTS {
  CADB_GENERAL_SUBTREES* permitted;  // NULL when absent
  CADB_GENERAL_SUBTREES* excluded;
};

struct CADB_ACCESS_DESCRIPTION {
  CADB_OID* method;
  CADB_GENERAL_NAME* location;
};
using CADB_ACCESS_DESCRIPTIONS = Stack<CADB_ACCESS_DESCRIPTION>;

struct CADB_DIST_POINT_NAME {
  int kind;  // 0 full name, 1 relative name, -1 none
  union {
    void* ptr;
    CADB_GENERAL_NAMES* fullname;
    ATTRIBUTE* relativename;  // the split name
  } value;
};

struct CADB_CRL_DIST_POINT {
  CADB_DIST_POINT_NAME* name;  // NULL when absent
  long reasons;                // bit word, 0 when absent
  CADB_GENERAL_NAMES* crlIssuer;
};
using CADB_CRL_DIST_POINTS = Stack<CADB_CRL_DIST_POINT>;

struct CADB_ISSUING_DIST_POINT {
  CADB_DIST_POINT_NAME* name;
  int onlyContainsUserCerts;
  int onlyContainsCACerts;
  long onlySomeReasons;
  int indirectCRL;
  int onlyContainsAttributeCerts;
};

struct CADB_BIOMETRIC_DATA {
  int predefined;    // kind 0: the predefined type
  CADB_OID* type;    // kind 1: the type object
  int hash_nid;
  BUFFER* hash;
  BUFFER* uri;       // NULL when absent
};
using CADB_BIOMETRIC_INFO = Stack<CADB_BIOMETRIC_DATA>;

// ---- The view ----
// Zeroed; (66, 273, 33) when memory is short.
CADB_V3EXT* CADB_V3EXT_new();
// The typed view by the view's NID, both BUFFERs, then the wiped record.
void CADB_V3EXT_free(CADB_V3EXT* v);
// The view of one parsed entry; NULL with (66, 276, 12) for NULL input or a
// typed view that cannot be built.
CADB_V3EXT* CADB_V3EXT_parse(const V3EXT* ext);
// One view per entry in order; NULL for a NULL list (no error), and NULL with
// (66, 277, 12), (66, 277, 66) when one view fails (nothing kept).
CADB_V3EXTS* CADB_V3EXT_parse_extensions(const V3EXTS* list);
void CADB_V3EXT_free_extensions(CADB_V3EXTS* views);
CADB_V3EXT* CADB_V3EXT_ext_by_nid(const CADB_V3EXTS* views, int nid);
int CADB_V3EXT_index_by_nid(const CADB_V3EXTS* views, int nid);

// ---- Single values (NULL for NULL input) ----
BUFFER* ASN1_INTEGER_parse(const ::ASN1_STRING* s);
BUFFER* OCTET_STRING_parse(const ::ASN1_STRING* s);
// An allocated struct tm (release with CADB_free); NULL when it does not
// convert; (66, 298, 33) when memory is short.
struct tm* ASN1_TIME_parse(const ::ASN1_STRING* t);
BUFFER* IP_ADDRESS_parse(const ::ASN1_STRING* s);
CADB_OID* ASN1_OBJECT_parse(const ASN1_OBJECT* o);
ATTRIBUTE* ASN1_STRING_parse(const ::ASN1_STRING* s);
// An attribute with exactly one value of a text string type; else NULL.
ATTRIBUTE* X509_ATTRIBUTE_parse(const X509_ATTRIBUTE* a);

// ---- Records ----
CADB_GENERAL_NAME* CADB_GENERAL_NAME_new();
void CADB_GENERAL_NAME_free(CADB_GENERAL_NAME* g);
CADB_GENERAL_NAME* CADB_GENERAL_NAME_parse(const GENERAL_NAME* g);
CADB_GENERAL_NAMES* CADB_GENERAL_NAMES_parse(const Stack<GENERAL_NAME>* names);
void CADB_GENERAL_NAMES_free(CADB_GENERAL_NAMES* names);

CADB_AUTHORITY_KEYID* CADB_AUTHORITY_KEYID_new();
void CADB_AUTHORITY_KEYID_free(CADB_AUTHORITY_KEYID* a);
CADB_AUTHORITY_KEYID* CADB_AUTHORITY_KEYID_parse(const AUTHORITY_KEYID* a);

CADB_BASIC_CONSTRAINTS* CADB_BASIC_CONSTRAINTS_new();
void CADB_BASIC_CONSTRAINTS_free(CADB_BASIC_CONSTRAINTS* b);
CADB_BASIC_CONSTRAINTS* CADB_BASIC_CONSTRAINTS_parse(const BASIC_CONSTRAINTS* b);

CADB_NOTICE_REF* CADB_NOTICE_REF_new();
void CADB_NOTICE_REF_free(CADB_NOTICE_REF* r);
CADB_NOTICE_REF* CADB_NOTICE_REF_parse(const NOTICEREF* r);
CADB_USER_NOTICE* CADB_USER_NOTICE_new();
void CADB_USER_NOTICE_free(CADB_USER_NOTICE* u);
CADB_USER_NOTICE* CADB_USER_NOTICE_parse(const USERNOTICE* u);
CADB_POLICY_QUALIFIER* CADB_POLICY_QUALIFIER_new();
void CADB_POLICY_QUALIFIER_free(CADB_POLICY_QUALIFIER* q);
CADB_POLICY_QUALIFIER* CADB_POLICY_QUALIFIER_parse(const POLICYQUALINFO* q);
CADB_POLICY_QUALIFIERS* CADB_POLICY_QUALIFIERS_parse(const Stack<POLICYQUALINFO>* qs);
CADB_POLICY_INFO* CADB_POLICY_INFO_new();
void CADB_POLICY_INFO_free(CADB_POLICY_INFO* p);
CADB_POLICY_INFO* CADB_POLICY_INFO_parse(const POLICYINFO* p);
CADB_POLICY_INFOS* CADB_CERT_POLICIES_parse(const Stack<POLICYINFO>* ps);
void CADB_CERT_POLICIES_free(CADB_POLICY_INFOS* ps);

CADB_POLICY_MAPPING* CADB_POLICY_MAPPING_new();
void CADB_POLICY_MAPPING_free(CADB_POLICY_MAPPING* m);
CADB_POLICY_MAPPING* CADB_POLICY_MAPPING_parse(const POLICY_MAPPING* m);
CADB_POLICY_MAPPINGS* CADB_POLICY_MAPPINGS_parse(const Stack<POLICY_MAPPING>* ms);

CADB_POLICY_CONSTRAINTS* CADB_POLICY_CONSTRAINTS_new();
void CADB_POLICY_CONSTRAINTS_free(CADB_POLICY_CONSTRAINTS* c);
CADB_POLICY_CONSTRAINTS* CADB_POLICY_CONSTRAINTS_parse(const POLICY_CONSTRAINTS* c);

CADB_OIDS* CADB_EXT_KEY_USAGE_parse(const Stack<ASN1_OBJECT>* eku);
// One node per attribute (X509_ATTRIBUTE_parse); one failing fails the list.
ATTRIBUTE* CADB_ATTRIBUTES_parse(const Stack<X509_ATTRIBUTE>* attrs);

CADB_ISSUER_SIGN_TOOL* CADB_ISSUER_SIGN_TOOL_new();
void CADB_ISSUER_SIGN_TOOL_free(CADB_ISSUER_SIGN_TOOL* t);
CADB_ISSUER_SIGN_TOOL* CADB_ISSUER_SIGN_TOOL_parse(const ISSUER_SIGN_TOOL* t);

CADB_PKEY_USAGE_PERIOD* CADB_PKEY_USAGE_PERIOD_new();
void CADB_PKEY_USAGE_PERIOD_free(CADB_PKEY_USAGE_PERIOD* p);
CADB_PKEY_USAGE_PERIOD* CADB_PKEY_USAGE_PERIOD_parse(const PKEY_USAGE_PERIOD* p);
CADB_GENERAL_SUBTREE* CADB_GENERAL_SUBTREE_new();
void CADB_GENERAL_SUBTREE_free(CADB_GENERAL_SUBTREE* t);
CADB_GENERAL_SUBTREE* CADB_GENERAL_SUBTREE_parse(const GENERAL_SUBTREE* t);
CADB_GENERAL_SUBTREES* CADB_GENERAL_SUBTREES_parse(const Stack<GENERAL_SUBTREE>* ts);
CADB_NAME_CONSTRAINTS* CADB_NAME_CONSTRAINTS_new();
void CADB_NAME_CONSTRAINTS_free(CADB_NAME_CONSTRAINTS* n);
CADB_NAME_CONSTRAINTS* CADB_NAME_CONSTRAINTS_parse(const NAME_CONSTRAINTS* n);
CADB_ACCESS_DESCRIPTION* CADB_ACCESS_DESCRIPTION_new();
void CADB_ACCESS_DESCRIPTION_free(CADB_ACCESS_DESCRIPTION* a);
CADB_ACCESS_DESCRIPTION* CADB_ACCESS_DESCRIPTION_parse(const ACCESS_DESCRIPTION* a);
CADB_ACCESS_DESCRIPTIONS* CADB_ACCESS_DESCRIPTIONS_parse(const Stack<ACCESS_DESCRIPTION>* as);
// A name with neither form fails (reason 12).
CADB_DIST_POINT_NAME* CADB_DIST_POINT_NAME_new();
void CADB_DIST_POINT_NAME_free(CADB_DIST_POINT_NAME* n);
CADB_DIST_POINT_NAME* CADB_DIST_POINT_NAME_parse(const DIST_POINT_NAME* n);
CADB_CRL_DIST_POINT* CADB_CRL_DIST_POINT_new();
void CADB_CRL_DIST_POINT_free(CADB_CRL_DIST_POINT* d);
CADB_CRL_DIST_POINT* CADB_CRL_DIST_POINT_parse(const DIST_POINT* d);
CADB_CRL_DIST_POINTS* CADB_CRL_DIST_POINTS_parse(const Stack<DIST_POINT>* ds);
// An onlySomeReasons whose word is 0 fails the record.
CADB_ISSUING_DIST_POINT* CADB_ISSUING_DIST_POINT_new();
void CADB_ISSUING_DIST_POINT_free(CADB_ISSUING_DIST_POINT* i);
CADB_ISSUING_DIST_POINT* CADB_ISSUING_DIST_POINT_parse(const ISSUING_DIST_POINT* i);
// Kind 0 or 1 and a registered hash algorithm, else the record fails.
CADB_BIOMETRIC_DATA* CADB_BIOMETRIC_DATA_new();
void CADB_BIOMETRIC_DATA_free(CADB_BIOMETRIC_DATA* b);
CADB_BIOMETRIC_DATA* CADB_BIOMETRIC_DATA_parse(const BIOMETRIC_DATA* b);
CADB_BIOMETRIC_INFO* CADB_BIOMETRIC_INFO_parse(const Stack<BIOMETRIC_DATA>* bs);

// otherName details; parse gives an empty record for any non-NULL input.
CADB_OTHER_NAME* CADB_OTHER_NAME_new();
void CADB_OTHER_NAME_free(CADB_OTHER_NAME* o);
CADB_OTHER_NAME* CADB_OTHER_NAME_parse(const void* other);

// 1 to 6 for "1.2.643.100.113.1" to "1.2.643.100.113.6"; 0 otherwise.
int CADB_CERTIFICATE_POLICIES_oid2class(const char* dotted);

}  // namespace vorna
