// The key usage of a certificate as a word: bit value 1 << n for bit n of
// the keyUsage BIT STRING (1 digitalSignature, 4 keyEncipherment, 16
// keyAgreement, ...); 0xFFFFFFFF when the certificate has no keyUsage
// extension; 0 for a NULL certificate or one whose extensions cannot be read.
#pragma once

#include "certmodel/x509.hpp"

namespace vorna {

unsigned long X509_get_key_usage(X509* cert);

}  // namespace vorna
