// Toolkit objects held in std::unique_ptr with the toolkit's own free
// function as deleter, so a failing ASSERT leaks nothing under the sanitizers:
//   test::Ptr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

namespace vorna::test {

template <auto F>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

template <class T, auto F>
using Ptr = std::unique_ptr<T, FreeWith<F>>;

// A block from malloc, released with free.
struct FreeMalloc {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeMalloc>;

// An exactly sized heap copy of some bytes: a decoder that reads past the end
// is caught by AddressSanitizer.
class HeapCopy {
 public:
  explicit HeapCopy(const std::vector<unsigned char>& b)
      : n_(b.size()), p_(new unsigned char[b.empty() ? 1 : b.size()]) {
    for (size_t i = 0; i < n_; ++i) p_[i] = b[i];
  }
  const unsigned char* data() const { return p_.get(); }
  long size() const { return static_cast<long>(n_); }
  std::vector<unsigned char> bytes() const { return {p_.get(), p_.get() + n_}; }

 private:
  size_t n_;
  std::unique_ptr<unsigned char[]> p_;
};

}  // namespace vorna::test
