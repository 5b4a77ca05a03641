// SubjectDirectoryAttributes ::= SEQUENCE OF Attribute, and its text.
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_dirattr.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/obj.hpp"

namespace vorna {

// Handles a list of X509_ATTRIBUTE as one certificate extension: creating, freeing, encoding,
// decoding, adding text values and printing. The codec pair reuses the generic set routines with a
// SEQUENCE tag, and v3_sda ties these functions to the extension framework. Printing walks each
// attribute and then its values, one line per value.
SUBJECT_DIRECTORY_ATTRIBUTES* SUBJECT_DIRECTORY_ATTRIBUTES_new() { return stack_new<X509_ATTRIBUTE>(); }
void SUBJECT_DIRECTORY_ATTRIBUTES_free(SUBJECT_DIRECTORY_ATTRIBUTES* a) { stack_pop_free(a, X509_ATTRIBUTE_free); }

int i2d_sda(SUBJECT_DIRECTORY_ATTRIBUTES* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_X509_ATTRIBUTE, V_ASN1_SEQUENCE);
}

SUBJECT_DIRECTORY_ATTRIBUTES* d2i_sda(SUBJECT_DIRECTORY_ATTRIBUTES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_X509_ATTRIBUTE, X509_ATTRIBUTE_free, V_ASN1_SEQUENCE);
}

int SUBJECT_DIRECTORY_ATTRIBUTES_add_string(SUBJECT_DIRECTORY_ATTRIBUTES* list, int nid, const char* text, int length,
                                            int type, int flags) {
  return X509_ATTRIBUTES_add(list, nid, text, length, type, flags);
}

namespace {

// Lists the string types whose content i2r_sda prints; other types show only their tag number.
bool is_text_type(int t) {
  switch (t) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
      return true;
    default:
      return false;
  }
}

}  // namespace

int i2r_sda(const X509V3_EXT_METHOD*, SUBJECT_DIRECTORY_ATTRIBUTES* list, ::BIO* out, int indent) {
  // A missing list and an empty one get different texts, and both count as success.
  if (list == nullptr) {
    ::BIO_printf(out, "%*s<No Attributes>\n", indent, "");
    return 1;
  }
  if (stack_num(list) == 0) {
    ::BIO_printf(out, "%*s<Empty Attributes>\n", indent, "");
    return 1;
  }
  for (int i = 0; i < stack_num(list); ++i) {
    X509_ATTRIBUTE* at = stack_value(list, i);
    char name[80];
    const int nid = OBJ_obj2nid(at->object);
    const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
    // Types with no long name fall back to the object's text form. The buffer is declared outside
    // the value loop because ln may point into it for every line.
    if (ln == nullptr) {
      if (OBJ_obj2txt(name, sizeof name, at->object, 1) < 0) name[0] = '\0';
      ln = name;
    }
    // An attribute holds either one bare value or a set, so n is 0 or 1 in the first case.
    const int n = at->single ? (at->value.single != nullptr ? 1 : 0) : stack_num(at->value.set);
    ::BIO_printf(out, "%*s%s: ", indent, "", ln);
    if (n == 0) ::BIO_printf(out, "<No Values>\n");
    for (int j = 0; j < n; ++j) {
      // The first value follows the label already written above; later ones repeat it, so values A
      // and B give two labelled lines.
      if (j > 0) ::BIO_printf(out, "%*s%s: ", indent, "", ln);
      const ASN1_TYPE* v = at->single ? at->value.single : stack_value(at->value.set, j);
      // A null string also takes the else branch. An INTEGER, for example, prints "<Unsupported
      // tag 2>".
      if (is_text_type(v->type) && v->value.asn1_string != nullptr)
        BIO_write_asn1_string(out, v->type, v->value.asn1_string->data, v->value.asn1_string->length);
      else
        ::BIO_printf(out, "<Unsupported tag %d>", v->type);
      ::BIO_write(out, "\n", 1);
    }
  }
  return 1;
}

X509V3_EXT_METHOD v3_sda = {220, 0, v3thunk::make<SUBJECT_DIRECTORY_ATTRIBUTES_new>,
                            v3thunk::release<SUBJECT_DIRECTORY_ATTRIBUTES_free>, v3thunk::d2i<d2i_sda>,
                            v3thunk::i2d<i2d_sda>, nullptr, nullptr, nullptr, nullptr, v3thunk::i2r<i2r_sda>,
                            nullptr, nullptr, nullptr};

}  // namespace vorna
