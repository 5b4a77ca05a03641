/*
 * Holds the DER codecs for the two message bodies and the structures nested in them. Encoders
 * describe a structure as a list of parts, functions that return a length and write when given a
 * buffer, and pass it to der_sequence. Decoders read members in order through a D2iFrame, looking
 * at the next tag where a member is optional or a choice. Attribute values are untyped pointers
 * handled by a method table picked from the attribute's NID, so that table and the values have to
 * match at all times. The two bodies are reference counted, while the smaller records have one
 * owner.
 */
#include "certservices/cmp_asn1.hpp"

#include <climits>
#include <cstdlib>
#include <vector>

#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3_istool.hpp"
#include "certmodel/x509.hpp"
#include "certservices/crmf_der.hpp"
#include "core/a_time.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

namespace {

// The next tag byte with the constructed bit cleared, or -1 at the end.
int peek(const D2iFrame& f) { return f.more() && f.left() > 0 ? (f.pos()[0] & ~0x20) : -1; }

::ASN1_INTEGER* new_integer() {
  ::ASN1_INTEGER* v = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
  // The value 0 is a placeholder, so that a new record has its mandatory integers in place before
  // a caller or decoder fills them.
  if (v != nullptr && ::ASN1_INTEGER_set(v, 0) != 1) {
    vorna::ASN1_STRING_free(v);
    v = nullptr;
  }
  return v;
}

void integer_free(::ASN1_INTEGER* v) { vorna::ASN1_STRING_free(v); }
// A missing integer gives -1, an error, and not 0, which would look like a part of no length. The
// encoders below keep the same distinction: 0 for a NULL record, -1 for a record lacking a
// mandatory member.
int integer_i2d(::ASN1_INTEGER* v, unsigned char** pp) { return v == nullptr ? -1 : vorna::i2d_ASN1_INTEGER(v, pp); }

// The part captures the pointer and not the number, so the integer has to stay alive and unchanged
// until the enclosing sequence has been measured and written.
DerPart part_integer(::ASN1_INTEGER* v) {
  return [v](unsigned char** pp) { return integer_i2d(v, pp); };
}

// SEQUENCE OF INTEGER; an absent list is written empty.
DerPart part_integers(Stack<::ASN1_INTEGER>* s) {
  // The general SET routine is given the SEQUENCE tag, which makes it write a SEQUENCE OF. Without
  // a list the two bytes 30 00 are written, so the member keeps its place.
  return [s](unsigned char** pp) {
    if (s == nullptr) return der_sequence({}, pp);
    return i2d_ASN1_SET(s, pp, &integer_i2d, V_ASN1_SEQUENCE);
  };
}

Stack<::ASN1_INTEGER>* d2i_integers(Stack<::ASN1_INTEGER>** a, const unsigned char** pp, long len) {
  // Passes integer_free along so that the reader can release elements with the matching function.
  return d2i_ASN1_SET(a, pp, len, &d2i_ASN1_INTEGER_as_read, &integer_free, V_ASN1_SEQUENCE);
}

// The same pattern as part_integers for lists of records: the element encoder is captured with the
// list, and a NULL list becomes an empty SEQUENCE. The body encoders use it for each of their
// lists.
template <class T>
DerPart part_seq_of(Stack<T>* s, int (*i2d)(T*, unsigned char**)) {
  return [s, i2d](unsigned char** pp) {
    if (s == nullptr) return der_sequence({}, pp);
    return i2d_ASN1_SET(s, pp, i2d, V_ASN1_SEQUENCE);
  };
}

// For OPTIONAL members, where NULL means that the member is left out. Mandatory members must not
// go through this without a check beforehand, because their absence would not be reported.
template <class T>
DerPart part_opt(T* v, int (*i2d)(T*, unsigned char**)) {
  if (v == nullptr) return der_none;
  return [v, i2d](unsigned char** pp) { return i2d(v, pp); };
}

int octet_i2d(::ASN1_STRING* s, unsigned char** pp) { return vorna::i2d_ASN1_OCTET_STRING(s, pp); }
int gentime_i2d(::ASN1_STRING* s, unsigned char** pp) { return vorna::i2d_ASN1_GENERALIZEDTIME(s, pp); }

}  // namespace

// ---- PendInfo ----

CMP_PEND_INFO* CMP_PEND_INFO_new() {
  auto* r = der_new_record<CMP_PEND_INFO>(ASN1_F_CMP_PEND_INFO_NEW);
  // The token is the one member allocated here, so if that fails there is nothing but the record
  // itself to free. The time stays NULL until it is set or read.
  if (r != nullptr && (r->pendToken = new_integer()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_PEND_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_PEND_INFO_free(CMP_PEND_INFO* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->pendToken);
  vorna::ASN1_STRING_free(a->pendTime);
  std::free(a);
}

int i2d_CMP_PEND_INFO(CMP_PEND_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // The time is mandatory but is written through part_opt, which would leave it out without
  // complaint, so its absence has to be caught here. The token is then written by its own string
  // type, as an OCTET STRING or an INTEGER.
  if (a->pendTime == nullptr) return -1;
  DerPart token = a->pendToken != nullptr && a->pendToken->type == V_ASN1_OCTET_STRING
                      ? part_opt(a->pendToken, &octet_i2d)
                      : part_integer(a->pendToken);
  return der_sequence({token, part_opt(a->pendTime, &gentime_i2d)}, pp);
}

CMP_PEND_INFO* d2i_CMP_PEND_INFO(CMP_PEND_INFO** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_PEND_INFO, a, pp, length, &CMP_PEND_INFO_new, &CMP_PEND_INFO_free,
                    [](D2iFrame& f, CMP_PEND_INFO* v) {
                      // Later revisions of the format carry the token as an OCTET STRING.
                      if (peek(f) == V_ASN1_OCTET_STRING) {
                        // The constructor's INTEGER has to go first: the reader gets the address
                        // of this member and would otherwise be handed an integer object to fill
                        // with octets.
                        vorna::ASN1_STRING_free(v->pendToken);
                        v->pendToken = nullptr;
                        if (!f.member(&vorna::d2i_ASN1_OCTET_STRING, &v->pendToken)) return false;
                      } else if (!f.member(&d2i_ASN1_INTEGER_as_read, &v->pendToken)) {
                        return false;
                      }
                      return f.member(&vorna::d2i_ASN1_GENERALIZEDTIME, &v->pendTime);
                    });
}

// ---- CMCStatusInfo ----

CMP_STATUS_INFO* CMP_STATUS_INFO_new() {
  auto* r = der_new_record<CMP_STATUS_INFO>(ASN1_F_CMP_STATUS_INFO_NEW);
  if (r == nullptr) return nullptr;
  // Set before the first failure path, because CMP_STATUS_INFO_free decides by other_type how to
  // release other.
  r->other_type = CMP_OTHER_INFO_NONE;
  r->cMCStatus = new_integer();
  r->bodyList = stack_new<::ASN1_INTEGER>();
  if (r->cMCStatus == nullptr || r->bodyList == nullptr) {
    CMP_STATUS_INFO_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_STATUS_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

// Keeps the choice and its type in step: the old value is freed by the old type before both are
// replaced. The record owns the new value afterwards, so the value passed must not be the one it
// already holds.
void CMP_STATUS_INFO_set_other(CMP_STATUS_INFO* a, int type, void* value) {
  if (a->other_type == CMP_OTHER_INFO_FAIL)
    vorna::ASN1_STRING_free(static_cast<::ASN1_INTEGER*>(a->other));
  else if (a->other_type == CMP_OTHER_INFO_PEND)
    CMP_PEND_INFO_free(static_cast<CMP_PEND_INFO*>(a->other));
  a->other_type = type;
  a->other = value;
}

void CMP_STATUS_INFO_free(CMP_STATUS_INFO* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->cMCStatus);
  stack_pop_free(a->bodyList, &integer_free);
  vorna::ASN1_STRING_free(a->statusString);
  // Setting the empty choice releases whichever alternative is present, so the type switch exists
  // in one place.
  CMP_STATUS_INFO_set_other(a, CMP_OTHER_INFO_NONE, nullptr);
  std::free(a);
}

int i2d_CMP_STATUS_INFO(CMP_STATUS_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // The last member is a choice without a tag of its own, so the reader tells the alternatives
  // apart by INTEGER or SEQUENCE. With no alternative set, the part stays der_none.
  DerPart other = der_none;
  if (a->other_type == CMP_OTHER_INFO_FAIL)
    other = part_integer(static_cast<::ASN1_INTEGER*>(a->other));
  else if (a->other_type == CMP_OTHER_INFO_PEND)
    other = part_opt(static_cast<CMP_PEND_INFO*>(a->other), &i2d_CMP_PEND_INFO);
  return der_sequence(
      {part_integer(a->cMCStatus), part_integers(a->bodyList), part_opt(a->statusString, &i2d_ASN1_UTF8STRING), other},
      pp);
}

CMP_STATUS_INFO* d2i_CMP_STATUS_INFO(CMP_STATUS_INFO** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_STATUS_INFO, a, pp, length, &CMP_STATUS_INFO_new, &CMP_STATUS_INFO_free,
                    [](D2iFrame& f, CMP_STATUS_INFO* s) {
                      // These two are mandatory. The two members after them are recognized by tag,
                      // and this works because UTF8String, INTEGER and SEQUENCE differ.
                      if (!f.member(&d2i_ASN1_INTEGER_as_read, &s->cMCStatus) ||
                          !f.member(&d2i_integers, &s->bodyList))
                        return false;
                      if (peek(f) == V_ASN1_UTF8STRING && !f.member(&d2i_ASN1_UTF8STRING, &s->statusString))
                        return false;
                      // An INTEGER here is the failure code and a SEQUENCE is the pending
                      // information. A SEQUENCE starts with 0x30 in the data; peek clears the
                      // constructed bit 0x20, which leaves 0x10, the value of V_ASN1_SEQUENCE.
                      if (peek(f) == V_ASN1_INTEGER) {
                        ::ASN1_INTEGER* v = nullptr;
                        // The value is read into a local pointer first, so other and other_type
                        // change together and a failed read leaves the choice as it was.
                        if (!f.member(&d2i_ASN1_INTEGER_as_read, &v)) return false;
                        CMP_STATUS_INFO_set_other(s, CMP_OTHER_INFO_FAIL, v);
                      } else if (peek(f) == V_ASN1_SEQUENCE) {
                        CMP_PEND_INFO* v = nullptr;
                        if (!f.member(&d2i_CMP_PEND_INFO, &v)) return false;
                        CMP_STATUS_INFO_set_other(s, CMP_OTHER_INFO_PEND, v);
                      }
                      return true;
                    });
}

// ---- RevRequest ----

CMP_REVOKE_REQUEST* CMP_REVOKE_REQUEST_new() {
  auto* r = der_new_record<CMP_REVOKE_REQUEST>(ASN1_F_CMP_REVOKE_REQUEST_NEW);
  if (r == nullptr) return nullptr;
  r->serialNumber = new_integer();
  // ENUMERATED has the same content as INTEGER but another tag, so the string is created with its
  // own type and then set to 0. The issuer name is left NULL, and the record cannot be encoded
  // until one is supplied.
  r->reason = ::ASN1_STRING_type_new(V_ASN1_ENUMERATED);
  if (r->serialNumber == nullptr || r->reason == nullptr || ::ASN1_ENUMERATED_set(r->reason, 0) != 1) {
    CMP_REVOKE_REQUEST_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_REVOKE_REQUEST_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_REVOKE_REQUEST_free(CMP_REVOKE_REQUEST* a) {
  if (a == nullptr) return;
  X509_NAME_free(a->issuerName);
  vorna::ASN1_STRING_free(a->serialNumber);
  vorna::ASN1_STRING_free(a->reason);
  vorna::ASN1_STRING_free(a->invalidityDate);
  vorna::ASN1_STRING_free(a->sharedSecret);
  vorna::ASN1_STRING_free(a->comment);
  std::free(a);
}

int i2d_CMP_REVOKE_REQUEST(CMP_REVOKE_REQUEST* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Without these checks the encoders below would be called with NULL members. The serial number
  // needs no check here, as part_integer reports a missing one itself.
  if (a->issuerName == nullptr || a->reason == nullptr) return -1;
  return der_sequence({[a](unsigned char** p) { return i2d_X509_NAME(a->issuerName, p); },
                       part_integer(a->serialNumber),
                       [a](unsigned char** p) { return vorna::i2d_ASN1_ENUMERATED(a->reason, p); },
                       part_opt(a->invalidityDate, &gentime_i2d), part_opt(a->sharedSecret, &octet_i2d),
                       part_opt(a->comment, &i2d_ASN1_UTF8STRING)},
                      pp);
}

CMP_REVOKE_REQUEST* d2i_CMP_REVOKE_REQUEST(CMP_REVOKE_REQUEST** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_REVOKE_REQUEST, a, pp, length, &CMP_REVOKE_REQUEST_new, &CMP_REVOKE_REQUEST_free,
                    [](D2iFrame& f, CMP_REVOKE_REQUEST* r) {
                      if (!f.member(&d2i_X509_NAME, &r->issuerName) ||
                          !f.member(&d2i_ASN1_INTEGER_as_read, &r->serialNumber) ||
                          !f.member(&vorna::d2i_ASN1_ENUMERATED, &r->reason))
                        return false;
                      // The three optional members have distinct tags but a fixed order: date,
                      // shared secret, comment. Each test looks once at the next element, so a
                      // comment followed by a date would leave the date unread by this function.
                      if (peek(f) == V_ASN1_GENERALIZEDTIME &&
                          !f.member(&vorna::d2i_ASN1_GENERALIZEDTIME, &r->invalidityDate))
                        return false;
                      if (peek(f) == V_ASN1_OCTET_STRING &&
                          !f.member(&vorna::d2i_ASN1_OCTET_STRING, &r->sharedSecret))
                        return false;
                      if (peek(f) == V_ASN1_UTF8STRING && !f.member(&d2i_ASN1_UTF8STRING, &r->comment))
                        return false;
                      return true;
                    });
}

// ---- AddExtensions ----

CMP_ADD_EXTENSIONS* CMP_ADD_EXTENSIONS_new() {
  auto* r = der_new_record<CMP_ADD_EXTENSIONS>(ASN1_F_CMP_ADD_EXTENSIONS_NEW);
  if (r == nullptr) return nullptr;
  r->pkiDataReference = new_integer();
  // An empty list, not NULL, so that callers can append references directly. The extensions stay
  // NULL, which the encoder writes as an empty SEQUENCE.
  r->certReferences = stack_new<::ASN1_INTEGER>();
  if (r->pkiDataReference == nullptr || r->certReferences == nullptr) {
    CMP_ADD_EXTENSIONS_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_ADD_EXTENSIONS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_ADD_EXTENSIONS_free(CMP_ADD_EXTENSIONS* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->pkiDataReference);
  stack_pop_free(a->certReferences, &integer_free);
  X509_EXTENSIONS_free(a->extensions);
  std::free(a);
}

int i2d_CMP_ADD_EXTENSIONS(CMP_ADD_EXTENSIONS* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // All three members are mandatory in the encoding, so missing extensions become the bytes 30 00
  // and are not left out.
  return der_sequence({part_integer(a->pkiDataReference), part_integers(a->certReferences),
                       [a](unsigned char** p) {
                         return a->extensions == nullptr ? der_sequence({}, p) : i2d_X509_EXTENSIONS(a->extensions, p);
                       }},
                      pp);
}

CMP_ADD_EXTENSIONS* d2i_CMP_ADD_EXTENSIONS(CMP_ADD_EXTENSIONS** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_ADD_EXTENSIONS, a, pp, length, &CMP_ADD_EXTENSIONS_new, &CMP_ADD_EXTENSIONS_free,
                    [](D2iFrame& f, CMP_ADD_EXTENSIONS* x) {
                      // The extension reader appends: start from an empty list.
                      X509_EXTENSIONS_free(x->extensions);
                      // Matters when the caller passes in an existing record: without the reset
                      // the old extensions would stay in front of the ones just read.
                      x->extensions = nullptr;
                      return f.member(&d2i_ASN1_INTEGER_as_read, &x->pkiDataReference) &&
                             f.member(&d2i_integers, &x->certReferences) &&
                             f.member(&d2i_X509_EXTENSIONS, &x->extensions);
                    });
}

// ---- Attribute value codecs ----

namespace {

// Wraps typed codecs in functions on void pointers, so one table type serves values of different
// structures. The entries are filled by position, in the order encode, decode, create, destroy,
// and T must be the type that the four functions really work on, because the casts hide a mismatch
// from the compiler.
#define VORNA_CMP_VALUE_METH(name, T, d2i, i2d, create, destroy)                                        \
  const CRMF_CTRL_METHOD name = {                                                                      \
      [](void* v, unsigned char** pp) { return i2d(static_cast<T*>(v), pp); },                         \
      [](void** a, const unsigned char** pp, long len) -> void* {                                      \
        return d2i(reinterpret_cast<T**>(a), pp, len);                                                 \
      },                                                                                               \
      []() -> void* { return create(); }, [](void* v) { destroy(static_cast<T*>(v)); }}

VORNA_CMP_VALUE_METH(kStatusMeth, CMP_STATUS_INFO, d2i_CMP_STATUS_INFO, i2d_CMP_STATUS_INFO, CMP_STATUS_INFO_new,
                     CMP_STATUS_INFO_free);
VORNA_CMP_VALUE_METH(kIntegerMeth, ::ASN1_INTEGER, d2i_ASN1_INTEGER_as_read, integer_i2d, new_integer, integer_free);
// One table serves the four attribute types whose value is an OCTET STRING. The generic string
// constructor needs a type argument, so a small lambda supplies it.
VORNA_CMP_VALUE_METH(kOctetMeth, ::ASN1_STRING, vorna::d2i_ASN1_OCTET_STRING, octet_i2d,
                     []() { return ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING); }, vorna::ASN1_STRING_free);
VORNA_CMP_VALUE_METH(kAddExtMeth, CMP_ADD_EXTENSIONS, d2i_CMP_ADD_EXTENSIONS, i2d_CMP_ADD_EXTENSIONS,
                     CMP_ADD_EXTENSIONS_new, CMP_ADD_EXTENSIONS_free);
VORNA_CMP_VALUE_METH(kRevokeMeth, CMP_REVOKE_REQUEST, d2i_CMP_REVOKE_REQUEST, i2d_CMP_REVOKE_REQUEST,
                     CMP_REVOKE_REQUEST_new, CMP_REVOKE_REQUEST_free);

#undef VORNA_CMP_VALUE_METH

// Empties the list but keeps it for further use. Values have no type of their own and are
// destroyed through a->meth, so this has to run before meth is changed. Taking them from the end
// avoids shifting the remaining entries.
void values_free(CMP_TAGGED_ATTRIBUTE* a) {
  if (a->attrValues == nullptr) return;
  while (stack_num(a->attrValues) > 0) {
    void* v = stack_delete(a->attrValues, stack_num(a->attrValues) - 1);
    if (v != nullptr && a->meth != nullptr) a->meth->destroy(v);
  }
}

}  // namespace

// A type without an entry falls back to the generic ASN1_TYPE codec, so an unknown attribute can
// still be read and written back. The value pushed into an attribute has to be of the type that
// its table expects, such as a CMP_STATUS_INFO for a status.
const CRMF_CTRL_METHOD* CMP_TAGGED_ATTRIBUTE_meth(int nid) {
  switch (nid) {
    case NID_cmcStatusInfo: return &kStatusMeth;
    case NID_transactionId: return &kIntegerMeth;
    case NID_senderNonce:
    case NID_recipientNonce:
    case NID_regInfo:
    case NID_responseInfo: return &kOctetMeth;
    case NID_addExtensions: return &kAddExtMeth;
    case NID_revokeRequest: return &kRevokeMeth;
    default: return ASN1_TYPE_asn1_meth();
  }
}

// ---- TaggedAttribute ----

CMP_TAGGED_ATTRIBUTE* CMP_TAGGED_ATTRIBUTE_new() {
  auto* r = der_new_record<CMP_TAGGED_ATTRIBUTE>(ASN1_F_CMP_TAGGED_ATTRIBUTE_NEW);
  if (r == nullptr) return nullptr;
  // A table is in place from the start, so values_free has one to use even before a type is set.
  r->meth = ASN1_TYPE_asn1_meth();
  r->bodyPartID = new_integer();
  // The list holds untyped pointers, since the value type is known only after the attribute type.
  r->attrValues = stack_new<void>();
  if (r->bodyPartID == nullptr || r->attrValues == nullptr) {
    CMP_TAGGED_ATTRIBUTE_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_TAGGED_ATTRIBUTE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_TAGGED_ATTRIBUTE_free(CMP_TAGGED_ATTRIBUTE* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->bodyPartID);
  ASN1_OBJECT_free(a->attrType);
  // The values go first, while meth and the list still exist. The list is then freed as a bare
  // container, as its elements have already been destroyed.
  values_free(a);
  if (a->attrValues != nullptr) ::OPENSSL_sk_free(sk_raw(a->attrValues));
  std::free(a);
}

int CMP_TAGGED_ATTRIBUTE_set_type(CMP_TAGGED_ATTRIBUTE* a, int nid) {
  // Changing the type of a filled record would pair the existing values with another table and
  // destroy them with the wrong function, so it is refused. Callers set the type first and then
  // append.
  if (a == nullptr || stack_num(a->attrValues) > 0) return 0;
  ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (o == nullptr) return 0;
  // The lookup has succeeded by now, so a failed call leaves the previous type in place.
  ASN1_OBJECT_free(a->attrType);
  a->attrType = o;
  a->nid = nid;
  a->meth = CMP_TAGGED_ATTRIBUTE_meth(nid);
  return 1;
}

int i2d_CMP_TAGGED_ATTRIBUTE(CMP_TAGGED_ATTRIBUTE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Both are mandatory: attrType is NULL until a type is set or read, and without a table the
  // values cannot be encoded.
  if (a->attrType == nullptr || a->meth == nullptr) return -1;
  const CRMF_CTRL_METHOD* m = a->meth;
  return der_sequence({part_integer(a->bodyPartID), [a](unsigned char** p) { return i2d_ASN1_OBJECT(a->attrType, p); },
                       [a, m](unsigned char** p) {
                         std::vector<DerPart> parts;
                         // Wraps each value with the table in a part, so the measuring pass and
                         // the writing pass below go through the same encoder in the same order.
                         for (int i = 0, n = stack_num(a->attrValues); i < n; ++i) {
                           void* v = stack_value(a->attrValues, i);
                           parts.emplace_back([m, v](unsigned char** q) { return m->i2d(v, q); });
                         }
                         // Values in stack order under one SET header.
                         long sum = 0;
                         // First pass: a part called with nullptr returns its length without
                         // writing. The running sum is checked after each value so that it fits
                         // the casts to int below, with room left for the header.
                         for (const DerPart& d : parts) {
                           const int l = d(nullptr);
                           if (l < 0) return -1;
                           sum += l;
                           if (sum > INT_MAX / 2) return -1;
                         }
                         // The total includes the header. Two values of 5 and 7 bytes give a sum
                         // of 12 and a total of 14, written as 31 0C and then the values.
                         const int total = asn1_object_size(1, static_cast<int>(sum), V_ASN1_SET);
                         // A call without an output buffer asks for the size alone, so the return
                         // value has to be the same in both passes.
                         if (p == nullptr || *p == nullptr) return total;
                         asn1_put_header(p, 1, static_cast<int>(sum), V_ASN1_SET, V_ASN1_UNIVERSAL);
                         // Second pass: each encoder moves *p past what it wrote, which is where
                         // the next value starts.
                         for (const DerPart& d : parts)
                           if (d(p) < 0) return -1;
                         return total;
                       }},
                      pp);
}

CMP_TAGGED_ATTRIBUTE* d2i_CMP_TAGGED_ATTRIBUTE(CMP_TAGGED_ATTRIBUTE** a, const unsigned char** pp, long length) {
  return der_decode(
      ASN1_F_D2I_CMP_TAGGED_ATTRIBUTE, a, pp, length, &CMP_TAGGED_ATTRIBUTE_new, &CMP_TAGGED_ATTRIBUTE_free,
      [](D2iFrame& f, CMP_TAGGED_ATTRIBUTE* t) {
        // The type has to be read before the values, since it decides which codec reads them.
        if (!f.member(&d2i_ASN1_INTEGER_as_read, &t->bodyPartID) || !f.member(&d2i_ASN1_OBJECT, &t->attrType))
          return false;
        // A record passed in by the caller may still hold values, and these must be destroyed with
        // the old table before meth is replaced below.
        values_free(t);
        // An identifier missing from the object table has no NID of its own here and ends up with
        // the generic codec.
        t->nid = OBJ_obj2nid(t->attrType);
        t->meth = CMP_TAGGED_ATTRIBUTE_meth(t->nid);
        // The SET OF values, each read by the type's codec.
        const unsigned char* start = f.pos();
        // The SET gets its own frame over what is left of the outer one, so its length is checked
        // separately from that of the attribute.
        D2iFrame set(ASN1_F_D2I_ASN1_SET, &start, f.left());
        if (!set.open(V_ASN1_SET)) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
        while (set.more()) {
          // The codec advances the copy q, and set.advance then moves the frame to it. An empty
          // SET skips the loop and leaves an attribute without values.
          const unsigned char* q = set.pos();
          void* v = nullptr;
          if (t->meth->d2i(&v, &q, set.left()) == nullptr) {
            set.fail(ASN1_R_NESTED_ASN1_ERROR);
            return f.fail(ASN1_R_NESTED_ASN1_ERROR);
          }
          // Until the push succeeds the value belongs to this loop, so it is destroyed here.
          // Values already appended are released with the record.
          if (!set.advance(q) || !stack_push(t->attrValues, v)) {
            t->meth->destroy(v);
            return f.fail(ASN1_R_NESTED_ASN1_ERROR);
          }
        }
        if (!set.close()) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
        // The outer frame has not moved while the SET was read. finish supplies the position
        // behind the SET, and the outer frame continues from there.
        const unsigned char* end = start;
        set.finish(&end);
        return f.advance(end);
      });
}

// ---- TaggedCertificationRequest ----

CMP_TAGGED_CERTIFICATION_REQUEST* CMP_TAGGED_CERTIFICATION_REQUEST_new() {
  auto* r = der_new_record<CMP_TAGGED_CERTIFICATION_REQUEST>(ASN1_F_CMP_TAGGED_CERTIFICATION_REQUEST_NEW);
  // The request member stays NULL after construction, so a failure here leaves nothing but the
  // bare record to free.
  if (r != nullptr && (r->bodyPartID = new_integer()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_TAGGED_CERTIFICATION_REQUEST_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_TAGGED_CERTIFICATION_REQUEST_free(CMP_TAGGED_CERTIFICATION_REQUEST* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->bodyPartID);
  X509_REQ_free(a->certificationRequest);
  std::free(a);
}

int i2d_CMP_TAGGED_CERTIFICATION_REQUEST(CMP_TAGGED_CERTIFICATION_REQUEST* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // A new record has no request yet, and one without it cannot be encoded.
  if (a->certificationRequest == nullptr) return -1;
  return der_sequence(
      {part_integer(a->bodyPartID), [a](unsigned char** p) { return i2d_X509_REQ(a->certificationRequest, p); }}, pp);
}

CMP_TAGGED_CERTIFICATION_REQUEST* d2i_CMP_TAGGED_CERTIFICATION_REQUEST(CMP_TAGGED_CERTIFICATION_REQUEST** a,
                                                                       const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_TAGGED_CERTIFICATION_REQUEST, a, pp, length, &CMP_TAGGED_CERTIFICATION_REQUEST_new,
                    &CMP_TAGGED_CERTIFICATION_REQUEST_free, [](D2iFrame& f, CMP_TAGGED_CERTIFICATION_REQUEST* t) {
                      // A request already in the record may be shared with other holders through
                      // its reference count. Dropping this reference and reading into a fresh
                      // object leaves theirs unchanged.
                      X509_REQ_free(t->certificationRequest);
                      t->certificationRequest = nullptr;
                      return f.member(&d2i_ASN1_INTEGER_as_read, &t->bodyPartID) &&
                             f.member(&d2i_X509_REQ, &t->certificationRequest);
                    });
}

// ---- TaggedRequest ----

CMP_TAGGED_REQUEST* CMP_TAGGED_REQUEST_new() {
  auto* r = der_new_record<CMP_TAGGED_REQUEST>(ASN1_F_CMP_TAGGED_REQUEST_NEW);
  // The record is a choice between two request forms. The empty type is set explicitly because
  // CMP_TAGGED_REQUEST_set reads type to decide how to release value.
  if (r != nullptr) r->type = CMP_TAGGED_REQUEST_NONE;
  return r;
}

// Releases the current request by its type and takes over the new one. For a shared request the
// caller adds a reference before passing it in, as the record gives one back when it is freed.
void CMP_TAGGED_REQUEST_set(CMP_TAGGED_REQUEST* a, int type, void* value) {
  if (a->type == CMP_TAGGED_REQUEST_TCR)
    CMP_TAGGED_CERTIFICATION_REQUEST_free(static_cast<CMP_TAGGED_CERTIFICATION_REQUEST*>(a->value));
  else if (a->type == CMP_TAGGED_REQUEST_CRM)
    CRMF_CERT_REQ_MSG_free(static_cast<CRMF_CERT_REQ_MSG*>(a->value));
  a->type = type;
  a->value = value;
}

void CMP_TAGGED_REQUEST_free(CMP_TAGGED_REQUEST* a) {
  if (a == nullptr) return;
  CMP_TAGGED_REQUEST_set(a, CMP_TAGGED_REQUEST_NONE, nullptr);
  std::free(a);
}

int i2d_CMP_TAGGED_REQUEST(CMP_TAGGED_REQUEST* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // An empty choice has no encoding, so it is an error and not a missing part.
  if (a->value == nullptr) return -1;
  // The context tag takes the place of the SEQUENCE tag: the first byte 0x30 becomes 0xA0 for
  // alternative 0 and 0xA1 for alternative 1. The decoder below reverses this.
  if (a->type == CMP_TAGGED_REQUEST_TCR)
    return der_tagged(
        [a](unsigned char** p) {
          return i2d_CMP_TAGGED_CERTIFICATION_REQUEST(static_cast<CMP_TAGGED_CERTIFICATION_REQUEST*>(a->value), p);
        },
        0)(pp);
  if (a->type == CMP_TAGGED_REQUEST_CRM)
    return der_tagged(
        [a](unsigned char** p) { return i2d_CRMF_CERT_REQ_MSG(static_cast<CRMF_CERT_REQ_MSG*>(a->value), p); },
        1)(pp);
  return -1;
}

CMP_TAGGED_REQUEST* d2i_CMP_TAGGED_REQUEST(CMP_TAGGED_REQUEST** a, const unsigned char** pp, long length) {
  const unsigned char* p = *pp;
  // Clearing the constructed bit turns 0xA0 into 0x80 and 0xA1 into 0x81, the two accepted tags.
  // Zero or negative input length gives -1 and ends in the error branch without reading a byte.
  const int tag = length > 0 ? (p[0] & ~0x20) : -1;
  // The length of the whole element, header included. It sets the size of the copy and the
  // distance *pp moves at the end.
  const long n = tag == 0x80 || tag == 0x81 ? asn1_element_length(p, length) : -1;
  if (n <= 0) {
    asn1_frame_error(ASN1_F_D2I_CMP_TAGGED_REQUEST, ASN1_R_NESTED_ASN1_ERROR, p, p);
    return nullptr;
  }
  // The element with its SEQUENCE tag put back, in a private copy.
  std::vector<unsigned char> buf(p, p + n);
  // The alternatives' readers expect a SEQUENCE. The constructed bit is kept from the input: 0xA0
  // gives 0x20 | 0x10 = 0x30, while a primitive 0x80 gives 0x10. The input itself is const, hence
  // the copy.
  buf[0] = static_cast<unsigned char>((buf[0] & 0x20) | V_ASN1_SEQUENCE);
  const unsigned char* q = buf.data();
  // The tag number doubles as the type constant, 0 or 1 after the check above.
  const int type = tag & 0x1F;
  void* v = type == CMP_TAGGED_REQUEST_TCR
                ? static_cast<void*>(d2i_CMP_TAGGED_CERTIFICATION_REQUEST(nullptr, &q, n))
                : static_cast<void*>(d2i_CRMF_CERT_REQ_MSG(nullptr, &q, n));
  CMP_TAGGED_REQUEST* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  // The reader must use up the element exactly, so leftover bytes inside it are an error. The new
  // record is created last in this test, so no failure leaves one behind.
  if (v == nullptr || q != buf.data() + n || (made && (ret = CMP_TAGGED_REQUEST_new()) == nullptr)) {
    // A temporary record on the stack lends its type switch to release v. On this path neither *pp
    // nor the caller's record has been changed.
    CMP_TAGGED_REQUEST tmp{type, v};
    CMP_TAGGED_REQUEST_set(&tmp, CMP_TAGGED_REQUEST_NONE, nullptr);
    asn1_frame_error(ASN1_F_D2I_CMP_TAGGED_REQUEST, ASN1_R_NESTED_ASN1_ERROR, p, p + (q - buf.data()));
    return nullptr;
  }
  // If the caller's record was reused, its previous request is released here, after the new one
  // has been read completely.
  CMP_TAGGED_REQUEST_set(ret, type, v);
  *pp = p + n;
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- TaggedContentInfo ----

CMP_TAGGED_CONTENT_INFO* CMP_TAGGED_CONTENT_INFO_new() {
  auto* r = der_new_record<CMP_TAGGED_CONTENT_INFO>(ASN1_F_CMP_TAGGED_CONTENT_INFO_NEW);
  if (r == nullptr) return nullptr;
  r->bodyPartID = new_integer();
  // The content is held as a generic ASN1_TYPE and is not interpreted at this level.
  r->contentInfo = ASN1_TYPE_new();
  if (r->bodyPartID == nullptr || r->contentInfo == nullptr) {
    CMP_TAGGED_CONTENT_INFO_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_TAGGED_CONTENT_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_TAGGED_CONTENT_INFO_free(CMP_TAGGED_CONTENT_INFO* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->bodyPartID);
  ASN1_TYPE_free(a->contentInfo);
  std::free(a);
}

int i2d_CMP_TAGGED_CONTENT_INFO(CMP_TAGGED_CONTENT_INFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return der_sequence(
      {part_integer(a->bodyPartID), [a](unsigned char** p) { return vorna::i2d_ASN1_TYPE(a->contentInfo, p); }}, pp);
}

CMP_TAGGED_CONTENT_INFO* d2i_CMP_TAGGED_CONTENT_INFO(CMP_TAGGED_CONTENT_INFO** a, const unsigned char** pp,
                                                     long length) {
  return der_decode(ASN1_F_D2I_CMP_TAGGED_CONTENT_INFO, a, pp, length, &CMP_TAGGED_CONTENT_INFO_new,
                    &CMP_TAGGED_CONTENT_INFO_free, [](D2iFrame& f, CMP_TAGGED_CONTENT_INFO* t) {
                      // The content is read whole, whatever its type; its inner structure is left
                      // to the caller.
                      return f.member(&d2i_ASN1_INTEGER_as_read, &t->bodyPartID) &&
                             f.member(&vorna::d2i_ASN1_TYPE, &t->contentInfo);
                    });
}

// ---- OtherMsg ----

CMP_OTHER_MSG* CMP_OTHER_MSG_new() {
  auto* r = der_new_record<CMP_OTHER_MSG>(ASN1_F_CMP_OTHER_MSG_NEW);
  if (r == nullptr) return nullptr;
  // otherMsgType is not created here. It stays NULL until it is set or read, and until then the
  // encoder refuses the record.
  r->bodyPartID = new_integer();
  r->otherMsgValue = ASN1_TYPE_new();
  if (r->bodyPartID == nullptr || r->otherMsgValue == nullptr) {
    CMP_OTHER_MSG_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_OTHER_MSG_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_OTHER_MSG_free(CMP_OTHER_MSG* a) {
  if (a == nullptr) return;
  vorna::ASN1_STRING_free(a->bodyPartID);
  ASN1_OBJECT_free(a->otherMsgType);
  ASN1_TYPE_free(a->otherMsgValue);
  std::free(a);
}

int i2d_CMP_OTHER_MSG(CMP_OTHER_MSG* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  if (a->otherMsgType == nullptr) return -1;
  return der_sequence({part_integer(a->bodyPartID),
                       [a](unsigned char** p) { return i2d_ASN1_OBJECT(a->otherMsgType, p); },
                       [a](unsigned char** p) { return vorna::i2d_ASN1_TYPE(a->otherMsgValue, p); }},
                      pp);
}

CMP_OTHER_MSG* d2i_CMP_OTHER_MSG(CMP_OTHER_MSG** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_OTHER_MSG, a, pp, length, &CMP_OTHER_MSG_new, &CMP_OTHER_MSG_free,
                    [](D2iFrame& f, CMP_OTHER_MSG* m) {
                      // The members are read in the order in which they are encoded. The && chain
                      // stops at the first failure, and what was read so far stays in the record.
                      return f.member(&d2i_ASN1_INTEGER_as_read, &m->bodyPartID) &&
                             f.member(&d2i_ASN1_OBJECT, &m->otherMsgType) &&
                             f.member(&vorna::d2i_ASN1_TYPE, &m->otherMsgValue);
                    });
}

// ---- The two bodies ----

namespace {

// This and the three readers below bind the element decoder and its free function to the list
// reader, which gives f.member a function of the usual three-argument form.
Stack<CMP_TAGGED_ATTRIBUTE>* d2i_controls(Stack<CMP_TAGGED_ATTRIBUTE>** a, const unsigned char** pp, long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_CMP_TAGGED_ATTRIBUTE, &CMP_TAGGED_ATTRIBUTE_free, V_ASN1_SEQUENCE);
}
Stack<CMP_TAGGED_REQUEST>* d2i_requests(Stack<CMP_TAGGED_REQUEST>** a, const unsigned char** pp, long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_CMP_TAGGED_REQUEST, &CMP_TAGGED_REQUEST_free, V_ASN1_SEQUENCE);
}
Stack<CMP_TAGGED_CONTENT_INFO>* d2i_contents(Stack<CMP_TAGGED_CONTENT_INFO>** a, const unsigned char** pp, long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_CMP_TAGGED_CONTENT_INFO, &CMP_TAGGED_CONTENT_INFO_free, V_ASN1_SEQUENCE);
}
Stack<CMP_OTHER_MSG>* d2i_others(Stack<CMP_OTHER_MSG>** a, const unsigned char** pp, long len) {
  return d2i_ASN1_SET(a, pp, len, &d2i_CMP_OTHER_MSG, &CMP_OTHER_MSG_free, V_ASN1_SEQUENCE);
}

// Creates the three lists that both bodies share. On failure some may exist and others be NULL;
// the caller then frees the body, which releases those that were made.
template <class B>
bool body_stacks(B* b) {
  b->controlSequence = stack_new<CMP_TAGGED_ATTRIBUTE>();
  b->cmsSequence = stack_new<CMP_TAGGED_CONTENT_INFO>();
  b->otherMsgSequence = stack_new<CMP_OTHER_MSG>();
  return b->controlSequence != nullptr && b->cmsSequence != nullptr && b->otherMsgSequence != nullptr;
}

// Releases the shared lists but not the body itself, nor the request list that only CMP_PKI_DATA
// has. The caller must have brought the reference count to zero first.
template <class B>
void body_release(B* b) {
  stack_pop_free(b->controlSequence, &CMP_TAGGED_ATTRIBUTE_free);
  stack_pop_free(b->cmsSequence, &CMP_TAGGED_CONTENT_INFO_free);
  stack_pop_free(b->otherMsgSequence, &CMP_OTHER_MSG_free);
}

}  // namespace

CMP_PKI_DATA* CMP_PKI_DATA_new() {
  auto* r = der_new_record<CMP_PKI_DATA>(ASN1_F_CMP_PKI_DATA_NEW);
  if (r == nullptr) return nullptr;
  // The count is set before the first step that can fail, as the failure path below frees through
  // the counting function: 1 minus 1 is 0, so the lists and the record are released.
  r->references = 1;
  r->reqSequence = stack_new<CMP_TAGGED_REQUEST>();
  if (!body_stacks(r) || r->reqSequence == nullptr) {
    CMP_PKI_DATA_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_PKI_DATA_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_PKI_DATA_free(CMP_PKI_DATA* a) {
  if (a == nullptr) return;
  // The call gives the count after the change, so a positive result means another holder remains.
  // A body held by both a reader and a message object goes from 2 to 1 at the first free and is
  // destroyed at the second.
  if (CRYPTO_add_lock(&a->references, -1, CRYPTO_LOCK_CMS, __FILE__, __LINE__) > 0) return;
  body_release(a);
  stack_pop_free(a->reqSequence, &CMP_TAGGED_REQUEST_free);
  std::free(a);
}

int i2d_CMP_PKI_DATA(CMP_PKI_DATA* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // The four lists have no tags to tell them apart, so their position identifies them and empty
  // ones are written too. A body with no entries is 30 08 followed by four times 30 00, ten bytes
  // in all.
  return der_sequence({part_seq_of(a->controlSequence, &i2d_CMP_TAGGED_ATTRIBUTE),
                       part_seq_of(a->reqSequence, &i2d_CMP_TAGGED_REQUEST),
                       part_seq_of(a->cmsSequence, &i2d_CMP_TAGGED_CONTENT_INFO),
                       part_seq_of(a->otherMsgSequence, &i2d_CMP_OTHER_MSG)},
                      pp);
}

CMP_PKI_DATA* d2i_CMP_PKI_DATA(CMP_PKI_DATA** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_PKI_DATA, a, pp, length, &CMP_PKI_DATA_new, &CMP_PKI_DATA_free,
                    [](D2iFrame& f, CMP_PKI_DATA* d) {
                      // All four lists have to be present in this order, empty or not. A failure
                      // in one entry makes the whole body unreadable.
                      return f.member(&d2i_controls, &d->controlSequence) &&
                             f.member(&d2i_requests, &d->reqSequence) && f.member(&d2i_contents, &d->cmsSequence) &&
                             f.member(&d2i_others, &d->otherMsgSequence);
                    });
}

CMP_RESPONSE_BODY* CMP_RESPONSE_BODY_new() {
  auto* r = der_new_record<CMP_RESPONSE_BODY>(ASN1_F_CMP_RESPONSE_BODY_NEW);
  if (r == nullptr) return nullptr;
  // Needed before body_stacks for the same reason as in CMP_PKI_DATA_new: the failure path counts
  // down from 1.
  r->references = 1;
  if (!body_stacks(r)) {
    CMP_RESPONSE_BODY_free(r);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_CMP_RESPONSE_BODY_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void CMP_RESPONSE_BODY_free(CMP_RESPONSE_BODY* a) {
  if (a == nullptr) return;
  // The same lock as for the other body type, which matches the one CMP_split uses when it adds a
  // reference.
  if (CRYPTO_add_lock(&a->references, -1, CRYPTO_LOCK_CMS, __FILE__, __LINE__) > 0) return;
  body_release(a);
  std::free(a);
}

int i2d_CMP_RESPONSE_BODY(CMP_RESPONSE_BODY* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // There is no request list between the controls and the contents, so an empty body is 30 06 and
  // three times 30 00. The two body types cannot be told apart by a tag, and the reader has to be
  // told which one to expect.
  return der_sequence({part_seq_of(a->controlSequence, &i2d_CMP_TAGGED_ATTRIBUTE),
                       part_seq_of(a->cmsSequence, &i2d_CMP_TAGGED_CONTENT_INFO),
                       part_seq_of(a->otherMsgSequence, &i2d_CMP_OTHER_MSG)},
                      pp);
}

CMP_RESPONSE_BODY* d2i_CMP_RESPONSE_BODY(CMP_RESPONSE_BODY** a, const unsigned char** pp, long length) {
  return der_decode(ASN1_F_D2I_CMP_RESPONSE_BODY, a, pp, length, &CMP_RESPONSE_BODY_new, &CMP_RESPONSE_BODY_free,
                    [](D2iFrame& f, CMP_RESPONSE_BODY* d) {
                      // Reads three lists by position, the second being contents where
                      // CMP_PKI_DATA has its requests.
                      return f.member(&d2i_controls, &d->controlSequence) &&
                             f.member(&d2i_contents, &d->cmsSequence) && f.member(&d2i_others, &d->otherMsgSequence);
                    });
}

}  // namespace vorna
