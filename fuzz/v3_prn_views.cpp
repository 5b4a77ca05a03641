// Arbitrary extension lists printed (X509V3_EXT_print, X509_EXTENSION_print)
// and turned into read-only views (every method's decoder and converter).
// The input is copied to a block of exactly its size, so a read past the end
// shows under the address sanitizer, and must not change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/v3_prn.hpp"
#include "certmodel/v3ext_list.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

int fuzz_one(const uint8_t* data, size_t size) {
  auto* buf = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (buf == nullptr) return 0;
  if (size != 0) std::memcpy(buf, data, size);
  const unsigned char* p = buf;
  X509_EXTENSIONS* exts = d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(size));
  if (exts != nullptr) {
    ::BIO* out = ::BIO_new(BIO_s_mem());
    for (int i = 0, n = stack_num(exts); out != nullptr && i < n; ++i) {
      X509_EXTENSION* e = stack_value(exts, i);
      X509V3_EXT_print(out, e, 0, i % 8);
      X509_EXTENSION_print(out, e, i % 5);
    }
    ::BIO_free(out);
    V3EXTS* list = V3EXT_EXTENSIONS_parse(exts);
    CADB_V3EXT_free_extensions(CADB_V3EXT_parse_extensions(list));
    for (int i = 0, n = stack_num(list); i < n; ++i) CADB_V3EXT_free(CADB_V3EXT_parse(stack_value(list, i)));
    V3EXTS_free(list);
    X509_EXTENSIONS_free(exts);
  }
  if (size != 0 && std::memcmp(buf, data, size) != 0) std::abort();
  std::free(buf);
  ERR_clear_error();
  return 0;
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::X509V3_add_standard_extensions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
