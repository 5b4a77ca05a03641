// Adding an attribute to an attribute stack and reading one back by NID, as
// the PKCS#8 key records and the message layer use them.
#pragma once

#include "core/x509_attrib.hpp"

namespace vorna {

// Adds an attribute of nid holding one value of type atrtype (taken over on
// success, as ASN1_TYPE_set takes it; with V_ASN1_SEQUENCE an ::ASN1_STRING
// whose bytes are written as they are), making the stack when *sk is NULL.
// An attribute of that NID already there is replaced unless multiple is
// nonzero. 1, or 0 (the value stays the caller's).
int X509_ATTRIBUTE_add(Stack<X509_ATTRIBUTE>** sk, int nid, int atrtype, void* value, int multiple);
// The value of the first attribute of nid (owned by the stack): its single
// value or, when it holds several, one raw SEQUENCE-typed value of all of
// them joined, which replaces them. NULL without such an attribute or value.
ASN1_TYPE* X509_ATTRIBUTE_get(Stack<X509_ATTRIBUTE>* sk, int nid);

}  // namespace vorna
