// The built-in DSA domain parameters, the default of DSA keys: a fixed
// 1024-bit group with a 160-bit prime subgroup, each value big-endian.
#pragma once

namespace vorna {

inline constexpr int DSA_P_PARAMETER_SIZE = 128;
inline constexpr int DSA_Q_PARAMETER_SIZE = 20;
inline constexpr int DSA_G_PARAMETER_SIZE = 128;

const unsigned char* DSA_get_p_parameter();
const unsigned char* DSA_get_q_parameter();
const unsigned char* DSA_get_g_parameter();

}  // namespace vorna
