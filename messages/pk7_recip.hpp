// Recipients of enveloped and signed-and-enveloped messages: the set-up of a
// recipient entry from its certificate (the form by key type) and adding it
// to a message. Errors go to library 33: function 117 for the set-up, 102
// for adding.
//
// libcrypto has functions of these names: call them as
// vorna::PKCS7_add_recipient etc. where libcrypto's header is in sight.
#pragma once

#include "messages/p7_asn1.hpp"

namespace vorna {

// Flag bit of PKCS7::flags: each recipient of an enveloped message gets a
// fresh 64-byte random UKM.
inline constexpr uint64_t PKCS7_FLAG_RANDOM_UKM = 0x100;

// By the certificate's key type: 181 version 3 with key-encryption algorithm
// 197, 116 version 3 with 185 (no parameters; the wrap is nested later); 6,
// 271, 388, 389 version 0 with a copy of the certificate's public-key
// algorithm; another type (33, 117, 16). The issuer and serial are copied
// and the certificate kept with a reference (lock 3). 1 or 0.
int PKCS7_RECIP_INFO_set(PKCS7_RECIP_INFO* ri, X509* x509);
// Appends the recipient (taken over on success) to an enveloped message
// (under flag 0x100 its UKM first becomes 64 random bytes) or a
// signed-and-enveloped one; another type (33, 102, 113). 1 or 0.
int PKCS7_add_recipient_info(PKCS7* p7, PKCS7_RECIP_INFO* ri);
// A new recipient of the kind (1 or 2 kept, anything else 0) set up for
// x509 and added (owned by p7), or NULL.
PKCS7_RECIP_INFO* PKCS7_add_recipient_ex(PKCS7* p7, X509* x509, int kind);
PKCS7_RECIP_INFO* PKCS7_add_recipient(PKCS7* p7, X509* x509);
// Signed-and-enveloped data only: the issuer and serial of the i-th
// recipient, else NULL.
PKCS7_ISSUER_AND_SERIAL* PKCS7_get_issuer_and_serial(PKCS7* p7, int i);

}  // namespace vorna
