// Keys of every type to and from PKCS#8 PrivateKeyInfo: the algorithm
// identifier with the type's parameters, the private value as a big-endian
// INTEGER (or the PSE-wrapped SEQUENCE { wrapped, check }), and the public
// key in the publicKey attribute.
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/obj_mac.hpp"
#include "core/x509_attrib_add.hpp"
#include "publickey/dh.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/gosts.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/r3410_asn1.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

void to_err(int reason) { VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKCS82PKEY, reason); }
void from_err(int reason) { VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PKEY2PKCS8, reason); }

// The types whose parameters and public keys go through the CP_ECGOST coders. They take the
// default branch of the type switches below.
bool is_ec_cp(int type) { return type == 271 || type == 388 || type == 389; }
bool is_gost(int type) { return type == 177 || type == 272 || type == 181 || is_ec_cp(type); }

// Bytes wiped when they go.
struct Secret {
  // Only the buffer held at the end is wiped. Fill it with one assign or one resize from empty,
  // because a vector that grows leaves its earlier buffer behind unwiped.
  std::vector<unsigned char> b;
  ~Secret() {
    if (!b.empty()) ::OPENSSL_cleanse(b.data(), b.size());
  }
};

// An absent, unset or unencodable value all give an empty vector. first_byte then yields -1, which
// equals no tag, so callers need no separate null test.
std::vector<unsigned char> type_der(const ASN1_TYPE* t) {
  std::vector<unsigned char> out;
  if (t == nullptr || t->type == V_ASN1_TYPE_UNSET) return out;
  const int n = vorna::i2d_ASN1_TYPE(t, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  unsigned char* w = out.data();
  if (vorna::i2d_ASN1_TYPE(t, &w) != n) out.clear();
  return out;
}

int first_byte(const std::vector<unsigned char>& v) { return v.empty() ? -1 : v[0]; }

// One element at *p of the tag, definite and within end; its content.
bool element(const unsigned char** p, const unsigned char* end, int tag, const unsigned char** c, long* clen) {
  // The length is compared with the bytes that remain rather than added to the pointer, so a huge
  // length cannot wrap. *p moves only on success: for 02 01 05 the content starts at offset 2,
  // *clen is 1 and *p ends at offset 3.
  Asn1Header h;
  if (*p >= end || **p != tag || !asn1_read_header(*p, end - *p, &h) || h.indefinite || h.length > end - *p - h.hlen)
    return false;
  *c = *p + h.hlen;
  *clen = h.length;
  *p = *c + h.length;
  return true;
}

// An INTEGER element at *p (within end) as a libcrypto number.
BnOsslPtr integer(const unsigned char** p, const unsigned char* end) {
  // element() steps *p past the whole element, while the libcrypto decoder has to start at the
  // tag, so the start is kept.
  const unsigned char* start = *p;
  const unsigned char* c = nullptr;
  long n = 0;
  // An INTEGER without content bytes is refused, although *p has already moved past it. Callers
  // give up on null and don't read on from *p.
  if (!element(p, end, 0x02, &c, &n) || n < 1) return nullptr;
  ::ERR_set_mark();
  const unsigned char* q = start;
  ::ASN1_INTEGER* i = ::d2i_ASN1_INTEGER(nullptr, &q, *p - start);
  ::BIGNUM* b = i != nullptr ? ::ASN1_INTEGER_to_BN(i, nullptr) : nullptr;
  if (i != nullptr) ::OPENSSL_cleanse(i->data, static_cast<size_t>(i->length));  // may be a private value
  ::ASN1_INTEGER_free(i);
  ::ERR_pop_to_mark();
  return BnOsslPtr(b);
}

// The private-key bytes: a SEQUENCE of exactly two INTEGERs, or one INTEGER
// that fills them.
bool private_shape(const std::vector<unsigned char>& der, BnOsslPtr* first, BnOsslPtr* second) {
  // The first byte selects the form, and in the one-INTEGER form *second stays null, which callers
  // read as "no check value". 30 06 02 01 05 02 01 07 gives 5 and 7. Bytes left over inside or
  // after the SEQUENCE make it fail, yet the outputs may already be set by then.
  const unsigned char* p = der.data();
  const unsigned char* end = p + der.size();
  if (der.empty()) return false;
  if (der[0] == 0x30) {
    const unsigned char* c = nullptr;
    long n = 0;
    if (!element(&p, end, 0x30, &c, &n) || p != end) return false;
    const unsigned char* ce = c + n;
    *first = integer(&c, ce);
    if (!*first) return false;
    *second = integer(&c, ce);
    return *second && c == ce;
  }
  *first = integer(&p, end);
  return *first && p == end;
}

// The contents of the publicKey attribute's BIT STRING (no unused bits).
bool attribute_bits(const ASN1_TYPE* attr, std::vector<unsigned char>* bits) {
  const std::vector<unsigned char> der = type_der(attr);
  const unsigned char* p = der.data();
  const unsigned char* c = nullptr;
  long n = 0;
  // The content needs the unused-bits count, which must be zero, and at least one byte after it:
  // 03 03 00 AB CD gives the bits AB CD.
  if (der.empty() || !element(&p, der.data() + der.size(), 0x03, &c, &n) || p != der.data() + der.size() || n < 2 ||
      c[0] != 0)
    return false;
  bits->assign(c + 1, c + n);
  return true;
}

// Gives a new toolkit number that the caller owns, or null when allocation or conversion fails. A
// half-converted number is cleared before it is freed, as it may be private.
BIGNUM* toolkit_bn(const ::BIGNUM* b) {
  BIGNUM* r = BN_new();
  if (r != nullptr && bn_from_openssl(r, b) != 1) {
    BN_clear_free(r);
    r = nullptr;
  }
  return r;
}

// A failed conversion counts as unequal, so an error can't pass for a match.
bool bn_equal(const BIGNUM* a, const BIGNUM* b) {
  BnOsslPtr x(bn_to_openssl(a, false)), y(bn_to_openssl(b, false));
  return x && y && ::BN_cmp(x.get(), y.get()) == 0;
}

// ---- PKCS#8 to key ----

struct Fail {
  // Carries an error reason out of the helpers to the try blocks of the two entry points, which
  // queue it and return null. Helpers that throw therefore must not queue the same reason
  // themselves.
  int reason;
};

::RSA* read_rsa(const std::vector<unsigned char>& key) {
  const unsigned char* p = key.data();
  ::ERR_set_mark();
  ::RSA* r = key.empty() ? nullptr : ::d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(key.size()));
  ::ERR_pop_to_mark();
  // The decoder leaves p just after the key it read, so any other position than the end means
  // trailing bytes, and the key is rejected.
  if (r != nullptr && p != key.data() + key.size()) {
    ::RSA_free(r);
    r = nullptr;
  }
  if (r == nullptr) throw Fail{EVP_R_DECODE_ERROR};
  return r;
}

::DSA* read_dsa(const std::vector<unsigned char>& params, const std::vector<unsigned char>& key,
                const ASN1_TYPE* attr) {
  // DSA has no fallback for missing parameters: without p and g the public value can't be computed
  // from the private one.
  if (first_byte(params) != 0x30) throw Fail{EVP_R_NO_DSA_PARAMETERS};
  const unsigned char* p = params.data();
  ::ERR_set_mark();
  ::DSA* d = ::d2i_DSAparams(nullptr, &p, static_cast<long>(params.size()));
  ::ERR_pop_to_mark();
  if (d == nullptr) throw Fail{EVP_R_DECODE_ERROR};
  // Frees the DSA object on each throw below. It is disarmed at the end by setting d to null,
  // which DSA_free ignores.
  struct DsaHold {
    ::DSA* d;
    ~DsaHold() { ::DSA_free(d); }
  } hold{d};
  BnOsslPtr a, b;
  if (!private_shape(key, &a, &b)) throw Fail{EVP_R_DECODE_ERROR};
  // In the two-INTEGER form the private value is the second number, whereas gost_private takes the
  // first as the value and the second as its check.
  BnOsslPtr x(b ? b.release() : a.release());
  ::BN_set_flags(x.get(), DH_BN_FLG_CONSTTIME);
  BnOsslPtr y(::BN_new());
  ::BN_CTX* ctx = ::BN_CTX_new();
  // The public value is g^x mod p; with p = 23, g = 4 and x = 3 that is 64 mod 23 = 18.
  const bool made = y && ctx != nullptr &&
                    ::BN_mod_exp(y.get(), ::DSA_get0_g(d), x.get(), ::DSA_get0_p(d), ctx) == 1;
  ::BN_CTX_free(ctx);
  if (!made) throw Fail{EVP_R_BN_PUBKEY_ERROR};
  // The attribute is optional. When present it has to decode to exactly one INTEGER equal to the
  // computed value, and the key keeps the computed one.
  if (attr != nullptr) {
    std::vector<unsigned char> bits;
    if (!attribute_bits(attr, &bits)) throw Fail{EVP_R_BN_DECODE_ERROR};
    const unsigned char* q = bits.data();
    BnOsslPtr ya = integer(&q, bits.data() + bits.size());
    if (!ya || q != bits.data() + bits.size()) throw Fail{EVP_R_BN_DECODE_ERROR};
    if (::BN_cmp(ya.get(), y.get()) != 0) throw Fail{EVP_R_BN_PUBKEY_ERROR};
  }
  // On success the DSA object owns both numbers, so they are released only afterwards. On failure
  // the smart pointers still own and free them.
  if (::DSA_set0_key(d, y.get(), x.get()) != 1) throw Fail{ERR_R_MALLOC_FAILURE};
  y.release();
  x.release();
  hold.d = nullptr;
  return d;
}

// Holds a GOST key object while it is being built.
struct GostHold {
  // The type selects the matching free function, so it has to agree with what obj really points
  // to. Setting obj to null hands the object over to its next owner.
  int type;
  void* obj;
  ~GostHold() {
    if (obj == nullptr) return;
    if (type == 177 || type == 272)
      GOSTS_free(static_cast<GOSTS*>(obj));
    else
      ECGOST_free(static_cast<ECGOST*>(obj));
  }
};

// Builds the key object, still without key values, from the algorithm parameters; the caller owns
// it. The leading tag decides the form: 05 is NULL, 06 an object identifier and 30 a SEQUENCE. A
// tag the type doesn't accept, or no parameters at all, gives a NO_..._PARAMETERS reason, and
// content that fails to decode gives DECODE_ERROR.
void* gost_params(int type, const std::vector<unsigned char>& params) {
  const int tag = first_byte(params);
  const unsigned char* p = params.data();
  const long len = static_cast<long>(params.size());
  switch (type) {
    case 177: {
      // NULL parameters leave the values to R3410_assign_parameters. key_params writes this same
      // form for type 177 when save_parameters is 0.
      if (tag == 0x05) {
        GOSTS* g = GOSTS_new();
        if (g == nullptr) throw Fail{ERR_R_MALLOC_FAILURE};
        if (R3410_assign_parameters(g) != 1) {
          GOSTS_free(g);
          throw Fail{EVP_R_DECODE_ERROR};
        }
        return g;
      }
      if (tag != 0x30) throw Fail{EVP_R_NO_R3410_PARAMETERS};
      GOSTS* g = d2i_R3410params(nullptr, &p, len);
      if (g == nullptr) throw Fail{EVP_R_DECODE_ERROR};
      return g;
    }
    case 272: {
      if (tag != 0x30) throw Fail{EVP_R_NO_R3410_PARAMETERS};
      GOSTS* g = d2i_CP_R3410params(nullptr, &p, len);
      if (g == nullptr) throw Fail{EVP_R_DECODE_ERROR};
      return g;
    }
    case 181: {
      if (tag == 0x06) {
        ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, len);
        ECURVE* c = o != nullptr ? ECURVE_find_params_by_oid(o) : nullptr;
        ASN1_OBJECT_free(o);
        if (c == nullptr) throw Fail{EVP_R_DECODE_ERROR};
        ECGOST* k = ECGOST_new(c);
        ECURVE_free(c);
        if (k == nullptr) throw Fail{ERR_R_MALLOC_FAILURE};
        // Marks a curve that was given by identifier. key_params overwrites this field from
        // save_parameters when the key is written.
        k->param_form = 0;
        return k;
      }
      if (tag != 0x30) throw Fail{EVP_R_NO_ECGOST_PARAMETERS};
      ECGOST* k = d2i_ECGOSTparams(nullptr, &p, len);
      if (k == nullptr) throw Fail{EVP_R_DECODE_ERROR};
      return k;
    }
    // Only 271, 388 and 389 arrive here, since the caller has tested is_gost first.
    default: {
      if (tag != 0x30) throw Fail{EVP_R_NO_ECGOST_PARAMETERS};
      ECGOST* k = d2i_CP_ECGOSTparams(nullptr, &p, len);
      if (k == nullptr) throw Fail{EVP_R_DECODE_ERROR};
      return k;
    }
  }
}

// The size of the little-endian private value that other writers give a
// GOST R 34.10-2012 key, 0 for other types.
size_t engine_value_size(int type) { return type == 388 ? 32 : type == 389 ? 64 : 0; }

// The private number (wrapped with its check, or masked at once). A 2012 key
// whose bytes are no INTEGER or wrapped SEQUENCE may hold the little-endian
// value of its size, bare (as the GOST engine writes it) or in an OCTET
// STRING of its own (as Bouncy Castle writes it).
void gost_private(int type, void* obj, const std::vector<unsigned char>& key) {
  BnOsslPtr value, check;
  if (!private_shape(key, &value, &check)) {
    const size_t raw = engine_value_size(type);
    size_t at = 0;
    // For type 388 raw is 32, so 34 bytes starting 04 20 set at to 2 and skip that header, 32
    // bytes are read from offset 0, and any other size is refused. Type 389 works the same with 66
    // bytes starting 04 40, or 64.
    if (raw != 0 && key.size() == raw + 2 && key[0] == 0x04 && key[1] == raw) at = 2;
    if (raw == 0 || key.size() != raw + at) throw Fail{EVP_R_DECODE_ERROR};
    // private_shape may have filled both numbers before it failed, for instance on a SEQUENCE with
    // trailing bytes. A leftover check would make this plain value look wrapped.
    check.reset();
    value.reset(::BN_lebin2bn(key.data() + at, static_cast<int>(raw), nullptr));
    if (!value) throw Fail{EVP_R_BN_DECODE_ERROR};
  }
  BIGNUM* x = toolkit_bn(value.get());
  BIGNUM* c = check ? toolkit_bn(check.get()) : nullptr;
  if (x == nullptr || (check && c == nullptr)) {
    BN_clear_free(x);
    BN_clear_free(c);
    throw Fail{EVP_R_BN_DECODE_ERROR};
  }
  BIGNUM** xs;
  BIGNUM** cs;
  if (type == 177 || type == 272) {
    xs = &static_cast<GOSTS*>(obj)->x;
    cs = &static_cast<GOSTS*>(obj)->check;
  } else {
    xs = &static_cast<ECGOST*>(obj)->d;
    cs = &static_cast<ECGOST*>(obj)->check;
  }
  BN_clear_free(*xs);
  BN_clear_free(*cs);
  *xs = x;
  *cs = c;
  // A value with a check is still wrapped and is stored as it came, while a plain one is masked in
  // place. x already belongs to obj here, so the caller's GostHold frees it if masking fails.
  if (c == nullptr && BN_mask(x) != 1) throw Fail{ERR_R_INTERNAL_ERROR};
}

// Also refuses a null point and the point at infinity, so one call covers a decode that produced
// nothing as well as a bad point.
bool ec_on_curve(const ECPOINT* q) { return q != nullptr && !ECPOINT_is_infinity(q) && ECPOINT_lies_on_curve(q) == 1; }

// The public value from the attribute's bits; false when they do not decode.
bool gost_public_from(int type, void* obj, const std::vector<unsigned char>& bits) {
  // The encoding inside the bits depends on the type: an INTEGER for 177, an OCTET STRING with the
  // point for 181, and the CP decoders' own forms for the rest. The result goes into obj, where
  // gost_public picks it up for its comparison.
  const unsigned char* p = bits.data();
  const unsigned char* end = p + bits.size();
  const long len = static_cast<long>(bits.size());
  if (type == 177) {
    BnOsslPtr y = integer(&p, end);
    BIGNUM* t = y && p == end ? toolkit_bn(y.get()) : nullptr;
    if (t == nullptr) return false;
    GOSTS* g = static_cast<GOSTS*>(obj);
    BN_clear_free(g->y);
    g->y = t;
    return true;
  }
  if (type == 272) {
    GOSTS* g = static_cast<GOSTS*>(obj);
    return d2i_CP_R3410PublicKey(&g, &p, len) != nullptr;
  }
  ECGOST* k = static_cast<ECGOST*>(obj);
  // The old point goes first, so the check at the end judges only what these bits produced.
  ECPOINT_free(k->Q);
  k->Q = nullptr;
  if (type == 181) {
    const unsigned char* c = nullptr;
    long n = 0;
    if (!element(&p, end, 0x04, &c, &n) || p != end) return false;
    return ECPOINT_bin2point(&k->Q, c, n, k->curve) != nullptr && ec_on_curve(k->Q);
  }
  if (d2i_CP_ECGOSTPublicKey(&k, &p, len) == nullptr) return false;
  // Decoding is done in two steps: the octets are fetched back from the key, then turned into a
  // point on the key's curve.
  long n = 0;
  const unsigned char* oct = ECGOST_pub_octets(k, &n);
  return oct != nullptr && CP_ECPOINT_bin2point(&k->Q, oct, n, k->curve) != nullptr && ec_on_curve(k->Q);
}

void gost_public(int type, void* obj, const ASN1_TYPE* attr) {
  const bool gosts = type == 177 || type == 272;
  // A check value means that the private number is still wrapped. gost_private sets that field, so
  // it has to run before this function.
  const bool opaque = gosts ? static_cast<GOSTS*>(obj)->check != nullptr : static_cast<ECGOST*>(obj)->check != nullptr;
  if (attr != nullptr) {
    std::vector<unsigned char> bits;
    if (!attribute_bits(attr, &bits) || !gost_public_from(type, obj, bits)) throw Fail{EVP_R_BN_DECODE_ERROR};
    if (opaque) return;  // no private number to check it against
  } else if (opaque) {
    return;  // computed once the PSE opens the value
  }
  // A plain key: the public value follows from the private one, and an
  // attribute must carry that same value.
  if (gosts) {
    GOSTS* g = static_cast<GOSTS*>(obj);
    // The decoded value is moved aside because the generator writes to the same field. The object
    // ends up with the computed value, and the given one serves only for the comparison.
    BIGNUM* given = g->y;
    g->y = nullptr;
    const bool made = R3410_generate_pubkey(g) == 1;
    // same is also false when generation failed with a value given, so made has to be tested first
    // for the right reason to be reported.
    const bool same = given == nullptr || (made && bn_equal(given, g->y));
    BN_clear_free(given);
    if (!made) throw Fail{EVP_R_BN_DECODE_ERROR};
    if (!same) throw Fail{EVP_R_BN_PUBKEY_ERROR};
    return;
  }
  ECGOST* k = static_cast<ECGOST*>(obj);
  // The same exchange as for y above, with a curve point: ECPOINT_cmp returns 0 for equal points.
  ECPOINT* given = k->Q;
  k->Q = nullptr;
  const bool made = ECGOST_generate_pubkey(k) == 1;
  const bool same = given == nullptr || (made && ECPOINT_cmp(given, k->Q) == 0);
  ECPOINT_free(given);
  if (!made) throw Fail{EVP_R_BN_DECODE_ERROR};
  if (!same) throw Fail{EVP_R_BN_PUBKEY_ERROR};
}

void unsupported(const ASN1_OBJECT* o) {
  // The error is queued before the text is added, because the added data attaches to the latest
  // queue entry. A missing or empty identifier is reported as TYPE=NULL.
  to_err(EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM);
  char text[128] = "NULL";
  if (o != nullptr && o->length > 0) i2t_ASN1_OBJECT(text, sizeof text, o);
  ERR_add_error_data(2, "TYPE=", text);
}

// ---- key to PKCS#8 ----

template <class T, class F>
bool encode(F i2d, T* obj, std::vector<unsigned char>* out) {
  // The first call measures and the second writes. A second length that differs counts as failure,
  // and *out may then hold partial bytes, so callers must go by the result.
  const int n = i2d(obj, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  unsigned char* w = out->data();
  return i2d(obj, &w) == n;
}

// Wraps a finished encoding in an ASN1_TYPE without parsing it. It is labelled V_ASN1_SEQUENCE
// whatever its first byte is, and the caller owns the result.
ASN1_TYPE* raw_value(const std::vector<unsigned char>& der) {
  ASN1_TYPE* t = ASN1_TYPE_new();
  ::ASN1_STRING* s = t != nullptr ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  if (s == nullptr || ::ASN1_STRING_set(s, der.data(), static_cast<int>(der.size())) != 1) {
    vorna::ASN1_STRING_free(s);
    ASN1_TYPE_free(t);
    return nullptr;
  }
  // From here t owns s, so only t needs freeing.
  ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
  return t;
}

// The DER INTEGER of a (masked or plain) private number; the clear copy is
// wiped.
bool private_integer(const BIGNUM* x, std::vector<unsigned char>* out) {
  BnOsslPtr clear(bn_to_openssl(x, true));
  if (!clear) throw Fail{ERR_R_INTERNAL_ERROR};
  ::ERR_set_mark();
  ::ASN1_INTEGER* i = ::BN_to_ASN1_INTEGER(clear.get(), nullptr);
  // n stays -1 when the conversion fails and is set back to -1 when the second pass writes another
  // length, so one test at the end covers both. DER puts a zero byte before a set top bit: 0x80
  // becomes 02 02 00 80.
  int n = i != nullptr ? ::i2d_ASN1_INTEGER(i, nullptr) : -1;
  if (n > 0) {
    out->resize(static_cast<size_t>(n));
    unsigned char* w = out->data();
    if (::i2d_ASN1_INTEGER(i, &w) != n) n = -1;
  }
  if (i != nullptr) {
    ::OPENSSL_cleanse(i->data, static_cast<size_t>(i->length));
    ::ASN1_INTEGER_free(i);
  }
  ::ERR_pop_to_mark();
  return n > 0;
}

// Writes the two forms that private_shape reads back: a key with a check goes out through the
// opaque encoder without being unwrapped, and a plain one as a single INTEGER. A key without a
// private number throws ERR_R_INTERNAL_ERROR.
bool gost_private_der(EVP_PKEY* pkey, std::vector<unsigned char>* out) {
  const int type = pkey->type;
  if (type == 177 || type == 272) {
    const GOSTS* g = pkey->key.gosts;
    if (g->check != nullptr) return encode(i2d_R3410PrivateKey_opaque, g, out);
    if (g->x == nullptr) throw Fail{ERR_R_INTERNAL_ERROR};
    if (!private_integer(g->x, out)) throw Fail{EVP_R_ENCODE_ERROR};
    return true;
  }
  const ECGOST* k = pkey->key.ecgost;
  if (k->check != nullptr) return encode(i2d_ECGOSTPrivateKey_opaque, k, out);
  if (k->d == nullptr) throw Fail{ERR_R_INTERNAL_ERROR};
  if (!private_integer(k->d, out)) throw Fail{EVP_R_ENCODE_ERROR};
  return true;
}

// The algorithm parameters of the key; false for a NULL parameter.
bool key_params(EVP_PKEY* pkey, std::vector<unsigned char>* der) {
  const int type = pkey->type;
  bool ok = true;
  switch (type) {
    case 6: return false;
    case 116: {
      auto i2d = [](const ::DSA* d, unsigned char** o) {
        ::ERR_set_mark();
        // The wrapper drops the errors libcrypto queues, so a failure shows up only as the
        // ENCODE_ERROR thrown below.
        const int r = ::i2d_DSAparams(d, o != nullptr && *o != nullptr ? o : nullptr);
        ::ERR_pop_to_mark();
        return r;
      };
      ok = encode(i2d, pkey->key.dsa, der);
      break;
    }
    case 177:
      if (pkey->save_parameters == 0) return false;
      // Missing domain parameters are filled into the caller's own key object, so an export can
      // change the key.
      if ((pkey->key.gosts->p == nullptr || pkey->key.gosts->q == nullptr || pkey->key.gosts->a == nullptr) &&
          R3410_assign_parameters(pkey->key.gosts) != 1)
        throw Fail{ERR_R_INTERNAL_ERROR};
      ok = encode(i2d_R3410params, pkey->key.gosts, der);
      break;
    case 272: ok = encode(i2d_CP_R3410params, pkey->key.gosts, der); break;
    case 181:
      // This also writes to the caller's key: save_parameters decides the form on export, whatever
      // form the key was read with.
      pkey->key.ecgost->param_form = pkey->save_parameters;
      ok = encode(i2d_ECGOSTparams, pkey->key.ecgost, der);
      break;
    default:
      ok = encode(i2d_CP_ECGOSTparams, pkey->key.ecgost, der);
      break;
  }
  if (!ok) throw Fail{EVP_R_ENCODE_ERROR};
  return true;
}

void public_attribute(PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY* pkey) {
  X509_PUBKEY* spki = nullptr;
  // Builds a whole SubjectPublicKeyInfo just to reuse its per-type public key encoding. Only the
  // BIT STRING is taken from it, and the rest is freed.
  if (X509_PUBKEY_set(&spki, pkey) != 1) throw Fail{ERR_R_MALLOC_FAILURE};
  std::vector<unsigned char> bits;
  const int n = i2d_ASN1_bytes(spki->public_key, nullptr, -1, V_ASN1_UNIVERSAL);
  if (n > 0) {
    bits.resize(static_cast<size_t>(n));
    unsigned char* w = bits.data();
    i2d_ASN1_bytes(spki->public_key, &w, -1, V_ASN1_UNIVERSAL);
  }
  X509_PUBKEY_free(spki);
  ::ASN1_STRING* s = n > 0 ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  // Once added, the string belongs to the attribute. On each failure path it is still owned here
  // and is freed, and n <= 0 ends up here too through a null s.
  if (s == nullptr || ::ASN1_STRING_set(s, bits.data(), n) != 1 ||
      X509_ATTRIBUTE_add(&p8->attributes, NID_publicKey, V_ASN1_SEQUENCE, s, 0) != 1) {
    vorna::ASN1_STRING_free(s);
    throw Fail{ERR_R_MALLOC_FAILURE};
  }
}

}  // namespace

EVP_PKEY* EVP_PKCS82PKEY(PKCS8_PRIV_KEY_INFO* p8) {
  if (p8 == nullptr || p8->pkeyalg == nullptr || p8->pkey == nullptr) {
    to_err(ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // The two accepted states match the two layouts read below: the key inside an OCTET STRING, or
  // the key element placed there directly.
  if (p8->broken != PKCS8_OK && p8->broken != PKCS8_NO_OCTET) {
    to_err(EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE);
    return nullptr;
  }
  const ASN1_TYPE* attr = X509_ATTRIBUTE_get(p8->attributes, NID_publicKey);
  EVP_PKEY* pk = EVP_PKEY_new();
  if (pk == nullptr) {
    to_err(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  try {
    // The key bytes: an OCTET STRING's contents, or the raw element itself.
    Secret key;
    const ::ASN1_STRING* s = p8->pkey->value.asn1_string;
    if (p8->pkey->type == V_ASN1_OCTET_STRING && s != nullptr && s->length > 0)
      key.b.assign(s->data, s->data + s->length);
    else if (p8->pkey->type == V_ASN1_SEQUENCE && s != nullptr && s->length > 0)
      key.b.assign(s->data, s->data + s->length);
    else
      throw Fail{EVP_R_DECODE_ERROR};
    const int nid = OBJ_obj2nid(p8->pkeyalg->algorithm);
    // type is what EVP_PKEY_type makes of the identifier's nid and drives the choice of decoder.
    // The nid itself is kept for the CP curve types, which are assigned under it further down.
    const int type = EVP_PKEY_type(nid);
    const std::vector<unsigned char> params = type_der(p8->pkeyalg->parameter);
    if (type == 6) {
      EVP_PKEY_assign(pk, 6, read_rsa(key.b));
    } else if (type == 116) {
      EVP_PKEY_assign(pk, 116, read_dsa(params, key.b, attr));
    } else if (is_gost(type)) {
      // The order matters: the parameters create the object, the private step fills in the value
      // and its check, and the public step needs both to compute or compare. hold frees the object
      // if either later step throws.
      GostHold hold{type, gost_params(type, params)};
      gost_private(type, hold.obj, key.b);
      gost_public(type, hold.obj, attr);
      EVP_PKEY_assign(pk, is_ec_cp(type) ? nid : type, hold.obj);
      // pk owns the object now, so the holder must let go or it would be freed twice.
      hold.obj = nullptr;
    } else {
      // Returns directly instead of throwing, since unsupported() has queued its own error with
      // the TYPE text and the catch block would add another.
      unsupported(p8->pkeyalg->algorithm);
      EVP_PKEY_free(pk);
      return nullptr;
    }
  } catch (const Fail& f) {
    to_err(f.reason);
    EVP_PKEY_free(pk);
    return nullptr;
  } catch (...) {
    // Anything other than Fail, such as a vector that can't allocate, is reported as a memory
    // failure, so no exception leaves the function.
    to_err(ERR_R_MALLOC_FAILURE);
    EVP_PKEY_free(pk);
    return nullptr;
  }
  pk->read_form = 3;
  return pk;
}

PKCS8_PRIV_KEY_INFO* EVP_PKEY2PKCS8(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
  if (p8 == nullptr) {
    from_err(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  try {
    // A null key, or one without a key object, becomes type 0, which the next test rejects as
    // unsupported.
    const int type = pkey != nullptr && pkey->key.ptr != nullptr ? pkey->type : 0;
    if (type != 6 && type != 116 && !is_gost(type)) throw Fail{EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM};
    ASN1_OBJECT* o = OBJ_nid2obj(type);
    if (o == nullptr) throw Fail{EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM};
    // The new structure already holds an algorithm object and a parameter. Each is freed before
    // its replacement is stored, and p8 then frees the new ones on any later failure.
    ASN1_OBJECT_free(p8->pkeyalg->algorithm);
    p8->pkeyalg->algorithm = o;
    std::vector<unsigned char> params;
    ASN1_TYPE* t = key_params(pkey, &params) ? raw_value(params) : ASN1_TYPE_new();
    if (t == nullptr) throw Fail{ERR_R_MALLOC_FAILURE};
    // encode() never succeeds with zero bytes, so empty params mean that key_params returned false
    // and the fresh ASN1_TYPE must become an explicit NULL.
    if (params.empty()) ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
    ASN1_TYPE_free(p8->pkeyalg->parameter);
    p8->pkeyalg->parameter = t;

    Secret priv;
    if (type == 6) {
      if (!encode(i2d_PrivateKey, pkey, &priv.b)) throw Fail{EVP_R_ENCODE_ERROR};
    } else if (type == 116) {
      // The number is converted to the toolkit's type so that private_integer can serve DSA too.
      // The result is a lone INTEGER, which read_dsa accepts.
      const ::BIGNUM* x = ::DSA_get0_priv_key(pkey->key.dsa);
      BIGNUM* tx = x != nullptr ? toolkit_bn(x) : nullptr;
      const bool ok = tx != nullptr && private_integer(tx, &priv.b);
      BN_clear_free(tx);
      if (!ok) throw Fail{EVP_R_ENCODE_ERROR};
    } else if (!gost_private_der(pkey, &priv.b)) {
      throw Fail{EVP_R_ENCODE_ERROR};
    }
    // An RSA private key encoding already contains the modulus and public exponent, so only the
    // other types get the attribute.
    if (type != 6) public_attribute(p8, pkey);
    ::ASN1_STRING* oct = p8->pkey->value.asn1_string;
    // ASN1_STRING_set copies the bytes, so priv can wipe its own buffer at the end of the block.
    if (p8->pkey->type != V_ASN1_OCTET_STRING || oct == nullptr ||
        ::ASN1_STRING_set(oct, priv.b.data(), static_cast<int>(priv.b.size())) != 1)
      throw Fail{ERR_R_MALLOC_FAILURE};
  } catch (const Fail& f) {
    from_err(f.reason);
    // A specific reason is followed by a general one: a failed encoding leaves ENCODE_ERROR and
    // then ERR_R_INTERNAL_ERROR in the queue. The test avoids queuing the general one twice.
    if (f.reason != ERR_R_INTERNAL_ERROR) from_err(ERR_R_INTERNAL_ERROR);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return nullptr;
  } catch (...) {
    from_err(ERR_R_MALLOC_FAILURE);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return nullptr;
  }
  // The key was stored inside the OCTET STRING, the layout that PKCS8_OK stands for.
  p8->broken = PKCS8_OK;
  return p8;
}

}  // namespace vorna
