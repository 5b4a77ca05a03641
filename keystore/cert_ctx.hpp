// The certificate context: one certificate named by its bytes or by a
// location (a file, or a token object for token paths), the parsed view once
// read, and the accessors that the natives and the handle layers use.
//
// Every operation fails with (66, function, 12) for a NULL context. Texts are
// NUL-terminated malloc blocks the caller releases with free(). The _ex
// accessors follow the caller-buffer protocol: with buf NULL the size goes to
// *len and 1 is returned; with *len below the size the size goes to *len and
// 0 is returned; else the bytes are copied (no NUL) and *len set.
#pragma once

#include "certmodel/cert_split.hpp"
#include "core/buffer.hpp"

namespace vorna {

inline constexpr int CADB_F_CERT_CTX_NEW = 337;
inline constexpr int CADB_F_CERT_READ = 344;
inline constexpr int CADB_F_COPY_OUT = 348;
inline constexpr int CADB_F_CERT_CTX_READ = 370;
inline constexpr int CADB_F_CERTIFICATE_WRITE = 371;
inline constexpr int CADB_F_CERT_CTX_WRITE = 372;
inline constexpr int CADB_F_CERT_CTX_SET_CATEGORY = 373;

struct CERT_CTX;

// An empty slot succeeds without doing anything.
struct CERT_CTX_METHOD {
  const char* name;
  int (*read)(CERT_CTX* ctx);
  int (*write)(CERT_CTX* ctx, int format);
};

// Lock and unlock of a context do nothing: one thread uses it at a time.
struct CERT_CTX_LOCK {
  void* unused;
};

struct CERT_CTX {
  BUFFER* buffer;  // the encoded certificate to read
  BUFFER* path;    // location as NUL-terminated text
  CERT* cert;      // owned
  CERT_CTX_LOCK lock;
  const CERT_CTX_METHOD* method;
  int category;    // PKCS#11 certificate category for the token method
};

// "CERT_CTX default method": reads from the buffer or the file at the path,
// writes the file at the path.
const CERT_CTX_METHOD* CERT_CTX_get_default_method();
// The token method ("certificate pkcs11 method").
const CERT_CTX_METHOD* CERT_CTX_pkcs11_method();

CERT_CTX* CERT_CTX_new();
// Frees the (wiped) buffer and path, the view with its issuer chain.
void CERT_CTX_free(CERT_CTX* ctx);
// Drops the path and the previous buffer and keeps a copy of the data.
int CERT_CTX_set_buffer(CERT_CTX* ctx, const void* data, int length);
// Drops the buffer and the previous path, keeps a copy and selects the token
// method for a token path, else the file method.
int CERT_CTX_set_path(CERT_CTX* ctx, const char* path);
int CERT_CTX_set_category(CERT_CTX* ctx, int category);
// Runs the read slot; a path without buffer is checked for its device first.
int CERT_CTX_read(CERT_CTX* ctx);
int CERT_CTX_write(CERT_CTX* ctx, int format);
// The held view (no new reference) or NULL.
CERT* CERT_CTX_get_cert(const CERT_CTX* ctx);

// File method slots.
int certificate_read(CERT_CTX* ctx);
int certificate_write(CERT_CTX* ctx, int format);

// Accessors of the held view.
int CERT_CTX_get_version(const CERT_CTX* ctx);
int CERT_CTX_get_key_strength(const CERT_CTX* ctx);
// Mode 0 "01:a2", mode 1 "01A2"; another mode or no bytes give NULL.
char* CERT_CTX_get_serial_number(const CERT_CTX* ctx, int mode);
char* CERT_CTX_get_not_before(const CERT_CTX* ctx);
char* CERT_CTX_get_not_after(const CERT_CTX* ctx);
// Mode 1 the long name ("Unknown" for an unregistered OID), else the dotted
// OID of at most 256 characters.
char* CERT_CTX_get_signature_algorithm(const CERT_CTX* ctx, int mode);
char* CERT_CTX_get_pubkey_algorithm(const CERT_CTX* ctx, int mode);
// Format 1 the one-line form, else the printed form.
char* CERT_CTX_get_issuer(const CERT_CTX* ctx, int format);
char* CERT_CTX_get_subject(const CERT_CTX* ctx, int format);

int CERT_CTX_get_not_before_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_not_after_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_signature_algorithm_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_pubkey_algorithm_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_serial_number_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_issuer_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
int CERT_CTX_get_subject_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);
// The CERT_get encoding in the format.
int CERT_CTX_get_encoded_ex(const CERT_CTX* ctx, unsigned char* buf, int* len, int format);

}  // namespace vorna
