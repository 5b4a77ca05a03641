/*
 * Reads and writes certificate revocation lists as DER, with paired d2i and i2d functions for the
 * outer record, the list body and the revoked entry. Decoding goes inward through D2iFrame, from
 * d2i_X509_CRL to the body and then its entries, and on failure frees only records it made itself.
 * Encoding measures the members first and then writes them in the same order, so both passes must
 * make the same choices. The body is encoded anew from its fields each time; sequence and
 * serial_as_read carry the reading order and the non-minimal serial octets from decoder to
 * encoder.
 */
#include "certmodel/x509_crl.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/a_time.hpp"
#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

using Cmp = int (*)(const void*, const void*);

// The stack works on untyped elements, so the typed comparison is cast to the pointer type that
// OPENSSL_sk_set_cmp_func takes.
Cmp serial_cmp() { return reinterpret_cast<Cmp>(&X509_REVOKED_cmp); }
Cmp seq_cmp() { return reinterpret_cast<Cmp>(&X509_REVOKED_seq_cmp); }

// Content octets not in minimal form: a leading 00 before a clear top bit or
// FF before a set one.
bool padded(const unsigned char* c, long n) {
  // The length test comes first: a lone 00 or FF is already minimal, and c[1] must not be read for
  // it.
  return n > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0));
}

// Stores the value of INTEGER content octets into dst in libcrypto's form
// (magnitude, type V_ASN1_NEG_INTEGER when negative). The caller holds a
// libcrypto error mark.
bool set_integer(::ASN1_STRING* dst, const unsigned char* c, long n) {
  // Strips one octet per round while the value stays the same: 00 00 05 ends as 05, and FF FF 80
  // ends as 80 (-128).
  while (padded(c, n)) {
    ++c;
    --n;
  }
  // Empty content has no value and is refused before c[0] is read; the upper bound keeps the casts
  // to int below in range.
  if (n < 1 || n > INT_MAX - 16) return false;
  if ((c[0] & 0x80) == 0) {
    // Only a sign octet can be left here: 00 80 becomes the magnitude 80 (128), while zero keeps
    // its single 00.
    while (n > 1 && c[0] == 0) {
      ++c;
      --n;
    }
    dst->type = V_ASN1_INTEGER;
    return ::ASN1_STRING_set(dst, c, static_cast<int>(n)) != 0;
  }
  // Two's complement: invert, add one, then drop leading zeros.
  std::vector<unsigned char> m(c, c + n);
  for (auto& b : m) b = static_cast<unsigned char>(~b);
  // The condition does the work: the carry moves left only while an octet wraps to 00. FF 00
  // inverts to 00 FF and becomes 01 00, so the value is -256.
  for (long i = n - 1; i >= 0 && ++m[static_cast<size_t>(i)] == 0; --i) {
  }
  // Keeps at least one octet. FF 7F has become 00 81 by now and is stored as 81 with the negative
  // type, which is -129.
  size_t z = 0;
  while (z + 1 < m.size() && m[z] == 0) ++z;
  dst->type = V_ASN1_NEG_INTEGER;
  return ::ASN1_STRING_set(dst, m.data() + z, static_cast<int>(m.size() - z)) != 0;
}

// A revoked entry's serial: kept as read when its octets are not minimal.
bool d2i_serial(X509_REVOKED* r, const unsigned char** pp, long length) {
  Asn1Header h;
  const unsigned char* p = *pp;
  // Accepts only a primitive universal INTEGER with at least one content octet that fits in the
  // remaining input; set_integer and padded rely on that length.
  if (!asn1_read_header(p, length, &h) || h.constructed || h.cls != V_ASN1_UNIVERSAL || h.tag != V_ASN1_INTEGER ||
      h.length < 1 || h.length > length - h.hlen)
    return false;
  const unsigned char* c = p + h.hlen;
  // An existing string is filled in place, which is how the embedded serial of a RevokedBlock gets
  // its value.
  if (r->serialNumber == nullptr && (r->serialNumber = ::ASN1_STRING_type_new(V_ASN1_INTEGER)) == nullptr)
    return false;
  if (!set_integer(r->serialNumber, c, h.length)) return false;
  // A reused record may still hold the octets of an earlier serial, so they go before the new ones
  // are judged.
  vorna::ASN1_STRING_free(r->serial_as_read);
  r->serial_as_read = nullptr;
  // For 02 02 00 05 the serial becomes 5 and serial_as_read keeps 00 05; for 02 01 05 nothing
  // extra is stored.
  if (padded(c, h.length)) {
    r->serial_as_read = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (r->serial_as_read == nullptr || !::ASN1_STRING_set(r->serial_as_read, c, static_cast<int>(h.length)))
      return false;
  }
  *pp = c + h.length;
  return true;
}

int i2d_serial(const X509_REVOKED* r, unsigned char** pp) {
  // Converts the kept octets again and compares them with the present serial. If a caller has
  // changed serialNumber since reading, the values differ and the new serial is written in minimal
  // form instead.
  if (r->serial_as_read != nullptr) {
    ::ERR_set_mark();
    ::ASN1_STRING* v = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
    const bool same = v != nullptr && set_integer(v, r->serial_as_read->data, r->serial_as_read->length) &&
                      ::ASN1_INTEGER_cmp(v, r->serialNumber) == 0;
    ::ASN1_STRING_free(v);
    ::ERR_pop_to_mark();
    if (same) return i2d_ASN1_bytes(r->serial_as_read, pp, V_ASN1_INTEGER, V_ASN1_UNIVERSAL);
  }
  return x509_i2d_integer(r->serialNumber, pp);
}

// A time member. A UTCTime of the strict form YYMMDDHHMMSSZ is taken over
// directly (the caller holds a libcrypto error mark); any other form goes
// through the time codec.
::ASN1_TIME* d2i_time(::ASN1_TIME** a, const unsigned char** pp, long length) {
  const unsigned char* p = *pp;
  // Fifteen octets are the two header octets plus the 13 of YYMMDDHHMMSSZ, so the length test must
  // precede the reads of p[1] and p[14].
  if (length >= 15 && p[0] == V_ASN1_UTCTIME && p[1] == 13 && p[14] == 'Z') {
    bool digits = true;
    for (int i = 2; i < 14 && digits; ++i) digits = p[i] >= '0' && p[i] <= '9';
    if (digits) {
      ::ASN1_STRING* t = *a;
      if (t == nullptr && (t = ::ASN1_STRING_type_new(V_ASN1_UTCTIME)) == nullptr) return nullptr;
      if (!::ASN1_STRING_set(t, p + 2, 13)) {
        // Only a string created here is freed; one passed in through a stays with its owner.
        if (t != *a) ::ASN1_STRING_free(t);
        return nullptr;
      }
      // A reused string may have held a GeneralizedTime, so the type is set along with the
      // content.
      t->type = V_ASN1_UTCTIME;
      *a = t;
      *pp = p + 15;
      return t;
    }
  }
  return vorna::d2i_ASN1_TIME(a, pp, length);
}

::ASN1_STRING* d2i_bits(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

bool is_time_byte(unsigned char b) {
  // Clears the constructed bit, so that 17 and 37 both count as UTCTime, and 18 and 38 as
  // GeneralizedTime.
  b &= static_cast<unsigned char>(~V_ASN1_CONSTRUCTED);
  return b == V_ASN1_UTCTIME || b == V_ASN1_GENERALIZEDTIME;
}

Stack<X509_EXTENSION>* d2i_exts(Stack<X509_EXTENSION>** a, const unsigned char** pp, long length) {
  // The SET codec is given the SEQUENCE tag, because extensions are a SEQUENCE OF and their order
  // matters.
  return d2i_ASN1_SET<X509_EXTENSION>(a, pp, length, &d2i_X509_EXTENSION, &X509_EXTENSION_free, V_ASN1_SEQUENCE);
}

int i2d_exts(const Stack<X509_EXTENSION>* s, unsigned char** pp) {
  return i2d_ASN1_SET<X509_EXTENSION>(s, pp, &i2d_X509_EXTENSION, V_ASN1_SEQUENCE);
}

// Frees the elements from the end and keeps the stack itself, so that the decoder can fill it
// again.
void clear_exts(Stack<X509_EXTENSION>* s) {
  while (stack_num(s) > 0) X509_EXTENSION_free(stack_delete(s, stack_num(s) - 1));
}

// Sums member lengths; false when one fails or the sum grows too large.
bool add_len(long* sum, int n) {
  // The encoders report failure as a negative length; catching it here lets callers chain the
  // calls with || and stop at the first one.
  if (n < 0) return false;
  *sum += n;
  // The cap leaves room for the outer header, so the later casts of the sum to int keep their
  // value.
  return *sum <= INT_MAX / 2;
}

// Stable order by sequence; the entries are then numbered in that order, so
// that a later lookup (which sorts by serial) does not change what the next
// encoding writes.
void order_revoked(Stack<X509_REVOKED>* sk) {
  const int n = stack_num(sk);
  if (n == 0) return;
  std::vector<X509_REVOKED*> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = stack_value(sk, i);
  // Entries with equal numbers keep their stack order, which matters for new records, whose
  // sequence starts at 0. Sequences 2, 0, 0 put the second and third entries first, and the three
  // are then numbered 0, 1, 2.
  std::stable_sort(v.begin(), v.end(),
                   [](const X509_REVOKED* a, const X509_REVOKED* b) { return a->sequence < b->sequence; });
  ::OPENSSL_STACK* raw = sk_raw(sk);
  ::OPENSSL_sk_set_cmp_func(raw, seq_cmp());
  // Numbering from 0 makes the order repeatable: i2d_X509_CRL encodes the body once to measure and
  // once to write, and both runs must see the same order.
  for (int i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)]->sequence = i;
    ::OPENSSL_sk_set(raw, i, v[static_cast<size_t>(i)]);
  }
  ::OPENSSL_sk_set_cmp_func(raw, serial_cmp());
}

}  // namespace

// ---- INTEGERs ----

::ASN1_INTEGER* x509_d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::d2i_ASN1_INTEGER(a, pp, length);
  ::ERR_pop_to_mark();
  return r;
}

int x509_i2d_integer(const ::ASN1_INTEGER* a, unsigned char** pp) {
  // Gives -1 rather than the 0 of the record encoders, so that add_len refuses an entry without a
  // serial.
  if (a == nullptr) return -1;
  ::ERR_set_mark();
  // With a null *pp libcrypto would allocate a buffer of its own; passing a null pp instead makes
  // the call measure only.
  const int n = ::i2d_ASN1_INTEGER(a, pp != nullptr && *pp != nullptr ? pp : nullptr);
  ::ERR_pop_to_mark();
  return n > 0 ? n : -1;
}

// ---- Comparisons ----

int X509_REVOKED_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b) {
  // ASN1_STRING_cmp looks at length, then octets, then type. This gives searches a consistent
  // order but not a numeric one: 5 and -5 share the magnitude 05 and differ only by type.
  return ::ASN1_STRING_cmp((*a)->serialNumber, (*b)->serialNumber);
}

// order_revoked installs this on the stack while it rewrites the elements, but sorts with its own
// lambda.
int X509_REVOKED_seq_cmp(const X509_REVOKED* const* a, const X509_REVOKED* const* b) {
  return (*a)->sequence - (*b)->sequence;
}

// ---- Records ----

X509_REVOKED* X509_REVOKED_new() {
  // Zeroed memory lets X509_REVOKED_free take a half-built record, and leaves extensions and
  // serial_as_read NULL and sequence 0.
  auto* r = static_cast<X509_REVOKED*>(std::calloc(1, sizeof(X509_REVOKED)));
  if (r != nullptr) {
    r->serialNumber = ::ASN1_INTEGER_new();
    r->revocationDate = ::ASN1_STRING_type_new(V_ASN1_UTCTIME);
    if (r->serialNumber != nullptr && r->revocationDate != nullptr) return r;
    X509_REVOKED_free(r);
  }
  ::ERR_clear_error();
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_REVOKED_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_REVOKED_free(X509_REVOKED* r) {
  if (r == nullptr) return;
  ::ASN1_INTEGER_free(r->serialNumber);
  vorna::ASN1_STRING_free(r->revocationDate);
  stack_pop_free(r->extensions, X509_EXTENSION_free);
  vorna::ASN1_STRING_free(r->serial_as_read);
  std::free(r);
}

X509_CRL_INFO* X509_CRL_INFO_new() {
  // version and nextUpdate stay NULL from calloc, which stands for a version 1 list without a next
  // update.
  auto* ci = static_cast<X509_CRL_INFO*>(std::calloc(1, sizeof(X509_CRL_INFO)));
  if (ci != nullptr) {
    ci->sig_alg = X509_ALGOR_new();
    ci->issuer = X509_NAME_new();
    ci->lastUpdate = ::ASN1_STRING_type_new(V_ASN1_UTCTIME);
    ci->revoked = stack_new<X509_REVOKED>();
    ci->extensions = stack_new<X509_EXTENSION>();
    if (ci->sig_alg != nullptr && ci->issuer != nullptr && ci->lastUpdate != nullptr && ci->revoked != nullptr &&
        ci->extensions != nullptr) {
      ::OPENSSL_sk_set_cmp_func(sk_raw(ci->revoked), serial_cmp());
      return ci;
    }
    X509_CRL_INFO_free(ci);
  }
  ::ERR_clear_error();
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_CRL_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_CRL_INFO_free(X509_CRL_INFO* ci) {
  if (ci == nullptr) return;
  ::ASN1_INTEGER_free(ci->version);
  X509_ALGOR_free(ci->sig_alg);
  X509_NAME_free(ci->issuer);
  vorna::ASN1_STRING_free(ci->lastUpdate);
  vorna::ASN1_STRING_free(ci->nextUpdate);
  stack_pop_free(ci->revoked, X509_REVOKED_free);
  stack_pop_free(ci->extensions, X509_EXTENSION_free);
  std::free(ci);
}

X509_CRL* X509_CRL_new() {
  auto* c = static_cast<X509_CRL*>(std::calloc(1, sizeof(X509_CRL)));
  if (c != nullptr) {
    // This one reference belongs to the caller; on the failure path below, X509_CRL_free takes it
    // to 0 and releases the parts.
    c->references = 1;
    c->crl = X509_CRL_INFO_new();
    c->sig_alg = X509_ALGOR_new();
    c->signature = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
    if (c->crl != nullptr && c->sig_alg != nullptr && c->signature != nullptr) return c;
    X509_CRL_free(c);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_CRL_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_CRL_free(X509_CRL* crl) {
  if (crl == nullptr) return;
  // CRYPTO_add returns the new count, so anything above 0 means that another holder remains and
  // the record must stay.
  if (CRYPTO_add(&crl->references, -1, CRYPTO_LOCK_X509_CRL) > 0) return;
  X509_CRL_INFO_free(crl->crl);
  X509_ALGOR_free(crl->sig_alg);
  vorna::ASN1_STRING_free(crl->signature);
  EVP_PKEY_free(crl->pkey);
  std::free(crl);
}

// ---- Revoked entry ----

namespace {

// A decoded entry and its serial and date strings in one block: the strings
// carry libcrypto's embedded flag, so that freeing them releases only their
// data, and X509_REVOKED_free releases the block with the record.
constexpr long kStringEmbedded = 0x080;  // libcrypto's ASN1_STRING_FLAG_EMBED

// r must stay the first member: X509_REVOKED_free passes its address to std::free, which needs the
// very address that calloc returned.
struct RevokedBlock {
  X509_REVOKED r;
  ::ASN1_STRING serial;
  ::ASN1_STRING date;
};

X509_REVOKED* revoked_block_new() {
  auto* b = static_cast<RevokedBlock*>(std::calloc(1, sizeof(RevokedBlock)));
  if (b == nullptr) return nullptr;
  // These strings do not come from ASN1_STRING_type_new, so their types and the embedded flag are
  // set by hand. Without the flag, freeing a string would try to release memory inside the block.
  b->serial.type = V_ASN1_INTEGER;
  b->serial.flags = kStringEmbedded;
  b->date.type = V_ASN1_UTCTIME;
  b->date.flags = kStringEmbedded;
  b->r.serialNumber = &b->serial;
  b->r.revocationDate = &b->date;
  return &b->r;
}

// Set while a list body decodes its revoked entries under one libcrypto
// error mark, which the entries then share instead of setting their own.
thread_local int t_revoked_mark = 0;

}  // namespace

X509_REVOKED* d2i_X509_REVOKED(X509_REVOKED** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_REVOKED, pp, length);
  // A record passed in through a is decoded in place; otherwise a new block is made and handed out
  // only on success.
  X509_REVOKED* r = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = r == nullptr;
  // A record made here gets its fields from the input only.
  if (made && (r = revoked_block_new()) == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_REVOKED_NEW, ERR_R_MALLOC_FAILURE);
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // A lone entry sets and pops its own mark. Inside a list body the counter is above 0, and the
  // body's mark covers the entry.
  const bool own_mark = t_revoked_mark == 0;
  if (own_mark) ::ERR_set_mark();
  bool ok = f.open();
  if (ok) {
    const unsigned char* q = f.pos();
    // The serial decoder works on the whole record, not on one field, so it is called at the
    // frame's position and the frame is advanced by hand.
    ok = d2i_serial(r, &q, f.left()) ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
  }
  ok = ok && f.member(&d2i_time, &r->revocationDate);
  // Entry extensions are optional, so the tag is looked at only after checking that input remains.
  if (ok && f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) ok = f.member(&d2i_exts, &r->extensions);
  ok = ok && f.close();
  // Runs on success and failure alike, before any return, so that each mark set above is popped.
  if (own_mark) ::ERR_pop_to_mark();
  if (!ok) {
    // A record given by the caller is not freed, though members decoded before the failure may
    // already have replaced its old ones.
    if (made) X509_REVOKED_free(r);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = r;
  return r;
}

int i2d_X509_REVOKED(const X509_REVOKED* r, unsigned char** pp) {
  if (r == nullptr) return 0;
  long sum = 0;
  // Both passes use this one flag; an empty extension stack is left out altogether.
  const bool exts = stack_num(r->extensions) > 0;
  if (!add_len(&sum, i2d_serial(r, nullptr)) || !add_len(&sum, vorna::i2d_ASN1_TIME(r->revocationDate, nullptr)) ||
      (exts && !add_len(&sum, i2d_exts(r->extensions, nullptr))))
    return -1;
  // A serial of 5 takes 3 octets and a UTCTime 15, so sum is 18 and the total with the two header
  // octets is 20.
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_serial(r, pp);
  vorna::i2d_ASN1_TIME(r->revocationDate, pp);
  if (exts) i2d_exts(r->extensions, pp);
  return total;
}

// ---- List body ----

X509_CRL_INFO* d2i_X509_CRL_INFO(X509_CRL_INFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_CRL_INFO, pp, length);
  X509_CRL_INFO* ci = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ci == nullptr;
  if (made && (ci = X509_CRL_INFO_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open();
  // The version is optional and known only by its tag, with the constructed bit ignored; more()
  // guards the read at the end of the input.
  if (ok && f.more() && (*f.pos() & ~V_ASN1_CONSTRUCTED) == V_ASN1_INTEGER) {
    ok = f.member(&x509_d2i_integer, &ci->version);
    // An explicit 02 01 00 means the same as no version, so it is dropped to NULL; 02 01 01 is
    // kept and lets extensions be read below.
    if (ok && ::ASN1_INTEGER_get(ci->version) == 0) {
      ::ASN1_INTEGER_free(ci->version);
      ci->version = nullptr;
    }
  } else if (ok) {
    ::ASN1_INTEGER_free(ci->version);
    // Without a version in the input, the one held by a reused body must go as well.
    ci->version = nullptr;
  }
  ok = ok && f.member(&d2i_X509_ALGOR, &ci->sig_alg) && f.member(&d2i_X509_NAME, &ci->issuer) &&
       f.member(&d2i_time, &ci->lastUpdate);
  if (ok) {
    // Cleared before looking, so that a reused body does not keep an old nextUpdate when the input
    // has none.
    vorna::ASN1_STRING_free(ci->nextUpdate);
    ci->nextUpdate = nullptr;
    if (f.more() && is_time_byte(*f.pos())) ok = f.member(&d2i_time, &ci->nextUpdate);
  }
  if (ok) {
    while (stack_num(ci->revoked) > 0) X509_REVOKED_free(stack_delete(ci->revoked, stack_num(ci->revoked) - 1));
    if (f.more() && *f.pos() == 0x30) {
      const unsigned char* q = f.pos();
      // One libcrypto error mark for all entries instead of one each: what
      // libcrypto queued for a failing entry is dropped when the list ends.
      ::ERR_set_mark();
      // Tells d2i_X509_REVOKED not to set marks of its own. The increment and the decrement must
      // stay paired around the call, or later lone entries on this thread would run without a
      // mark.
      ++t_revoked_mark;
      const bool set = d2i_ASN1_SET<X509_REVOKED>(&ci->revoked, &q, f.left(), &d2i_X509_REVOKED,
                                                  &X509_REVOKED_free, V_ASN1_SEQUENCE) != nullptr;
      --t_revoked_mark;
      ::ERR_pop_to_mark();
      ok = set ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
      // New entries all start with sequence 0; numbering them by position records the reading
      // order, which order_revoked uses after a search has sorted the stack by serial.
      for (int i = 0, n = stack_num(ci->revoked); ok && i < n; ++i) stack_value(ci->revoked, i)->sequence = i;
    }
    // The decoder was given the address of the stack pointer and may have set another stack, so
    // the serial comparison is installed again.
    if (ci->revoked != nullptr) ::OPENSSL_sk_set_cmp_func(sk_raw(ci->revoked), serial_cmp());
  }
  // Extensions are read only when a nonzero version was kept above; A0 is the constructed context
  // tag [0] that wraps them.
  if (ok && ci->version != nullptr) {
    clear_exts(ci->extensions);
    if (f.more() && *f.pos() == 0xA0) ok = f.explicit_member(0, &d2i_exts, &ci->extensions);
  }
  ok = ok && f.close();
  if (!ok) {
    if (made) X509_CRL_INFO_free(ci);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ci;
  return ci;
}

int i2d_X509_CRL_INFO(X509_CRL_INFO* ci, unsigned char** pp) {
  if (ci == nullptr) return 0;
  // Reordering happens before anything is measured, which is why this encoder takes a non-const
  // body.
  order_revoked(ci->revoked);
  // These three flags decide which optional members exist for both passes; a version set to 0 by a
  // caller is left out here.
  const bool version = ci->version != nullptr && ::ASN1_INTEGER_get(ci->version) != 0;
  const bool revoked = stack_num(ci->revoked) > 0;
  const bool exts = stack_num(ci->extensions) > 0;
  long sum = 0;
  int ext_len = 0;
  if (exts) {
    // The inner length is kept because it is needed twice: for the size of the [0] wrapper and for
    // the wrapper's header.
    ext_len = i2d_exts(ci->extensions, nullptr);
    if (ext_len < 0) return -1;
  }
  if ((version && !add_len(&sum, x509_i2d_integer(ci->version, nullptr))) ||
      !add_len(&sum, i2d_X509_ALGOR(ci->sig_alg, nullptr)) || !add_len(&sum, i2d_X509_NAME(ci->issuer, nullptr)) ||
      !add_len(&sum, vorna::i2d_ASN1_TIME(ci->lastUpdate, nullptr)) ||
      (ci->nextUpdate != nullptr && !add_len(&sum, vorna::i2d_ASN1_TIME(ci->nextUpdate, nullptr))) ||
      (revoked && !add_len(&sum, i2d_ASN1_SET<X509_REVOKED>(ci->revoked, nullptr, &i2d_X509_REVOKED, V_ASN1_SEQUENCE))) ||
      (exts && !add_len(&sum, ::ASN1_object_size(1, ext_len, 0))))
    return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  // Members follow the order and conditions of the measuring pass; a mismatch would make the
  // SEQUENCE header disagree with what comes after it.
  if (version) x509_i2d_integer(ci->version, pp);
  i2d_X509_ALGOR(ci->sig_alg, pp);
  i2d_X509_NAME(ci->issuer, pp);
  vorna::i2d_ASN1_TIME(ci->lastUpdate, pp);
  if (ci->nextUpdate != nullptr) vorna::i2d_ASN1_TIME(ci->nextUpdate, pp);
  if (revoked) i2d_ASN1_SET<X509_REVOKED>(ci->revoked, pp, &i2d_X509_REVOKED, V_ASN1_SEQUENCE);
  if (exts) {
    ::ASN1_put_object(pp, 1, ext_len, 0, V_ASN1_CONTEXT_SPECIFIC);
    i2d_exts(ci->extensions, pp);
  }
  return total;
}

// ---- CRL ----

X509_CRL* d2i_X509_CRL(X509_CRL** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_CRL, pp, length);
  X509_CRL* c = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = c == nullptr;
  if (made && (c = X509_CRL_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // The chain follows the encoding order and stops at the first member that fails.
  const bool ok = f.open() && f.member(&d2i_X509_CRL_INFO, &c->crl) && f.member(&d2i_X509_ALGOR, &c->sig_alg) &&
                  f.member(&d2i_bits, &c->signature) && f.close();
  if (!ok) {
    if (made) X509_CRL_free(c);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = c;
  return c;
}

int i2d_X509_CRL(X509_CRL* crl, unsigned char** pp) {
  if (crl == nullptr) return 0;
  long sum = 0;
  // Measuring the body already reorders and renumbers its entries, so the writing call below finds
  // them in place and yields the same length.
  if (!add_len(&sum, i2d_X509_CRL_INFO(crl->crl, nullptr)) || !add_len(&sum, i2d_X509_ALGOR(crl->sig_alg, nullptr)) ||
      !add_len(&sum, i2d_ASN1_bytes(crl->signature, nullptr, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL)))
    return -1;
  const int total = ::ASN1_object_size(1, static_cast<int>(sum), V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, static_cast<int>(sum), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_X509_CRL_INFO(crl->crl, pp);
  i2d_X509_ALGOR(crl->sig_alg, pp);
  i2d_ASN1_bytes(crl->signature, pp, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  return total;
}

}  // namespace vorna
