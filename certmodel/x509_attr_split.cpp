/*
 * Flattens a set of request attributes into an ATTRIBUTE list, and also turns a string into text
 * and packs four words into one buffer. The split takes the first value of each attribute and lets
 * its NID decide the path: extension requests are decoded into an extension list, other strings
 * are printed through a memory BIO and appended. Both results stay local until the loop has ended,
 * so a failure frees them and leaves the caller's extension list untouched.
 */
#include "certmodel/x509_attr_split.hpp"

#include <string>

#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_split.hpp"
#include "core/asn1_type.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
constexpr int kReasonSplit = 100;
constexpr int kNidExtReq = 253;
constexpr int kNidMsExtReq = 257;

const ASN1_TYPE* first_value(const X509_ATTRIBUTE* a) {
  if (a->single) return a->value.single;
  return stack_num(a->value.set) > 0 ? stack_value(a->value.set, 0) : nullptr;
}

// For these types the value union holds no ASN1_STRING, so reading that member would misinterpret
// it; NULL makes the caller skip the attribute or reject the extension request.
const ::ASN1_STRING* string_of(const ASN1_TYPE* v) {
  if (v == nullptr || v->type == V_ASN1_BOOLEAN || v->type == V_ASN1_OBJECT || v->type == V_ASN1_NULL ||
      v->type == V_ASN1_TYPE_UNSET)
    return nullptr;
  return v->value.asn1_string;
}

}  // namespace

ATTRIBUTE* X509_ATTRIBUTES_split(const Stack<X509_ATTRIBUTE>* attrs, X509_EXTENSIONS** exts) {
  ATTRIBUTE* head = nullptr;
  X509_EXTENSIONS* decoded = nullptr;
  bool ok = true;
  try {
    for (int i = 0, n = stack_num(attrs); ok && i < n; ++i) {
      const X509_ATTRIBUTE* a = stack_value(attrs, i);
      const int nid = a->object != nullptr ? OBJ_obj2nid(a->object) : 0;
      const ::ASN1_STRING* s = string_of(first_value(a));
      if (nid == kNidExtReq || nid == kNidMsExtReq) {
        const unsigned char* p = s != nullptr ? s->data : nullptr;
        X509_EXTENSIONS* e = p != nullptr ? d2i_X509_EXTENSIONS(nullptr, &p, s->length) : nullptr;
        if (e == nullptr) {
          ok = false;
          break;
        }
        // When several extension requests are present the last one wins, and the earlier list is
        // released here.
        X509_EXTENSIONS_free(decoded);
        decoded = e;
        continue;
      }
      if (s == nullptr) continue;
      ::BIO* mem = ::BIO_new(::BIO_s_mem());
      int type = s->type;
      ok = mem != nullptr && name_value_text(mem, s, &type) != 0;
      if (ok) {
        char* text = nullptr;
        // text points into the BIO's own buffer, so it must be used before BIO_free.
        const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);
        ok = ATTRIBUTE_add_ex(&head, nid, len > 0 ? text : "", len > 0 ? static_cast<int>(len) : 0, type) != nullptr;
      }
      ::BIO_free(mem);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    ATTRIBUTE_free(head);
    X509_EXTENSIONS_free(decoded);
    VORNA_ERR(kLibCadb, CADB_F_X509_ATTRIBUTES_SPLIT, kReasonSplit);
    return nullptr;
  }
  if (decoded != nullptr) {
    if (exts != nullptr) {
      X509_EXTENSIONS_free(*exts);
      *exts = decoded;
    } else {
      X509_EXTENSIONS_free(decoded);
    }
  }
  return head;
}

BUFFER* ASN1_STRING_get_value(const ::ASN1_STRING* s) {
  if (s == nullptr) return nullptr;
  ::BIO* mem = ::BIO_new(::BIO_s_mem());
  if (mem == nullptr) return nullptr;
  BUFFER* b = nullptr;
  if (BIO_write_asn1_string(mem, s->type, s->data, s->length)) {
    char* text = nullptr;
    const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);
    // An empty value yields an empty buffer, which keeps it distinct from the NULL of a failure.
    b = len > 0 ? BUFFER_fill(text, static_cast<int>(len)) : BUFFER_new();
  }
  ::BIO_free(mem);
  return b;
}

BUFFER* CERT_get_serial_number(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  unsigned char out[20];
  int n = 0;
  for (uint32_t v : {a, b, c, d}) {
    // Zero still takes one byte: 0 gives 01 00, and 0x1234 gives 02 12 34. Testing k < 4 first
    // prevents a shift by 32, and four groups of at most five bytes fit out exactly.
    int k = 1;
    while (k < 4 && (v >> (8 * k)) != 0) ++k;
    out[n++] = static_cast<unsigned char>(k);
    for (int i = k - 1; i >= 0; --i) out[n++] = static_cast<unsigned char>(v >> (8 * i));
  }
  return BUFFER_fill(out, n);
}

}  // namespace vorna
