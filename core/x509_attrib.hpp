// X509_ATTRIBUTE: an attribute type with either a SET OF values (the
// standard form) or a single value written without the SET. Requests, signer
// infos, PKCS#12 bags and directory attributes carry them.
#pragma once

#include "core/asn1_type.hpp"

namespace vorna {

struct X509_ATTRIBUTE {
  ASN1_OBJECT* object;
  int single;  // 1: value.single is written bare; 0: value.set as SET OF
  union {
    char* ptr;
    Stack<ASN1_TYPE>* set;
    ASN1_TYPE* single;
  } value;
};

// The undefined object and an empty SET; (13, 203, 33) when memory is short.
X509_ATTRIBUTE* X509_ATTRIBUTE_new();
void X509_ATTRIBUTE_free(X509_ATTRIBUTE* a);
// SEQUENCE { OID, SET OF ANY } or, for a single value, SEQUENCE { OID, ANY }.
// An attribute without object or values gives -1 with (13, 187, 35).
int i2d_X509_ATTRIBUTE(const X509_ATTRIBUTE* a, unsigned char** pp);
// A SET after the OID is read as the value set; any other element as a
// single value. Function 161.
X509_ATTRIBUTE* d2i_X509_ATTRIBUTE(X509_ATTRIBUTE** a, const unsigned char** pp, long length);
X509_ATTRIBUTE* X509_ATTRIBUTE_dup(const X509_ATTRIBUTE* a);
// An attribute in SET form of the registry object of nid holding one value of
// type atrtype (taken over as ASN1_TYPE_set takes it); NULL on failure, when
// the value stays the caller's.
X509_ATTRIBUTE* X509_ATTRIBUTE_create(int nid, int atrtype, void* value);

}  // namespace vorna
