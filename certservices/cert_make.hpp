// Issuing certificates: CERT_make builds, signs and re-reads one; the
// certify calls take the subject's public key (and by default its name) from
// a key record, a PKCS#10 request or an SPKAC.
//
// Every failure queues (66, function, 66) last; the function codes are 149
// (CERT_make), 164 (PKCS10_certify), 165 (SPKAC_certify).
#pragma once

#include <ctime>

#include "certmodel/cert_split.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "keystore/pkey.hpp"

namespace vorna {

inline constexpr int CADB_F_CERT_MAKE = 149;
inline constexpr int CADB_F_PKCS10_CERTIFY = 164;
inline constexpr int CADB_F_SPKAC_CERTIFY = 165;

// A subject without entries fails with 109, an empty issuer name with 110,
// an issuer certificate that does not match issuer_key before signing.
// issuer NULL: self-signed with
// issuer_key. not_before NULL: now (UTC); not_after NULL or earlier than
// not_before: not_before plus days. Times before 1950 or from 2050 on are
// written as GeneralizedTime, others as UTCTime. A non-empty extension list
// makes a version 3 certificate, otherwise version 1. save_parameters is
// forced to 1 for DSA keys.
CERT* CERT_make(X509_NAME* subject, EVP_PKEY* pubkey, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                V3EXTS* exts, int save_parameters);

// Issued by issuer and issuer_key when both are given, else self-signed
// with pkey itself.
CERT* PKEY_certify(X509_NAME* subject, const PKEY* pkey, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                   const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                   V3EXTS* exts, int save_parameters);
// The request's key; the request's subject when subject is NULL.
CERT* PKCS10_certify(X509_NAME* subject, const PKCS10* request, const CERT* issuer, const PKEY* issuer_key,
                     int md_nid, const struct tm* not_before, const struct tm* not_after, int days,
                     const BUFFER* serial, V3EXTS* exts, int save_parameters);
// The SPKAC's key; subject must be given (else 109).
CERT* SPKAC_certify(X509_NAME* subject, const SPKAC* spkac, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                    const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                    V3EXTS* exts, int save_parameters);

}  // namespace vorna
