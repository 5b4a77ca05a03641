// subjectSignTool: UTF8String; issuerSignTool: SEQUENCE { signTool, cATool,
// signToolCert, cAToolCert }, each a UTF8String, all four required. No
// length limit on any of them.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_istool.hpp"
#include "certmodel/v3_name_print.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

::ASN1_STRING* utf8_of(const char* data, int len) {
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  // ASN1_STRING_set copies the bytes, so the caller keeps its buffer. When the copy fails, the
  // half-made string is freed here and NULL is the only sign of failure.
  if (s != nullptr && ::ASN1_STRING_set(s, data, len) == 0) {
    ::ASN1_STRING_free(s);
    // Without this reset the function would return the string it has just freed.
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  // What libcrypto queued since the mark has been dropped by now, so the callers queue this
  // library's own code and it is the only one left.
  return s;
}

// The text in the input set as new UTF-8 (free); an empty text stays empty.
char* to_utf8(const char* text, int* outlen) {
  const int len = static_cast<int>(std::strlen(text));
  // An empty text skips the converter and becomes a one-byte heap buffer with length 0. The
  // callers read NULL as failure, so an empty text has to give a real pointer, and one that
  // std::free accepts.
  if (len == 0) {
    *outlen = 0;
    return static_cast<char*>(std::calloc(1, 1));
  }
  return convert_to_utf8(text, len, outlen);
}

::ASN1_STRING* utf8_empty() { return utf8_of("", 0); }
// A named function, because the method table at the end binds its handlers as template arguments.
void utf8_free(::ASN1_STRING* s) { ::ASN1_STRING_free(s); }

}  // namespace

::ASN1_STRING* d2i_ASN1_UTF8STRING(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_UTF8STRING, V_ASN1_UNIVERSAL, V_ASN1_UTF8STRING);
}

// With pp NULL the result is the encoded length alone; i2d_ISSUER_SIGN_TOOL relies on this for its
// measuring pass.
int i2d_ASN1_UTF8STRING(::ASN1_STRING* a, unsigned char** pp) {
  return i2d_ASN1_bytes(a, pp, V_ASN1_UTF8STRING, V_ASN1_UNIVERSAL);
}

::ASN1_STRING* V3EXT_UTF8STRING_new(const char* text) {
  // A NULL text gets its own reason code, so it can be told from the conversion and memory
  // failures, which share one code below.
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_UTF8STRING_NEW, X509V3_R_INTERNAL_ERROR);
    return nullptr;
  }
  int n = 0;
  // The length comes back in n, because the UTF-8 form can be longer than the input: one Cyrillic
  // letter is one byte in CP1251 and two in UTF-8.
  char* u = to_utf8(text, &n);
  ::ASN1_STRING* s = u != nullptr ? utf8_of(u, n) : nullptr;
  // The string holds its own copy, so the converted buffer is released on success and on failure
  // alike; std::free accepts the NULL of a failed conversion.
  std::free(u);
  if (s == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_UTF8STRING_NEW, ERR_R_MALLOC_FAILURE);
  return s;
}

void V3EXT_UTF8STRING_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }

::ASN1_STRING* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text) {
  // Unlike V3EXT_UTF8STRING_new, this path does no conversion. The bytes go in as given, so the
  // caller must already have UTF-8.
  if (text == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_ASN1_UTF8STRING, X509V3_R_INVALID_NULL_ARGUMENT);
    return nullptr;
  }
  ::ASN1_STRING* s = utf8_of(text, static_cast<int>(std::strlen(text)));
  if (s == nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_S2I_ASN1_UTF8STRING, ERR_R_MALLOC_FAILURE);
  return s;
}

// Converts the bytes to the output set, then moves the text to a second buffer. The converter's
// result belongs to std::free, while the caller of this slot releases with OPENSSL_free, so the
// two allocators must not be mixed.
char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, ::ASN1_STRING* s) {
  if (s == nullptr || s->length <= 0) return nullptr;
  int n = 0;
  char* t = convert_from_utf8(reinterpret_cast<const char*>(s->data), s->length, &n);
  if (t == nullptr || n < 0) {
    std::free(t);
    return nullptr;
  }
  // The size follows the converted length n, not s->length, with one byte more for the terminator.
  char* r = static_cast<char*>(::OPENSSL_malloc(static_cast<size_t>(n) + 1));
  if (r != nullptr) {
    std::memcpy(r, t, static_cast<size_t>(n));
    r[n] = '\0';
  }
  std::free(t);
  return r;
}

ISSUER_SIGN_TOOL* ISSUER_SIGN_TOOL_new() {
  auto* a = static_cast<ISSUER_SIGN_TOOL*>(std::calloc(1, sizeof(ISSUER_SIGN_TOOL)));
  // The chain stops at the first string that cannot be made. The zeroed block leaves the later
  // slots NULL, which ISSUER_SIGN_TOOL_free accepts, so one cleanup call serves each point of
  // failure.
  if (a != nullptr && (a->signTool = utf8_empty()) != nullptr && (a->cATool = utf8_empty()) != nullptr &&
      (a->signToolCert = utf8_empty()) != nullptr && (a->cAToolCert = utf8_empty()) != nullptr)
    return a;
  ISSUER_SIGN_TOOL_free(a);
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ISSUER_SIGN_TOOL_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void ISSUER_SIGN_TOOL_free(ISSUER_SIGN_TOOL* a) {
  if (a == nullptr) return;
  ::ASN1_STRING_free(a->signTool);
  ::ASN1_STRING_free(a->cATool);
  ::ASN1_STRING_free(a->signToolCert);
  ::ASN1_STRING_free(a->cAToolCert);
  std::free(a);
}

// Works in two passes: the first measures the four strings, the second writes the header and then
// the strings. Four empty strings take 2 bytes each, so len is 8 and the total with the 2-byte
// header is 10.
int i2d_ISSUER_SIGN_TOOL(ISSUER_SIGN_TOOL* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  ::ASN1_STRING* parts[] = {a->signTool, a->cATool, a->signToolCert, a->cAToolCert};
  long len = 0;
  for (::ASN1_STRING* s : parts) {
    // All four members are required, so a NULL slot counts as an encoding error instead of being
    // left out.
    const int n = s != nullptr ? i2d_ASN1_UTF8STRING(s, nullptr) : -1;
    if (n <= 0) return -1;
    len += n;
    // Checked after each addition, this bound keeps the casts of len to int exact and leaves room
    // for the header in the total.
    if (len > INT_MAX / 2) return -1;
  }
  const int total = asn1_object_size(1, static_cast<int>(len), V_ASN1_SEQUENCE);
  // A size query ends here, before anything is written.
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(len), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  for (::ASN1_STRING* s : parts) i2d_ASN1_UTF8STRING(s, pp);
  return total;
}

ISSUER_SIGN_TOOL* d2i_ISSUER_SIGN_TOOL(ISSUER_SIGN_TOOL** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_ISSUER_SIGN_TOOL, pp, length);
  if (!f.open()) return nullptr;
  // An object passed in through a is filled in place; otherwise a new one is made, and this
  // function owns it until it succeeds.
  ISSUER_SIGN_TOOL* ret = a != nullptr && *a != nullptr ? *a : ISSUER_SIGN_TOOL_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = true;
  // The slots are listed in the order of the SEQUENCE. The encoder's parts array must keep the
  // same order, or a decoded value would not encode back to the same bytes.
  for (::ASN1_STRING** slot : {&ret->signTool, &ret->cATool, &ret->signToolCert, &ret->cAToolCert}) {
    if (!ok) break;
    // Content that ends before the fourth string is an error, as no member is optional.
    ok = f.more() ? f.member(d2i_ASN1_UTF8STRING, slot) : f.fail(ASN1_R_MISSING_ASN1_EOS);
  }
  if (!ok || !f.close()) {
    // Only an object made here is freed. One supplied by the caller stays the caller's, though
    // some of its strings may already hold new values.
    if (a == nullptr || *a != ret) ISSUER_SIGN_TOOL_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

int ISSUER_SIGN_TOOL_set(ISSUER_SIGN_TOOL* ist, const char* sign_tool, const char* ca_tool,
                         const char* sign_tool_cert, const char* ca_tool_cert) {
  // The arguments are checked before any slot is touched, so a NULL text leaves the object as it
  // was.
  if (ist == nullptr || sign_tool == nullptr || ca_tool == nullptr || sign_tool_cert == nullptr ||
      ca_tool_cert == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_ISSUER_SIGN_TOOL_SET, X509V3_R_INTERNAL_ERROR);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_ISSUER_SIGN_TOOL_SET, X509V3_R_FAILED);
    return 0;
  }
  // texts and slots run in parallel: index i in one must name the same member as index i in the
  // other.
  const char* texts[] = {sign_tool, ca_tool, sign_tool_cert, ca_tool_cert};
  ::ASN1_STRING** slots[] = {&ist->signTool, &ist->cATool, &ist->signToolCert, &ist->cAToolCert};
  for (int i = 0; i < 4; ++i) {
    int n = 0;
    char* u = to_utf8(texts[i], &n);
    bool ok = u != nullptr;
    if (ok) {
      // A slot may be NULL in an object that ISSUER_SIGN_TOOL_new did not build, so the string is
      // made on demand. An existing string object is kept and only its content replaced.
      if (*slots[i] == nullptr) *slots[i] = utf8_empty();
      ::ERR_set_mark();
      ok = *slots[i] != nullptr && ::ASN1_STRING_set(*slots[i], u, n) == 1;
      ::ERR_pop_to_mark();
    }
    std::free(u);
    if (!ok) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_UTF8STRING_NEW, ERR_R_MALLOC_FAILURE);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_ISSUER_SIGN_TOOL_SET, X509V3_R_FAILED);
      return 0;
    }
  }
  return 1;
}

int i2r_istool(const X509V3_EXT_METHOD*, ISSUER_SIGN_TOOL* ist, ::BIO* out, int indent) {
  // Nothing to print counts as success here.
  if (ist == nullptr || out == nullptr) return 1;
  const struct {
    const char* label;
    const ::ASN1_STRING* s;
  } lines[] = {{"signTool", ist->signTool},
               {"cATool", ist->cATool},
               {"signToolCert", ist->signToolCert},
               {"cAToolCert", ist->cAToolCert}};
  for (const auto& l : lines) {
    if (l.s == nullptr) continue;
    ::BIO_printf(out, "%*s%s: ", indent, "", l.label);
    BIO_write_asn1_string(out, l.s->type, l.s->data, l.s->length);
    ::BIO_puts(out, "\n");
  }
  return 1;
}

// The entries are positional, so their order must match the struct. This extension is a single
// string, which is why it fills the i2s and s2i places and needs no i2r printer. New values come
// from utf8_empty, since V3EXT_UTF8STRING_new requires a text.
X509V3_EXT_METHOD v3_subject_sign_tool = {343,
                                          0,
                                          v3thunk::make<utf8_empty>,
                                          v3thunk::release<utf8_free>,
                                          v3thunk::d2i<d2i_ASN1_UTF8STRING>,
                                          v3thunk::i2d<i2d_ASN1_UTF8STRING>,
                                          v3thunk::i2s<i2s_ASN1_UTF8STRING>,
                                          v3thunk::s2i<s2i_ASN1_UTF8STRING>,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr};

// Four strings have no single text form, so i2s and s2i stay NULL and i2r_istool prints one
// labelled line for each member.
X509V3_EXT_METHOD v3_issuer_sign_tool = {344,
                                         0,
                                         v3thunk::make<ISSUER_SIGN_TOOL_new>,
                                         v3thunk::release<ISSUER_SIGN_TOOL_free>,
                                         v3thunk::d2i<d2i_ISSUER_SIGN_TOOL>,
                                         v3thunk::i2d<i2d_ISSUER_SIGN_TOOL>,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         v3thunk::i2r<i2r_istool>,
                                         nullptr,
                                         nullptr,
                                         nullptr};

}  // namespace vorna
