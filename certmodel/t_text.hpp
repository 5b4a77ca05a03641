// Text, compact and DER forms of names, times, integers and algorithm
// identifiers into a caller's buffer or a new BUFFER, and the public-key,
// signature and extension blocks of a certificate view.
#pragma once

#include "certmodel/cert_split.hpp"
#include "certmodel/x509_name.hpp"
#include "core/buffer.hpp"
#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int CADB_F_X2TEXT = 105;
inline constexpr int CADB_F_ASN1_INTEGER_PRINT_EX = 360;
inline constexpr int CADB_F_ASN1_TIME_PRINT_EX = 361;
inline constexpr int CADB_F_X509_ALGOR_PRINT_EX = 362;

// Caller-buffer printers: with buf NULL the size is stored in *len and 1
// returned; with *len below the size the size is stored and 0 returned; else
// the bytes are copied (no NUL), *len set and 1 returned. A missing object or
// length, or another format, fails with (66, function, 12).
// format 0 minimal magnitude bytes (zero fails), 1 upper-case hex, 2 DER,
// 3 lower-case hex pairs joined by ":".
int ASN1_INTEGER_print_ex(const ::ASN1_INTEGER* a, unsigned char* buf, int* len, int format);
// format 0 the calendar text (empty fails), 1 a struct tm in UTC, 2 DER.
int ASN1_TIME_print_ex(const ::ASN1_TIME* t, unsigned char* buf, int* len, int format);
// format 0 the printed form, 1 the one-line form, 2 DER (function 105).
int X509_NAME_print_ex(X509_NAME* name, unsigned char* buf, int* len, int format);
// format 0 the dotted OID, 1 the long name or "Unknown", 2 DER.
int X509_ALGOR_print_ex(const X509_ALGOR* a, unsigned char* buf, int* len, int format);

// What print wrote on a memory stream; NULL with (66, 105, 66) when the
// stream cannot be made or print returns 0.
BUFFER* x2text(void* obj, int (*print)(::BIO*, void*));
// format 1: the one-line form (at most 2048 bytes); else the printed form.
BUFFER* X509_NAME_buffer_print_ex(X509_NAME* name, int format);
BUFFER* X509_NAME_buffer_print(X509_NAME* name);
// Lower-case hex pairs joined by ":", "-" before a negative value's bytes.
BUFFER* ASN1_INTEGER_buffer_print(const ::ASN1_INTEGER* a);

// The key part of the public-key block (heading at 4 spaces, key at 8); 1,
// 0 without a stream.
int print_public_key(::BIO* bp, EVP_PKEY* key);
// The blocks of the view's certificate; NULL (nothing queued) when a write
// fails or the view has no certificate. The extensions block is empty
// without extensions.
BUFFER* CERT_print_public_key(const CERT* cert);
BUFFER* CERT_print_signature(const CERT* cert);
BUFFER* CERT_print_extensions(const CERT* cert);

}  // namespace vorna
