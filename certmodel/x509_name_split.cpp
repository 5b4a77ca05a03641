/*
 * Turns a distinguished name into a linked ATTRIBUTE list, adding the NID, text and string type of
 * each entry in order. X509_NAME_split reuses one memory stream: name_value_text writes an entry's
 * text into it, and that text is then added to the list. The result is all or nothing: NULL stands
 * both for a name without entries and for a failure, and only the failure is reported as an error
 * here.
 */
#include "certmodel/x509_name_split.hpp"

#include <string>

#include "certmodel/v3_name_print.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;
constexpr int kNidPostalAddress = 222;

// A UniversalString whose characters all fit one byte, as those bytes; the
// type becomes that of a printable string of such bytes.
bool narrow_universal(const ::ASN1_STRING* s, std::string* bytes) {
  if (s->length % 4 != 0) return false;
  // Characters are four bytes, high byte first: 00 00 00 41 becomes 41, while 00 00 20 AC is
  // refused. The whole string is checked before a byte is appended, so a refusal leaves bytes
  // untouched.
  for (int i = 0; i < s->length; i += 4)
    if (s->data[i] != 0 || s->data[i + 1] != 0 || s->data[i + 2] != 0) return false;
  for (int i = 0; i < s->length; i += 4) bytes->push_back(static_cast<char>(s->data[i + 3]));
  return true;
}

// One byte of 0x80 or more settles it as T61String; otherwise a character outside the
// PrintableString set, as in a@b, gives IA5String.
int printable_type(const std::string& b) {
  bool ia5 = false;
  for (unsigned char c : b) {
    if (c >= 0x80) return V_ASN1_T61STRING;
    const bool printable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' ||
                           c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?';
    if (!printable) ia5 = true;
  }
  return ia5 ? V_ASN1_IA5STRING : V_ASN1_PRINTABLESTRING;
}

}  // namespace

int name_value_text(::BIO* out, const ::ASN1_STRING* s, int* type) {
  return name_value_text_ex(out, s, type, X509_NAME_get_outsymset());
}

int name_value_text_ex(::BIO* out, const ::ASN1_STRING* s, int* type, int code) {
  *type = s->type;
  if (s->length <= 0 || s->data == nullptr) return 1;
  if (s->type == V_ASN1_UNIVERSALSTRING) {
    std::string narrow;
    if (narrow_universal(s, &narrow)) {
      *type = printable_type(narrow);
      return BIO_write_asn1_string_ex(out, *type, reinterpret_cast<const unsigned char*>(narrow.data()),
                                      static_cast<int>(narrow.size()), code);
    }
  }
  return BIO_write_asn1_string_ex(out, s->type, s->data, s->length, code);
}

ATTRIBUTE* X509_NAME_split(const X509_NAME* name) {
  const int n = name != nullptr ? stack_num(name->entries) : 0;
  if (n <= 0) return nullptr;
  ATTRIBUTE* head = nullptr;
  // One memory stream, emptied before each entry.
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  bool ok = mem != nullptr;
  // Building the narrow string can throw; the catch turns that into an ordinary failure, so the
  // stream and the partial list are still released.
  try {
    for (int i = 0; ok && i < n; ++i) {
      const X509_NAME_ENTRY* ne = stack_value(name->entries, i);
      const int nid = ne->object != nullptr ? OBJ_obj2nid(ne->object) : 0;
      if (i > 0 && ::BIO_ctrl(mem, BIO_CTRL_RESET, 0, nullptr) != 1) {
        ok = false;
        break;
      }
      int type = ne->value != nullptr ? ne->value->type : V_ASN1_UTF8STRING;
      // A value with text wins over the lines. When lines are used, type ends as that of the last
      // line written.
      const bool lines = nid == kNidPostalAddress && ne->postal != nullptr &&
                         (ne->value == nullptr || ne->value->length <= 0);
      if (lines) {
        for (int k = 0, m = stack_num(ne->postal); ok && k < m; ++k) {
          const ::ASN1_STRING* line = stack_value(ne->postal, k);
          if (line != nullptr) ok = name_value_text(mem, line, &type) != 0;
        }
      } else if (ne->value != nullptr) {
        ok = name_value_text(mem, ne->value, &type) != 0;
      }
      if (ok) {
        char* p = nullptr;
        // p points into the stream's own buffer, which the next reset empties and BIO_free
        // releases. An entry without text is still added, with length 0.
        const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
        ok = ATTRIBUTE_add_ex(&head, nid, len > 0 ? p : "", len > 0 ? static_cast<int>(len) : 0, type) != nullptr;
      }
    }
  } catch (...) {
    ok = false;
  }
  ::BIO_free(mem);
  if (!ok) {
    ATTRIBUTE_free(head);
    VORNA_ERR(kLibCadb, CADB_F_X509_NAME_SPLIT, CADB_R_X509_NAME_SPLIT);
    return nullptr;
  }
  return head;
}

}  // namespace vorna
