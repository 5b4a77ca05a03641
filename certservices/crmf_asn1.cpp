/*
 * Converts certificate request messages between DER bytes and heap records, and builds and frees
 * those records. Encoders hand der_sequence a list of DerPart callbacks, which measure when given
 * no output and write otherwise; der_tagged wraps a callback to swap in a context tag. Decoders
 * pass der_decode a lambda that reads members in wire order through a D2iFrame, peeking with
 * implicit_next before it commits to an optional field. A message owns its request, which owns its
 * template and controls, so freeing works from the top down. A control's value and a message's
 * proof are void pointers, so the codec table or type number beside them must change together with
 * them.
 */
#include "certservices/crmf_asn1.hpp"

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "certmodel/v3_bcons.hpp"
#include "certservices/crmf_der.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/x509.hpp"
#include "core/a_time.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"

namespace vorna {

// ---- Shared pieces ----

bool implicit_next(const D2iFrame& f, int number) {
  // Clearing 0x20 lets one test match both forms: 0x84 and 0xA4 both give 0x84 for number 4. The
  // checks before it keep pos()[0] from being read at the end of the input. Only numbers up to 30
  // fit this single-byte form of tag.
  return f.more() && f.left() > 0 && (f.pos()[0] & ~0x20) == 0x80 + number;
}

// Leaves the cursor where it is; implicit_member moves it once the copy has decoded. Only the
// first byte changes, so the copy is as long as the original and an offset in one is valid in the
// other.
bool implicit_copy(D2iFrame& f, int universal, std::vector<unsigned char>& buf) {
  const long n = asn1_element_length(f.pos(), f.left());
  // Rejecting zero as well as negative lengths also guarantees that buf[0] exists below.
  if (n <= 0) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
  buf.assign(f.pos(), f.pos() + n);
  // With V_ASN1_SEQUENCE (0x10), 0xA4 becomes 0x30; with V_ASN1_INTEGER (0x02), 0x81 becomes 0x02.
  buf[0] = static_cast<unsigned char>((buf[0] & 0x20) | universal);
  return true;
}

// Works in two passes, because the header holds the content length and so has to be known before
// any content is written. The first pass calls the parts with nullptr to add up their sizes; the
// second writes the header and then the parts in list order, moving *pp along. With no output
// pointer it stops after measuring. Both ways return the full size, header included: 5 content
// bytes give 7, and 200 give 203 because the length then takes two bytes. A part that reports a
// negative size makes the whole sequence fail with -1.
int der_sequence(std::initializer_list<DerPart> parts, unsigned char** pp, int tag) {
  long sum = 0;
  for (const DerPart& p : parts) {
    const int l = p(nullptr);
    if (l < 0) return -1;
    sum += l;
    // The limit keeps the later casts to int exact and leaves room for the header to be added
    // without overflow.
    if (sum > INT_MAX / 2) return -1;
  }
  const int total = asn1_object_size(1, static_cast<int>(sum), tag);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(sum), tag, V_ASN1_UNIVERSAL);
  for (const DerPart& p : parts) {
    unsigned char* start = *pp;
    // The header already states the measured length, so a part that writes a different number of
    // bytes would corrupt the encoding. Both the returned size and the real movement of *pp are
    // compared. On -1 the buffer already holds the header and perhaps some parts, so the caller
    // has to discard it.
    const int want = p(nullptr);
    if (p(pp) != want || *pp != start + want) return -1;
  }
  return total;
}

// The size is that of the inner part, because one tag byte replaces another and no wrapper is
// added. The inner part is captured by value, so the result can outlive the argument.
DerPart der_tagged(DerPart inner, int number) {
  return [inner, number](unsigned char** pp) -> int {
    if (pp == nullptr || *pp == nullptr) return inner(nullptr);
    // The inner encoder moves *pp past its output, so the position of the tag byte has to be saved
    // first.
    unsigned char* start = *pp;
    const int n = inner(pp);
    // If nothing was written, the byte at start is not this part's to change. For number 4, 0x30
    // becomes 0xA4; for number 1, 0x02 becomes 0x81.
    if (n > 0) implicit_retag(start, number);
    return n;
  };
}

namespace {

// A Time under an implicit tag: UTCTime when its text is a valid UTCTime,
// else GeneralizedTime.
::ASN1_TIME* d2i_implicit_time(::ASN1_TIME** slot, const unsigned char** pp, long len) {
  // Copies the rest of the input, not just one element; the decoder finds the end itself. len must
  // be at least 1 for buf[0] to exist, which d2i_CRMF_VAL ensures by testing implicit_next first.
  std::vector<unsigned char> buf(*pp, *pp + len);
  buf[0] = static_cast<unsigned char>((buf[0] & 0x20) | V_ASN1_UTCTIME);
  const unsigned char* q = buf.data();
  ::ASN1_TIME* t = nullptr;
  ::ERR_set_mark();
  // The context tag has replaced the one that told the two time types apart, so UTCTime is simply
  // tried first. The error mark set before it lets the errors of a failed first try be dropped if
  // the second succeeds.
  t = vorna::d2i_ASN1_TIME(nullptr, &q, len);
  // Decoding alone does not settle the type, so the text is checked too. "240101000000Z" passes as
  // UTCTime, while "20300101000000Z" would have month 30 and goes on to the second try.
  if (t != nullptr && ::ASN1_UTCTIME_check(t) != 1) {
    vorna::ASN1_STRING_free(t);
    t = nullptr;
  }
  if (t == nullptr) {
    buf[0] = static_cast<unsigned char>((buf[0] & 0x20) | V_ASN1_GENERALIZEDTIME);
    // The first try may have moved q, so it starts again from the front of the copy.
    q = buf.data();
    t = vorna::d2i_ASN1_TIME(nullptr, &q, len);
  }
  // When both tries fail, only the mark is removed and the queued errors stay for the caller.
  // *slot and *pp are still as they were.
  if (t == nullptr) {
    ::ERR_clear_last_mark();
    return nullptr;
  }
  ::ERR_pop_to_mark();
  // The old time is released only now that a replacement exists. The distance q moved in the copy
  // is then applied to the real input, which has the same layout.
  if (*slot != nullptr) vorna::ASN1_STRING_free(*slot);
  *slot = t;
  *pp += q - buf.data();
  return t;
}

int i2d_time_any(::ASN1_TIME* t, unsigned char** pp) { return vorna::i2d_ASN1_TIME(t, pp); }

// Building the part only stores the pointer. That is why the template encoder may build one for a
// null version or serial number and then drop it.
DerPart part_integer(::ASN1_INTEGER* v) {
  return [v](unsigned char** pp) { return vorna::i2d_ASN1_INTEGER(v, pp); };
}

}  // namespace

// ---- OptionalValidity ----

CRMF_VAL* CRMF_VAL_new() { return der_new_record<CRMF_VAL>(ASN1_F_CRMF_VAL_NEW); }
void CRMF_VAL_free(CRMF_VAL* v) { X509_VAL_free(v); }

// A time that is null is left out, and the tags [0] and [1] tell a reader which of the two is
// present.
int i2d_CRMF_VAL(CRMF_VAL* v, unsigned char** pp) {
  if (v == nullptr) return 0;
  return der_sequence({v->notBefore != nullptr ? der_tagged([v](unsigned char** p) { return i2d_time_any(v->notBefore, p); }, 0)
                                               : DerPart(der_none),
                       v->notAfter != nullptr ? der_tagged([v](unsigned char** p) { return i2d_time_any(v->notAfter, p); }, 1)
                                              : DerPart(der_none)},
                      pp);
}

CRMF_VAL* d2i_CRMF_VAL(CRMF_VAL** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_VAL, a, pp, length, &CRMF_VAL_new, &CRMF_VAL_free, [](D2iFrame& f, CRMF_VAL* v) {
    // The times go through f.member rather than implicit_member because their universal tag is not
    // known in advance; d2i_implicit_time does its own retagging. A field whose tag is not next is
    // skipped without error.
    if (implicit_next(f, 0) && !f.member(&d2i_implicit_time, &v->notBefore)) return false;
    if (implicit_next(f, 1) && !f.member(&d2i_implicit_time, &v->notAfter)) return false;
    return true;
  });
}

// ---- CertTemplate ----

int i2d_CRMF_CERT_TEMPLATE(CRMF_CERT_TEMPLATE* t, unsigned char** pp) {
  if (t == nullptr) return 0;
  // Picks the tagged part or the empty one. The lambdas passed in follow pointers only when
  // called, so those for absent fields do no harm.
  auto opt = [](bool have, DerPart p, int n) { return have ? der_tagged(std::move(p), n) : DerPart(der_none); };
  // The list must stay in ascending tag order, because the decoder tests the tags in that order
  // and does not go back. An empty extension stack is left out just like a null one.
  return der_sequence(
      {opt(t->version != nullptr, part_integer(t->version), 0),
       opt(t->serialNumber != nullptr, part_integer(t->serialNumber), 1),
       opt(t->signingAlg != nullptr, [t](unsigned char** p) { return i2d_X509_ALGOR(t->signingAlg, p); }, 2),
       opt(t->issuer != nullptr, [t](unsigned char** p) { return i2d_X509_NAME(t->issuer, p); }, 3),
       opt(t->validity != nullptr, [t](unsigned char** p) { return i2d_CRMF_VAL(t->validity, p); }, 4),
       opt(t->subject != nullptr, [t](unsigned char** p) { return i2d_X509_NAME(t->subject, p); }, 5),
       opt(t->publicKey != nullptr, [t](unsigned char** p) { return i2d_X509_PUBKEY(t->publicKey, p); }, 6),
       opt(t->issuerUID != nullptr, [t](unsigned char** p) { return vorna::i2d_ASN1_BIT_STRING(t->issuerUID, p); }, 7),
       opt(t->subjectUID != nullptr, [t](unsigned char** p) { return vorna::i2d_ASN1_BIT_STRING(t->subjectUID, p); },
           8),
       opt(stack_num(t->extensions) > 0, [t](unsigned char** p) { return i2d_X509_EXTENSIONS(t->extensions, p); },
           9)},
      pp);
}

CRMF_CERT_TEMPLATE* d2i_CRMF_CERT_TEMPLATE(CRMF_CERT_TEMPLATE** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_CERT_TEMPLATE, a, pp, length, &CRMF_CERT_TEMPLATE_new, &CRMF_CERT_TEMPLATE_free,
                [](D2iFrame& f, CRMF_CERT_TEMPLATE* t) {
                  // Each test peeks at the next tag, so any subset of the fields is accepted as
                  // long as it is in order. A field that comes after a higher-numbered one is not
                  // picked up by these tests.
                  if (implicit_next(f, 0) && !implicit_member(f, V_ASN1_INTEGER, &vorna::d2i_ASN1_INTEGER, &t->version))
                    return false;
                  if (implicit_next(f, 1) &&
                      !implicit_member(f, V_ASN1_INTEGER, &d2i_ASN1_INTEGER_as_read, &t->serialNumber))
                    return false;
                  if (implicit_next(f, 2) && !implicit_member(f, V_ASN1_SEQUENCE, &d2i_X509_ALGOR, &t->signingAlg))
                    return false;
                  // The tag [3] stands in place of the Name's own SEQUENCE tag, so 0xA3 turns back
                  // into 0x30 and there is no inner header to skip.
                  if (implicit_next(f, 3) && !implicit_member(f, V_ASN1_SEQUENCE, &d2i_X509_NAME, &t->issuer))
                    return false;
                  // Only the outer 0xA4 is turned into 0x30 here. The times inside keep their
                  // context tags, which d2i_CRMF_VAL looks for.
                  if (implicit_next(f, 4) && !implicit_member(f, V_ASN1_SEQUENCE, &d2i_CRMF_VAL, &t->validity))
                    return false;
                  if (implicit_next(f, 5) && !implicit_member(f, V_ASN1_SEQUENCE, &d2i_X509_NAME, &t->subject))
                    return false;
                  if (implicit_next(f, 6) && !implicit_member(f, V_ASN1_SEQUENCE, &d2i_X509_PUBKEY, &t->publicKey))
                    return false;
                  if (implicit_next(f, 7) &&
                      !implicit_member(f, V_ASN1_BIT_STRING, &vorna::d2i_ASN1_BIT_STRING, &t->issuerUID))
                    return false;
                  if (implicit_next(f, 8) &&
                      !implicit_member(f, V_ASN1_BIT_STRING, &vorna::d2i_ASN1_BIT_STRING, &t->subjectUID))
                    return false;
                  // Compares the whole byte, unlike implicit_next, so only the constructed form
                  // 0xA9 counts as extensions; 0x89 is left unread here.
                  if (f.more() && f.left() > 0 && f.pos()[0] == 0xA9 &&
                      !implicit_member(f, V_ASN1_SEQUENCE, &d2i_X509_EXTENSIONS, &t->extensions))
                    return false;
                  return true;
                });
}

// ---- AttributeTypeAndValue ----

ATTRIBUTE_TYPE_AND_VALUE* ATTRIBUTE_TYPE_AND_VALUE_new() {
  auto* r = der_new_record<ATTRIBUTE_TYPE_AND_VALUE>(ASN1_F_ATTRIBUTE_TYPE_AND_VALUE_NEW);
  // The value is created up front, so a new record has a value to be decoded into. Nothing else
  // has been allocated when this fails, so freeing the bare record is enough.
  if (r != nullptr && (r->value = ASN1_TYPE_new()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ATTRIBUTE_TYPE_AND_VALUE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void ATTRIBUTE_TYPE_AND_VALUE_free(ATTRIBUTE_TYPE_AND_VALUE* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->type);
  ASN1_TYPE_free(a->value);
  std::free(a);
}

int i2d_ATTRIBUTE_TYPE_AND_VALUE(ATTRIBUTE_TYPE_AND_VALUE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return der_sequence({[a](unsigned char** p) { return i2d_ASN1_OBJECT(a->type, p); },
                       [a](unsigned char** p) { return vorna::i2d_ASN1_TYPE(a->value, p); }},
                      pp);
}

ATTRIBUTE_TYPE_AND_VALUE* d2i_ATTRIBUTE_TYPE_AND_VALUE(ATTRIBUTE_TYPE_AND_VALUE** a, const unsigned char** pp,
                                                       long length) {
  return der_decode(ASN1_F_D2I_ATTRIBUTE_TYPE_AND_VALUE, a, pp, length, &ATTRIBUTE_TYPE_AND_VALUE_new,
                &ATTRIBUTE_TYPE_AND_VALUE_free, [](D2iFrame& f, ATTRIBUTE_TYPE_AND_VALUE* v) {
                  // The && keeps wire order, type before value, and stops at the first failure.
                  return f.member(&d2i_ASN1_OBJECT, &v->type) && f.member(&vorna::d2i_ASN1_TYPE, &v->value);
                });
}

// ---- OldCertId ----

CRMF_CTRL_OLD_CERT* CRMF_CTRL_OLD_CERT_new() {
  auto* r = der_new_record<CRMF_CTRL_OLD_CERT>(ASN1_F_CRMF_CTRL_OLD_CERT_NEW);
  if (r == nullptr) return nullptr;
  r->issuer = GENERAL_NAME_new();
  r->serialNumber = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
  // Both members are attempted before this check, so one cleanup path covers the failure of
  // either.
  if (r->issuer == nullptr || r->serialNumber == nullptr) {
    CRMF_CTRL_OLD_CERT_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CRMF_CTRL_OLD_CERT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CRMF_CTRL_OLD_CERT_free(CRMF_CTRL_OLD_CERT* a) {
  if (a == nullptr) return;
  GENERAL_NAME_free(a->issuer);
  vorna::ASN1_STRING_free(a->serialNumber);
  std::free(a);
}

int i2d_CRMF_CTRL_OLD_CERT(CRMF_CTRL_OLD_CERT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return der_sequence(
      {[a](unsigned char** p) { return i2d_GENERAL_NAME(a->issuer, p); }, part_integer(a->serialNumber)}, pp);
}

CRMF_CTRL_OLD_CERT* d2i_CRMF_CTRL_OLD_CERT(CRMF_CTRL_OLD_CERT** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_CTRL_OLD_CERT, a, pp, length, &CRMF_CTRL_OLD_CERT_new, &CRMF_CTRL_OLD_CERT_free,
                [](D2iFrame& f, CRMF_CTRL_OLD_CERT* v) {
                  // Neither member has a context tag or is optional, so both must be there, issuer
                  // first.
                  return f.member(&d2i_GENERAL_NAME, &v->issuer) &&
                         f.member(&d2i_ASN1_INTEGER_as_read, &v->serialNumber);
                });
}

// ---- Control value tables ----

namespace {

// Adapts the typed functions to the void pointer signatures of the table, so that a control can
// encode, decode, create and destroy its value without knowing its type.
const CRMF_CTRL_METHOD kOldCertMeth = {
    [](void* v, unsigned char** pp) { return i2d_CRMF_CTRL_OLD_CERT(static_cast<CRMF_CTRL_OLD_CERT*>(v), pp); },
    [](void** a, const unsigned char** pp, long len) -> void* {
      return d2i_CRMF_CTRL_OLD_CERT(reinterpret_cast<CRMF_CTRL_OLD_CERT**>(a), pp, len);
    },
    []() -> void* { return CRMF_CTRL_OLD_CERT_new(); },
    [](void* v) { CRMF_CTRL_OLD_CERT_free(static_cast<CRMF_CTRL_OLD_CERT*>(v)); }};

// The fallback codec: the value is kept as a generic ASN1_TYPE, so a control with an unrecognised
// type can still be held and written back.
const CRMF_CTRL_METHOD kAnyMeth = {
    [](void* v, unsigned char** pp) { return vorna::i2d_ASN1_TYPE(static_cast<ASN1_TYPE*>(v), pp); },
    [](void** a, const unsigned char** pp, long len) -> void* {
      return vorna::d2i_ASN1_TYPE(reinterpret_cast<ASN1_TYPE**>(a), pp, len);
    },
    []() -> void* { return ASN1_TYPE_new(); },
    [](void* v) { ASN1_TYPE_free(static_cast<ASN1_TYPE*>(v)); }};

}  // namespace

const CRMF_CTRL_METHOD* CRMF_CTRL_OLD_CERT_asn1_meth() { return &kOldCertMeth; }
const CRMF_CTRL_METHOD* ASN1_TYPE_asn1_meth() { return &kAnyMeth; }
// Returns one of two static tables, the same ones the accessors above return. Tables can therefore
// be compared by address, as d2i_CRMF_CONTROL does.
const CRMF_CTRL_METHOD* CRMF_CTRL_get_asn1_meth_by_nid(int nid) {
  return nid == NID_id_regCtrl_oldCertID ? &kOldCertMeth : &kAnyMeth;
}

// ---- Control ----

CRMF_CONTROL* CRMF_CONTROL_new() {
  auto* r = der_new_record<CRMF_CONTROL>(ASN1_F_CRMF_CONTROL_NEW);
  if (r == nullptr) return nullptr;
  // The table is set first and the value is made through it, so the two agree from the start.
  r->meth = &kAnyMeth;
  if ((r->value = r->meth->create()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CRMF_CONTROL_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CRMF_CONTROL_free(CRMF_CONTROL* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->type);
  // Only the table knows what the value really is, so it must be the one that belongs to the
  // current value.
  if (a->value != nullptr && a->meth != nullptr) a->meth->destroy(a->value);
  std::free(a);
}

int i2d_CRMF_CONTROL(CRMF_CONTROL* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // A control without a table or value is an error (-1), unlike a null control, which is nothing
  // to write (0).
  if (a->meth == nullptr || a->value == nullptr) return -1;
  return der_sequence({[a](unsigned char** p) { return i2d_ASN1_OBJECT(a->type, p); },
                       [a](unsigned char** p) { return a->meth->i2d(a->value, p); }},
                      pp);
}

CRMF_CONTROL* d2i_CRMF_CONTROL(CRMF_CONTROL** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_CONTROL, a, pp, length, &CRMF_CONTROL_new, &CRMF_CONTROL_free,
                [](D2iFrame& f, CRMF_CONTROL* c) {
                  // The type has to be read first, because its NID selects the codec for the value
                  // that follows.
                  if (!f.member(&d2i_ASN1_OBJECT, &c->type)) return false;
                  c->nid = OBJ_obj2nid(c->type);
                  const CRMF_CTRL_METHOD* m = CRMF_CTRL_get_asn1_meth_by_nid(c->nid);
                  // A new control holds an ANY value. If the type is NID 229, that value is
                  // destroyed with its old table before meth changes, since the OldCertId table
                  // would free it as the wrong type. Clearing the pointer also means a failed
                  // decode below leaves nothing stale to free. For other types a new control keeps
                  // its value and table.
                  if (m != c->meth) {
                    if (c->value != nullptr) c->meth->destroy(c->value);
                    c->value = nullptr;
                    c->meth = m;
                  }
                  // The decoder is chosen at run time and fills a void pointer, so the steps are
                  // spelled out here: decode from a copy of the cursor, then advance the frame to
                  // where it stopped.
                  const unsigned char* q = f.pos();
                  if (m->d2i(&c->value, &q, f.left()) == nullptr) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
                  return f.advance(q);
                });
}

// ---- POPOSigningKey ----

CRMF_POPOSIGNINGKEY* CRMF_POPOSIGNINGKEY_new() {
  auto* r = der_new_record<CRMF_POPOSIGNINGKEY>(ASN1_F_CRMF_POPOSIGNINGKEY_NEW);
  if (r == nullptr) return nullptr;
  r->algorithmIdentifier = X509_ALGOR_new();
  r->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  // poposkInput is not created here, since null is how the encoder recognises it as absent.
  if (r->algorithmIdentifier == nullptr || r->signature == nullptr) {
    CRMF_POPOSIGNINGKEY_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CRMF_POPOSIGNINGKEY_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CRMF_POPOSIGNINGKEY_free(CRMF_POPOSIGNINGKEY* a) {
  if (a == nullptr) return;
  ASN1_TYPE_free(a->poposkInput);
  X509_ALGOR_free(a->algorithmIdentifier);
  vorna::ASN1_STRING_free(a->signature);
  std::free(a);
}

int i2d_CRMF_POPOSIGNINGKEY(CRMF_POPOSIGNINGKEY* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return der_sequence(
      {a->poposkInput != nullptr
           ? der_tagged([a](unsigned char** p) { return vorna::i2d_ASN1_TYPE(a->poposkInput, p); }, 0)
           : DerPart(der_none),
       [a](unsigned char** p) { return i2d_X509_ALGOR(a->algorithmIdentifier, p); },
       [a](unsigned char** p) { return vorna::i2d_ASN1_BIT_STRING(a->signature, p); }},
      pp);
}

CRMF_POPOSIGNINGKEY* d2i_CRMF_POPOSIGNINGKEY(CRMF_POPOSIGNINGKEY** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_POPOSIGNINGKEY, a, pp, length, &CRMF_POPOSIGNINGKEY_new, &CRMF_POPOSIGNINGKEY_free,
                [](D2iFrame& f, CRMF_POPOSIGNINGKEY* k) {
                  // Turning 0xA0 into 0x30 makes d2i_ASN1_TYPE keep the input as one SEQUENCE
                  // value, without looking at its fields.
                  if (implicit_next(f, 0) &&
                      !implicit_member(f, V_ASN1_SEQUENCE, &vorna::d2i_ASN1_TYPE, &k->poposkInput))
                    return false;
                  return f.member(&d2i_X509_ALGOR, &k->algorithmIdentifier) &&
                         f.member(&vorna::d2i_ASN1_BIT_STRING, &k->signature);
                });
}

// ---- CertRequest ----

CRMF_CERT_REQUEST* CRMF_CERT_REQUEST_new() {
  auto* r = der_new_record<CRMF_CERT_REQUEST>(ASN1_F_CRMF_CERT_REQUEST_NEW);
  if (r == nullptr) return nullptr;
  r->certReqId = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
  r->certTemplate = CRMF_CERT_TEMPLATE_new();
  // The order of the tests matters: the integer is set to 0 only after both pointers are known to
  // be non-null.
  if (r->certReqId == nullptr || r->certTemplate == nullptr || ::ASN1_INTEGER_set(r->certReqId, 0) != 1) {
    CRMF_CERT_REQUEST_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CRMF_CERT_REQUEST_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CRMF_CERT_REQUEST_free(CRMF_CERT_REQUEST* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->certReqId);
  CRMF_CERT_TEMPLATE_free(a->certTemplate);
  // The request owns the stack and the controls in it, so both are released here.
  stack_pop_free(a->controls, &CRMF_CONTROL_free);
  std::free(a);
}

int i2d_CRMF_CERT_REQUEST(CRMF_CERT_REQUEST* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return der_sequence({part_integer(a->certReqId),
                       [a](unsigned char** p) { return i2d_CRMF_CERT_TEMPLATE(a->certTemplate, p); },
                       stack_num(a->controls) > 0
                           ? DerPart([a](unsigned char** p) {
                               // The set writer is given the SEQUENCE tag, which gives the leading
                               // 0x30 that the decoder looks for. An empty stack is left out
                               // instead of being written as an empty SEQUENCE.
                               return i2d_ASN1_SET(a->controls, p, &i2d_CRMF_CONTROL, V_ASN1_SEQUENCE);
                             })
                           : DerPart(der_none)},
                      pp);
}

namespace {

Stack<CRMF_CONTROL>* d2i_controls(Stack<CRMF_CONTROL>** a, const unsigned char** pp, long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_CRMF_CONTROL, &CRMF_CONTROL_free, V_ASN1_SEQUENCE);
}

Stack<ATTRIBUTE_TYPE_AND_VALUE>* d2i_reg_info(Stack<ATTRIBUTE_TYPE_AND_VALUE>** a, const unsigned char** pp,
                                              long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_ATTRIBUTE_TYPE_AND_VALUE, &ATTRIBUTE_TYPE_AND_VALUE_free, V_ASN1_SEQUENCE);
}

}  // namespace

CRMF_CERT_REQUEST* d2i_CRMF_CERT_REQUEST(CRMF_CERT_REQUEST** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_CERT_REQUEST, a, pp, length, &CRMF_CERT_REQUEST_new, &CRMF_CERT_REQUEST_free,
                [](D2iFrame& f, CRMF_CERT_REQUEST* r) {
                  if (!f.member(&d2i_ASN1_INTEGER_as_read, &r->certReqId) ||
                      !f.member(&d2i_CRMF_CERT_TEMPLATE, &r->certTemplate))
                    return false;
                  // Controls have no context tag and are recognised by 0x30 alone, which works
                  // because they are the only thing read after the template.
                  if (f.more() && f.left() > 0 && f.pos()[0] == 0x30 && !f.member(&d2i_controls, &r->controls))
                    return false;
                  return true;
                });
}

// ---- CertReqMsg ----

CRMF_CERT_REQ_MSG* CRMF_CERT_REQ_MSG_new() {
  auto* r = der_new_record<CRMF_CERT_REQ_MSG>(ASN1_F_CRMF_CERT_REQ_MSG_NEW);
  if (r == nullptr) return nullptr;
  // A proof type of 0 means raVerified, so "no proof" needs a value of its own.
  r->pop_type = CRMF_POP_NONE;
  // The one reference belongs to the caller, who gives it up through CRMF_CERT_REQ_MSG_free.
  r->references = 1;
  if ((r->certReq = CRMF_CERT_REQUEST_new()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CRMF_CERT_REQ_MSG_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

namespace {

// The type alone decides how the pointer is freed, so it must be the type that was stored with it.
// A null pop is normal, as for raVerified.
void pop_free(int type, void* pop) {
  if (pop == nullptr) return;
  if (type == CRMF_POP_SIGNATURE)
    CRMF_POPOSIGNINGKEY_free(static_cast<CRMF_POPOSIGNINGKEY*>(pop));
  else
    ASN1_TYPE_free(static_cast<ASN1_TYPE*>(pop));
}

}  // namespace

// The message takes ownership of pop. The old proof is freed under its old type before either
// field changes, so pop must not be the pointer the message already holds.
void crmf_msg_set_pop(CRMF_CERT_REQ_MSG* m, int type, void* pop) {
  pop_free(m->pop_type, m->pop);
  m->pop_type = type;
  m->pop = pop;
}

void CRMF_CERT_REQ_MSG_free(CRMF_CERT_REQ_MSG* a) {
  if (a == nullptr) return;
  // CRYPTO_add_lock returns the new count: going from 2 to 1 returns here, and going from 1 to 0
  // carries on to free the contents.
  if (CRYPTO_add_lock(&a->references, -1, CRYPTO_LOCK_X509_REQ, __FILE__, __LINE__) > 0) return;
  CRMF_CERT_REQUEST_free(a->certReq);
  pop_free(a->pop_type, a->pop);
  stack_pop_free(a->regInfo, &ATTRIBUTE_TYPE_AND_VALUE_free);
  std::free(a);
}

int i2d_CRMF_CERT_REQ_MSG(CRMF_CERT_REQ_MSG* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  DerPart pop = der_none;
  if (a->pop_type == CRMF_POP_RA_VERIFIED) {
    pop = [](unsigned char** p) {
      // Makes the same null test as the other parts, since der_sequence first calls with nullptr
      // to measure. The two bytes are an empty [0], and the size is 2 in both modes.
      if (p != nullptr && *p != nullptr) {
        (*p)[0] = 0x80;
        (*p)[1] = 0x00;
        *p += 2;
      }
      return 2;
    };
  } else if (a->pop_type == CRMF_POP_SIGNATURE && a->pop != nullptr) {
    // The signing key's SEQUENCE tag 0x30 becomes 0xA1, the tag by which the decoder recognises
    // this kind of proof.
    pop = der_tagged(
        [a](unsigned char** p) { return i2d_CRMF_POPOSIGNINGKEY(static_cast<CRMF_POPOSIGNINGKEY*>(a->pop), p); }, 1);
  }
  return der_sequence({[a](unsigned char** p) { return i2d_CRMF_CERT_REQUEST(a->certReq, p); }, pop,
                       stack_num(a->regInfo) > 0 ? DerPart([a](unsigned char** p) {
                         return i2d_ASN1_SET(a->regInfo, p, &i2d_ATTRIBUTE_TYPE_AND_VALUE, V_ASN1_SEQUENCE);
                       })
                                                 : DerPart(der_none)},
                      pp);
}

namespace {

// The NULL of raVerified: nothing to keep.
int* d2i_null_marker(int** slot, const unsigned char** pp, long len) {
  // Works on a local pointer, so *pp moves only if the NULL was valid.
  const unsigned char* q = *pp;
  if (d2i_ASN1_NULL(&q, len) != 1) return nullptr;
  *pp = q;
  // implicit_member takes a null result as failure, so *slot must already point at something for
  // success to be reported.
  return *slot;
}

}  // namespace

CRMF_CERT_REQ_MSG* d2i_CRMF_CERT_REQ_MSG(CRMF_CERT_REQ_MSG** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CRMF_CERT_REQ_MSG, a, pp, length, &CRMF_CERT_REQ_MSG_new, &CRMF_CERT_REQ_MSG_free,
                [](D2iFrame& f, CRMF_CERT_REQ_MSG* m) {
                  if (!f.member(&d2i_CRMF_CERT_REQUEST, &m->certReq)) return false;
                  // The branches are exclusive, so at most one proof is read. If none of the tags
                  // matches, the proof stays as it was, which is CRMF_POP_NONE in a new message.
                  if (implicit_next(f, 0)) {
                    // Only the address is used, as the non-null result that d2i_null_marker has to
                    // return; the integer itself is not read or written.
                    static int marker = 0;
                    int* slot = &marker;
                    if (!implicit_member(f, V_ASN1_NULL, &d2i_null_marker, &slot)) return false;
                    crmf_msg_set_pop(m, CRMF_POP_RA_VERIFIED, nullptr);
                  } else if (implicit_next(f, 1)) {
                    // The key is decoded into a local and handed over only on success, so the
                    // message's type and pointer change together.
                    CRMF_POPOSIGNINGKEY* k = nullptr;
                    if (!implicit_member(f, V_ASN1_SEQUENCE, &d2i_CRMF_POPOSIGNINGKEY, &k)) return false;
                    crmf_msg_set_pop(m, CRMF_POP_SIGNATURE, k);
                  } else if (implicit_next(f, 2) || implicit_next(f, 3)) {
                    // Has to be read before implicit_member moves the cursor. The low five bits
                    // are the tag number, which is also the proof type: 0xA2 gives 2 and 0xA3
                    // gives 3.
                    const int type = f.pos()[0] & 0x1F;
                    ASN1_TYPE* v = nullptr;
                    if (!implicit_member(f, V_ASN1_SEQUENCE, &vorna::d2i_ASN1_TYPE, &v)) return false;
                    crmf_msg_set_pop(m, type, v);
                  }
                  // The proof tags start at 0x80, so a plain 0x30 here cannot be a proof and is
                  // read as regInfo, whether or not a proof came before it.
                  if (f.more() && f.left() > 0 && f.pos()[0] == 0x30 && !f.member(&d2i_reg_info, &m->regInfo))
                    return false;
                  return true;
                });
}

}  // namespace vorna
