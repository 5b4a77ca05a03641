// The shared frame of the hand-written DER codecs (d2i_T / i2d_T), and the
// small pieces every codec is built from: a silent header reader, the
// end-of-SEQUENCE check, string members, BOOLEAN, SEQUENCE OF / SET OF without
// sorting, and ASN1_dup.
//
// Decoders take `const unsigned char **` and never write into their input: an
// implicitly tagged element is read by passing the tag it carries down to the
// member decoder. A failure pushes exactly one entry (library 13, the type's
// function code, a reason 4 to 9) with the data "address=<input> offset=<n>".
#pragma once

#include <climits>
#include <type_traits>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/openssl.hpp"

namespace vorna {

// Universal tag numbers, classes and string types (libcrypto's macros of
// these names are removed by core/openssl.hpp).
inline constexpr int V_ASN1_UNIVERSAL = 0x00;
inline constexpr int V_ASN1_APPLICATION = 0x40;
inline constexpr int V_ASN1_CONTEXT_SPECIFIC = 0x80;
inline constexpr int V_ASN1_PRIVATE = 0xC0;
inline constexpr int V_ASN1_OTHER = -3;
inline constexpr int V_ASN1_EOC = 0;
inline constexpr int V_ASN1_BOOLEAN = 1;
inline constexpr int V_ASN1_INTEGER = 2;
inline constexpr int V_ASN1_NEG_INTEGER = 2 | 0x100;
inline constexpr int V_ASN1_BIT_STRING = 3;
inline constexpr int V_ASN1_OCTET_STRING = 4;
inline constexpr int V_ASN1_NULL = 5;
inline constexpr int V_ASN1_OBJECT = 6;
inline constexpr int V_ASN1_ENUMERATED = 10;
inline constexpr int V_ASN1_NEG_ENUMERATED = 10 | 0x100;
inline constexpr int V_ASN1_UTF8STRING = 12;
inline constexpr int V_ASN1_SEQUENCE = 16;
inline constexpr int V_ASN1_SET = 17;
inline constexpr int V_ASN1_NUMERICSTRING = 18;
inline constexpr int V_ASN1_PRINTABLESTRING = 19;
inline constexpr int V_ASN1_T61STRING = 20;
inline constexpr int V_ASN1_IA5STRING = 22;
inline constexpr int V_ASN1_UTCTIME = 23;
inline constexpr int V_ASN1_GENERALIZEDTIME = 24;
inline constexpr int V_ASN1_VISIBLESTRING = 26;
inline constexpr int V_ASN1_GENERALSTRING = 27;
inline constexpr int V_ASN1_UNIVERSALSTRING = 28;
inline constexpr int V_ASN1_BMPSTRING = 30;
// ::ASN1_STRING flag: the low three bits hold a BIT STRING's unused bits.
inline constexpr long ASN1_STRING_FLAG_BITS_LEFT = 0x08;

// Frame reasons of library 13.
inline constexpr int ASN1_R_NESTED_ASN1_ERROR = 4;
inline constexpr int ASN1_R_BAD_ASN1_OBJECT_HEADER = 5;
inline constexpr int ASN1_R_BAD_GET_ASN1_OBJECT_CALL = 6;
inline constexpr int ASN1_R_EXPECTING_AN_ASN1_SEQUENCE = 7;
inline constexpr int ASN1_R_ASN1_LENGTH_MISMATCH = 8;
inline constexpr int ASN1_R_MISSING_ASN1_EOS = 9;
inline constexpr int ASN1_R_BAD_TAG = 105;
inline constexpr int ASN1_R_BOOLEAN_IS_WRONG_LENGTH = 108;
inline constexpr int ASN1_R_DECODING_ERROR = 112;
inline constexpr int ASN1_R_EXPECTING_AN_OBJECT = 118;
inline constexpr int ASN1_R_EXPECTING_A_BOOLEAN = 121;

// Function codes of library 13 used by the codecs of core/.
inline constexpr int ASN1_F_ASN1_DUP = 106;
inline constexpr int ASN1_F_ASN1_OBJECT_NEW = 113;
inline constexpr int ASN1_F_ASN1_TYPE_NEW = 119;
inline constexpr int ASN1_F_D2I_ASN1_BOOLEAN = 125;
inline constexpr int ASN1_F_D2I_ASN1_BYTES = 126;
inline constexpr int ASN1_F_D2I_ASN1_OBJECT = 129;
inline constexpr int ASN1_F_D2I_ASN1_SET = 132;
inline constexpr int ASN1_F_D2I_ASN1_TYPE = 133;
inline constexpr int ASN1_F_D2I_X509_ALGOR = 160;
inline constexpr int ASN1_F_D2I_X509_ATTRIBUTE = 161;
inline constexpr int ASN1_F_D2I_X509_NAME = 167;
inline constexpr int ASN1_F_D2I_X509_NAME_ENTRY = 168;
inline constexpr int ASN1_F_D2I_X509_SIG = 174;
inline constexpr int ASN1_F_I2D_X509_ATTRIBUTE = 187;
inline constexpr int ASN1_F_I2T_ASN1_OBJECT = 188;
inline constexpr int ASN1_F_X509_ALGOR_NEW = 202;
inline constexpr int ASN1_F_X509_ATTRIBUTE_NEW = 203;
inline constexpr int ASN1_F_X509_NAME_ENTRY_NEW = 211;
inline constexpr int ASN1_F_X509_NAME_NEW = 212;
inline constexpr int ASN1_F_X509_SIG_NEW = 219;

// Constructed levels a decoder follows before it gives up.
inline constexpr int ASN1_MAX_NESTING = 30;

// One parsed header.
struct Asn1Header {
  long length;      // content length (0 for the indefinite form)
  int tag;          // tag number
  int cls;          // class bits (0x00, 0x40, 0x80, 0xC0)
  bool constructed;
  bool indefinite;
  int hlen;         // bytes of the header itself
};

// Reads the header at p (max bytes available) without touching the error
// queue: false for a malformed header (no identifier or length octets, a
// length of more than 8 bytes or beyond a long, indefinite primitive). The
// content is not checked against max.
bool asn1_read_header(const unsigned char* p, long max, Asn1Header* h);
// Encoded size of an element of content length `len` (definite form) and the
// header writer; both follow libcrypto's ::ASN1_object_size / ::ASN1_put_object.
int asn1_object_size(int constructed, int len, int tag);
void asn1_put_header(unsigned char** pp, int constructed, int len, int tag, int cls);

// The decoding frame of one constructed element. A decoder builds one on its
// arguments, opens the element, reads its members through the cursor and
// closes it; when a step fails it calls fail(reason), releases what it made
// and returns NULL. The frame pushes its entry when fail() is called and keeps
// a per-thread count of open levels.
class D2iFrame {
 public:
  D2iFrame(int func, const unsigned char* const* pp, long length);
  D2iFrame(const D2iFrame&) = delete;
  D2iFrame& operator=(const D2iFrame&) = delete;
  ~D2iFrame();

  // Reads the outer header, which must be constructed with the given tag
  // number and class (SEQUENCE by default). False after fail().
  bool open(int tag = V_ASN1_SEQUENCE, int cls = V_ASN1_UNIVERSAL);
  // True while content remains (definite form) or the next header is not an
  // end-of-contents marker (indefinite form).
  bool more() const;
  // Tag number and class of the next header, or -1 when none can be read.
  int next_tag() const;
  int next_class() const;
  // Runs a member decoder on the rest of the content; reason 4 on failure.
  template <class T, class P>
  bool member(T* (*d2i)(T**, P**, long), T** slot) {
    static_assert(std::is_same_v<P, const unsigned char>);
    const unsigned char* q = p_;
    if (d2i(slot, &q, left()) == nullptr) return fail(ASN1_R_NESTED_ASN1_ERROR);
    return advance(q);
  }
  // An explicitly tagged member: a constructed context-specific [tag] around
  // one element (definite or indefinite). Reason 5 for a wrapper header that
  // is bad or not [tag], 4 when the inner decoder fails, 8 when the wrapper
  // holds more than the element, 9 when an indefinite one lacks its end.
  template <class T, class P>
  bool explicit_member(int tag, T* (*d2i)(T**, P**, long), T** slot) {
    static_assert(std::is_same_v<P, const unsigned char>);
    Asn1Header h;
    if (!more() || !asn1_read_header(p_, left(), &h) || !h.constructed || h.cls != V_ASN1_CONTEXT_SPECIFIC ||
        h.tag != tag || (!h.indefinite && h.length > left() - h.hlen))
      return fail(ASN1_R_BAD_ASN1_OBJECT_HEADER);
    const unsigned char* inner = p_ + h.hlen;
    const long room = h.indefinite ? static_cast<long>(end_ - inner) : h.length;
    const unsigned char* q = inner;
    if (d2i(slot, &q, room) == nullptr) return fail(ASN1_R_NESTED_ASN1_ERROR);
    if (h.indefinite) {
      if (end_ - q < 2 || q[0] != 0 || q[1] != 0) return fail(ASN1_R_MISSING_ASN1_EOS);
      q += 2;
    } else if (q != inner + h.length) {
      return fail(ASN1_R_ASN1_LENGTH_MISMATCH);
    }
    return advance(q);
  }
  // Whether the next header has this tag number and class (optional members).
  bool next_is(int tag, int cls) const { return next_tag() == tag && next_class() == cls; }
  // Moves the cursor to q (which a member decoder returned); reason 8 when q
  // lies beyond the content.
  bool advance(const unsigned char* q);
  // The end-of-SEQUENCE check: unread content gives reason 8, a missing
  // end-of-contents marker of the indefinite form reason 9.
  bool close();
  // Pushes the frame's entry; always false.
  bool fail(int reason);

  const unsigned char* pos() const { return p_; }
  long left() const;
  // The whole element as read, header included (valid after close()).
  const unsigned char* start() const { return start_; }
  long element_length() const { return static_cast<long>(end_ - start_); }
  // Moves *pp past the element (call after a successful close()).
  void finish(const unsigned char** pp) const { *pp = end_; }
  bool failed() const { return failed_; }

 private:
  int func_;
  const unsigned char* start_;
  const unsigned char* limit_;   // end of the caller's input
  const unsigned char* p_;
  const unsigned char* end_;     // end of the content (definite) or limit_
  bool indefinite_ = false;
  bool opened_ = false;
  bool failed_ = false;
};

// Pushes (13, func, reason) with the frame's error data for the input at
// start and the position reached.
void asn1_frame_error(int func, int reason, const unsigned char* start, const unsigned char* reached);

// Bytes of the whole element at p (header and content, through the matching
// end-of-contents marker of an indefinite form), or -1 when it does not fit
// in max or is malformed, -2 when it nests deeper than ASN1_MAX_NESTING
// indefinite levels.
long asn1_element_length(const unsigned char* p, long max);

// ---- Strings ----
// A string element with tag number `tag` and class `cls` (so an implicitly
// tagged element is read by passing its tag down) holding string type `type`.
// Primitive only; a BIT STRING keeps its unused-bits count. Function 126.
::ASN1_STRING* d2i_ASN1_bytes(::ASN1_STRING** a, const unsigned char** pp, long length, int tag, int cls, int type);
// The string's contents under tag/class (the string's own type when tag < 0).
int i2d_ASN1_bytes(const ::ASN1_STRING* a, unsigned char** pp, int tag, int cls);
// A value of the family of libcrypto's ::d2i_ASN1_PRINTABLE (NumericString,
// PrintableString, T61String, IA5String, UniversalString, BMPString,
// UTF8String, BIT STRING and unknown tags); SEQUENCE is refused.
::ASN1_STRING* d2i_ASN1_PRINTABLE(::ASN1_STRING** a, const unsigned char** pp, long length);
::ASN1_STRING* d2i_ASN1_OCTET_STRING(::ASN1_STRING** a, const unsigned char** pp, long length);
// A string written with the tag of its own type.
int i2d_ASN1_STRING_typed(const ::ASN1_STRING* a, unsigned char** pp);
inline int i2d_ASN1_OCTET_STRING(const ::ASN1_STRING* a, unsigned char** pp) { return i2d_ASN1_STRING_typed(a, pp); }

// ---- BOOLEAN ----
// *a receives 0 or 1 (any non-zero content byte is true); returns a, or
// NULL with (13, 125, reason).
int* d2i_ASN1_BOOLEAN(int* a, const unsigned char** pp, long length);
int i2d_ASN1_BOOLEAN(int a, unsigned char** pp);

// ---- SEQUENCE OF / SET OF ----
// A typed view of a libcrypto stack: a Stack<T>* is an ::OPENSSL_STACK*.
template <class T>
struct Stack;

template <class T>
inline ::OPENSSL_STACK* sk_raw(Stack<T>* s) { return reinterpret_cast<::OPENSSL_STACK*>(s); }
template <class T>
inline const ::OPENSSL_STACK* sk_raw(const Stack<T>* s) { return reinterpret_cast<const ::OPENSSL_STACK*>(s); }

template <class T>
Stack<T>* stack_new() { return reinterpret_cast<Stack<T>*>(::OPENSSL_sk_new_null()); }
template <class T>
int stack_num(const Stack<T>* s) { return s == nullptr ? 0 : ::OPENSSL_sk_num(sk_raw(s)); }
template <class T>
T* stack_value(const Stack<T>* s, int i) { return static_cast<T*>(::OPENSSL_sk_value(sk_raw(s), i)); }
// Appends or inserts; 1, or 0 when memory is short (libcrypto's entry is dropped).
template <class T>
int stack_insert(Stack<T>* s, T* v, int loc) {
  if (s == nullptr) return 0;
  ::ERR_set_mark();
  const int n = ::OPENSSL_sk_insert(sk_raw(s), v, loc);
  ::ERR_pop_to_mark();
  return n > 0 ? 1 : 0;
}
template <class T>
int stack_push(Stack<T>* s, T* v) { return stack_insert(s, v, stack_num(s)); }
// Room for n more elements (libcrypto's entry dropped when memory is short);
// 1 or 0. Pushes into that room allocate nothing and cannot fail.
template <class T>
int stack_reserve(Stack<T>* s, int n) {
  if (s == nullptr) return 0;
  ::ERR_set_mark();
  const int ok = ::OPENSSL_sk_reserve(sk_raw(s), n);
  ::ERR_pop_to_mark();
  return ok != 0 ? 1 : 0;
}
template <class T>
void stack_push_reserved(Stack<T>* s, T* v) { ::OPENSSL_sk_push(sk_raw(s), v); }
template <class T>
T* stack_delete(Stack<T>* s, int i) { return static_cast<T*>(::OPENSSL_sk_delete(sk_raw(s), i)); }
template <class T>
void stack_pop_free(Stack<T>* s, void (*free_fn)(T*)) {
  if (s == nullptr) return;
  for (int i = 0, n = stack_num(s); i < n; ++i) free_fn(stack_value(s, i));
  ::OPENSSL_sk_free(sk_raw(s));
}

// SET OF (tag 17) or SEQUENCE OF (tag 16) elements, read in order into the
// stack in *a (made when a or *a is NULL; the elements of a given stack are
// released first). Function 132.
template <class T, class P>
Stack<T>* d2i_ASN1_SET(Stack<T>** a, const unsigned char** pp, long length, T* (*d2i)(T**, P**, long),
                       void (*free_fn)(T*), int tag = V_ASN1_SET, int cls = V_ASN1_UNIVERSAL) {
  static_assert(std::is_same_v<P, const unsigned char>);
  D2iFrame f(ASN1_F_D2I_ASN1_SET, pp, length);
  if (!f.open(tag, cls)) return nullptr;
  Stack<T>* sk = a != nullptr ? *a : nullptr;
  const bool made = sk == nullptr;
  if (made) {
    if ((sk = stack_new<T>()) == nullptr) {
      f.fail(ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  } else {
    while (stack_num(sk) > 0) free_fn(stack_delete(sk, stack_num(sk) - 1));
  }
  // Room is reserved in doubling steps, so that a large set takes a few
  // reservations instead of one guarded insert per element.
  int room = 0;
  while (f.more()) {
    const unsigned char* q = f.pos();
    T* v = d2i(nullptr, &q, f.left());
    if (v == nullptr) {
      f.fail(ASN1_R_NESTED_ASN1_ERROR);
      break;
    }
    if (!f.advance(q)) {
      free_fn(v);
      break;
    }
    if (room == 0) {
      const int n = stack_num(sk);
      room = n < 4 ? 4 : (n < INT_MAX / 2 ? n : 1);
      if (!stack_reserve(sk, room)) {
        free_fn(v);
        f.fail(ERR_R_MALLOC_FAILURE);
        break;
      }
    }
    stack_push_reserved(sk, v);
    --room;
  }
  if (f.failed() || !f.close()) {
    if (made) stack_pop_free(sk, free_fn);
    return nullptr;
  }
  if (a != nullptr) *a = sk;
  f.finish(pp);
  return sk;
}

// Writes the elements in stack order (never sorted) under tag/class; -1 when
// an element cannot be encoded.
template <class T, class Q>
int i2d_ASN1_SET(const Stack<T>* a, unsigned char** pp, int (*i2d)(Q*, unsigned char**), int tag = V_ASN1_SET,
                 int cls = V_ASN1_UNIVERSAL) {
  static_assert(std::is_same_v<std::remove_const_t<Q>, T>);
  if (a == nullptr) return 0;
  const int n = stack_num(a);
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    const int l = i2d(stack_value(a, i), nullptr);
    if (l < 0) return -1;
    sum += l;
    if (sum > INT_MAX / 2) return -1;
  }
  const int total = asn1_object_size(1, static_cast<int>(sum), tag);
  if (total < 0) return -1;
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(sum), tag, cls);
  for (int i = 0; i < n; ++i)
    if (i2d(stack_value(a, i), pp) < 0) return -1;
  return total;
}

// ---- Copies ----
// Temporary DER of copies: allocated, then wiped and released.
unsigned char* asn1_dup_buffer(int n);
void asn1_dup_release(unsigned char* buf, int n);

// Encodes x into a temporary buffer (wiped afterwards) and decodes a new
// object from it; NULL on failure, (13, 106, 33) when memory is short.
// A SEQUENCE decoder's frame: takes *a or a new record from xnew (failing
// with alloc_reason when there is none), runs read(frame, record) between
// open and close, and frees a record it made when a step fails (a record
// passed in is left to the caller).
template <class T, class R>
T* d2i_record(int func, T** a, const unsigned char** pp, long length, T* (*xnew)(), void (*xfree)(T*),
              int alloc_reason, R&& read) {
  D2iFrame f(func, pp, length);
  T* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = xnew()) == nullptr) {
    f.fail(alloc_reason);
    return nullptr;
  }
  const bool ok = f.open() && read(f, ret) && f.close();
  if (!ok) {
    if (made) xfree(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

template <class T, class Q, class P>
T* ASN1_dup(int (*i2d)(Q*, unsigned char**), T* (*d2i)(T**, P**, long), const T* x) {
  static_assert(std::is_same_v<std::remove_const_t<Q>, T>);
  static_assert(std::is_same_v<P, const unsigned char>);
  if (x == nullptr) return nullptr;
  Q* obj = const_cast<T*>(x);
  const int n = i2d(obj, nullptr);
  if (n <= 0) return nullptr;
  unsigned char* buf = asn1_dup_buffer(n);
  if (buf == nullptr) return nullptr;
  unsigned char* w = buf;
  T* r = nullptr;
  if (i2d(obj, &w) == n) {
    const unsigned char* p = buf;
    r = d2i(nullptr, &p, n);
  }
  asn1_dup_release(buf, n);
  return r;
}

}  // namespace vorna
