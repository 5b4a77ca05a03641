// PKCS#10 certification requests: X509_REQ (reference-counted under lock 7)
// and its body X509_REQ_INFO. The body's extension stack is staging for the
// extensionRequest attribute and is never encoded; req_kludge records a
// request read without its [0] attributes element, which is then written
// back without it while no attribute is added.
#pragma once

#include "certmodel/x509_ext.hpp"
#include "publickey/x509_pubkey.hpp"
#include "certmodel/x509_name.hpp"
#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509_REQ = 171;
inline constexpr int ASN1_F_D2I_X509_REQ_INFO = 172;
inline constexpr int ASN1_F_X509_REQ_INFO_NEW = 216;
inline constexpr int ASN1_F_X509_REQ_NEW = 217;

struct X509_REQ_INFO {
  ::ASN1_INTEGER* version;
  X509_NAME* subject;
  X509_PUBKEY* pubkey;
  Stack<X509_ATTRIBUTE>* attributes;
  Stack<X509_EXTENSION>* extensions;  // staging, not encoded; NULL or entries
  int req_kludge;
};

struct X509_REQ {
  X509_REQ_INFO* req_info;
  X509_ALGOR* sig_alg;
  ::ASN1_BIT_STRING* signature;
  int references;
};

// (13, 217 / 216, 33) when memory is short.
X509_REQ* X509_REQ_new();
void X509_REQ_free(X509_REQ* req);
X509_REQ_INFO* X509_REQ_INFO_new();
void X509_REQ_INFO_free(X509_REQ_INFO* ri);

// Function 171; the body of a given request is decoded in place.
X509_REQ* d2i_X509_REQ(X509_REQ** a, const unsigned char** pp, long length);
// Function 172.
X509_REQ_INFO* d2i_X509_REQ_INFO(X509_REQ_INFO** a, const unsigned char** pp, long length);
int i2d_X509_REQ(const X509_REQ* req, unsigned char** pp);
int i2d_X509_REQ_INFO(const X509_REQ_INFO* ri, unsigned char** pp);

}  // namespace vorna
