// The parsed view of a certificate (CERT): its numbers, names, times and
// extension views taken apart once, the fingerprints of its key and names,
// and the fields that verification fills in. With the view come the readers
// (DER, PEM, bare base64), the writer and the self-signature and key-usage
// period checks.
//
// Errors go under library 66; a step that fails is reported with reason 66
// "CADB lib" for the calling function after the step's own entry.
#pragma once

#include <ctime>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/x509.hpp"
#include "core/buffer.hpp"
#include "core/util.hpp"

namespace vorna {

inline constexpr int CADB_F_CERT_NEW = 143;
inline constexpr int CADB_F_CERT_READ_BIO = 144;
inline constexpr int CADB_F_CERT_READ_BUFFER = 145;
inline constexpr int CADB_F_CERT_SPLIT = 148;
inline constexpr int CADB_F_CERT_IS_SELF_SIGNED = 323;
inline constexpr int CADB_F_CERT_GET = 324;
inline constexpr int X509V3_F_X509_CHECK_EXT_KEY_USAGE = 167;

inline constexpr int CADB_R_PKEY_NOT_YET_VALID = 130;
inline constexpr int CADB_R_PKEY_EXPIRED = 131;

struct CRL;
struct X509_VERIFY_ERROR;

struct CERT {
  int version;              // raw: 0 for v1, 2 for v3
  int key_algorithm;        // NID of the SubjectPublicKeyInfo algorithm
  int key_bits;
  int signature_algorithm;  // NID named inside the signed body
  int self_issued;          // 1 when subject and issuer are equal, else -1
  int missing_parameters;   // 1 when the key lacks its domain parameters
  BUFFER* serial;           // content bytes of the serial INTEGER
  struct tm not_before;     // UTC
  struct tm not_after;
  ATTRIBUTE* subject;       // X509_NAME_split of the names; NULL when empty
  ATTRIBUTE* issuer;
  CADB_V3EXTS* v3exts;      // NULL when the certificate has no extensions
  int depth;                // position in the last chain built for it
  int valid;                // -1 not verified, 0 invalid, 1 valid
  Stack<X509_VERIFY_ERROR>* errors;
  CERT* issuer_cert;        // owned; may link further up the chain
  X509* x509;               // one reference held (lock 3)
  BUFFER* key_fingerprint;
  BUFFER* subject_text;
  BUFFER* issuer_text;
  CRL* crl;                 // owned, chosen during verification
  BUFFER* subject_fingerprint;
  BUFFER* issuer_fingerprint;
  const CADB_PKEY_USAGE_PERIOD* pkey_usage_period;  // points into v3exts
};

// Release functions for the verification results, which the modules that
// make them install at start-up; until then those fields stay empty.
void CERT_set_crl_free(void (*crl_free)(CRL*));
void CERT_set_error_free(void (*error_free)(X509_VERIFY_ERROR*));

// A zeroed view with self-issued -1 and valid -1; NULL with (66, 143, 33).
CERT* CERT_new();
// Releases every owned field except the issuer link and zeroes the view.
void CERT_clean(CERT* cert);
// Frees the issuer chain (each issuer after its own issuers), then the view.
// NULL is ignored.
void CERT_free(CERT* cert);
// A view of x509 holding a new reference (flags not used). NULL with
// (66, 148, 66) alone for a NULL certificate or one without body, (66, 148,
// 124) without a public key, (66, 148, 111) for a time that does not read,
// and (66, 148, 66) last after any failure.
CERT* CERT_split(X509* x509, long flags);
// A view of x509 holding a new reference with only its version and extension
// views, what the issuer checks of a verification read; NULL when the
// extensions do not parse or memory is short (nothing queued).
CERT* CERT_split_checks(X509* x509);
// Mode 0 tries DER, PEM, then the data as bare base64 in a PEM armour
// (clearing the queue between tries); 1 DER; 2 PEM; others (66, 145, 102).
CERT* CERT_read_buffer(int mode, const void* data, int length, long flags);
CERT* CERT_read(const void* data, int length);
// Mode 1 DER, 2 PEM; others (66, 144, 102).
X509* CERT_read_bio(int mode, ::BIO* bp);
// Format 2 PEM "CERTIFICATE", 5 the X509_print text, anything else DER.
BUFFER* CERT_get(const CERT* cert, int format);
// A new view from the certificate's DER, without verification results.
CERT* CERT_dup(const CERT* cert);
// 1 when subject equals issuer and the own key verifies the signature; else
// 0 with (66, 323, 12 / 124).
int CERT_is_self_signed(const CERT* cert);
// 1 when now (UTC) lies within the private key usage period or there is
// none; 0 with (66, ..., 130) before it, 131 after it.
int CERT_is_private_key_valid(const CERT* cert);

// 1 when the certificate has no extendedKeyUsage, or when it lists nid or
// anyExtendedKeyUsage; every 0 queues (34, 167, 11).
int X509_check_ext_key_usage(X509* cert, int nid);

}  // namespace vorna
