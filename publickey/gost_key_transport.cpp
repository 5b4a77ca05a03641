/*
 * Creates, frees, encodes and decodes in DER the nested records that carry a wrapped GOST session
 * key, its MAC and the key-agreement parameters. An encoder first adds up the lengths of its
 * members, then writes the header and calls the member encoders again, so both passes must cover
 * the same members. A decoder opens a D2iFrame, reads the members in order, closes the frame and
 * only then hands the result over. Outer records delegate to inner ones, and the parameters share
 * one reader and one writer that take the tag as an argument, because they occur both alone and as
 * an implicitly tagged member.
 */
#include "publickey/gost_key_transport.hpp"

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

::ASN1_STRING* new_octets() { return ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING); }

// Sum of member lengths with the overflow check of the writers; false when a
// member cannot be encoded.
bool add_len(long* sum, int n) {
  // The limit is tested by subtraction, before anything is added, so the test itself cannot
  // overflow. With INT_MAX / 2 = 1073741823 and a sum of 1073741800, n = 23 still fits and n = 24
  // is refused. Half of INT_MAX leaves room for the outer header and keeps the later casts to int
  // exact.
  if (n < 0 || *sum > INT_MAX / 2 - n) return false;
  *sum += n;
  return true;
}

// A SubjectPublicKeyInfo carried as [0] IMPLICIT: decoded from a private copy
// whose first byte is the SEQUENCE tag, so the input stays untouched.
X509_PUBKEY* d2i_implicit_pubkey(X509_PUBKEY** a, const unsigned char** pp, long length) {
  // Limits the copy to the one element at *pp rather than all the remaining input.
  const long n = asn1_element_length(*pp, length);
  if (n <= 0) return nullptr;
  std::vector<unsigned char> copy;
  // An allocation failure in the vector becomes a null result here instead of an exception passing
  // through the decoders.
  try {
    copy.assign(*pp, *pp + n);
  } catch (...) {
    return nullptr;
  }
  // Implicit tagging replaces only the tag byte; the length and content are those of the plain
  // SEQUENCE. Restoring this one byte is therefore enough for the ordinary decoder.
  copy[0] = 0x30;
  const unsigned char* q = copy.data();
  X509_PUBKEY* v = d2i_X509_PUBKEY(a, &q, n);
  // q points into the copy, so the caller's pointer is moved by the number of bytes consumed, and
  // only on success.
  if (v != nullptr) *pp += q - copy.data();
  return v;
}

// The parameters' SEQUENCE content: the parameter set, the ephemeral key as
// [0] and the UKM.
long params_content(const PKCS7_CP_TRANSPORT_PARAMS* a) {
  // Must count exactly the members that params_write emits, otherwise the length in the header
  // would not match the content. Gives -1 when a member cannot be encoded or the sum grows too
  // large.
  long sum = 0;
  if (!add_len(&sum, i2d_ASN1_OBJECT(a->cipher, nullptr))) return -1;
  if (a->ephem_key != nullptr && !add_len(&sum, i2d_X509_PUBKEY(a->ephem_key, nullptr))) return -1;
  if (!add_len(&sum, vorna::i2d_ASN1_OCTET_STRING(a->ukm, nullptr))) return -1;
  return sum;
}

// Writes the parameters under the given outer tag (SEQUENCE, or [0] when
// they are the implicitly tagged member of the key transport).
int params_write(const PKCS7_CP_TRANSPORT_PARAMS* a, unsigned char** pp, int tag, int cls) {
  const long c = params_content(a);
  if (c < 0) return -1;
  const int total = asn1_object_size(1, static_cast<int>(c), tag);
  // Without a buffer this is a length query: the total includes the header and nothing is written.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(c), tag, cls);
  i2d_ASN1_OBJECT(a->cipher, pp);
  if (a->ephem_key != nullptr) {
    // The encoder moves *pp past the key, so the position of its tag byte is kept first. That byte
    // is then changed from SEQUENCE to 0xA0, which is 0x80 for the context class plus 0x20 for
    // constructed plus tag number 0; the length after it stays valid.
    unsigned char* start = *pp;
    if (i2d_X509_PUBKEY(a->ephem_key, pp) > 0) *start = 0xA0;  // [0] IMPLICIT, constructed
  }
  vorna::i2d_ASN1_OCTET_STRING(a->ukm, pp);
  return total;
}

// Reads the parameters under either outer tag. It fills the caller's object when *a is set,
// otherwise a new one; *a is assigned only on success.
PKCS7_CP_TRANSPORT_PARAMS* params_read(PKCS7_CP_TRANSPORT_PARAMS** a, const unsigned char** pp, long length,
                                       int tag, int cls) {
  D2iFrame f(ASN1_F_D2I_PKCS7_CP_TRANSPORT_PARAMS, pp, length);
  PKCS7_CP_TRANSPORT_PARAMS* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  // Remembers who owns ret: on failure only an object made here is freed. A caller's object
  // survives, though members read before the error may already have changed.
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_CP_TRANSPORT_PARAMS_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open(tag, cls) && f.member(&vorna::d2i_ASN1_OBJECT, &ret->cipher);
  if (ok) {
    // The key is optional, so the old one is dropped before looking for the tag; a reused object
    // would otherwise keep a key that the input does not contain.
    X509_PUBKEY_free(ret->ephem_key);
    ret->ephem_key = nullptr;
    if (f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&d2i_implicit_pubkey, &ret->ephem_key);
  }
  ok = ok && f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->ukm) && f.close();
  if (!ok) {
    if (made) PKCS7_CP_TRANSPORT_PARAMS_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// Fixes the tag to [0] so that params_read has the three-argument shape that D2iFrame::member is
// given for the other members.
PKCS7_CP_TRANSPORT_PARAMS* d2i_implicit_params(PKCS7_CP_TRANSPORT_PARAMS** a, const unsigned char** pp,
                                               long length) {
  return params_read(a, pp, length, 0, V_ASN1_CONTEXT_SPECIFIC);
}

}  // namespace

// ---- Gost28147-89-EncryptedKey ----

PKCS7_CP_ENCRYPTED_KEY* PKCS7_CP_ENCRYPTED_KEY_new() {
  // calloc leaves both members null, so a half-built value can go through the normal free function
  // when the second allocation fails.
  auto* a = static_cast<PKCS7_CP_ENCRYPTED_KEY*>(std::calloc(1, sizeof(PKCS7_CP_ENCRYPTED_KEY)));
  if (a != nullptr) {
    a->encrypted_key = new_octets();
    a->mac = new_octets();
    if (a->encrypted_key != nullptr && a->mac != nullptr) return a;
    PKCS7_CP_ENCRYPTED_KEY_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_CP_ENCRYPTED_KEY_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

// Releases both strings along with the record, so neither may be owned elsewhere.
void PKCS7_CP_ENCRYPTED_KEY_free(PKCS7_CP_ENCRYPTED_KEY* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->encrypted_key);
  vorna::ASN1_STRING_free(a->mac);
  std::free(a);
}

// Returns 0 for a null value, -1 when a member cannot be encoded, else the full length. With a
// 32-byte key and a 4-byte MAC the members take 34 + 6 = 40 bytes and the whole value 42. The
// buffer must already have that room; none is allocated here.
int i2d_PKCS7_CP_ENCRYPTED_KEY(const PKCS7_CP_ENCRYPTED_KEY* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  long c = 0;
  if (!add_len(&c, vorna::i2d_ASN1_OCTET_STRING(a->encrypted_key, nullptr)) ||
      !add_len(&c, vorna::i2d_ASN1_OCTET_STRING(a->mac, nullptr)))
    return -1;
  const int total = asn1_object_size(1, static_cast<int>(c), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(c), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  vorna::i2d_ASN1_OCTET_STRING(a->encrypted_key, pp);
  vorna::i2d_ASN1_OCTET_STRING(a->mac, pp);
  return total;
}

// Follows the ownership rules of params_read: reuses *a if set, frees only what it made, and
// stores the result only after the frame has closed.
PKCS7_CP_ENCRYPTED_KEY* d2i_PKCS7_CP_ENCRYPTED_KEY(PKCS7_CP_ENCRYPTED_KEY** a, const unsigned char** pp,
                                                   long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_CP_ENCRYPTED_KEY, pp, length);
  PKCS7_CP_ENCRYPTED_KEY* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_CP_ENCRYPTED_KEY_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // A [0] maskKey between the two strings is not an OCTET STRING and fails
  // as the second member.
  const bool ok = f.open() && f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->encrypted_key) &&
                  f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->mac) && f.close();
  if (!ok) {
    if (made) PKCS7_CP_ENCRYPTED_KEY_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- GostR3410-TransportParameters ----

PKCS7_CP_TRANSPORT_PARAMS* PKCS7_CP_TRANSPORT_PARAMS_new() {
  auto* a = static_cast<PKCS7_CP_TRANSPORT_PARAMS*>(std::calloc(1, sizeof(PKCS7_CP_TRANSPORT_PARAMS)));
  if (a != nullptr) {
    a->ukm = new_octets();
    if (a->ukm != nullptr) return a;
    // Only the UKM allocation can have failed at this point, so there are no members to release.
    std::free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_CP_TRANSPORT_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_CP_TRANSPORT_PARAMS_free(PKCS7_CP_TRANSPORT_PARAMS* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->cipher);
  X509_PUBKEY_free(a->ephem_key);
  vorna::ASN1_STRING_free(a->ukm);
  std::free(a);
}

int i2d_PKCS7_CP_TRANSPORT_PARAMS(const PKCS7_CP_TRANSPORT_PARAMS* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return params_write(a, pp, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
}

PKCS7_CP_TRANSPORT_PARAMS* d2i_PKCS7_CP_TRANSPORT_PARAMS(PKCS7_CP_TRANSPORT_PARAMS** a, const unsigned char** pp,
                                                         long length) {
  return params_read(a, pp, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
}

// ---- GostR3410-KeyTransport ----

PKCS7_CP_KEY_TRANSPORT* PKCS7_CP_KEY_TRANSPORT_new() {
  auto* a = static_cast<PKCS7_CP_KEY_TRANSPORT*>(std::calloc(1, sizeof(PKCS7_CP_KEY_TRANSPORT)));
  if (a != nullptr) {
    a->key = PKCS7_CP_ENCRYPTED_KEY_new();
    // The parameters are tried only once the key exists, so testing params alone proves that both
    // were made.
    a->params = a->key != nullptr ? PKCS7_CP_TRANSPORT_PARAMS_new() : nullptr;
    if (a->params != nullptr) return a;
    PKCS7_CP_KEY_TRANSPORT_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_CP_KEY_TRANSPORT_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_CP_KEY_TRANSPORT_free(PKCS7_CP_KEY_TRANSPORT* a) {
  if (a == nullptr) return;
  PKCS7_CP_ENCRYPTED_KEY_free(a->key);
  PKCS7_CP_TRANSPORT_PARAMS_free(a->params);
  std::free(a);
}

int i2d_PKCS7_CP_KEY_TRANSPORT(const PKCS7_CP_KEY_TRANSPORT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  long c = 0;
  // Measures the nested key with the same function that writes it below.
  if (!add_len(&c, i2d_PKCS7_CP_ENCRYPTED_KEY(a->key, nullptr))) return -1;
  // Parameters without a parameter set (a value read without them) are left
  // out, so what is written reads back.
  const bool params = a->params != nullptr && a->params->cipher != nullptr;
  // Measured under tag 0, the same as in the writing pass; the flag computed above keeps the two
  // passes in step.
  if (params && !add_len(&c, params_write(a->params, nullptr, 0, V_ASN1_CONTEXT_SPECIFIC))) return -1;
  const int total = asn1_object_size(1, static_cast<int>(c), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(c), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_PKCS7_CP_ENCRYPTED_KEY(a->key, pp);
  if (params) params_write(a->params, pp, 0, V_ASN1_CONTEXT_SPECIFIC);
  return total;
}

PKCS7_CP_KEY_TRANSPORT* d2i_PKCS7_CP_KEY_TRANSPORT(PKCS7_CP_KEY_TRANSPORT** a, const unsigned char** pp,
                                                   long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_CP_KEY_TRANSPORT, pp, length);
  PKCS7_CP_KEY_TRANSPORT* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_CP_KEY_TRANSPORT_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&d2i_PKCS7_CP_ENCRYPTED_KEY, &ret->key);
  // The parameters are optional, so a SEQUENCE that ends after the key is accepted.
  if (ok && f.more()) {
    // Reached with null parameters when the caller's object has none; they are created first so
    // that the decoder has a record to fill.
    if (ret->params == nullptr && (ret->params = PKCS7_CP_TRANSPORT_PARAMS_new()) == nullptr)
      ok = f.fail(ERR_R_MALLOC_FAILURE);
    else
      ok = f.member(&d2i_implicit_params, &ret->params);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS7_CP_KEY_TRANSPORT_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- TLS form ----

TLS_CP_KEY_TRANSPORT* TLS_CP_KEY_TRANSPORT_new() {
  // The zeroed memory also leaves the second value null, which marks it as absent.
  auto* a = static_cast<TLS_CP_KEY_TRANSPORT*>(std::calloc(1, sizeof(TLS_CP_KEY_TRANSPORT)));
  if (a != nullptr) {
    a->transport = PKCS7_CP_KEY_TRANSPORT_new();
    if (a->transport != nullptr) return a;
    std::free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_TLS_CP_KEY_TRANSPORT_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void TLS_CP_KEY_TRANSPORT_free(TLS_CP_KEY_TRANSPORT* a) {
  if (a == nullptr) return;
  PKCS7_CP_KEY_TRANSPORT_free(a->transport);
  ASN1_TYPE_free(a->other);
  std::free(a);
}

int i2d_TLS_CP_KEY_TRANSPORT(const TLS_CP_KEY_TRANSPORT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  const int c = i2d_PKCS7_CP_KEY_TRANSPORT(a->transport, nullptr);
  // The same bound as in add_len, applied directly because there is just one member to measure.
  if (c < 0 || c > INT_MAX / 2) return -1;
  const int total = asn1_object_size(1, c, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, c, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_PKCS7_CP_KEY_TRANSPORT(a->transport, pp);
  return total;
}

TLS_CP_KEY_TRANSPORT* d2i_TLS_CP_KEY_TRANSPORT(TLS_CP_KEY_TRANSPORT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_TLS_CP_KEY_TRANSPORT, pp, length);
  TLS_CP_KEY_TRANSPORT* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = TLS_CP_KEY_TRANSPORT_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&d2i_PKCS7_CP_KEY_TRANSPORT, &ret->transport);
  if (ok) {
    // Clears a second value left from an earlier decode, since this input may carry none.
    ASN1_TYPE_free(ret->other);
    ret->other = nullptr;
    // Only a SEQUENCE is taken as the second value; any other element stays unread when the frame
    // is closed.
    if (f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) ok = f.member(&vorna::d2i_ASN1_TYPE, &ret->other);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) TLS_CP_KEY_TRANSPORT_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
