// Error texts: one process-wide table that turns packed codes into library,
// function and reason texts, the loaders that fill it, the renderers and the
// printers that empty a thread's queue as text.
//
// How a library registers its texts
// ---------------------------------
// A library keeps two tables of ERR_STRING_DATA, each ended by a {0, nullptr}
// row. Function rows carry ERR_FUNC(f), reason rows ERR_REASON(r), both
// without the library number (loading ORs the library number into the rows
// themselves, so the arrays must not be const and belong to one library):
//
//   namespace {
//   ERR_STRING_DATA GOSTE_str_functs[] = {
//       {ERR_FUNC(100), "GOSTE_new"},
//       {0, nullptr},
//   };
//   ERR_STRING_DATA GOSTE_str_reasons[] = {
//       {ERR_REASON(100), "bad key length"},
//       {0, nullptr},
//   };
//   }  // namespace
//   void ERR_load_GOSTE_strings() { ERR_load_lib_strings(72, GOSTE_str_functs, GOSTE_str_reasons); }
//
// The loader is declared below; define it (with this exact signature, in
// namespace vorna) in the library's own source file. Until a library defines
// it, a do-nothing default in core/err_str_pending.cpp stands in; delete that
// line when you define yours. ERR_load_crypto_strings runs the loaders in its
// fixed order at start-up; a loader runs once until ERR_free_strings discards
// the texts, after which the next start-up loads them again.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/err.hpp"
#include "core/lhash.hpp"
#include "core/openssl.hpp"

namespace vorna {

struct ERR_STRING_DATA {
  unsigned long error;
  const char* string;
};

constexpr unsigned long ERR_FUNC(int f) { return (static_cast<unsigned long>(f) & 0xFFFUL) << 12; }
constexpr unsigned long ERR_REASON(int r) { return static_cast<unsigned long>(r) & 0xFFFUL; }

// Loads a table ended by a code-0 row under library lib (a row already there
// with the same code is replaced). Creates the text table, and loads the
// library names and shared reasons, at the first call.
void ERR_load_strings(int lib, ERR_STRING_DATA* str);
// A library's loader body: once (until ERR_free_strings), loads the function
// table and then the reason table under lib. Either table may be NULL.
void ERR_load_lib_strings(int lib, ERR_STRING_DATA* functs, ERR_STRING_DATA* reasons);

// Library names, shared reasons and the system library's functions.
void ERR_load_ERR_strings();

// The 31 loaders that ERR_load_crypto_strings runs, in its order.
void ERR_load_ASN1_strings();     // 13
void ERR_load_BN_strings();       // 3
void ERR_load_BUF_strings();      // 7
void ERR_load_BIO_strings();      // 32
void ERR_load_CONF_strings();     // 14
void ERR_load_RSA_strings();      // 4
void ERR_load_DH_strings();       // 5
void ERR_load_DSA_strings();      // 10
void ERR_load_R3410_strings();    // 65
void ERR_load_GOSTS_strings();    // 78
void ERR_load_ECGOST_strings();   // 75
void ERR_load_GOSTE_strings();    // 72
// ERR_load_ERR_strings
void ERR_load_EVP_strings();      // 6
void ERR_load_OBJ_strings();      // 8
void ERR_load_PEM_strings();      // 9
void ERR_load_X509_strings();     // 11
void ERR_load_X509V3_strings();   // 34
void ERR_load_CRYPTO_strings();   // 15
void ERR_load_PKCS7_strings();    // 33
void ERR_load_PKCS12_strings();   // 35
void ERR_load_CA_strings();       // 66
void ERR_load_PSE_strings();      // 74
void ERR_load_RAND_strings();     // 69
void ERR_load_SHAMIR_strings();   // 76
void ERR_load_PKCS11_strings();   // 81
void ERR_load_STRIBOG_strings();  // 88
void ERR_load_HVX_strings();      // 89
void ERR_load_KUZ_strings();      // 90
void ERR_load_MAGMA_strings();    // 92
void ERR_load_GOSTR3413_strings();  // 91
// Loaded by their own modules, not by ERR_load_crypto_strings.
void ERR_load_VORNA_strings();    // 85 (declared in core/startup.hpp too)
void ERR_load_TSP_strings();      // 80

// ERR_load_crypto_strings and ERR_free_strings are declared in core/startup.hpp.

// Look-ups (NULL when there is no text or no table).
const char* ERR_lib_error_string(unsigned long e);
const char* ERR_func_error_string(unsigned long e);
// Falls back to the shared reason (library 0) of the same number.
const char* ERR_reason_error_string(unsigned long e);

// "error:%08lX:<lib>:<func>:<reason>" into buf (256 bytes), or into a
// per-thread buffer when buf is NULL. Returns the buffer.
char* ERR_error_string(unsigned long e, char* buf);

// Empty the calling thread's queue (libcrypto has functions of the same names
// taking the same ::BIO* / FILE*, found by argument lookup: call these as
// vorna::ERR_print_errors...) as lines "%lu:%s:%s:%d:%s\n" (thread id,
// ERR_error_string, file, line, attached text).
void ERR_print_errors(::BIO* bp);
void ERR_print_errors_fp(FILE* fp);  // NULL: standard error
void ERR_print_errors_file(const char* path);

// The whole queue as one malloc'd text (release with free), or NULL; the
// thread's error state is removed afterwards.
char* ERR_get_errors();
char* CADB_get_error_string();

// Library numbers for new libraries, from 64 up.
int ERR_get_next_error_library();
LHASH* ERR_get_string_table();

}  // namespace vorna
