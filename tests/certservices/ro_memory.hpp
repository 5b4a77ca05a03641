// Bytes on pages mapped read-only, so a decoder that writes into its input
// crashes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vorna::test {
inline namespace crmf_ro {

class ReadOnly {
 public:
  explicit ReadOnly(const std::vector<unsigned char>& b) : n_(b.size()) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (n_ + page) / page * page;
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
    if (base_ == nullptr) return;
    // The bytes end at the page end, so reading past them faults too.
    p_ = base_ + size_ - n_;
    if (n_ > 0) std::memcpy(p_, b.data(), n_);
    ::mprotect(base_, size_, PROT_READ);
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
  ~ReadOnly() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  const unsigned char* data() const { return p_; }
  long size() const { return static_cast<long>(n_); }

 private:
  size_t n_, size_ = 0;
  unsigned char* base_ = nullptr;
  unsigned char* p_ = nullptr;
};

}  // namespace crmf_ro
}  // namespace vorna::test
