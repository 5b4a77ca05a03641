// Error library 66, "CADB routines": the codes that the key store reports
// with here. The texts are loaded by ERR_load_CA_strings.
#pragma once

namespace vorna {

inline constexpr int ERR_LIB_CADB = 66;

enum : int {
  CADB_F_PSE31_GENERATE = 230,
  CADB_F_PSE31_OPEN = 231,
  CADB_F_PSE31_FINGER_PRINT = 330,
};

}  // namespace vorna
