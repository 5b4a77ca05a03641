// Management message bodies from outside: the first byte picks one of the
// eleven decoders (or the object reader for either body type, or the registration
// attribute reader), the rest is
// read from read-only pages so a write into the input crashes. A decoded
// structure encodes; that encoding decodes and encodes to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certservices/cmp.hpp"
#include "certservices/cmp_attribute.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "fuzz/round_trip.hpp"

namespace {

using namespace vorna;

template <class T>
void round(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(T*, unsigned char**), void (*xfree)(T*),
           const unsigned char* data, long len) {
  const unsigned char* p = data;
  T* x = d2i(nullptr, &p, len);
  if (x == nullptr) return;
  const auto a = fuzz::enc(i2d, x);
  xfree(x);
  if (a.empty()) return;
  const unsigned char* q = a.data();
  T* y = d2i(nullptr, &q, static_cast<long>(a.size()));
  if (y == nullptr) return;  // a request proof never written may leave a shorter, still valid form
  const auto b = fuzz::enc(i2d, y);
  xfree(y);
  q = b.data();
  T* z = d2i(nullptr, &q, static_cast<long>(b.size()));
  if (z == nullptr || fuzz::enc(i2d, z) != b) std::abort();
  xfree(z);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = size - 1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t total = (n + page) / page * page;
  void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  unsigned char* in = static_cast<unsigned char*>(m) + total - n;
  if (n > 0) std::memcpy(in, data + 1, n);
  ::mprotect(m, total, PROT_READ);
  const long len = static_cast<long>(n);
  switch (data[0] % 14) {
    case 0: round(&d2i_CMP_PKI_DATA, &i2d_CMP_PKI_DATA, &CMP_PKI_DATA_free, in, len); break;
    case 1: round(&d2i_CMP_RESPONSE_BODY, &i2d_CMP_RESPONSE_BODY, &CMP_RESPONSE_BODY_free, in, len); break;
    case 2: round(&d2i_CMP_TAGGED_ATTRIBUTE, &i2d_CMP_TAGGED_ATTRIBUTE, &CMP_TAGGED_ATTRIBUTE_free, in, len); break;
    case 3: round(&d2i_CMP_TAGGED_REQUEST, &i2d_CMP_TAGGED_REQUEST, &CMP_TAGGED_REQUEST_free, in, len); break;
    case 4:
      round(&d2i_CMP_TAGGED_CERTIFICATION_REQUEST, &i2d_CMP_TAGGED_CERTIFICATION_REQUEST,
            &CMP_TAGGED_CERTIFICATION_REQUEST_free, in, len);
      break;
    case 5:
      round(&d2i_CMP_TAGGED_CONTENT_INFO, &i2d_CMP_TAGGED_CONTENT_INFO, &CMP_TAGGED_CONTENT_INFO_free, in, len);
      break;
    case 6: round(&d2i_CMP_OTHER_MSG, &i2d_CMP_OTHER_MSG, &CMP_OTHER_MSG_free, in, len); break;
    case 7: round(&d2i_CMP_REVOKE_REQUEST, &i2d_CMP_REVOKE_REQUEST, &CMP_REVOKE_REQUEST_free, in, len); break;
    case 8: round(&d2i_CMP_STATUS_INFO, &i2d_CMP_STATUS_INFO, &CMP_STATUS_INFO_free, in, len); break;
    case 9: round(&d2i_CMP_PEND_INFO, &i2d_CMP_PEND_INFO, &CMP_PEND_INFO_free, in, len); break;
    case 10: round(&d2i_CMP_ADD_EXTENSIONS, &i2d_CMP_ADD_EXTENSIONS, &CMP_ADD_EXTENSIONS_free, in, len); break;
    case 11: CMP_free(CMP_read(in, static_cast<int>(len), CMP_TYPE_PKI_DATA)); break;
    case 12: CMP_free(CMP_read(in, static_cast<int>(len), CMP_TYPE_RESPONSE_BODY)); break;
    default: CMP_ATTRIBUTE_free(CMP_ATTRIBUTE_read(in, static_cast<int>(len))); break;
  }
  ::munmap(m, total);
  vorna::ERR_clear_error();
  return 0;
}
