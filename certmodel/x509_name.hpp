// Distinguished names: X509_NAME keeps its entries in order, each with the
// index of the RDN it belongs to, and its own DER, rebuilt only after a
// change, so a name read from DER is written back byte for byte. A
// postalAddress entry may hold its lines as a list, written as SEQUENCE OF
// strings. Name text, the attribute rules and the one-line form are in
// certmodel/x509_name_text.hpp.
#pragma once

#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"
#include "core/buf_mem.hpp"
#include "core/obj.hpp"

namespace vorna {

// Library 11 codes of the name functions.
inline constexpr int ERR_LIB_X509 = 11;
inline constexpr int X509_F_X509_NAME_ADD_ENTRY = 113;
inline constexpr int X509_F_X509_NAME_ENTRY_CREATE_BY_NID = 114;
inline constexpr int X509_F_X509_NAME_ENTRY_SET_OBJECT = 115;
inline constexpr int X509_R_UNKNOWN_NID = 109;


struct X509_NAME_ENTRY {
  ASN1_OBJECT* object;
  ::ASN1_STRING* value;              // empty for a postalAddress held as lines
  Stack<::ASN1_STRING>* postal;      // postalAddress lines, or NULL
  int set;                           // index of the RDN
  int size;                          // scratch while encoding
};

struct X509_NAME {
  Stack<X509_NAME_ENTRY>* entries;
  int modified;   // 1: bytes must be rebuilt before the next encoding
  BUF_MEM* bytes; // the cached DER of the whole name
  unsigned long hash;
};

// (13, 212, 33) / (13, 211, 33) when memory is short.
X509_NAME* X509_NAME_new();
void X509_NAME_free(X509_NAME* name);
X509_NAME_ENTRY* X509_NAME_ENTRY_new();
void X509_NAME_ENTRY_free(X509_NAME_ENTRY* ne);

// Rebuilds the cache when modified, then copies it; NULL name gives 0, a
// cache that cannot grow -1.
int i2d_X509_NAME(X509_NAME* name, unsigned char** pp);
// Function 167; the whole element as read becomes the cache.
X509_NAME* d2i_X509_NAME(X509_NAME** a, const unsigned char** pp, long length);
int i2d_X509_NAME_ENTRY(const X509_NAME_ENTRY* ne, unsigned char** pp);
// Function 168.
X509_NAME_ENTRY* d2i_X509_NAME_ENTRY(X509_NAME_ENTRY** a, const unsigned char** pp, long length);

X509_NAME* X509_NAME_dup(X509_NAME* name);
X509_NAME_ENTRY* X509_NAME_ENTRY_dup(const X509_NAME_ENTRY* ne);
// Replaces *field by a copy of name: 0 when *field is NULL; 1 when the field
// holds a name afterwards.
int X509_NAME_set(X509_NAME** field, X509_NAME* name);

int X509_NAME_entry_count(const X509_NAME* name);
X509_NAME_ENTRY* X509_NAME_get_entry(const X509_NAME* name, int loc);
int X509_NAME_get_index_by_OBJ(const X509_NAME* name, const ASN1_OBJECT* obj, int lastpos);
// -2 for a NID the registry does not know.
int X509_NAME_get_index_by_NID(const X509_NAME* name, int nid, int lastpos);
// Raw value bytes of the first matching entry: without buf the value length;
// else at most len-1 bytes and a NUL, returning the count copied; -1 when
// nothing matches or len < 1 with a buffer (nothing is written then).
int X509_NAME_get_text_by_OBJ(const X509_NAME* name, const ASN1_OBJECT* obj, char* buf, int len);
int X509_NAME_get_text_by_NID(const X509_NAME* name, int nid, char* buf, int len);

X509_NAME_ENTRY* X509_NAME_delete_entry(X509_NAME* name, int loc);
// Inserts a copy of ne at loc (negative or beyond the end: at the end);
// set -1 joins the RDN before loc, any other value starts or joins as the
// RDN rules say. 1, or 0 with (11, 113, 33).
int X509_NAME_add_entry(X509_NAME* name, const X509_NAME_ENTRY* ne, int loc, int set);

// type -1 keeps the value's type, -2 chooses it from the bytes, any other
// value is stored; len < 0 means up to the first NUL.
X509_NAME_ENTRY* X509_NAME_ENTRY_create_by_OBJ(X509_NAME_ENTRY** ne, const ASN1_OBJECT* obj, int type,
                                               const unsigned char* bytes, int len);
X509_NAME_ENTRY* X509_NAME_ENTRY_create_by_NID(X509_NAME_ENTRY** ne, int nid, int type, const unsigned char* bytes,
                                               int len);
int X509_NAME_ENTRY_set_object(X509_NAME_ENTRY* ne, const ASN1_OBJECT* obj);
int X509_NAME_ENTRY_set_data(X509_NAME_ENTRY* ne, int type, const unsigned char* bytes, int len);
ASN1_OBJECT* X509_NAME_ENTRY_get_object(const X509_NAME_ENTRY* ne);
::ASN1_STRING* X509_NAME_ENTRY_get_data(const X509_NAME_ENTRY* ne);

}  // namespace vorna
