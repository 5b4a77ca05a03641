// DER codecs of the time-stamp structures. Optional members are recognised
// by tag number and class (so the constructed bit does not matter), except
// the [0]/[1] wrappers and statusString, whose tag byte must match exactly.
#include "appservices/tsp_asn1.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appservices/err_text.hpp"
#include "certmodel/x509.hpp"
#include "core/a_time.hpp"
#include "core/asn1_type.hpp"
#include "core/lock.hpp"
#include "messages/p7_asn1.hpp"
#include "messages/p7_der.hpp"

namespace vorna {

using p7der::Sum;

namespace {

using p7der::new_record;

::ASN1_INTEGER* integer_one() {
  ::ASN1_INTEGER* i = p7der::integer_zero();
  if (i != nullptr) {
    ::ERR_set_mark();
    ::ASN1_INTEGER_set(i, 1);
    ::ERR_pop_to_mark();
  }
  // Null means that no memory was available; the constructors that call this report it and drop
  // their record.
  return i;
}

// An INTEGER under a context tag [num] IMPLICIT: the element is read from a
// private copy carrying the universal tag, the caller's bytes stay as they are.
::ASN1_INTEGER* d2i_implicit_integer(int num, ::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  Asn1Header h;
  const unsigned char* p = *pp;
  // The content length is compared with what remains after the header, so the copy below stays
  // inside the input.
  if (!asn1_read_header(p, length, &h) || h.constructed || h.cls != V_ASN1_CONTEXT_SPECIFIC || h.tag != num ||
      h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, p, p);
    return nullptr;
  }
  std::vector<unsigned char> copy(p, p + h.hlen + h.length);
  // Only the identifier octet changes: 80 02 01 F4 becomes 02 02 01 F4, the INTEGER 500. This
  // relies on the tag taking a single octet, which holds for the numbers 0 and 1 used here.
  copy[0] = V_ASN1_INTEGER;
  const unsigned char* q = copy.data();
  ::ASN1_INTEGER* r = d2i_ASN1_INTEGER_as_read(a, &q, static_cast<long>(copy.size()));
  // q ran through the private copy, so the caller's pointer is moved by the size of the copy, and
  // only on success.
  if (r != nullptr) *pp = p + copy.size();
  return r;
}
::ASN1_INTEGER* d2i_millis(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  // A member decoder takes three arguments, so the tag number is fixed in a small wrapper for each
  // field.
  return d2i_implicit_integer(0, a, pp, length);
}
::ASN1_INTEGER* d2i_micros(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return d2i_implicit_integer(1, a, pp, length);
}

int i2d_implicit_integer(const ::ASN1_INTEGER* a, int num, unsigned char** pp) {
  return p7der::implicit(pp, num, [&](unsigned char** p) { return p7der::i2d_integer(a, p); });
}

int* d2i_bool_slot(int* slot, const unsigned char** pp, long length) { return d2i_ASN1_BOOLEAN(slot, pp, length); }

::ASN1_GENERALIZEDTIME* d2i_gentime(::ASN1_GENERALIZEDTIME** a, const unsigned char** pp, long length) {
  return vorna::d2i_ASN1_GENERALIZEDTIME(a, pp, length);
}

ASN1_OBJECT* d2i_object(ASN1_OBJECT** a, const unsigned char** pp, long length) {
  return d2i_ASN1_OBJECT(a, pp, length);
}

// The list's own tag is replaced by the context tag num: 0 in requests and 1 in TSTInfo. The
// number must match the one given to i2d_ext_list for the same structure.
X509_EXTENSIONS* d2i_ext_list(X509_EXTENSIONS** a, const unsigned char** pp, long length, int num) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_EXTENSION, &X509_EXTENSION_free, num,
                      V_ASN1_CONTEXT_SPECIFIC);
}
X509_EXTENSIONS* d2i_ext0(X509_EXTENSIONS** a, const unsigned char** pp, long length) {
  return d2i_ext_list(a, pp, length, 0);
}
X509_EXTENSIONS* d2i_ext1(X509_EXTENSIONS** a, const unsigned char** pp, long length) {
  return d2i_ext_list(a, pp, length, 1);
}
int i2d_ext_list(const X509_EXTENSIONS* e, int num, unsigned char** pp) {
  return i2d_ASN1_SET(e, pp, &vorna::i2d_X509_EXTENSION, num, V_ASN1_CONTEXT_SPECIFIC);
}

::ASN1_STRING* d2i_utf8(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_UTF8STRING, V_ASN1_UNIVERSAL, V_ASN1_UTF8STRING);
}
// Despite the name of the helper the list is a SEQUENCE OF; the last argument selects the tag.
Stack<::ASN1_STRING>* d2i_utf8_list(Stack<::ASN1_STRING>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &d2i_utf8, &vorna::ASN1_STRING_free, V_ASN1_SEQUENCE);
}
int i2d_utf8(const ::ASN1_STRING* s, unsigned char** pp) { return i2d_ASN1_bytes(s, pp, V_ASN1_UTF8STRING, 0); }

::ASN1_STRING* d2i_bits(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

// The next member's tag number with the constructed bit ignored (class
// universal), or -1.
bool next_universal(const D2iFrame& f, int tag) { return f.more() && f.next_is(tag, V_ASN1_UNIVERSAL); }
// Compares the whole identifier octet: 0xA0 is context class, constructed, number 0, so a
// primitive 0x80 does not match. The length is tested before the octet is read.
bool next_byte(const D2iFrame& f, unsigned char b) { return f.more() && f.left() > 0 && f.pos()[0] == b; }

// Runs body(frame, record) between open and close; on failure frees a record
// the decoder made.
template <class T, class Body>
T* decode(int func, T** a, const unsigned char** pp, long length, T* (*xnew)(), void (*xfree)(T*), Body&& body) {
  return d2i_record(func, a, pp, length, xnew, xfree, ERR_R_MALLOC_FAILURE, body);
}

// The old value is freed before the store, so v must not be the pointer already in the slot.
// Setters call this only once the new value exists, which leaves the field untouched when making
// it fails.
template <class T>
void replace(T** slot, T* v, void (*xfree)(T*)) {
  xfree(*slot);
  *slot = v;
}

}  // namespace

// ---- helpers shared by the modules ----

int tsp_out(int func, const void* data, int n, void* buf, int* len) {
  // The length pointer is required even when buf is null, because a size query has no other place
  // for its answer.
  if (len == nullptr) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  return deliver_bytes(data, n, buf, len);
}

int tsp_set_policy(ASN1_OBJECT** slot, int func, const char* text, int len, int fail_reason) {
  if (slot == nullptr || text == nullptr) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ASN1_OBJECT* obj = tsp_txt2obj(text, len);
  if (obj == nullptr) {
    TSP_ERR(func, fail_reason);
    return 0;
  }
  replace(slot, obj, &ASN1_OBJECT_free);
  return 1;
}

// The length must be given and positive, since DER bytes have no terminator that could mark their
// end as with the policy text.
int tsp_set_imprint(MESSAGE_IMPRINT** slot, int func, const unsigned char* der, int len) {
  if (slot == nullptr || der == nullptr || len <= 0) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  MESSAGE_IMPRINT* mi = MESSAGE_IMPRINT_decode(der, len);
  if (mi == nullptr) {
    TSP_ERR(func, TSP_R_PASSED_UP);
    return 0;
  }
  // This drops one reference, so other holders of the old imprint keep it.
  replace(slot, mi, &MESSAGE_IMPRINT_free);
  return 1;
}

// Null bytes are accepted together with length 0, which stores the value 0.
int tsp_set_unsigned(::ASN1_INTEGER** slot, int func, const unsigned char* bytes, int len) {
  if (slot == nullptr || len < 0 || (bytes == nullptr && len > 0)) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ASN1_INTEGER* n = tsp_integer_from_unsigned(bytes, len);
  if (n == nullptr) {
    TSP_ERR(func, TSP_R_BN_LIB);
    return 0;
  }
  replace(slot, n, &::ASN1_INTEGER_free);
  return 1;
}

::ASN1_INTEGER* tsp_integer_from_content(const unsigned char* c, int n) {
  // The header built below has at most two length octets, hence the limit of 0xFFFF.
  if (n < 0 || n > 0xFFFF || (n > 0 && c == nullptr)) return nullptr;
  std::vector<unsigned char> der;
  der.push_back(V_ASN1_INTEGER);
  // Builds the shortest DER length: 5 bytes give 02 05, 200 bytes give 02 81 C8 and 300 bytes give
  // 02 82 01 2C.
  if (n < 0x80) {
    der.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    der.insert(der.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    der.insert(der.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  der.insert(der.end(), c, c + n);
  // An INTEGER needs at least one content octet, so empty content is taken as zero and never
  // reaches the decoder.
  if (n == 0) return p7der::integer_zero();
  const unsigned char* q = der.data();
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = d2i_ASN1_INTEGER_as_read(nullptr, &q, static_cast<long>(der.size()));
  ::ERR_pop_to_mark();
  return r;
}

// Encodes the whole INTEGER and strips the header: 500 encodes as 02 02 01 F4, so out receives 01
// F4 and 2 is returned.
int tsp_integer_content(const ::ASN1_INTEGER* a, unsigned char* out) {
  if (a == nullptr) return -1;
  const int n = p7der::i2d_integer(a, nullptr);
  if (n <= 0) return -1;
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  if (p7der::i2d_integer(a, &w) != n) return -1;
  Asn1Header h;
  if (!asn1_read_header(der.data(), n, &h)) return -1;
  // With out null the length is still returned, which lets a caller size its buffer with a first
  // call.
  if (out != nullptr) std::memcpy(out, der.data() + h.hlen, static_cast<size_t>(h.length));
  return static_cast<int>(h.length);
}

::ASN1_INTEGER* tsp_integer_from_unsigned(const unsigned char* b, int n) {
  // The bytes are read as a magnitude, so a single FF gives 255 and gets a leading zero octet in
  // DER; tsp_integer_from_content takes the same byte as -1.
  if (n < 0 || (n > 0 && b == nullptr)) return nullptr;
  ::ERR_set_mark();
  ::BIGNUM* bn = ::BN_bin2bn(b, n, nullptr);
  ::ASN1_INTEGER* r = bn != nullptr ? ::BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  ::BN_free(bn);
  ::ERR_pop_to_mark();
  return r;
}

int tsp_oid_text(const ASN1_OBJECT* a, char* text256) {
  if (a == nullptr) return -1;
  // The last argument asks for dotted digits even when the object has a name.
  const int n = OBJ_obj2txt(text256, 256, a, 1);
  // The result is the full text length without the NUL, so 255 still fits the buffer and 256 or
  // more means the text was cut.
  if (n <= 0 || n >= 256) return -1;
  return n;
}

ASN1_OBJECT* tsp_txt2obj(const char* text, int len) {
  if (text == nullptr) return nullptr;
  const size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  // Text given with a length need not end in a NUL, but OBJ_txt2obj takes a C string, so a
  // terminated copy is made.
  std::string copy(text, n);
  return OBJ_txt2obj(copy.c_str(), 0);
}

// Each added reference needs its own MESSAGE_IMPRINT_free. Both change the count under the same
// lock.
void MESSAGE_IMPRINT_up_ref(MESSAGE_IMPRINT* mi) {
  if (mi != nullptr) CRYPTO_add_lock(&mi->references, 1, CRYPTO_LOCK_TSP, __FILE__, __LINE__);
}
// The counterpart is TST_INFO_free, which releases the members only when the count reaches zero.
void TST_INFO_up_ref(TST_INFO* tst) {
  if (tst != nullptr) CRYPTO_add_lock(&tst->references, 1, CRYPTO_LOCK_TSP, __FILE__, __LINE__);
}

// ---- MessageImprint ----

MESSAGE_IMPRINT* MESSAGE_IMPRINT_new() {
  auto* mi = new_record<MESSAGE_IMPRINT>(TSP_F_MESSAGE_IMPRINT_NEW);
  // The creator holds the first reference. After one MESSAGE_IMPRINT_up_ref the count is 2, and
  // the imprint survives the first free.
  if (mi != nullptr) mi->references = 1;
  return mi;
}

void MESSAGE_IMPRINT_free(MESSAGE_IMPRINT* mi) {
  if (mi == nullptr) return;
  // CRYPTO_add_lock returns the new count, so only the call that drops the last reference goes on
  // to release the members.
  if (CRYPTO_add_lock(&mi->references, -1, CRYPTO_LOCK_TSP, __FILE__, __LINE__) > 0) return;
  X509_ALGOR_free(mi->hash_algorithm);
  vorna::ASN1_STRING_free(mi->hashed_message);
  // The digest pointer stays null until MESSAGE_IMPRINT_init, and a context that was never started
  // is not cleaned up.
  if (mi->md_ctx.digest != nullptr) EVP_MD_CTX_cleanup(&mi->md_ctx);
  std::free(mi);
}

int i2d_MESSAGE_IMPRINT(const MESSAGE_IMPRINT* mi, unsigned char** pp) {
  // Both members are mandatory in the structure, so an imprint not yet filled cannot be encoded.
  if (mi == nullptr || mi->hash_algorithm == nullptr || mi->hashed_message == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_X509_ALGOR(mi->hash_algorithm, p);
    s += p7der::i2d_octets(mi->hashed_message, p);
    return s.v;
  });
}

// Only the algorithm and the hash come from the input; md_ctx is not touched, so decoding does not
// start a running digest.
MESSAGE_IMPRINT* d2i_MESSAGE_IMPRINT(MESSAGE_IMPRINT** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_MESSAGE_IMPRINT, a, pp, length, &MESSAGE_IMPRINT_new, &MESSAGE_IMPRINT_free,
                [](D2iFrame& f, MESSAGE_IMPRINT* r) {
                  return f.member(&vorna::d2i_X509_ALGOR, &r->hash_algorithm) &&
                         f.member(&p7der::d2i_octets_u, &r->hashed_message);
                });
}

// ---- TimeStampReq ----

TIME_STAMP_REQ* TIME_STAMP_REQ_new() {
  auto* r = new_record<TIME_STAMP_REQ>(TSP_F_TIME_STAMP_REQ_NEW);
  // The record owns nothing else at this point, so a plain free of the memory is enough.
  if (r != nullptr && (r->version = integer_one()) == nullptr) {
    std::free(r);
    VORNA_ERR(ERR_LIB_ASN1, TSP_F_TIME_STAMP_REQ_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return r;
}

void TIME_STAMP_REQ_free(TIME_STAMP_REQ* r) {
  if (r == nullptr) return;
  ::ASN1_INTEGER_free(r->version);
  // The imprint is reference counted and may outlive the request.
  MESSAGE_IMPRINT_free(r->message_imprint);
  ASN1_OBJECT_free(r->policy);
  ::ASN1_INTEGER_free(r->nonce);
  X509_EXTENSIONS_free(r->extensions);
  std::free(r);
}

int i2d_TIME_STAMP_REQ(const TIME_STAMP_REQ* r, unsigned char** pp) {
  if (r == nullptr || r->message_imprint == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(r->version, p);
    s += i2d_MESSAGE_IMPRINT(r->message_imprint, p);
    // Optional members are left out when absent. The order must stay that of d2i_TIME_STAMP_REQ,
    // which looks for each tag once and in this sequence.
    if (r->policy != nullptr) s += i2d_ASN1_OBJECT(r->policy, p);
    if (r->nonce != nullptr) s += p7der::i2d_integer(r->nonce, p);
    // FALSE is the default of this field, and DER leaves default values out, so only TRUE is
    // written.
    if (r->cert_req) s += i2d_ASN1_BOOLEAN(1, p);
    // An empty list is treated as absent and leaves no empty wrapper behind.
    if (stack_num(r->extensions) > 0) s += i2d_ext_list(r->extensions, 0, p);
    return s.v;
  });
}

TIME_STAMP_REQ* d2i_TIME_STAMP_REQ(TIME_STAMP_REQ** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_TIME_STAMP_REQ, a, pp, length, &TIME_STAMP_REQ_new, &TIME_STAMP_REQ_free,
                [](D2iFrame& f, TIME_STAMP_REQ* r) {
                  if (!f.member(&p7der::d2i_integer, &r->version)) return false;
                  // The type is tested too because a negative number carries V_ASN1_NEG_INTEGER; a
                  // version of -1 is refused whatever integer_value makes of it.
                  if (p7der::integer_value(r->version) != 1 || r->version->type != V_ASN1_INTEGER)
                    return f.fail(ERR_R_INVALID_PARAMETER);
                  // A record passed in for reuse may hold an imprint that others also reference.
                  // Dropping it and clearing the slot makes the decoder build a new one instead of
                  // overwriting the shared one.
                  MESSAGE_IMPRINT_free(r->message_imprint);
                  r->message_imprint = nullptr;
                  if (!f.member(&vorna::d2i_MESSAGE_IMPRINT, &r->message_imprint)) return false;
                  // Each optional member is recognised by its tag alone and tested once. With the
                  // nonce ahead of the policy, the nonce is read and the policy is left unread
                  // here.
                  if (next_universal(f, V_ASN1_OBJECT) && !f.member(&d2i_object, &r->policy)) return false;
                  if (next_universal(f, V_ASN1_INTEGER) && !f.member(&p7der::d2i_integer, &r->nonce)) return false;
                  if (next_universal(f, V_ASN1_BOOLEAN)) {
                    int b = 0;
                    // The flag is a plain int and not an allocated member, so it is decoded by
                    // hand from a copy of the position; the frame moves only after success.
                    const unsigned char* q = f.pos();
                    if (d2i_bool_slot(&b, &q, f.left()) == nullptr) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
                    if (!f.advance(q)) return false;
                    // Any nonzero octet becomes 255, which keeps the field to the two values 0 and
                    // 255.
                    r->cert_req = b ? 255 : 0;
                  }
                  if (next_byte(f, 0xA0) && !f.member(&d2i_ext0, &r->extensions)) return false;
                  return true;
                });
}

// ---- Accuracy ----

ACCURACY* ACCURACY_new() { return new_record<ACCURACY>(TSP_F_ACCURACY_NEW); }

void ACCURACY_free(ACCURACY* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->seconds);
  ::ASN1_INTEGER_free(a->millis);
  ::ASN1_INTEGER_free(a->micros);
  std::free(a);
}

int i2d_ACCURACY(const ACCURACY* a, unsigned char** pp) {
  // All three members are optional, so a record with none of them set is still encoded; only a
  // null pointer is refused up front.
  if (a == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    if (a->seconds != nullptr) s += p7der::i2d_integer(a->seconds, p);
    // The context tag replaces the INTEGER tag, so 500 milliseconds become 80 02 01 F4.
    if (a->millis != nullptr) s += i2d_implicit_integer(a->millis, 0, p);
    if (a->micros != nullptr) s += i2d_implicit_integer(a->micros, 1, p);
    return s.v;
  });
}

ACCURACY* d2i_ACCURACY(ACCURACY** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_ACCURACY, a, pp, length, &ACCURACY_new, &ACCURACY_free, [](D2iFrame& f, ACCURACY* r) {
    if (next_universal(f, V_ASN1_INTEGER) && !f.member(&p7der::d2i_integer, &r->seconds)) return false;
    // Shared by milliseconds and microseconds, which differ only in tag number, decoder and slot.
    // An absent member counts as success and leaves the slot as it was.
    auto sub_ms = [&](int num, ::ASN1_INTEGER* (*d2i)(::ASN1_INTEGER**, const unsigned char**, long),
                      ::ASN1_INTEGER** slot) {
      if (!(f.more() && f.next_is(num, V_ASN1_CONTEXT_SPECIFIC))) return true;
      if (!f.member(d2i, slot)) return false;
      const bool neg = (*slot)->type == V_ASN1_NEG_INTEGER;
      // The limit for non-negative values is 999, which is 03 E7 and fits two octets. Longer
      // numbers are refused by length before being converted; 1000, or 03 E8, passes the length
      // test and fails the value test.
      if (!neg && ((*slot)->length > 2 || p7der::integer_value(*slot) > 999)) return f.fail(ERR_R_INVALID_PARAMETER);
      return true;
    };
    // Milliseconds are looked for first, so a [0] that follows a [1] is not read here.
    return sub_ms(0, &d2i_millis, &r->millis) && sub_ms(1, &d2i_micros, &r->micros);
  });
}

// ---- TSTInfo ----

TST_INFO* TST_INFO_new() {
  auto* t = new_record<TST_INFO>(TSP_F_TST_INFO_NEW);
  if (t == nullptr) return nullptr;
  // As with the imprint, this first reference belongs to the caller.
  t->references = 1;
  if ((t->version = integer_one()) == nullptr) {
    std::free(t);
    VORNA_ERR(ERR_LIB_ASN1, TSP_F_TST_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return t;
}

void TST_INFO_free(TST_INFO* t) {
  if (t == nullptr) return;
  // Members are released only with the last reference; earlier calls just lower the count.
  if (CRYPTO_add_lock(&t->references, -1, CRYPTO_LOCK_TSP, __FILE__, __LINE__) > 0) return;
  ::ASN1_INTEGER_free(t->version);
  ASN1_OBJECT_free(t->policy);
  MESSAGE_IMPRINT_free(t->message_imprint);
  ::ASN1_INTEGER_free(t->serial_number);
  ::ASN1_STRING_free(t->gen_time);
  ACCURACY_free(t->accuracy);
  ::ASN1_INTEGER_free(t->nonce);
  GENERAL_NAME_free(t->tsa);
  X509_EXTENSIONS_free(t->extensions);
  std::free(t);
}

int i2d_TST_INFO(const TST_INFO* t, unsigned char** pp) {
  // The version is not tested here because the constructor sets it; the other mandatory members
  // start out null and must have been filled.
  if (t == nullptr || t->policy == nullptr || t->message_imprint == nullptr || t->serial_number == nullptr ||
      t->gen_time == nullptr)
    return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(t->version, p);
    s += i2d_ASN1_OBJECT(t->policy, p);
    s += i2d_MESSAGE_IMPRINT(t->message_imprint, p);
    s += p7der::i2d_integer(t->serial_number, p);
    s += vorna::i2d_ASN1_GENERALIZEDTIME(t->gen_time, p);
    if (t->accuracy != nullptr) s += i2d_ACCURACY(t->accuracy, p);
    // Written only when true, for the same reason as cert_req in the request.
    if (t->ordering) s += i2d_ASN1_BOOLEAN(1, p);
    if (t->nonce != nullptr) s += p7der::i2d_integer(t->nonce, p);
    // GeneralName is a CHOICE whose own tag tells which form it holds, so it cannot be retagged
    // implicitly; [0] is an outer wrapper around the complete name.
    if (t->tsa != nullptr)
      s += p7der::constructed(
          p, [&](unsigned char** q) { return i2d_GENERAL_NAME(t->tsa, q); }, 0, V_ASN1_CONTEXT_SPECIFIC);
    // The list uses [1] here because [0] is taken by the name above.
    if (stack_num(t->extensions) > 0) s += i2d_ext_list(t->extensions, 1, p);
    return s.v;
  });
}

TST_INFO* d2i_TST_INFO(TST_INFO** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_TST_INFO, a, pp, length, &TST_INFO_new, &TST_INFO_free, [](D2iFrame& f, TST_INFO* t) {
    // Cleared for the same reason as in d2i_TIME_STAMP_REQ: an imprint shared with other holders
    // must not be overwritten.
    MESSAGE_IMPRINT_free(t->message_imprint);
    t->message_imprint = nullptr;
    // The mandatory members are read in this order, and the chain stops at the first one that
    // fails.
    if (!(f.member(&p7der::d2i_integer, &t->version) && f.member(&d2i_object, &t->policy) &&
          f.member(&vorna::d2i_MESSAGE_IMPRINT, &t->message_imprint) &&
          f.member(&p7der::d2i_integer, &t->serial_number) && f.member(&d2i_gentime, &t->gen_time)))
      return false;
    // From here on every member is optional. Their tags all differ (SEQUENCE, BOOLEAN, INTEGER,
    // A0, A1), so a look at the next tag is enough to tell which one follows.
    if (next_universal(f, V_ASN1_SEQUENCE) && !f.member(&vorna::d2i_ACCURACY, &t->accuracy)) return false;
    if (next_universal(f, V_ASN1_BOOLEAN)) {
      int b = 0;
      const unsigned char* q = f.pos();
      if (d2i_bool_slot(&b, &q, f.left()) == nullptr) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
      if (!f.advance(q)) return false;
      t->ordering = b ? 255 : 0;
    }
    if (next_universal(f, V_ASN1_INTEGER) && !f.member(&p7der::d2i_integer, &t->nonce)) return false;
    // explicit_member takes off the [0] wrapper and passes the complete GeneralName inside to its
    // decoder.
    if (next_byte(f, 0xA0) && !f.explicit_member(0, &vorna::d2i_GENERAL_NAME, &t->tsa)) return false;
    if (next_byte(f, 0xA1) && !f.member(&d2i_ext1, &t->extensions)) return false;
    return true;
  });
}

// ---- PKIStatusInfo ----

PKI_STATUS_INFO* PKI_STATUS_INFO_new() {
  auto* s = new_record<PKI_STATUS_INFO>(TSP_F_PKI_STATUS_INFO_NEW);
  // Zero is TSP_STATUS_GRANTED, so a new record reads as granted until a status is set.
  if (s != nullptr && (s->status = p7der::integer_zero()) == nullptr) {
    std::free(s);
    VORNA_ERR(ERR_LIB_ASN1, TSP_F_PKI_STATUS_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return s;
}

void PKI_STATUS_INFO_free(PKI_STATUS_INFO* s) {
  if (s == nullptr) return;
  ::ASN1_INTEGER_free(s->status);
  // Frees the strings together with the stack that holds them.
  stack_pop_free(s->status_strings, &vorna::ASN1_STRING_free);
  vorna::ASN1_STRING_free(s->fail_info);
  std::free(s);
}

int i2d_PKI_STATUS_INFO(const PKI_STATUS_INFO* s, unsigned char** pp) {
  if (s == nullptr || s->status == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum sum;
    sum += p7der::i2d_integer(s->status, p);
    // The test is for null and not for emptiness, so unlike an extension list an empty stack is
    // still passed to the encoder.
    if (s->status_strings != nullptr) sum += i2d_ASN1_SET(s->status_strings, p, &i2d_utf8, V_ASN1_SEQUENCE);
    if (s->fail_info != nullptr) sum += i2d_ASN1_bytes(s->fail_info, p, V_ASN1_BIT_STRING, 0);
    return sum.v;
  });
}

PKI_STATUS_INFO* d2i_PKI_STATUS_INFO(PKI_STATUS_INFO** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_PKI_STATUS_INFO, a, pp, length, &PKI_STATUS_INFO_new, &PKI_STATUS_INFO_free,
                [](D2iFrame& f, PKI_STATUS_INFO* s) {
                  if (!f.member(&p7der::d2i_integer, &s->status)) return false;
                  // 0x30 is the constructed SEQUENCE octet; a list with any other identifier octet
                  // is not picked up.
                  if (next_byte(f, 0x30) && !f.member(&d2i_utf8_list, &s->status_strings)) return false;
                  if (next_universal(f, V_ASN1_BIT_STRING) && !f.member(&d2i_bits, &s->fail_info)) return false;
                  return true;
                });
}

// ---- TimeStampResp ----

TIME_STAMP_RESP* TIME_STAMP_RESP_new() {
  auto* r = new_record<TIME_STAMP_RESP>(TSP_F_TIME_STAMP_RESP_NEW);
  // No error is added here because PKI_STATUS_INFO_new has already reported its own failure.
  if (r != nullptr && (r->status = PKI_STATUS_INFO_new()) == nullptr) {
    std::free(r);
    return nullptr;
  }
  return r;
}

void TIME_STAMP_TOKEN_free(TIME_STAMP_TOKEN* token);  // tsp_sign.cpp

void TIME_STAMP_RESP_free(TIME_STAMP_RESP* r) {
  if (r == nullptr) return;
  PKI_STATUS_INFO_free(r->status);
  vorna::ASN1_STRING_free(r->token);
  // The decoded token is a separate object beside the stored DER, so both are released.
  TIME_STAMP_TOKEN_free(r->decoded);
  std::free(r);
}

int i2d_TIME_STAMP_RESP(const TIME_STAMP_RESP* r, unsigned char** pp) {
  if (r == nullptr || r->status == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_PKI_STATUS_INFO(r->status, p);
    // The stored token is already a complete element with its header, so its bytes are copied
    // without adding a tag.
    if (r->token != nullptr) {
      const int n = r->token->length;
      // The body also runs with a null p, to measure. The length is added in both cases, so that
      // the measured and written sizes agree.
      if (p != nullptr) {
        std::memcpy(*p, r->token->data, static_cast<size_t>(n));
        *p += n;
      }
      s += n;
    }
    return s.v;
  });
}

namespace {

// The token read as a ContentInfo and kept as the DER the PKCS#7 writer gives.
::ASN1_STRING* d2i_token(::ASN1_STRING** a, const unsigned char** pp, long length) {
  // Reads through a local pointer, so the caller's position does not move when a later step fails.
  const unsigned char* q = *pp;
  PKCS7* p7 = d2i_PKCS7(nullptr, &q, length);
  if (p7 == nullptr) return nullptr;
  // The length is taken from the new encoding and can differ from the number of bytes read, which
  // is why the caller's pointer is later set from q and not moved by n.
  const int n = i2d_PKCS7(p7, nullptr);
  ::ASN1_STRING* s = n > 0 ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  // With null data the call only reserves n bytes and sets the length; the encoder then fills the
  // buffer directly.
  bool ok = s != nullptr && ::ASN1_STRING_set(s, nullptr, n) == 1;
  if (ok) {
    unsigned char* w = s->data;
    ok = i2d_PKCS7(p7, &w) == n;
  }
  // The parsed structure is needed no longer whether or not encoding worked, so it is freed before
  // the result is tested.
  PKCS7_free(p7);
  if (!ok) {
    ::ASN1_STRING_free(s);
    return nullptr;
  }
  // The old value is replaced only after everything has succeeded. The returned pointer is then
  // the one in the slot, and the slot owns it.
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = q;
  return s;
}

}  // namespace

// Reads the structure only: the decoded member is not filled, and whether the status agrees with
// the presence of a token is not checked. Both belong to TIME_STAMP_RESP_decode.
TIME_STAMP_RESP* d2i_TIME_STAMP_RESP(TIME_STAMP_RESP** a, const unsigned char** pp, long length) {
  return decode(TSP_F_D2I_TIME_STAMP_RESP, a, pp, length, &TIME_STAMP_RESP_new, &TIME_STAMP_RESP_free,
                [](D2iFrame& f, TIME_STAMP_RESP* r) {
                  if (!f.member(&vorna::d2i_PKI_STATUS_INFO, &r->status)) return false;
                  if (next_universal(f, V_ASN1_SEQUENCE) && !f.member(&d2i_token, &r->token)) return false;
                  return true;
                });
}

}  // namespace vorna
