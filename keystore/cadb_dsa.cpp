/*
 * Serves the default DSA domain parameters from static tables; the compile-time check ties each
 * table's size to the length constant callers rely on.
 */
#include "keystore/cadb_dsa.hpp"

namespace vorna {
namespace {

#include "keystore/cadb_dsa.inc"

static_assert(sizeof dsa_p == DSA_P_PARAMETER_SIZE && sizeof dsa_q == DSA_Q_PARAMETER_SIZE &&
              sizeof dsa_g == DSA_G_PARAMETER_SIZE);

}  // namespace

const unsigned char* DSA_get_p_parameter() { return dsa_p; }
const unsigned char* DSA_get_q_parameter() { return dsa_q; }
const unsigned char* DSA_get_g_parameter() { return dsa_g; }

}  // namespace vorna
