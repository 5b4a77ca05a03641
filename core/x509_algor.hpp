// AlgorithmIdentifier (X509_ALGOR) with the toolkit's nested identifier, and
// X509_SIG (AlgorithmIdentifier and OCTET STRING: DigestInfo, encrypted
// PKCS#8 key). The codecs follow the shared frame of core/asn1_frame.hpp.
#pragma once

#include "core/asn1_type.hpp"

namespace vorna {

struct X509_ALGOR {
  ASN1_OBJECT* algorithm;  // a new identifier holds the undefined object
  ASN1_TYPE* parameter;    // NULL: absent
  X509_ALGOR* nested;      // written as the parameters when parameter is NULL
};

// (13, 202, 33) when memory is short.
X509_ALGOR* X509_ALGOR_new();
// Releases algorithm, parameter and the whole nested chain; NULL accepted.
void X509_ALGOR_free(X509_ALGOR* a);
// SEQUENCE { algorithm, parameter | nested identifier | nothing }: a present
// parameter wins over a nested identifier.
int i2d_X509_ALGOR(const X509_ALGOR* a, unsigned char** pp);
// SEQUENCE { OID, ANY OPTIONAL }; nested is never filled here. Function 160.
X509_ALGOR* d2i_X509_ALGOR(X509_ALGOR** a, const unsigned char** pp, long length);
// A copy through DER: a nested identifier comes back as the parameter.
X509_ALGOR* X509_ALGOR_dup(const X509_ALGOR* a);

struct X509_SIG {
  X509_ALGOR* algor;
  ::ASN1_STRING* digest;  // OCTET STRING
};

// (13, 219, 33) when memory is short.
X509_SIG* X509_SIG_new();
void X509_SIG_free(X509_SIG* s);
int i2d_X509_SIG(const X509_SIG* s, unsigned char** pp);
// Function 174.
X509_SIG* d2i_X509_SIG(X509_SIG** a, const unsigned char** pp, long length);

}  // namespace vorna
