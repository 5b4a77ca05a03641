// The ESS signing-certificate attribute value (signingCertificate and
// signingCertificateV2): one record type for both versions, the second
// differing only by a hash algorithm. An absent hashAlgorithm (the DEFAULT of
// version 2) stays absent. Decoders and constructors report under library 13.
#pragma once

#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_genn.hpp"
#include "core/asn1_frame.hpp"
#include "core/x509_algor.hpp"

namespace vorna {

enum : int {
  ASN1_F_D2I_SIGNING_CERT = 100,
  ASN1_F_SIGNING_CERT_NEW = 101,
  ASN1_F_D2I_ESS_CERT_ID = 102,
  ASN1_F_ESS_CERT_ID_NEW = 103,
  ASN1_F_D2I_ISSUER_SERIAL = 104,
  ASN1_F_ISSUER_SERIAL_NEW = 105,
};

struct ISSUER_SERIAL {
  Stack<GENERAL_NAME>* issuer;
  ::ASN1_INTEGER* serial;
};

struct ESS_CERT_ID {
  X509_ALGOR* hash_alg;          // absent in the version-1 form
  ::ASN1_STRING* hash;           // OCTET STRING
  ISSUER_SERIAL* issuer_serial;  // may be NULL
};

struct SIGNING_CERT {
  Stack<ESS_CERT_ID>* cert_ids;
  Stack<POLICYINFO>* policy_info;  // may be NULL
};

// New records have every field absent.
SIGNING_CERT* SIGNING_CERT_new();
void SIGNING_CERT_free(SIGNING_CERT* a);
int i2d_SIGNING_CERT(const SIGNING_CERT* a, unsigned char** pp);
SIGNING_CERT* d2i_SIGNING_CERT(SIGNING_CERT** a, const unsigned char** pp, long length);

ESS_CERT_ID* ESS_CERT_ID_new();
void ESS_CERT_ID_free(ESS_CERT_ID* a);
int i2d_ESS_CERT_ID(const ESS_CERT_ID* a, unsigned char** pp);
ESS_CERT_ID* d2i_ESS_CERT_ID(ESS_CERT_ID** a, const unsigned char** pp, long length);

ISSUER_SERIAL* ISSUER_SERIAL_new();
void ISSUER_SERIAL_free(ISSUER_SERIAL* a);
int i2d_ISSUER_SERIAL(const ISSUER_SERIAL* a, unsigned char** pp);
ISSUER_SERIAL* d2i_ISSUER_SERIAL(ISSUER_SERIAL** a, const unsigned char** pp, long length);

}  // namespace vorna
