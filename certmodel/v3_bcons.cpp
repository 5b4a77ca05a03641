// basicConstraints: SEQUENCE { cA BOOLEAN (written only when set), pathLen
// INTEGER OPTIONAL }, and the configuration-pair helpers of the extension
// text slots.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"

namespace vorna {

// ---- Configuration pairs ----

void v3_conf_err(const ::CONF_VALUE* v) {
  if (v == nullptr) return;
  // The 6 counts the strings that follow and must change with them. The data attaches to the
  // newest error, so callers queue theirs first.
  ERR_add_error_data(6, "section:", v->section != nullptr ? v->section : "", ",name:",
                     v->name != nullptr ? v->name : "", ",value:", v->value != nullptr ? v->value : "");
}

int v3_add_value(const char* name, const char* value, CONF_VALUES** list) {
  ::ERR_set_mark();
  // An append may create the list, so *list can change; callers must go on with the updated
  // pointer.
  const int ok = ::X509V3_add_value(name, value, list);
  ::ERR_pop_to_mark();
  return ok != 0 ? 1 : 0;
}

int v3_get_value_bool(const ::CONF_VALUE* v, int func, int* out) {
  // Matching is exact, so "True" or "1" is refused. On failure *out keeps its old value.
  const char* s = v != nullptr ? v->value : nullptr;
  if (s != nullptr) {
    for (const char* t : {"TRUE", "true", "Y", "y", "YES", "yes"})
      if (std::strcmp(s, t) == 0) {
        *out = 255;
        return 1;
      }
    for (const char* f : {"FALSE", "false", "N", "n", "NO", "no"})
      if (std::strcmp(s, f) == 0) {
        *out = 0;
        return 1;
      }
  }
  VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_INVALID_BOOLEAN_STRING);
  v3_conf_err(v);
  return 0;
}

int v3_get_value_int(const ::CONF_VALUE* v, int func, ::ASN1_INTEGER** out) {
  ::ASN1_INTEGER* i = nullptr;
  // Empty text is refused here, before the parser sees it, and ends in the same error as a
  // malformed number.
  if (v != nullptr && v->value != nullptr && v->value[0] != '\0') {
    ::ERR_set_mark();
    // Entries queued by the parser are dropped by the pop, so the caller sees the single
    // X509V3_R_INVALID_NUMBER entry with the pair's data.
    i = ::s2i_ASN1_INTEGER(nullptr, v->value);
    ::ERR_pop_to_mark();
  }
  // *out is untouched on this path. It is released and replaced only once a new number exists, so
  // it must hold null or an owned INTEGER on entry.
  if (i == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_INVALID_NUMBER);
    v3_conf_err(v);
    return 0;
  }
  ::ASN1_INTEGER_free(*out);
  *out = i;
  return 1;
}

void v3_conf_free(CONF_VALUES* list) {
  ::OPENSSL_sk_pop_free(reinterpret_cast<::OPENSSL_STACK*>(list),
                        [](void* c) { ::X509V3_conf_free(static_cast<::CONF_VALUE*>(c)); });
}

ASN1_OBJECT* v3_txt2obj(const char* text) {
  ASN1_OBJECT* o = text != nullptr ? OBJ_txt2obj(text, 0) : nullptr;
  // An object without identifier bytes has nothing to encode, so it is treated like unknown text.
  if (o != nullptr && (o->length <= 0 || o->data == nullptr)) {
    ASN1_OBJECT_free(o);
    return nullptr;
  }
  return o;
}

// ---- basicConstraints ----

namespace {

::ASN1_INTEGER* d2i_int(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::d2i_ASN1_INTEGER(a, pp, length);
  ::ERR_pop_to_mark();
  // The library's own error entries are gone by now; a null result is the only sign of failure
  // left to the caller.
  return r;
}

// The BOOLEAN's content byte itself (the shared reader keeps only 0 or 1).
int* d2i_bool_byte(int* out, const unsigned char** pp, long length) {
  Asn1Header h;
  // The tag number is not checked here, so the caller must have done that. For 01 01 FF the header
  // takes 2 bytes, the content byte gives 255 and *pp moves on by 3.
  if (!asn1_read_header(*pp, length, &h) || h.constructed || h.length != 1 || h.hlen + 1 > length) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BOOLEAN, ASN1_R_BOOLEAN_IS_WRONG_LENGTH, *pp, *pp);
    return nullptr;
  }
  *out = (*pp)[h.hlen];
  *pp += h.hlen + 1;
  return out;
}

}  // namespace

BASIC_CONSTRAINTS* BASIC_CONSTRAINTS_new() {
  // Zeroed memory is already a valid value: ca is 0 and pathlen is null, which
  // i2d_BASIC_CONSTRAINTS writes as an empty SEQUENCE.
  auto* a = static_cast<BASIC_CONSTRAINTS*>(std::calloc(1, sizeof(BASIC_CONSTRAINTS)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_BASIC_CONSTRAINTS_NEW, ERR_R_MALLOC_FAILURE);
  return a;
}

void BASIC_CONSTRAINTS_free(BASIC_CONSTRAINTS* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->pathlen);
  std::free(a);
}

// Lengths are summed first because the SEQUENCE header comes before its content. With ca 255 and
// pathlen 0 the members take 3 + 3 bytes and the total is 8: 30 06 01 01 FF 02 01 00.
int i2d_BASIC_CONSTRAINTS(BASIC_CONSTRAINTS* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  int len = 0;
  // A BOOLEAN takes tag, length and one content byte. A zero ca is left out, as DER requires for a
  // default value.
  if (a->ca != 0) len += 3;
  int plen = 0;
  if (a->pathlen != nullptr) {
    if ((plen = i2d_ASN1_bytes(a->pathlen, nullptr, V_ASN1_INTEGER, V_ASN1_UNIVERSAL)) <= 0) return -1;
    len += plen;
  }
  const int total = asn1_object_size(1, len, V_ASN1_SEQUENCE);
  // A null pp or *pp asks for the size alone, so a caller can measure, allocate and call again.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, len, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  if (a->ca != 0) {
    unsigned char* p = *pp;
    p[0] = V_ASN1_BOOLEAN;
    p[1] = 1;
    p[2] = static_cast<unsigned char>(a->ca & 0xFF);
    *pp += 3;
  }
  // The header already promises plen bytes, so a second pass that writes a different number makes
  // the encoding unusable and fails.
  if (a->pathlen != nullptr && i2d_ASN1_bytes(a->pathlen, pp, V_ASN1_INTEGER, V_ASN1_UNIVERSAL) != plen) return -1;
  return total;
}

BASIC_CONSTRAINTS* d2i_BASIC_CONSTRAINTS(BASIC_CONSTRAINTS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_BASIC_CONSTRAINTS, pp, length);
  if (!f.open()) return nullptr;
  // A value passed in through a is reused; otherwise a new one is made, and only that one may be
  // freed on failure.
  BASIC_CONSTRAINTS* ret = a != nullptr && *a != nullptr ? *a : BASIC_CONSTRAINTS_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = true;
  ret->ca = 0;  // a reused value keeps nothing of its old content
  ::ASN1_INTEGER_free(ret->pathlen);
  ret->pathlen = nullptr;
  // 0x21 is the BOOLEAN tag with the constructed bit. It is let in so that d2i_bool_byte refuses
  // it as a bad BOOLEAN.
  if (f.more() && (f.pos()[0] == 0x01 || f.pos()[0] == 0x21)) {
    const unsigned char* q = f.pos();
    ok = d2i_bool_byte(&ret->ca, &q, f.left()) != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
  }
  // 0x22 is likewise the constructed form of INTEGER. Both members are optional but ordered: a
  // BOOLEAN after the INTEGER is not read here and is left for close() to deal with.
  if (ok && f.more() && (f.pos()[0] == 0x02 || f.pos()[0] == 0x22)) ok = f.member(d2i_int, &ret->pathlen);
  if (!ok || !f.close()) {
    // A reused value stays with the caller, but its old content has already been cleared.
    if (a == nullptr || *a != ret) BASIC_CONSTRAINTS_free(ret);
    return nullptr;
  }
  // *a and the caller's read position are updated only after the whole SEQUENCE has been accepted.
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

int BASIC_CONSTRAINTS_set(BASIC_CONSTRAINTS* bc, int ca, int pathlen) {
  if (bc == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_BASIC_CONSTRAINTS_SET, X509V3_R_FAILED);
    return 0;
  }
  if (ca == 0) {
    bc->ca = 0;
    return 1;
  }
  bc->ca = 255;
  // A negative pathlen leaves any existing path length in place; it does not remove it.
  if (pathlen >= 0) {
    ::ASN1_INTEGER* v = bc->pathlen != nullptr ? bc->pathlen : ::ASN1_INTEGER_new();
    ::ERR_set_mark();
    const int ok = v != nullptr && ::ASN1_INTEGER_set(v, pathlen) == 1;
    ::ERR_pop_to_mark();
    if (!ok) {
      // Only an INTEGER allocated in this call is freed, since an existing one still belongs to
      // bc. ca is already 255 on this path.
      if (v != bc->pathlen) ::ASN1_INTEGER_free(v);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_BASIC_CONSTRAINTS_SET, X509V3_R_FAILED);
      return 0;
    }
    bc->pathlen = v;
  }
  return 1;
}

CONF_VALUES* i2v_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD*, BASIC_CONSTRAINTS* bc, CONF_VALUES* list) {
  if (bc == nullptr) return list;
  // CA is printed even when the encoding omitted it, while pathlen appears only when present.
  v3_add_value("CA", bc->ca != 0 ? "TRUE" : "FALSE", &list);
  if (bc->pathlen != nullptr) {
    ::ERR_set_mark();
    char* t = ::i2s_ASN1_INTEGER(nullptr, bc->pathlen);
    ::ERR_pop_to_mark();
    if (t != nullptr) v3_add_value("pathlen", t, &list);
    ::OPENSSL_free(t);
  }
  return list;
}

BASIC_CONSTRAINTS* v2i_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD*, X509V3_CTX*, CONF_VALUES* values) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (bc == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_BASIC_CONSTRAINTS, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // No pairs at all gives a value with ca 0 and no path length. When a name is repeated the last
  // pair wins, because v3_get_value_int frees the number it replaces.
  for (int i = 0; i < conf_num(values); ++i) {
    ::CONF_VALUE* v = conf_value(values, i);
    bool ok;
    // Names are compared exactly, so "ca" or "CA.1" is refused as an invalid name.
    if (v->name != nullptr && std::strcmp(v->name, "CA") == 0) {
      ok = v3_get_value_bool(v, X509V3_F_V2I_BASIC_CONSTRAINTS, &bc->ca) != 0;
    } else if (v->name != nullptr && std::strcmp(v->name, "pathlen") == 0) {
      ok = v3_get_value_int(v, X509V3_F_V2I_BASIC_CONSTRAINTS, &bc->pathlen) != 0;
    } else {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_BASIC_CONSTRAINTS, X509V3_R_INVALID_NAME);
      v3_conf_err(v);
      ok = false;
    }
    if (!ok) {
      // Frees a path length read from an earlier pair as well, so no partial value is returned.
      BASIC_CONSTRAINTS_free(bc);
      return nullptr;
    }
  }
  return bc;
}

X509V3_EXT_METHOD v3_bcons = {87, 0, v3thunk::make<BASIC_CONSTRAINTS_new>, v3thunk::release<BASIC_CONSTRAINTS_free>,
                               v3thunk::d2i<d2i_BASIC_CONSTRAINTS>, v3thunk::i2d<i2d_BASIC_CONSTRAINTS>, nullptr, nullptr,
                               v3thunk::i2v<i2v_BASIC_CONSTRAINTS>, v3thunk::v2i<v2i_BASIC_CONSTRAINTS>, nullptr, nullptr,
                               nullptr, nullptr};

}  // namespace vorna
