// The handle-based application interface: start and close, error reporting,
// text and memory settings, the hex dump, the random generator, and the
// shared handle model.
//
// Every handle is a heap record whose first field is a 64-bit type tag; each
// operation checks its handle with HVX_check_type (core/hvxlib.hpp) first.
// Every release wipes the whole record, tag included, before the memory goes
// back, so a released handle fails the next type check as long as its memory
// has not been reused.
//
// Failures are queued under library 89 with the operation's function code and
// the source-module name ("hvx_ciph", "hvx_key", ...) in place of the file; the
// last-error codes meant for the caller are the LAST_ERROR_* of core/err.hpp.
#pragma once

#include <cstdint>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/startup.hpp"

namespace vorna {

struct PSE_CTX;

inline constexpr int ERR_LIB_HVX = 89;

// Type tags.
inline constexpr uint64_t HVX_CIPHER_CTX_TAG = 0x7D3C60B1;
inline constexpr uint64_t HVX_DIGEST_CTX_TAG = 0xD9C1C9F1;
inline constexpr uint64_t HVX_HMAC_CTX_TAG = 0x9F3E0138;
inline constexpr uint64_t HVX_SECRET_KEY_TAG = 0x5A9A6820;
inline constexpr uint64_t HVX_KEYAGREE_CTX_TAG = 0x5E360D13;
inline constexpr uint64_t HVX_KEYDERIVE_CTX_TAG = 0x60D43C82;
inline constexpr uint64_t HVX_PKEY_CTX_TAG = 0x474ED428;
inline constexpr uint64_t HVX_PSE_CTX_TAG = 0x3B790909;
inline constexpr uint64_t HVX_SIGN_CTX_TAG = 0x3AA05360;
inline constexpr uint64_t HVX_KEYWRAP_CTX_TAG = 0x22F1E3B7;

// Function codes of library 89.
enum : int {
  HVX_F_CIPHER_INIT = 100,
  HVX_F_CIPHER_UPDATE = 101,
  HVX_F_CIPHER_FINAL = 102,
  HVX_F_CIPHER_FREE = 107,
  HVX_F_CIPHER_NEW = 108,  // also the cipher's update step
  HVX_F_CIPHER_CTRL = 109,
  HVX_F_CIPHER_GET_MODE = 110,
  HVX_F_CIPHER_GET_KEY_LENGTH = 111,
  HVX_F_CIPHER_GET_BLOCK_LENGTH = 112,
  HVX_F_CIPHER_GET_IV_LENGTH = 113,
  HVX_F_CIPHER_GET_MAC_LENGTH = 114,
  HVX_F_CIPHER_CLONE = 115,
  HVX_F_DIGEST_NEW = 120,
  HVX_F_DIGEST_INIT = 121,
  HVX_F_DIGEST_CTRL = 122,
  HVX_F_DIGEST_UPDATE = 123,
  HVX_F_DIGEST_FINAL = 125,
  HVX_F_DIGEST_FREE = 126,
  HVX_F_DIGEST_GET_BLOCK_LENGTH = 127,
  HVX_F_DIGEST_GET_DIGEST_LENGTH = 128,
  HVX_F_DIGEST_CLONE = 129,
  HVX_F_SECRET_KEY_GENERATE = 140,
  HVX_F_SECRET_KEY_UNMASK = 141,  // reads
  HVX_F_SECRET_KEY_INIT = 142,    // also dup
  HVX_F_SECRET_KEY_FREE = 143,
  HVX_F_SECRET_KEY_COMP = 144,
  HVX_F_SECRET_KEY_AVAILABLE = 145,
  HVX_F_SECRET_KEY_RANDOM_BYTES = 146,
  HVX_F_HMAC_NEW = 240,
  HVX_F_HMAC_INIT = 241,  // also reset
  HVX_F_HMAC_UPDATE = 242,
  HVX_F_HMAC_FINAL = 243,  // also free
  HVX_F_HMAC_GET_BLOCK_LENGTH = 244,
  HVX_F_HMAC_GET_HMAC_LENGTH = 245,
  HVX_F_HMAC_CLONE = 246,
  HVX_F_KEY_DERIVE_NEW = 250,
  HVX_F_KEY_DERIVE = 251,
  HVX_F_KEY_DERIVE_GET_SECRET_KEY = 252,
  HVX_F_KEY_DERIVE_GENERATE_SECRET_KEY = 253,
  HVX_F_KEY_DERIVE_GET_AVAILABLE = 254,
  HVX_F_KEY_DERIVE_GET_IV = 255,
  HVX_F_KEY_DERIVE_FREE = 256,
  HVX_F_P_HASH = 257,
  HVX_F_KDF_TREE = 258,
  HVX_F_IPSEC_KEYMAT = 259,
  HVX_F_KEY_DERIVE_CTRL = 260,
  HVX_F_CHECK_TYPE = 270,
  HVX_F_PSE_FREE = 271,
  HVX_F_DUMP = 272,
  HVX_F_RANDOM_CLOSE = 273,
  HVX_F_SET_INPUT_ENCODING = 274,
  HVX_F_SET_OUTPUT_ENCODING = 275,
};

// Pushes an entry of library 89 with the file's module name (a `kModule`
// constant in scope) and this line.
#define HVX_ERR(func, reason) ::vorna::ERR_put_error(::vorna::ERR_LIB_HVX, (func), (reason), kModule, __LINE__)

// ---- start and close ----
// Starts the library and the companion entropy library once, under lock 18;
// returns the started flag.
int HVX_Init();
// Reinstalls the built-in entropy gathering, closes the companion library and
// the library's start-up; 1.
int HVX_Close();
int HVX_Inited();
// Three lines: product and version, release with build date, rights holder.
const char* HVX_GetVersion();
// 1 when the vector run and then the full run pass.
int HVX_SelfTest();

// ---- errors ----
int HVX_ErrorCheck();
// All queued errors of the thread, oldest first, one "%lu:%s:%s:%d:%s\n" line
// each, or NULL; release with HVX_Free.
char* HVX_ErrorGetString();
void HVX_ErrorClear();
long HVX_GetLastError();
void HVX_SetLastError(long code);
unsigned long HVX_GetLastTokenError();
void HVX_SetLastTokenError(unsigned long code);

// ---- text and memory ----
int HVX_SetInputEncoding(int code);
int HVX_SetOutputEncoding(int code);
// "%li: %s (%i):\n" and the bytes as BIO_dump lays them out; release with HVX_Free.
char* HVX_Dump(const char* label, const unsigned char* data, int len);
void HVX_Free(void* p);
void HVX_set_mem_functions(CRYPTO_malloc_fn m, CRYPTO_realloc_fn r, CRYPTO_free_fn f);
void HVX_get_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_realloc_fn* r, CRYPTO_free_fn* f);
void HVX_set_locked_mem_functions(CRYPTO_malloc_fn m, CRYPTO_free_fn f);
void HVX_get_locked_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_free_fn* f);
void HVX_set_memove_functions(CRYPTO_memmove_fn mv, CRYPTO_memcpy_fn cp, CRYPTO_memset_fn st);
int HVX_FileErase(const char* path);
void HVX_TokenSetPasswordCallback(CADB_PASSWD_CB cb);

// ---- random generator ----
int HVX_RandomInit(PSE_CTX* pse);
int HVX_RandomInited();
int HVX_RandomGetType();
int HVX_RandomBytes(unsigned char* buf, int num);
int HVX_RandomClose();

// ---- handle records ----
// A zeroed handle record from the toolkit's allocator with its tag set, or NULL.
void* hvx_handle_new(size_t size, uint64_t tag);
// Wipes the whole record and releases it.
void hvx_handle_free(void* handle, size_t size);

}  // namespace vorna
