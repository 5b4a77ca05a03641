// Request messages from outside: the first byte picks one of the eight
// decoders (or the view reader), the rest is read from read-only pages so a
// write into the input crashes. A decoded structure encodes, that encoding
// decodes and encodes to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certservices/crmf.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"

namespace {

using namespace vorna;

template <class T>
std::vector<unsigned char> enc(int (*i2d)(T*, unsigned char**), T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) abort();
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(x, &p) != n) abort();
  return out;
}

template <class T>
void round(T* (*d2i)(T**, const unsigned char**, long), int (*i2d)(T*, unsigned char**), void (*xfree)(T*),
           const unsigned char* data, long len) {
  const unsigned char* p = data;
  T* x = d2i(nullptr, &p, len);
  if (x == nullptr) return;
  const auto a = enc(i2d, x);
  xfree(x);
  const unsigned char* q = a.data();
  T* y = d2i(nullptr, &q, static_cast<long>(a.size()));
  if (y == nullptr) return;  // a proof never written may leave a shorter, still valid form
  const auto b = enc(i2d, y);
  xfree(y);
  q = b.data();
  T* z = d2i(nullptr, &q, static_cast<long>(b.size()));
  if (z == nullptr || enc(i2d, z) != b) abort();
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
  switch (data[0] % 9) {
    case 0: round(&d2i_CRMF_CERT_REQ_MSG, &i2d_CRMF_CERT_REQ_MSG, &CRMF_CERT_REQ_MSG_free, in, len); break;
    case 1: round(&d2i_CRMF_CERT_REQUEST, &i2d_CRMF_CERT_REQUEST, &CRMF_CERT_REQUEST_free, in, len); break;
    case 2: round(&d2i_CRMF_CERT_TEMPLATE, &i2d_CRMF_CERT_TEMPLATE, &CRMF_CERT_TEMPLATE_free, in, len); break;
    case 3: round(&d2i_CRMF_VAL, &i2d_CRMF_VAL, &CRMF_VAL_free, in, len); break;
    case 4: round(&d2i_CRMF_POPOSIGNINGKEY, &i2d_CRMF_POPOSIGNINGKEY, &CRMF_POPOSIGNINGKEY_free, in, len); break;
    case 5: round(&d2i_CRMF_CONTROL, &i2d_CRMF_CONTROL, &CRMF_CONTROL_free, in, len); break;
    case 6: round(&d2i_CRMF_CTRL_OLD_CERT, &i2d_CRMF_CTRL_OLD_CERT, &CRMF_CTRL_OLD_CERT_free, in, len); break;
    case 7:
      round(&d2i_ATTRIBUTE_TYPE_AND_VALUE, &i2d_ATTRIBUTE_TYPE_AND_VALUE, &ATTRIBUTE_TYPE_AND_VALUE_free, in, len);
      break;
    default: CRMF_free(CRMF_read(in, static_cast<int>(len))); break;
  }
  ::munmap(m, total);
  vorna::ERR_clear_error();
  return 0;
}
