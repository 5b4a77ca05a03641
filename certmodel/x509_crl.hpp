// Certificate revocation lists: X509_CRL (reference-counted under lock 6,
// with the key that last verified it), the list body X509_CRL_INFO and the
// revoked entry X509_REVOKED. Times may be UTCTime or GeneralizedTime; a
// version 1 list (version absent or 0) keeps no list extensions on input and
// a version of 0 is never written; revoked entries are written in the order
// of their `sequence` values (the reading order of a decoded list).
#pragma once

#include "certmodel/x509_ext.hpp"
#include "publickey/x509_pubkey.hpp"
#include "certmodel/x509_name.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509_CRL = 163;
inline constexpr int ASN1_F_D2I_X509_CRL_INFO = 164;
inline constexpr int ASN1_F_D2I_X509_REVOKED = 173;
inline constexpr int ASN1_F_X509_CRL_INFO_NEW = 205;
inline constexpr int ASN1_F_X509_CRL_NEW = 206;
inline constexpr int ASN1_F_X509_REVOKED_NEW = 218;

struct X509_REVOKED {
  ::ASN1_INTEGER* serialNumber;
  ::ASN1_TIME* revocationDate;
  Stack<X509_EXTENSION>* extensions;  // NULL or entries
  int sequence;                       // position when read; not encoded
  // The serial's content octets as read when they are not the minimal
  // encoding of its value; written in their place while serialNumber still
  // holds that value.
  ::ASN1_STRING* serial_as_read;
};

struct X509_CRL_INFO {
  ::ASN1_INTEGER* version;  // NULL: version 1
  X509_ALGOR* sig_alg;
  X509_NAME* issuer;
  ::ASN1_TIME* lastUpdate;
  ::ASN1_TIME* nextUpdate;  // NULL: absent
  Stack<X509_REVOKED>* revoked;
  Stack<X509_EXTENSION>* extensions;
};

struct X509_CRL {
  X509_CRL_INFO* crl;
  X509_ALGOR* sig_alg;
  ::ASN1_BIT_STRING* signature;
  int valid;
  int references;
  EVP_PKEY* pkey;
};

// (13, 206 / 205 / 218, 33) when memory is short.
X509_CRL* X509_CRL_new();
void X509_CRL_free(X509_CRL* crl);
X509_CRL_INFO* X509_CRL_INFO_new();
void X509_CRL_INFO_free(X509_CRL_INFO* ci);
X509_REVOKED* X509_REVOKED_new();
void X509_REVOKED_free(X509_REVOKED* r);

// Function 163; an existing body of a given CRL is decoded in place.
X509_CRL* d2i_X509_CRL(X509_CRL** a, const unsigned char** pp, long length);
// Function 164.
X509_CRL_INFO* d2i_X509_CRL_INFO(X509_CRL_INFO** a, const unsigned char** pp, long length);
// Function 173.
X509_REVOKED* d2i_X509_REVOKED(X509_REVOKED** a, const unsigned char** pp, long length);
// The list encoders re-sort the revoked stack (by sequence, stably, then
// number the entries in that order and set the serial comparison back).
int i2d_X509_CRL(X509_CRL* crl, unsigned char** pp);
int i2d_X509_CRL_INFO(X509_CRL_INFO* ci, unsigned char** pp);
int i2d_X509_REVOKED(const X509_REVOKED* r, unsigned char** pp);

// Stack comparisons: by serial (ASN1_STRING_cmp) and by reading order.
int X509_REVOKED_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b);
int X509_REVOKED_seq_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b);

// An INTEGER in libcrypto's form (::d2i_ASN1_INTEGER, its entries dropped);
// the codecs of the list and request bodies read their versions with it.
::ASN1_INTEGER* x509_d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length);
int x509_i2d_integer(const ::ASN1_INTEGER* a, unsigned char** pp);

}  // namespace vorna
