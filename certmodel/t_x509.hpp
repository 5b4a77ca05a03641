// Text dumps of certificates, PKCS#10 requests and CRLs with a fixed layout:
// headings, version, serial, algorithms, names, times, the public key,
// extensions, request attributes, revoked entries and signature bytes.
//
// libcrypto has printers of these names over its own records; call these as
// vorna::X509_print etc.
#pragma once

#include <cstdio>

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_req.hpp"
#include "core/openssl.hpp"

namespace vorna {

inline constexpr int X509_F_X509_PRINT_FP = 118;
inline constexpr int X509_F_X509_REQ_PRINT = 121;
inline constexpr int X509_F_X509_REQ_PRINT_FP = 122;

// 1, or 0 when a write fails.
int X509_print(::BIO* bp, X509* x);
// 1, or 0: a failed write (11, 121, 7), an extension request that does not
// decode or a bad signing time (11, 121, 13), a value that cannot be written
// (11, 121, 32). The request is not changed.
int X509_REQ_print(::BIO* bp, X509_REQ* req);
// Always 1.
int X509_CRL_print(::BIO* bp, X509_CRL* crl);
// "-" for a negative value, then the content bytes as "%02x" joined by ":".
int BIO_print_ASN1_INTEGER(::BIO* bp, const ::ASN1_INTEGER* a);

// The same through a FILE (not closed): (11, 118, 7), for the request
// (11, 122, 7), when the stream cannot be made.
int X509_print_fp(FILE* fp, X509* x);
int X509_REQ_print_fp(FILE* fp, X509_REQ* req);
int X509_CRL_print_fp(FILE* fp, X509_CRL* crl);
int X509_NAME_print_fp(FILE* fp, const X509_NAME* name);

// Pieces shared with the text helpers.
// The long name of the algorithm's NID, or `unknown` for an unregistered one.
const char* algor_long_name(const X509_ALGOR* a, const char* unknown);
// The dotted OID of the algorithm, "" when there is none.
std::string algor_dotted(const X509_ALGOR* a);
// The key part of the public-key section: a heading at `heading` spaces and
// the key's printer at `indent`; "Unknown Public Key:" for other types.
int print_pkey_block(::BIO* bp, EVP_PKEY* key, int heading, int indent, const char* ecgost_heading);
// Signature bytes, a line break and `indent` spaces before every 18th byte,
// then "\n".
int print_signature_bytes(::BIO* bp, const ::ASN1_STRING* sig, int indent);

}  // namespace vorna
