// The main job's PSE maker: generates a new PSE and writes it into the
// directory given (master-key shares, masks, key-encryption key and random
// state), unless that directory already holds one. Not part of the library;
// it links the library's objects and starts and stops them itself.
//
//   vorna_demo_pse DIRECTORY
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/err_str.hpp"
#include "core/startup.hpp"
#include "keystore/pse_ctx.hpp"
#include "symmetric/rand_entropy.hpp"

namespace {
// The first seeding of the generator takes its events from the operating
// system's random source instead of keystrokes (the job runs unattended).
int os_entropy(vorna::RAND_ENTROPY* r, int, vorna::RAND_KEY_CB, void*, vorna::RAND_ENTROPY_UPDATE) {
  unsigned char b[32];
  for (int i = 0; i < 100000; i++) {
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 0;
    if (vorna::RAND_entropy_update_ex(r, b, sizeof b)) return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct stat st{};
  if (::stat((dir + "/mk.db3").c_str(), &st) == 0) {
    std::printf("PSE found in %s\n", dir.c_str());
    return 0;
  }
  vorna::cadb_init();
  vorna::RAND_set_entropy_gathering_cb(os_entropy);
  vorna::PSE_CTX* ctx = vorna::PSE_CTX_new();
  bool ok = ctx != nullptr && vorna::PSE_CTX_set_path(ctx, dir.c_str(), 0) == 1 &&
            vorna::PSE_CTX_generate(ctx) == 1 && vorna::PSE_CTX_write(ctx) == 1;
  if (!ok) vorna::ERR_print_errors_fp(stderr);
  vorna::PSE_CTX_free(ctx);
  vorna::cadb_fini();
  if (!ok) {
    std::fprintf(stderr, "cannot make the PSE in %s\n", dir.c_str());
    return 1;
  }
  std::printf("made a PSE in %s\n", dir.c_str());
  return 0;
}
