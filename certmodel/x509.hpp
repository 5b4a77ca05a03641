// The X.509 certificate (X509), its to-be-signed body (X509_CINF) and the
// validity period (X509_VAL), with their DER codecs.
//
// Beyond the three parts of the certificate the record keeps the subject as
// one-line text (made by every decode), the trusted level a lookup gives it,
// the SHA-1 thumbprint once asked for, and the key that last verified its
// signature with the valid flag (both under lock 3).
//
// The body decoder takes an ASN.1 NULL in place of the issuer or subject
// name, reads the unique identifiers only above version 1, and reads the
// extensions whatever the version. Serial numbers are kept as read, so a
// non-minimal INTEGER is written back unchanged.
#pragma once

#include "certmodel/x509_ext.hpp"
#include "certmodel/x509_name.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"
#include "publickey/x509_pubkey.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509 = 159;
inline constexpr int ASN1_F_D2I_X509_CINF = 162;
inline constexpr int ASN1_F_D2I_X509_VAL = 175;
inline constexpr int ASN1_F_X509_CINF_NEW = 204;
inline constexpr int ASN1_F_X509_NEW = 213;
inline constexpr int ASN1_F_X509_VAL_NEW = 221;
inline constexpr int ASN1_F_D2I_ASN1_INTEGER = 128;

struct X509_VAL {
  ::ASN1_TIME* notBefore;
  ::ASN1_TIME* notAfter;
};

struct X509_CINF {
  ::ASN1_INTEGER* version;       // [0] EXPLICIT, NULL when absent
  ::ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  X509_PUBKEY* key;
  ::ASN1_STRING* issuerUID;      // BIT STRING, [1] IMPLICIT, or NULL
  ::ASN1_STRING* subjectUID;     // BIT STRING, [2] IMPLICIT, or NULL
  X509_EXTENSIONS* extensions;   // [3] EXPLICIT, or NULL
};

struct X509 {
  X509_CINF* cert_info;
  X509_ALGOR* sig_alg;
  ::ASN1_STRING* signature;  // BIT STRING
  int valid;                 // 1: pkey has verified the signature (lock 3)
  int references;            // lock 3
  char* name;                // one-line subject made at decoding, or NULL
  int trusted;
  unsigned char* sha1;       // 20-byte thumbprint, NULL until made
  EVP_PKEY* pkey;            // the key that last verified the signature (lock 3)
};

// The codec of the certificate type as one record.
struct X509_ASN1_METHOD {
  int (*i2d)(X509* x, unsigned char** pp);
  X509* (*d2i)(X509** a, const unsigned char** pp, long length);
  X509* (*create)();
  void (*destroy)(X509* x);
};

// Both times NULL; (13, 221, 33) when memory is short.
X509_VAL* X509_VAL_new();
void X509_VAL_free(X509_VAL* v);
// SEQUENCE { Time, Time }, each a UTCTime or a GeneralizedTime; 0 for NULL.
int i2d_X509_VAL(const X509_VAL* v, unsigned char** pp);
// Function 175.
X509_VAL* d2i_X509_VAL(X509_VAL** a, const unsigned char** pp, long length);

// (13, 204, 33) when memory is short.
X509_CINF* X509_CINF_new();
void X509_CINF_free(X509_CINF* ci);
int i2d_X509_CINF(X509_CINF* ci, unsigned char** pp);
// Function 162; a given body is decoded in place.
X509_CINF* d2i_X509_CINF(X509_CINF** a, const unsigned char** pp, long length);

// valid 0, references 1; (13, 213, 33) when memory is short.
X509* X509_new();
// Lowers the count under lock 3; releases everything when it reaches 0.
void X509_free(X509* x);
// SEQUENCE { body, algorithm, signature }; 0 for NULL.
int i2d_X509(X509* x, unsigned char** pp);
// Function 159; a given certificate's body is decoded in place and its name
// text is made again.
X509* d2i_X509(X509** a, const unsigned char** pp, long length);
const X509_ASN1_METHOD* X509_asn1_meth();

// An INTEGER kept as read: a non-minimal encoding (02 02 00 01), which
// libcrypto refuses, is stored so that ::i2d_ASN1_INTEGER writes the same
// bytes and ::ASN1_INTEGER_get still gives its value; a minimal one is
// libcrypto's own. Function 128 on failure.
::ASN1_INTEGER* d2i_ASN1_INTEGER_as_read(::ASN1_INTEGER** a, const unsigned char** pp, long length);

}  // namespace vorna
