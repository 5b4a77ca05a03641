/*
 * Creates, frees, encodes and decodes two nested DER SEQUENCEs: a public key with its challenge,
 * and the signed wrapper around that pair. The wrapper's functions handle the inner pair by
 * calling the inner functions. An encoder measures its members first, then writes the header and
 * the members in the same order, which is also the order the decoder reads them through a
 * D2iFrame. Constructors fill every member and hand a half-built object to the matching free
 * function. A decoder frees only an object it made itself; one passed in stays with the caller
 * even on failure.
 */
#include "certmodel/x509_spki.hpp"

#include <climits>
#include <cstdlib>

namespace vorna {

namespace {

// Adds one member length, failing on a negative one. The cap of INT_MAX / 2 leaves room for the
// SEQUENCE header, so the total still fits an int: a sum of 1073741823 passes, one more fails.
bool add_len(long* sum, int n) {
  if (n < 0) return false;
  *sum += n;
  return *sum <= INT_MAX / 2;
}

::ASN1_STRING* d2i_ia5(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL, V_ASN1_IA5STRING);
}

::ASN1_STRING* d2i_bits(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

}  // namespace

NETSCAPE_SPKAC* NETSCAPE_SPKAC_new() {
  // Zeroed memory lets the free function run when only some members were allocated, since the
  // others are NULL.
  auto* s = static_cast<NETSCAPE_SPKAC*>(std::calloc(1, sizeof(NETSCAPE_SPKAC)));
  if (s != nullptr) {
    s->pubkey = X509_PUBKEY_new();
    s->challenge = ::ASN1_STRING_type_new(V_ASN1_IA5STRING);
    if (s->pubkey != nullptr && s->challenge != nullptr) return s;
    NETSCAPE_SPKAC_free(s);
  }
  ::ERR_clear_error();
  // The whole error queue was emptied just before, entries older than this call included, so this
  // is the one entry left.
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_NETSCAPE_SPKAC_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void NETSCAPE_SPKAC_free(NETSCAPE_SPKAC* a) {
  if (a == nullptr) return;
  X509_PUBKEY_free(a->pubkey);
  vorna::ASN1_STRING_free(a->challenge);
  std::free(a);
}

// Returns 0 for a NULL object, -1 when a member fails or the sum is too large, and otherwise the
// full length with the header.
int i2d_NETSCAPE_SPKAC(const NETSCAPE_SPKAC* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  long sum = 0;
  if (!add_len(&sum, i2d_X509_PUBKEY(a->pubkey, nullptr)) ||
      !add_len(&sum, i2d_ASN1_bytes(a->challenge, nullptr, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL)))
    return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  // A missing buffer makes this a length query, and nothing is written.
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  // Each call writes at *pp and moves it on, so the order of these calls is the order in the
  // encoding.
  i2d_X509_PUBKEY(a->pubkey, pp);
  i2d_ASN1_bytes(a->challenge, pp, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL);
  return total;
}

NETSCAPE_SPKAC* d2i_NETSCAPE_SPKAC(NETSCAPE_SPKAC** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_NETSCAPE_SPKAC, pp, length);
  NETSCAPE_SPKAC* s = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = s == nullptr;
  if (made && (s = NETSCAPE_SPKAC_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // Evaluation stops at the first failing step. In an object passed in, members decoded before
  // that keep their new values.
  const bool ok = f.open() && f.member(&d2i_X509_PUBKEY, &s->pubkey) && f.member(&d2i_ia5, &s->challenge) &&
                  f.close();
  if (!ok) {
    if (made) NETSCAPE_SPKAC_free(s);
    return nullptr;
  }
  // Reached only after the frame closed properly; *a is likewise set only on success.
  f.finish(pp);
  if (a != nullptr) *a = s;
  return s;
}

NETSCAPE_SPKI* NETSCAPE_SPKI_new() {
  auto* s = static_cast<NETSCAPE_SPKI*>(std::calloc(1, sizeof(NETSCAPE_SPKI)));
  if (s != nullptr) {
    s->spkac = NETSCAPE_SPKAC_new();
    s->sig_algor = X509_ALGOR_new();
    s->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (s->spkac != nullptr && s->sig_algor != nullptr && s->signature != nullptr) return s;
    NETSCAPE_SPKI_free(s);
  }
  ::ERR_clear_error();
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_NETSCAPE_SPKI_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void NETSCAPE_SPKI_free(NETSCAPE_SPKI* a) {
  if (a == nullptr) return;
  NETSCAPE_SPKAC_free(a->spkac);
  X509_ALGOR_free(a->sig_algor);
  vorna::ASN1_STRING_free(a->signature);
  std::free(a);
}

int i2d_NETSCAPE_SPKI(const NETSCAPE_SPKI* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  long sum = 0;
  // The inner pair is measured as a complete SEQUENCE, header included, because it is a member
  // here.
  if (!add_len(&sum, i2d_NETSCAPE_SPKAC(a->spkac, nullptr)) || !add_len(&sum, i2d_X509_ALGOR(a->sig_algor, nullptr)) ||
      !add_len(&sum, i2d_ASN1_bytes(a->signature, nullptr, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL)))
    return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_NETSCAPE_SPKAC(a->spkac, pp);
  i2d_X509_ALGOR(a->sig_algor, pp);
  i2d_ASN1_bytes(a->signature, pp, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  return total;
}

NETSCAPE_SPKI* d2i_NETSCAPE_SPKI(NETSCAPE_SPKI** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_NETSCAPE_SPKI, pp, length);
  NETSCAPE_SPKI* s = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = s == nullptr;
  if (made && (s = NETSCAPE_SPKI_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&d2i_NETSCAPE_SPKAC, &s->spkac) && f.member(&d2i_X509_ALGOR, &s->sig_algor) &&
                  f.member(&d2i_bits, &s->signature) && f.close();
  if (!ok) {
    // Freeing the wrapper also frees the inner pair, so nothing decoded into a new object is left
    // behind.
    if (made) NETSCAPE_SPKI_free(s);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = s;
  return s;
}

}  // namespace vorna
