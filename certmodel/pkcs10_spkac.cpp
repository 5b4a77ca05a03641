/*
 * Builds an SPKAC view from base64 or DER, writes it back, and checks its signature with a
 * certificate's key. SPKAC_read_buffer decodes the data and passes the structure to SPKAC_split,
 * which duplicates it, so the decoded original is freed straight away. SPKAC_get and
 * SPKAC_verify_by_CERT then use that private copy. Reading clears the thread's error queue along
 * the way, so earlier entries do not survive it.
 */
#include <cstdlib>
#include <new>
#include <vector>

#include "certmodel/finger_print.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/asn1_frame.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kCadbLib = 66;

int obj_nid(const X509_ALGOR* a) { return a != nullptr ? OBJ_obj2nid(a->algorithm) : 0; }

// Works on its own copy of the pointer, since a d2i function advances the one it is given; the
// caller can use its pointer again afterwards.
NETSCAPE_SPKI* spki_decode(const unsigned char* p, long n) {
  return d2i_NETSCAPE_SPKI(nullptr, &p, n);
}

}  // namespace

SPKAC* SPKAC_new() {
  // The zeroed record lets SPKAC_free run on a view that SPKAC_split filled only in part.
  auto* s = static_cast<SPKAC*>(std::calloc(1, sizeof(SPKAC)));
  if (s == nullptr) {
    VORNA_ERR(kLib, CADB_F_SPKAC_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  s->signature_valid = -1;
  return s;
}

// Resetting the record makes a second clean harmless. It also sets signature_valid to 0, whereas a
// new view starts at -1.
void SPKAC_clean(SPKAC* s) {
  if (s == nullptr) return;
  BUFFER_free(s->challenge);
  NETSCAPE_SPKI_free(s->spki);
  BUFFER_free(s->key_fingerprint);
  *s = SPKAC{};
}

void SPKAC_free(SPKAC* s) {
  if (s == nullptr) return;
  SPKAC_clean(s);
  std::free(s);
}

// Any failure sets reason and falls through to one exit that frees the key and the view. A
// signature that does not verify is no failure: its result is kept in signature_valid and the view
// is returned.
SPKAC* SPKAC_split(const NETSCAPE_SPKI* spki, long) {
  if (spki == nullptr || spki->spkac == nullptr) {
    VORNA_ERR(kLib, CADB_F_SPKAC_SPLIT, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(kLib, CADB_F_SPKAC_SPLIT, kCadbLib);
    return nullptr;
  }
  SPKAC* s = SPKAC_new();
  EVP_PKEY* key = nullptr;
  int reason = 0;
  // The copy is made by encoding and decoding again, so the view shares nothing with the caller's
  // structure. Everything below reads from the copy, not from spki.
  if (s == nullptr || (s->spki = ASN1_dup(i2d_NETSCAPE_SPKI, d2i_NETSCAPE_SPKI, spki)) == nullptr ||
      s->spki->spkac == nullptr) {
    reason = kCadbLib;
  } else {
    const NETSCAPE_SPKAC* sp = s->spki->spkac;
    s->key_algorithm = sp->pubkey != nullptr ? obj_nid(sp->pubkey->algor) : 0;
    s->signature_algorithm = obj_nid(s->spki->sig_algor);
    const ::ASN1_STRING* ch = sp->challenge;
    if ((s->challenge = BUFFER_fill(ch != nullptr ? ch->data : nullptr, ch != nullptr ? ch->length : 0)) ==
        nullptr) {
      reason = kCadbLib;
    } else if ((key = sp->pubkey != nullptr ? X509_PUBKEY_get(sp->pubkey) : nullptr) == nullptr) {
      reason = CADB_R_UNABLE_TO_GET_PUBLIC_KEY;
    } else {
      s->key_bits = EVP_PKEY_bits(key);
      if ((s->key_fingerprint = EVP_PKEY_get_finger_print(key)) == nullptr) {
        reason = kCadbLib;
      } else {
        s->signature_valid = NETSCAPE_SPKI_verify(s->spki, key);
        // The check's outcome lives in signature_valid, so whatever it queued is dropped.
        ERR_clear_error();
      }
    }
  }
  EVP_PKEY_free(key);
  if (reason != 0) {
    SPKAC_free(s);
    // An exact reason such as 124 is queued first and 66 after it; a plain 66 is queued only once.
    if (reason != kCadbLib) VORNA_ERR(kLib, CADB_F_SPKAC_SPLIT, reason);
    VORNA_ERR(kLib, CADB_F_SPKAC_SPLIT, kCadbLib);
    return nullptr;
  }
  return s;
}

SPKAC* SPKAC_read_buffer(int, const void* data, int length, long flags) {
  if (data == nullptr) return nullptr;
  if (length < 0) {
    VORNA_ERR(kLib, CADB_F_SPKAC_READ_BUFFER, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> raw;
  try {
    // Base64 turns four characters into three bytes, so length + 1 is more than enough, and the
    // extra byte keeps the vector from being empty when length is 0.
    raw.resize(static_cast<size_t>(length) + 1);
  } catch (const std::bad_alloc&) {
    VORNA_ERR(kLib, CADB_F_SPKAC_READ_BUFFER, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // EVP_DecodeBlock counts the bytes produced by "=" padding too: "TQ==" gives 3, not 1. The DER
  // carries its own length, so n serves as an upper bound for the decoder.
  const int n = length > 0 ? ::EVP_DecodeBlock(raw.data(), in, length) : -1;
  NETSCAPE_SPKI* spki = n >= 1 ? spki_decode(raw.data(), n) : nullptr;
  if (spki == nullptr) {
    // Not base64 of an SPKAC: the bytes themselves may be its DER.
    ERR_clear_error();
    spki = spki_decode(in, length);
    if (spki == nullptr) {
      // The reason depends on how far the base64 attempt got: 114 when the text decoded to bytes
      // that were no SPKAC, 113 when it was empty or not base64 at all.
      VORNA_ERR(kLib, CADB_F_SPKAC_READ_BUFFER, n >= 1 ? CADB_R_SPKI_DECODE_ERROR : CADB_R_BASE64_DECODE_ERROR);
      return nullptr;
    }
  }
  SPKAC* s = SPKAC_split(spki, flags);
  NETSCAPE_SPKI_free(spki);
  if (s == nullptr) VORNA_ERR(kLib, CADB_F_SPKAC_READ_BUFFER, kCadbLib);
  return s;
}

SPKAC* SPKAC_read(const void* data, int length) { return SPKAC_read_buffer(0, data, length, -1); }

BUFFER* SPKAC_get(const SPKAC* s, int format) {
  if (s == nullptr || s->spki == nullptr) {
    VORNA_ERR(kLib, CADB_F_X_GET, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BUFFER* out = x2der(s->spki, reinterpret_cast<::i2d_of_void*>(i2d_NETSCAPE_SPKI));
  // BUFFER_to_base64 works on out itself; if it fails, the DER is released so the caller does not
  // get it in place of base64.
  if (out != nullptr && format == CADB_FORMAT_BASE64 && BUFFER_to_base64(out) == nullptr) {
    BUFFER_free(out);
    out = nullptr;
  }
  if (out == nullptr) VORNA_ERR(kLib, CADB_F_SPKAC_GET, kCadbLib);
  return out;
}

int SPKAC_verify_by_CERT(const SPKAC* s, const CERT* cert) {
  if (s == nullptr || s->spki == nullptr || cert == nullptr || cert->x509 == nullptr) return 0;
  EVP_PKEY* key = X509_get_pubkey(cert->x509);
  if (key == nullptr) return 0;
  const int r = NETSCAPE_SPKI_verify(s->spki, key);
  EVP_PKEY_free(key);
  return r;
}

}  // namespace vorna
