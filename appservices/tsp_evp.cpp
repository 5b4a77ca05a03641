// Start and close, character sets, the version text, error reporting, the
// hex dump, memory release, the default output formats and the random
// generator of the time-stamp interface.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "appservices/tsp_evp.hpp"
#include "appservices/err_text.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/lock.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"
#include "keystore/pse_rand31.hpp"

#ifndef VORNA_RIGHTS_HOLDER
#define VORNA_RIGHTS_HOLDER "Tarvane"
#endif

namespace vorna {
namespace {

// These four values are independent and guard no other data, so relaxed ordering is enough: a
// reader needs a whole value, not an order relative to other memory.
std::atomic<int> name_format{0};
std::atomic<int> bignum_format{0};
std::atomic<int> date_format{0};
std::atomic<int> algorithm_format{0};

// The cast folds both bounds into one comparison, because a negative code becomes a huge unsigned
// value. With top 2, a format of 2 comes back as 2, while 3 and -5 (4294967291 once cast) both
// give -1.
int in_range(int format, unsigned top) { return static_cast<unsigned>(format) <= top ? format : -1; }

int charset_code(int code) { return code >= SYMSET_CP1251 && code <= SYMSET_UCS2BE ? code : SYMSET_UTF8; }

// Whether the PSE generator runs, without the last error the probe sets.
bool rand_running() {
  // Must be read before the probe; otherwise merely asking whether the generator runs would
  // replace an error the caller has yet to fetch.
  const int64_t saved = ERR_get_last_error();
  const bool r = PSE31_rand_inited() != 0;
  ERR_set_last_error(saved);
  return r;
}

}  // namespace

// ---- start, close, character sets, version ----

void TSP_Init() {
  // The complement sets every bit of the 32-bit mask except the hardware random one, so a start-up
  // flag added later is switched on here as well.
  _CADB_init(~static_cast<uint32_t>(CADB_INIT_HWRAND));
  ERR_load_TSP_strings();
}

int TSP_Close() { return CADB_close(); }

void TSP_SetInputEncoding(int code) { X509_NAME_set_insymset(charset_code(code)); }
void TSP_SetOutputEncoding(int code) { X509_NAME_set_outsymset(charset_code(code)); }

const char* TSP_GetVersion() {
  // The adjacent literals join at compile time into one static string, so the caller must not free
  // it. The date and time change only when this source file is recompiled.
  return "Tidemark 2.1.0.1\n"
         "Release: " __DATE__ " " __TIME__ "\n"
         "Copyright (c) " VORNA_RIGHTS_HOLDER ". All rights reserved.\n";
}

// ---- errors and memory ----

void TSP_SetLastError(long code) { ERR_set_last_error(code); }
long TSP_GetLastError() { return static_cast<long>(ERR_get_last_error()); }
void TSP_ClearError() { ERR_remove_state(0); }
int TSP_HaveError() { return CADB_have_error(); }

int TSP_GetErrorString(char* buf, int* len) {
  // Only len is required here. A null buf passes through, since that is how a caller asks for the
  // needed length.
  if (len == nullptr) return 0;
  return deliver_error_text(buf, len);
}

char* TSP_Dump(const char* title, const unsigned char* data, int len) {
  if (data == nullptr) return nullptr;
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  if (b == nullptr) return nullptr;
  // The text has to outlive the memory BIO, which is only scratch space and is freed before the
  // return.
  char* ret = dump_text(b, title, data, len);
  ::BIO_free(b);
  return ret;
}

void TSP_ClearFree(void* ptr, int len) {
  if (ptr == nullptr) return;
  // Wiping has to come before the free. A zero or negative len skips the wipe but still releases
  // the block; without the test, -1 would turn into an enormous size_t.
  if (len > 0) secure_zero(ptr, static_cast<size_t>(len));
  std::free(ptr);
}

// The block must come from the malloc family, not from new.
void TSP_Free(void* ptr) { std::free(ptr); }

// ---- default output formats ----

void TSP_set_default_x509_name_format(int f) { name_format.store(f, std::memory_order_relaxed); }
int TSP_get_default_x509_name_format() { return name_format.load(std::memory_order_relaxed); }
void TSP_set_default_bignum_format(int f) { bignum_format.store(f, std::memory_order_relaxed); }
int TSP_get_default_bignum_format() { return bignum_format.load(std::memory_order_relaxed); }
void TSP_set_default_date_format(int f) { date_format.store(f, std::memory_order_relaxed); }
int TSP_get_default_date_format() { return date_format.load(std::memory_order_relaxed); }
void TSP_set_default_algorithm_format(int f) { algorithm_format.store(f, std::memory_order_relaxed); }
int TSP_get_default_algorithm_format() { return algorithm_format.load(std::memory_order_relaxed); }

// Both spellings share one store, so a value set through either is seen through the other.
void TSP_SetDefaultX509NameFormat(int f) { TSP_set_default_x509_name_format(f); }
int TSP_GetDefaultX509NameFormat() { return TSP_get_default_x509_name_format(); }
void TSP_SetDefaultBigNumFormat(int f) { TSP_set_default_bignum_format(f); }
int TSP_GetDefaultBigNumFormat() { return TSP_get_default_bignum_format(); }
void TSP_SetDefaultDateFormat(int f) { TSP_set_default_date_format(f); }
int TSP_GetDefaultDateFormat() { return TSP_get_default_date_format(); }
void TSP_SetDefaultAlgorithmFormat(int f) { TSP_set_default_algorithm_format(f); }
int TSP_GetDefaultAlgorithmFormat() { return TSP_get_default_algorithm_format(); }

// The second argument is the highest valid code. Big numbers have one format more, so 3 passes
// there but gives -1 for names, dates and algorithms.
int TSP_fix_x509_name_format(int f) { return in_range(f, 2); }
int TSP_fix_bignum_format(int f) { return in_range(f, 3); }
int TSP_fix_date_format(int f) { return in_range(f, 2); }
int TSP_fix_algorithm_format(int f) { return in_range(f, 2); }

// ---- random generator ----

int TSP_RandType() { return PSE31_rand_type(); }

int TSP_RandInited() { return rand_running() ? PSE31_rand_type() : 0; }

int TSP_RandInit(PSE_CTX* pse) {
  // Tested before pse, so a null context still succeeds once a generator with a type is running,
  // and a given context is then not read. A running generator of type 0 falls through to the read.
  if (rand_running() && PSE31_rand_type() != 0) return 1;
  if (pse == nullptr) return 0;
  return PSE_CTX_read(pse);
}

}  // namespace vorna
