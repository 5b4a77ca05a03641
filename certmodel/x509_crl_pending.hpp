// Records of the certificate layer that the CRL, request and key-holder
// codecs carry without looking inside: the extension, the public-key
// record and the certificate. Weak stand-ins in x509_crl_pending.cpp keep
// the element as read until the real codecs land.
#pragma once

#include "core/asn1_frame.hpp"

namespace vorna {

struct X509_EXTENSION;
struct X509_PUBKEY;
struct X509;

X509_EXTENSION* d2i_X509_EXTENSION(X509_EXTENSION** a, const unsigned char** pp, long length);
int i2d_X509_EXTENSION(const X509_EXTENSION* a, unsigned char** pp);
void X509_EXTENSION_free(X509_EXTENSION* a);

X509_PUBKEY* X509_PUBKEY_new();
void X509_PUBKEY_free(X509_PUBKEY* a);
X509_PUBKEY* d2i_X509_PUBKEY(X509_PUBKEY** a, const unsigned char** pp, long length);
int i2d_X509_PUBKEY(const X509_PUBKEY* a, unsigned char** pp);

void X509_free(X509* x);

}  // namespace vorna
