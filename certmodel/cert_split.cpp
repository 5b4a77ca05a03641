/*
 * Turns a decoded X509 into a CERT view and takes it apart again. Bytes enter through
 * CERT_read_buffer, pass through a memory stream into CERT_read_bio and end in CERT_split, which
 * fills the view step by step and hands a half-filled one to CERT_free on failure. A view shares
 * its X509 by reference count and owns its other pointers, except for pkey_usage_period, which
 * borrows from v3exts. The key-usage queries build a short-lived view of the extensions alone, so
 * they also work for a certificate whose public key cannot be read. CRLs and verification errors
 * are released through two process-wide function pointers.
 */
#include "certmodel/cert_split.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "certmodel/crl.hpp"
#include "certmodel/finger_print.hpp"
#include "certmodel/pem.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/t_text.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_key_usage.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kCadbLib = 66;
constexpr const char* kLabel = "CERTIFICATE";

// Atomic because one thread may install a function while another is cleaning a view.
std::atomic<void (*)(CRL*)> g_crl_free{nullptr};
std::atomic<void (*)(X509_VERIFY_ERROR*)> g_error_free{nullptr};

// Attribute list, printed text and fingerprint of a name that has entries.
bool split_name(X509_NAME* name, ATTRIBUTE** list, BUFFER** text, BUFFER** finger) {
  // An absent or empty name is a success that leaves all three outputs NULL, so callers must
  // accept NULL views.
  if (name == nullptr || X509_NAME_entry_count(name) == 0) return true;
  // The steps run left to right and stop at the first failure. What was already made stays in the
  // outputs, where the caller's CERT_free finds it.
  return (*list = X509_NAME_split(name)) != nullptr && (*text = X509_NAME_buffer_print(name)) != nullptr &&
         (*finger = X509_NAME_finger_print(name)) != nullptr;
}

// True when both names hold the same encoding, so that their views agree.
bool same_encoding(const X509_NAME* a, const X509_NAME* b) {
  // A modified name has a cached encoding that no longer matches its entries, so it cannot be
  // compared by bytes. False only costs speed here: the caller then splits the issuer on its own.
  if (a == nullptr || b == nullptr || a->modified || b->modified || a->bytes == nullptr || b->bytes == nullptr)
    return false;
  return a->bytes->length == b->bytes->length &&
         std::memcmp(a->bytes->data, b->bytes->data, static_cast<size_t>(a->bytes->length)) == 0;
}

// NULL stands for a missing source as well as for a failed copy, so a caller that must tell them
// apart has to know that the source exists.
BUFFER* copy_buffer(const BUFFER* b) { return b != nullptr ? BUFFER_fill(b->data, b->length) : nullptr; }

// The issuer's views as copies of the subject's (the same name).
bool copy_subject_views(CERT* cert) {
  for (const ATTRIBUTE* a = cert->subject; a != nullptr; a = a->next)
    if (ATTRIBUTE_add_ex(&cert->issuer, a->nid, a->value, a->length, a->type) == nullptr) return false;
  // With an empty subject there is no text or fingerprint to copy. Without this return the NULL
  // from copy_buffer would count as a failure. Past it split_name has made both, so NULL can only
  // mean that the copy failed.
  if (cert->subject == nullptr) return true;
  return (cert->issuer_text = copy_buffer(cert->subject_text)) != nullptr &&
         (cert->issuer_fingerprint = copy_buffer(cert->subject_fingerprint)) != nullptr;
}

// Only the extension views: what the key-usage checks need, for any key.
CERT* split_extensions(X509* x509) {
  // No error is queued here or below by this function itself; callers see only NULL.
  if (x509 == nullptr || x509->cert_info == nullptr) return nullptr;
  CERT* cert = CERT_new();
  if (cert == nullptr) return nullptr;
  CRYPTO_add(&x509->references, 1, CRYPTO_LOCK_X509);
  cert->x509 = x509;
  if (x509->cert_info->extensions != nullptr) {
    V3EXTS* list = V3EXT_X509_EXTENSIONS_parse(x509);
    if (list != nullptr) cert->v3exts = CADB_V3EXT_parse_extensions(list);
    // Taken before the list is freed, because it tests the list pointer. The parsed views outlive
    // the list.
    const bool ok = list != nullptr && cert->v3exts != nullptr;
    V3EXTS_free(list);
    if (!ok) {
      CERT_free(cert);
      return nullptr;
    }
  }
  return cert;
}

// Each attempt gets its own stream, since reading consumes a memory BIO and a failed DER try would
// leave the PEM try without its first bytes. The caller owns the result.
X509* decode(int mode, const void* data, int length) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  X509* x = nullptr;
  if (length == 0 || ::BIO_write(b, data, length) == length) x = CERT_read_bio(mode, b);
  ::BIO_free(b);
  return x;
}

// The data inside "-----BEGIN CERTIFICATE-----" armour, read as PEM.
X509* decode_bare_base64(const void* data, int length) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The END line has to start on a line of its own. Data ending in "AB==" gets a newline added,
  // while data ending in "AB==\n" is left as it is, so no blank line appears before the armour
  // ends.
  const bool has_eol = length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r');
  X509* x = nullptr;
  if (::BIO_printf(b, "-----BEGIN %s-----\n", kLabel) > 0 && (length == 0 || ::BIO_write(b, data, length) == length) &&
      (has_eol || ::BIO_write(b, "\n", 1) == 1) && ::BIO_printf(b, "-----END %s-----\n", kLabel) > 0) {
    x = CERT_read_bio(2, b);
  }
  ::BIO_free(b);
  return x;
}

}  // namespace

void CERT_set_crl_free(void (*crl_free)(CRL*)) { g_crl_free.store(crl_free); }
void CERT_set_error_free(void (*error_free)(X509_VERIFY_ERROR*)) { g_error_free.store(error_free); }

CERT* CERT_new() {
  auto* cert = static_cast<CERT*>(std::calloc(1, sizeof(CERT)));
  if (cert == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Zero is a real answer for valid (invalid), so the zeroed memory cannot serve as "not known
  // yet" and -1 is stored instead.
  cert->self_issued = -1;
  cert->valid = -1;
  return cert;
}

void CERT_clean(CERT* cert) {
  if (cert == nullptr) return;
  // Saved across the memset below, because the issuer is not released here. The caller still has
  // to free it or keep it.
  CERT* issuer = cert->issuer_cert;
  BUFFER_free(cert->serial);
  ATTRIBUTE_free(cert->subject);
  ATTRIBUTE_free(cert->issuer);
  CADB_V3EXT_free_extensions(cert->v3exts);
  if (cert->errors != nullptr) {
    // Loaded once, so that the test and the call use the same pointer even if another thread
    // installs a new one in between.
    if (auto* f = g_error_free.load(); f != nullptr) {
      stack_pop_free(cert->errors, f);
    } else {
      ::OPENSSL_sk_free(sk_raw(cert->errors));
    }
  }
  // Drops only this view's reference; the X509 lives on while others hold one.
  X509_free(cert->x509);
  BUFFER_free(cert->key_fingerprint);
  BUFFER_free(cert->subject_text);
  BUFFER_free(cert->issuer_text);
  if (cert->crl != nullptr) {
    if (auto* f = g_crl_free.load(); f != nullptr) f(cert->crl);
  }
  BUFFER_free(cert->subject_fingerprint);
  BUFFER_free(cert->issuer_fingerprint);
  // Also clears pkey_usage_period, which has pointed into freed memory since v3exts was released.
  // The -1 defaults of CERT_new are not restored: valid and self_issued are 0 afterwards.
  std::memset(cert, 0, sizeof *cert);
  cert->issuer_cert = issuer;
}

void CERT_free(CERT* cert) {
  // Walks up the chain without recursion: each view is freed after the
  // views above it.
  while (cert != nullptr) {
    CERT* top = cert;
    CERT* below = nullptr;
    // Starts again from the bottom on every round. For leaf, intermediate and root, the first
    // round frees the root, the second the intermediate, and the third finds the leaf without an
    // issuer and ends the loop. A chain of n views takes about n*n/2 steps, which is small for
    // usual chain lengths.
    while (top->issuer_cert != nullptr) {
      below = top;
      top = top->issuer_cert;
    }
    CERT_clean(top);
    std::free(top);
    if (below == nullptr) break;
    // Unlinks the view just freed, so that the next walk stops at below instead of following a
    // dangling pointer.
    below->issuer_cert = nullptr;
  }
}

CERT* CERT_split(X509* x509, long) {
  if (x509 == nullptr || x509->cert_info == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_SPLIT, kCadbLib);
    return nullptr;
  }
  CERT* cert = CERT_new();
  if (cert == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_SPLIT, kCadbLib);
    return nullptr;
  }
  // Taken before any step that can fail, so that CERT_free on the error path gives back exactly
  // this reference and leaves the caller's own untouched.
  CRYPTO_add(&x509->references, 1, CRYPTO_LOCK_X509);
  cert->x509 = x509;
  X509_CINF* ci = x509->cert_info;
  EVP_PKEY* key = X509_get_pubkey(x509);
  // Zero means go on. Each later step runs only while it is zero, so the first failure is the one
  // reported. The value kCadbLib adds no entry of its own, only the closing one that every failure
  // gets.
  int reason = 0;
  if (key == nullptr) {
    reason = CADB_R_UNABLE_TO_GET_PUBLIC_KEY;
  } else {
    cert->version = ci->version != nullptr ? static_cast<int>(::ASN1_INTEGER_get(ci->version)) : 0;
    cert->key_algorithm = ci->key != nullptr && ci->key->algor != nullptr ? OBJ_obj2nid(ci->key->algor->algorithm) : 0;
    cert->signature_algorithm = ci->signature != nullptr ? OBJ_obj2nid(ci->signature->algorithm) : 0;
    cert->key_bits = EVP_PKEY_bits(key);
    cert->missing_parameters = EVP_PKEY_missing_parameters(key) ? 1 : 0;
    if (ci->serialNumber == nullptr || (cert->serial = ASN1_INTEGER_buffer_copy(ci->serialNumber)) == nullptr) {
      reason = kCadbLib;
    }
  }
  if (reason == 0 && (ci->validity == nullptr || vorna::ASN1_TIME_to_tm(ci->validity->notBefore, &cert->not_before) == nullptr ||
                      vorna::ASN1_TIME_to_tm(ci->validity->notAfter, &cert->not_after) == nullptr)) {
    reason = CADB_R_INVALID_DATA;
  }
  // The subject must be split first, because equal encodings let the issuer's views be copied from
  // it. This spares a self-issued certificate a second split, print and fingerprint.
  if (reason == 0 &&
      (!split_name(ci->subject, &cert->subject, &cert->subject_text, &cert->subject_fingerprint) ||
       !(same_encoding(ci->subject, ci->issuer)
             ? copy_subject_views(cert)
             : split_name(ci->issuer, &cert->issuer, &cert->issuer_text, &cert->issuer_fingerprint)))) {
    reason = kCadbLib;
  }
  // Asks X509_NAME_cmp and not same_encoding, which also says false when a cached encoding is
  // missing or outdated. Otherwise the -1 from CERT_new stays.
  if (reason == 0 && X509_NAME_cmp(ci->subject, ci->issuer) == 0) cert->self_issued = 1;
  if (reason == 0 && stack_num(ci->extensions) > 0) {
    V3EXTS* list = V3EXT_X509_EXTENSIONS_parse(x509);
    if (list == nullptr || (cert->v3exts = CADB_V3EXT_parse_extensions(list)) == nullptr) reason = kCadbLib;
    V3EXTS_free(list);
    if (const CADB_V3EXT* p = CADB_V3EXT_ext_by_nid(cert->v3exts, NID_privateKeyUsagePeriod);
        p != nullptr && p->parsed) {
      // Borrowed, not copied: it is valid only as long as v3exts and must not be freed by itself.
      cert->pkey_usage_period = static_cast<const CADB_PKEY_USAGE_PERIOD*>(p->value.ptr);
    }
  }
  if (reason == 0 && (cert->key_fingerprint = X509_PUBKEY_get_finger_print(ci->key, key)) == nullptr) reason = kCadbLib;
  // X509_get_pubkey handed out a reference, which is given back here on success and failure alike,
  // after the fingerprint has used the key.
  EVP_PKEY_free(key);
  if (reason != 0) {
    CERT_free(cert);
    if (reason != kCadbLib) VORNA_ERR(kLib, CADB_F_CERT_SPLIT, reason);
    VORNA_ERR(kLib, CADB_F_CERT_SPLIT, kCadbLib);
    return nullptr;
  }
  return cert;
}

CERT* CERT_split_checks(X509* x509) {
  CERT* cert = split_extensions(x509);
  // A view that is not NULL proves that x509 and its cert_info exist, so neither is tested again.
  // Without a version field the zero from CERT_new stands, which means v1.
  if (cert != nullptr && x509->cert_info->version != nullptr)
    cert->version = static_cast<int>(::ASN1_INTEGER_get(x509->cert_info->version));
  return cert;
}

// Mode 0 is refused here, because detection needs to read the same bytes several times and a
// stream gives them once.
X509* CERT_read_bio(int mode, ::BIO* bp) {
  switch (mode) {
    case 1:
      return vorna::d2i_X509_bio(bp, nullptr);
    case 2:
      return vorna::PEM_read_bio_X509(bp, nullptr, nullptr, nullptr);
    default:
      VORNA_ERR(kLib, CADB_F_CERT_READ_BIO, CADB_R_ENCODE_TYPE);
      return nullptr;
  }
}

CERT* CERT_read_buffer(int mode, const void* data, int length, long flags) {
  if (mode < 0 || mode > 2) {
    VORNA_ERR(kLib, CADB_F_CERT_READ_BUFFER, CADB_R_ENCODE_TYPE);
    return nullptr;
  }
  X509* x = nullptr;
  if (data != nullptr && length >= 0) {
    if (mode == 0) {
      x = decode(1, data, length);
      if (x == nullptr) {
        // A wrong guess at the format should leave no trace for the caller. This empties the whole
        // queue, including entries from before this call. Errors of the last attempt, the bare
        // base64 one, are kept.
        ERR_clear_error();
        x = decode(2, data, length);
      }
      if (x == nullptr) {
        ERR_clear_error();
        x = decode_bare_base64(data, length);
      }
    } else {
      x = decode(mode, data, length);
    }
  } else {
    VORNA_ERR(kLib, CADB_F_CERT_READ_BUFFER, ERR_R_INTERNAL_ERROR);
  }
  CERT* cert = x != nullptr ? CERT_split(x, flags) : nullptr;
  // CERT_split took its own reference, so this drops the decoder's and leaves the view as the only
  // holder. If the split failed, it frees the certificate.
  X509_free(x);
  if (cert == nullptr) VORNA_ERR(kLib, CADB_F_CERT_READ_BUFFER, kCadbLib);
  return cert;
}

CERT* CERT_read(const void* data, int length) { return CERT_read_buffer(0, data, length, -1); }

BUFFER* CERT_get(const CERT* cert, int format) {
  if (cert == nullptr || cert->x509 == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BUFFER* out = nullptr;
  // Only these two formats are written through a stream; the rest, DER included, are encoded
  // straight into a buffer.
  if (format == 2 || format == 5) {
    ::BIO* b = ::BIO_new(BIO_s_mem());
    if (b != nullptr) {
      const int ok = format == 2 ? vorna::PEM_write_bio_X509(b, cert->x509) : X509_print(b, cert->x509);
      if (ok == 1) out = BUFFER_bio_read(b, 0);
      ::BIO_free(b);
    }
  } else {
    out = x2der(cert->x509, reinterpret_cast<::i2d_of_void*>(i2d_X509));
  }
  if (out == nullptr) VORNA_ERR(kLib, CADB_F_CERT_GET, kCadbLib);
  return out;
}

CERT* CERT_dup(const CERT* cert) {
  // Goes through the encoding and back, so the copy has an X509 of its own instead of sharing this
  // one by reference.
  BUFFER* der = CERT_get(cert, 1);
  if (der == nullptr) return nullptr;
  CERT* copy = CERT_read_buffer(1, der->data, der->length, -1);
  BUFFER_free(der);
  return copy;
}

int CERT_is_self_signed(const CERT* cert) {
  // The names are compared first, which avoids a costly signature check for a certificate that
  // some other issuer signed.
  if (cert == nullptr || cert->x509 == nullptr || cert->x509->cert_info == nullptr ||
      X509_NAME_cmp(cert->x509->cert_info->subject, cert->x509->cert_info->issuer) != 0) {
    VORNA_ERR(kLib, CADB_F_CERT_IS_SELF_SIGNED, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  EVP_PKEY* key = X509_get_pubkey(cert->x509);
  if (key == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_IS_SELF_SIGNED, CADB_R_UNABLE_TO_GET_PUBLIC_KEY);
    return 0;
  }
  const int ok = X509_verify(cert->x509, key);
  EVP_PKEY_free(key);
  // Anything but 1 counts as a failure, so a negative error result is not mistaken for a good
  // signature.
  if (ok != 1) {
    VORNA_ERR(kLib, CADB_F_CERT_IS_SELF_SIGNED, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int CERT_is_private_key_valid(const CERT* cert) {
  if (cert == nullptr) {
    VORNA_ERR(kLib, CADB_F_CERT_IS_SELF_SIGNED, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const CADB_PKEY_USAGE_PERIOD* p = cert->pkey_usage_period;
  if (p == nullptr) return 1;
  struct tm now {};
  get_gmtm(&now);
  // Either bound may be missing and is then not checked. Both are inclusive: with notBefore at
  // 12:00:00, 11:59:59 is too early and 12:00:00 passes.
  if (p->notBefore != nullptr && tm_comp(&now, p->notBefore) < 0) {
    VORNA_ERR(kLib, 0, CADB_R_PKEY_NOT_YET_VALID);
    return 0;
  }
  if (p->notAfter != nullptr && tm_comp(&now, p->notAfter) > 0) {
    VORNA_ERR(kLib, 0, CADB_R_PKEY_EXPIRED);
    return 0;
  }
  return 1;
}

unsigned long X509_get_key_usage(X509* cert) {
  if (cert == nullptr) return 0;
  CERT* view = split_extensions(cert);
  if (view == nullptr) return 0;
  const CADB_V3EXT* ku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_keyUsage);
  // Without the extension the key is unrestricted, so all bits are set and a test such as word &
  // 0x04 succeeds. A failure returns 0 instead, which passes no such test. The word is read before
  // CERT_free releases the view that holds it.
  const unsigned long word = ku == nullptr ? 0xFFFFFFFFUL : static_cast<unsigned long>(ku->value.word);
  CERT_free(view);
  return word;
}

int X509_check_ext_key_usage(X509* cert, int nid) {
  int ok = 0;
  if (cert != nullptr) {
    if (CERT* view = split_extensions(cert); view != nullptr) {
      const CADB_V3EXT* eku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_extendedKeyUsage);
      if (eku == nullptr) {
        // An absent extension places no limit on the key. One that is present but did not parse
        // falls through both branches and leaves ok at 0.
        ok = 1;
      } else if (eku->parsed) {
        const auto* oids = static_cast<const CADB_OIDS*>(eku->value.ptr);
        // Stops at the first match. An empty list matches nothing, so the check fails.
        for (int i = 0, n = stack_num(oids); !ok && i < n; ++i) {
          const int have = stack_value(oids, i)->nid;
          ok = have == nid || have == NID_anyExtendedKeyUsage;
        }
      }
      CERT_free(view);
    }
  }
  if (!ok) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509_CHECK_EXT_KEY_USAGE, X509V3_R_FAILED);
  return ok;
}

}  // namespace vorna
