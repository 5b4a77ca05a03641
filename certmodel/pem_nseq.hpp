// The Netscape certificate sequence: SEQUENCE { type OBJECT IDENTIFIER
// (nsCertSequence), certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL },
// over the toolkit's X509, and its PEM rows ("CERTIFICATE").
#pragma once

#include "certmodel/pem.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_NETSCAPE_CERT_SEQUENCE = 228;
inline constexpr int ASN1_F_NETSCAPE_CERT_SEQUENCE_NEW = 229;

struct NETSCAPE_CERT_SEQUENCE {
  ASN1_OBJECT* type;
  Stack<X509>* certs;  // NULL: absent
};

// type nsCertSequence, no certificates; (13, 229, 33) when memory is short.
NETSCAPE_CERT_SEQUENCE* NETSCAPE_CERT_SEQUENCE_new();
void NETSCAPE_CERT_SEQUENCE_free(NETSCAPE_CERT_SEQUENCE* a);
int i2d_NETSCAPE_CERT_SEQUENCE(const NETSCAPE_CERT_SEQUENCE* a, unsigned char** pp);
// Function 228.
NETSCAPE_CERT_SEQUENCE* d2i_NETSCAPE_CERT_SEQUENCE(NETSCAPE_CERT_SEQUENCE** a, const unsigned char** pp, long length);

NETSCAPE_CERT_SEQUENCE* PEM_read_bio_NETSCAPE_CERT_SEQUENCE(::BIO* bp, NETSCAPE_CERT_SEQUENCE** x, pem_password_cb cb,
                                                            void* u);
NETSCAPE_CERT_SEQUENCE* PEM_read_NETSCAPE_CERT_SEQUENCE(FILE* fp, NETSCAPE_CERT_SEQUENCE** x, pem_password_cb cb,
                                                        void* u);
int PEM_write_bio_NETSCAPE_CERT_SEQUENCE(::BIO* bp, NETSCAPE_CERT_SEQUENCE* x);
int PEM_write_NETSCAPE_CERT_SEQUENCE(FILE* fp, NETSCAPE_CERT_SEQUENCE* x);

}  // namespace vorna
