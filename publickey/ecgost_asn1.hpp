// DER codecs of elliptic-curve GOST keys and parameters in two families: the
// library's own (X9.62-like parameters with INTEGER coefficients, SEC 1 point
// octets, a private key that always carries explicit parameters) and the
// CryptoPro/TC 26 one (parameter-set identifiers, little-endian points).
//
// Writers return the length with no output pointer (or *out NULL), else write
// at *out, advance it and return the same length. Readers fill the key in
// *key when there is one, else make a key (stored through key when it is not
// NULL), advance *in past what they read and release only a key they made.
#pragma once

#include "core/openssl.hpp"
#include "publickey/ecgost.hpp"

namespace vorna {

// Function codes of library 13 (ASN.1) used by these codecs.
inline constexpr int ASN1_F_ECGOST_CURVE = 237;     // the curve SEQUENCE
inline constexpr int ASN1_F_ECGOST_FIELD_ID = 238;  // the fieldID SEQUENCE
inline constexpr int ASN1_F_ECGOST_POINT = 239;     // a point that cannot be encoded
inline constexpr int ASN1_F_D2I_ECGOSTPARAMS = 240;
inline constexpr int ASN1_F_D2I_ECGOSTPRIVATEKEY = 241;
inline constexpr int ASN1_F_D2I_ECGOSTPUBLICKEY = 242;
inline constexpr int ASN1_F_I2D_ECGOSTPARAMS = 243;
inline constexpr int ASN1_F_I2D_ECGOSTPRIVATEKEY = 244;
inline constexpr int ASN1_F_I2D_ECGOSTPUBLICKEY = 245;
// Reasons of library 13 used here.
inline constexpr int ASN1_R_ECGOST_BN_LIB = 3;
inline constexpr int ASN1_R_ECGOST_NESTED = 4;
inline constexpr int ASN1_R_ECGOST_BAD_TYPE = 106;
inline constexpr int ASN1_R_ECGOST_PARSING = 137;

// The holder {a, b, seed} of a curve SEQUENCE being read.
struct ECGOST_CURVE {
  BIGNUM* a;
  BIGNUM* b;
  ::ASN1_STRING* seed;
};
ECGOST_CURVE* ECGOST_CURVE_new();
void ECGOST_CURVE_free(ECGOST_CURVE* c);

// ---- CryptoPro / TC 26 family ----
int CP_ECGOST_nid2params(ECGOST* key, int nid);
ECGOST* d2i_CP_ECGOSTparams(ECGOST** key, const unsigned char** in, long len);
int i2d_CP_ECGOSTparams(const ECGOST* key, unsigned char** out);
ECGOST* d2i_CP_ECGOSTPublicKey(ECGOST** key, const unsigned char** in, long len);
int i2d_CP_ECGOSTPublicKey(ECGOST* key, unsigned char** out);

// ---- Own family ----
ECGOST* d2i_ECGOSTparams(ECGOST** key, const unsigned char** in, long len);
int i2d_ECGOSTparams(ECGOST* key, unsigned char** out);
int i2d_ECGOSTparams_explicit(ECGOST* key, unsigned char** out);
int i2d_ECGOST_FIELD_ID(const ECGOST* key, unsigned char** out);
int i2d_ECGOST_CURVE(const ECGOST* key, unsigned char** out);
ECGOST* d2i_ECGOSTPublicKey(ECGOST** key, const unsigned char** in, long len);
int i2d_ECGOSTPublicKey(ECGOST* key, unsigned char** out);
ECGOST* d2i_ECGOSTPrivateKey(ECGOST** key, const unsigned char** in, long len);
int i2d_ECGOSTPrivateKey(ECGOST* key, unsigned char** out);
int i2d_ECGOSTPrivateKey_opaque(const ECGOST* key, unsigned char** out);

// The contents of the OCTET STRING a public-key reader kept in pub_octets
// (pub_octets holds the whole element, so that its length travels with it);
// NULL with *len 0 when none is kept.
const unsigned char* ECGOST_pub_octets(const ECGOST* key, long* len);

}  // namespace vorna
