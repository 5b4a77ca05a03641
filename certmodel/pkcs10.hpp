// Parsed views of PKCS#10 certification requests and of Netscape signed
// public keys and challenges (SPKAC), with their readers, writers and
// signature checks by another request or a certificate.
//
// Requests read from DER, PEM, the bare base64 body of a PEM block (the MSIE
// form, kind 3) and such a body mixed with other characters. Errors go under
// library 66; a step that fails is reported with reason 66 "CADB lib".
#pragma once

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "core/buffer.hpp"
#include "core/util.hpp"

namespace vorna {

enum : int {
  CADB_F_PKCS10_NEW = 108,
  CADB_F_PKCS10_SPLIT = 111,
  CADB_F_PKCS10_READ_BIO = 114,
  CADB_F_PKCS10_READ_BUFFER = 133,
  CADB_F_ADD_ATTRIBUTE_OBJECT = 141,
  CADB_F_PKCS10_MAKE = 142,
  CADB_F_SPKAC_NEW = 160,
  CADB_F_SPKAC_SPLIT = 161,
  CADB_F_SPKAC_READ_BUFFER = 162,
  CADB_F_SPKAC_GET = 174,
};

enum : int {
  CADB_R_SUBJECT_IS_EMPTY = 109,
  CADB_R_BASE64_DECODE_ERROR = 113,
  CADB_R_SPKI_DECODE_ERROR = 114,
  CADB_R_INVALID_PKCS10_VERSION = 123,
  CADB_R_UNABLE_TO_GET_PUBLIC_KEY = 124,
};

// Request kinds.
inline constexpr int PKCS10_KIND_PKCS10 = 2;
inline constexpr int PKCS10_KIND_MSIE = 3;

struct PKCS10 {
  int kind;
  int version;           // always 0
  int key_algorithm;     // NID of the subject key's algorithm
  int key_bits;
  int signature_algorithm;
  int signature_valid;   // -1 not checked; else X509_REQ_verify's result
  ATTRIBUTE* subject;
  ATTRIBUTE* attributes;
  CADB_V3EXTS* extensions;  // NULL without requested extensions
  X509_REQ* req;            // one reference held (lock 7)
  BUFFER* key_fingerprint;
  BUFFER* subject_fingerprint;
  const CADB_PKEY_USAGE_PERIOD* pkey_usage_period;  // points into extensions
};

// An empty view with signature_valid -1; NULL with (66, 108, 33).
PKCS10* PKCS10_new();
// Release every part (the request's reference is dropped), wipe and zero the
// record; PKCS10_free also frees it. NULL is ignored.
void PKCS10_clean(PKCS10* p);
void PKCS10_free(PKCS10* p);
// A new view of kind 2 holding a new reference; flags are reserved (-1). The
// request's staged extension list is refilled from its extensionRequest
// attribute. The self-signature result is kept (the queue cleared after the
// check); a request whose signature does not verify is still read when its
// key passes the full public-key check. NULL with (66, 111, 123 / 124) and
// (66, 111, 66).
PKCS10* PKCS10_split(X509_REQ* req, long flags);
// Format 1 DER, 2 PEM ("CERTIFICATE REQUEST" or "NEW CERTIFICATE REQUEST");
// other formats (66, 114, 102).
X509_REQ* PKCS10_read_bio(int format, ::BIO* bp);
// Format 0 tries DER, then PEM; when nothing decodes or the split fails, the
// same bytes are tried once as the MSIE form. The view has kind 2. NULL data
// gives NULL and queues nothing; failures end with (66, 133, 66).
PKCS10* PKCS10_read_buffer(int format, const void* data, int length, long flags);
// The bytes wrapped in BEGIN and END lines and read as PEM; kind 3. A length
// of 0 means up to the first NUL; an empty text fails with (66, 133, 12).
PKCS10* PKCS10_MSIE_read_buffer(const char* text, int length, long flags);
PKCS10* PKCS10_MSIE_read(const char* text, int length);
// Every form in turn: PKCS10_read_buffer format 0, the MSIE form, then the
// base64 characters (and CR, LF) of the data read as PEM and as the MSIE
// form. Only the last attempt's errors stay queued.
PKCS10* PKCS10_read(const void* data, int length);
// Format 5 text, 6 the DER as one line of base64, 2 PEM ("CERTIFICATE
// REQUEST"), anything else DER. NULL with (66, 115, 12 / 66).
BUFFER* PKCS10_get(const PKCS10* p, int format);
// X509_REQ_verify of the view's request with the key of another request or
// of a certificate: 1, 0, -1; 0 when something is missing or the kind is
// neither 2 nor 3.
int PKCS10_verify_by_PKCS10(const PKCS10* p, const PKCS10* other);
int PKCS10_verify_by_CERT(const PKCS10* p, const CERT* cert);
// The public-key and signature blocks of the request as text; NULL when
// writing fails (nothing queued).
BUFFER* PKCS10_print_public_key(const PKCS10* p);
BUFFER* PKCS10_print_signature(const PKCS10* p);

struct SPKAC {
  int key_algorithm;
  int key_bits;
  BUFFER* challenge;
  int signature_algorithm;
  int signature_valid;   // -1 not checked; else NETSCAPE_SPKI_verify's result
  NETSCAPE_SPKI* spki;   // a private copy
  BUFFER* key_fingerprint;
};

// NULL with (66, 160, 33).
SPKAC* SPKAC_new();
void SPKAC_clean(SPKAC* s);
void SPKAC_free(SPKAC* s);
// A view holding a copy of the structure; NULL with (66, 161, 124 / 66).
SPKAC* SPKAC_split(const NETSCAPE_SPKI* spki, long flags);
// The data as base64, or as DER when it is not base64 that decodes to an
// SPKAC; the format is not used. NULL data gives NULL and queues nothing;
// (66, 162, 113) for an empty or undecodable text that is not DER either.
SPKAC* SPKAC_read_buffer(int format, const void* data, int length, long flags);
SPKAC* SPKAC_read(const void* data, int length);
// Format 6 the DER as one line of base64, anything else DER; NULL with
// (66, 115, 12) without a view, (66, 174, 66) when writing fails.
BUFFER* SPKAC_get(const SPKAC* s, int format);
// NETSCAPE_SPKI_verify with the certificate's key: 1, 0, -1; 0 when
// something is missing.
int SPKAC_verify_by_CERT(const SPKAC* s, const CERT* cert);

// 1 when the certificate's public key equals the request's.
int CERT_PKCS10_is_pair(const CERT* cert, const PKCS10* p);
// X509_verify of the certificate with the issuer certificate's key (1 valid,
// 0 or below otherwise; 0 for a missing argument).
int CERT_verify_by_CERT(const CERT* cert, const CERT* issuer);

}  // namespace vorna
