// Domain parameters on their own: DSA, GOST R 34.10-94 and elliptic-curve
// GOST parameters as an EVP_PKEY that holds only them, read from DER or PEM,
// taken from a key or a certificate, built from the defaults or generated,
// and encoded again. Beside them, the GOST R 34.10-94 signing key of the
// older PSE layout as an EVP_PKEY or a key record.
//
// Errors go under library 66 "CADB": 102 for an encoding mode, 103 for a
// type, 12 for a missing record, 33 for memory.
#pragma once

#include "certmodel/cert_split.hpp"
#include "keystore/pkey.hpp"
#include "keystore/pse_record.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

struct PKEY_PARAMS {
  int type;       // 116, 177 or 181
  int bits;       // size of p, or of the curve's field prime
  EVP_PKEY* key;  // the parameters only; owned
};

// Encoding modes of the readers.
inline constexpr int PKEY_PARAMS_MODE_ANY = 0;  // DER, then PEM
inline constexpr int PKEY_PARAMS_MODE_DER = 1;
inline constexpr int PKEY_PARAMS_MODE_PEM = 2;
// Formats of PKEY_PARAMS_get beside PEM (2); any other value: DER.
inline constexpr int PKEY_PARAMS_FORMAT_TEXT = 5;

PKEY_PARAMS* PKEY_PARAMS_new();
void PKEY_PARAMS_clean(PKEY_PARAMS* params);
void PKEY_PARAMS_free(PKEY_PARAMS* params);

// type 0 tries 177, 181 and 116 in that order; flags is not used.
PKEY_PARAMS* PKEY_PARAMS_read_buffer(int type, int mode, const unsigned char* data, int len, int flags);
PKEY_PARAMS* PKEY_PARAMS_read(const unsigned char* data, int len);
PKEY_PARAMS* R3410_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int flags);
PKEY_PARAMS* ECGOST_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int flags);
PKEY_PARAMS* DSA_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int flags);
// The bare parameter object from a stream: mode 1 DER, 2 PEM.
GOSTS* R3410_PARAMS_read_bio(int mode, ::BIO* bp);
ECGOST* ECGOST_PARAMS_read_bio(int mode, ::BIO* bp);
::DSA* DSA_PARAMS_read_bio(int mode, ::BIO* bp);

// The parameters as PEM (2), text (5) or DER (any other format); the curve
// of elliptic-curve GOST parameters is written out explicitly.
BUFFER* PKEY_PARAMS_get(PKEY_PARAMS* params, int format);

// 116: the built-in DSA parameters; 181: the default curve, written
// explicitly.
PKEY_PARAMS* PKEY_PARAMS_default(int type);
// Only 116: new DSA parameters of that many bits.
PKEY_PARAMS* PKEY_PARAMS_generate(int type, int bits, PKEY_GEN_CB cb);
PKEY_PARAMS* PKEY_PARAMS_from_PKEY(PKEY* pkey);
PKEY_PARAMS* PKEY_PARAMS_from_CERT(CERT* cert);

// Records with the type and bits of a key object but no EVP_PKEY.
PKEY_PARAMS* R3410_split(GOSTS* key);
PKEY_PARAMS* ECGOST_split(ECGOST* key);
PKEY_PARAMS* DSA_split(::DSA* key);

// ---- the signing key of the older PSE layout ----
// The built-in GOST R 34.10-94 parameters as a key of type 177.
EVP_PKEY* GOSTS_GetParameters();
// The key of the 42-byte record (read from the PSE when bytes is NULL);
// type 177, read form 5.
EVP_PKEY* GOSTS_GetPrivateKey(PSE* pse, const unsigned char* bytes);
PKEY* GOSTS_get_pkey(PSE* pse);
// Opens the older PSE at the path (sealed_kek as HVXLIB_init_ex takes it),
// builds the record from the bytes (or the PSE's file) and binds the key to
// the PSE.
PKEY* GOSTS_get_pkey_ex(const char* path, const unsigned char* sealed_kek, const unsigned char* bytes);

// Release slots of the parameter objects.
void _GOSTS_free(void* key);
void _ECGOST_free(void* key);

}  // namespace vorna
