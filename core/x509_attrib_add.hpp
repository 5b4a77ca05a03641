// Adding an attribute to an attribute stack and reading one back by NID, as
// the PKCS#8 key records and the message layer use them.
#pragma once

#include "core/x509_attrib.hpp"

namespace vorna {

// Adds an attribute of nid holding one value of type atrtype (taken over on
// success, as ASN1_TYPE_set takes it; with V_ASN1_SEQUENCE an ::ASN1_STRING
// whose bytes are written as they are), making the stack when *sk is NULL.
// Without multiple, the first attribute of that NID is freed and the new one
// takes its place; otherwise (or when there is none) the new one is appended.
// 1, or 0 (the value stays the caller's).
int add_attribute(Stack<X509_ATTRIBUTE>** sk, int nid, int atrtype, void* value, int multiple);
// The value of the first attribute of nid at or after *idx (0 when idx is
// NULL), owned by the stack; *idx is left at the position examined last (the
// match, or the stack's size). NULL without such an attribute, for one
// holding a bare single value instead of a value set, or an empty set. With
// several values the attribute is rewritten: their encodings joined become one
// SEQUENCE-typed value that replaces them (the attribute encodes as before).
ASN1_TYPE* _get_attribute(Stack<X509_ATTRIBUTE>* sk, int nid, int* idx);

// add_attribute on any attribute list.
int X509_ATTRIBUTE_add(Stack<X509_ATTRIBUTE>** sk, int nid, int atrtype, void* value, int multiple);
// _get_attribute from index 0.
ASN1_TYPE* X509_ATTRIBUTE_get(Stack<X509_ATTRIBUTE>* sk, int nid);

}  // namespace vorna
