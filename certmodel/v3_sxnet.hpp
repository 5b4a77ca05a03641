// SXNetID (row 20 of the standard set): libcrypto's value and method.
#pragma once

#include "certmodel/x509v3_ext.hpp"

namespace vorna {

extern X509V3_EXT_METHOD v3_sxnet;

}  // namespace vorna
