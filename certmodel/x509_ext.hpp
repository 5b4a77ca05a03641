// The certificate extension record (X509_EXTENSION: OID, critical flag, value
// as an OCTET STRING) and the list of extensions (X509_EXTENSIONS, a SEQUENCE
// OF Extension), with their DER codecs, copies and constructors.
//
// libcrypto has functions of these names, which argument-dependent lookup
// finds for libcrypto arguments: call them as vorna::X509_EXTENSION_create_by_NID.
#pragma once

#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"
#include "core/obj.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509_EXTENSION = 165;
inline constexpr int ASN1_F_X509_EXTENSION_NEW = 208;
inline constexpr int ASN1_F_D2I_X509_EXTENSIONS = 294;
inline constexpr int X509_F_X509_EXTENSION_CREATE_BY_NID = 108;
inline constexpr int X509_F_X509_EXTENSION_CREATE_BY_OBJ = 109;

struct X509_EXTENSION {
  ASN1_OBJECT* object;    // extnID
  int critical;           // 0 or 1; written only when set
  ::ASN1_STRING* value;   // extnValue (OCTET STRING holding the value's DER)
};

using X509_EXTENSIONS = Stack<X509_EXTENSION>;

// The undefined object, not critical, an empty OCTET STRING; (13, 208, 33)
// when memory is short.
X509_EXTENSION* X509_EXTENSION_new();
void X509_EXTENSION_free(X509_EXTENSION* ex);
// SEQUENCE { OID, BOOLEAN (only when critical), OCTET STRING }; 0 for NULL.
int i2d_X509_EXTENSION(const X509_EXTENSION* ex, unsigned char** pp);
// SEQUENCE { OID, BOOLEAN DEFAULT FALSE, OCTET STRING }. Function 165.
X509_EXTENSION* d2i_X509_EXTENSION(X509_EXTENSION** a, const unsigned char** pp, long length);
X509_EXTENSION* X509_EXTENSION_dup(const X509_EXTENSION* ex);

// Sets the object (a copy of obj, or the registry object of nid), the
// critical flag (any non-zero value is 1) and a copy of the value's bytes in
// *ex, or in a new extension when ex or *ex is NULL (stored in *ex when ex is
// given). NULL on failure: (11, 108, 109 "unknown nid") for a NID the
// registry does not know; a new extension is released again.
X509_EXTENSION* X509_EXTENSION_create_by_NID(X509_EXTENSION** ex, int nid, int crit, const ::ASN1_STRING* data);
X509_EXTENSION* X509_EXTENSION_create_by_OBJ(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit,
                                             const ::ASN1_STRING* data);

// Reads a SEQUENCE OF Extension (definite or indefinite) and appends every
// extension to the stack in *a, or to a new one. Function 294; on failure a
// stack made by the call is released with its extensions (appended ones stay
// in a given stack).
X509_EXTENSIONS* d2i_X509_EXTENSIONS(X509_EXTENSIONS** a, const unsigned char** pp, long length);
// SEQUENCE OF Extension in stack order; NULL gives 0.
int i2d_X509_EXTENSIONS(const X509_EXTENSIONS* exts, unsigned char** pp);
// Writes a list whose whole encoded length an i2d_X509_EXTENSIONS call just
// gave (so the measuring pass is not repeated); returns that length, -1 when
// an extension cannot be written.
int i2d_X509_EXTENSIONS_measured(const X509_EXTENSIONS* exts, unsigned char** pp, int total);
// Releases the extensions and the stack; NULL accepted.
void X509_EXTENSIONS_free(X509_EXTENSIONS* exts);

}  // namespace vorna
