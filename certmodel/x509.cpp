/*
 * Creates, frees, decodes and encodes X.509 certificates, their signed body and its validity
 * period. The decoders walk a SEQUENCE member by member through a D2iFrame, fill a given object in
 * place or a new one, free on failure only what they made, and call finish only after the whole
 * record was read. The encoders return the length when there is no output pointer; with one they
 * first write back to front into a stack block and fall back to a measure-then-write encoder. Both
 * ways have to give the same bytes, as callers size their buffer by the measured length.
 * Certificates are reference counted under CRYPTO_LOCK_X509.
 */
#include "certmodel/x509.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "certmodel/x509_name_text.hpp"
#include "core/a_time.hpp"
#include "core/der_back.hpp"
#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

// ---- INTEGER and BIT STRING members ----

::ASN1_INTEGER* d2i_ASN1_INTEGER_as_read(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  // A NULL pp is turned into a NULL start, so that both fail in the one test below.
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  if (start == nullptr || !asn1_read_header(start, length, &h) || h.indefinite) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.constructed || h.tag != V_ASN1_INTEGER || h.cls != V_ASN1_UNIVERSAL) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  // The second bound keeps the content length within an int for the cast below.
  if (h.length > length - h.hlen || h.length > INT_MAX / 2) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_ASN1_LENGTH_MISMATCH, start, start + h.hlen);
    return nullptr;
  }
  const unsigned char* c = start + h.hlen;
  const int n = static_cast<int>(h.length);
  ::ASN1_INTEGER* s = nullptr;
  ::ERR_set_mark();
  // Padding is a first octet that only repeats the sign of the next: 00 05 for 5, or FF 80 for
  // -128. 00 80 is not padded, because without the 00 it would read as negative.
  if (n >= 2 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
    // Padded: the magnitude keeps the full width, so libcrypto's encoder
    // gives the same content octets back.
    const bool neg = (c[0] & 0x80) != 0;
    s = ::ASN1_STRING_type_new(neg ? V_ASN1_NEG_INTEGER : V_ASN1_INTEGER);
    if (s != nullptr && ::ASN1_STRING_set(s, c, n) == 1) {
      if (neg) {
        // two's complement: invert, then add one from the right
        unsigned carry = 1;
        // FF 80 becomes 00 80: the last octet inverts to 7F and the added one makes it 80 with no
        // carry, then FF inverts to 00. In FF FF 00 the last octet overflows, and its carry turns
        // the middle one into 01, giving 00 01 00.
        for (int i = n - 1; i >= 0; --i) {
          const unsigned v = static_cast<unsigned char>(~c[i]) + carry;
          s->data[i] = static_cast<unsigned char>(v);
          carry = v >> 8;
        }
      }
    } else {
      ::ASN1_STRING_free(s);
      s = nullptr;
    }
  } else {
    const unsigned char* q = start;
    // Only this INTEGER's own octets are offered to libcrypto, not those of the members after it.
    s = ::d2i_ASN1_INTEGER(nullptr, &q, h.hlen + h.length);
  }
  ::ERR_pop_to_mark();
  // libcrypto's own error entries were dropped at the mark, so a failure shows just the entry
  // pushed here.
  if (s == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_DECODING_ERROR, start, c);
    return nullptr;
  }
  // The old value goes only once the new one is ready, so a failed read leaves *a and *pp as they
  // were.
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = c + n;
  return s;
}

namespace {

// Other INTEGERs follow libcrypto.
::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  // Reads the version. Unlike the reader above it has no path for padded content and leaves the
  // decision to libcrypto.
  const unsigned char* start = *pp;
  Asn1Header h;
  if (!asn1_read_header(start, length, &h) || h.constructed || h.tag != V_ASN1_INTEGER ||
      h.cls != V_ASN1_UNIVERSAL || h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  ::ERR_set_mark();
  const unsigned char* q = start;
  ::ASN1_INTEGER* s = ::d2i_ASN1_INTEGER(nullptr, &q, h.hlen + h.length);
  ::ERR_pop_to_mark();
  if (s == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_INTEGER, ASN1_R_DECODING_ERROR, start, start + h.hlen);
    return nullptr;
  }
  if (a != nullptr) {
    vorna::ASN1_STRING_free(*a);
    *a = s;
  }
  *pp = q;
  return s;
}

::ASN1_STRING* d2i_bit_string(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

::ASN1_STRING* d2i_uid1(::ASN1_STRING** a, const unsigned char** pp, long length) {
  // The unique identifiers are tagged IMPLICIT: the octets carry context tag 1 or 2 in place of
  // the BIT STRING tag, while the resulting string still has the BIT STRING type.
  return d2i_ASN1_bytes(a, pp, length, 1, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_BIT_STRING);
}

::ASN1_STRING* d2i_uid2(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, 2, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_BIT_STRING);
}

// Sums encoded lengths; false once one failed or the sum grows too large.
bool add_len(long* sum, int n) {
  // Also catches the -1 of a failed encoder, so callers can add results unchecked. Testing against
  // the limit minus n avoids overflow in the test itself, and stopping at INT_MAX / 2 leaves room
  // for the outer headers in an int.
  if (n < 0 || *sum > INT_MAX / 2 - n) return false;
  *sum += n;
  return true;
}

}  // namespace

// ---- X509_VAL ----

X509_VAL* X509_VAL_new() {
  // Both times start as NULL; d2i_X509_VAL fills them in.
  auto* v = static_cast<X509_VAL*>(std::calloc(1, sizeof(X509_VAL)));
  if (v == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_VAL_NEW, ERR_R_MALLOC_FAILURE);
  return v;
}

void X509_VAL_free(X509_VAL* v) {
  if (v == nullptr) return;
  vorna::ASN1_STRING_free(v->notBefore);
  vorna::ASN1_STRING_free(v->notAfter);
  std::free(v);
}

namespace {

// A UTCTime or GeneralizedTime is written as its text; anything else goes to
// the time encoder, which names the error.
int time_der(const ::ASN1_TIME* t, unsigned char** pp) {
  // The limit of a quarter of INT_MAX lets i2d_X509_VAL add two times and their headers within an
  // int.
  if (t == nullptr || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME) || t->length < 0 ||
      t->length > INT_MAX / 4)
    return vorna::i2d_ASN1_TIME(t, pp);
  const int total = der_header_size(t->length) + t->length;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, static_cast<unsigned char>(t->type), t->length);
  if (t->length > 0) std::memcpy(*pp, t->data, static_cast<size_t>(t->length));
  *pp += t->length;
  return total;
}

}  // namespace

// Two UTCTimes of 13 characters take 15 bytes each, so the content is 30 and the total 32. The
// times are measured first because the SEQUENCE header, which holds their length, is written ahead
// of them.
int i2d_X509_VAL(const X509_VAL* v, unsigned char** pp) {
  if (v == nullptr) return 0;
  const int a = time_der(v->notBefore, nullptr);
  const int b = time_der(v->notAfter, nullptr);
  if (a < 0 || b < 0) return -1;
  const int total = der_header_size(a + b) + a + b;
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, 0x30, a + b);
  time_der(v->notBefore, pp);
  time_der(v->notAfter, pp);
  return total;
}

// A reused object that fails at notAfter may already hold the new notBefore; only an object made
// here is freed.
X509_VAL* d2i_X509_VAL(X509_VAL** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_VAL, pp, length);
  X509_VAL* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_VAL_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&vorna::d2i_ASN1_TIME, &ret->notBefore) &&
                  f.member(&vorna::d2i_ASN1_TIME, &ret->notAfter) && f.close();
  if (!ok) {
    if (made) X509_VAL_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- X509_CINF ----

X509_CINF* X509_CINF_new() {
  // Zeroing lets X509_CINF_free take a half-built body. version, the unique identifiers and
  // extensions stay NULL, which the encoders treat as absent; the other members are mandatory and
  // get empty objects.
  auto* ci = static_cast<X509_CINF*>(std::calloc(1, sizeof(X509_CINF)));
  if (ci != nullptr) {
    ci->serialNumber = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
    ci->signature = X509_ALGOR_new();
    ci->issuer = X509_NAME_new();
    ci->validity = X509_VAL_new();
    ci->subject = X509_NAME_new();
    ci->key = X509_PUBKEY_new();
    if (ci->serialNumber != nullptr && ci->signature != nullptr && ci->issuer != nullptr &&
        ci->validity != nullptr && ci->subject != nullptr && ci->key != nullptr)
      return ci;
    X509_CINF_free(ci);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_CINF_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_CINF_free(X509_CINF* ci) {
  if (ci == nullptr) return;
  vorna::ASN1_STRING_free(ci->version);
  vorna::ASN1_STRING_free(ci->serialNumber);
  X509_ALGOR_free(ci->signature);
  X509_NAME_free(ci->issuer);
  X509_VAL_free(ci->validity);
  X509_NAME_free(ci->subject);
  X509_PUBKEY_free(ci->key);
  vorna::ASN1_STRING_free(ci->issuerUID);
  vorna::ASN1_STRING_free(ci->subjectUID);
  X509_EXTENSIONS_free(ci->extensions);
  std::free(ci);
}

namespace {

// Lengths of the body's parts, measured once for an encoding.
struct CinfLengths {
  // version and exts hold the length inside their explicit tag, whose header is added separately.
  // The other members count with their own headers, and 0 stands for an absent identifier.
  int version = 0;  // the INTEGER inside [0]
  int serial = 0, alg = 0, issuer = 0, validity = 0, subject = 0, key = 0, uid1 = 0, uid2 = 0;
  int exts = 0;     // the SEQUENCE OF inside [3]
  int content = 0;
};

// Has to include exactly the members that cinf_write emits, or the SEQUENCE length would not match
// its content.
bool cinf_lengths(X509_CINF* ci, CinfLengths* L) {
  long sum = 0;
  if (ci->version != nullptr) {
    L->version = der_integer(ci->version, nullptr);
    if (L->version < 0 || !add_len(&sum, der_header_size(L->version) + L->version)) return false;
  }
  L->serial = der_integer(ci->serialNumber, nullptr);
  L->alg = i2d_X509_ALGOR(ci->signature, nullptr);
  L->issuer = i2d_X509_NAME(ci->issuer, nullptr);
  L->validity = i2d_X509_VAL(ci->validity, nullptr);
  L->subject = i2d_X509_NAME(ci->subject, nullptr);
  L->key = i2d_X509_PUBKEY(ci->key, nullptr);
  L->uid1 = ci->issuerUID != nullptr ? der_bit_string(ci->issuerUID, nullptr, 0x81) : 0;
  L->uid2 = ci->subjectUID != nullptr ? der_bit_string(ci->subjectUID, nullptr, 0x82) : 0;
  for (int n : {L->serial, L->alg, L->issuer, L->validity, L->subject, L->key, L->uid1, L->uid2})
    if (!add_len(&sum, n)) return false;
  // An empty list is left out altogether, without an empty [3]. cinf_write and back_cinf follow
  // the same rule.
  if (stack_num(ci->extensions) > 0) {
    L->exts = i2d_X509_EXTENSIONS(ci->extensions, nullptr);
    if (L->exts < 0 || !add_len(&sum, der_header_size(L->exts) + L->exts)) return false;
  }
  L->content = static_cast<int>(sum);
  return true;
}

// Expects lengths from cinf_lengths for the same, unchanged body. The member order is that of the
// certificate format.
void cinf_write(X509_CINF* ci, const CinfLengths& L, unsigned char** pp) {
  der_put_header(pp, 0x30, L.content);
  if (ci->version != nullptr) {
    der_put_header(pp, 0xA0, L.version);
    der_integer(ci->version, pp);
  }
  der_integer(ci->serialNumber, pp);
  i2d_X509_ALGOR(ci->signature, pp);
  i2d_X509_NAME(ci->issuer, pp);
  i2d_X509_VAL(ci->validity, pp);
  i2d_X509_NAME(ci->subject, pp);
  i2d_X509_PUBKEY(ci->key, pp);
  if (ci->issuerUID != nullptr) der_bit_string(ci->issuerUID, pp, 0x81);
  if (ci->subjectUID != nullptr) der_bit_string(ci->subjectUID, pp, 0x82);
  if (L.exts > 0) {
    der_put_header(pp, 0xA3, L.exts);
    i2d_X509_EXTENSIONS_measured(ci->extensions, pp, L.exts);
  }
}

// ---- Single pass encoding ----
// The body and the certificate are written back to front into a scratch
// block on the stack, then copied out once. Whatever this path does not
// take (a NULL member, a time of another type, a record larger than the
// block) makes it fail, and the measuring encoder above runs instead.

constexpr long kScratch = 8192;

void back_time(DerBack& w, const ::ASN1_TIME* t) {
  if (t == nullptr || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME)) return w.fail();
  // Content goes before its header here and in the writers below, since the block fills from its
  // end towards its start.
  w.bytes(t->data, t->length);
  w.header(static_cast<unsigned char>(t->type), t->length);
}

void back_name(DerBack& w, X509_NAME* name) {
  if (name == nullptr) return w.fail();
  // The name's own encoding (rebuilt first when the name was changed).
  const int n = i2d_X509_NAME(name, nullptr);
  // The call above only measures and refreshes; the name's stored encoding is then copied as it
  // is.
  if (n < 0) return w.fail();
  w.bytes(reinterpret_cast<const unsigned char*>(name->bytes->data), n);
}

void back_extension(DerBack& w, const X509_EXTENSION* ex) {
  if (ex == nullptr || ex->value == nullptr) return w.fail();
  const unsigned char* m = w.mark();
  w.bytes(ex->value->data, ex->value->length);
  w.header(0x04, ex->value->length);
  static const unsigned char kCritical[3] = {0x01, 0x01, 0xFF};
  // critical defaults to FALSE, and DER leaves out a default value, so nothing is written when it
  // is unset.
  if (ex->critical) w.bytes(kCritical, 3);
  w.object(ex->object);
  w.wrap(0x30, m);
}

// Members are written last to first. A mark notes where the writer stands, and wrap puts a header
// in front of everything written since that mark, so no length has to be known beforehand.
void back_cinf(DerBack& w, X509_CINF* ci) {
  const unsigned char* m = w.mark();
  if (stack_num(ci->extensions) > 0) {
    const unsigned char* m3 = w.mark();
    // Counts down so that the extensions come out in list order, and stops once the writer has
    // failed.
    for (int i = stack_num(ci->extensions) - 1; i >= 0 && w.ok(); --i) back_extension(w, stack_value(ci->extensions, i));
    w.wrap(0x30, m3);
    // The same mark serves twice: the SEQUENCE OF is wrapped first, then [3] goes around it and
    // its header.
    w.wrap(0xA3, m3);
  }
  if (ci->subjectUID != nullptr)
    w.bit_string(ci->subjectUID, 0x82);
  if (ci->issuerUID != nullptr)
    w.bit_string(ci->issuerUID, 0x81);
  const X509_PUBKEY* key = ci->key;
  // Failing the writer here does not fail the encoding; it hands the body to the measuring
  // encoder, which reports its own result.
  if (key == nullptr) {
    w.fail();
  } else {
    const unsigned char* mk = w.mark();
    w.bit_string(key->public_key);
    w.algor(key->algor);
    w.wrap(0x30, mk);
  }
  back_name(w, ci->subject);
  const X509_VAL* v = ci->validity;
  if (v == nullptr) {
    w.fail();
  } else {
    const unsigned char* mv = w.mark();
    back_time(w, v->notAfter);
    back_time(w, v->notBefore);
    w.wrap(0x30, mv);
  }
  back_name(w, ci->issuer);
  w.algor(ci->signature);
  w.integer(ci->serialNumber);
  if (ci->version != nullptr) {
    const unsigned char* m0 = w.mark();
    w.integer(ci->version);
    w.wrap(0xA0, m0);
  }
  w.wrap(0x30, m);
}

// Copies what the writer holds to *pp; its length, or -1 when it failed.
int back_out(const DerBack& w, unsigned char** pp) {
  // A failed writer leaves *pp untouched, so the fallback starts at the caller's original
  // position.
  if (!w.ok()) return -1;
  const long n = w.size();
  std::memcpy(*pp, w.data(), static_cast<size_t>(n));
  *pp += n;
  return static_cast<int>(n);
}

}  // namespace

int i2d_X509_CINF(X509_CINF* ci, unsigned char** pp) {
  if (ci == nullptr) return 0;
  // The scratch path is tried only when there is output to write; a call for the length alone goes
  // straight to measuring.
  if (pp != nullptr && *pp != nullptr) {
    unsigned char scratch[kScratch];
    DerBack w(scratch, scratch + kScratch);
    back_cinf(w, ci);
    const int n = back_out(w, pp);
    if (n >= 0) return n;
  }
  CinfLengths L;
  if (!cinf_lengths(ci, &L)) return -1;
  const int total = der_header_size(L.content) + L.content;
  if (pp == nullptr || *pp == nullptr) return total;
  cinf_write(ci, L, pp);
  return total;
}

namespace {

// An issuer or subject: an ASN.1 NULL leaves the name as it is.
bool name_member(D2iFrame& f, X509_NAME** name) {
  // On a new object the name left in place is the empty one from X509_CINF_new.
  if (f.more() && f.pos()[0] == 0x05) {
    const unsigned char* q = f.pos();
    if (d2i_ASN1_NULL(&q, f.left()) != 1) return f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return f.advance(q);
  }
  return f.member(&d2i_X509_NAME, name);
}

// A unique identifier [tag] IMPLICIT BIT STRING, when it comes next.
bool uid_member(D2iFrame& f, int tag, ::ASN1_STRING* (*d2i)(::ASN1_STRING**, const unsigned char**, long),
                ::ASN1_STRING** slot) {
  LockGuard outer(CRYPTO_LOCK_ASN1, __FILE__, __LINE__);
  // Masking 0x20 ignores the constructed bit, so for tag 1 both 0x81 and 0xA1 match. An absent
  // identifier is a success and leaves the slot as it is.
  if (!f.more() || (f.pos()[0] & ~0x20) != (0x80 | tag)) return true;
  LockGuard inner(CRYPTO_LOCK_ASN1, __FILE__, __LINE__);
  return f.member(d2i, slot);
}

// Whether the first content octet of the version INTEGER is not zero (the
// record holds libcrypto's magnitude, so a positive value whose top bit is
// set was written with a leading zero).
bool version_above_1(const ::ASN1_INTEGER* v) {
  if (v == nullptr || v->length <= 0) return false;
  if (v->type == V_ASN1_NEG_INTEGER) return true;
  // The encoded version counts from zero, so version 2 is stored as 1 and gives true. A value of
  // 128 was written as 00 80: its first octet is zero, and the test on the top bit gives false.
  return v->data[0] != 0 && (v->data[0] & 0x80) == 0;
}

}  // namespace

X509_CINF* d2i_X509_CINF(X509_CINF** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_CINF, pp, length);
  X509_CINF* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_CINF_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open();
  if (ok) {
    if (f.more() && f.pos()[0] == 0xA0) {
      ok = f.explicit_member(0, &d2i_integer, &ret->version);
    } else {
      // Without [0] the version is the default, so one left from an earlier read into the same
      // object has to go.
      vorna::ASN1_STRING_free(ret->version);
      ret->version = nullptr;
    }
  }
  // The serial number keeps any padding it was read with. The body is encoded anew from its
  // members, and a signature over it holds only if the same octets come back.
  ok = ok && f.member(&d2i_ASN1_INTEGER_as_read, &ret->serialNumber) &&
       f.member(&d2i_X509_ALGOR, &ret->signature) && name_member(f, &ret->issuer) &&
       f.member(&d2i_X509_VAL, &ret->validity) && name_member(f, &ret->subject) &&
       f.member(&d2i_X509_PUBKEY, &ret->key);
  if (ok && version_above_1(ret->version)) {
    // Cleared before reading because uid_member does not touch the slot of an absent identifier,
    // and an old one would survive in a reused object.
    vorna::ASN1_STRING_free(ret->issuerUID);
    vorna::ASN1_STRING_free(ret->subjectUID);
    ret->issuerUID = nullptr;
    ret->subjectUID = nullptr;
    ok = uid_member(f, 1, &d2i_uid1, &ret->issuerUID) && uid_member(f, 2, &d2i_uid2, &ret->subjectUID);
  }
  // Emptying the list first keeps a reused object from holding on to extensions of an earlier read
  // when the new body has no [3].
  if (ok) {
    // The extensions are read whatever the version.
    X509_EXTENSIONS* sk = ret->extensions;
    while (stack_num(sk) > 0) X509_EXTENSION_free(stack_delete(sk, stack_num(sk) - 1));
    if (f.more() && f.pos()[0] == 0xA3) ok = f.explicit_member(3, &d2i_X509_EXTENSIONS, &ret->extensions);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) X509_CINF_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- X509 ----

X509* X509_new() {
  auto* x = static_cast<X509*>(std::calloc(1, sizeof(X509)));
  if (x != nullptr) {
    // Has to be set before the first possible X509_free: on the failure path below the count goes
    // from 1 to 0, and the half-built object is really freed.
    x->references = 1;
    x->cert_info = X509_CINF_new();
    x->sig_alg = X509_ALGOR_new();
    x->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (x->cert_info != nullptr && x->sig_alg != nullptr && x->signature != nullptr) return x;
    X509_free(x);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_free(X509* x) {
  if (x == nullptr) return;
  // CRYPTO_add returns the new count. While it is above zero other holders remain, and nothing may
  // be released.
  if (CRYPTO_add(&x->references, -1, CRYPTO_LOCK_X509) > 0) return;
  X509_CINF_free(x->cert_info);
  X509_ALGOR_free(x->sig_alg);
  vorna::ASN1_STRING_free(x->signature);
  EVP_PKEY_free(x->pkey);
  std::free(x->name);
  std::free(x->sha1);
  std::free(x);
}

int i2d_X509(X509* x, unsigned char** pp) {
  if (x == nullptr) return 0;
  if (x->cert_info == nullptr) return -1;
  if (pp != nullptr && *pp != nullptr) {
    unsigned char scratch[kScratch];
    DerBack w(scratch, scratch + kScratch);
    // The signature comes last in the certificate and is therefore written first, then its
    // algorithm, then the body.
    const unsigned char* m = w.mark();
    w.bit_string(x->signature);
    w.algor(x->sig_alg);
    back_cinf(w, x->cert_info);
    w.wrap(0x30, m);
    const int n = back_out(w, pp);
    if (n >= 0) return n;
  }
  CinfLengths L;
  if (!cinf_lengths(x->cert_info, &L)) return -1;
  // Starts from the body with its own header; add_len then refuses a failed or too large algorithm
  // or signature.
  long sum = der_header_size(L.content) + L.content;
  if (!add_len(&sum, i2d_X509_ALGOR(x->sig_alg, nullptr)) || !add_len(&sum, der_bit_string(x->signature, nullptr)))
    return -1;
  const int total = der_header_size(sum) + static_cast<int>(sum);
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, 0x30, sum);
  cinf_write(x->cert_info, L, pp);
  i2d_X509_ALGOR(x->sig_alg, pp);
  der_bit_string(x->signature, pp);
  return total;
}

X509* d2i_X509(X509** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509, pp, length);
  X509* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const bool ok = f.open() && f.member(&d2i_X509_CINF, &ret->cert_info) && f.member(&d2i_X509_ALGOR, &ret->sig_alg) &&
                  f.member(&d2i_bit_string, &ret->signature) && f.close();
  if (!ok) {
    if (made) X509_free(ret);
    return nullptr;
  }
  // The one-line subject text is derived data, so it is rebuilt after each successful read. Given
  // no buffer, X509_NAME_oneline allocates the text, which X509_free releases.
  std::free(ret->name);
  ret->name = X509_NAME_oneline(ret->cert_info->subject, nullptr, 0);
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// The table is static and shared by all callers, so the pointer stays valid and must not be freed.
const X509_ASN1_METHOD* X509_asn1_meth() {
  static const X509_ASN1_METHOD meth = {&i2d_X509, &d2i_X509, &X509_new, &X509_free};
  return &meth;
}

}  // namespace vorna
