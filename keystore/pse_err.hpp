// Function and reason codes of error library 74, "PSE routines", beyond the
// ones the record and the seal declare. Codes 141 to 143 (masking) have no
// texts and print as numbers.
#pragma once

#include "keystore/opaque.hpp"
#include "keystore/pse_rand.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/mask_key.hpp"

namespace vorna {

enum : int {
  PSE_F_PSE_ENTRY_NEW = 100,
  PSE_F_PSE_ENTRY_SET = 101,
  PSE_F_PSE_INIT = 103,
  PSE_F_PSE_INVERT32 = 106,
  PSE_F_PSE_KEY32_GENERATE = 107,
  PSE_F_PSE_GENERATE_MKEY = 110,
  PSE_F_PSE_LOAD_MKEY = 111,
  PSE_F_PSE_GENERATE_KEK = 112,
  PSE_F_PSE_LOAD_KEK = 113,
  PSE_F_PSE_RAND_DEVICE = 116,
  PSE_F_PSE_READ_SBOX = 117,
  PSE_F_PSE_SAVE_MKEY = 118,
  PSE_F_PSE_FINGER_PRINT = 119,
  PSE_F_PSE_CHECK_NUM_INFO = 120,
  PSE_F_PSE_GENERATE_SEC_SGN = 121,
  PSE_F_PSE30_NEW = 122,
  PSE_F_PSE30_RAND_INIT = 123,
  PSE_F_PSE30_GENERATE = 124,
  PSE_F_PSE30_READ = 125,
  PSE_F_PSE30_GENERATE_SEC_SGN = 126,
  PSE_F_HVXLIB_INIT = 127,
  PSE_F_PSE_READ_SEC_SGN_OLD = 128,
};

enum : int {
  PSE_R_READ_FILE_ERROR = 101,
  PSE_R_WRITE_FILE_ERROR = 102,
  PSE_R_INVALID_OBJECT_FORMAT = 103,
  PSE_R_SERIES_MISMATCH = 104,
  PSE_R_SIGNATURE_FAILURE = 105,
  PSE_R_PEER_PUBLIC_KEY_NOT_FOUND = 106,
};

}  // namespace vorna
