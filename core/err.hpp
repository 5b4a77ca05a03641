// The per-thread error queue and the last-error codes.
//
// Every failing function pushes (library, function, reason, file, line) with
// ERR_put_error and returns 0, -1 or NULL. Each thread has its own ERR_STATE:
// a ring of 16 slots holding the 15 newest entries, and the last error, last
// application error and last token error codes meant for the library's callers.
#pragma once

#include <cstdint>

#include "core/lhash.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int ERR_NUM_ERRORS = 16;
inline constexpr int ERR_TXT_MALLOCED = 1;
inline constexpr int ERR_TXT_STRING = 2;

struct ERR_STATE {
  uint64_t tid;
  uint64_t err_buffer[ERR_NUM_ERRORS];
  char* err_data[ERR_NUM_ERRORS];
  int err_data_flags[ERR_NUM_ERRORS];
  const char* err_file[ERR_NUM_ERRORS];
  int err_line[ERR_NUM_ERRORS];
  int top;
  int bottom;
  int64_t last_error;
  int64_t last_app_error;
  int token_type;
  uint64_t last_token_error;
};

// Packed code: library << 24 | function << 12 | reason.
constexpr unsigned long ERR_PACK(int lib, int func, int reason) {
  return (static_cast<unsigned long>(lib) & 0xFFUL) << 24 | (static_cast<unsigned long>(func) & 0xFFFUL) << 12 |
         (static_cast<unsigned long>(reason) & 0xFFFUL);
}
constexpr int ERR_GET_LIB(unsigned long e) { return static_cast<int>((e >> 24) & 0xFFUL); }
constexpr int ERR_GET_FUNC(unsigned long e) { return static_cast<int>((e >> 12) & 0xFFFUL); }
constexpr int ERR_GET_REASON(unsigned long e) { return static_cast<int>(e & 0xFFFUL); }

// Shared reasons of every library.
enum : int {
  ERR_R_CHECK_RAM = 10,
  ERR_R_SELF_TEST = 11,
  ERR_R_INTERNAL_ERROR = 12,
  ERR_R_INVALID_PARAMETER = 13,
  ERR_R_ILLEGAL_STATE = 14,
  ERR_R_UNSUPPORTED_OPERATION = 15,
  ERR_R_UNKNOWN_ALGORITHM = 16,
  ERR_R_INVALID_PARAMETER_TYPE = 17,
  ERR_R_INVALID_MAC = 18,
  ERR_R_RAND_NOT_INITIALIZED = 19,
  ERR_R_MALLOC_FAILURE = 33,
  ERR_R_PASSED_NULL_PARAMETER = 35,
};

ERR_STATE* ERR_get_state();
void ERR_put_error(int lib, int func, int reason, const char* file, int line);
void ERR_set_error_data(char* data, int flags);
void ERR_add_error_data(int num, ...);

unsigned long ERR_get_error();
unsigned long ERR_get_error_line(const char** file, int* line);
unsigned long ERR_get_error_line_data(const char** file, int* line, const char** data, int* flags);
unsigned long ERR_peek_error();
unsigned long ERR_peek_error_line(const char** file, int* line);
unsigned long ERR_peek_error_line_data(const char** file, int* line, const char** data, int* flags);

void ERR_clear_error();
void ERR_remove_state(unsigned long pid);
int ERR_check_error(int lib, int func, int reason);

// Last-error codes. Callers (and the Java side) read the numbers, so they never
// change; code and tests use the names.
inline constexpr int64_t LAST_ERROR_NONE = 0;
inline constexpr int64_t LAST_ERROR_BAD_ARGUMENT = 1;        // NULL or wrongly tagged argument, bad value
inline constexpr int64_t LAST_ERROR_FILE_OR_BUFFER = 2;      // (soft) failed file or buffer operation
inline constexpr int64_t LAST_ERROR_BAD_MAC = 3;             // MAC check failed
inline constexpr int64_t LAST_ERROR_NO_RANDOM = 4;           // no random generator runs
inline constexpr int64_t LAST_ERROR_PSE_IO = 5;              // (soft) a PSE read or write failed
inline constexpr int64_t LAST_ERROR_RANDOM_SHORT = 6;        // generator delivered too few bytes
inline constexpr int64_t LAST_ERROR_NOT_VERIFIED = 7;        // signature not verified
inline constexpr int64_t LAST_ERROR_UNKNOWN_ALGORITHM = 9;   // algorithm id unknown or not usable here
inline constexpr int64_t LAST_ERROR_UNKNOWN_MODE = 10;       // cipher mode unknown
inline constexpr int64_t LAST_ERROR_NO_MEMORY = 11;          // out of memory
inline constexpr int64_t LAST_ERROR_INTERNAL = 12;           // internal failure or failed self-test
inline constexpr int64_t LAST_ERROR_UNKNOWN_PARAMSET = 13;   // unknown parameter set or S-box id
inline constexpr int64_t LAST_ERROR_KEY_AGREEMENT = 14;      // (soft) key agreement failed
inline constexpr int64_t LAST_ERROR_VERIFICATION = 15;       // (soft) verification failed
inline constexpr int64_t LAST_ERROR_SIGNING = 16;            // (soft) signing failed
inline constexpr int64_t LAST_ERROR_DOMAIN_MISMATCH = 19;    // keys with different domain parameters
inline constexpr int64_t LAST_ERROR_BAD_ENCODING = 20;       // key encoding unknown, DER unreadable
inline constexpr int64_t LAST_ERROR_CANCELLED = 22;          // the user stopped at a prompt
inline constexpr int64_t LAST_ERROR_FILE_READ = 23;          // a file cannot be opened or read
inline constexpr int64_t LAST_ERROR_FILE_WRITE = 24;         // a file cannot be opened or written
inline constexpr int64_t LAST_ERROR_NO_SOURCE_FILE = 25;     // (soft) a copy source does not exist
inline constexpr int64_t LAST_ERROR_NO_KEY_ENTRY = 52;       // no private-key entry of that name
inline constexpr int64_t LAST_ERROR_NO_CERT_ENTRY = 53;      // no certificate entry of that name
inline constexpr int64_t LAST_ERROR_BUFFER_TOO_SHORT = 90;   // output buffer too short; length needed set
inline constexpr int64_t LAST_ERROR_BAD_STATE = 91;          // operation not allowed in the handle's state

void ERR_set_last_error(int64_t code);
void ERR_set_last_error_soft(int64_t code);
int64_t ERR_get_last_error();
void ERR_set_last_app_error(int64_t code);
int64_t ERR_get_last_app_error();
void ERR_set_last_token_error(uint64_t code, int token_type);
void ERR_set_last_token_error_soft(uint64_t code, int token_type);
uint64_t ERR_get_last_token_error();
int ERR_get_last_error_token_type();

void CADB_clear_error();
int CADB_have_error();

LHASH* ERR_get_err_state_table();
void ERR_mem_stats(::BIO* b);

// The shutdown's release of the error states (ERR_free_strings): the calling
// thread's state, and the table once no thread has a state in it; every other
// thread releases its own state when it ends.
void err_free_state_table();

}  // namespace vorna

// Pushes an entry with this source file and line.
#define VORNA_ERR(lib, func, reason) ::vorna::ERR_put_error((lib), (func), (reason), __FILE__, __LINE__)
