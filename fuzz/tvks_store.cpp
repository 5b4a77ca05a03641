// The container store over an arbitrary "store.pfx": read, listed and every
// listed container's key and certificate fetched, once without a password
// and once with one. The file lives in a private directory made at start
// beside a PSE, which the first read with a password opens to bring the
// generator up.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "appservices/tvks.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pse_ctx.hpp"
#include "symmetric/rand_entropy.hpp"

namespace {

std::string dir;

int quick_gatherer(vorna::RAND_ENTROPY* r, int, vorna::RAND_KEY_CB, void*, vorna::RAND_ENTROPY_UPDATE update) {
  for (int i = 0; i < 100000; i++)
    if (update(r)) return 1;
  return 0;
}

void fetch_all(vorna::TVKS_STORE* s) {
  if (vorna::TVKS_StoreContainerNameFirst(s) != 1) return;
  for (int i = 0; i < 64; ++i) {
    char name[512];
    int len = sizeof name;
    if (vorna::TVKS_StoreContainerNameNext(s, name, &len) != 1 || len == 0) break;
    std::vector<unsigned char> buf(16384);
    int n = static_cast<int>(buf.size());
    vorna::TVKS_StoreGetContainerKey(s, name, 0, buf.data(), &n);
    n = static_cast<int>(buf.size());
    vorna::TVKS_StoreGetContainerCert(s, name, 0, buf.data(), &n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  char tmpl[] = "/tmp/fuzz_tvksXXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  vorna::RAND_set_entropy_gathering_cb(quick_gatherer);
  vorna::PSE_CTX* ctx = vorna::PSE_CTX_new();
  if (vorna::PSE_CTX_set_path(ctx, dir.c_str(), 0) != 1 || vorna::PSE_CTX_generate(ctx) != 1 ||
      vorna::PSE_CTX_write(ctx) != 1)
    std::abort();
  vorna::PSE_CTX_free(ctx);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string file = dir + "/store.pfx";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  for (const char* password : {static_cast<const char*>(nullptr), "secret"}) {
    vorna::TVKS_STORE* s = vorna::TVKS_StoreNew();
    vorna::TVKS_StoreSetPath(s, dir.c_str());
    vorna::TVKS_StoreSetPasswd(s, password, 0);
    vorna::TVKS_StoreSetFlags(s, size > 0 ? data[0] & 1 : 0);
    fetch_all(s);
    vorna::TVKS_StoreFree(s);
  }
  vorna::ERR_clear_error();
  return 0;
}
