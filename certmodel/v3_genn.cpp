// GeneralName records and their DER codec. An implicitly tagged alternative
// is decoded from a private copy of the element whose first byte carries the
// universal tag, so the caller's input is never written.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/v3_genn.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Decodes the element at *pp (length bytes available) with its first byte
// replaced by `tag_byte`, moving *pp past it. NULL on failure, with the
// decoder's entry queued.
template <class T>
T* d2i_retagged(const unsigned char** pp, long length, unsigned char tag_byte,
                T* (*d2i)(T**, const unsigned char**, long)) {
  // Only the one element is copied, not all the bytes available, so the decoder cannot run on into
  // whatever follows it.
  const long n = asn1_element_length(*pp, length);
  if (n <= 0) return nullptr;
  std::vector<unsigned char> copy;
  try {
    copy.assign(*pp, *pp + n);
  } catch (...) {
    return nullptr;
  }
  // Changing one byte is enough because these tag numbers are below 31 and fit in the first byte;
  // the length bytes stay valid. A registeredID starting 0x88 is decoded as 0x06.
  copy[0] = tag_byte;
  const unsigned char* q = copy.data();
  T* v = d2i(nullptr, &q, n);
  // The copy has the same layout as the input, so the bytes consumed in it are the distance to
  // move the caller's pointer.
  if (v != nullptr) *pp += q - copy.data();
  return v;
}

// Writes an element made by `write` and then replaces its first byte with
// (byte AND 0x20) OR type.
template <class F>
int i2d_retagged(unsigned char** pp, int type, F write) {
  // A size query needs no retagging, since the replaced tag is as wide as the original.
  if (pp == nullptr || *pp == nullptr) return write(nullptr);
  // Saved first because write moves *pp past the element, and the tag to patch is at its start.
  unsigned char* start = *pp;
  const int n = write(pp);
  // Keeps the constructed bit of what was written: an otherName SEQUENCE 0x30 becomes 0x20 | 0x80
  // = 0xA0, while an object's 0x06 becomes 0x88.
  if (n > 0) start[0] = static_cast<unsigned char>((start[0] & 0x20) | type);
  return n;
}

// Releases a value by the type that holds it; an unknown type has none.
void release_value(int type, void* v) {
  // The cases must match the union member that d2i_GENERAL_NAME fills for each type. Type -1 of a
  // new record falls to the default, so releasing an empty record does nothing.
  switch (type) {
    case GEN_OTHERNAME:
    case GEN_X400:
    case GEN_EDIPARTY:
      ASN1_TYPE_free(static_cast<ASN1_TYPE*>(v));
      break;
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
    case GEN_IPADD:
      vorna::ASN1_STRING_free(static_cast<::ASN1_STRING*>(v));
      break;
    case GEN_DIRNAME:
      X509_NAME_free(static_cast<X509_NAME*>(v));
      break;
    case GEN_RID:
      ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(v));
      break;
    default:
      break;
  }
}

}  // namespace

GENERAL_NAME* GENERAL_NAME_new() {
  auto* g = static_cast<GENERAL_NAME*>(std::malloc(sizeof(GENERAL_NAME)));
  if (g == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_GENERAL_NAME_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // malloc leaves the fields undefined, and both release paths read them, so they are set before
  // the record is handed out.
  g->type = -1;
  g->d.ptr = nullptr;
  return g;
}

void GENERAL_NAME_release_value(GENERAL_NAME* a) {
  if (a == nullptr) return;
  release_value(a->type, a->d.ptr);
  // Resetting both fields keeps a later GENERAL_NAME_free from releasing the same value twice.
  a->type = -1;
  a->d.ptr = nullptr;
}

void GENERAL_NAME_free(GENERAL_NAME* a) {
  if (a == nullptr) return;
  release_value(a->type, a->d.ptr);
  std::free(a);
}

int i2d_GENERAL_NAME(GENERAL_NAME* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  switch (a->type) {
    case GEN_DIRNAME: {
      if (a->d.dirn == nullptr) return 0;
      // directoryName is tagged explicitly: the whole Name sits inside an extra header, whose
      // length must be known before it is written. A Name of 50 bytes gives a total of 52.
      const int len = i2d_X509_NAME(a->d.dirn, nullptr);
      if (len <= 0) return len;
      const int total = asn1_object_size(1, len, 4);
      if (pp == nullptr || *pp == nullptr) return total;
      asn1_put_header(pp, 1, len, 4, V_ASN1_CONTEXT_SPECIFIC);
      // The header already promises len bytes, so a second encoding of another size would leave a
      // malformed element and is reported as -1.
      if (i2d_X509_NAME(a->d.dirn, pp) != len) return -1;
      return total;
    }
    case GEN_OTHERNAME:
    case GEN_X400:
    case GEN_EDIPARTY:
      if (a->d.other == nullptr) return 0;
      return i2d_retagged(pp, a->type, [&](unsigned char** p) { return i2d_ASN1_TYPE(a->d.other, p); });
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
    case GEN_IPADD:
      if (a->d.ia5 == nullptr) return 0;
      // The low five bits are the tag number, 0x82 giving 2 for dNSName, and the class is passed
      // separately. An iPAddress is read through ia5 too, as both members are ASN1_STRING
      // pointers.
      return i2d_ASN1_bytes(a->d.ia5, pp, a->type & 0x1F, V_ASN1_CONTEXT_SPECIFIC);
    case GEN_RID:
      if (a->d.rid == nullptr) return 0;
      return i2d_retagged(pp, a->type, [&](unsigned char** p) { return i2d_ASN1_OBJECT(a->d.rid, p); });
    default:
      return 0;
  }
}

GENERAL_NAME* d2i_GENERAL_NAME(GENERAL_NAME** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  if (start == nullptr || length < 1) {
    asn1_frame_error(ASN1_F_D2I_GENERAL_NAME, ASN1_R_BAD_ASN1_OBJECT_HEADER, start, start);
    return nullptr;
  }
  const unsigned char first = start[0];
  // Clears the constructed bit, so 0xA4 and 0x84 both give GEN_DIRNAME. A universal tag such as
  // 0x30 becomes 0x10 and fails the range check below.
  const int type = first & 0xDF;
  if (type < GEN_OTHERNAME || type > GEN_RID) {
    asn1_frame_error(ASN1_F_D2I_GENERAL_NAME, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  // Carried into the retagged copy, so a constructed otherName 0xA0 is decoded as 0x30.
  const unsigned char cons = first & 0x20;
  const unsigned char* p = start;
  void* value = nullptr;
  int reason = ASN1_R_NESTED_ASN1_ERROR;
  switch (type) {
    case GEN_OTHERNAME:
    case GEN_X400:
    case GEN_EDIPARTY:
      value = d2i_retagged<ASN1_TYPE>(&p, length, static_cast<unsigned char>(cons | V_ASN1_SEQUENCE), vorna::d2i_ASN1_TYPE);
      break;
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
      value = d2i_ASN1_bytes(nullptr, &p, length, type & 0x1F, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_IA5STRING);
      break;
    case GEN_IPADD:
      value = d2i_ASN1_bytes(nullptr, &p, length, type & 0x1F, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_OCTET_STRING);
      break;
    case GEN_RID:
      value = d2i_retagged<ASN1_OBJECT>(&p, length, static_cast<unsigned char>(cons | V_ASN1_OBJECT), vorna::d2i_ASN1_OBJECT);
      break;
    case GEN_DIRNAME: {
      // Only the explicit constructed form A4.
      Asn1Header h;
      // A definite length must fit in the bytes left after the header; an indefinite one has no
      // length to compare.
      if (first != 0xA4 || !asn1_read_header(p, length, &h) || (!h.indefinite && h.length > length - h.hlen)) {
        reason = ASN1_R_BAD_ASN1_OBJECT_HEADER;
        break;
      }
      const unsigned char* inner = p + h.hlen;
      // With an indefinite length the Name may use everything left, and the end marker is checked
      // after it.
      const long room = h.indefinite ? length - h.hlen : h.length;
      const unsigned char* q = inner;
      X509_NAME* name = d2i_X509_NAME(nullptr, &q, room);
      if (name == nullptr) break;
      if (h.indefinite) {
        // An indefinite wrapper must be closed by two zero bytes directly after the Name, and both
        // must lie inside the input.
        if ((start + length) - q < 2 || q[0] != 0 || q[1] != 0) {
          X509_NAME_free(name);
          reason = ASN1_R_MISSING_ASN1_EOS;
          break;
        }
        q += 2;
      } else if (q != inner + h.length) {
        // The Name has to fill the wrapper exactly; bytes left over inside it reject the element.
        X509_NAME_free(name);
        reason = ASN1_R_ASN1_LENGTH_MISMATCH;
        break;
      }
      // Moved only after every check has passed, so the earlier failures report p still at the
      // start of the element.
      p = q;
      value = name;
      break;
    }
    default:
      break;
  }
  if (value == nullptr) {
    asn1_frame_error(ASN1_F_D2I_GENERAL_NAME, reason, start, p);
    return nullptr;
  }
  // Nothing has touched the caller's record up to here, so a failed decode leaves its old value in
  // place.
  GENERAL_NAME* g = a != nullptr && *a != nullptr ? *a : GENERAL_NAME_new();
  if (g == nullptr) {
    // No record owns the value yet, so it is released by the type just decoded.
    release_value(type, value);
    asn1_frame_error(ASN1_F_D2I_GENERAL_NAME, ERR_R_MALLOC_FAILURE, start, p);
    return nullptr;
  }
  release_value(g->type, g->d.ptr);  // a given record is refilled
  g->type = type;
  g->d.ptr = value;
  if (a != nullptr) *a = g;
  *pp = p;
  return g;
}

GENERAL_NAMES* GENERAL_NAMES_new() { return stack_new<GENERAL_NAME>(); }

void GENERAL_NAMES_free(GENERAL_NAMES* a) { stack_pop_free(a, GENERAL_NAME_free); }

int i2d_GENERAL_NAMES(GENERAL_NAMES* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_GENERAL_NAME, V_ASN1_SEQUENCE);
}

GENERAL_NAMES* d2i_GENERAL_NAMES(GENERAL_NAMES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_NAME, GENERAL_NAME_free, V_ASN1_SEQUENCE);
}

// Copies by encoding and decoding again, so the result shares no memory with the source.
GENERAL_NAME* GENERAL_NAME_dup(GENERAL_NAME* a) { return ASN1_dup(i2d_GENERAL_NAME, d2i_GENERAL_NAME, a); }

}  // namespace vorna
