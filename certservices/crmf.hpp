// The CRMF request object: builds one certificate request message through
// setters and a proof of possession, and, once a message is read, is its
// parsed view.
//
// Failures queue in library 66 with the function codes below; reasons 12
// (missing argument), 13 (the codec failed), 33 (memory), 66 (a lower layer
// failed), 77 (a setter step failed), 124 (no public key).
#pragma once

#include <ctime>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certservices/crmf_asn1.hpp"
#include "core/util.hpp"
#include "keystore/pkey.hpp"

namespace vorna {

inline constexpr int CADB_F_CRMF_NEW = 239;
inline constexpr int CADB_F_CRMF_SET_SUBJECT = 240;
inline constexpr int CADB_F_CRMF_SET_ISSUER = 241;
inline constexpr int CADB_F_CRMF_SET_VALIDITY = 242;
inline constexpr int CADB_F_CRMF_SET_SERIAL = 243;
inline constexpr int CADB_F_CRMF_SET_EXTENSIONS = 244;
inline constexpr int CADB_F_CRMF_SET_ID = 245;
inline constexpr int CADB_F_CRMF_SET_PUBKEY = 246;
inline constexpr int CADB_F_CRMF_SPLIT = 247;
inline constexpr int CADB_F_CRMF_CERT_REQ_MSG_READ_BIO = 248;
inline constexpr int CADB_F_CRMF_READ = 249;
inline constexpr int CADB_F_CRMF_SIGN = 250;
inline constexpr int CADB_F_CRMF_CERTIFY = 325;
// The request library's number, used as the reason of a failed setter step.
inline constexpr int CADB_R_CRMF_LIB = 77;

struct CRMF {
  int request_id;
  int version;            // -1 when the template has none
  int key_algorithm;      // NID of the template key's algorithm
  int key_bits;
  int signing_algorithm;  // NID of the template signingAlg
  int pop_type;           // CRMF_POP_*
  int pop_valid;          // -1 not verified, else the signature check's result
  BUFFER* serial;         // content bytes of the serial number
  struct tm* not_before;  // owned; NULL when absent
  struct tm* not_after;
  ATTRIBUTE* subject;
  ATTRIBUTE* issuer;
  CADB_V3EXTS* extensions;
  V3EXTS* v3exts;         // the parsed list the views came from
  CRMF_CERT_REQ_MSG* msg; // one reference (lock 7)
  BUFFER* key_fingerprint;
};

CRMF* CRMF_new();
// Releases every part (the message reference included) and zeroes the record.
void CRMF_clean(CRMF* c);
void CRMF_free(CRMF* c);

int CRMF_set_id(CRMF* c, long id);
int CRMF_set_subject(CRMF* c, X509_NAME* name);
int CRMF_set_issuer(CRMF* c, X509_NAME* name);
// The bytes as an unsigned big-endian number.
int CRMF_set_serial(CRMF* c, const BUFFER* serial);
// not_before NULL: now (UTC); not_after NULL: not_before plus days. UTCTime
// for 1950 to 2049, GeneralizedTime otherwise.
int CRMF_set_validity(CRMF* c, const struct tm* not_before, const struct tm* not_after, int days);
// Domain parameters are always saved for DSA keys, else as the flag says.
int CRMF_set_pubkey_PKEY(CRMF* c, const PKEY* key, int save_parameters);
int CRMF_set_pubkey_PKCS10(CRMF* c, const PKCS10* req, int save_parameters);
// An empty list succeeds at once; issuer may be NULL.
int CRMF_set_extensions(CRMF* c, V3EXTS* exts, const CERT* issuer);
int CRMF_set_pop_ra_verified(CRMF* c);
// A signature proof over the DER of the CertRequest.
int CRMF_sign(CRMF* c, const PKEY* key, int md_nid);

// The DER of the message; NULL for a NULL object.
BUFFER* CRMF_get(const CRMF* c);
// A view of the DER message; NULL for NULL data or a failure.
CRMF* CRMF_read(const unsigned char* data, int len);
// A view holding a new reference to msg; flags are reserved (callers pass -1).
CRMF* CRMF_split(CRMF_CERT_REQ_MSG* msg, long flags);

CRMF_CERT_REQ_MSG* CRMF_CERT_REQ_MSG_read_bio(::BIO* in);
// Sign / verify the CertRequest's DER with the message's signature proof;
// a message without one fails (0, or -1 for verify).
int CRMF_CERT_REQ_MSG_sign(CRMF_CERT_REQ_MSG* m, EVP_PKEY* key, const EVP_MD* md);
int CRMF_CERT_REQ_MSG_verify(CRMF_CERT_REQ_MSG* m, EVP_PKEY* key);

// A certificate for the template's public key (and the template's subject
// when subject is NULL), issued by issuer and issuer_key, both required
// (else 12); the remaining arguments as CERT_make takes them. A template
// key that does not decode fails with 124.
CERT* CRMF_certify(X509_NAME* subject, const CRMF* crmf, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                   const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                   V3EXTS* exts, int save_parameters);

}  // namespace vorna
