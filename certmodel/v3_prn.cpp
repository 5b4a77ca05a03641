/*
 * Writes certificate extensions as readable text to a BIO. X509_EXTENSION_print puts out the
 * heading and passes the value to X509V3_EXT_print, which finds the registered method, decodes the
 * bytes and uses the first output slot the method has. Name-value lists from such a slot go
 * through X509V3_EXT_val_prn. When the value yields no text, the 0 returned sends the heading
 * printer to ASN1_STRING_print for the raw bytes. The decoded value and the text or list made from
 * it live only for the one call.
 */
#include "certmodel/v3_prn.hpp"

#include <cstring>

#include "certmodel/v3_bcons.hpp"
#include "core/asn1_lib.hpp"
#include "core/asn1_type.hpp"
#include "core/bio.hpp"

namespace vorna {

namespace {

// An empty string counts as written without calling the BIO, so the result depends only on real
// writes.
bool put(::BIO* out, const char* s) {
  const int n = static_cast<int>(std::strlen(s));
  return n == 0 || ::BIO_write(out, s, n) == n;
}

// Writes from a fixed run of 32 blanks in pieces: an indent of 70 goes out as 32, 32 and 6. Zero
// or a negative count writes nothing.
bool blanks(::BIO* out, int n) {
  static constexpr char kSpaces[] = "                                ";
  while (n > 0) {
    const int k = n < 32 ? n : 32;
    if (::BIO_write(out, kSpaces, k) != k) return false;
    n -= k;
  }
  return true;
}

}  // namespace

void X509V3_EXT_val_prn(::BIO* out, CONF_VALUES* list, int indent, int multiline) {
  if (out == nullptr || list == nullptr) return;
  const int n = conf_num(list);
  // A one-line list is indented once, here, while a multiline list is indented per entry in the
  // loop. An empty list also comes this way in either mode, because the loop would never run for
  // it.
  if (!multiline || n == 0) {
    blanks(out, indent);
    if (n == 0) {
      put(out, "<EMPTY>\n");
      return;
    }
  }
  for (int i = 0; i < n; ++i) {
    const ::CONF_VALUE* v = conf_value(list, i);
    if (multiline) blanks(out, indent);
    else if (i > 0) put(out, ", ");
    if (v->name == nullptr) {
      if (v->value != nullptr) put(out, v->value);
    } else if (v->value == nullptr) {
      put(out, v->name);
    } else {
      ::BIO_printf(out, "%s:%s", v->name, v->value);
    }
    if (multiline) put(out, "\n");
  }
}

int X509V3_EXT_print(::BIO* out, X509_EXTENSION* ext, int, int indent) {
  if (out == nullptr || ext == nullptr || ext->value == nullptr) return 0;
  const ::ASN1_STRING* v = ext->value;
  const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
  if (method == nullptr) {
    if (v->length <= 0) return 1;
    return BIO_dump_ex(out, v->data, v->length, 16, indent) > 0 ? 1 : 0;
  }
  // Tested before the decoder is looked at, so an empty value succeeds even for a method without
  // d2i.
  if (v->length == 0) return 1;
  if (method->d2i == nullptr) return 0;
  const unsigned char* p = v->data;
  // Passing nullptr asks for a new object, which is released through ext_free at the end. The
  // decoder moves the copy p, so the extension's own data pointer stays put.
  void* value = method->d2i(nullptr, &p, v->length);
  if (value == nullptr) return 0;
  int ok = 0;
  // Only the first slot present is tried, in the order i2s, i2v, i2r. If it gives NULL, the later
  // ones are not used and ok stays 0, as it does when the method has none of them.
  if (method->i2s != nullptr) {
    char* text = method->i2s(method, value);
    if (text != nullptr) {
      ok = ::BIO_printf(out, "%*s%s", indent, "", text) >= 0 ? 1 : 0;
      ::OPENSSL_free(text);
    }
  } else if (method->i2v != nullptr) {
    CONF_VALUES* list = method->i2v(method, value, nullptr);
    if (list != nullptr) {
      vorna::X509V3_EXT_val_prn(out, list, indent, (method->ext_flags & X509V3_EXT_MULTILINE) != 0);
      v3_conf_free(list);
      ok = 1;
    }
  } else if (method->i2r != nullptr) {
    ok = method->i2r(method, value, out, indent) != 0 ? 1 : 0;
  }
  if (method->ext_free != nullptr) method->ext_free(value);
  return ok;
}

int X509V3_EXT_print_fp(FILE* fp, X509_EXTENSION* ext, int flag, int indent) {
  if (fp == nullptr) return 0;
  ::BIO* b = vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) return 0;
  const int r = X509V3_EXT_print(b, ext, flag, indent);
  ::BIO_free(b);
  return r;
}

int ASN1_STRING_print(::BIO* out, const ::ASN1_STRING* s) {
  if (out == nullptr || s == nullptr) return 0;
  // Masked bytes are collected and written in blocks of 80, so 200 bytes take three writes of 80,
  // 80 and 40; the last, partial block goes out after the loop.
  char chunk[80];
  int n = 0;
  for (int i = 0; i < s->length; ++i) {
    const unsigned char c = s->data[i];
    chunk[n++] = (c >= 32 && c < 127) || c == '\n' || c == '\r' ? static_cast<char>(c) : '.';
    if (n == static_cast<int>(sizeof chunk)) {
      if (::BIO_write(out, chunk, n) != n) return 0;
      n = 0;
    }
  }
  if (n > 0 && ::BIO_write(out, chunk, n) != n) return 0;
  return 1;
}

int X509_EXTENSION_print(::BIO* out, X509_EXTENSION* ext, int indent) {
  if (out == nullptr || ext == nullptr) return 1;
  blanks(out, indent);
  i2a_ASN1_OBJECT(out, ext->object);
  ::BIO_printf(out, ": %s\n", ext->critical ? "critical" : "");
  // A 0 may mean a value that did not decode or a method without a usable slot; the raw bytes are
  // then shown at the same depth.
  if (X509V3_EXT_print(out, ext, 0, indent + 4) == 0) {
    blanks(out, indent + 4);
    vorna::ASN1_STRING_print(out, ext->value);
  }
  put(out, "\n");
  return 1;
}

}  // namespace vorna
