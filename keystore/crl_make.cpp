/*
 * Builds a revocation list in memory, signs it with the issuer's key and hands back a view parsed
 * from the signed bytes. CRL_make checks its arguments, calls make for the work and queues the
 * errors. Inside make the steps share one reason code: it starts at 0, a failing step sets it, and
 * later steps run only while it is still 0, so the first failure is the one reported. Dates,
 * entries and extensions must be in place before the signature, which covers them all.
 */
#include "keystore/crl_make.hpp"

#include "keystore/pkey_evp.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// One number in two roles: kLib is the library of a queued entry, kCadbLib a reason code.
constexpr int kLib = 66;
constexpr int kCadbLib = 66;

// UTCTime for 1950 to 2049, GeneralizedTime otherwise (a two-digit year
// outside that window would read back in another century).
bool set_time(::ASN1_TIME** slot, const struct tm* tm) {
  // A field out of its range would be written as a time nobody can read.
  if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_hour < 0 ||
      tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 59) {
    // A leap second (tm_sec 60) is refused here too.
    return false;
  }
  char text[TM_TEXT_SIZE + 8];
  // tm_year counts from 1900: 149 is 2049 and gives UTCTime, 150 is 2050 and gives
  // GeneralizedTime.
  const int year = tm->tm_year + 1900;
  const bool utc = year >= 1950 && year < 2050;
  if ((utc ? tm2str(tm, text) : tm2gentime(tm, text)) == nullptr) return false;
  ::ASN1_TIME* t = *slot != nullptr ? *slot : ::ASN1_STRING_type_new(utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
  if (t == nullptr) return false;
  *slot = t;
  // A slot that was already filled may hold the other type, so the type is set again to match the
  // new text.
  t->type = utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
  // Length -1 makes ASN1_STRING_set measure the text itself. If it fails, the slot still owns t
  // and the list's release frees it.
  return ::ASN1_STRING_set(t, text, -1) == 1;
}

// The bytes are read as an unsigned big-endian number, so FF becomes 255 and not -1, and leading
// zeros vanish. The result is written into the existing serial, which its entry goes on owning.
bool set_serial(::ASN1_INTEGER* serial, const BUFFER* bytes) {
  ::BIGNUM* bn = ::BN_bin2bn(bytes->data, bytes->length, nullptr);
  const bool ok = bn != nullptr && ::BN_to_ASN1_INTEGER(bn, serial) != nullptr;
  ::BN_free(bn);
  return ok;
}

// Numeric order of the (non-negative, minimal) serials.
bool serial_less(const X509_REVOKED* a, const X509_REVOKED* b) {
  const ::ASN1_INTEGER* x = a->serialNumber;
  const ::ASN1_INTEGER* y = b->serialNumber;
  // Without leading zeros the longer number is the larger: 01 00 (256) sorts after FF (255). Only
  // equal lengths need the byte comparison.
  if (x->length != y->length) return x->length < y->length;
  return std::lexicographical_compare(x->data, x->data + x->length, y->data, y->data + y->length);
}

// Version 2 is encoded as the integer 1, and a v1 list has no version field, hence the creation on
// demand. Repeated calls are harmless.
bool set_v2(X509_CRL_INFO* ci) {
  if (ci->version == nullptr && (ci->version = ::ASN1_INTEGER_new()) == nullptr) return false;
  return ::ASN1_INTEGER_set(ci->version, 1) == 1;
}

// Builds, signs and re-reads the list; the reason of the failing step in
// *reason (66 when that step queued its own entries).
CRL* make(const REVOKED_LIST* list, X509* issuer, EVP_PKEY* key, int md_nid, const struct tm* this_update,
          const struct tm* next_update, int days, int hours, int minutes, V3EXTS* crl_exts, int* reason) {
  // Reserved first: the only allocation here that throws, before anything is held.
  std::vector<X509_REVOKED*> entries;
  entries.reserve(static_cast<size_t>(stack_num(list)));
  X509_CRL* x = X509_CRL_new();
  if (x == nullptr) {
    *reason = kCadbLib;
    return nullptr;
  }
  X509_CRL_INFO* ci = x->crl;
  CRL* out = nullptr;
  struct tm last {};
  struct tm next {};
  if (this_update != nullptr) {
    last = *this_update;
  } else {
    get_gmtm(&last);
  }
  // The checks run in this order and stop at the first failure. The old issuer name is freed and
  // at once replaced by the copy or by null, so the final X509_CRL_free cannot free it again.
  if (X509_check_private_key(issuer, key) != 1) {
    *reason = CADB_R_KEYS_MISMATCH;
  } else if (X509_NAME* subject = X509_get_subject_name(issuer);
             subject == nullptr || X509_NAME_entry_count(subject) == 0) {
    *reason = CADB_R_ISSUER_IS_EMPTY;
  } else if (X509_NAME_free(ci->issuer), (ci->issuer = X509_NAME_dup(subject)) == nullptr) {
    *reason = kCadbLib;
  } else if (!set_time(&ci->lastUpdate, &last)) {
    *reason = CADB_R_INVALID_DATA;
  } else {
    bool has_next = false;
    // With thisUpdate on 1 June, a next_update of 1 May and days 30, the given time is not later,
    // so nextUpdate becomes 1 July. An equal time does not count as later either.
    if (next_update != nullptr && tm_comp(next_update, &last) > 0) {
      next = *next_update;
      has_next = true;
    } else if (days != 0 || hours != 0 || minutes != 0) {
      next = last;
      tm_adjust(&next, days, hours, minutes);
      has_next = true;
    }
    if (has_next && !set_time(&ci->nextUpdate, &next)) *reason = CADB_R_INVALID_DATA;
  }
  X509V3_CTX ctx;
  for (int i = 0, n = stack_num(list); *reason == 0 && i < n; ++i) {
    REVOKED* r = stack_value(list, i);
    // A null entry or one without a serial fails the whole list instead of being left out, so no
    // revocation is dropped silently.
    X509_REVOKED* e = r != nullptr && r->serial != nullptr ? X509_REVOKED_new() : nullptr;
    if (e == nullptr) {
      *reason = r == nullptr || r->serial == nullptr ? ERR_R_INTERNAL_ERROR : kCadbLib;
      break;
    }
    // From here the vector holds e, and the clean-up loop below frees it if a later step fails.
    entries.push_back(e);
    if (!set_time(&e->revocationDate, &r->date)) {
      *reason = CADB_R_INVALID_DATA;
    } else if (!set_serial(e->serialNumber, r->serial)) {
      *reason = kCadbLib;
    } else if (r->v3exts != nullptr) {
      // The context lets extension values be derived from the issuer's certificate and this list.
      X509V3_set_ctx(&ctx, issuer, issuer, nullptr, x, nullptr, 0, 0);
      if (!set_v2(ci) || V3EXT_X509_REVOKED_add_exts(r->v3exts, &ctx, e) != 1) *reason = kCadbLib;
    }
  }
  if (*reason == 0) {
    // Stable, so entries with the same serial keep their order from the caller; they are not
    // merged.
    std::stable_sort(entries.begin(), entries.end(), serial_less);
    if (!entries.empty() && ci->revoked == nullptr && (ci->revoked = stack_new<X509_REVOKED>()) == nullptr) {
      *reason = ERR_R_MALLOC_FAILURE;
    }
    for (size_t i = 0; *reason == 0 && i < entries.size(); ++i) {
      // The sequence follows the sorted place, so serials 5, 2, 9 become 2, 5, 9 with sequence 0,
      // 1, 2.
      entries[i]->sequence = static_cast<int>(i);
      if (!stack_push(ci->revoked, entries[i])) {
        *reason = ERR_R_MALLOC_FAILURE;
      } else {
        // The list owns the entry now; null keeps the loop below from freeing it a second time.
        entries[i] = nullptr;
      }
    }
  }
  for (X509_REVOKED* e : entries) X509_REVOKED_free(e);
  if (*reason == 0 && crl_exts != nullptr) {
    X509V3_set_ctx(&ctx, issuer, issuer, nullptr, x, nullptr, 0, 0);
    if (!set_v2(ci) || V3EXT_X509_CRL_add_exts(crl_exts, &ctx, x) != 1) *reason = kCadbLib;
  }
  if (*reason == 0) {
    // The digest that signs is the one EVP_PKEY_fix_digest returns for this key, which need not be
    // md_nid.
    const char* sn = OBJ_nid2sn(EVP_PKEY_fix_digest(key, md_nid));
    const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
    if (md == nullptr || X509_CRL_sign(x, key, md) == 0) *reason = kCadbLib;
  }
  if (*reason == 0) {
    // The round trip through DER makes the result independent of x, which is freed on success and
    // failure alike.
    BUFFER* der = x2der(x, reinterpret_cast<::i2d_of_void*>(i2d_X509_CRL));
    out = der != nullptr ? CRL_read_buffer(CADB_FORMAT_DER, der->data, der->length, -1) : nullptr;
    BUFFER_free(der);
    if (out == nullptr) *reason = kCadbLib;
  }
  X509_CRL_free(x);
  return out;
}

}  // namespace

CRL* CRL_make(const REVOKED_LIST* revoked, const CERT* issuer, const PKEY* pkey, int md_nid,
              const struct tm* this_update, const struct tm* next_update, int days, int hours, int minutes,
              V3EXTS* crl_exts) {
  EVP_PKEY* key = pkey != nullptr ? PKEY_evp(pkey) : nullptr;
  int reason = 0;
  CRL* crl = nullptr;
  if (issuer == nullptr || issuer->x509 == nullptr || key == nullptr) {
    reason = ERR_R_INTERNAL_ERROR;
  } else {
    try {
      crl = make(revoked, issuer->x509, key, md_nid, this_update, next_update, days, hours, minutes, crl_exts, &reason);
    } catch (const std::bad_alloc&) {
      // The exception ends here, so callers see a null result and a queued entry like for other
      // failures.
      reason = ERR_R_MALLOC_FAILURE;
    }
  }
  if (crl == nullptr) {
    // The specific reason goes in first and the general 66 after it: a wrong key queues
    // CADB_R_KEYS_MISMATCH, then 66. When the reason is already 66, only the general entry is
    // added.
    if (reason != kCadbLib && reason != 0) VORNA_ERR(kLib, CADB_F_CRL_MAKE, reason);
    VORNA_ERR(kLib, CADB_F_CRL_MAKE, kCadbLib);
  }
  return crl;
}

}  // namespace vorna
