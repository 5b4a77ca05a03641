// GOST R 34.10-94 signatures: verification in the raw, CryptoPro and DER
// forms, the refusing signer and key-pair generation, the sign-setup values
// of a key, and the codecs of a signature value (r, s).
//
// Forms (the type argument of GOSTS_verify): 0 raw, r then s, each half the
// length; 274 CryptoPro, s then r, 64 or 128 bytes; any other value DER,
// SEQUENCE { INTEGER r, INTEGER s }.
#pragma once

#include "publickey/ecgost.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

// Further function codes of library 78.
enum : int {
  GOSTS_F_GOSTS_GENERATE_PUBLIC_KEY = 121,
  GOSTS_F_GOSTS_SIGN_NEW = 122,
  GOSTS_F_GOSTS_SIGN_INIT = 123,
  GOSTS_F_GOSTS_SIGN_FINAL = 125,
  GOSTS_F_GOSTS_VERIFY_INIT = 126,
  GOSTS_F_GOSTS_VERIFY_FINAL = 128,
  GOSTS_F_GOSTS_SIGN_DIGEST = 129,
  GOSTS_F_GOSTS_VERIFY_DIGEST = 130,
  GOSTS_F_GOSTS_DH_NEW = 131,
  GOSTS_F_GOSTS_DH_GENERATE_KEY = 132,
  GOSTS_F_GOSTS_DH_COMPUTE_KEY = 133,
  GOSTS_F_GOSTS_EG_GENERATE_KEY = 134,
  GOSTS_F_GOSTS_EG_COMPUTE_KEY = 135,
  GOSTS_F_GOSTS_DH_GET_SECRET_KEY = 141,
};
// Shared reasons used by library 78: 3 "BN lib", 78 "GOSTS lib"; library 65
// reads a malformed signature with reason 4.
inline constexpr int GOSTS_R_BN_LIB = 3;
inline constexpr int GOSTS_R_GOSTS_LIB = 78;
inline constexpr int R3410_R_BAD_ENCODING = 4;

// The CryptoPro signature form code.
inline constexpr int GOSTS_FORM_CRYPTOPRO = 274;

int GOSTS_key_pair_generation();
int GOSTS_test();
// Prepares k, r = (a^k mod p) mod q and x*r in the key; k and x*r are held
// masked. k bytes: the first min(len, 32) read big-endian; NULL: uniform.
int GOSTS_sign_setup(GOSTS* key, const unsigned char* kbytes, int len);

// DER: the output pointer is not advanced; the input pointer is.
int i2d_R3410_SIG(const R3410_SIG* sig, unsigned char** out);
R3410_SIG* d2i_R3410_SIG(R3410_SIG** sig, const unsigned char** in, long len);
// Raw form r then s, n bytes each; neither pointer is advanced.
int i2d_GOSTS_SIG_TLS(const R3410_SIG* sig, unsigned char** out, int n);
R3410_SIG* d2i_GOSTS_SIG_TLS(R3410_SIG** sig, const unsigned char** in, long len);

// Self-test hooks of the self-test module (publickey/selftest_gosts.cpp).
int GOSTS_verify_check();
int GOSTS_sign_check();
int GOSTS_DH_check();

}  // namespace vorna
