// General names, both authority key identifier forms, extension lists parsed
// into pending lists, and the text constructors, on arbitrary bytes. The
// first byte picks the target; the rest is copied to a block of exactly its
// size (a read past the end shows under the address sanitizer) and must not
// change. What decodes must encode, decode again and encode to the same
// bytes; decoded values also render their text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/v3ext_list.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

// The counting call sizes the vector and the writing call must return the same number and stop
// exactly at its end. A count of zero or less gives an empty vector, which round takes as nothing
// to compare.
template <class T, class E>
std::vector<unsigned char> enc(E i2d, T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  if (i2d(x, &p) != n || p != b.data() + n) std::abort();
  return b;
}

// Frees the list together with its entries and their strings, so it fits only lists whose entries
// were allocated on the heap. The list in texts points to a local entry and must not come here.
void conf_release(CONF_VALUES* l) {
  ::OPENSSL_sk_pop_free(reinterpret_cast<::OPENSSL_STACK*>(l),
                        [](void* c) { ::X509V3_conf_free(static_cast<::CONF_VALUE*>(c)); });
}

// Decodes, encodes, decodes that encoding and encodes again; the two encodings must match. extra
// sees the first value only, before it is encoded.
template <class T, class D, class E, class F>
void round(D d2i, E i2d, F free_fn, const unsigned char* buf, long n, void (*extra)(T*) = nullptr) {
  const unsigned char* p = buf;
  T* x = d2i(nullptr, &p, n);
  if (x == nullptr) {
    // A failed decode must leave the read pointer where it was.
    if (p != buf) std::abort();
    return;
  }
  if (p < buf || p > buf + n) std::abort();
  if (extra != nullptr) extra(x);
  const std::vector<unsigned char> a = enc(i2d, x);
  free_fn(x);
  if (a.empty()) return;
  p = a.data();
  T* y = d2i(nullptr, &p, static_cast<long>(a.size()));
  // Bytes left after the first value in the input are accepted, but the value's own encoding has
  // to be consumed completely.
  if (y == nullptr || p != a.data() + a.size()) std::abort();
  if (enc(i2d, y) != a) std::abort();
  free_fn(y);
}

// These three are passed to round as extra: they render the decoded value as name and value pairs
// and release the list at once.
void gen_text(GENERAL_NAME* g) { conf_release(i2v_GENERAL_NAME(nullptr, g, nullptr)); }
void gens_text(GENERAL_NAMES* g) { conf_release(i2v_GENERAL_NAMES(nullptr, g, nullptr)); }
void akid_text(AUTHORITY_KEYID* a) { conf_release(i2v_AUTHORITY_KEYID(nullptr, a, nullptr)); }

// Turns an extension list into pending entries and each entry back into an extension.
void parse_list(const unsigned char* buf, long n) {
  const unsigned char* p = buf;
  X509_EXTENSIONS* exts = d2i_X509_EXTENSIONS(nullptr, &p, n);
  if (exts == nullptr) return;
  V3EXTS* l = V3EXT_EXTENSIONS_parse(exts);
  X509V3_CTX ctx;
  // The context carries only the CTX_TEST flag; its pointers are null, so there is no certificate
  // to draw values from.
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, CTX_TEST, 0);
  for (int i = 0; i < stack_num(l); ++i) X509_EXTENSION_free(V3EXT_i2d(stack_value(l, i), &ctx));
  V3EXTS_free(l);
  X509_EXTENSIONS_free(exts);
}

// kind byte, then "name=value" text: a2i, v2i of one pair and of the
// authority key identifier options.
void texts(const unsigned char* buf, long n) {
  if (n < 1) return;
  // The kind runs from 0 to 10. With the target byte already taken off, input bytes 5, 2, 'a'
  // select this function, kind 2 and the text "a".
  const int kind = buf[0] % 11;
  std::string s(reinterpret_cast<const char*>(buf + 1), static_cast<size_t>(n - 1));
  s = s.substr(0, s.find('\0'));
  if (kind != GEN_KIND_DIRNAME) GENERAL_NAME_free(a2i_GENERAL_NAME(kind, s.c_str()));
  const size_t eq = s.find('=');
  // Without '=' the whole text becomes the name and the value stays null, whereas "a=" gives the
  // name "a" and an empty, non-null value.
  std::string name = s.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
  ::CONF_VALUE cv{};
  // cv only borrows the characters of name and value, so both strings must stay alive and
  // unchanged while cv is in use.
  cv.name = name.data();
  cv.value = eq == std::string::npos ? nullptr : value.data();
  GENERAL_NAME_free(vorna::v2i_GENERAL_NAME(nullptr, nullptr, &cv));
  // The list holds a pointer to cv on the stack, so it is released with OPENSSL_sk_free, which
  // leaves the entries alone. Four constructors read the same list in turn before that.
  CONF_VALUES* l = conf_new();
  ::OPENSSL_sk_push(reinterpret_cast<::OPENSSL_STACK*>(l), &cv);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, CTX_TEST, 0);
  AUTHORITY_KEYID_free(vorna::v2i_AUTHORITY_KEYID(nullptr, &ctx, l));
  GENERAL_NAMES_free(vorna::v2i_GENERAL_NAMES(nullptr, nullptr, l));
  GENERAL_NAMES_free(v2i_subject_alt(nullptr, &ctx, l));
  GENERAL_NAMES_free(v2i_issuer_alt(nullptr, &ctx, l));
  ::OPENSSL_sk_free(reinterpret_cast<::OPENSSL_STACK*>(l));
  ::ASN1_STRING* k = s2i_skey_id(nullptr, &ctx, s.c_str());
  SUBJECT_KEYID_free(k);
}

}  // namespace

// Takes the target from the first byte and passes the remaining bytes on as an exact copy, which
// is compared with the input after the target has run.
int fuzz_one(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int which = data[0] % 6;
  const size_t n = size - 1;
  // One byte is requested for an empty rest because malloc(0) may return null, which would look
  // like a failed allocation.
  auto* buf = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (buf == nullptr) return 0;
  if (n != 0) std::memcpy(buf, data + 1, n);
  const long len = static_cast<long>(n);
  switch (which) {
    case 0:
      round<GENERAL_NAME>(vorna::d2i_GENERAL_NAME, vorna::i2d_GENERAL_NAME, vorna::GENERAL_NAME_free, buf, len, gen_text);
      break;
    case 1:
      round<GENERAL_NAMES>(vorna::d2i_GENERAL_NAMES, vorna::i2d_GENERAL_NAMES, vorna::GENERAL_NAMES_free, buf, len,
                           gens_text);
      break;
    case 2:
      round<AUTHORITY_KEYID>(vorna::d2i_AUTHORITY_KEYID, vorna::i2d_AUTHORITY_KEYID, vorna::AUTHORITY_KEYID_free, buf,
                             len, akid_text);
      break;
    // The older form shares the type, the free function and the text renderer with the case above;
    // only the decoder and encoder differ.
    case 3:
      round<AUTHORITY_KEYID>(vorna::d2i_AUTHORITY_KEYID_old, vorna::i2d_AUTHORITY_KEYID_old,
                             vorna::AUTHORITY_KEYID_free, buf, len, akid_text);
      break;
    case 4:
      parse_list(buf, len);
      break;
    default:
      texts(buf, len);
      break;
  }
  // The comparison must come before the free, and it covers every target, including those that
  // return early.
  if (n != 0 && std::memcmp(buf, data + 1, n) != 0) std::abort();
  std::free(buf);
  vorna::ERR_clear_error();
  return 0;
}

}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input, so the extension methods are registered a
  // single time for the whole run.
  vorna::X509V3_add_standard_extensions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
