// One-line name text and string values in an output character set.
#include "certmodel/v3_name_print.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Writes distinguished names and ASN.1 string values to a stream as text. A name is printed entry
// by entry: each value is first rendered into a memory stream, then inspected for quoting, then
// written after its short name or OID. String values are brought to CP1251 first and from there to
// the requested output set, while types that are not text come out as hex. Failures of conversion
// and writing inside the string writers end in one shared error code.
int print_fail() {
  VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_PRINT, ERR_R_INTERNAL_ERROR);
  return 0;
}

// Zero bytes count as written; a short write counts as failure.
bool write_all(::BIO* out, const void* p, int n) { return n <= 0 || ::BIO_write(out, p, n) == n; }

bool needs_quotes(const std::string& v) {
  if (v.empty()) return false;
  if (v.front() == ' ' || v.back() == ' ') return true;
  if (v.find("  ") != std::string::npos) return true;
  static constexpr char kSpecial[] = ",+=\"\n<>#;\\";
  // A zero byte also asks for quotes. For example "a,b" and " a" are quoted, while "a b" is not.
  for (char c : v)
    if (c == '\0' || std::strchr(kSpecial, c) != nullptr) return true;
  return false;
}

// Renders an entry's value into text (through a memory stream, as any caller
// writing to a stream would see it).
bool render_value(const X509_NAME_ENTRY* ne, std::string* text) {
  ::BIO* mem = BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
  if (mem == nullptr) return false;
  bool ok = true;
  const ::ASN1_STRING* v = ne->value;
  // The postal lines are used only when the entry has no value of its own; they are joined with
  // nothing between them.
  if ((v == nullptr || v->length <= 0) && ne->postal != nullptr) {
    for (int i = 0, n = stack_num(ne->postal); ok && i < n; ++i) {
      const ::ASN1_STRING* line = stack_value(ne->postal, i);
      if (line != nullptr) ok = BIO_write_asn1_string(mem, line->type, line->data, line->length) != 0;
    }
  } else if (v != nullptr) {
    ok = BIO_write_asn1_string(mem, v->type, v->data, v->length) != 0;
  }
  if (ok) {
    char* p = nullptr;
    // The pointer leads into memory the stream owns, so the bytes must be copied to text before
    // BIO_free.
    const long n = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
    if (n > 0 && p != nullptr) text->assign(p, static_cast<size_t>(n));
  }
  ::BIO_free(mem);
  return ok;
}

}  // namespace

int BIO_write_attr(::BIO* out, const char* text, int len, int code) {
  if (out == nullptr) return 0;
  if (text == nullptr) return 1;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  // The code is checked before the empty-text exit, so an unknown set fails even when there is
  // nothing to write.
  if (code != SYMSET_CP1251 && code != SYMSET_KOI8R && code != SYMSET_CP866 && code != SYMSET_UTF8)
    return print_fail();
  if (len == 0) return 1;
  if (code == SYMSET_CP1251) return write_all(out, text, len) ? 1 : print_fail();
  int n = 0;
  char* conv = code == SYMSET_KOI8R ? ansi2koi8(text, len, &n)
               : code == SYMSET_CP866 ? ansi2oem(text, len, &n)
                                      : ansi2utf8(text, len, &n);
  if (conv == nullptr) return print_fail();
  const bool ok = write_all(out, conv, n);
  std::free(conv);
  return ok ? 1 : print_fail();
}

int BIO_write_asn1_string_ex(::BIO* out, int type, const unsigned char* data, int len, int code) {
  if (out == nullptr) return print_fail();
  const char* text = reinterpret_cast<const char*>(data);
  switch (type) {
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
      if (len <= 0) return 1;
      return BIO_write_attr(out, text, len, code);
    case V_ASN1_UTF8STRING:
    case V_ASN1_BMPSTRING: {
      if (len <= 0) return 1;
      int n = 0;
      char* ansi = type == V_ASN1_UTF8STRING ? utf82ansi(text, len, &n) : unicode2ansi(text, len, &n);
      if (ansi == nullptr) return print_fail();
      const int r = n > 0 ? BIO_write_attr(out, ansi, n, code) : 1;
      std::free(ansi);
      return r;
    }
    default: {
      // Each byte takes three characters, the last a space: 0A FF gives "0A FF " with the trailing
      // space kept. The buffer of 4 holds these and the terminator.
      for (int i = 0; i < len; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", data[i]);
        if (!write_all(out, hex, 3)) return print_fail();
      }
      return 1;
    }
  }
}

int BIO_write_asn1_string(::BIO* out, int type, const unsigned char* data, int len) {
  // The output set is read on each call, so a change to it affects the next string written.
  return BIO_write_asn1_string_ex(out, type, data, len, X509_NAME_get_outsymset());
}

int X509_NAME_print(::BIO* out, const X509_NAME* name, int indent) {
  if (out == nullptr) return 0;
  // The indent comes before the NULL check, so a NULL name still writes its spaces and succeeds.
  for (int i = 0; i < indent; ++i)
    if (!write_all(out, " ", 1)) return 0;
  if (name == nullptr) return 1;
  const int n = stack_num(name->entries);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* ne = stack_value(name->entries, i);
    const int nid = ne->object != nullptr ? OBJ_obj2nid(ne->object) : 0;
    const char* sn = nid != 0 ? OBJ_nid2sn(nid) : nullptr;
    char oid[80];
    if (sn == nullptr) {
      // An entry with no object gets an empty name and prints as "=value".
      oid[0] = 0;
      if (ne->object != nullptr) OBJ_obj2txt(oid, sizeof oid, ne->object, 1);
      sn = oid;
    }
    std::string value;
    try {
      // The value is rendered before its name is written, so a failed entry adds nothing to the
      // stream, though earlier entries stay there.
      if (!render_value(ne, &value)) return 0;
    } catch (...) {
      VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_PRINT, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    const bool quote = needs_quotes(value);
    if (!write_all(out, sn, static_cast<int>(std::strlen(sn))) || !write_all(out, "=", 1)) return 0;
    if (quote && !write_all(out, "\"", 1)) return 0;
    if (!write_all(out, value.data(), static_cast<int>(value.size()))) return 0;
    if (quote && !write_all(out, "\"", 1)) return 0;
    if (i + 1 < n) {
      // Neighbours with the same set number belong to one RDN. Sets 0, 1, 1 print as "CN=a,
      // O=b+OU=c".
      const bool same_rdn = stack_value(name->entries, i + 1)->set == ne->set;
      if (!write_all(out, same_rdn ? "+" : ", ", same_rdn ? 1 : 2)) return 0;
    }
  }
  return 1;
}

}  // namespace vorna
