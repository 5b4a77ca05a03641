/*
 * Converts elliptic-curve GOST keys and their parameters to and from DER. Writers assemble nested
 * elements in Der buffers from the inside out and pass the finished one to emit; readers walk the
 * input with a bounded Reader. Each reader that fills a key obtains it from target and hands it
 * back through done, so that a failure releases a key made here but not the caller's. The caller's
 * input pointer moves only once everything has been accepted. The param_form field links both
 * directions: 0 is a named curve, 1 explicit numbers and 2 a NULL, and it also decides whether a
 * private key's point is decoded at once or kept as octets.
 */
#include "publickey/ecgost_asn1.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/asn1_type.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "publickey/der_lite.hpp"

namespace vorna {
namespace {

void asn1_err(int func, int reason) { VORNA_ERR(ERR_LIB_ASN1, func, reason); }

using namespace der_lite;

// An INTEGER's content bytes read as a big-endian magnitude. 0: not an
// INTEGER; -1: the number could not be made.
int get_integer(Reader& r, BIGNUM** out) {
  const unsigned char* c;
  long n;
  // Oversized content counts as a wrong element (0), not as a number failure (-1). The sign bit
  // carries no meaning here: a content byte FF gives 255, not -1.
  if (!r.get(0x02, &c, &n) || n > kMaxIntBytes) return 0;
  ::ERR_set_mark();
  BnOsslPtr b(::BN_bin2bn(c, static_cast<int>(n), nullptr));
  ::ERR_pop_to_mark();
  if (b == nullptr) return -1;
  // A number already in *out is reused, otherwise one is made. It stays with the caller even when
  // the conversion below fails, so callers release it on every path.
  if (*out == nullptr && (*out = BN_new()) == nullptr) return -1;
  return bn_from_openssl(*out, b.get()) ? 1 : -1;
}

// The reader moves past the identifier only when it parses. A well-formed identifier that the
// object table does not know still sets ok and returns NID 0, so callers must test ok to detect
// malformed input and the NID to detect an unknown one.
int get_oid_nid(Reader& r, bool* ok) {
  const unsigned char* start = r.p;
  long avail = static_cast<long>(r.end - r.p);
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &start, avail);
  if (o == nullptr) {
    *ok = false;
    return 0;
  }
  const int nid = OBJ_obj2nid(o);
  ASN1_OBJECT_free(o);
  r.p = start;
  *ok = true;
  return nid;
}

// The key to fill: the caller's, or a new one.
ECGOST* target(ECGOST** key, bool* made) {
  *made = key == nullptr || *key == nullptr;
  return *made ? ECGOST_new_null() : *key;
}

// Ends each reader. A new key is stored through key only on success; when key is null, the return
// value is the only handle to it. On failure the caller's own key is neither freed nor detached.
ECGOST* done(ECGOST** key, ECGOST* k, bool made, bool ok) {
  if (!ok) {
    if (made) ECGOST_free(k);
    return nullptr;
  }
  if (made && key != nullptr) *key = k;
  return k;
}

// Replaces the key's curve and moves its point onto the new one.
void set_curve(ECGOST* k, ECURVE* c) {
  // Takes over the caller's reference to c and drops the key's reference to the old curve. The
  // coordinates of Q are not converted.
  ECURVE_free(k->curve);
  k->curve = c;
  // Q points at the curve without a reference being taken for it here, so it has to follow each
  // replacement or it would be left with the released curve.
  if (k->Q != nullptr) k->Q->curve = c;
}

// Pairs an identifier with the function that supplies the curve's numbers, so a curve is built
// only when its entry is tried.
struct NidRecord {
  int nid;
  const ECURVE_PARAMS* (*get)();
};

// Parameter sets accepted by CP_ECGOST_nid2params. d2i_CP_ECGOSTparams refuses a signature set
// whose NID is not listed here.
const NidRecord kCpSets[] = {
    {283, ECGOST_get_cp256a},
    {284, ECGOST_get_cp256b},
    {285, ECGOST_get_cp256c},
    {286, ECGOST_get_cp256xa},
    {287, ECGOST_get_cp256xb},
    {407, ECGOST_get_gost3410_2012_512_paramSetA},
    {408, ECGOST_get_gost3410_2012_512_paramSetB},
    {419, ECGOST_get_gost3410_2012_256_paramSetA},
    {420, ECGOST_get_gost3410_2012_512_paramSetC},
};

// The curves a nameless curve is matched against, in order: a curve equal to
// CryptoPro-A is named A, never XchA.
const NidRecord kNamedFallback[] = {
    {191, ECGOST_get_secp256r1}, {283, ECGOST_get_cp256a},  {284, ECGOST_get_cp256b},
    {285, ECGOST_get_cp256c},    {286, ECGOST_get_cp256xa}, {287, ECGOST_get_cp256xb},
};

// The point's octets (compressed when asked), or false with (13, 239, 4).
bool point_octets(ECPOINT* q, int compressed, bool cryptopro, Der& d) {
  unsigned char* buf = nullptr;
  // The CryptoPro encoder has no compressed form, so the flag is ignored there. A null point gives
  // n = 0 and takes the failure path below.
  const int n = q == nullptr ? 0 : cryptopro ? CP_ECPOINT_point2bin(q, &buf) : ECPOINT_point2bin(q, &buf, compressed);
  if (n <= 0 || buf == nullptr) {
    CRYPTO_free(buf);
    asn1_err(ASN1_F_ECGOST_POINT, ASN1_R_ECGOST_NESTED);
    return false;
  }
  put_tlv(d, 0x04, buf, static_cast<size_t>(n));
  CRYPTO_free(buf);
  return true;
}

// Builds SEQUENCE { prime-field identifier, p }, the shape read_explicit expects back. The content
// is gathered in c first, so a failure adds nothing to out.
bool field_id(const ECGOST* key, Der& out) {
  Der c;
  if (!put_oid(c, NID_X9_62_prime_field) || !put_integer(c, key->curve->p)) return false;
  wrap(out, 0x30, c);
  return true;
}

// Writes a and b only; the optional seed that read_explicit skips is not produced.
bool curve_seq(const ECGOST* key, Der& out) {
  Der c;
  if (!put_integer(c, key->curve->a) || !put_integer(c, key->curve->b)) return false;
  wrap(out, 0x30, c);
  return true;
}

// The order is version 1, field, curve, base point, order q, then the cofactor if there is one;
// read_explicit relies on it because it tells the elements apart by position. All of it collects
// in c, so out is unchanged when a number cannot be written.
bool explicit_params(ECGOST* key, Der& out) {
  ECURVE* cv = key->curve;
  Der c;
  static const unsigned char one = 1;
  put_tlv(c, 0x02, &one, 1);
  if (!field_id(key, c) || !curve_seq(key, c)) return false;
  point_octets(cv->G, key->compressed, false, c);  // left out when it cannot be encoded
  if (!put_integer(c, cv->q)) return false;
  if (cv->h != nullptr && !put_integer(c, cv->h)) return false;
  wrap(out, 0x30, c);
  return true;
}

// A nameless curve is compared with the fallback table before a form is chosen. A match is
// recorded in the curve itself, which is why the key is not const and why the next call skips the
// search; other holders of the same curve see the name too.
bool named_or_explicit(ECGOST* key, Der& out) {
  ECURVE* cv = key->curve;
  if (cv->nid == 0) {
    for (const NidRecord& r : kNamedFallback) {
      ECURVE* c = ECURVE_init(r.get());
      // A candidate that cannot be built is passed over like one that differs, and does not fail
      // the encoding.
      const bool eq = c != nullptr && ECURVE_cmp(c, cv) == 0;
      ECURVE_free(c);
      if (eq) {
        cv->nid = r.nid;
        break;
      }
    }
  }
  if (cv->nid != 0) {
    // Remembers the length so that anything put_oid appended before failing can be cut off: with
    // 10 bytes already in out, it goes back to 10 before the explicit form is appended.
    const int mark = static_cast<int>(out.v.size());
    if (put_oid(out, cv->nid)) return true;
    out.v.resize(static_cast<size_t>(mark));  // a NID without identifier: explicit
  }
  return explicit_params(key, out);
}

// Chooses the encoding by param_form: 2 writes a bare NULL, so the curve must be known to the
// other side by other means; 0 tries a name first; other values write the numbers.
bool params(ECGOST* key, Der& out) {
  if (key->param_form == 2) {
    static const unsigned char null_der[2] = {0x05, 0x00};
    out.v.insert(out.v.end(), null_der, null_der + 2);
    return true;
  }
  if (key->param_form == 0) return named_or_explicit(key, out);
  return explicit_params(key, out);
}

// Reads the explicit SEQUENCE into a new curve; false with the detail entry
// pushed where there is one.
bool read_explicit(Reader& r, ECGOST* k, int* reason) {
  *reason = ASN1_R_ECGOST_NESTED;
  Reader s;
  if (!r.sub(0x30, &s)) return false;
  BIGNUM* version = nullptr;
  int g = get_integer(s, &version);
  // One significant bit means the value 1, since 0 has none and 2 has two. The test of g comes
  // first because version can still be null after a failed read.
  const bool v1 = g == 1 && BN_num_bits(version) == 1;
  BN_free(version);
  if (g < 0) *reason = ASN1_R_ECGOST_BN_LIB;
  if (!v1) return false;
  // The new curve stays apart from the key until everything has been read and prepared, so a
  // failure leaves the key's curve, version and form as they were.
  ECURVE* c = ECURVE_new(1);
  if (c == nullptr) return false;
  bool ok = false;
  do {
    Reader f;
    bool oid_ok = false;
    if (!s.sub(0x30, &f)) {
      asn1_err(ASN1_F_ECGOST_FIELD_ID, ASN1_R_ECGOST_NESTED);
      break;
    }
    const int type = get_oid_nid(f, &oid_ok);
    if (!oid_ok || type != NID_X9_62_prime_field) {
      // A malformed identifier and a well-formed one for another field type are reported with
      // different reasons.
      asn1_err(ASN1_F_ECGOST_FIELD_ID, oid_ok ? ASN1_R_ECGOST_BAD_TYPE : ASN1_R_ECGOST_NESTED);
      break;
    }
    if (get_integer(f, &c->p) != 1 || f.more()) {
      asn1_err(ASN1_F_ECGOST_FIELD_ID, ASN1_R_ECGOST_NESTED);
      break;
    }
    Reader cs;
    // Holds a and b until the whole curve SEQUENCE is accepted. The swap then gives them to the
    // curve, and whatever numbers the curve had before are freed with the holder.
    ECGOST_CURVE* hold = ECGOST_CURVE_new();
    bool cv_ok = hold != nullptr && s.sub(0x30, &cs) && get_integer(cs, &hold->a) == 1 &&
                 get_integer(cs, &hold->b) == 1;
    if (cv_ok && cs.peek() == 0x03) {
      const unsigned char* sc;
      long sn;
      cv_ok = cs.get(0x03, &sc, &sn);  // the seed is read and ignored
    }
    // Anything after b and the optional seed makes the curve SEQUENCE invalid.
    cv_ok = cv_ok && !cs.more();
    if (cv_ok) {
      std::swap(c->a, hold->a);
      std::swap(c->b, hold->b);
    }
    ECGOST_CURVE_free(hold);
    if (!cv_ok) {
      asn1_err(ASN1_F_ECGOST_CURVE, ASN1_R_ECGOST_NESTED);
      break;
    }
    const unsigned char* base;
    long base_len;
    // The base point is only located here. Its octets stay in the input buffer until the curve is
    // complete enough to decode them.
    if (!s.get(0x04, &base, &base_len) || get_integer(s, &c->q) != 1) break;
    // The cofactor may be missing, but nothing may follow it.
    if (s.more() && get_integer(s, &c->h) != 1) break;
    if (s.more()) break;
    // The curve has to be prepared before the point is decoded, since decoding works on that
    // curve.
    if (!ecurve_prepare(c) || ECPOINT_bin2point(&c->G, base, base_len, c) == nullptr) break;
    ok = true;
  } while (false);
  if (!ok) {
    ECURVE_free(c);
    return false;
  }
  // Marks the curve as nameless, then hands it to the key. Form 1 makes i2d_ECGOSTparams write the
  // numbers back and lets the private-key reader decode its point at once.
  c->nid = 0;
  set_curve(k, c);
  k->version = 1;
  k->param_form = 1;
  return true;
}

// Reads own parameters into k at the reader; false with the detail entries.
bool read_params(Reader& r, ECGOST* k, int* reason) {
  *reason = ASN1_R_ECGOST_NESTED;
  // The first tag selects the form: 05 is NULL, 06 an identifier, and anything else must be the
  // explicit SEQUENCE. In each branch k changes only after its element has been accepted.
  const int first = r.peek();
  if (first == 0x05) {
    const unsigned char* c;
    long n;
    // NULL must have no content. The key keeps the curve it has.
    if (!r.get(0x05, &c, &n) || n != 0) return false;
    k->param_form = 2;
    return true;
  }
  if (first == 0x06) {
    bool ok = false;
    const int nid = get_oid_nid(r, &ok);
    if (!ok) return false;
    // Only the identifier is recorded; the curve's numbers are not loaded here, which is why the
    // private-key reader stores the point's octets for this form.
    k->curve->nid = nid;
    k->param_form = 0;
    return true;
  }
  return read_explicit(r, k, reason);
}

// Stores the whole element [start, end) as the key's kept public octets.
bool keep_octets(ECGOST* k, const unsigned char* start, long n) {
  // The key releases its octets with CRYPTO_free.
  auto* copy = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(n)));
  // The old octets are released only after the new copy exists, so an allocation failure leaves
  // them in place.
  if (copy == nullptr) return false;
  std::memcpy(copy, start, static_cast<size_t>(n));
  CRYPTO_free(k->pub_octets);
  k->pub_octets = copy;
  return true;
}

}  // namespace

// The empty braces set all three pointers to null, so a holder can be freed before any number has
// been read into it.
ECGOST_CURVE* ECGOST_CURVE_new() { return new (std::nothrow) ECGOST_CURVE{}; }

void ECGOST_CURVE_free(ECGOST_CURVE* c) {
  if (c == nullptr) return;
  BN_free(c->a);
  BN_free(c->b);
  ::ASN1_STRING_free(c->seed);
  delete c;
}

const unsigned char* ECGOST_pub_octets(const ECGOST* key, long* len) {
  *len = 0;
  // The result points into the key's own buffer and becomes invalid when the octets are replaced
  // or the key is freed. For an element 04 40 followed by 64 bytes it is two bytes past the start,
  // with *len 64.
  if (key == nullptr || key->pub_octets == nullptr) return nullptr;
  Asn1Header h;
  if (!asn1_read_header(key->pub_octets, 16, &h)) return nullptr;
  *len = h.length;
  return key->pub_octets + h.hlen;
}

// ---- CryptoPro / TC 26 ----

int CP_ECGOST_nid2params(ECGOST* key, int nid) {
  if (key == nullptr) return 0;
  // A NID outside the table, or a curve that cannot be built, returns 0 with the key unchanged and
  // without an error entry from this function.
  for (const NidRecord& r : kCpSets) {
    if (r.nid != nid) continue;
    ECURVE* c = ECURVE_init(r.get());
    if (c == nullptr) return 0;
    set_curve(key, c);
    return 1;
  }
  return 0;
}

// Reads SEQUENCE { signature set, digest set, cipher set }, the last two optional. They are told
// apart by position alone, so a second identifier is taken as the digest set. A missing one is
// stored as 0.
ECGOST* d2i_CP_ECGOSTparams(ECGOST** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    asn1_err(ASN1_F_D2I_ECGOSTPARAMS, ASN1_R_ECGOST_NESTED);
    return nullptr;
  }
  bool made = false;
  ECGOST* k = target(key, &made);
  if (k == nullptr) return nullptr;
  Reader r{*in, *in + len}, s;
  bool ok = r.sub(0x30, &s);
  int sign = 0, hash = 0, cipher = 0;
  // The digest set is absent in the TC 26 sets that imply their digest.
  if (ok) sign = get_oid_nid(s, &ok);
  if (ok && s.more()) hash = get_oid_nid(s, &ok);
  if (ok && s.more()) cipher = get_oid_nid(s, &ok);
  // The curve is replaced only after the whole SEQUENCE has proved well formed. Only the signature
  // set is looked up; the digest and cipher NIDs are stored as read.
  ok = ok && !s.more() && CP_ECGOST_nid2params(k, sign) == 1;
  if (!ok) {
    asn1_err(ASN1_F_D2I_ECGOSTPARAMS, ASN1_R_ECGOST_NESTED);
    return done(key, k, made, false);
  }
  k->sign_nid = sign;
  k->hash_nid = hash;
  k->cipher_nid = cipher;
  k->param_form = 0;
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_CP_ECGOSTparams(const ECGOST* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der c, d;
  // The signature set is required, whereas a NID of 0 for the digest or cipher set means it is
  // left out.
  if (!put_oid(c, key->sign_nid)) return 0;
  if (key->hash_nid != 0 && !put_oid(c, key->hash_nid)) return 0;
  if (key->cipher_nid != 0 && !put_oid(c, key->cipher_nid)) return 0;
  wrap(d, 0x30, c);
  return emit(d, out);
}

ECGOST* d2i_CP_ECGOSTPublicKey(ECGOST** key, const unsigned char** in, long len) {
  Asn1Header h;
  const unsigned char* p = in != nullptr ? *in : nullptr;
  // Accepts only a primitive OCTET STRING of definite length. The length test comes before p[0] is
  // read.
  if (p == nullptr || len < 2 || p[0] != 0x04 || !asn1_read_header(p, len, &h) || h.constructed ||
      h.indefinite) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ASN1_R_ECGOST_PARSING);
    return nullptr;
  }
  const long whole = static_cast<long>(h.hlen) + h.length;
  // With a header 04 40 and len 40, whole is 66 and only 38 of the 64 content bytes are present:
  // 40 bytes are copied, the last 26 stay zero and *in advances by 40.
  const bool short_key = h.length > len - h.hlen;
  // A key cut short is completed with zero bytes, up to the largest point.
  if (short_key && h.length > 128) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ASN1_R_ECGOST_PARSING);
    return nullptr;
  }
  bool made = false;
  ECGOST* k = target(key, &made);
  if (k == nullptr) return nullptr;
  auto* copy = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(whole)));
  // The zeros stand in for the missing tail of a short key, so the buffer must be cleared before
  // the copy.
  if (copy != nullptr) std::memset(copy, 0, static_cast<size_t>(whole));
  if (copy == nullptr) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ERR_R_MALLOC_FAILURE);
    return done(key, k, made, false);
  }
  std::memcpy(copy, p, static_cast<size_t>(short_key ? len : whole));
  // The element is kept undecoded and Q is not touched, so no curve is needed to read the key.
  CRYPTO_free(k->pub_octets);
  k->pub_octets = copy;
  *in = p + (short_key ? len : whole);
  return done(key, k, made, true);
}

int i2d_CP_ECGOSTPublicKey(ECGOST* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der d;
  if (!point_octets(key->Q, 0, true, d)) return 0;
  return emit(d, out);
}

// ---- Own family ----

ECGOST* d2i_ECGOSTparams(ECGOST** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    asn1_err(ASN1_F_D2I_ECGOSTPARAMS, ASN1_R_ECGOST_NESTED);
    return nullptr;
  }
  bool made = false;
  ECGOST* k = target(key, &made);
  if (k == nullptr) return nullptr;
  Reader r{*in, *in + len};
  int reason = ASN1_R_ECGOST_NESTED;
  // Bytes after the parameters are not an error; *in is left pointing at them.
  if (!read_params(r, k, &reason)) {
    asn1_err(ASN1_F_D2I_ECGOSTPARAMS, reason);
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_ECGOSTparams(ECGOST* key, unsigned char** out) {
  if (key == nullptr || key->curve == nullptr) return 0;
  Der d;
  if (!params(key, d)) return 0;
  return emit(d, out);
}

// Ignores param_form, so a named curve is written with its numbers as well.
int i2d_ECGOSTparams_explicit(ECGOST* key, unsigned char** out) {
  if (key == nullptr || key->curve == nullptr) return 0;
  Der d;
  if (!explicit_params(key, d)) return 0;
  return emit(d, out);
}

int i2d_ECGOST_FIELD_ID(const ECGOST* key, unsigned char** out) {
  if (key == nullptr || key->curve == nullptr) return 0;
  Der d;
  if (!field_id(key, d)) return 0;
  return emit(d, out);
}

int i2d_ECGOST_CURVE(const ECGOST* key, unsigned char** out) {
  if (key == nullptr || key->curve == nullptr) return 0;
  Der d;
  if (!curve_seq(key, d)) return 0;
  return emit(d, out);
}

ECGOST* d2i_ECGOSTPublicKey(ECGOST** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ASN1_R_ECGOST_PARSING);
    return nullptr;
  }
  Reader r{*in, *in + len};
  const unsigned char* c;
  long n;
  // The element is checked before a key is made. Its content pointer and length are not used,
  // because the whole element is kept, header included.
  if (!r.get(0x04, &c, &n)) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ASN1_R_ECGOST_PARSING);
    return nullptr;
  }
  bool made = false;
  ECGOST* k = target(key, &made);
  if (k == nullptr) return nullptr;
  if (!keep_octets(k, *in, static_cast<long>(r.p - *in))) {
    asn1_err(ASN1_F_D2I_ECGOSTPUBLICKEY, ERR_R_MALLOC_FAILURE);
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

// Encodes Q and not the kept octets, so a key fresh from d2i_ECGOSTPublicKey has to get its point
// before it can be written.
int i2d_ECGOSTPublicKey(ECGOST* key, unsigned char** out) {
  if (key == nullptr) return 0;
  Der d;
  if (!point_octets(key->Q, key->compressed, false, d)) return 0;
  return emit(d, out);
}

ECGOST* d2i_ECGOSTPrivateKey(ECGOST** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) {
    asn1_err(ASN1_F_D2I_ECGOSTPRIVATEKEY, ASN1_R_ECGOST_PARSING);
    return nullptr;
  }
  bool made = false;
  ECGOST* k = target(key, &made);
  if (k == nullptr) return nullptr;
  int reason = ASN1_R_ECGOST_PARSING;
  Reader r{*in, *in + len}, s;
  bool ok = false;
  do {
    const unsigned char* c;
    long n;
    if (!r.sub(0x30, &s) || !s.get(0x02, &c, &n)) break;
    // Only the first content byte counts as the version, and empty content gives 0.
    const int version = n > 0 ? c[0] : 0;
    int pr = 0;
    if (!read_params(s, k, &pr)) break;
    // Set after read_params because explicit parameters store version 1 in the key, which would
    // otherwise replace the value read here.
    k->version = version;
    // keep_octets needs the element with its header, so its start is saved before the reader moves
    // past it.
    const unsigned char* qstart = s.p;
    const unsigned char* q;
    long qn;
    if (!s.get(0x04, &q, &qn)) break;
    // A point is decoded on explicit parameters only; else it waits.
    if (k->param_form == 1) {
      if (ECPOINT_bin2point(&k->Q, q, qn, k->curve) == nullptr) break;
    } else if (!keep_octets(k, qstart, static_cast<long>(s.p - qstart))) {
      break;
    }
    BIGNUM* d = nullptr;
    BIGNUM* check = nullptr;
    int g;
    // A SEQUENCE holds a wrapped number with its check value; a bare INTEGER is the plain number.
    // For the plain form check stays null, and that is how the rest of the key code recognises it.
    if (s.peek() == 0x30) {
      Reader o;
      if (!s.sub(0x30, &o)) break;
      g = get_integer(o, &d);
      if (g == 1) g = get_integer(o, &check);
      if (g == 1 && o.more()) g = 0;
    } else {
      g = get_integer(s, &d);
    }
    // Nothing may follow the private number. Both numbers are wiped here because the key does not
    // own them yet.
    if (g != 1 || s.more()) {
      if (g < 0) reason = ASN1_R_ECGOST_BN_LIB;
      BN_clear_free(d);
      BN_clear_free(check);
      break;
    }
    BN_clear_free(k->d);
    BN_clear_free(k->check);
    k->d = d;  // left clear: the first unwrap or the key envelope masks it
    k->check = check;
    ok = true;
  } while (false);
  if (!ok) {
    asn1_err(ASN1_F_D2I_ECGOSTPRIVATEKEY, reason);
    // A caller's key can already hold the new parameters and point when a later element fails; its
    // private number is replaced only at the very end.
    return done(key, k, made, false);
  }
  *in = r.p;
  return done(key, k, made, true);
}

int i2d_ECGOSTPrivateKey_opaque(const ECGOST* key, unsigned char** out) {
  // Only a wrapped key qualifies: without a check value there is no pair to write. The result has
  // the shape of the inner SEQUENCE in i2d_ECGOSTPrivateKey.
  if (key == nullptr || key->d == nullptr || key->check == nullptr) return 0;
  Der c, d;
  if (!put_integer(c, key->d) || !put_integer(c, key->check)) return 0;
  wrap(d, 0x30, c);
  return emit(d, out);
}

int i2d_ECGOSTPrivateKey(ECGOST* key, unsigned char** out) {
  if (key == nullptr || key->curve == nullptr || key->d == nullptr) return 0;
  Der c, d;
  // The remainder keeps the version in one byte with its top bit clear, so that the INTEGER is not
  // negative: 200 would be written as 72.
  const unsigned char version = static_cast<unsigned char>(key->version % 128);
  put_tlv(c, 0x02, &version, 1);
  // Parameters are explicit whatever param_form says, so d2i_ECGOSTPrivateKey can decode the point
  // without looking up a name.
  if (!explicit_params(key, c)) return 0;
  point_octets(key->Q, key->compressed, false, c);  // left out when it cannot be encoded
  if (key->check != nullptr) {
    Der o;
    // A wrapped number is written as it is, together with its check value; no unwrapping takes
    // place.
    if (!put_integer(o, key->d) || !put_integer(o, key->check)) return 0;
    wrap(c, 0x30, o);
  } else if (!put_integer(c, key->d)) {  // a masked number is written in clear
    return 0;
  }
  wrap(d, 0x30, c);
  return emit(d, out);
}

}  // namespace vorna
