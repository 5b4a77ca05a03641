// Shared services of the handle interface: character-set switches, the hex
// dump, the memory hooks, file erasure, the version text, the self-test and
// the handle records.
#include <cstdlib>
#include <cstring>
#include <string>

#include "appservices/err_text.hpp"
#include "appservices/hvx.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "publickey/selftest_pk.hpp"

#ifndef VORNA_RIGHTS_HOLDER
// This text is pasted between string literals in HVX_GetVersion, so a build that overrides it must
// supply a quoted literal.
#define VORNA_RIGHTS_HOLDER "Tarvane"
#endif

namespace vorna {
namespace {

constexpr char kModule[] = "hvx_lib";

// Both setters pass through this gate, so codes such as 2 or 4 are refused before the name
// character set is touched.
bool encoding_accepted(int code) { return code == 1 || code == 3 || code == 5; }

}  // namespace

int HVX_SetInputEncoding(int code) {
  if (!encoding_accepted(code)) {
    HVX_ERR(HVX_F_SET_INPUT_ENCODING, ERR_R_INVALID_PARAMETER);
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  X509_NAME_set_insymset(code);
  return 1;
}

int HVX_SetOutputEncoding(int code) {
  if (!encoding_accepted(code)) {
    HVX_ERR(HVX_F_SET_OUTPUT_ENCODING, ERR_R_INVALID_PARAMETER);
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  X509_NAME_set_outsymset(code);
  return 1;
}

// The text is built in a memory BIO that lives for this call. Null data is refused here, while
// label and len go to dump_text unchecked.
char* HVX_Dump(const char* label, const unsigned char* data, int len) {
  if (data == nullptr) {
    HVX_ERR(HVX_F_DUMP, ERR_R_PASSED_NULL_PARAMETER);
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  if (b == nullptr) {
    HVX_ERR(HVX_F_DUMP, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  char* ret = dump_text(b, label, data, len);
  ::BIO_free(b);
  return ret;
}

// Goes straight to the C heap and bypasses the hooks installed with HVX_set_mem_functions, so it
// suits blocks that came from malloc.
void HVX_Free(void* p) { std::free(p); }

void HVX_set_mem_functions(CRYPTO_malloc_fn m, CRYPTO_realloc_fn r, CRYPTO_free_fn f) {
  CRYPTO_set_mem_functions(m, r, f);
}
void HVX_get_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_realloc_fn* r, CRYPTO_free_fn* f) {
  CRYPTO_get_mem_functions(m, r, f);
}
void HVX_set_locked_mem_functions(CRYPTO_malloc_fn m, CRYPTO_free_fn f) { CRYPTO_set_locked_mem_functions(m, f); }
void HVX_get_locked_mem_functions(CRYPTO_malloc_fn* m, CRYPTO_free_fn* f) { CRYPTO_get_locked_mem_functions(m, f); }
void HVX_set_memove_functions(CRYPTO_memmove_fn mv, CRYPTO_memcpy_fn cp, CRYPTO_memset_fn st) {
  CRYPTO_set_memove_functions(mv, cp, st);
}

int HVX_FileErase(const char* path) { return CADB_erase_file(path); }

void HVX_TokenSetPasswordCallback(CADB_PASSWD_CB cb) { CADB_set_token_passwd_callback(cb); }

const char* HVX_GetVersion() {
  // Built once, on the first call; the static string owns the text, so callers must not free the
  // returned pointer.
  static const std::string text = std::string(HVXLIB_get_copyright()) + "\nRelease of " + HVXLIB_get_lastupdate() +
                                  "\nCopyright (c) " VORNA_RIGHTS_HOLDER "\n";
  return text.c_str();
}

// The two checks report differently: the tests must return exactly 1, the environment check just
// nonzero. It is skipped when the tests fail.
int HVX_SelfTest() {
  if (HVXLIB_test_all() != 1) return 0;
  return HVXLIB_check_environment() != 0 ? 1 : 0;
}

// The tag lands in the first eight bytes, so a handle struct must begin with its uint64_t tag.
// Everything else starts as zero.
void* hvx_handle_new(size_t size, uint64_t tag) {
  void* p = CRYPTO_malloc(size);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, size);
  std::memcpy(p, &tag, sizeof tag);
  return p;
}

// Wipes and releases the record alone, so whatever its fields point to must be freed first. The
// size must match the one given to hvx_handle_new.
void hvx_handle_free(void* handle, size_t size) {
  if (handle == nullptr) return;
  secure_zero(handle, size);
  CRYPTO_free(handle);
}

}  // namespace vorna
