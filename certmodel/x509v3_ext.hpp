// The registry of X.509v3 extension methods, keyed by NID, and the building
// context that the methods' text slots receive.
//
// The registry is written at start-up (X509V3_add_standard_extensions) and
// shutdown (X509V3_EXT_cleanup); it is kept in NID order by every add, so a
// search never reorders it and searches from several threads are safe.
#pragma once

#include "core/asn1_frame.hpp"
#include "core/obj.hpp"
#include "core/openssl.hpp"

namespace vorna {

struct X509;
struct X509_REQ;
struct X509_CRL;
struct X509_EXTENSION;
struct CRMF_CERT_TEMPLATE;
struct V3EXT;
using V3EXTS = Stack<V3EXT>;
using CONF_VALUES = ::stack_st_CONF_VALUE;

// Library 34 and its codes.
inline constexpr int ERR_LIB_X509V3 = 34;
inline constexpr int X509V3_F_COPY_EMAIL = 100;
inline constexpr int X509V3_F_COPY_ISSUER = 101;
inline constexpr int X509V3_F_S2I_ASN1_OCTET_STRING = 113;
inline constexpr int X509V3_F_S2I_SKEY_ID = 114;
inline constexpr int X509V3_F_V2I_AUTHORITY_KEYID = 123;
inline constexpr int X509V3_F_V2I_GENERAL_NAME = 127;
inline constexpr int X509V3_F_V2I_GENERAL_NAMES = 128;
inline constexpr int X509V3_F_X509V3_EXT_ADD = 131;
inline constexpr int X509V3_F_X509V3_EXT_ADD_ALIAS = 132;
inline constexpr int X509V3_F_V3EXT_NEW = 137;
inline constexpr int X509V3_F_V3EXT_PUSH = 138;
inline constexpr int X509V3_F_AUTHORITY_KEYID_SET = 143;
inline constexpr int X509V3_F_A2I_SUBJECT_KEYID = 147;
inline constexpr int X509V3_F_V3EXT_GET_KEYID = 148;
inline constexpr int X509V3_F_V3EXT_EXTENSIONS_PARSE = 156;
inline constexpr int X509V3_F_V3EXT_X509_ADD_EXTS = 157;
inline constexpr int X509V3_F_V3EXT_X509_CRL_ADD_EXTS = 158;
inline constexpr int X509V3_F_V3EXT_X509_REVOKED_ADD_EXTS = 159;
inline constexpr int X509V3_F_V3EXT_I2D = 160;
inline constexpr int X509V3_F_V3EXT_X509_REQ_ADD_EXTS = 166;

// The closing reason that follows the entry of the step that failed.
inline constexpr int X509V3_R_FAILED = 11;
inline constexpr int X509V3_R_BAD_IP_ADDRESS = 100;
inline constexpr int X509V3_R_BAD_OBJECT = 101;
inline constexpr int X509V3_R_EXTENSION_NOT_FOUND = 109;
inline constexpr int X509V3_R_ISSUER_DECODE_ERROR = 125;
inline constexpr int X509V3_R_MISSING_VALUE = 126;
inline constexpr int X509V3_R_NO_ISSUER_CERTIFICATE = 129;
inline constexpr int X509V3_R_NO_ISSUER_DETAILS = 130;
inline constexpr int X509V3_R_NO_PUBLIC_KEY = 132;
inline constexpr int X509V3_R_NO_SUBJECT_DETAILS = 133;
inline constexpr int X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS = 135;
inline constexpr int X509V3_R_UNABLE_TO_GET_ISSUER_KEYID = 136;
inline constexpr int X509V3_R_UNKNOWN_OPTION = 140;
inline constexpr int X509V3_R_UNSUPPORTED_OPTION = 141;
inline constexpr int X509V3_R_UNKNOWN_KEYID_METHOD = 143;
inline constexpr int X509V3_R_DUPLICATE_EXTENSION = 144;

// Method flags.
inline constexpr int X509V3_EXT_DYNAMIC = 1;    // allocated at run time, freed by cleanup
inline constexpr int X509V3_EXT_MULTILINE = 4;  // multi-line text output

// Context flags and key-id sources.
inline constexpr int CTX_TEST = 1;
inline constexpr int KEYID_SRC_CERT = 0;
inline constexpr int KEYID_SRC_REQ = 1;
inline constexpr int KEYID_SRC_CRMF = 2;

struct X509V3_EXT_METHOD;

struct X509V3_CTX {
  int flags;
  X509* issuer_cert;
  X509* subject_cert;
  X509_REQ* subject_req;
  X509_CRL* crl;
  void* db_meth;
  void* db;
  int keyid_src;
  V3EXTS* list;
  CRMF_CERT_TEMPLATE* crmf_template;
};

using X509V3_EXT_NEW = void* (*)();
using X509V3_EXT_FREE = void (*)(void*);
using X509V3_EXT_D2I = void* (*)(void**, const unsigned char**, long);
using X509V3_EXT_I2D = int (*)(void*, unsigned char**);
using X509V3_EXT_I2S = char* (*)(const X509V3_EXT_METHOD*, void*);
using X509V3_EXT_S2I = void* (*)(const X509V3_EXT_METHOD*, X509V3_CTX*, const char*);
using X509V3_EXT_I2V = CONF_VALUES* (*)(const X509V3_EXT_METHOD*, void*, CONF_VALUES*);
using X509V3_EXT_V2I = void* (*)(const X509V3_EXT_METHOD*, X509V3_CTX*, CONF_VALUES*);
using X509V3_EXT_I2R = int (*)(const X509V3_EXT_METHOD*, void*, ::BIO*, int);
using X509V3_EXT_R2I = void* (*)(const X509V3_EXT_METHOD*, X509V3_CTX*, const char*);
using X509V3_EXT_KEYID = int (*)(const X509V3_EXT_METHOD*, void*, X509V3_CTX*);

struct X509V3_EXT_METHOD {
  int ext_nid;  // -1 ends a method array
  int ext_flags;
  X509V3_EXT_NEW ext_new;
  X509V3_EXT_FREE ext_free;
  X509V3_EXT_D2I d2i;
  X509V3_EXT_I2D i2d;
  X509V3_EXT_I2S i2s;
  X509V3_EXT_S2I s2i;
  X509V3_EXT_I2V i2v;
  X509V3_EXT_V2I v2i;
  X509V3_EXT_I2R i2r;
  X509V3_EXT_R2I r2i;
  const void* usr_data;
  X509V3_EXT_KEYID keyid;
};

// Adds a method (kept, not copied; a record with flag 1 is freed by cleanup).
// 1, or 0 with (34, 131, 33).
int X509V3_EXT_add(X509V3_EXT_METHOD* ext);
// Each record of an array ended by ext_nid -1; the first failure stops with 0.
int X509V3_EXT_add_list(X509V3_EXT_METHOD* extlist);
// Registers a copy of nid_from's method under nid_to with flag 1 added;
// (34, 132, 109) when nid_from has none, (34, 132, 33) when memory is short.
int X509V3_EXT_add_alias(int nid_to, int nid_from);
// The method for nid; NULL for a negative NID, an empty registry or none.
const X509V3_EXT_METHOD* X509V3_EXT_get_nid(int nid);
// The method for the NID of ext's object; NULL for NID 0.
const X509V3_EXT_METHOD* X509V3_EXT_get(X509_EXTENSION* ext);
// The value of ext decoded by its method; NULL when no method, no d2i or the
// bytes do not decode.
void* X509V3_EXT_d2i(X509_EXTENSION* ext);
// Releases the registry; records with flag 1 are freed.
void X509V3_EXT_cleanup();
// Registers the standard methods in table order.
void X509V3_add_standard_extensions();

// The first extension of the stack whose object has NID nid (an object with
// NID 0 gets it looked up and stored first); NULL when none.
X509_EXTENSION* X509_EXTENSION_get_by_nid(Stack<X509_EXTENSION>* exts, int nid);

// Zeroes the context (list included) and sets the given fields.
void X509V3_set_ctx(X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl,
                    CRMF_CERT_TEMPLATE* tmpl, int flags, int keyid_src);

void ERR_load_X509V3_strings();

// The bytes as upper-case hex pairs joined by ":" (a new text released with
// ::OPENSSL_free), or NULL.
char* hex_to_string(const unsigned char* buf, long len);
// Hex digit pairs, colons ignored, into new bytes (::OPENSSL_free); NULL for
// bad text.
unsigned char* string_to_hex(const char* str, long* len);
// Configuration value lists (libcrypto's CONF_VALUE stacks).
inline int conf_num(const CONF_VALUES* l) {
  return l == nullptr ? 0 : ::OPENSSL_sk_num(reinterpret_cast<const ::OPENSSL_STACK*>(l));
}
inline ::CONF_VALUE* conf_value(const CONF_VALUES* l, int i) {
  return static_cast<::CONF_VALUE*>(::OPENSSL_sk_value(reinterpret_cast<const ::OPENSSL_STACK*>(l), i));
}
inline CONF_VALUES* conf_new() { return reinterpret_cast<CONF_VALUES*>(::OPENSSL_sk_new_null()); }

// A configuration name matches a keyword when equal or when it continues
// with "." after it (email.2 counts as email).
bool v3_name_cmp(const char* name, const char* cmp);

}  // namespace vorna
