// Pending-extension lists: typed values pushed one per NID and encoded in one
// go into a certificate, request, CRL, revoked entry or CRMF template; and
// the reverse, lists parsed from the extensions of an object, each entry with
// its decoded value or, when no method decodes it, the raw DER.
#pragma once

#include "certmodel/x509_ext.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

struct X509_REVOKED;

// On a raw entry (nid 0) the flags are 1.
inline constexpr long V3EXT_FLAG_RAW = 1;

// Key-identifier methods.
inline constexpr int KEYID_SHA1 = 0;        // the 20-byte SHA-1 of the key bits
inline constexpr int KEYID_SHA1_SHORT = 1;  // 0100 and the low 60 bits of that SHA-1: 8 bytes
inline constexpr int KEYID_RUS_HASH = 2;    // the 32-byte GOST R 34.11-94 digest of the key bits

struct V3EXT {
  int nid;       // 0: a raw entry, or a parsed extension of an unknown OID
  int critical;
  void* value;   // typed value; on a raw entry the X509_EXTENSION
  long flags;    // 1 raw; the key-identifier method on subjectKeyIdentifier
  char* oid;     // dotted OID (parsed entries), or NULL
  ::ASN1_STRING* der;  // the value's OCTET STRING when not decoded, or NULL
};

V3EXTS* V3EXTS_new();
void V3EXTS_free(V3EXTS* list);
// A zeroed entry; (34, 137, 33) when memory is short.
V3EXT* V3EXT_new();
void V3EXT_free(V3EXT* e);
void V3EXT_set(V3EXT* e, int nid, int critical, void* value, long flags);

// Takes *value_slot into a new entry (the slot becomes NULL). 1, or 0 with
// (34, 138, 11) for a NULL list or empty slot, (34, 138, 144) and then 11
// when the NID is already in the list; the value stays the caller's then.
int V3EXT_push(V3EXTS* list, int nid, int critical, void** value_slot, long flags);
// A raw entry holding a copy of ext; no duplicate test.
int V3EXT_push_X509_EXTENSION(V3EXTS* list, const X509_EXTENSION* ext);

// The typed pushes: V3EXT_push with their NID and flags 0.
#define VORNA_V3EXT_PUSH(name, nid_value)                                            \
  template <class T>                                                                 \
  int name(V3EXTS* list, int critical, T** value_slot) {                             \
    return V3EXT_push(list, nid_value, critical, reinterpret_cast<void**>(value_slot), 0); \
  }
VORNA_V3EXT_PUSH(V3EXT_MICROSOFT_ENROLL_CERTTYPE_push, 421)
VORNA_V3EXT_PUSH(V3EXT_OCSP_NOCHECK_push, 418)
VORNA_V3EXT_PUSH(V3EXT_ISSUER_SIGN_TOOL_push, 344)
VORNA_V3EXT_PUSH(V3EXT_SUBJECT_SIGN_TOOL_push, 343)
VORNA_V3EXT_PUSH(V3EXT_BIOMETRIC_INFO_push, 340)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_CERT_TYPE_push, 71)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_COMMENT_push, 78)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_SSL_SERVER_NAME_push, 77)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_CA_POLICY_URL_push, 76)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_CERT_RENEWAL_URL_push, 75)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_CA_REVOCATION_URL_push, 74)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_REVOCATION_URL_push, 73)
VORNA_V3EXT_PUSH(V3EXT_NETSCAPE_BASE_URL_push, 72)
VORNA_V3EXT_PUSH(V3EXT_CERTIFICATE_ISSUER_push, 215)
VORNA_V3EXT_PUSH(V3EXT_INVALIDITY_DATE_push, 142)
VORNA_V3EXT_PUSH(V3EXT_HOLD_INSTRUCTION_CODE_push, 214)
VORNA_V3EXT_PUSH(V3EXT_REASON_CODE_push, 141)
VORNA_V3EXT_PUSH(V3EXT_ISSUING_DIST_POINT_push, 213)
VORNA_V3EXT_PUSH(V3EXT_DELTA_CRL_INDICATOR_push, 140)
VORNA_V3EXT_PUSH(V3EXT_CRL_NUMBER_push, 88)
VORNA_V3EXT_PUSH(V3EXT_SUBJECT_INFO_ACCESS_push, 207)
VORNA_V3EXT_PUSH(V3EXT_AUTHORITY_INFO_ACCESS_push, 206)
VORNA_V3EXT_PUSH(V3EXT_FRESHEST_CRL_push, 201)
VORNA_V3EXT_PUSH(V3EXT_INHIBIT_ANY_POLICY_push, 200)
VORNA_V3EXT_PUSH(V3EXT_CRL_DIST_POINTS_push, 103)
VORNA_V3EXT_PUSH(V3EXT_EXTENDED_KEY_USAGE_push, 126)
VORNA_V3EXT_PUSH(V3EXT_POLICY_CONSTRAINTS_push, 203)
VORNA_V3EXT_PUSH(V3EXT_NAME_CONSTRAINTS_push, 204)
VORNA_V3EXT_PUSH(V3EXT_BASIC_CONSTRAINTS_push, 87)
VORNA_V3EXT_PUSH(V3EXT_SUBJECT_DIRECTORY_ATTRIBUTES_push, 220)
VORNA_V3EXT_PUSH(V3EXT_ISSUER_ALT_NAME_push, 86)
VORNA_V3EXT_PUSH(V3EXT_SUBJECT_ALT_NAME_push, 85)
VORNA_V3EXT_PUSH(V3EXT_POLICY_MAPPINGS_push, 202)
VORNA_V3EXT_PUSH(V3EXT_CERT_POLICIES_push, 89)
VORNA_V3EXT_PUSH(V3EXT_PKEY_USAGE_PERIOD_push, 84)
VORNA_V3EXT_PUSH(V3EXT_KEY_USAGE_push, 83)
VORNA_V3EXT_PUSH(V3EXT_VALIDATA_PREV_CERT_REFERENCE_push, 306)
VORNA_V3EXT_PUSH(V3EXT_MDPREI_REG_CERT_REFERENCE_push, 304)
VORNA_V3EXT_PUSH(V3EXT_AUTHORITY_KEYID_push, 90)
#undef VORNA_V3EXT_PUSH
// The subject key identifier carries its key-identifier method as flags.
template <class T>
int V3EXT_SUBJECT_KEYID_push(V3EXTS* list, int critical, T** value_slot, int method) {
  return V3EXT_push(list, 82, critical, reinterpret_cast<void**>(value_slot), method);
}

// Index of the first entry with nid, -1 for none (or a NULL or empty list).
int V3EXT_get_ext_by_NID(const V3EXTS* list, int nid);
V3EXT* V3EXT_get_v3ext_by_NID(const V3EXTS* list, int nid);

// The key identifier of the key bits by method 0, 1 or 2 into out (room for
// 32 bytes). 1, or 0 with (34, 148, 143) and (34, 148, 11).
int V3EXT_get_keyid(int method, const unsigned char* data, int len, unsigned char* out, int* outlen);
// The extension of one entry (the caller owns it): a raw entry's copy, or
// the value encoded by its registered method after its key-id slot ran.
// NULL with (34, 160, 11).
X509_EXTENSION* V3EXT_i2d(V3EXT* e, X509V3_CTX* ctx);

// One entry per extension, in order: NULL for a NULL stack (no error), an
// empty list for an empty one, NULL with entries of function 156 when any
// extension fails (nothing is kept).
V3EXTS* V3EXT_EXTENSIONS_parse(const X509_EXTENSIONS* exts);
// The same for the extensions of an object no other thread can reach yet
// (one its caller has just decoded): the values are decoded from the object's
// bytes without the copy under lock 30.
V3EXTS* V3EXT_EXTENSIONS_parse_private(const X509_EXTENSIONS* exts);
V3EXTS* V3EXT_X509_EXTENSIONS_parse(const X509* x);

}  // namespace vorna
