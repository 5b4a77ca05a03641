// Extensions written as text: a value through the text slots of its
// registered method (an unknown one as a hex dump), an extension under its
// name with its criticality, a list of name-value pairs, and the raw bytes of
// a string with unprintable bytes masked.
#pragma once

#include <cstdio>

#include "certmodel/x509_ext.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "core/openssl.hpp"

namespace vorna {

// The value of ext at indent: a hex dump without a method, nothing (1) for an
// empty value, then the method's i2s, i2v or i2r slot. 0 when the value does
// not decode or the slot gives nothing. flag is not used.
int X509V3_EXT_print(::BIO* out, X509_EXTENSION* ext, int flag, int indent);
// The same on a file stream over fp (fp stays open); 0 when none can be made.
int X509V3_EXT_print_fp(FILE* fp, X509_EXTENSION* ext, int flag, int indent);
// Pairs as "name:value" (or the one that is there), one a line after indent
// blanks when multiline, else joined by ", " without a line end; an empty
// list prints "<EMPTY>\n" after the indent; NULL prints nothing.
void X509V3_EXT_val_prn(::BIO* out, CONF_VALUES* list, int indent, int multiline);
// indent blanks, the object's name or dotted text, ": " and "critical" when
// critical, a line end; the value at indent + 4 (its raw bytes when it does
// not print); a final line end. Returns 1.
int X509_EXTENSION_print(::BIO* out, X509_EXTENSION* ext, int indent);
// The string's bytes, each byte below 32 other than LF and CR, and every byte
// from 127 up, written as ".". 1, or 0 for a NULL string or a failed write.
int ASN1_STRING_print(::BIO* out, const ::ASN1_STRING* s);

}  // namespace vorna
