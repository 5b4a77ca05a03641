// Text dumps of public keys and domain parameters: RSA, DSA, DH, GOST R
// 34.10-94 (plain and CryptoPro) and the GOST elliptic-curve keys, each with
// a fixed layout of labelled numbers (15 bytes a line), and their FILE forms.
//
// libcrypto has printers of several of these names over the same key types;
// argument-dependent lookup finds both, so call these as vorna::RSA_print etc.
#pragma once

#include <cstdio>

#include "core/bio.hpp"
#include "core/bn.hpp"
#include "core/openssl.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"

namespace vorna {

// Reasons the printers report.
inline constexpr int PRINT_R_BUF_LIB = 7;
inline constexpr int PRINT_R_ASN1_LIB = 13;
inline constexpr int PRINT_R_BIO_LIB = 32;

// Printers: 1, or 0 when a write fails or memory is short. indent is the
// count of spaces before every line a key printer starts.
int RSA_print(::BIO* bp, const ::RSA* x, int indent);
int DSA_print(::BIO* bp, const ::DSA* x, int indent);
int R3410_print(::BIO* bp, const GOSTS* x, int indent);
int CP_R3410_print(::BIO* bp, const GOSTS* x, int indent);
int ECGOST_print(::BIO* bp, const ECGOST* x, int indent);
int CP_ECGOST_print(::BIO* bp, const ECGOST* x, int indent);

int DSAparams_print(::BIO* bp, const ::DSA* x);
int DHparams_print(::BIO* bp, const ::DH* x);
int R3410params_print(::BIO* bp, const GOSTS* x);
int ECGOSTparams_print(::BIO* bp, const ECGOST* x);

// The same through a FILE (not closed); a stream that cannot be made gives
// reason 7 "BUF lib" under the printer's library.
int RSA_print_fp(FILE* fp, const ::RSA* x, int indent);
int DSA_print_fp(FILE* fp, const ::DSA* x, int indent);
int R3410_print_fp(FILE* fp, const GOSTS* x, int indent);
int ECGOST_print_fp(FILE* fp, const ECGOST* x, int indent);
int DSAparams_print_fp(FILE* fp, const ::DSA* x);
int DHparams_print_fp(FILE* fp, const ::DH* x);
int R3410params_print_fp(FILE* fp, const GOSTS* x);
int ECGOSTparams_print_fp(FILE* fp, const ECGOST* x);

// Building blocks shared with the certificate dumps.
// indent spaces, label, " (Negative)", the bit count, then the magnitude
// (with a 00 byte before a first byte of 0x80 or more) 15 bytes a line at
// indent + 4; NULL prints nothing. 1 or 0.
int print_number(::BIO* bp, const char* label, const BIGNUM* num, int indent);
int print_number(::BIO* bp, const char* label, const ::BIGNUM* num, int indent);
// The same layout for raw bytes without the bit count and the 00 byte.
int print_octets(::BIO* bp, const char* label, const unsigned char* p, int n, int indent);
// n spaces; 1 or 0.
int write_spaces(::BIO* bp, int n);
// The whole text; 1 when it was written (an empty text writes nothing).
int write_text(::BIO* bp, const char* s);
// printf into the stream; 1 or 0.
int write_fmt(::BIO* bp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Runs print on a file stream over fp; reports (lib, func, 7) when the stream
// cannot be made.
template <class F>
int print_to_file(FILE* fp, int lib, int func, F print);
int file_stream_failed(int lib, int func);

template <class F>
int print_to_file(FILE* fp, int lib, int func, F print) {
  ::BIO* b = fp != nullptr ? ::BIO_new_fp(fp, BIO_NOCLOSE) : nullptr;
  if (b == nullptr) return file_stream_failed(lib, func);
  const int r = print(b);
  ::BIO_free(b);
  return r;
}

}  // namespace vorna
