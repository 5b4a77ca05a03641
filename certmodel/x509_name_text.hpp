// Name text: typed strings made from CP1251 text and back, the string-type
// and length rules of name and request attributes (Russian attributes
// included), entries added under those rules, and the one-line form of a
// name in the output character set.
#pragma once

#include "certmodel/x509_name.hpp"
#include "core/x509_attrib.hpp"

namespace vorna {

// Library 11 codes of the text functions.
inline constexpr int X509_F_X509_NAME_ONELINE = 116;
inline constexpr int X509_F_STRING_VALUE = 133;
inline constexpr int X509_F_X509_ATTRIBUTE_FIX_TYPE = 134;
inline constexpr int X509_F_X509_ATTRIBUTES_ADD = 135;
inline constexpr int X509_F_X509_NAME_ADD = 136;
// The closing reason of X509_NAME_add and X509_ATTRIBUTES_add.
inline constexpr int X509_R_ADD_FAILED = 11;

// Rule flags.
inline constexpr int X509_RULE_STRICT = 1;        // the requested type or nothing
inline constexpr int X509_RULE_DS_NO_T61 = 4;     // DirectoryString: Printable, BMP, UTF8
inline constexpr int X509_RULE_NO_LENGTH = 16;    // no length check
inline constexpr int X509_RULE_JOIN_RDN = 64;     // X509_NAME_add: join the last RDN

// type when the text (len bytes) fits it, else 0.
int ASN1_STRING_check_type(const char* text, int len, int type);
// A new NUL-terminated buffer (release with free) holding the CP1251 text in
// the encoding of the string type; *len in: bytes (0: up to the first NUL),
// out: bytes written. NULL with (11, 133, 12).
char* ASN1_STRING_encode_value(const char* text, int* len, int type);
// The inverse, into new CP1251 text.
char* ASN1_STRING_decode_value(const char* data, int* len, int type);
// Encodes the text (len 0: up to the first NUL) into str with the type; 1 or 0.
int ASN1_STRING_assign(::ASN1_STRING* str, const char* text, int len, int type);

// Chooses the string type of a value of attribute nid: *type in: requested,
// out: chosen. len < 0: up to the first NUL. 1 or 0 with (11, 134, 12).
int X509_ATTRIBUTE_fix_type(int nid, int* type, const char* text, int len, int flags);
// Appends an entry built from CP1251 text under the rules (len 0: up to the
// first NUL). 1, or 0 with entries of function 136 and nothing added.
int X509_NAME_add(X509_NAME* name, int nid, const char* text, int len, int type, int flags);
// Appends to attrs a new attribute of nid holding one value made the same way.
int X509_ATTRIBUTES_add(Stack<X509_ATTRIBUTE>* attrs, int nid, const char* text, int len, int type, int flags);

// The one-line text ("/CN=.../O=...") in the output character set. With buf
// NULL a new buffer (release with free); else buf of len bytes, always
// NUL-terminated within len. NULL with (11, 116, 33) on failure or len < 1.
char* X509_NAME_oneline(const X509_NAME* name, char* buf, int len);

}  // namespace vorna
