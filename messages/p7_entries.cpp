// Signer and recipient entries: SignerInfo, the three encodings of
// RecipientInfo, their key-agreement parts and the wrapped key-encryption
// algorithm form.
#include <cstdlib>

#include "certmodel/v3_bcons.hpp"
#include "core/asn1_lib.hpp"
#include "core/lock.hpp"
#include "messages/p7_asn1.hpp"
#include "messages/p7_der.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

using p7der::Sum;

namespace {

// The adapters here fix the tag and class, which gives them the three-argument shape that
// D2iFrame::member is handed. Signed attributes use [0], unsigned ones [1].
Stack<X509_ATTRIBUTE>* d2i_attrs0(Stack<X509_ATTRIBUTE>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_ATTRIBUTE, &X509_ATTRIBUTE_free, 0, V_ASN1_CONTEXT_SPECIFIC);
}
Stack<X509_ATTRIBUTE>* d2i_attrs1(Stack<X509_ATTRIBUTE>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_ATTRIBUTE, &X509_ATTRIBUTE_free, 1, V_ASN1_CONTEXT_SPECIFIC);
}
// A SEQUENCE OF read with the set reader: only the outer tag differs from a SET OF.
Stack<PKCS7_RECIP_ENC_KEY>* d2i_reks(Stack<PKCS7_RECIP_ENC_KEY>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_PKCS7_RECIP_ENC_KEY, &PKCS7_RECIP_ENC_KEY_free, V_ASN1_SEQUENCE);
}
::ASN1_STRING* d2i_bits(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return vorna::d2i_ASN1_BIT_STRING(a, pp, length);
}
int i2d_bits(const ::ASN1_STRING* a, unsigned char** pp) {
  return vorna::i2d_ASN1_BIT_STRING(const_cast<::ASN1_STRING*>(a), pp);
}

// Whether the content of the element at p (max bytes) is exactly one
// complete SEQUENCE: an EXPLICIT wrapper rather than IMPLICIT fields.
bool holds_one_sequence(const unsigned char* p, long max) {
  Asn1Header h;
  if (!asn1_read_header(p, max, &h) || !h.constructed) return false;
  const unsigned char* c = p + h.hlen;
  // An indefinite wrapper has no length of its own, so all bytes after its header count as room
  // and its end is checked by the marker instead.
  const long room = h.indefinite ? max - h.hlen : h.length;
  if (room < 2 || room > max - h.hlen || c[0] != 0x30) return false;
  const long n = asn1_element_length(c, room);
  if (n <= 0) return false;
  // The inner element must be followed at once by the wrapper's end-of-contents octets.
  if (h.indefinite) return room - n >= 2 && c[n] == 0 && c[n + 1] == 0;
  // In A1 05 30 03 02 01 00 the inner element takes 5 bytes, the whole wrapper content, so the
  // wrapper is EXPLICIT. IMPLICIT originator fields also begin with 30, the algorithm, but the BIT
  // STRING after it makes n smaller than h.length.
  return n == h.length;
}

// A stack without elements writes nothing, so an attribute set is either absent from the output or
// has members. The sorted writer is needed because DER orders a SET OF by its encoded elements.
void attrs_write(Sum& s, const Stack<X509_ATTRIBUTE>* a, int tag, unsigned char** p) {
  if (stack_num(a) > 0) s += i2d_ASN1_SET_sorted(a, p, &vorna::i2d_X509_ATTRIBUTE, tag, V_ASN1_CONTEXT_SPECIFIC);
}

}  // namespace

// ---- SignerInfo ----

PKCS7_SIGNER_INFO* PKCS7_SIGNER_INFO_new() {
  // Zeroed memory lets PKCS7_SIGNER_INFO_free run on a half-built record, and leaves the key
  // identifier, both attribute stacks and pkey NULL, which the encoder takes as absent.
  auto* a = static_cast<PKCS7_SIGNER_INFO*>(std::calloc(1, sizeof(PKCS7_SIGNER_INFO)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->issuer_and_serial = PKCS7_ISSUER_AND_SERIAL_new();
    a->digest_alg = X509_ALGOR_new();
    a->digest_enc_alg = X509_ALGOR_new();
    a->enc_digest = p7der::new_octets();
    if (a->version != nullptr && a->issuer_and_serial != nullptr && a->digest_alg != nullptr &&
        a->digest_enc_alg != nullptr && a->enc_digest != nullptr)
      return a;
    PKCS7_SIGNER_INFO_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_SIGNER_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_SIGNER_INFO_free(PKCS7_SIGNER_INFO* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  PKCS7_ISSUER_AND_SERIAL_free(a->issuer_and_serial);
  vorna::ASN1_STRING_free(a->subject_key_id);
  X509_ALGOR_free(a->digest_alg);
  stack_pop_free(a->auth_attr, &X509_ATTRIBUTE_free);
  X509_ALGOR_free(a->digest_enc_alg);
  vorna::ASN1_STRING_free(a->enc_digest);
  stack_pop_free(a->unauth_attr, &X509_ATTRIBUTE_free);
  EVP_PKEY_free(a->pkey);
  std::free(a);
}

// The body below runs twice when writing, first with NULL to learn the length for the header and
// then for real, so it must give the same lengths both times and change nothing in the entry. A
// NULL or unencodable mandatory member that yields -1 makes the whole result -1, because Sum never
// recovers from it.
int i2d_PKCS7_SIGNER_INFO(const PKCS7_SIGNER_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    // A signer read with a subjectKeyIdentifier keeps it on re-encoding.
    if (a->subject_key_id != nullptr)
      s += i2d_ASN1_bytes(a->subject_key_id, p, 0, V_ASN1_CONTEXT_SPECIFIC);
    else
      s += i2d_PKCS7_ISSUER_AND_SERIAL(a->issuer_and_serial, p);
    s += i2d_X509_ALGOR(a->digest_alg, p);
    // The two optional sets are told apart by tag and place: [0] comes before the signature
    // algorithm, [1] after the signature.
    attrs_write(s, a->auth_attr, 0, p);
    s += i2d_X509_ALGOR(a->digest_enc_alg, p);
    s += p7der::i2d_octets(a->enc_digest, p);
    attrs_write(s, a->unauth_attr, 1, p);
    return s.v;
  });
}

// Fills *a when it holds an entry, otherwise a new one. After a failure a new entry is freed,
// while a passed one stays with the caller and may already hold some of the new fields.
PKCS7_SIGNER_INFO* d2i_PKCS7_SIGNER_INFO(PKCS7_SIGNER_INFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_SIGNER_INFO, pp, length);
  PKCS7_SIGNER_INFO* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_SIGNER_INFO_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version);
  if (ok) {
    // The old identifier must go even when the new sid is an issuer and serial: the encoder
    // prefers subject_key_id whenever it is set and would write the stale one.
    vorna::ASN1_STRING_free(ret->subject_key_id);
    ret->subject_key_id = nullptr;
    // With a [0] sid, issuer_and_serial is not filled: it keeps the empty value from the
    // constructor or the reused entry's old one. Code that looks for the signer's certificate
    // should test subject_key_id first.
    if (f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
      ok = f.member(&vorna::d2i_PKCS7_ISSUER_AND_SERIAL, &ret->issuer_and_serial);
    else if (f.next_is(0, V_ASN1_CONTEXT_SPECIFIC))
      ok = f.member(&p7der::d2i_octets_ctx0, &ret->subject_key_id);
  }
  ok = ok && f.member(&vorna::d2i_X509_ALGOR, &ret->digest_alg);
  if (ok) {
    // Optional fields are cleared before the look-ahead, or an entry being reused would keep
    // attributes that the new encoding does not have.
    stack_pop_free(ret->auth_attr, &X509_ATTRIBUTE_free);
    ret->auth_attr = nullptr;
    if (f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&d2i_attrs0, &ret->auth_attr);
  }
  ok = ok && f.member(&vorna::d2i_X509_ALGOR, &ret->digest_enc_alg) &&
       f.member(&p7der::d2i_octets_u, &ret->enc_digest);
  if (ok) {
    stack_pop_free(ret->unauth_attr, &X509_ATTRIBUTE_free);
    ret->unauth_attr = nullptr;
    // This field may be missing at the very end, so more() is asked first; after the signed
    // attributes there are always mandatory fields to come.
    if (f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&d2i_attrs1, &ret->unauth_attr);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS7_SIGNER_INFO_free(ret);
    return nullptr;
  }
  // Only a fully read entry gets here, so the caller's position and slot are updated last.
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- OriginatorPublicKey ----

PKCS7_ORIGINATOR* PKCS7_ORIGINATOR_new() {
  // The type of public_key is set to BIT STRING at once, since the key is read and written with
  // the BIT STRING codec.
  auto* a = static_cast<PKCS7_ORIGINATOR*>(std::calloc(1, sizeof(PKCS7_ORIGINATOR)));
  if (a != nullptr) {
    a->algor = X509_ALGOR_new();
    a->public_key = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (a->algor != nullptr && a->public_key != nullptr) return a;
    PKCS7_ORIGINATOR_free(a);
  }
  // The originator has no function code of its own and reports under the recipient entry's.
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_RECIP_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_ORIGINATOR_free(PKCS7_ORIGINATOR* a) {
  if (a == nullptr) return;
  X509_ALGOR_free(a->algor);
  vorna::ASN1_STRING_free(a->public_key);
  std::free(a);
}

namespace {

// OriginatorPublicKey fields under tag/class (SEQUENCE, or [1] IMPLICIT).
PKCS7_ORIGINATOR* originator_read(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length, int tag, int cls) {
  // Both outer forms hold the same two fields, an algorithm and a BIT STRING, so the tag passed to
  // open() is the only difference between them.
  D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
  PKCS7_ORIGINATOR* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_ORIGINATOR_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const bool ok = f.open(tag, cls) && f.member(&vorna::d2i_X509_ALGOR, &ret->algor) &&
                  f.member(&d2i_bits, &ret->public_key) && f.close();
  if (!ok) {
    if (made) PKCS7_ORIGINATOR_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// Counterpart of originator_read. It reads through a without a check, so callers must rule out
// NULL first.
int originator_write(const PKCS7_ORIGINATOR* a, unsigned char** pp, int tag, int cls) {
  return p7der::constructed(
      pp,
      [&](unsigned char** p) {
        Sum s;
        s += i2d_X509_ALGOR(a->algor, p);
        s += i2d_bits(a->public_key, p);
        return s.v;
      },
      tag, cls);
}

// Reads what lies inside the EXPLICIT [1] wrapper: an ordinary SEQUENCE.
PKCS7_ORIGINATOR* d2i_originator_explicit_body(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length) {
  return d2i_PKCS7_ORIGINATOR(a, pp, length);
}

}  // namespace

PKCS7_ORIGINATOR* d2i_PKCS7_ORIGINATOR(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length) {
  return originator_read(a, pp, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
}

// Writes the IMPLICIT form whatever the entry's kind; i2d_PKCS7_ORIGINATOR_OR_KEY is the one that
// chooses.
int i2d_PKCS7_ORIGINATOR_PUBLIC_KEY_CHOICE(const PKCS7_ORIGINATOR* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return originator_write(a, pp, 1, V_ASN1_CONTEXT_SPECIFIC);
}

PKCS7_ORIGINATOR* d2i_PKCS7_ORIGINATOR_OR_KEY(PKCS7_ORIGINATOR** a, const unsigned char** pp, long length) {
  // The header is only peeked at here, because the tag [1] is the same for both forms and the
  // content has to decide between them.
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  // Only the originatorKey choice [1] is accepted.
  if (start == nullptr || !asn1_read_header(start, length, &h) || h.cls != V_ASN1_CONTEXT_SPECIFIC || h.tag != 1 ||
      !h.constructed) {
    asn1_frame_error(ASN1_F_D2I_PKCS7_RECIP_INFO, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
    return nullptr;
  }
  // EXPLICIT content is 30 { 30 algorithm, 03 key }, one element; IMPLICIT content is 30
  // algorithm, 03 key, two elements.
  if (holds_one_sequence(start, length)) {
    D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
    // Starting from the caller's object lets the reader fill it in place. It also allows the test
    // below to free v only when it is not the caller's.
    PKCS7_ORIGINATOR* v = a != nullptr ? *a : nullptr;
    if (!f.explicit_member(1, &d2i_originator_explicit_body, &v)) {
      if (a == nullptr || v != *a) PKCS7_ORIGINATOR_free(v);
      return nullptr;
    }
    const unsigned char* q = f.pos();
    *pp = q;
    if (a != nullptr) *a = v;
    return v;
  }
  return originator_read(a, pp, length, 1, V_ASN1_CONTEXT_SPECIFIC);
}

int i2d_PKCS7_ORIGINATOR_OR_KEY(const PKCS7_RECIP_INFO* ri, unsigned char** pp) {
  // A length of 0 is not an error: originator_field wraps it as an empty [0].
  if (ri == nullptr || ri->originator == nullptr) return 0;
  // The form follows the entry's kind, not the form the originator was read in, which is not
  // recorded. In the call below, 16 and 0 are the universal SEQUENCE tag.
  if (ri->kind == PKCS7_RECIP_KIND_EXPLICIT)
    return p7der::constructed(
        pp, [&](unsigned char** p) { return static_cast<long>(originator_write(ri->originator, p, 16, 0)); }, 1,
        V_ASN1_CONTEXT_SPECIFIC);
  return originator_write(ri->originator, pp, 1, V_ASN1_CONTEXT_SPECIFIC);
}

// ---- RecipientEncryptedKey ----

PKCS7_RECIP_ENC_KEY* PKCS7_RECIP_ENC_KEY_new() {
  // Both values start NULL and borrowed starts 0, so whatever is stored is owned by this element
  // until borrowed is set.
  auto* a = static_cast<PKCS7_RECIP_ENC_KEY*>(std::calloc(1, sizeof(PKCS7_RECIP_ENC_KEY)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_RECIP_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return a;
}

void PKCS7_RECIP_ENC_KEY_free(PKCS7_RECIP_ENC_KEY* a) {
  if (a == nullptr) return;
  // Borrowed values are freed by the recipient entry; freeing them here as well would release them
  // twice.
  if (a->borrowed == 0) {
    PKCS7_ISSUER_AND_SERIAL_free(a->issuer_and_serial);
    vorna::ASN1_STRING_free(a->enc_key);
  }
  std::free(a);
}

// Owned and borrowed values are written alike, as ownership does not touch the encoding. A NULL
// enc_key gives -1 from i2d_octets and so fails the element.
int i2d_PKCS7_RECIP_ENC_KEY(const PKCS7_RECIP_ENC_KEY* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_PKCS7_ISSUER_AND_SERIAL(a->issuer_and_serial, p);
    s += p7der::i2d_octets(a->enc_key, p);
    return s.v;
  });
}

PKCS7_RECIP_ENC_KEY* d2i_PKCS7_RECIP_ENC_KEY(PKCS7_RECIP_ENC_KEY** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
  PKCS7_RECIP_ENC_KEY* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_RECIP_ENC_KEY_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (ret->borrowed != 0) {
    // Values of the owning entry are not replaced in place.
    ret->issuer_and_serial = nullptr;
    // Dropping the pointers without freeing them leaves the owner's values intact. The members
    // read next are new and belong to this element, hence borrowed goes back to 0.
    ret->enc_key = nullptr;
    ret->borrowed = 0;
  }
  // rKeyId [0] is not accepted: the first member must be issuerAndSerialNumber.
  const bool ok = f.open() && f.member(&vorna::d2i_PKCS7_ISSUER_AND_SERIAL, &ret->issuer_and_serial) &&
                  f.member(&p7der::d2i_octets_u, &ret->enc_key) && f.close();
  if (!ok) {
    if (made) PKCS7_RECIP_ENC_KEY_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- The wrapped key-encryption algorithm ----

X509_ALGOR* d2i_X509_ALGOR_WRAP(X509_ALGOR** a, const unsigned char** pp, long length) {
  // Here the place of the parameters is taken by a full AlgorithmIdentifier, as in SEQUENCE { key
  // agreement OID, SEQUENCE { key wrap OID, ... } }. The outer OID goes to algorithm and the inner
  // identifier to nested.
  D2iFrame f(ASN1_F_D2I_X509_ALGOR, pp, length);
  X509_ALGOR* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_ALGOR_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Both are reset before reading: a reused identifier must not keep old parameters beside the new
  // nested one.
  X509_ALGOR_free(ret->nested);
  ret->nested = nullptr;
  ASN1_TYPE_free(ret->parameter);
  ret->parameter = nullptr;
  const bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->algorithm) &&
                  f.member(&vorna::d2i_X509_ALGOR, &ret->nested) && f.close();
  if (!ok) {
    if (made) X509_ALGOR_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- RecipientInfo ----

PKCS7_RECIP_INFO* PKCS7_RECIP_INFO_new() {
  // Zeroed memory also sets kind to PKCS7_RECIP_KIND_STANDARD. With version 0 a new entry is
  // therefore written as key transport until the version is changed.
  auto* a = static_cast<PKCS7_RECIP_INFO*>(std::calloc(1, sizeof(PKCS7_RECIP_INFO)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->issuer_and_serial = PKCS7_ISSUER_AND_SERIAL_new();
    a->key_enc_algor = X509_ALGOR_new();
    a->enc_key = p7der::new_octets();
    if (a->version != nullptr && a->issuer_and_serial != nullptr && a->key_enc_algor != nullptr &&
        a->enc_key != nullptr)
      return a;
    PKCS7_RECIP_INFO_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_RECIP_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_RECIP_INFO_free(PKCS7_RECIP_INFO* a) {
  if (a == nullptr) return;
  // Borrowed elements point into this entry: release them first.
  stack_pop_free(a->rek, &PKCS7_RECIP_ENC_KEY_free);
  ::ASN1_INTEGER_free(a->version);
  // Borrowed elements of rek may point at this value and at enc_key, which is why the stack had to
  // go before them.
  PKCS7_ISSUER_AND_SERIAL_free(a->issuer_and_serial);
  X509_ALGOR_free(a->key_enc_algor);
  vorna::ASN1_STRING_free(a->enc_key);
  X509_free(a->cert);
  PKCS7_ORIGINATOR_free(a->originator);
  vorna::ASN1_STRING_free(a->ukm);
  std::free(a);
}

namespace {

// The [0] EXPLICIT originator, always written (empty without an originator).
void originator_field(Sum& s, const PKCS7_RECIP_INFO* a, unsigned char** p) {
  // Without an originator the body measures 0 and the field comes out as A0 00, which
  // read_originator accepts as none.
  s += p7der::constructed(
      p, [&](unsigned char** q) { return static_cast<long>(i2d_PKCS7_ORIGINATOR_OR_KEY(a, q)); }, 0,
      V_ASN1_CONTEXT_SPECIFIC);
}

// The key-agreement fields under tag/class.
int kari_write(const PKCS7_RECIP_INFO* a, unsigned char** pp, int tag, int cls) {
  // The order of the members is the order kari_read expects. enc_key is not written here, because
  // in this form the encrypted keys are carried by rek.
  return p7der::constructed(
      pp,
      [&](unsigned char** p) {
        Sum s;
        s += p7der::i2d_integer(a->version, p);
        originator_field(s, a, p);
        // The test is required: i2d_octets gives -1 for NULL, which would fail the whole entry
        // rather than skip the field.
        if (a->ukm != nullptr)
          s += p7der::constructed(
              p, [&](unsigned char** q) { return static_cast<long>(p7der::i2d_octets(a->ukm, q)); }, 1,
              V_ASN1_CONTEXT_SPECIFIC);
        s += i2d_X509_ALGOR(a->key_enc_algor, p);
        // The unsorted writer keeps the stack order, since a SEQUENCE OF, unlike a SET OF, has a
        // meaningful order. An empty stack is left out.
        if (stack_num(a->rek) > 0) s += i2d_ASN1_SET(a->rek, p, &vorna::i2d_PKCS7_RECIP_ENC_KEY, V_ASN1_SEQUENCE);
        return s.v;
      },
      tag, cls);
}

// Shared start of the recipient decoders. *made tells the caller whether it must free the entry on
// failure; a NULL result has already been reported through the frame.
PKCS7_RECIP_INFO* new_entry(D2iFrame& f, PKCS7_RECIP_INFO** a, bool* made) {
  PKCS7_RECIP_INFO* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  *made = ret == nullptr;
  if (*made && (ret = PKCS7_RECIP_INFO_new()) == nullptr) f.fail(ERR_R_MALLOC_FAILURE);
  return ret;
}

// Succeeds with originator NULL when the field is absent or empty, so only a malformed originator
// stops the decoder.
bool read_originator(D2iFrame& f, PKCS7_RECIP_INFO* ret) {
  PKCS7_ORIGINATOR_free(ret->originator);
  ret->originator = nullptr;
  if (!f.more() || !f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) return true;
  // An empty [0] holds no originator.
  Asn1Header h;
  // For A0 00 the header takes 2 bytes and the length is 0, so the frame just steps over it.
  // Passed on to d2i_PKCS7_ORIGINATOR_OR_KEY, the empty content would be rejected for lack of a
  // [1].
  if (asn1_read_header(f.pos(), f.left(), &h) && !h.indefinite && h.length == 0) return f.advance(f.pos() + h.hlen);
  return f.explicit_member(0, &vorna::d2i_PKCS7_ORIGINATOR_OR_KEY, &ret->originator);
}

// KeyAgreeRecipientInfo fields under tag/class into ret.
bool kari_read(D2iFrame& f, PKCS7_RECIP_INFO* ret, int tag, int cls) {
  // The old originator is replaced inside read_originator, and ukm and rek are cleared below
  // before each look-ahead, so optional fields missing from the input end up NULL even in a reused
  // entry.
  if (!f.open(tag, cls) || !f.member(&p7der::d2i_integer, &ret->version) || !read_originator(f, ret)) return false;
  vorna::ASN1_STRING_free(ret->ukm);
  ret->ukm = nullptr;
  if (f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC) && !f.explicit_member(1, &p7der::d2i_octets_u, &ret->ukm))
    return false;
  // Key agreement carries its algorithm in the wrapped form, whereas d2i_PKCS7_KTRI reads a plain
  // identifier.
  if (!f.member(&vorna::d2i_X509_ALGOR_WRAP, &ret->key_enc_algor)) return false;
  stack_pop_free(ret->rek, &PKCS7_RECIP_ENC_KEY_free);
  ret->rek = nullptr;
  if (f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) && !f.member(&d2i_reks, &ret->rek)) return false;
  return f.close();
}

PKCS7_RECIP_INFO* kari_decode(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length, int tag, int cls,
                              int kind) {
  // The tag and class choose the outer form, and kind records which form it was so that the
  // encoder can reproduce it.
  D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
  bool made;
  PKCS7_RECIP_INFO* ret = new_entry(f, a, &made);
  if (ret == nullptr) return nullptr;
  if (!kari_read(f, ret, tag, cls)) {
    if (made) PKCS7_RECIP_INFO_free(ret);
    return nullptr;
  }
  // Set only after a complete read, because kind selects the output form of both the entry and its
  // originator.
  ret->kind = kind;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// Reads the SEQUENCE inside an EXPLICIT [1]. Marking the entry EXPLICIT makes i2d_PKCS7_RECIP_INFO
// put the same double wrapping back.
PKCS7_RECIP_INFO* d2i_kari_explicit_body(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length) {
  return kari_decode(a, pp, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, PKCS7_RECIP_KIND_EXPLICIT);
}

}  // namespace

int i2d_PKCS7_KARI(const PKCS7_RECIP_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Gives the bare SEQUENCE; the EXPLICIT branch of i2d_PKCS7_RECIP_INFO adds the [1] around it.
  return kari_write(a, pp, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
}

PKCS7_RECIP_INFO* d2i_PKCS7_KARI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length) {
  // The input is a bare SEQUENCE but the kind is STANDARD, so i2d_PKCS7_RECIP_INFO writes such a
  // version 3 entry with an IMPLICIT [1] instead.
  return kari_decode(a, pp, length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, PKCS7_RECIP_KIND_STANDARD);
}

// A mixed form: the originator of key agreement, followed by a single enc_key as in key transport,
// with no ukm and no rek. i2d_PKCS7_RECIP_INFO does not select it by kind, so code that needs this
// form must call this function.
int i2d_PKCS7_pseudo_KARI(const PKCS7_RECIP_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    originator_field(s, a, p);
    s += i2d_X509_ALGOR(a->key_enc_algor, p);
    s += p7der::i2d_octets(a->enc_key, p);
    return s.v;
  });
}

PKCS7_RECIP_INFO* d2i_PKCS7_pseudo_KARI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
  bool made;
  PKCS7_RECIP_INFO* ret = new_entry(f, a, &made);
  if (ret == nullptr) return nullptr;
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) && read_originator(f, ret) &&
                  f.member(&vorna::d2i_X509_ALGOR_WRAP, &ret->key_enc_algor) &&
                  f.member(&p7der::d2i_octets_u, &ret->enc_key) && f.close();
  if (!ok) {
    if (made) PKCS7_RECIP_INFO_free(ret);
    return nullptr;
  }
  // This kind also makes the originator come out IMPLICIT, since only the EXPLICIT kind adds the
  // inner SEQUENCE.
  ret->kind = PKCS7_RECIP_KIND_PSEUDO;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

PKCS7_RECIP_INFO* d2i_PKCS7_KTRI(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length) {
  // Key transport has fixed members and no optional ones, so the fields are read straight through
  // in the order that the version 0 branch of i2d_PKCS7_RECIP_INFO writes them.
  D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
  bool made;
  PKCS7_RECIP_INFO* ret = new_entry(f, a, &made);
  if (ret == nullptr) return nullptr;
  // The rid must be issuerAndSerialNumber. Version 3 belongs to the [1]
  // key-agreement form only: an entry read so could not be written back.
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) &&
                  (p7der::integer_value(ret->version) != 3 || f.fail(ASN1_R_DECODING_ERROR)) &&
                  f.member(&vorna::d2i_PKCS7_ISSUER_AND_SERIAL, &ret->issuer_and_serial) &&
                  f.member(&vorna::d2i_X509_ALGOR, &ret->key_enc_algor) &&
                  f.member(&p7der::d2i_octets_u, &ret->enc_key) && f.close();
  if (!ok) {
    if (made) PKCS7_RECIP_INFO_free(ret);
    return nullptr;
  }
  ret->kind = PKCS7_RECIP_KIND_STANDARD;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

int i2d_PKCS7_RECIP_INFO(const PKCS7_RECIP_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // The version picks the recipient form; kind only matters for version 3. A NULL version reads as
  // -1 and so takes the default branch.
  switch (p7der::integer_value(a->version)) {
    case 0:
      return p7der::constructed(pp, [&](unsigned char** p) {
        Sum s;
        s += p7der::i2d_integer(a->version, p);
        s += i2d_PKCS7_ISSUER_AND_SERIAL(a->issuer_and_serial, p);
        s += i2d_X509_ALGOR(a->key_enc_algor, p);
        s += p7der::i2d_octets(a->enc_key, p);
        return s.v;
      });
    case 3:
      // EXPLICIT gives A1 { 30 { fields } }. Otherwise the [1] replaces the SEQUENCE tag, giving
      // A1 { fields }.
      if (a->kind == PKCS7_RECIP_KIND_EXPLICIT)
        return p7der::constructed(
            pp, [&](unsigned char** p) { return static_cast<long>(i2d_PKCS7_KARI(a, p)); }, 1,
            V_ASN1_CONTEXT_SPECIFIC);
      return kari_write(a, pp, 1, V_ASN1_CONTEXT_SPECIFIC);
    default:
      // Any other version is left out of its set.
      return 0;
  }
}

PKCS7_RECIP_INFO* d2i_PKCS7_RECIP_INFO(PKCS7_RECIP_INFO** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  // The length is tested too, because the first octet is read below before any header parser has
  // checked the bounds.
  if (start == nullptr || length < 1) {
    asn1_frame_error(ASN1_F_D2I_PKCS7_RECIP_INFO, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
    return nullptr;
  }
  // The first octet decides the form: 0x30 is a constructed universal SEQUENCE, hence key
  // transport, and 0xA1 is a constructed context tag [1], hence key agreement.
  if (start[0] == 0x30) return d2i_PKCS7_KTRI(a, pp, length);
  if (start[0] == 0xA1) {
    // IMPLICIT fields start with the version INTEGER, 02, and not with 30, so they cannot pass for
    // the EXPLICIT form here.
    if (holds_one_sequence(start, length)) {
      // One reading: the explicit form's SEQUENCE gives the whole entry.
      D2iFrame f(ASN1_F_D2I_PKCS7_RECIP_INFO, pp, length);
      PKCS7_RECIP_INFO* v = a != nullptr ? *a : nullptr;
      if (!f.explicit_member(1, &d2i_kari_explicit_body, &v)) {
        // The caller's own entry is never freed here, only one made during this read.
        if (a == nullptr || v != *a) PKCS7_RECIP_INFO_free(v);
        return nullptr;
      }
      *pp = f.pos();
      if (a != nullptr) *a = v;
      return v;
    }
    // The kind is STANDARD, so the entry is written back with the same IMPLICIT [1].
    return kari_decode(a, pp, length, 1, V_ASN1_CONTEXT_SPECIFIC, PKCS7_RECIP_KIND_STANDARD);
  }
  // Other choices, for example [2] with first octet 0xA2, are refused rather than skipped.
  asn1_frame_error(ASN1_F_D2I_PKCS7_RECIP_INFO, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
  return nullptr;
}

}  // namespace vorna
