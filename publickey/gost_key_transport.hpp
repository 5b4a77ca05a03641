// The GOST key-transport value of enveloped messages (RFC 4490):
//   GostR3410-KeyTransport ::= SEQUENCE {
//     sessionEncryptedKey   Gost28147-89-EncryptedKey,
//     transportParameters   [0] IMPLICIT GostR3410-TransportParameters OPTIONAL }
//   Gost28147-89-EncryptedKey ::= SEQUENCE {
//     encryptedKey OCTET STRING (32), maskKey [0] IMPLICIT OCTET STRING OPTIONAL,
//     macKey OCTET STRING (4) }
//   GostR3410-TransportParameters ::= SEQUENCE {
//     encryptionParamSet OBJECT IDENTIFIER,
//     ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo OPTIONAL,
//     ukm OCTET STRING (8) }
// and the TLS form, the key transport followed by one more value that is read
// but never written. maskKey is not supported: such a key fails to decode.
//
// Decoders report under library 13 with the frame's reasons and error data;
// they never write into their input.
#pragma once

#include "core/asn1_type.hpp"
#include "publickey/x509_pubkey.hpp"

namespace vorna {

enum : int {
  ASN1_F_PKCS7_CP_ENCRYPTED_KEY_NEW = 299,
  ASN1_F_D2I_PKCS7_CP_ENCRYPTED_KEY = 300,
  ASN1_F_PKCS7_CP_TRANSPORT_PARAMS_NEW = 301,
  ASN1_F_D2I_PKCS7_CP_TRANSPORT_PARAMS = 302,
  ASN1_F_PKCS7_CP_KEY_TRANSPORT_NEW = 303,
  ASN1_F_D2I_PKCS7_CP_KEY_TRANSPORT = 304,
  ASN1_F_TLS_CP_KEY_TRANSPORT_NEW = 305,
  ASN1_F_D2I_TLS_CP_KEY_TRANSPORT = 306,
};

// Gost28147-89-EncryptedKey. Both strings exist from creation on.
struct PKCS7_CP_ENCRYPTED_KEY {
  ::ASN1_STRING* encrypted_key;  // OCTET STRING, the 32-byte wrapped session key
  ::ASN1_STRING* mac;            // OCTET STRING, 4 bytes
};

// GostR3410-TransportParameters. The UKM exists from creation on; the
// parameter set and the ephemeral key are absent until set or decoded.
struct PKCS7_CP_TRANSPORT_PARAMS {
  ASN1_OBJECT* cipher;       // encryptionParamSet: the GOST 28147-89 S-box set
  X509_PUBKEY* ephem_key;    // may be NULL
  ::ASN1_STRING* ukm;        // OCTET STRING, 8 bytes when filled
};

// GostR3410-KeyTransport. Both parts exist from creation on; a decoded value
// without transport parameters keeps an empty parameter record.
struct PKCS7_CP_KEY_TRANSPORT {
  PKCS7_CP_ENCRYPTED_KEY* key;
  PKCS7_CP_TRANSPORT_PARAMS* params;
};

// The TLS form: the key transport and a second value, read when present and
// never written.
struct TLS_CP_KEY_TRANSPORT {
  PKCS7_CP_KEY_TRANSPORT* transport;
  ASN1_TYPE* other;  // may be NULL
};

// Constructors report (13, 299/301/303/305, 33) and return NULL when memory is
// short; the frees accept NULL.
PKCS7_CP_ENCRYPTED_KEY* PKCS7_CP_ENCRYPTED_KEY_new();
void PKCS7_CP_ENCRYPTED_KEY_free(PKCS7_CP_ENCRYPTED_KEY* a);
int i2d_PKCS7_CP_ENCRYPTED_KEY(const PKCS7_CP_ENCRYPTED_KEY* a, unsigned char** pp);
PKCS7_CP_ENCRYPTED_KEY* d2i_PKCS7_CP_ENCRYPTED_KEY(PKCS7_CP_ENCRYPTED_KEY** a, const unsigned char** pp,
                                                   long length);

PKCS7_CP_TRANSPORT_PARAMS* PKCS7_CP_TRANSPORT_PARAMS_new();
void PKCS7_CP_TRANSPORT_PARAMS_free(PKCS7_CP_TRANSPORT_PARAMS* a);
int i2d_PKCS7_CP_TRANSPORT_PARAMS(const PKCS7_CP_TRANSPORT_PARAMS* a, unsigned char** pp);
PKCS7_CP_TRANSPORT_PARAMS* d2i_PKCS7_CP_TRANSPORT_PARAMS(PKCS7_CP_TRANSPORT_PARAMS** a, const unsigned char** pp,
                                                         long length);

PKCS7_CP_KEY_TRANSPORT* PKCS7_CP_KEY_TRANSPORT_new();
void PKCS7_CP_KEY_TRANSPORT_free(PKCS7_CP_KEY_TRANSPORT* a);
// DER with both parts (the parameters as [0], 0xA0); parameters without a
// parameter set are left out.
int i2d_PKCS7_CP_KEY_TRANSPORT(const PKCS7_CP_KEY_TRANSPORT* a, unsigned char** pp);
PKCS7_CP_KEY_TRANSPORT* d2i_PKCS7_CP_KEY_TRANSPORT(PKCS7_CP_KEY_TRANSPORT** a, const unsigned char** pp,
                                                   long length);

TLS_CP_KEY_TRANSPORT* TLS_CP_KEY_TRANSPORT_new();
void TLS_CP_KEY_TRANSPORT_free(TLS_CP_KEY_TRANSPORT* a);
// Only the key transport is written.
int i2d_TLS_CP_KEY_TRANSPORT(const TLS_CP_KEY_TRANSPORT* a, unsigned char** pp);
TLS_CP_KEY_TRANSPORT* d2i_TLS_CP_KEY_TRANSPORT(TLS_CP_KEY_TRANSPORT** a, const unsigned char** pp, long length);

}  // namespace vorna
