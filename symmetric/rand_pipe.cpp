// Named-pipe generator: the seed names a FIFO, each draw is one read from it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {
namespace {

char device[RAND_DEVICE_MAX + 1];  // empty when no path is set; lock 17

int dev_rand_seed(void* buf, int) {
  const char* path = static_cast<const char*>(buf);
  if (device[0] != '\0' || path == nullptr || ::access(path, F_OK) != 0) return 0;
  std::strncpy(device, path, RAND_DEVICE_MAX);
  device[RAND_DEVICE_MAX] = '\0';
  return 1;
}

// A system-library failure, with the text "call('path'tail)" when call is given.
int pipe_error(const char* call = nullptr, const char* tail = ")") {
  VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, RAND_R_SYS_LIB);
  if (call != nullptr) ERR_add_error_data(5, call, "('", device, "'", tail);
  return 0;
}

int dev_rand_bytes(unsigned char* buf, int num) {
  if (device[0] == '\0') return 0;
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  if (buf == nullptr || num < 1) return 0;
  struct stat st;
  if (::stat(device, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, RAND_R_FIFO_REQUIRED);
    return 0;
  }
  int fd = ::open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pipe_error("fopen", ",'rb')");
  // poll rather than select: a descriptor number above FD_SETSIZE is normal
  // in a large host process and must not overrun an fd_set.
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, RAND_DEVICE_TIMEOUT_SECONDS * 1000);
  } while (r < 0 && errno == EINTR);
  int ret = 0;
  if (r < 0) {
    pipe_error("select");
  } else if (r == 0) {
    pipe_error();
  } else {
    ssize_t got = ::read(fd, buf, static_cast<size_t>(num));
    if (got == num) {
      ret = num;
    } else {
      pipe_error();
    }
  }
  ::close(fd);
  return ret;
}

int dev_rand_cleanup() {
  device[0] = '\0';
  return 1;
}

const RAND_METHOD dev_rand_meth = {dev_rand_seed, dev_rand_bytes, dev_rand_cleanup, nullptr, nullptr,
                                   nullptr,       nullptr,        nullptr,          0};

}  // namespace

const RAND_METHOD* RAND_dev_rand() { return &dev_rand_meth; }

}  // namespace vorna
