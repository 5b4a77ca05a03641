// The Netscape IA5String text extensions and the certificate template name,
// a string of any text type written with its own tag.
#include <cstdlib>
#include <cstring>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

::ASN1_STRING* string_of(int type, const char* text, int len) {
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  // If the text cannot be stored, the string is freed and NULL returned, giving callers a single
  // failure form. The error mark set before and popped after removes the library's own entries, so
  // callers queue theirs instead.
  if (s != nullptr && ::ASN1_STRING_set(s, text, len) == 0) {
    ::ASN1_STRING_free(s);
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  return s;
}

::ASN1_STRING* ia5_new() { return string_of(V_ASN1_IA5STRING, "", 0); }
::ASN1_STRING* template_new() { return string_of(V_ASN1_OCTET_STRING, "", 0); }
// Serves as the release slot for both the IA5String methods and the template name method.
void string_free(::ASN1_STRING* s) { ::ASN1_STRING_free(s); }

}  // namespace

::ASN1_STRING* d2i_ASN1_IA5STRING(::ASN1_STRING** a, const unsigned char** pp, long length) {
  // Tag and class say what to expect in the input, and the last argument is the type given to the
  // result; GeneralName uses the same routine with a context tag in front of an IA5String.
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL, V_ASN1_IA5STRING);
}

int i2d_ASN1_IA5STRING(::ASN1_STRING* a, unsigned char** pp) {
  return i2d_ASN1_bytes(a, pp, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL);
}

::ASN1_STRING* NETSCAPE_IA5STRING_new(const char* text) {
  // NULL text is an internal error here, whereas s2i_ASN1_IA5STRING reports it as an invalid NULL
  // argument under the same function number.
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW, X509V3_R_INTERNAL_ERROR);
    return nullptr;
  }
  ::ASN1_STRING* s = string_of(V_ASN1_IA5STRING, text, static_cast<int>(std::strlen(text)));
  // string_of leaves no entry behind, so this is the one the caller finds.
  if (s == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW, ERR_R_MALLOC_FAILURE);
  return s;
}

void NETSCAPE_IA5STRING_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }

::ASN1_STRING* s2i_ASN1_IA5STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text) {
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW, X509V3_R_INVALID_NULL_ARGUMENT);
    return nullptr;
  }
  ::ASN1_STRING* s = string_of(V_ASN1_IA5STRING, text, static_cast<int>(std::strlen(text)));
  if (s == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW, ERR_R_MALLOC_FAILURE);
  return s;
}

char* i2s_ASN1_IA5STRING(const X509V3_EXT_METHOD*, ::ASN1_STRING* s) {
  // An empty string has no text form and gives NULL, with no error queued here.
  if (s == nullptr || s->length <= 0) return nullptr;
  // The string data is counted and need not end in a zero, so one more byte is reserved: a length
  // of 5 takes 6 bytes. The caller releases the result with OPENSSL_free.
  char* t = static_cast<char*>(::OPENSSL_malloc(static_cast<size_t>(s->length) + 1));
  if (t == nullptr) return nullptr;
  std::memcpy(t, s->data, static_cast<size_t>(s->length));
  t[s->length] = '\0';
  return t;
}

int i2d_ASN1_PRINTABLE(::ASN1_STRING* a, unsigned char** pp) { return i2d_ASN1_STRING_typed(a, pp); }

::ASN1_STRING* V3EXT_STRING_new(const char* text, int type) {
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_STRING_NEW, X509V3_R_INTERNAL_ERROR);
    return nullptr;
  }
  const int len = static_cast<int>(std::strlen(text));
  // The text is checked against the requested type before anything is allocated, and a mismatch
  // counts as an internal error rather than a memory failure.
  if (ASN1_STRING_check_type(text, len, type) == 0) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_STRING_NEW, X509V3_R_INTERNAL_ERROR);
    return nullptr;
  }
  ::ASN1_STRING* s = string_of(type, "", 0);
  // One path serves both a string that could not be made and text that could not be stored;
  // freeing NULL in the first case does nothing.
  if (s == nullptr || ASN1_STRING_assign(s, text, len, type) == 0) {
    ::ASN1_STRING_free(s);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_STRING_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return s;
}

void V3EXT_STRING_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }

::ASN1_STRING* s2i_ASN1_STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text) {
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_ASN1_STRING, X509V3_R_INVALID_NULL_ARGUMENT);
    return nullptr;
  }
  ::ASN1_STRING* s = string_of(V_ASN1_OCTET_STRING, text, static_cast<int>(std::strlen(text)));
  if (s == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_ASN1_STRING, ERR_R_MALLOC_FAILURE);
  return s;
}

char* i2s_ASN1_STRING(const X509V3_EXT_METHOD*, ::ASN1_STRING* s) {
  if (s == nullptr || s->length <= 0) return nullptr;
  int len = s->length;
  // Decoding depends on the type the string holds, and len is passed by address because the
  // decoded text may differ in size; the copy below uses the updated len.
  char* t = ASN1_STRING_decode_value(reinterpret_cast<const char*>(s->data), &len, s->type);
  if (t == nullptr) return nullptr;
  // Handed out as ::OPENSSL_free memory like the other text slots.
  char* r = static_cast<char*>(::OPENSSL_malloc(static_cast<size_t>(len) + 1));
  // A failed allocation leaves r NULL but still goes on to free t.
  if (r != nullptr) {
    std::memcpy(r, t, static_cast<size_t>(len));
    r[len] = '\0';
  }
  // The decoded text is released with std::free, unlike the copy, which belongs to the OpenSSL
  // allocator; swapping the two would mix allocators.
  std::free(t);
  return r;
}

namespace {

// The table slots are positional. Only the string slots i2s and s2i are filled after the codec, so
// the value is shown and read as one text; the name-value and printing slots stay empty.
constexpr X509V3_EXT_METHOD ia5_method(int nid) {
  return {nid,
          0,
          v3thunk::make<ia5_new>,
          v3thunk::release<string_free>,
          v3thunk::d2i<d2i_ASN1_IA5STRING>,
          v3thunk::i2d<i2d_ASN1_IA5STRING>,
          v3thunk::i2s<i2s_ASN1_IA5STRING>,
          v3thunk::s2i<s2i_ASN1_IA5STRING>,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr};
}

}  // namespace

// Seven methods, for 72 to 78, which differ only in their number, then a row with -1 and no
// functions that marks the end. A new entry must go before that row and the array size must grow.
X509V3_EXT_METHOD v3_ns_ia5_list[8] = {
    ia5_method(72), ia5_method(73), ia5_method(74), ia5_method(75), ia5_method(76), ia5_method(77), ia5_method(78),
    {-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Differs from the IA5String rows in its codec and text functions: the string's type is not fixed,
// and i2s_ASN1_STRING decodes by whichever type is held.
X509V3_EXT_METHOD v3_ms_certtype = {421,
                                    0,
                                    v3thunk::make<template_new>,
                                    v3thunk::release<string_free>,
                                    v3thunk::d2i<d2i_ASN1_PRINTABLE>,
                                    v3thunk::i2d<i2d_ASN1_PRINTABLE>,
                                    v3thunk::i2s<i2s_ASN1_STRING>,
                                    v3thunk::s2i<s2i_ASN1_STRING>,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

}  // namespace vorna
