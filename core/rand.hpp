// The process-wide random-number service: one generator method installed for
// the whole process, random bytes drawn from it (optionally only from
// 2,500-byte blocks that passed the FIPS 140-2 tests), and its error texts
// (library 69). All state is guarded by lock 17 "rand".
#pragma once

#include <cstdint>

#include "core/openssl.hpp"

namespace vorna {

// A generator method. Any function slot may be empty.
struct RAND_METHOD {
  int (*seed)(void* buf, int num);      // feeds seed material; 0 is failure
  int (*bytes)(unsigned char* buf, int num);  // writes up to num bytes, returns how many
  int (*cleanup)();                     // releases the state; 0 refuses the uninstall
  int (*init)(void* arg1, void* arg2);  // brings the generator up
  int (*read_file)(void* arg1, void* arg2);
  int (*store_file)(void* arg);
  int (*info)(void* arg);
  int (*is_pseudo)();  // nonzero: never counts as a generator for keys
  unsigned long flags;  // RAND_FLAG_CHECK_FAILED: RAND_bytes refuses the method
};

inline constexpr unsigned long RAND_FLAG_CHECK_FAILED = 1;

// Error library of the service and its function and reason codes; several
// generators report under library 74 with these function codes.
inline constexpr int RAND_ERRLIB = 69;
inline constexpr int RAND_PSE_ERRLIB = 74;
enum : int {
  RAND_F_RAND_CLEANUP = 100,
  RAND_F_RAND_BYTES = 101,
  RAND_F_RAND_SEED = 102,
  RAND_F_RAND_INIT = 103,
  RAND_F_RAND_LOAD_FILE = 104,
  RAND_F_RAND_WRITE_FILE = 105,
  RAND_F_RAND_INFO = 106,
  RAND_F_GRAND_RAND_INIT = 107,
  RAND_F_GRAND_RAND_BYTES = 108,
  RAND_F_GRAND_PRF = 109,
  RAND_F_GRAND_GAMMA_RAND_SEED = 110,
  RAND_F_GRAND_GAMMA_RAND_INIT = 111,
  RAND_F_CRYPTON_RAND_BYTES = 112,
  RAND_F_CRYPTON_RAND_INIT = 113,
  RAND_F_CRYPTON_RAND_INFO = 114,
  RAND_F_ACCORD_RAND_BYTES = 115,
  RAND_F_ACCORD_RAND_INIT = 116,
  RAND_F_ACCORD_RAND_INFO = 117,
  RAND_F_SABLE_RAND_BYTES = 118,
  RAND_F_SABLE_RAND_INIT = 119,
  RAND_F_SABLE_RAND_INFO = 120,
  RAND_F_RAND_OPERATIONAL_CHECK = 121,
};
enum : int {
  RAND_R_METHOD_NOT_SET = 100,
  RAND_R_FIFO_REQUIRED = 101,
  RAND_R_OPERATIONAL_CHECK_FAILED = 102,
  RAND_R_SYS_LIB = 2,   // shared reason "system lib"
  RAND_R_RAND_LIB = 69,  // shared reason "RAND lib"
  RAND_R_PSE_LIB = 74,   // shared reason "PSE lib"
};

// Size of a statistically tested block.
inline constexpr int RAND_TEST_BLOCK_SIZE = 2500;

int RAND_set_rand_method(const RAND_METHOD* meth);
const RAND_METHOD* RAND_get_rand_method();
int RAND_cleanup();
int RAND_seed(void* buf, int num);
int RAND_init(void* arg1, void* arg2);
// Writes num random bytes; returns num on success, otherwise the number of
// bytes actually delivered (possibly 0).
int RAND_bytes(unsigned char* buf, int num);
int RAND_is_pseudo();
int RAND_read_file(void* arg1, void* arg2);
int RAND_store_file(void* arg);
int RAND_info(void* arg);
void RAND_set_stat_tests(int on);
int RAND_get_stat_tests();
int RAND_operational_check();
// Loads the texts of library 69 (run by the start-up's error-text loading).
void ERR_load_RAND_strings();

// The one way library code draws random bytes: true only when all num bytes
// were delivered (a short delivery is a failure, never a partial key).
bool rand_fill(void* buf, int num);

}  // namespace vorna
