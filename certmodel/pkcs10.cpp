/*
 * Turns a certification request into a PKCS10 view, writes it back as bytes or text, and checks
 * signatures and keys between requests and certificates. Input goes through read_buffer, which
 * decodes with req_decode and PKCS10_read_bio and hands the X509_REQ to PKCS10_split; msie_read
 * adds BEGIN and END lines and re-enters read_buffer with its fall-back switched off. The view
 * holds its own reference to the request, so the reader drops its own right after the split, and
 * later output and checks work from the held request. Several steps clear the thread's whole error
 * queue, so entries queued before a read may be gone after it.
 */
#include "certmodel/pkcs10.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "certmodel/finger_print.hpp"
#include "certmodel/pem.hpp"
#include "certmodel/t_text.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/x509_attr_split.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x_all_keys.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
// Equal to kLib but used as a reason code. Inside PKCS10_split it also marks a failure with no
// more exact reason, so it is queued once, while any other reason is queued ahead of it.
constexpr int kCadbLib = 66;
constexpr char kLabel[] = "CERTIFICATE REQUEST";

int obj_nid(const X509_ALGOR* a) { return a != nullptr ? OBJ_obj2nid(a->algorithm) : 0; }

}  // namespace

PKCS10* PKCS10_new() {
  // Zeroed memory matters: PKCS10_split can stop at any step and PKCS10_free then finds NULL in
  // the parts not yet filled.
  auto* p = static_cast<PKCS10*>(std::calloc(1, sizeof(PKCS10)));
  if (p == nullptr) {
    VORNA_ERR(kLib, CADB_F_PKCS10_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  p->signature_valid = -1;
  return p;
}

// The wipe at the end leaves every pointer NULL, so cleaning the same record twice frees nothing
// twice. It also leaves signature_valid at 0, not at the -1 that PKCS10_new sets.
void PKCS10_clean(PKCS10* p) {
  if (p == nullptr) return;
  ATTRIBUTE_free(p->subject);
  ATTRIBUTE_free(p->attributes);
  CADB_V3EXT_free_extensions(p->extensions);
  X509_REQ_free(p->req);
  BUFFER_free(p->key_fingerprint);
  BUFFER_free(p->subject_fingerprint);
  ::OPENSSL_cleanse(p, sizeof *p);
}

void PKCS10_free(PKCS10* p) {
  if (p == nullptr) return;
  PKCS10_clean(p);
  std::free(p);
}

// Fills the view step by step, with reason acting as the gate: once it is not 0 the later steps
// are skipped and the common exit frees the key and the half-built view. The request itself is
// changed on the way, because its extension list is rebuilt.
PKCS10* PKCS10_split(X509_REQ* req, long) {
  if (req == nullptr || req->req_info == nullptr) {
    VORNA_ERR(kLib, CADB_F_PKCS10_SPLIT, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(kLib, CADB_F_PKCS10_SPLIT, kCadbLib);
    return nullptr;
  }
  PKCS10* p = PKCS10_new();
  if (p == nullptr) {
    VORNA_ERR(kLib, CADB_F_PKCS10_SPLIT, kCadbLib);
    return nullptr;
  }
  // The view's own reference, dropped by PKCS10_clean. It is taken before anything can fail, so
  // the error exit may always go through PKCS10_free.
  CRYPTO_add(&req->references, 1, CRYPTO_LOCK_X509_REQ);
  p->req = req;
  X509_REQ_INFO* ri = req->req_info;
  EVP_PKEY* key = nullptr;
  int reason = 0;
  // A missing version passes as 0. A version of 1 sets reason 123, and the exit then queues 123
  // followed by 66.
  if (ri->version != nullptr && ::ASN1_INTEGER_get(ri->version) != 0) {
    reason = CADB_R_INVALID_PKCS10_VERSION;
  } else {
    p->key_algorithm = ri->pubkey != nullptr ? obj_nid(ri->pubkey->algor) : 0;
    p->signature_algorithm = obj_nid(req->sig_alg);
    if ((key = X509_REQ_get_pubkey(req)) == nullptr) reason = CADB_R_UNABLE_TO_GET_PUBLIC_KEY;
  }
  if (reason == 0) {
    p->key_bits = EVP_PKEY_bits(key);
    p->subject = X509_NAME_split(ri->subject);
    // The list belongs to the request and may be left from an earlier split. It is freed and set
    // to NULL first, since X509_ATTRIBUTES_split is given its address to fill again below; a stale
    // pointer here would be used after its release.
    stack_pop_free(ri->extensions, X509_EXTENSION_free);
    ri->extensions = nullptr;
    // A NULL subject counts as a failure only when the name has entries; a request with an empty
    // name is accepted and keeps subject NULL.
    if ((p->key_fingerprint = EVP_PKEY_get_finger_print(key)) == nullptr ||
        (p->subject == nullptr && X509_NAME_entry_count(ri->subject) > 0)) {
      reason = kCadbLib;
    } else {
      // The split returns NULL both for no attributes and on failure; only a
      // failure queues an entry.
      const int top = ERR_get_state()->top;
      p->attributes = X509_ATTRIBUTES_split(ri->attributes, &ri->extensions);
      if (p->attributes == nullptr && ERR_get_state()->top != top) reason = kCadbLib;
    }
  }
  if (reason == 0 && (p->subject_fingerprint = X509_NAME_finger_print(ri->subject)) == nullptr) reason = kCadbLib;
  if (reason == 0 && ri->extensions != nullptr) {
    // The parsed list is only a step between the request's raw extensions and the view's own; it
    // is released on success and failure alike.
    V3EXTS* list = V3EXT_EXTENSIONS_parse(ri->extensions);
    if (list == nullptr || (p->extensions = CADB_V3EXT_parse_extensions(list)) == nullptr) {
      reason = kCadbLib;
    } else if (const CADB_V3EXT* v = CADB_V3EXT_ext_by_nid(p->extensions, NID_privateKeyUsagePeriod);
               v != nullptr && v->parsed) {
      // Borrowed from p->extensions, so it must not be freed by itself and is valid only as long
      // as that list.
      p->pkey_usage_period = static_cast<const CADB_PKEY_USAGE_PERIOD*>(v->value.ptr);
    }
    V3EXTS_free(list);
  }
  if (reason == 0) {
    p->kind = PKCS10_KIND_PKCS10;
    // The result is stored whatever it is, and the queue is cleared so that a bad signature leaves
    // no error behind. With a result of 1 the key check is skipped; with 0 or -1 the view survives
    // only if EVP_PKEY_is_pubkey_valid returns 1.
    p->signature_valid = X509_REQ_verify(req, key);
    ERR_clear_error();
    if (p->signature_valid != 1 && EVP_PKEY_is_pubkey_valid(key, 1) != 1) reason = kCadbLib;
  }
  EVP_PKEY_free(key);
  // PKCS10_free also gives back the reference taken above, so after a failure the caller's request
  // has the count it came with.
  if (reason != 0) {
    PKCS10_free(p);
    if (reason != kCadbLib) VORNA_ERR(kLib, CADB_F_PKCS10_SPLIT, reason);
    VORNA_ERR(kLib, CADB_F_PKCS10_SPLIT, kCadbLib);
    return nullptr;
  }
  return p;
}

X509_REQ* PKCS10_read_bio(int format, ::BIO* bp) {
  switch (format) {
    case CADB_FORMAT_DER:
      // The vorna:: prefix is needed here and in the PEM case: bp is a global ::BIO, so an
      // unqualified call would also look among the toolkit's global functions of the same name.
      return vorna::d2i_X509_REQ_bio(bp, nullptr);
    case CADB_FORMAT_PEM:
      return vorna::PEM_read_bio_X509_REQ(bp, nullptr, nullptr, nullptr);
    default:
      VORNA_ERR(kLib, CADB_F_PKCS10_READ_BIO, CADB_R_ENCODE_TYPE);
      return nullptr;
  }
}

namespace {

// Copies the bytes into a memory BIO and reads one request from it. With length 0 the write is
// skipped and the reader meets an empty BIO, so the failure comes from the reader.
X509_REQ* req_decode(int format, const void* data, int length) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  X509_REQ* x = nullptr;
  if (length == 0 || ::BIO_write(b, data, length) == length) x = PKCS10_read_bio(format, b);
  ::BIO_free(b);
  return x;
}

// Declared ahead because read_buffer and msie_read call each other; allow_msie ends the recursion
// after one round.
PKCS10* msie_read(const char* text, int length, long flags);

// The reader with its one fall-back to the MSIE form; the read inside the
// MSIE form passes allow_msie false, so the form is never wrapped twice.
PKCS10* read_buffer(int format, const void* data, int length, long flags, bool allow_msie) {
  if (data == nullptr) return nullptr;
  if (format != CADB_FORMAT_DETECT && format != CADB_FORMAT_DER && format != CADB_FORMAT_PEM) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, CADB_R_ENCODE_TYPE);
    return nullptr;
  }
  if (length < 0) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  X509_REQ* x = nullptr;
  // Only detection clears the errors of its attempts. With a named format a decoding failure
  // returns at once, so the MSIE form is then tried only when the request decoded but the split
  // failed.
  if (format == CADB_FORMAT_DETECT) {
    x = req_decode(CADB_FORMAT_DER, data, length);
    if (x == nullptr) {
      ERR_clear_error();
      x = req_decode(CADB_FORMAT_PEM, data, length);
      if (x == nullptr) ERR_clear_error();
    }
  } else {
    x = req_decode(format, data, length);
    if (x == nullptr) {
      VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, kCadbLib);
      return nullptr;
    }
  }
  PKCS10* p = x != nullptr ? PKCS10_split(x, flags) : nullptr;
  // The split took its own reference, so this one is dropped whether or not a view came back.
  X509_REQ_free(x);
  if (p == nullptr && allow_msie) {
    ERR_clear_error();
    p = msie_read(static_cast<const char*>(data), length, flags);
  }
  if (p == nullptr) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, kCadbLib);
    return nullptr;
  }
  // Overwrites the kind 3 that msie_read sets, so a bare base64 body accepted through the
  // fall-back is reported as kind 2.
  p->kind = PKCS10_KIND_PKCS10;
  return p;
}

// The MSIE form of exactly length bytes (an empty text fails).
PKCS10* msie_read(const char* text, int length, long flags) {
  if (text == nullptr || length <= 0) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  std::string pem;
  try {
    // The added text is at most 73 characters: 37 for the BEGIN line, 35 for the END line and one
    // line feed. With 80 spare the string does not move while it grows, so the wipe below covers
    // its only allocation.
    pem.reserve(static_cast<size_t>(length) + 80);
    pem.append("-----BEGIN ").append(kLabel).append("-----\r\n");
    pem.append(text, static_cast<size_t>(length));
    // The END line has to start on a line of its own, so a line feed is added when the body does
    // not end in CR or LF.
    if (text[length - 1] != '\r' && text[length - 1] != '\n') pem.push_back('\n');
    pem.append("-----END ").append(kLabel).append("-----\r\n");
  } catch (const std::bad_alloc&) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  PKCS10* p = read_buffer(CADB_FORMAT_PEM, pem.data(), static_cast<int>(pem.size()), flags, false);
  ::OPENSSL_cleanse(pem.data(), pem.size());
  if (p == nullptr) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, kCadbLib);
    return nullptr;
  }
  p->kind = PKCS10_KIND_MSIE;
  return p;
}

// Keeps the base64 alphabet, the padding sign and line ends; spaces, tabs and hyphens are dropped,
// so "MI IB" becomes "MIIB".
bool base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

}  // namespace

PKCS10* PKCS10_read_buffer(int format, const void* data, int length, long flags) {
  return read_buffer(format, data, length, flags, true);
}

PKCS10* PKCS10_MSIE_read_buffer(const char* text, int length, long flags) {
  // The NUL search happens only for length 0, so data of a given length need not be terminated.
  // NULL is passed on for msie_read to reject.
  if (text != nullptr && length == 0) length = static_cast<int>(std::strlen(text));
  return msie_read(text, length, flags);
}

PKCS10* PKCS10_MSIE_read(const char* text, int length) { return PKCS10_MSIE_read_buffer(text, length, -1); }

PKCS10* PKCS10_read(const void* data, int length) {
  if (data == nullptr) return nullptr;
  // This call already includes the MSIE fall-back, so a plain base64 body normally ends here with
  // kind 2.
  if (PKCS10* p = read_buffer(CADB_FORMAT_DETECT, data, length, -1, true); p != nullptr) return p;
  ERR_clear_error();
  const auto* text = static_cast<const char*>(data);
  if (PKCS10* p = msie_read(text, length, -1); p != nullptr) return p;
  ERR_clear_error();
  // Nothing is left to filter, and a negative length must not reach the size_t cast below. The
  // call fails by design and leaves its error as the reported one.
  if (length <= 0) return msie_read(text, 0, -1);
  std::string kept;
  try {
    // The filtered text is never longer than the input, so push_back does not reallocate and the
    // wipe at the end reaches all of it.
    kept.reserve(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    VORNA_ERR(kLib, CADB_F_PKCS10_READ_BUFFER, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0; i < length; ++i) {
    if (base64_char(static_cast<unsigned char>(text[i]))) kept.push_back(text[i]);
  }
  const int n = static_cast<int>(kept.size());
  PKCS10* p = read_buffer(CADB_FORMAT_PEM, kept.data(), n, -1, false);
  if (p == nullptr) {
    ERR_clear_error();
    p = msie_read(kept.data(), n, -1);
  }
  ::OPENSSL_cleanse(kept.data(), kept.size());
  return p;
}

// PEM and text are written through a memory BIO; every other format, an unknown one included,
// starts from DER, which is then turned into base64 in place for format 6. A failed conversion
// frees the buffer, so no half-converted result is returned.
BUFFER* PKCS10_get(const PKCS10* p, int format) {
  if (p == nullptr || p->req == nullptr) {
    VORNA_ERR(kLib, CADB_F_X_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BUFFER* out = nullptr;
  if (format == CADB_FORMAT_PEM || format == CADB_FORMAT_TEXT) {
    ::BIO* b = ::BIO_new(BIO_s_mem());
    if (b != nullptr) {
      const int ok = format == CADB_FORMAT_PEM ? PEM_write_bio_X509_REQ(b, p->req) : X509_REQ_print(b, p->req);
      if (ok == 1) out = BUFFER_bio_read(b, 0);
      ::BIO_free(b);
    }
  } else {
    out = x2der(p->req, reinterpret_cast<::i2d_of_void*>(i2d_X509_REQ));
    if (out != nullptr && format == CADB_FORMAT_BASE64 && BUFFER_to_base64(out) == nullptr) {
      BUFFER_free(out);
      out = nullptr;
    }
  }
  if (out == nullptr) VORNA_ERR(kLib, CADB_F_X_GET, kCadbLib);
  return out;
}

namespace {

// Takes over the key and frees it, which lets callers pass the result of a get_pubkey call
// directly; a NULL from a failed extraction gives 0.
int verify_with(const PKCS10* p, EVP_PKEY* key) {
  if (key == nullptr) return 0;
  const int r = X509_REQ_verify(p->req, key);
  EVP_PKEY_free(key);
  return r;
}

// A view fresh from PKCS10_new has kind 0 and is refused. The kind of the other request, which
// only supplies a key, is not looked at.
bool verifiable(const PKCS10* p) {
  return p != nullptr && p->req != nullptr && (p->kind == PKCS10_KIND_PKCS10 || p->kind == PKCS10_KIND_MSIE);
}

}  // namespace

int PKCS10_verify_by_PKCS10(const PKCS10* p, const PKCS10* other) {
  if (!verifiable(p) || other == nullptr || other->req == nullptr) return 0;
  return verify_with(p, X509_REQ_get_pubkey(other->req));
}

int PKCS10_verify_by_CERT(const PKCS10* p, const CERT* cert) {
  if (!verifiable(p) || cert == nullptr || cert->x509 == nullptr) return 0;
  return verify_with(p, X509_get_pubkey(cert->x509));
}

BUFFER* PKCS10_print_public_key(const PKCS10* p) {
  if (p == nullptr || p->req == nullptr || p->req->req_info == nullptr || p->req->req_info->pubkey == nullptr) {
    return nullptr;
  }
  const X509_PUBKEY* spki = p->req->req_info->pubkey;
  const ASN1_OBJECT* obj = spki->algor != nullptr ? spki->algor->algorithm : nullptr;
  const int nid = OBJ_obj2nid(obj);
  const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
  char dotted[256] = "";
  // The last argument 1 asks for the numeric form, so an RSA key shows as "rsaEncryption
  // (1.2.840.113549.1.1.1)". An algorithm without a known NID prints as UNKNOWN followed by its
  // number.
  if (obj != nullptr) OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  bool ok = ::BIO_printf(b, "Subject Public Key Info:\n%4sPublic Key Algorithm: %s (%s)\n", "",
                         ln != nullptr ? ln : "UNKNOWN", dotted) > 0;
  EVP_PKEY* key = ok ? X509_REQ_get_pubkey(p->req) : nullptr;
  if (ok) {
    // A key that cannot be decoded is not a failure: a line saying so takes the place of the key
    // and the text is still returned.
    ok = key != nullptr ? print_public_key(b, key) == 1 : ::BIO_printf(b, "%4sUnable to load Public Key\n", "") > 0;
  }
  EVP_PKEY_free(key);
  BUFFER* out = ok ? BUFFER_bio_read(b, 0) : nullptr;
  ::BIO_free(b);
  return out;
}

BUFFER* PKCS10_print_signature(const PKCS10* p) {
  if (p == nullptr || p->req == nullptr) return nullptr;
  const int nid = obj_nid(p->req->sig_alg);
  const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  bool ok = ::BIO_printf(b, "Signature Algorithm: %s", ln != nullptr ? ln : "UNKNOWN") > 0;
  const ::ASN1_BIT_STRING* sig = p->req->signature;
  const int n = sig != nullptr ? sig->length : 0;
  for (int i = 0; ok && i < n; ++i) {
    // Starts a new indented line every 18 bytes. A signature of 20 bytes gives lines of 18 and 2,
    // the first ending in a colon because only the very last byte goes without one.
    if (i % 18 == 0 && ::BIO_printf(b, "\n%4s", "") <= 0) ok = false;
    if (ok && ::BIO_printf(b, "%02x%s", sig->data[i], i + 1 < n ? ":" : "") <= 0) ok = false;
  }
  if (ok && ::BIO_write(b, "\n", 1) != 1) ok = false;
  BUFFER* out = ok ? BUFFER_bio_read(b, 0) : nullptr;
  ::BIO_free(b);
  return out;
}

int CERT_PKCS10_is_pair(const CERT* cert, const PKCS10* p) {
  if (cert == nullptr || cert->x509 == nullptr || p == nullptr || p->req == nullptr) return 0;
  EVP_PKEY* a = X509_get_pubkey(cert->x509);
  EVP_PKEY* b = X509_REQ_get_pubkey(p->req);
  // EVP_PKEY_cmp has negative results for keys it cannot compare; testing for exactly 1 turns
  // these into 0 as well.
  const int r = a != nullptr && b != nullptr && EVP_PKEY_cmp(a, b) == 1 ? 1 : 0;
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return r;
}

// Checks the signature alone: the issuer name and validity dates are not compared here.
int CERT_verify_by_CERT(const CERT* cert, const CERT* issuer) {
  if (cert == nullptr || cert->x509 == nullptr || issuer == nullptr || issuer->x509 == nullptr) return 0;
  EVP_PKEY* key = X509_get_pubkey(issuer->x509);
  if (key == nullptr) return 0;
  const int r = X509_verify(cert->x509, key);
  EVP_PKEY_free(key);
  return r;
}

}  // namespace vorna
