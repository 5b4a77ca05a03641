// A store over a temporary directory of files cut from the input: the path
// walk, the PEM and DER loaders and the hashed-directory searches, then the
// verification of one of up to four certificates with two CRLs from it. No
// crash, no leak, and every run ends (loops in the files or the directory
// stop where the walk and the chain limit say).
//
// Input: records of one selector byte, a two-byte length and that many bytes
// (cut short at the end); up to six files. Selector bit 0: PEM (else DER)
// name; bit 1: in the subdirectory; bits 2-7 of the first byte: the ignore
// mask's low bits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "certmodel/x_all_x509.hpp"
#include "certservices/crl_vfy.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/startup.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;
fs::path g_root;

void put(const fs::path& p, const uint8_t* data, size_t n) {
  if (FILE* f = std::fopen(p.c_str(), "wb")) {
    if (n > 0) std::fwrite(data, 1, n, f);
    std::fclose(f);
  }
}

// Writes the DER of each loaded certificate and CRL under its hashed names.
void fill_hashed(const fs::path& dir, X509_LOOKUP* l) {
  auto der_put = [&](char* name, unsigned char* der, int n) {
    if (name != nullptr && der != nullptr && n > 0) put(dir / name, der, static_cast<size_t>(n));
    CRYPTO_free(name);
  };
  for (int i = 0, n = stack_num(l->certs); i < n && i < 4; ++i) {
    X509* x = stack_value(l->certs, i);
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    der_put(X509_subject_keyid_hash(x->cert_info->subject, x->cert_info->extensions), der, len);
    der_put(X509_issuer_serial_hash(x->cert_info->issuer, x->cert_info->serialNumber), der, len);
    CRYPTO_free(der);
  }
  for (int i = 0, n = stack_num(l->crls); i < n && i < 2; ++i) {
    X509_CRL* c = stack_value(l->crls, i);
    unsigned char* der = nullptr;
    const int len = i2d_X509_CRL(c, &der);
    der_put(X509_crl_issuer_keyid_hash(c->crl->issuer, c->crl->extensions), der, len);
    CRYPTO_free(der);
  }
}

void free_views(Stack<CERT>* s) { stack_pop_free(s, CERT_free); }
void free_crl_views(Stack<CRL>* s) { stack_pop_free(s, CRL_free); }

void init() {
  cadb_init();
  char tmpl[] = "/tmp/vorna_fuzz_store_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
}

void run(const uint8_t* data, size_t size) {
  std::error_code ec;
  const fs::path files = g_root / "in", hashed = g_root / "hash";
  fs::remove_all(files, ec);
  fs::remove_all(hashed, ec);
  fs::create_directories(files / "sub", ec);
  fs::create_directories(hashed, ec);
  const uint64_t mask = size > 0 ? data[0] >> 2 : 0;
  size_t at = 0;
  for (int k = 0; k < 6 && at + 3 <= size; ++k) {
    const uint8_t sel = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    const fs::path dir = sel & 2 ? files / "sub" : files;
    put(dir / ("f" + std::to_string(k) + (sel & 1 ? ".pem" : ".der")), data + at, n);
    at += n;
  }

  X509_STORE* store = X509_STORE_new();
  // The walk with recursion into the subdirectory, one file through both
  // loaders, then the hashed names of what was read.
  X509_STORE_load_locations(store, nullptr, files.c_str());
  X509_LOOKUP* all = X509_STORE_add_lookup(store, X509_LOOKUP_local(), "all", 0);
  X509_LOOKUP_add_path(all, files.c_str(), 1);
  X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file(), "file", 1);
  const std::string f0 = (files / "f0.pem").string(), d0 = (files / "f0.der").string();
  X509_LOOKUP_ctrl(file, X509_L_FILE_LOAD, f0.c_str(), X509_FILETYPE_PEM, nullptr);
  X509_LOOKUP_ctrl(file, X509_L_FILE_LOAD, d0.c_str(), X509_FILETYPE_ASN1, nullptr);
  if (all != nullptr) fill_hashed(hashed, all);
  X509_LOOKUP* h = X509_STORE_add_lookup(store, X509_LOOKUP_hash(), "hashed", 1);
  X509_LOOKUP_ctrl(h, X509_L_HASH_SET_DIR, hashed.c_str(), 0, nullptr);

  // The first certificate read is verified with the others as untrusted ones
  // and the first two CRLs as extra ones; the first CRL is verified too.
  if (all != nullptr && stack_num(all->certs) > 0) {
    Stack<CERT>* extra = stack_new<CERT>();
    for (int i = 1, n = stack_num(all->certs); i < n && i < 4; ++i)
      if (CERT* v = CERT_split(stack_value(all->certs, i), 0); v != nullptr && !stack_push(extra, v)) CERT_free(v);
    Stack<CRL>* crls = stack_new<CRL>();
    for (int i = 0, n = stack_num(all->crls); i < n && i < 2; ++i)
      if (CRL* v = CRL_split(stack_value(all->crls, i), -1); v != nullptr && !stack_push(crls, v)) CRL_free(v);
    struct tm t {};
    t.tm_year = 127;
    t.tm_mday = 1;
    if (CERT* target = CERT_split(stack_value(all->certs, 0), 0)) {
      _CERT_verify(target, store, extra, crls, mask, &t);
      CERT_get_cert_path(target, store, nullptr);
      CERT_free(target);
    }
    if (stack_num(crls) > 0) {
      CRL_verify(stack_value(crls, 0), store, mask, &t);
      CRL_get_cert_path(stack_value(crls, 0), store, nullptr);
    }
    free_views(extra);
    free_crl_views(crls);
  }
  X509_STORE_free(store);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorna::run(data, size);
  return 0;
}
