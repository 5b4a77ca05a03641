/*
 * Converts OBJECT IDENTIFIERs and single elements of any type between their DER bytes and toolkit
 * records. The readers parse the header, check it against the bytes available and build the new
 * value aside; only after that do they change the caller's record and advance *pp, so a failed
 * read leaves both as they were. In an ASN1_TYPE the type field decides which union member is
 * live, and both replacing and freeing a value go through clear_value, which picks the release by
 * that field. The OBJECT case of the any-type codec is handed to the identifier functions.
 */
#include "core/asn1_type.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorna {

// ---- OBJECT IDENTIFIER ----

namespace {

// Content octets of an identifier: not empty, no sub-identifier that starts
// with 0x80 (a non-minimal encoding), the last byte ends a sub-identifier.
bool valid_oid_content(const unsigned char* c, long n) {
  if (n < 1 || (c[n - 1] & 0x80) != 0) return false;
  bool first = true;
  for (long i = 0; i < n; ++i) {
    if (first && c[i] == 0x80) return false;
    // The next byte starts a sub-identifier only when this one has its high bit clear. In 2A 86 80
    // 01 the 80 continues the group begun by 86 and is accepted; in 2A 80 01 it opens a group and
    // is refused.
    first = (c[i] & 0x80) == 0;
  }
  return true;
}

// Frees only the parts whose flags mark them as allocated, then drops those flags so that the
// parts cannot be freed twice. The flag for the record itself stays, which lets d2i_ASN1_OBJECT
// refill the same record.
void clear_object(ASN1_OBJECT* o) {
  if (o->flags & ASN1_OBJECT_FLAG_DYNAMIC_STRINGS) {
    std::free(const_cast<char*>(o->sn));
    std::free(const_cast<char*>(o->ln));
  }
  if (o->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) std::free(const_cast<unsigned char*>(o->data));
  o->sn = o->ln = nullptr;
  o->data = nullptr;
  o->length = 0;
  o->nid = NID_undef;
  o->flags &= ~(ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA);
}

}  // namespace

ASN1_OBJECT* d2i_ASN1_OBJECT(ASN1_OBJECT** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_OBJECT, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.constructed || h.tag != V_ASN1_OBJECT || h.cls != V_ASN1_UNIVERSAL) {
    asn1_frame_error(ASN1_F_D2I_ASN1_OBJECT, ASN1_R_EXPECTING_AN_OBJECT, start, start);
    return nullptr;
  }
  // Subtracting the header size avoids the overflow that adding it to a huge stated length could
  // cause.
  if (h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_OBJECT, ASN1_R_ASN1_LENGTH_MISMATCH, start, start + h.hlen);
    return nullptr;
  }
  const unsigned char* c = start + h.hlen;
  // The record keeps its length as an int, so a longer content is refused before the cast below.
  if (h.length > INT_MAX || !valid_oid_content(c, h.length)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_OBJECT, ASN1_R_DECODING_ERROR, start, c);
    return nullptr;
  }
  // The content is copied before the caller's object is cleared, so running out of memory here
  // leaves that object intact.
  auto* data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(h.length)));
  if (data == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_OBJECT, ERR_R_MALLOC_FAILURE, start, c);
    return nullptr;
  }
  std::memcpy(data, c, static_cast<size_t>(h.length));
  ASN1_OBJECT* o = a != nullptr && *a != nullptr && ((*a)->flags & ASN1_OBJECT_FLAG_DYNAMIC) ? *a : nullptr;
  if (o != nullptr) {
    clear_object(o);
  } else {
    o = ASN1_OBJECT_new();
    if (o == nullptr) {
      std::free(data);
      return nullptr;
    }
  }
  o->data = data;
  o->length = static_cast<int>(h.length);
  o->flags |= ASN1_OBJECT_FLAG_DYNAMIC_DATA;
  // The lookup needs the identifier, so it runs after data and length are in place.
  o->nid = OBJ_obj2nid(o);
  if (a != nullptr) *a = o;
  *pp = c + h.length;
  return o;
}

int i2d_ASN1_OBJECT(const ASN1_OBJECT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  if (a->data == nullptr || a->length <= 0) return -1;
  // The size counts the header too: three content bytes give 5, for tag, length byte and content.
  const int total = ::ASN1_object_size(0, a->length, V_ASN1_OBJECT);
  if (total < 0) return -1;
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 0, a->length, V_ASN1_OBJECT, V_ASN1_UNIVERSAL);
  std::memcpy(*pp, a->data, static_cast<size_t>(a->length));
  *pp += a->length;
  return total;
}

int OBJ_cmp(const ASN1_OBJECT* a, const ASN1_OBJECT* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  // The length decides before any byte is compared: lengths 3 and 5 give -2 whatever the contents.
  if (a->length != b->length) return a->length - b->length;
  if (a->length <= 0) return 0;
  return std::memcmp(a->data, b->data, static_cast<size_t>(a->length));
}

int i2t_ASN1_OBJECT(char* buf, int buf_len, const ASN1_OBJECT* a) { return OBJ_obj2txt(buf, buf_len, a, 0); }

int i2a_ASN1_OBJECT(::BIO* bp, const ASN1_OBJECT* a) {
  if (bp == nullptr) return -1;
  if (a == nullptr || a->data == nullptr) return ::BIO_write(bp, "NULL", 4);
  char small[80];
  int n = i2t_ASN1_OBJECT(small, sizeof small, a);
  if (n < 0) return -1;
  // The count excludes the NUL, so 79 characters still fit the small buffer; at 80 the text is
  // produced again in a heap buffer of 81.
  if (n < static_cast<int>(sizeof small)) return ::BIO_write(bp, small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  n = i2t_ASN1_OBJECT(big.data(), n + 1, a);
  return ::BIO_write(bp, big.data(), n);
}

// ---- ASN1_TYPE ----

namespace {

// Releases the value by its type and leaves the record unset, so a second call frees nothing. A
// BOOLEAN must not reach a free, because the union then holds a plain int.
void clear_value(ASN1_TYPE* a) {
  switch (a->type) {
    case V_ASN1_TYPE_UNSET:
    case V_ASN1_NULL:
    case V_ASN1_BOOLEAN:
      break;
    case V_ASN1_OBJECT:
      ASN1_OBJECT_free(a->value.object);
      break;
    default:
      vorna::ASN1_STRING_free(a->value.asn1_string);
      break;
  }
  a->value.ptr = nullptr;
  a->type = V_ASN1_TYPE_UNSET;
}

void type_error(int reason, const unsigned char* start, const unsigned char* at) {
  asn1_frame_error(ASN1_F_D2I_ASN1_TYPE, reason, start, at);
}

// A string of type `type` holding the n bytes at p.
::ASN1_STRING* whole_string(int type, const unsigned char* p, long n) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  if (s == nullptr) return nullptr;
  ::ERR_set_mark();
  // The cast relies on the caller having limited n to INT_MAX. Entries that libcrypto queues on
  // failure are dropped at the mark; the caller reports the error on the toolkit's side.
  const int ok = ::ASN1_STRING_set(s, p, static_cast<int>(n));
  ::ERR_pop_to_mark();
  if (!ok) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

ASN1_TYPE* ASN1_TYPE_new() {
  auto* a = static_cast<ASN1_TYPE*>(std::calloc(1, sizeof(ASN1_TYPE)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_TYPE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Zeroed memory alone would not do: clear_value would take type 0 for a string type.
  a->type = V_ASN1_TYPE_UNSET;
  return a;
}

void ASN1_TYPE_free(ASN1_TYPE* a) {
  if (a == nullptr) return;
  clear_value(a);
  std::free(a);
}

int ASN1_TYPE_get(const ASN1_TYPE* a) {
  if (a == nullptr || a->type == V_ASN1_TYPE_UNSET) return 0;
  // A false BOOLEAN and a NULL hold no pointer yet count as set; other types need one.
  if (a->type == V_ASN1_BOOLEAN || a->type == V_ASN1_NULL || a->value.ptr != nullptr) return a->type;
  return 0;
}

void ASN1_TYPE_set(ASN1_TYPE* a, int type, void* value) {
  if (a == nullptr) return;
  // The old value is freed before the new one is stored, so value must not be the pointer this
  // record already holds.
  clear_value(a);
  a->type = type;
  if (type == V_ASN1_BOOLEAN)
    a->value.boolean = value != nullptr ? 1 : 0;
  else if (type == V_ASN1_NULL)
    a->value.ptr = nullptr;
  else
    a->value.ptr = static_cast<char*>(value);
}

// The copy is complete before ASN1_TYPE_set frees the old value, so the source may be the record's
// own value, and a failed copy leaves the record unchanged.
int ASN1_TYPE_set1(ASN1_TYPE* a, int type, const void* value) {
  if (a == nullptr) return 0;
  void* copy = nullptr;
  if (type == V_ASN1_BOOLEAN || type == V_ASN1_NULL || value == nullptr) {
    // Nothing to duplicate: for a BOOLEAN the pointer is only tested for null, and for NULL it is
    // ignored.
    copy = const_cast<void*>(value);
  } else if (type == V_ASN1_OBJECT) {
    copy = OBJ_dup(static_cast<const ASN1_OBJECT*>(value));
    if (copy == nullptr) return 0;
  } else {
    ::ERR_set_mark();
    copy = ::ASN1_STRING_dup(static_cast<const ::ASN1_STRING*>(value));
    ::ERR_pop_to_mark();
    if (copy == nullptr) return 0;
  }
  ASN1_TYPE_set(a, type, copy);
  return 1;
}

ASN1_TYPE* d2i_ASN1_TYPE(ASN1_TYPE** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h)) {
    type_error(ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  // An indefinite length states no size to compare; asn1_element_length looks for the end of such
  // an element below.
  if (!h.indefinite && h.length > length - h.hlen) {
    type_error(ASN1_R_ASN1_LENGTH_MISMATCH, start, start + h.hlen);
    return nullptr;
  }
  if (h.cls == V_ASN1_UNIVERSAL && h.tag == V_ASN1_EOC) {
    type_error(ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  int type = 0;
  void* value = nullptr;
  const unsigned char* q = start;
  if (h.cls != V_ASN1_UNIVERSAL || h.constructed || h.tag == V_ASN1_SEQUENCE || h.tag == V_ASN1_SET) {
    // Kept whole: SEQUENCE, SET, constructed strings and other classes.
    const long n = asn1_element_length(start, length);
    if (n < 0) {
      // Too deep is refused like a header the decoder cannot take.
      type_error(n == -2 ? ASN1_R_BAD_GET_ASN1_OBJECT_CALL
                 : h.indefinite ? ASN1_R_MISSING_ASN1_EOS
                                : ASN1_R_ASN1_LENGTH_MISMATCH,
                 start, start + h.hlen);
      return nullptr;
    }
    if (n > INT_MAX) {
      type_error(ASN1_R_ASN1_LENGTH_MISMATCH, start, start);
      return nullptr;
    }
    // 30 03 02 01 05 is stored as V_ASN1_SEQUENCE and A0 03 02 01 05 as V_ASN1_OTHER, both with
    // all five bytes. A SEQUENCE or SET tag without the constructed bit also becomes V_ASN1_OTHER.
    type = h.cls == V_ASN1_UNIVERSAL && h.constructed && (h.tag == V_ASN1_SEQUENCE || h.tag == V_ASN1_SET)
               ? h.tag
               : V_ASN1_OTHER;
    value = whole_string(type, start, n);
    if (value == nullptr) {
      type_error(ERR_R_MALLOC_FAILURE, start, start);
      return nullptr;
    }
    q = start + n;
  } else {
    type = h.tag;
    switch (h.tag) {
      case V_ASN1_BOOLEAN: {
        int b = 0;
        // The decoders in this switch start again at the element's header, so they get the full
        // length and move q past the element themselves.
        if (d2i_ASN1_BOOLEAN(&b, &q, length) == nullptr) {
          type_error(ASN1_R_NESTED_ASN1_ERROR, start, start);
          return nullptr;
        }
        // The truth value travels as a null or non-null pointer, which ASN1_TYPE_set turns back
        // into 0 or 1.
        value = b != 0 ? reinterpret_cast<void*>(1) : nullptr;
        break;
      }
      case V_ASN1_NULL:
        // Only an empty NULL is accepted: 05 00 passes, 05 01 00 does not.
        if (h.length != 0) {
          type_error(ASN1_R_ASN1_LENGTH_MISMATCH, start, start + h.hlen);
          return nullptr;
        }
        q = start + h.hlen;
        break;
      case V_ASN1_OBJECT:
        value = vorna::d2i_ASN1_OBJECT(nullptr, &q, length);
        if (value == nullptr) {
          type_error(ASN1_R_NESTED_ASN1_ERROR, start, start);
          return nullptr;
        }
        break;
      case V_ASN1_INTEGER:
      case V_ASN1_ENUMERATED: {
        ::ERR_set_mark();
        value = h.tag == V_ASN1_INTEGER ? static_cast<void*>(::d2i_ASN1_INTEGER(nullptr, &q, length))
                                        : static_cast<void*>(::d2i_ASN1_ENUMERATED(nullptr, &q, length));
        ::ERR_pop_to_mark();
        if (value == nullptr) {
          type_error(ASN1_R_NESTED_ASN1_ERROR, start, start);
          return nullptr;
        }
        break;
      }
      default:
        value = d2i_ASN1_bytes(nullptr, &q, length, h.tag, V_ASN1_UNIVERSAL, h.tag);
        if (value == nullptr) {
          type_error(ASN1_R_NESTED_ASN1_ERROR, start, start);
          return nullptr;
        }
        break;
    }
  }
  // A record is allocated only once the value has decoded, so malformed input never creates one.
  ASN1_TYPE* r = a != nullptr && *a != nullptr ? *a : ASN1_TYPE_new();
  if (r == nullptr) {
    // The decoded value has no owner yet; a temporary record lets clear_value free it by type. A
    // true BOOLEAN is the marker 1 rather than memory, hence the reset.
    ASN1_TYPE tmp{type, {static_cast<char*>(value)}};
    if (type == V_ASN1_BOOLEAN) tmp.value.ptr = nullptr;
    clear_value(&tmp);
    type_error(ASN1_R_NESTED_ASN1_ERROR, start, start);
    return nullptr;
  }
  ASN1_TYPE_set(r, type, value);
  if (a != nullptr) *a = r;
  *pp = q;
  return r;
}

int i2d_ASN1_TYPE(const ASN1_TYPE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  switch (a->type) {
    case V_ASN1_TYPE_UNSET:
      return -1;
    case V_ASN1_NULL:
      if (pp != nullptr && *pp != nullptr) {
        (*pp)[0] = V_ASN1_NULL;
        (*pp)[1] = 0;
        *pp += 2;
      }
      return 2;
    case V_ASN1_BOOLEAN:
      return i2d_ASN1_BOOLEAN(a->value.boolean, pp);
    case V_ASN1_OBJECT:
      return i2d_ASN1_OBJECT(a->value.object, pp);
    case V_ASN1_SEQUENCE:
    case V_ASN1_SET:
    case V_ASN1_OTHER: {
      const ::ASN1_STRING* s = a->value.asn1_string;
      // These types hold a complete element, header included, so the bytes go out unchanged, and
      // an empty string cannot be a valid one.
      if (s == nullptr || s->length <= 0) return -1;
      if (pp != nullptr && *pp != nullptr) {
        std::memcpy(*pp, s->data, static_cast<size_t>(s->length));
        *pp += s->length;
      }
      return s->length;
    }
    default:
      if (a->value.asn1_string == nullptr) return -1;
      // Here only the content was stored, so the header is made again from the record's type.
      return i2d_ASN1_bytes(a->value.asn1_string, pp, a->type, V_ASN1_UNIVERSAL);
  }
}

// The copy passes through the encoding, so the names of an OBJECT value are not carried over: the
// encoding holds only the identifier.
ASN1_TYPE* ASN1_TYPE_dup(const ASN1_TYPE* a) { return ASN1_dup(i2d_ASN1_TYPE, d2i_ASN1_TYPE, a); }

}  // namespace vorna
