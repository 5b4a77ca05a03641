/*
 * Issues certificates for a bare public key, a key pair, a PKCS#10 request or an SPKAC. Each entry
 * point obtains the subject's public key and ends up in make_reported, which runs make and turns
 * its reason code into error queue entries. make fills a new X509 in stages, and each stage runs
 * only while *reason is still 0, so the caller must set it to 0 first. Signing follows all changes
 * to the body, and the result is then encoded and decoded again into the CERT that is returned.
 */
#include "certservices/cert_make.hpp"

#include <new>

#include "certmodel/crl.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_set.hpp"
#include "certmodel/x509_spki.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/util.hpp"
#include "keystore/pkey_evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
// Equal to kLib but used as a reason code, so the two constants are not interchangeable in
// meaning.
constexpr int kCadbLib = 66;
constexpr int kNidDsa = 116;

// UTCTime for 1950 to 2049, GeneralizedTime otherwise: a two-digit year
// outside that window would read back in another century.
bool set_time(::ASN1_TIME** slot, const struct tm* tm) {
  // tm_mon counts from 0 and tm_mday from 1. Second 60 is let through for leap seconds.
  if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_hour < 0 ||
      tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60) {
    return false;
  }
  char text[TM_TEXT_SIZE + 8];
  // tm_year counts from 1900: 149 is 2049 and gives UTCTime, 150 is 2050 and gives
  // GeneralizedTime.
  const int year = tm->tm_year + 1900;
  const bool utc = year >= 1950 && year < 2050;
  if ((utc ? tm2str(tm, text) : tm2gentime(tm, text)) == nullptr) return false;
  const int type = utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  ::ASN1_TIME* t = *slot != nullptr ? *slot : ::ASN1_STRING_type_new(type);
  if (t == nullptr) return false;
  *slot = t;
  // A time already in the slot is reused and may carry the other type, so the type is set to fit
  // the new text. A newly made one is in the slot by now, so its owner frees it even if the next
  // call fails.
  t->type = type;
  return ::ASN1_STRING_set(t, text, -1) == 1;
}

// The bytes are read as an unsigned big-endian number, so the serial is never negative and leading
// zero bytes vanish: 00 01 02 becomes 258.
bool set_serial(X509* x, const BUFFER* bytes) {
  ::BIGNUM* bn = ::BN_bin2bn(bytes->data, bytes->length, nullptr);
  ::ASN1_INTEGER* serial = bn != nullptr ? ::BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  const bool ok = serial != nullptr && X509_set_serialNumber(x, serial) == 1;
  ::ASN1_INTEGER_free(serial);
  ::BN_free(bn);
  return ok;
}

// Builds, signs and re-reads; the failing step's reason in *reason (66 when
// that step queued its own entries).
CERT* make(X509_NAME* subject, EVP_PKEY* pubkey, const CERT* issuer, const PKEY* issuer_key, int md_nid,
           const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial, V3EXTS* exts,
           int save_parameters, int* reason) {
  // These checks come before anything is allocated, so this return has nothing to free.
  if (pubkey == nullptr || EVP_PKEY_is_pubkey_valid(pubkey, 1) != 1 || serial == nullptr ||
      (issuer != nullptr && issuer->x509 == nullptr)) {
    *reason = ERR_R_INTERNAL_ERROR;
    return nullptr;
  }
  X509* x = X509_new();
  if (x == nullptr) {
    *reason = kCadbLib;
    return nullptr;
  }
  CERT* out = nullptr;
  EVP_PKEY* signer = issuer_key != nullptr ? PKEY_evp(issuer_key) : nullptr;
  X509_CINF* ci = x->cert_info;
  struct tm start {};
  struct tm end {};
  // The version field counts from 0, so 0 means v1; it is raised further down if there are
  // extensions. The first branch whose step fails ends the chain, and the last else is reached
  // only with a subject in place. A NULL or empty subject sets no name and so ends as
  // CADB_R_SUBJECT_IS_EMPTY.
  if (X509_set_version(x, 0) != 1) {
    *reason = kCadbLib;
  } else if (issuer != nullptr && (signer == nullptr || X509_check_private_key(issuer->x509, signer) != 1)) {
    *reason = kCadbLib;
  } else if (subject != nullptr && X509_NAME_entry_count(subject) > 0 && X509_set_subject_name(x, subject) != 1) {
    *reason = kCadbLib;
  } else if (X509_NAME_entry_count(ci->subject) <= 0) {
    *reason = CADB_R_SUBJECT_IS_EMPTY;
  } else {
    // Without an issuer the certificate names itself, which is why the subject has to be set
    // before this point.
    X509_NAME* issuer_name = issuer != nullptr ? X509_get_subject_name(issuer->x509) : ci->subject;
    if (issuer_name == nullptr || X509_NAME_entry_count(issuer_name) <= 0) {
      *reason = CADB_R_ISSUER_IS_EMPTY;
    } else if (X509_set_issuer_name(x, issuer_name) != 1 || !set_serial(x, serial)) {
      *reason = kCadbLib;
    }
  }
  if (*reason == 0) {
    if (not_before != nullptr) {
      start = *not_before;
    } else {
      get_gmtm(&start);
    }
    // An end earlier than the start is ignored and days decides instead: start 10 March, not_after
    // 1 March and days 30 give 9 April.
    if (not_after != nullptr && tm_comp(not_after, &start) >= 0) {
      end = *not_after;
    } else {
      end = start;
      tm_adjust(&end, days, 0, 0);
    }
    if (!set_time(&ci->validity->notBefore, &start) || !set_time(&ci->validity->notAfter, &end)) {
      *reason = CADB_R_INVALID_DATA;
    }
  }
  if (*reason == 0) {
    // The flag sits on the caller's key, so it is changed for this one call and then put back. DSA
    // keys keep their parameters whatever the caller asked for.
    const int saved = pubkey->save_parameters;
    pubkey->save_parameters = pubkey->type == kNidDsa ? 1 : save_parameters;
    const int ok = X509_set_pubkey(x, pubkey);
    pubkey->save_parameters = saved;
    if (ok != 1) *reason = kCadbLib;
  }
  // With an issuer, a NULL signer was turned down above; this catches the case of no issuer and no
  // usable key.
  if (*reason == 0 && signer == nullptr) *reason = ERR_R_INTERNAL_ERROR;
  if (*reason == 0 && stack_num(exts) > 0) {
    X509V3_CTX ctx;
    // Without an issuer x fills both roles. Names, validity and public key are already set, so
    // extensions derived from them can be built.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->x509 : x, x, nullptr, nullptr, nullptr, 0, 0);
    // Extensions need v3, written as 2. A NULL or empty list leaves the certificate at v1.
    if (X509_set_version(x, 2) != 1 || V3EXT_X509_add_exts(exts, &ctx, x) != 1) *reason = kCadbLib;
  }
  if (*reason == 0) {
    // The digest is settled for the signer's key, not the subject's, and a digest with no name or
    // no record stops the signing.
    const char* sn = OBJ_nid2sn(EVP_PKEY_fix_digest(signer, md_nid));
    const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
    if (md == nullptr || X509_sign(x, signer, md) == 0) *reason = kCadbLib;
  }
  if (*reason == 0) {
    BUFFER* der = x2der(x, reinterpret_cast<::i2d_of_void*>(i2d_X509));
    out = der != nullptr ? CERT_read_buffer(1, der->data, der->length, -1) : nullptr;
    BUFFER_free(der);
    if (out == nullptr) *reason = kCadbLib;
  }
  // x is released on success too, since out was decoded from the DER and not built around x.
  X509_free(x);
  return out;
}

CERT* make_reported(int func, X509_NAME* subject, EVP_PKEY* pubkey, const CERT* issuer, const PKEY* issuer_key,
                    int md_nid, const struct tm* not_before, const struct tm* not_after, int days,
                    const BUFFER* serial, V3EXTS* exts, int save_parameters) {
  int reason = 0;
  CERT* cert = nullptr;
  try {
    cert = make(subject, pubkey, issuer, issuer_key, md_nid, not_before, not_after, days, serial, exts,
                save_parameters, &reason);
  } catch (const std::bad_alloc&) {
    // An allocation failure thrown inside make is reported like any other reason.
    reason = ERR_R_MALLOC_FAILURE;
  }
  if (cert == nullptr) {
    // A specific reason goes in first. An empty subject in PKCS10_certify queues three entries:
    // CADB_R_SUBJECT_IS_EMPTY and 66 under CADB_F_CERT_MAKE, then 66 under CADB_F_PKCS10_CERTIFY.
    // If make reported 66, the first is left out.
    if (reason != kCadbLib && reason != 0) VORNA_ERR(kLib, CADB_F_CERT_MAKE, reason);
    VORNA_ERR(kLib, CADB_F_CERT_MAKE, kCadbLib);
    if (func != CADB_F_CERT_MAKE) VORNA_ERR(kLib, func, kCadbLib);
  }
  return cert;
}

// Returns NULL in every case, so that callers can queue the entries and leave in one statement.
CERT* no_key(int func) {
  VORNA_ERR(kLib, func, CADB_R_UNABLE_TO_GET_PUBLIC_KEY);
  VORNA_ERR(kLib, func, kCadbLib);
  return nullptr;
}

}  // namespace

CERT* CERT_make(X509_NAME* subject, EVP_PKEY* pubkey, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                V3EXTS* exts, int save_parameters) {
  return make_reported(CADB_F_CERT_MAKE, subject, pubkey, issuer, issuer_key, md_nid, not_before, not_after, days,
                       serial, exts, save_parameters);
}

CERT* PKEY_certify(X509_NAME* subject, const PKEY* pkey, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                   const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                   V3EXTS* exts, int save_parameters) {
  EVP_PKEY* key = PKEY_evp(pkey);
  if (key == nullptr) return no_key(CADB_F_CERT_MAKE);
  // Issuer and issuer key count only as a pair. If either is missing, the other is dropped and the
  // certificate is signed with pkey itself.
  if (issuer == nullptr || issuer_key == nullptr) {
    issuer = nullptr;
    issuer_key = pkey;
  }
  return CERT_make(subject, key, issuer, issuer_key, md_nid, not_before, not_after, days, serial, exts,
                   save_parameters);
}

CERT* PKCS10_certify(X509_NAME* subject, const PKCS10* request, const CERT* issuer, const PKEY* issuer_key,
                     int md_nid, const struct tm* not_before, const struct tm* not_after, int days,
                     const BUFFER* serial, V3EXTS* exts, int save_parameters) {
  constexpr int F = CADB_F_PKCS10_CERTIFY;
  EVP_PKEY* key = request != nullptr && request->req != nullptr ? X509_REQ_get_pubkey(request->req) : nullptr;
  if (key == nullptr) return no_key(F);
  // Only a NULL subject falls back to the request's name; an empty one is kept and makes the call
  // fail. The name still belongs to the request and is not freed here.
  if (subject == nullptr && request->req->req_info != nullptr) subject = request->req->req_info->subject;
  CERT* cert = make_reported(F, subject, key, issuer, issuer_key, md_nid, not_before, not_after, days, serial, exts,
                             save_parameters);
  // The key obtained from the request is released whether or not a certificate was made.
  EVP_PKEY_free(key);
  return cert;
}

CERT* SPKAC_certify(X509_NAME* subject, const SPKAC* spkac, const CERT* issuer, const PKEY* issuer_key, int md_nid,
                    const struct tm* not_before, const struct tm* not_after, int days, const BUFFER* serial,
                    V3EXTS* exts, int save_parameters) {
  constexpr int F = CADB_F_SPKAC_CERTIFY;
  // An SPKAC carries a key but no name, so there is no fallback here and the caller has to supply
  // the subject.
  EVP_PKEY* key = spkac != nullptr && spkac->spki != nullptr && spkac->spki->spkac != nullptr
                      ? X509_PUBKEY_get(spkac->spki->spkac->pubkey)
                      : nullptr;
  if (key == nullptr) return no_key(F);
  CERT* cert = make_reported(F, subject, key, issuer, issuer_key, md_nid, not_before, not_after, days, serial, exts,
                             save_parameters);
  EVP_PKEY_free(key);
  return cert;
}

}  // namespace vorna
