// extendedKeyUsage: SEQUENCE OF OBJECT IDENTIFIER.
#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"

namespace vorna {

// Keeps the extended key usage value as a stack of object identifiers that owns its elements, and
// converts it to and from DER and name-value text. Text enters through EXTENDED_KEY_USAGE_add, one
// identifier at a time, or through v2i_ext_ku, which builds a whole list from configuration pairs;
// both resolve it with v3_txt2obj. The DER codec hands the element functions to the generic SET
// routines with a SEQUENCE tag. The method table at the end ties these functions to the extension
// through thunks.
EXTENDED_KEY_USAGE* EXTENDED_KEY_USAGE_new() { return stack_new<ASN1_OBJECT>(); }

void EXTENDED_KEY_USAGE_free(EXTENDED_KEY_USAGE* a) { stack_pop_free(a, ASN1_OBJECT_free); }

int EXTENDED_KEY_USAGE_add(EXTENDED_KEY_USAGE* eku, const char* text) {
  if (eku == nullptr || text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  ASN1_OBJECT* o = v3_txt2obj(text);
  if (o == nullptr) {
    // Text that names no object queues two entries, first under the V2I_EXT_KU function and then
    // under R2I_CERTPOL; the other failures here queue only the second.
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_EXT_KU, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  // The list owns the object only once the push succeeds, so a failed push has to free it here.
  if (!stack_push(eku, o)) {
    ASN1_OBJECT_free(o);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  return 1;
}

EXTENDED_KEY_USAGE* d2i_ext_ku(EXTENDED_KEY_USAGE** a, const unsigned char** pp, long length) {
  // ASN1_OBJECT_free is passed along so that elements already decoded can be released if a later
  // one fails.
  return d2i_ASN1_SET(a, pp, length, d2i_ASN1_OBJECT, ASN1_OBJECT_free, V_ASN1_SEQUENCE);
}

int i2d_ext_ku(EXTENDED_KEY_USAGE* a, unsigned char** pp) { return i2d_ASN1_SET(a, pp, i2d_ASN1_OBJECT, V_ASN1_SEQUENCE); }

CONF_VALUES* i2v_ext_ku(const X509V3_EXT_METHOD*, EXTENDED_KEY_USAGE* eku, CONF_VALUES* list) {
  for (int i = 0; i < stack_num(eku); ++i) {
    char buf[80];
    i2t_ASN1_OBJECT(buf, sizeof buf, stack_value(eku, i));
    // The pair gets no name, only a value. The address of list is passed because the call may
    // replace the pointer, so callers must go on with the returned list.
    v3_add_value(nullptr, buf, &list);
  }
  return list;
}

EXTENDED_KEY_USAGE* v2i_ext_ku(const X509V3_EXT_METHOD*, X509V3_CTX*, CONF_VALUES* values) {
  EXTENDED_KEY_USAGE* eku = EXTENDED_KEY_USAGE_new();
  if (eku == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_EXT_KU, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0; i < conf_num(values); ++i) {
    ::CONF_VALUE* v = conf_value(values, i);
    // A bare item such as serverAuth arrives as a name without a value, while in a name and value
    // pair the value is the identifier and the name is ignored.
    const char* text = v->value != nullptr ? v->value : v->name;
    ASN1_OBJECT* o = v3_txt2obj(text);
    if (o == nullptr) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_EXT_KU, X509V3_R_INVALID_OBJECT_IDENTIFIER);
      v3_conf_err(v);
      // The result is all or nothing: one bad item discards the identifiers gathered before it.
      EXTENDED_KEY_USAGE_free(eku);
      return nullptr;
    }
    if (!stack_push(eku, o)) {
      ASN1_OBJECT_free(o);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_EXT_KU, ERR_R_MALLOC_FAILURE);
      EXTENDED_KEY_USAGE_free(eku);
      return nullptr;
    }
  }
  return eku;
}

X509V3_EXT_METHOD v3_ext_ku = {126,
                               X509V3_EXT_MULTILINE,
                               v3thunk::make<EXTENDED_KEY_USAGE_new>,
                               v3thunk::release<EXTENDED_KEY_USAGE_free>,
                               v3thunk::d2i<d2i_ext_ku>,
                               v3thunk::i2d<i2d_ext_ku>,
                               nullptr,
                               nullptr,
                               v3thunk::i2v<i2v_ext_ku>,
                               v3thunk::v2i<v2i_ext_ku>,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};

}  // namespace vorna
