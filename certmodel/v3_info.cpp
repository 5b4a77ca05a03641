// AccessDescription ::= SEQUENCE { accessMethod OBJECT IDENTIFIER,
// accessLocation GeneralName }, and the lists of them.
#include "certmodel/v3_info.hpp"

#include <cstdlib>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "core/err.hpp"

namespace vorna {

// Handles lists that pair an object identifier with a general name, from DER or text to printed
// output. A description owns both its members, and a list owns its descriptions, so freeing the
// list releases everything below it. The authority and subject variants are the same type and
// share the codec, the adder and the printer. Printing goes through the two general name helpers
// here, which turn a name into name-value pairs and write one line for each.
int v3_print_general_name(::BIO* out, GENERAL_NAME* gen, int indent) {
  CONF_VALUES* l = i2v_GENERAL_NAME(nullptr, gen, nullptr);
  // The result depends only on whether the name gave pairs, not on whether the output accepted
  // them.
  int ok = conf_num(l) > 0 ? 1 : 0;
  for (int i = 0; i < conf_num(l); ++i) {
    ::CONF_VALUE* c = conf_value(l, i);
    ::BIO_printf(out, "%*s%s: %s\n", indent, "", c->name != nullptr ? c->name : "",
                 c->value != nullptr ? c->value : "");
  }
  v3_conf_free(l);
  return ok;
}

// An empty list succeeds. Names printed before the failing one stay in the output.
int v3_print_general_names(::BIO* out, GENERAL_NAMES* gens, int indent) {
  for (int i = 0; i < stack_num(gens); ++i)
    if (!v3_print_general_name(out, stack_value(gens, i), indent)) return 0;
  return 1;
}

ACCESS_DESCRIPTION* ACCESS_DESCRIPTION_new() {
  // Zeroed memory lets the failure path below free a half-built record: if the object cannot be
  // made, location is still NULL, which GENERAL_NAME_free accepts.
  auto* a = static_cast<ACCESS_DESCRIPTION*>(std::calloc(1, sizeof(ACCESS_DESCRIPTION)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_ACCESS_DESCRIPTION, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if ((a->method = ASN1_OBJECT_new()) == nullptr || (a->location = GENERAL_NAME_new()) == nullptr) {
    ACCESS_DESCRIPTION_free(a);
    return nullptr;
  }
  return a;
}

void ACCESS_DESCRIPTION_free(ACCESS_DESCRIPTION* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->method);
  GENERAL_NAME_free(a->location);
  std::free(a);
}

int i2d_ACCESS_DESCRIPTION(ACCESS_DESCRIPTION* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    // The members go out in SEQUENCE order through the same p, each continuing where the previous
    // one ended. An object of 10 bytes and a name of 30 give a sum of 40; a member that add
    // refuses makes the whole result -1.
    if (!v3thunk::add(&sum, i2d_ASN1_OBJECT(a->method, p)) || !v3thunk::add(&sum, i2d_GENERAL_NAME(a->location, p)))
      return -1;
    return sum;
  });
}

ACCESS_DESCRIPTION* d2i_ACCESS_DESCRIPTION(ACCESS_DESCRIPTION** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_ACCESS_DESCRIPTION, pp, length);
  if (!f.open()) return nullptr;
  // A record passed in by the caller is refilled in place; otherwise a new one is made with both
  // members allocated.
  ACCESS_DESCRIPTION* ret = a != nullptr && *a != nullptr ? *a : ACCESS_DESCRIPTION_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The calls run in the order of the encoding and stop at the first failure; close comes last,
  // once both members are read.
  if (!f.member(d2i_ASN1_OBJECT, &ret->method) || !f.member(d2i_GENERAL_NAME, &ret->location) || !f.close()) {
    // Frees only a record made here. One supplied by the caller remains the caller's, possibly
    // with its first member already replaced.
    if (a == nullptr || *a != ret) ACCESS_DESCRIPTION_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  // Reached only on success, after *a is set, so the two outputs change together.
  f.finish(pp);
  return ret;
}

INFO_ACCESS* INFO_ACCESS_new() { return stack_new<ACCESS_DESCRIPTION>(); }
void INFO_ACCESS_free(INFO_ACCESS* a) { stack_pop_free(a, ACCESS_DESCRIPTION_free); }
INFO_ACCESS* AUTHORITY_INFO_ACCESS_new() { return INFO_ACCESS_new(); }
void AUTHORITY_INFO_ACCESS_free(INFO_ACCESS* a) { INFO_ACCESS_free(a); }
INFO_ACCESS* SUBJECT_INFO_ACCESS_new() { return INFO_ACCESS_new(); }
void SUBJECT_INFO_ACCESS_free(INFO_ACCESS* a) { INFO_ACCESS_free(a); }

int i2d_INFO_ACCESS(INFO_ACCESS* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_ACCESS_DESCRIPTION, V_ASN1_SEQUENCE);
}

INFO_ACCESS* d2i_INFO_ACCESS(INFO_ACCESS** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_ACCESS_DESCRIPTION, ACCESS_DESCRIPTION_free, V_ASN1_SEQUENCE);
}

int INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location) {
  if (list == nullptr || method == nullptr || location == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  // Allocated directly rather than with ACCESS_DESCRIPTION_new, because both members are made
  // below and would overwrite, and so leak, the ones that function allocates.
  auto* ad = static_cast<ACCESS_DESCRIPTION*>(std::calloc(1, sizeof(ACCESS_DESCRIPTION)));
  bool ok = ad != nullptr;
  bool twice = false;
  // Each step runs only while the earlier ones succeeded. An unknown method sets twice and skips
  // the location and the push; a failed allocation or push leaves twice false.
  if (ok && (ad->method = v3_txt2obj(method)) == nullptr) ok = false, twice = true;
  if (ok && (ad->location = a2i_GENERAL_NAME(kind, location)) == nullptr) ok = false, twice = true;
  // After a successful push the list owns the description, so the early return must not free it.
  if (ok && !stack_push(list, ad)) ok = false;
  if (ok) return 1;
  if (twice) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
  VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
  // Accepts every stage of failure: a NULL record, one without a location, or a complete one the
  // list did not take.
  ACCESS_DESCRIPTION_free(ad);
  return 0;
}

int AUTHORITY_INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location) {
  return INFO_ACCESS_add(list, method, kind, location);
}
int SUBJECT_INFO_ACCESS_add(INFO_ACCESS* list, const char* method, int kind, const void* location) {
  return INFO_ACCESS_add(list, method, kind, location);
}

int i2r_info_access(const X509V3_EXT_METHOD*, INFO_ACCESS* list, ::BIO* out, int indent) {
  for (int i = 0; i < stack_num(list); ++i) {
    ACCESS_DESCRIPTION* ad = stack_value(list, i);
    ::BIO_printf(out, "%*sAccess Method: ", indent, "");
    i2a_ASN1_OBJECT(out, ad->method);
    ::BIO_printf(out, "\n%*sAccess Location:\n", indent, "");
    // The location is set two columns deeper than its heading: an indent of 12 prints the name at
    // 14. A location without text ends the printing with 0, after its headings are already
    // written.
    if (!v3_print_general_name(out, ad->location, indent + 2)) return 0;
  }
  return 1;
}

// Uses the i2r slot, which writes straight to the output, in place of the string or name-value
// slots. No parsing slot is filled, so lists are built with INFO_ACCESS_add or by decoding.
X509V3_EXT_METHOD v3_info = {206, 0, v3thunk::make<INFO_ACCESS_new>, v3thunk::release<INFO_ACCESS_free>,
                             v3thunk::d2i<d2i_INFO_ACCESS>, v3thunk::i2d<i2d_INFO_ACCESS>, nullptr, nullptr,
                             nullptr, nullptr, v3thunk::i2r<i2r_info_access>, nullptr, nullptr, nullptr};

// Same functions as v3_info under another number, so a change to any of them affects both
// extensions.
X509V3_EXT_METHOD v3_sinfo = {207, 0, v3thunk::make<INFO_ACCESS_new>, v3thunk::release<INFO_ACCESS_free>,
                              v3thunk::d2i<d2i_INFO_ACCESS>, v3thunk::i2d<i2d_INFO_ACCESS>, nullptr, nullptr,
                              nullptr, nullptr, v3thunk::i2r<i2r_info_access>, nullptr, nullptr, nullptr};

}  // namespace vorna
