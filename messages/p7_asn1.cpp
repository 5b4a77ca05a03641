// The ContentInfo record and the content structures: constructors, frees and
// codecs.
#include "messages/p7_asn1.hpp"

#include <cstdlib>
#include <cstring>

#include "core/asn1_lib.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_der.hpp"

namespace vorna {

using p7der::Sum;

namespace {

// ---- Member decoders with their tags passed down ----

Stack<X509>* d2i_certs(Stack<X509>** a, const unsigned char** pp, long length) {
  // Certificates carry the implicit tag [0] in place of the SET tag, and CRLs carry [1] below;
  // certs_and_crls writes the same numbers and must change with them. These wrappers reduce the
  // SET reader to the three-argument shape that D2iFrame::member is given.
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509, &X509_free, 0, V_ASN1_CONTEXT_SPECIFIC);
}
Stack<X509_CRL>* d2i_crls(Stack<X509_CRL>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_CRL, &X509_CRL_free, 1, V_ASN1_CONTEXT_SPECIFIC);
}
Stack<X509_ALGOR>* d2i_algs(Stack<X509_ALGOR>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_ALGOR, &X509_ALGOR_free);
}
Stack<PKCS7_SIGNER_INFO>* d2i_signers(Stack<PKCS7_SIGNER_INFO>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_PKCS7_SIGNER_INFO, &PKCS7_SIGNER_INFO_free);
}

// RecipientInfos: the choices [2], [3] and [4] (KEK, password, other) are
// skipped, so a message with such a recipient beside ours still opens.
Stack<PKCS7_RECIP_INFO>* d2i_recips(Stack<PKCS7_RECIP_INFO>** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_ASN1_SET, pp, length);
  if (!f.open(V_ASN1_SET)) return nullptr;
  Stack<PKCS7_RECIP_INFO>* sk = stack_new<PKCS7_RECIP_INFO>();
  if (sk == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The set is walked by hand, not through d2i_ASN1_SET, because some elements have to be stepped
  // over without being decoded.
  while (f.more()) {
    const int t = f.next_tag();
    // The class is tested along with the number because universal tags use the same numbers: an
    // INTEGER is universal 2. A [2] choice starts with 0xA2 and is skipped, while an ordinary
    // recipient starts with the SEQUENCE byte 0x30 and goes on to the decoder.
    if (f.next_class() == V_ASN1_CONTEXT_SPECIFIC && t >= 2 && t <= 4) {
      // The length covers header and content, so adding it to the position lands on the next
      // element. Zero or less is refused, since it would not move the walk forward.
      const long n = asn1_element_length(f.pos(), f.left());
      if (n <= 0) {
        f.fail(ASN1_R_BAD_ASN1_OBJECT_HEADER);
        break;
      }
      if (!f.advance(f.pos() + n)) break;
      continue;
    }
    // The decoder advances a copy of the position; the frame itself moves only after the element
    // has been read.
    const unsigned char* q = f.pos();
    PKCS7_RECIP_INFO* ri = d2i_PKCS7_RECIP_INFO(nullptr, &q, f.left());
    if (ri == nullptr) {
      f.fail(ASN1_R_NESTED_ASN1_ERROR);
      break;
    }
    if (!f.advance(q)) {
      PKCS7_RECIP_INFO_free(ri);
      break;
    }
    if (!stack_push(sk, ri)) {
      PKCS7_RECIP_INFO_free(ri);
      f.fail(ERR_R_MALLOC_FAILURE);
      break;
    }
  }
  // One bad element discards the whole list, and the caller's old list in *a stays as it was. It
  // is replaced only once the new one is complete.
  if (f.failed() || !f.close()) {
    stack_pop_free(sk, &PKCS7_RECIP_INFO_free);
    return nullptr;
  }
  if (a != nullptr) {
    stack_pop_free(*a, &PKCS7_RECIP_INFO_free);
    *a = sk;
  }
  f.finish(pp);
  return sk;
}

// The [1] unprotectedAttrs of EnvelopedData, held as one SET value covering
// the whole field.
ASN1_TYPE* d2i_unprotected(ASN1_TYPE** a, const unsigned char** pp, long length) {
  const unsigned char* start = *pp;
  const long n = asn1_element_length(start, length);
  // Bit 0x20 marks a constructed encoding, which a SET must have. The expected first byte 0xA1 is
  // 0x80 for the context class, 0x20 and the number 1, and it passes; a primitive 0x81 is refused.
  if (n <= 0 || (start[0] & 0x20) == 0) {
    asn1_frame_error(ASN1_F_D2I_ASN1_TYPE, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
    return nullptr;
  }
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SET);
  ASN1_TYPE* t = ASN1_TYPE_new();
  // The INT_MAX test comes before the cast because ASN1_STRING_set takes its length as an int,
  // while n is a long.
  if (s == nullptr || t == nullptr || n > INT_MAX || ::ASN1_STRING_set(s, start, static_cast<int>(n)) == 0) {
    vorna::ASN1_STRING_free(s);
    ASN1_TYPE_free(t);
    ::ERR_clear_error();
    asn1_frame_error(ASN1_F_D2I_ASN1_TYPE, ERR_R_MALLOC_FAILURE, start, start);
    return nullptr;
  }
  s->data[0] = 0x31;  // the private copy carries the universal tag
  // From here t owns s, so freeing t releases both.
  ASN1_TYPE_set(t, V_ASN1_SET, s);
  if (a != nullptr) {
    ASN1_TYPE_free(*a);
    *a = t;
  }
  *pp = start + n;
  return t;
}

}  // namespace

// ---- IssuerAndSerialNumber ----

PKCS7_ISSUER_AND_SERIAL* PKCS7_ISSUER_AND_SERIAL_new() {
  // calloc leaves the members null, so when one allocation fails the matching free function can
  // release a half-built record. The other record constructors below work the same way.
  auto* a = static_cast<PKCS7_ISSUER_AND_SERIAL*>(std::calloc(1, sizeof(PKCS7_ISSUER_AND_SERIAL)));
  if (a != nullptr) {
    a->issuer = X509_NAME_new();
    a->serial = p7der::integer_zero();
    if (a->issuer != nullptr && a->serial != nullptr) return a;
    PKCS7_ISSUER_AND_SERIAL_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_ISSUER_AND_SERIAL_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_ISSUER_AND_SERIAL_free(PKCS7_ISSUER_AND_SERIAL* a) {
  if (a == nullptr) return;
  X509_NAME_free(a->issuer);
  ::ASN1_INTEGER_free(a->serial);
  std::free(a);
}

// The i2d functions return the encoded length, and with a null pp they only measure. The order of
// the additions in the lambda is the order of the fields in the encoding, which the matching d2i
// function must follow.
int i2d_PKCS7_ISSUER_AND_SERIAL(const PKCS7_ISSUER_AND_SERIAL* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_X509_NAME(a->issuer, p);
    s += p7der::i2d_integer(a->serial, p);
    return s.v;
  });
}

// Decodes into *a when the caller supplies a record, otherwise into a new one. made remembers
// which: on failure only a record created here is freed, while the caller's record survives,
// perhaps with some members already replaced. The other record decoders below follow this pattern,
// so a new early return must respect it too.
PKCS7_ISSUER_AND_SERIAL* d2i_PKCS7_ISSUER_AND_SERIAL(PKCS7_ISSUER_AND_SERIAL** a, const unsigned char** pp,
                                                     long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_ISSUER_AND_SERIAL, pp, length);
  PKCS7_ISSUER_AND_SERIAL* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_ISSUER_AND_SERIAL_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&vorna::d2i_X509_NAME, &ret->issuer) &&
                  f.member(&p7der::d2i_integer, &ret->serial) && f.close();
  if (!ok) {
    if (made) PKCS7_ISSUER_AND_SERIAL_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- EncryptedContentInfo ----

PKCS7_ENC_CONTENT* PKCS7_ENC_CONTENT_new() {
  auto* a = static_cast<PKCS7_ENC_CONTENT*>(std::calloc(1, sizeof(PKCS7_ENC_CONTENT)));
  if (a != nullptr) {
    // A new record names its content type as plain data until the caller or the decoder sets
    // another.
    a->content_type = OBJ_nid2obj(NID_pkcs7_data);
    a->algorithm = X509_ALGOR_new();
    if (a->content_type != nullptr && a->algorithm != nullptr) return a;
    PKCS7_ENC_CONTENT_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_ENC_CONTENT_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_ENC_CONTENT_free(PKCS7_ENC_CONTENT* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->content_type);
  X509_ALGOR_free(a->algorithm);
  vorna::ASN1_STRING_free(a->enc_data);
  std::free(a);
}

int i2d_PKCS7_ENC_CONTENT(const PKCS7_ENC_CONTENT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_OBJECT(a->content_type, p);
    s += i2d_X509_ALGOR(a->algorithm, p);
    // The encrypted content is optional: a null pointer leaves the field out, while a string of
    // length zero is still passed to the encoder.
    if (a->enc_data != nullptr) s += i2d_ASN1_bytes(a->enc_data, p, 0, V_ASN1_CONTEXT_SPECIFIC);
    return s.v;
  });
}

PKCS7_ENC_CONTENT* d2i_PKCS7_ENC_CONTENT(PKCS7_ENC_CONTENT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_ENC_CONTENT, pp, length);
  PKCS7_ENC_CONTENT* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_ENC_CONTENT_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->content_type) &&
            f.member(&vorna::d2i_X509_ALGOR, &ret->algorithm);
  if (ok) {
    // A reused record may hold ciphertext from an earlier decode, which must not survive when the
    // new input has no [0] field. The slot is nulled at once so that no later free meets the
    // released string.
    vorna::ASN1_STRING_free(ret->enc_data);
    ret->enc_data = nullptr;
    // Written primitive; the constructed (chunked) form is accepted.
    if (f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&p7der::d2i_octets_ctx0, &ret->enc_data);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS7_ENC_CONTENT_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- SignedData ----

PKCS7_SIGNED* PKCS7_SIGNED_new() {
  // cert and crl are left null, which stands for an absent list; the decoder creates them only
  // when their tags appear.
  auto* a = static_cast<PKCS7_SIGNED*>(std::calloc(1, sizeof(PKCS7_SIGNED)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->md_algs = stack_new<X509_ALGOR>();
    a->signer_info = stack_new<PKCS7_SIGNER_INFO>();
    a->contents = PKCS7_new();
    if (a->version != nullptr && a->md_algs != nullptr && a->signer_info != nullptr && a->contents != nullptr)
      return a;
    PKCS7_SIGNED_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_SIGNED_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_SIGNED_free(PKCS7_SIGNED* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  stack_pop_free(a->md_algs, &X509_ALGOR_free);
  stack_pop_free(a->cert, &X509_free);
  stack_pop_free(a->crl, &X509_CRL_free);
  stack_pop_free(a->signer_info, &PKCS7_SIGNER_INFO_free);
  // For nested messages this recurses: PKCS7_free releases the content, which may itself be a
  // signed record that comes back here.
  PKCS7_free(a->contents);
  std::free(a);
}

namespace {

// Certificates in list order, CRLs sorted; an empty or absent list is left out.
void certs_and_crls(Sum& s, const Stack<X509>* cert, const Stack<X509_CRL>* crl, unsigned char** p) {
  if (stack_num(cert) > 0) s += i2d_ASN1_SET(cert, p, &vorna::i2d_X509, 0, V_ASN1_CONTEXT_SPECIFIC);
  if (stack_num(crl) > 0) s += i2d_ASN1_SET_sorted(crl, p, &vorna::i2d_X509_CRL, 1, V_ASN1_CONTEXT_SPECIFIC);
}

// Serves both signed and signed-and-enveloped records, which name their two lists alike. The old
// lists go first, so that input without these optional fields leaves null and not the lists of an
// earlier decode.
template <class T>
bool read_certs_and_crls(D2iFrame& f, T* ret) {
  stack_pop_free(ret->cert, &X509_free);
  ret->cert = nullptr;
  stack_pop_free(ret->crl, &X509_CRL_free);
  ret->crl = nullptr;
  // [0] is looked for before [1], and each only once. If the CRLs come first, the certificates
  // after them stay unread and the signer set that the callers expect next fails on their tag.
  if (f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC) && !f.member(&d2i_certs, &ret->cert)) return false;
  if (f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC) && !f.member(&d2i_crls, &ret->crl)) return false;
  return true;
}

}  // namespace

int i2d_PKCS7_SIGNED(const PKCS7_SIGNED* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    // DER wants the elements of a SET OF in sorted order, so the output may list the algorithms in
    // another order than the stack does.
    s += i2d_ASN1_SET_sorted(a->md_algs, p, &vorna::i2d_X509_ALGOR);
    // The inner ContentInfo goes through i2d_PKCS7, so it is copied from its saved bytes if it has
    // them and otherwise usually written with indefinite lengths, even when the outer message is
    // written by i2d_PKCS7_DER.
    s += i2d_PKCS7(a->contents, p);
    certs_and_crls(s, a->cert, a->crl, p);
    s += i2d_ASN1_SET_sorted(a->signer_info, p, &vorna::i2d_PKCS7_SIGNER_INFO);
    return s.v;
  });
}

PKCS7_SIGNED* d2i_PKCS7_SIGNED(PKCS7_SIGNED** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_SIGNED, pp, length);
  PKCS7_SIGNED* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_SIGNED_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The chain follows the wire order and stops at the first member that fails. d2i_PKCS7 can lead
  // back here when the signed content is itself a signed message.
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) && f.member(&d2i_algs, &ret->md_algs) &&
                  f.member(&vorna::d2i_PKCS7, &ret->contents) && read_certs_and_crls(f, ret) &&
                  f.member(&d2i_signers, &ret->signer_info) && f.close();
  if (!ok) {
    if (made) PKCS7_SIGNED_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- SignedAndEnvelopedData ----

PKCS7_SIGN_ENVELOPE* PKCS7_SIGN_ENVELOPE_new() {
  // As in the plain signed record, null certificate and CRL lists stand for absent ones. Digest
  // algorithms, signers and recipients start as empty stacks instead, so callers can push to them
  // directly.
  auto* a = static_cast<PKCS7_SIGN_ENVELOPE*>(std::calloc(1, sizeof(PKCS7_SIGN_ENVELOPE)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->md_algs = stack_new<X509_ALGOR>();
    a->signer_info = stack_new<PKCS7_SIGNER_INFO>();
    a->recipientinfo = stack_new<PKCS7_RECIP_INFO>();
    a->enc_data = PKCS7_ENC_CONTENT_new();
    if (a->version != nullptr && a->md_algs != nullptr && a->signer_info != nullptr &&
        a->recipientinfo != nullptr && a->enc_data != nullptr)
      return a;
    PKCS7_SIGN_ENVELOPE_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_SIGN_ENVELOPE_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_SIGN_ENVELOPE_free(PKCS7_SIGN_ENVELOPE* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  stack_pop_free(a->md_algs, &X509_ALGOR_free);
  stack_pop_free(a->cert, &X509_free);
  stack_pop_free(a->crl, &X509_CRL_free);
  stack_pop_free(a->signer_info, &PKCS7_SIGNER_INFO_free);
  PKCS7_ENC_CONTENT_free(a->enc_data);
  stack_pop_free(a->recipientinfo, &PKCS7_RECIP_INFO_free);
  std::free(a);
}

int i2d_PKCS7_SIGN_ENVELOPE(const PKCS7_SIGN_ENVELOPE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    // Recipients come before the digest algorithms, and the encrypted content stands where signed
    // data has its inner ContentInfo. The decoder below reads in this same order, so the two must
    // change together.
    s += i2d_ASN1_SET_sorted(a->recipientinfo, p, &vorna::i2d_PKCS7_RECIP_INFO);
    s += i2d_ASN1_SET_sorted(a->md_algs, p, &vorna::i2d_X509_ALGOR);
    s += i2d_PKCS7_ENC_CONTENT(a->enc_data, p);
    certs_and_crls(s, a->cert, a->crl, p);
    s += i2d_ASN1_SET_sorted(a->signer_info, p, &vorna::i2d_PKCS7_SIGNER_INFO);
    return s.v;
  });
}

PKCS7_SIGN_ENVELOPE* d2i_PKCS7_SIGN_ENVELOPE(PKCS7_SIGN_ENVELOPE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_SIGN_ENVELOPE, pp, length);
  PKCS7_SIGN_ENVELOPE* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_SIGN_ENVELOPE_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The certificate and CRL lists sit between the encrypted content and the signers, as in signed
  // data, so the same helper reads them here.
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) &&
                  f.member(&d2i_recips, &ret->recipientinfo) && f.member(&d2i_algs, &ret->md_algs) &&
                  f.member(&vorna::d2i_PKCS7_ENC_CONTENT, &ret->enc_data) && read_certs_and_crls(f, ret) &&
                  f.member(&d2i_signers, &ret->signer_info) && f.close();
  if (!ok) {
    if (made) PKCS7_SIGN_ENVELOPE_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- EnvelopedData ----

PKCS7_ENVELOPE* PKCS7_ENVELOPE_new() {
  // unprotected stays null until a decode finds such attributes.
  auto* a = static_cast<PKCS7_ENVELOPE*>(std::calloc(1, sizeof(PKCS7_ENVELOPE)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->recipientinfo = stack_new<PKCS7_RECIP_INFO>();
    a->enc_data = PKCS7_ENC_CONTENT_new();
    if (a->version != nullptr && a->recipientinfo != nullptr && a->enc_data != nullptr) return a;
    PKCS7_ENVELOPE_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_ENVELOPE_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_ENVELOPE_free(PKCS7_ENVELOPE* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  stack_pop_free(a->recipientinfo, &PKCS7_RECIP_INFO_free);
  PKCS7_ENC_CONTENT_free(a->enc_data);
  ASN1_TYPE_free(a->unprotected);
  std::free(a);
}

int i2d_PKCS7_ENVELOPE(const PKCS7_ENVELOPE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // unprotectedAttrs are never written.
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    // Only recipients held in the list are written. Those that d2i_recips skipped are not in it,
    // so a message that is decoded and then encoded from its fields comes out without them.
    s += i2d_ASN1_SET_sorted(a->recipientinfo, p, &vorna::i2d_PKCS7_RECIP_INFO);
    s += i2d_PKCS7_ENC_CONTENT(a->enc_data, p);
    return s.v;
  });
}

PKCS7_ENVELOPE* d2i_PKCS7_ENVELOPE(PKCS7_ENVELOPE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_ENVELOPE, pp, length);
  PKCS7_ENVELOPE* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_ENVELOPE_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // An originatorInfo [0] is not accepted: it fails as the recipient set.
  bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) &&
            f.member(&d2i_recips, &ret->recipientinfo) && f.member(&vorna::d2i_PKCS7_ENC_CONTENT, &ret->enc_data);
  if (ok) {
    // Cleared before the tag is looked for, so that a reused record does not keep the attributes
    // of an earlier message when this one has none.
    ASN1_TYPE_free(ret->unprotected);
    ret->unprotected = nullptr;
    if (f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&d2i_unprotected, &ret->unprotected);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS7_ENVELOPE_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- DigestedData ----

PKCS7_DIGEST* PKCS7_DIGEST_new() {
  auto* a = static_cast<PKCS7_DIGEST*>(std::calloc(1, sizeof(PKCS7_DIGEST)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->md = X509_ALGOR_new();
    // The inner ContentInfo starts with an undefined type and no content; the caller or the
    // decoder fills in both.
    a->contents = PKCS7_new();
    a->digest = p7der::new_octets();
    if (a->version != nullptr && a->md != nullptr && a->contents != nullptr && a->digest != nullptr) return a;
    PKCS7_DIGEST_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_DIGEST_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_DIGEST_free(PKCS7_DIGEST* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  X509_ALGOR_free(a->md);
  PKCS7_free(a->contents);
  vorna::ASN1_STRING_free(a->digest);
  std::free(a);
}

int i2d_PKCS7_DIGEST(const PKCS7_DIGEST* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    // The digest comes last, after the content it was computed over, and the decoder expects it
    // there.
    s += p7der::i2d_integer(a->version, p);
    s += i2d_X509_ALGOR(a->md, p);
    s += i2d_PKCS7(a->contents, p);
    s += p7der::i2d_octets(a->digest, p);
    return s.v;
  });
}

PKCS7_DIGEST* d2i_PKCS7_DIGEST(PKCS7_DIGEST** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_DIGEST, pp, length);
  PKCS7_DIGEST* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_DIGEST_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) &&
                  f.member(&vorna::d2i_X509_ALGOR, &ret->md) && f.member(&vorna::d2i_PKCS7, &ret->contents) &&
                  f.member(&p7der::d2i_octets_u, &ret->digest) && f.close();
  if (!ok) {
    if (made) PKCS7_DIGEST_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- EncryptedData ----

PKCS7_ENCRYPT* PKCS7_ENCRYPT_new() {
  auto* a = static_cast<PKCS7_ENCRYPT*>(std::calloc(1, sizeof(PKCS7_ENCRYPT)));
  if (a != nullptr) {
    a->version = p7der::integer_zero();
    a->enc_data = PKCS7_ENC_CONTENT_new();
    if (a->version != nullptr && a->enc_data != nullptr) return a;
    PKCS7_ENCRYPT_free(a);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_ENCRYPT_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void PKCS7_ENCRYPT_free(PKCS7_ENCRYPT* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  PKCS7_ENC_CONTENT_free(a->enc_data);
  if (a->key != nullptr) {
    // The content-encryption key is a secret.
    if (a->key->data != nullptr && a->key->length > 0) ::OPENSSL_cleanse(a->key->data, static_cast<size_t>(a->key->length));
    vorna::ASN1_STRING_free(a->key);
  }
  std::free(a);
}

int i2d_PKCS7_ENCRYPT(const PKCS7_ENCRYPT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    // The key member is working state of the record and is not written; only the version and the
    // encrypted content make up the encoding.
    s += p7der::i2d_integer(a->version, p);
    s += i2d_PKCS7_ENC_CONTENT(a->enc_data, p);
    return s.v;
  });
}

PKCS7_ENCRYPT* d2i_PKCS7_ENCRYPT(PKCS7_ENCRYPT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7_ENCRYPT, pp, length);
  PKCS7_ENCRYPT* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS7_ENCRYPT_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) &&
                  f.member(&vorna::d2i_PKCS7_ENC_CONTENT, &ret->enc_data) && f.close();
  if (!ok) {
    if (made) PKCS7_ENCRYPT_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- ContentInfo ----

PKCS7* PKCS7_new() {
  auto* p7 = static_cast<PKCS7*>(std::calloc(1, sizeof(PKCS7)));
  if (p7 == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS7_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The type and d belong together: d is a union without a tag of its own, and the type or the raw
  // flag tells the other functions which member is in use. A new record has neither a real type
  // nor content.
  p7->type = OBJ_nid2obj(NID_undef);
  // The single reference belongs to the caller and is given up through PKCS7_free.
  p7->references = 1;
  p7->flags = PKCS7_FLAG_DEFAULT;
  return p7;
}

namespace {

// The type that decides the content: the type slot, or the alternate type
// once raw content has moved the type there.
int content_nid(const PKCS7* p7) { return OBJ_obj2nid(p7->type != nullptr ? p7->type : p7->alt_type); }

}  // namespace

// Releases the content but keeps the record and its types. It must run while the type slots still
// describe d, since they choose the free function; PKCS7_free and d2i_PKCS7 therefore call it
// before they release or replace a type.
void PKCS7_content_free(PKCS7* p7) {
  if (p7 == nullptr) return;
  // The saved encoding describes the old content, and i2d_PKCS7 would go on writing it in place of
  // whatever comes next.
  std::free(p7->asn1);
  p7->asn1 = nullptr;
  p7->length = 0;
  if (p7->d.ptr != nullptr) {
    // Message content is no key: it is released without the wipe of
    // vorna::ASN1_STRING_free, which would cost a pass over every byte.
    if ((p7->flags & PKCS7_FLAG_RAW_CONTENT) != 0) {
      ::ASN1_STRING_free(p7->d.data);
    } else {
      // The first four types keep their content as a string; the others point to a record with its
      // own free function.
      switch (content_nid(p7)) {
        case NID_pkcs7_data:
        case NID_pkiData:
        case NID_responseBody:
        case NID_id_ct_TSTInfo:
          ::ASN1_STRING_free(p7->d.data);
          break;
        case NID_signedData:
          PKCS7_SIGNED_free(p7->d.sign);
          break;
        case NID_envelopedData:
          PKCS7_ENVELOPE_free(p7->d.enveloped);
          break;
        case NID_signedAndEnvelopedData:
          PKCS7_SIGN_ENVELOPE_free(p7->d.signed_and_enveloped);
          break;
        case NID_digestedData:
          PKCS7_DIGEST_free(p7->d.digest);
          break;
        case NID_encryptedData:
          PKCS7_ENCRYPT_free(p7->d.encrypted);
          break;
        default:
          break;
      }
    }
  }
  // Clears whichever union member was set, so a second call finds nothing to free and a decoder
  // that reuses the record starts from a null pointer.
  p7->d.ptr = nullptr;
}

void PKCS7_free(PKCS7* p7) {
  if (p7 == nullptr) return;
  int left;
  {
    // The lock covers only the count and is released before the content is freed, because nested
    // messages call PKCS7_free again and take the same lock.
    LockGuard lock(CRYPTO_LOCK_CMS, __FILE__, __LINE__);
    left = --p7->references;
  }
  // Other holders remain, so the record and its content must stay intact.
  if (left > 0) return;
  PKCS7_content_free(p7);
  ASN1_OBJECT_free(p7->type);
  ASN1_OBJECT_free(p7->alt_type);
  std::free(p7);
}

namespace {

// Raw content: the type moves into the alternate slot before the first
// encoding, a lasting change of the object.
void move_raw_type(PKCS7* p7) {
  // The test for an empty alternate slot makes the move happen once: a second encoding would
  // otherwise overwrite the saved type with null. After the move content_nid and both encoders
  // find the type in alt_type.
  if ((p7->flags & PKCS7_FLAG_RAW_CONTENT) != 0 && p7->alt_type == nullptr) {
    p7->alt_type = p7->type;
    p7->type = nullptr;
  }
}

// Writes what belongs inside the [0] wrapper, without the wrapper itself, and with p null only
// measures. Both i2d_PKCS7 and i2d_PKCS7_DER use it.
int i2d_content(PKCS7* p7, unsigned char** p) {
  if (p7->d.ptr == nullptr) return 0;
  // The raw flag is tested before the type because d then holds a string, whatever structure the
  // type names.
  if ((p7->flags & PKCS7_FLAG_RAW_CONTENT) != 0) return p7der::i2d_octets(p7->d.data, p);
  switch (content_nid(p7)) {
    case NID_pkcs7_data:
    case NID_id_ct_TSTInfo:
      return p7der::i2d_octets(p7->d.data, p);
    case NID_pkiData:
    case NID_responseBody: {
      // These bytes are already a whole encoded value, header included, as d2i_kept stores them,
      // so they are copied as they stand; writing them as an OCTET STRING would add a second
      // header.
      const int n = p7->d.data->length;
      if (p != nullptr && n > 0) {
        std::memcpy(*p, p7->d.data->data, static_cast<size_t>(n));
        *p += n;
      }
      return n;
    }
    case NID_signedData:
      return i2d_PKCS7_SIGNED(p7->d.sign, p);
    case NID_envelopedData:
      return i2d_PKCS7_ENVELOPE(p7->d.enveloped, p);
    case NID_signedAndEnvelopedData:
      return i2d_PKCS7_SIGN_ENVELOPE(p7->d.signed_and_enveloped, p);
    case NID_digestedData:
      return i2d_PKCS7_DIGEST(p7->d.digest, p);
    case NID_encryptedData:
      return i2d_PKCS7_ENCRYPT(p7->d.encrypted, p);
    default:
      return 0;
  }
}

// One value of a 251, 252 or 309 content: a SEQUENCE or SET kept whole as the
// bytes of an OCTET STRING.
::ASN1_STRING* d2i_kept(::ASN1_STRING** a, const unsigned char** pp, long length) {
  const unsigned char* start = *pp;
  const long n = asn1_element_length(start, length);
  // The length includes the header: for the bytes 30 03 02 01 05 it is 5, and all five are kept.
  // It must also fit the int that ASN1_STRING_set takes.
  if (n <= 0 || n > INT_MAX) {
    asn1_frame_error(ASN1_F_D2I_PKCS7, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
    return nullptr;
  }
  ::ASN1_STRING* s = p7der::new_octets();
  if (s == nullptr || ::ASN1_STRING_set(s, start, static_cast<int>(n)) == 0) {
    vorna::ASN1_STRING_free(s);
    ::ERR_clear_error();
    asn1_frame_error(ASN1_F_D2I_PKCS7, ERR_R_MALLOC_FAILURE, start, start);
    return nullptr;
  }
  // The caller's old string is replaced only after the new one is complete.
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = start + n;
  return s;
}

// The [0] content of a ContentInfo whose type is already read.
bool read_content(D2iFrame& f, PKCS7* ret) {
  // A second frame reads the wrapper through a copy of the position. The outer frame is moved past
  // the whole wrapper in the last step, so a failure inside leaves it where it was.
  const unsigned char* q = f.pos();
  D2iFrame c(ASN1_F_D2I_PKCS7, &q, f.left());
  if (!c.open(0, V_ASN1_CONTEXT_SPECIFIC)) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  const int nid = OBJ_obj2nid(ret->type);
  bool ok = true;
  // An empty wrapper is accepted and leaves the content null.
  if (c.more()) {
    const int first = *c.pos();
    // 0x04 is a primitive OCTET STRING and 0x24, which adds the constructed bit 0x20, is one sent
    // in chunks. Either is read as a string whatever the type says. Under a type other than data
    // the raw flag records this, so that freeing and encoding do not take the string for that
    // type's structure.
    if (first == 0x04 || first == 0x24) {
      ok = c.member(&p7der::d2i_octets_u, &ret->d.data);
      if (nid != NID_pkcs7_data) ret->flags |= PKCS7_FLAG_RAW_CONTENT;
    } else {
      switch (nid) {
        case NID_pkcs7_data:
          ok = c.member(&p7der::d2i_octets_u, &ret->d.data);
          break;
        case NID_signedData:
          ok = c.member(&vorna::d2i_PKCS7_SIGNED, &ret->d.sign);
          // Signed data whose inner ContentInfo has no content is detached: the signed bytes
          // travel separately.
          if (ok && ret->d.sign->contents != nullptr && ret->d.sign->contents->d.ptr == nullptr) ret->detached = 1;
          break;
        case NID_envelopedData:
          ok = c.member(&vorna::d2i_PKCS7_ENVELOPE, &ret->d.enveloped);
          break;
        case NID_signedAndEnvelopedData:
          ok = c.member(&vorna::d2i_PKCS7_SIGN_ENVELOPE, &ret->d.signed_and_enveloped);
          break;
        case NID_digestedData:
          ok = c.member(&vorna::d2i_PKCS7_DIGEST, &ret->d.digest);
          break;
        case NID_encryptedData:
          ok = c.member(&vorna::d2i_PKCS7_ENCRYPT, &ret->d.encrypted);
          break;
        case NID_pkiData:
        case NID_responseBody:
        case NID_id_ct_TSTInfo:
          // Anything but a SEQUENCE or SET is refused, never read as a string.
          if (first == 0x30 || first == 0x31)
            ok = c.member(&d2i_kept, &ret->d.data);
          else
            ok = c.fail(ASN1_R_BAD_PKCS7_TYPE);
          break;
        default:
          ok = c.fail(ASN1_R_BAD_PKCS7_TYPE);
          break;
      }
    }
  }
  // An error inside the wrapper is also reported on the outer frame, which makes d2i_PKCS7 give up
  // the whole record.
  if (!ok || !c.close()) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  c.finish(&q);
  return f.advance(q);
}

}  // namespace

PKCS7* d2i_PKCS7(PKCS7** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS7, pp, length);
  PKCS7* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made) {
    if ((ret = PKCS7_new()) == nullptr) {
      f.fail(ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  } else {
    // The saved encoding and the old content go; so do the old types.
    PKCS7_content_free(ret);
    // Both encoders prefer the alternate type, so a stale one would be written in place of the
    // type about to be read. The raw flag is cleared because read_content sets it but does not
    // reset it.
    ASN1_OBJECT_free(ret->alt_type);
    ret->alt_type = nullptr;
    ret->flags &= ~PKCS7_FLAG_RAW_CONTENT;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->type);
  if (ok) {
    // A ContentInfo may consist of its type alone, which is how the inner part of a detached
    // signature looks.
    if (!f.more()) {
      ret->detached = 1;
    } else if (*f.pos() != 0xA0) {
      // The only thing allowed after the type is the [0] wrapper, whose first byte 0xA0 is 0x80
      // for the context class plus 0x20 for constructed plus the number 0.
      ok = f.fail(ASN1_R_BAD_PKCS7_CONTENT);
    } else {
      // Reset before the content is read, since read_content only sets the mark and a reused
      // record may still carry it.
      ret->detached = 0;
      ok = read_content(f, ret);
    }
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS7_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// Returns the encoded length, 0 for a null record or -1 on failure. It takes a non-const record
// because writing raw content moves the type to the alternate slot.
int i2d_PKCS7(PKCS7* p7, unsigned char** pp) {
  if (p7 == nullptr) return 0;
  // Saved bytes win over the fields: a change to the content shows in the output only once they
  // have been dropped, as PKCS7_content_free does.
  if (p7->asn1 != nullptr) {
    if (p7->length > INT_MAX) return -1;
    if (pp != nullptr && *pp != nullptr) {
      std::memcpy(*pp, p7->asn1, static_cast<size_t>(p7->length));
      *pp += p7->length;
    }
    return static_cast<int>(p7->length);
  }
  const int nid = OBJ_obj2nid(p7->type);
  // These flags ask for the DER form. i2d_PKCS7_DER does not look at them, so this call does not
  // come back here.
  if ((nid == NID_signedData && p7->detached != 0 && (p7->flags & PKCS7_FLAG_DER_DETACHED_SIGNED) != 0) ||
      (nid == NID_envelopedData && (p7->flags & PKCS7_FLAG_DER_ENVELOPED) != 0))
    return i2d_PKCS7_DER(p7, pp);
  move_raw_type(p7);
  const ASN1_OBJECT* oid = p7->alt_type != nullptr ? p7->alt_type : p7->type;
  const int o = i2d_ASN1_OBJECT(oid, nullptr);
  if (o < 0) return -1;
  const bool has = p7->d.ptr != nullptr;
  // The first pass only measures, so that the total can be checked and returned before a byte is
  // written.
  const int c = has ? i2d_content(p7, nullptr) : 0;
  // Leaves room for the 8 bytes of framing. The bound is moved to the right-hand side so that the
  // test itself cannot overflow.
  if (c < 0 || c > INT_MAX / 2 - o - 8) return -1;
  // Each level costs 4 bytes: tag, the length byte 0x80 for an indefinite length, and two closing
  // zeros. With an 11-byte type and a 7-byte content the total is 11 + 4 + 11 = 26; without
  // content it is 15.
  const int total = o + 4 + (has ? c + 4 : 0);
  if (pp == nullptr || *pp == nullptr) return total;
  // Writing goes through a local pointer, and *pp moves only at the end, so a content failure
  // leaves the caller's pointer unchanged. The inner level is closed before the outer one.
  unsigned char* w = *pp;
  *w++ = 0x30;
  *w++ = 0x80;
  i2d_ASN1_OBJECT(oid, &w);
  if (has) {
    *w++ = 0xA0;
    *w++ = 0x80;
    if (i2d_content(p7, &w) < 0) return -1;
    *w++ = 0;
    *w++ = 0;
  }
  *w++ = 0;
  *w++ = 0;
  *pp = w;
  return total;
}

// Builds the message from its fields and does not use the saved encoding of p7. A nested
// ContentInfo still goes through i2d_PKCS7, where its own saved bytes count.
int i2d_PKCS7_DER(PKCS7* p7, unsigned char** pp) {
  if (p7 == nullptr) return 0;
  move_raw_type(p7);
  const ASN1_OBJECT* oid = p7->alt_type != nullptr ? p7->alt_type : p7->type;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_OBJECT(oid, p);
    // Without content the [0] wrapper is left out altogether, the form that d2i_PKCS7 reads back
    // as detached.
    if (p7->d.ptr != nullptr)
      s += p7der::constructed(p, [&](unsigned char** q) { return static_cast<long>(i2d_content(p7, q)); }, 0,
                              V_ASN1_CONTEXT_SPECIFIC);
    return s.v;
  });
}

}  // namespace vorna
