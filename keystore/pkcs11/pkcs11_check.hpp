// Consistency checks of a token key against software: the token's VKO
// against the same agreement computed from a software key, and the token's
// unwrap of a content key wrapped for it in software.
//
// Both use the fixed UKM 01 02 03 04 05 06 07 08 (a little-endian number);
// the wrap check wraps the fixed content key 00 01 02 ... 1F. The KEK is the
// VKO point hashed with GOST R 34.11-94 for GOST R 34.10-2001 keys and with
// GOST R 34.11-2012 256-bit for 2012 keys (CP_ECGOST_VKO), wrapped with the
// CryptoPro key diversification under the CryptoPro A S-box. The checks print
// one line saying whether the values agree, never the values.
#pragma once

#include "publickey/evp.hpp"

namespace vorna {

inline constexpr unsigned char PKCS11_CHECK_UKM[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// token: a key with a token table; soft: a software key of the same kind
// with its private value. 1 when the token and the software agree.
int pkcs11_kek_check(EVP_PKEY* token, EVP_PKEY* soft);
// 1 when the token's unwrap slot takes the key transport made in software
// and returns a key.
int pkcs11_wrap_key_check(EVP_PKEY* token, EVP_PKEY* soft);

}  // namespace vorna
