// The parameter printers of the certificate model's key dumps, declared here
// until their module lands.
#pragma once

#include "core/openssl.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

int DSAparams_print(::BIO* bp, const ::DSA* x);
int R3410params_print(::BIO* bp, const GOSTS* x);
int ECGOSTparams_print(::BIO* bp, const ECGOST* x);

}  // namespace vorna
