// The toolkit's OBJECT IDENTIFIER codec and comparison, and ASN1_TYPE (one
// value of any type) with its codec. Both carry toolkit objects, whose NIDs
// are the registry's, so libcrypto's records cannot stand in for them.
//
// libcrypto has functions of most of these names: inside namespace vorna call
// them unqualified only when no argument is a libcrypto type, or qualify them
// (vorna::d2i_ASN1_TYPE).
#pragma once

#include "core/asn1_frame.hpp"
#include "core/obj.hpp"
#include "core/openssl.hpp"

namespace vorna {

// ---- OBJECT IDENTIFIER ----
// A new allocated object holding the identifier read, its NID looked up in the
// registry (0 when not registered) and no names. A given allocated object in
// *a is refilled in place; a registry entry in *a is replaced (never written).
// Wrong tag: (13, 129, 118); malformed content (empty, a sub-identifier with
// a leading 0x80 or cut short): (13, 129, 112); header failures as the frame.
ASN1_OBJECT* d2i_ASN1_OBJECT(ASN1_OBJECT** a, const unsigned char** pp, long length);
// 06 len content; 0 for NULL, -1 for an object without identifier.
int i2d_ASN1_OBJECT(const ASN1_OBJECT* a, unsigned char** pp);
// Orders by length, then by content bytes; 0 when equal.
int OBJ_cmp(const ASN1_OBJECT* a, const ASN1_OBJECT* b);
// The object's text with names (OBJ_obj2txt with names allowed): its long
// name when registered, else the dotted identifier; at most buf_len - 1
// characters and a NUL; returns the full length.
int i2t_ASN1_OBJECT(char* buf, int buf_len, const ASN1_OBJECT* a);
// Writes that text to the stream ("NULL" for an object without identifier);
// returns the bytes written or -1.
int i2a_ASN1_OBJECT(::BIO* bp, const ASN1_OBJECT* a);

// ---- ASN1_TYPE ----
inline constexpr int V_ASN1_TYPE_UNSET = -1;

struct ASN1_TYPE {
  int type;  // universal tag number, V_ASN1_OTHER (-3) or V_ASN1_TYPE_UNSET
  union {
    char* ptr;
    int boolean;                 // V_ASN1_BOOLEAN
    ASN1_OBJECT* object;         // V_ASN1_OBJECT
    ::ASN1_STRING* asn1_string;  // every other type; SEQUENCE, SET and OTHER hold the whole element
  } value;
};

// type V_ASN1_TYPE_UNSET, no value; (13, 119, 33) when memory is short.
ASN1_TYPE* ASN1_TYPE_new();
void ASN1_TYPE_free(ASN1_TYPE* a);
// The type, or 0 when no value is set.
int ASN1_TYPE_get(const ASN1_TYPE* a);
// Replaces the value by `value`, which the type takes over: an ASN1_OBJECT*
// for V_ASN1_OBJECT, an ::ASN1_STRING* for string types, any non-NULL pointer
// for a true BOOLEAN (NULL for false), nothing for NULL.
void ASN1_TYPE_set(ASN1_TYPE* a, int type, void* value);
// The same with a copy of the value; 1, or 0 when memory is short.
int ASN1_TYPE_set1(ASN1_TYPE* a, int type, const void* value);

// Reads one element of any type. Universal primitive strings keep their
// content; SEQUENCE and SET (constructed), constructed strings and elements
// of another class keep their whole encoding. Function 133.
ASN1_TYPE* d2i_ASN1_TYPE(ASN1_TYPE** a, const unsigned char** pp, long length);
// -1 for an unset type.
int i2d_ASN1_TYPE(const ASN1_TYPE* a, unsigned char** pp);
ASN1_TYPE* ASN1_TYPE_dup(const ASN1_TYPE* a);

}  // namespace vorna
