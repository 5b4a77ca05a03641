// Certificates as token objects: the token variant of the certificate
// context's method and the import of a certificate file into a token.
//
// A certificate written here carries the certificate template, CKA_LABEL
// "Certificate", CKA_CERTIFICATE_CATEGORY (only when the context's category
// is not 0), CKA_ID (the object name of the path), CKA_VALUE and CKA_SUBJECT.
#pragma once

#include "keystore/cert_ctx.hpp"

namespace vorna {

enum : int {
  PKCS11_F_PKCS11_CERTIFICATE_READ = 161,
  PKCS11_F_PKCS11_CERTIFICATE_WRITE = 164,
};

// Reads the certificate named by the context's path (no login); the
// category is taken only when the token answers it. 1 or 0 with (81, 161, ..).
int pkcs11_certificate_read(CERT_CTX* ctx);
// Writes the context's certificate under the name (after login). The new
// object is created before the older certificates of the name are
// destroyed, so a failed creation keeps them. 1 or 0 with (81, 164, ..).
int pkcs11_certificate_write(CERT_CTX* ctx, int format);
// Copies the certificate at source into destination (a token path, or a
// name put below directory), with the category; 1 when it reads back.
int pkcs11_import_certificate(const char* source, const char* directory, const char* destination, int category);

}  // namespace vorna
