// PKCS#8 PrivateKeyInfo (PKCS8_PRIV_KEY_INFO): the record, its DER codec
// with the unwrapped ("broken") form, the stream and file forms, and the
// conversion to and from a key of every type (publickey/evp_pkcs8.cpp).
//
// DER: SEQUENCE { INTEGER version, AlgorithmIdentifier, OCTET STRING key
// (or, in the broken form 1, the key's own SEQUENCE), [0] IMPLICIT SET OF
// Attribute OPTIONAL }. The public key of a non-RSA key travels in the
// attribute publicKey (NID 327): the DER BIT STRING of its
// SubjectPublicKeyInfo.
#pragma once

#include <cstdio>

#include "core/x509_algor.hpp"
#include "core/x509_attrib.hpp"
#include "publickey/evp_pkey_pending.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_PKCS8_PRIV_KEY_INFO = 250;
inline constexpr int ASN1_F_PKCS8_PRIV_KEY_INFO_NEW = 252;

// Reasons of library 6 used only here: "bn decode error", "bn pubkey error".
inline constexpr int EVP_R_BN_DECODE_ERROR = 101;
inline constexpr int EVP_R_BN_PUBKEY_ERROR = 102;

inline constexpr int PKCS8_OK = 0;
inline constexpr int PKCS8_NO_OCTET = 1;

struct PKCS8_PRIV_KEY_INFO {
  int broken;                        // PKCS8_OK, or PKCS8_NO_OCTET
  ::ASN1_STRING* version;            // INTEGER
  X509_ALGOR* pkeyalg;
  ASN1_TYPE* pkey;                   // OCTET STRING, or a raw SEQUENCE in the broken form
  Stack<X509_ATTRIBUTE>* attributes; // NULL or empty: none written
};

// Version 0, an empty identifier, an empty OCTET STRING; (13, 252, 33) when
// memory is short.
PKCS8_PRIV_KEY_INFO* PKCS8_PRIV_KEY_INFO_new();
// Wipes the private-key bytes; NULL accepted.
void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO* p8);
int i2d_PKCS8_PRIV_KEY_INFO(const PKCS8_PRIV_KEY_INFO* p8, unsigned char** pp);
// A SEQUENCE in place of the OCTET STRING sets the broken form. Function 250.
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO** a, const unsigned char** pp, long length);

// Stream and file forms (the written bytes are wiped from memory after use);
// libcrypto has functions of these names: call them as vorna::...
int i2d_PKCS8_PRIV_KEY_INFO_bio(::BIO* bp, PKCS8_PRIV_KEY_INFO* p8);
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO_bio(::BIO* bp, PKCS8_PRIV_KEY_INFO** p8);
int i2d_PKCS8_PRIV_KEY_INFO_fp(FILE* fp, PKCS8_PRIV_KEY_INFO* p8);
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO_fp(FILE* fp, PKCS8_PRIV_KEY_INFO** p8);

// 0: the normal form; 1: no OCTET STRING around the key, whose bytes become
// a raw SEQUENCE value; another code: (6, 107, 116) and NULL. Returns p8.
PKCS8_PRIV_KEY_INFO* PKCS8_set_broken(PKCS8_PRIV_KEY_INFO* p8, int broken);

// A new record of the key (version 0, broken code 0) or NULL with (6, 108, ...).
PKCS8_PRIV_KEY_INFO* EVP_PKEY2PKCS8(EVP_PKEY* pkey);
// A new key of read form 3 or NULL with (6, 106, ...).
EVP_PKEY* EVP_PKCS82PKEY(PKCS8_PRIV_KEY_INFO* p8);

}  // namespace vorna
