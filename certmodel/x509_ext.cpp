/*
 * Creates, copies, decodes and encodes single certificate extensions and lists of them.
 * ext_lengths measures and checks an extension and ext_write writes it; the encoders here are
 * built from this pair, and writing relies on the checks having passed. The decoders work through
 * D2iFrame and free only what they made. The two create_by functions check the type they are given
 * and share one helper, which stores copies of the object and the value.
 */
#include "certmodel/x509_ext.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "certmodel/x509_name.hpp"
#include "core/obj_mac.hpp"
#include "publickey/x509_pubkey.hpp"

namespace vorna {

// The new record has the undefined object, an empty value and, from calloc, critical 0; a caller
// fills these in before encoding.
X509_EXTENSION* X509_EXTENSION_new() {
  auto* ex = static_cast<X509_EXTENSION*>(std::calloc(1, sizeof(X509_EXTENSION)));
  if (ex != nullptr) {
    ex->object = OBJ_nid2obj(NID_undef);
    ex->value = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (ex->value != nullptr) return ex;
    std::free(ex);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_EXTENSION_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_EXTENSION_free(X509_EXTENSION* ex) {
  if (ex == nullptr) return;
  ASN1_OBJECT_free(ex->object);
  vorna::ASN1_STRING_free(ex->value);
  std::free(ex);
}

namespace {

// Content lengths of one extension: the OID, the BOOLEAN, the OCTET STRING.
bool ext_lengths(const X509_EXTENSION* ex, int* o, int* v, int* content) {
  const ASN1_OBJECT* obj = ex->object;
  // Refuses an extension without a usable object or value, so ext_write can use both pointers
  // without checks.
  if (obj == nullptr || obj->data == nullptr || obj->length <= 0 || ex->value == nullptr) return false;
  // With each length at most a quarter of INT_MAX, the two members, their headers and the BOOLEAN
  // still add up within an int.
  if (obj->length > INT_MAX / 4 || ex->value->length < 0 || ex->value->length > INT_MAX / 4) return false;
  *o = der_header_size(obj->length) + obj->length;
  *v = der_header_size(ex->value->length) + ex->value->length;
  *content = *o + (ex->critical ? 3 : 0) + *v;
  return true;
}

void ext_write(const X509_EXTENSION* ex, int content, unsigned char** pp) {
  der_put_header(pp, 0x30, content);
  der_put_header(pp, 0x06, ex->object->length);
  std::memcpy(*pp, ex->object->data, static_cast<size_t>(ex->object->length));
  *pp += ex->object->length;
  // critical defaults to FALSE, and DER leaves defaults out, so only TRUE is written. Its three
  // octets are the 3 counted in ext_lengths.
  if (ex->critical) {
    unsigned char* p = *pp;
    p[0] = 0x01;
    p[1] = 0x01;
    p[2] = 0xFF;
    *pp = p + 3;
  }
  der_put_header(pp, 0x04, ex->value->length);
  // An empty value may have a null data pointer, which memcpy must not be given.
  if (ex->value->length > 0) std::memcpy(*pp, ex->value->data, static_cast<size_t>(ex->value->length));
  *pp += ex->value->length;
}

}  // namespace

int i2d_X509_EXTENSION(const X509_EXTENSION* ex, unsigned char** pp) {
  if (ex == nullptr) return 0;
  int o, v, content;
  if (!ext_lengths(ex, &o, &v, &content)) return -1;
  // A 3-octet OID takes 5 octets, the critical flag 3 and a 2-octet value 4, so content is 12 and
  // the total 14.
  const int total = der_header_size(content) + content;
  if (pp == nullptr || *pp == nullptr) return total;
  ext_write(ex, content, pp);
  return total;
}

X509_EXTENSION* d2i_X509_EXTENSION(X509_EXTENSION** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_EXTENSION, pp, length);
  X509_EXTENSION* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  // A record made here gets its value from the input only (the decoder makes
  // a new string in any case).
  if (made && (ret = static_cast<X509_EXTENSION*>(std::calloc(1, sizeof(X509_EXTENSION)))) == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_EXTENSION_NEW, ERR_R_MALLOC_FAILURE);
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  if (made) ret->object = OBJ_nid2obj(NID_undef);
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->object);
  if (ok) {
    // An absent BOOLEAN means FALSE, so a reused record must lose its old flag first.
    ret->critical = 0;
    if (f.next_is(V_ASN1_BOOLEAN, V_ASN1_UNIVERSAL)) {
      const unsigned char* q = f.pos();
      int b = 0;
      ok = d2i_ASN1_BOOLEAN(&b, &q, f.left()) != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
      // Any nonzero value is stored as 1 and later written as FF; an explicit FALSE becomes 0 and
      // is left out when encoded again.
      ret->critical = b ? 1 : 0;
    }
  }
  ok = ok && f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->value) && f.close();
  if (!ok) {
    if (made) X509_EXTENSION_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

X509_EXTENSION* X509_EXTENSION_dup(const X509_EXTENSION* ex) {
  // Copies by encoding and decoding again, so an extension that ext_lengths refuses cannot be
  // duplicated.
  return ASN1_dup(i2d_X509_EXTENSION, d2i_X509_EXTENSION, ex);
}

namespace {

X509_EXTENSION* create(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit, const ::ASN1_STRING* data,
                       int func) {
  X509_EXTENSION* ret = ex != nullptr && *ex != nullptr ? *ex : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_EXTENSION_new()) == nullptr) return nullptr;
  // The copy is made before the old object is freed, so obj may even be the record's own object.
  ASN1_OBJECT* o = obj != nullptr ? OBJ_dup(obj) : nullptr;
  bool ok = o != nullptr;
  if (ok) {
    ASN1_OBJECT_free(ret->object);
    ret->object = o;
    ret->critical = crit != 0 ? 1 : 0;
    // Null data leaves the value as it is: empty in a new record, the earlier value in a reused
    // one.
    if (data != nullptr) {
      ::ERR_set_mark();
      ok = ::ASN1_STRING_set(ret->value, data->data, data->length) == 1;
      ::ERR_pop_to_mark();
      if (!ok) VORNA_ERR(ERR_LIB_X509, func, ERR_R_MALLOC_FAILURE);
    }
  }
  if (!ok) {
    // A given record stays with the caller; if only the value failed, its object and critical flag
    // have already changed.
    if (made) X509_EXTENSION_free(ret);
    return nullptr;
  }
  if (ex != nullptr) *ex = ret;
  return ret;
}

}  // namespace

X509_EXTENSION* X509_EXTENSION_create_by_NID(X509_EXTENSION** ex, int nid, int crit, const ::ASN1_STRING* data) {
  const ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  // An undefined or unknown NID stops here, before a given extension is touched.
  if (obj == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_EXTENSION_CREATE_BY_NID, X509_R_UNKNOWN_NID);
    return nullptr;
  }
  return create(ex, obj, crit, data, X509_F_X509_EXTENSION_CREATE_BY_NID);
}

X509_EXTENSION* X509_EXTENSION_create_by_OBJ(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit,
                                             const ::ASN1_STRING* data) {
  if (obj == nullptr || obj->length <= 0) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_EXTENSION_CREATE_BY_OBJ, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return create(ex, obj, crit, data, X509_F_X509_EXTENSION_CREATE_BY_OBJ);
}

X509_EXTENSIONS* d2i_X509_EXTENSIONS(X509_EXTENSIONS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_EXTENSIONS, pp, length);
  if (!f.open()) return nullptr;
  // A given stack is not emptied: decoded entries are pushed after those it already holds.
  X509_EXTENSIONS* sk = a != nullptr ? *a : nullptr;
  const bool made = sk == nullptr;
  if (made && (sk = stack_new<X509_EXTENSION>()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Until stack_push succeeds, the new entry belongs to this loop, so the later failure branches
  // free it themselves.
  while (!f.failed() && f.more()) {
    const unsigned char* q = f.pos();
    X509_EXTENSION* ex = d2i_X509_EXTENSION(nullptr, &q, f.left());
    if (ex == nullptr) {
      f.fail(ASN1_R_NESTED_ASN1_ERROR);
    } else if (!f.advance(q)) {
      X509_EXTENSION_free(ex);
    } else if (!stack_push(sk, ex)) {
      X509_EXTENSION_free(ex);
      f.fail(ERR_R_MALLOC_FAILURE);
    }
  }
  if (f.failed() || !f.close()) {
    if (made) X509_EXTENSIONS_free(sk);
    return nullptr;
  }
  if (a != nullptr) *a = sk;
  f.finish(pp);
  return sk;
}

int i2d_X509_EXTENSIONS(const X509_EXTENSIONS* exts, unsigned char** pp) {
  if (exts == nullptr) return 0;
  const int n = stack_num(exts);
  // Content lengths of the first extensions are kept for the writing pass.
  constexpr int kKept = 32;
  int kept[kKept];
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    int o, v, content;
    const X509_EXTENSION* ex = stack_value(exts, i);
    if (ex == nullptr || !ext_lengths(ex, &o, &v, &content)) return -1;
    // Saves measuring twice for the first 32 entries; from index 32 on, the writing pass works the
    // length out again.
    if (i < kKept) kept[i] = content;
    sum += der_header_size(content) + content;
    // Stops before the sum grows too large for the int total, with room left for the outer header.
    if (sum > INT_MAX / 2) return -1;
  }
  const int total = der_header_size(sum) + static_cast<int>(sum);
  if (pp == nullptr || *pp == nullptr) return total;
  der_put_header(pp, 0x30, sum);
  for (int i = 0; i < n; ++i) {
    const X509_EXTENSION* ex = stack_value(exts, i);
    int o, v, content = i < kKept ? kept[i] : 0;
    if (i >= kKept) ext_lengths(ex, &o, &v, &content);
    ext_write(ex, content, pp);
  }
  return total;
}

// Writes a list whose total length is already known. The total must come from measuring the same
// unchanged list, and pp must point to a real buffer, since there is no measuring mode.
int i2d_X509_EXTENSIONS_measured(const X509_EXTENSIONS* exts, unsigned char** pp, int total) {
  if (exts == nullptr) return 0;
  // Starts from the shortest header, two octets, and steps down until header and content fit. A
  // total of 203 starts at 201, which needs 204, and settles on 200 with a 3-octet header.
  long content = total - 2;
  while (content > 0 && der_header_size(content) + content > total) --content;
  // Some totals cannot occur: for 130, content 128 needs 131 octets and 127 gives only 129, so the
  // call fails before writing.
  if (content < 0 || der_header_size(content) + content != total) return -1;
  der_put_header(pp, 0x30, content);
  for (int i = 0, n = stack_num(exts); i < n; ++i) {
    int o, v, len;
    const X509_EXTENSION* ex = stack_value(exts, i);
    if (ex == nullptr || !ext_lengths(ex, &o, &v, &len)) return -1;
    ext_write(ex, len, pp);
  }
  return total;
}

void X509_EXTENSIONS_free(X509_EXTENSIONS* exts) { stack_pop_free(exts, &X509_EXTENSION_free); }

}  // namespace vorna
