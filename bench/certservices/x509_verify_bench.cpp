// Verifying a leaf through an untrusted intermediate to a trusted root with
// both CAs' CRLs (tests/data/x509_chains, GOST 2012-256 and RSA, judged at
// 2030-01-01), beside libcrypto's ::X509_verify_cert on the same files with
// X509_V_FLAG_CRL_CHECK_ALL. Warm: the store's objects decoded and verified
// once; cold: before every verification every remembered signature result
// is emptied, the trusted root's self-signature included (libcrypto never
// checks that one). /Cold/RootKept empties only the results of what
// libcrypto verifies on every call (leaf, intermediate, both CRLs). Both
// sides keep their decoded keys: libcrypto's certificates hold theirs from
// decoding, ours are cached beside the certificates' key fields.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certservices/x509_vfy.hpp"
#include "core/openssl.hpp"
#include "core/startup.hpp"
#include "publickey/evp_pkey.hpp"

namespace bench_certservices {
bool load_gost_engine();
}

namespace {

std::string data_dir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/")) + "/tests/data/x509_chains/";
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct tm check_time() {
  struct tm t {};
  t.tm_year = 130;
  t.tm_mday = 1;
  return t;
}
constexpr time_t kCheckTime = 1893456000;  // the same instant
// libcrypto's X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL (the wrapper
// removes the macros).
constexpr unsigned long kCrlCheckAll = 0x4 | 0x8;

struct Ours {
  vorna::CERT *root = nullptr, *inter = nullptr, *leaf = nullptr;
  vorna::CRL *root_crl = nullptr, *int_crl = nullptr;
  vorna::X509_STORE* store = nullptr;
  vorna::Stack<vorna::CERT>* untrusted = nullptr;

  explicit Ours(const std::string& alg) {
    const std::string d = data_dir() + alg + "/";
    auto cert = [&](const char* f) {
      const auto b = slurp(d + f);
      return vorna::CERT_read(b.data(), static_cast<int>(b.size()));
    };
    auto crl = [&](const char* f) {
      const auto b = slurp(d + f);
      return vorna::CRL_read(b.data(), static_cast<int>(b.size()));
    };
    root = cert("root.der");
    inter = cert("int.der");
    leaf = cert("leaf_valid.der");
    root_crl = crl("root.crl");
    int_crl = crl("int.crl");
    store = vorna::X509_STORE_new();
    vorna::X509_STORE_add_lookup(store, vorna::X509_LOOKUP_trusted(), "trusted", 1);
    vorna::X509_STORE_add_CERT(store, root);
    vorna::X509_STORE_add_lookup(store, vorna::X509_LOOKUP_local(), "crl", 0);
    vorna::X509_STORE_add_CRL(store, root_crl);
    vorna::X509_STORE_add_CRL(store, int_crl);
    untrusted = vorna::stack_new<vorna::CERT>();
    vorna::stack_push(untrusted, inter);
  }
  ~Ours() {
    vorna::X509_STORE_free(store);
    vorna::stack_pop_free(untrusted, vorna::CERT_free);
    vorna::CERT_free(root);
    vorna::CERT_free(leaf);
    vorna::CRL_free(root_crl);
    vorna::CRL_free(int_crl);
  }
  bool ok() const { return root && inter && leaf && root_crl && int_crl; }
  int verify(const struct tm* t) { return vorna::_CERT_verify(leaf, store, untrusted, nullptr, 0, t); }
  // Forgets the remembered signature results and verifying keys of the
  // intermediate, the leaf and the CRLs, and with root also the root's.
  void empty_caches(bool root_too) {
    for (vorna::X509* x : {inter->x509, leaf->x509, root_too ? root->x509 : nullptr}) {
      if (x == nullptr) continue;
      x->valid = 0;
      vorna::EVP_PKEY_free(x->pkey);
      x->pkey = nullptr;
    }
    for (vorna::X509_CRL* c : {root_crl->crl, int_crl->crl}) {
      c->valid = 0;
      vorna::EVP_PKEY_free(c->pkey);
      c->pkey = nullptr;
    }
  }
};

enum class Caches { kWarm, kCold, kColdRootKept };

void run_ours(benchmark::State& st, const char* alg, Caches caches) {
  static const bool started = (vorna::cadb_init(), true);
  (void)started;
  Ours o(alg);
  const struct tm t = check_time();
  if (!o.ok() || o.verify(&t) != 1) {
    st.SkipWithError("our verification of the fixture chain failed");
    return;
  }
  for (auto _ : st) {
    if (caches != Caches::kWarm) o.empty_caches(caches == Caches::kCold);
    if (o.verify(&t) != 1) st.SkipWithError("not valid");
  }
}

void BM_Chain3(benchmark::State& st) { run_ours(st, "g256", Caches::kWarm); }
void BM_Chain3Rsa(benchmark::State& st) { run_ours(st, "rsa", Caches::kWarm); }
void BM_Chain3RsaCold(benchmark::State& st) { run_ours(st, "rsa", Caches::kCold); }
void BM_Chain3RsaColdRootKept(benchmark::State& st) { run_ours(st, "rsa", Caches::kColdRootKept); }

// libcrypto: every file decoded once, one store context per verification.
void run_libcrypto(benchmark::State& st, const char* alg) {
  const std::string d = data_dir() + alg + "/";
  auto x509 = [&](const char* f) {
    const auto b = slurp(d + f);
    const unsigned char* p = b.data();
    return ::d2i_X509(nullptr, &p, static_cast<long>(b.size()));
  };
  auto crl = [&](const char* f) {
    const auto b = slurp(d + f);
    const unsigned char* p = b.data();
    return ::d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size()));
  };
  ::X509 *root = x509("root.der"), *inter = x509("int.der"), *leaf = x509("leaf_valid.der");
  ::X509_CRL *rc = crl("root.crl"), *ic = crl("int.crl");
  ::X509_STORE* store = ::X509_STORE_new();
  auto* untrusted = reinterpret_cast<struct stack_st_X509*>(::OPENSSL_sk_new_null());
  bool ok = root && inter && leaf && rc && ic;
  if (ok) {
    ::X509_STORE_add_cert(store, root);
    ::X509_STORE_add_crl(store, rc);
    ::X509_STORE_add_crl(store, ic);
    ::X509_STORE_set_flags(store, kCrlCheckAll);
    ::OPENSSL_sk_push(reinterpret_cast<::OPENSSL_STACK*>(untrusted), inter);
  }
  auto verify = [&] {
    ::X509_STORE_CTX* c = ::X509_STORE_CTX_new();
    ::X509_STORE_CTX_init(c, store, leaf, untrusted);
    ::X509_STORE_CTX_set_time(c, 0, kCheckTime);
    const int r = ::X509_verify_cert(c);
    ::X509_STORE_CTX_free(c);
    return r;
  };
  if (!ok || verify() != 1) {
    st.SkipWithError("libcrypto's verification of the fixture chain failed");
  } else {
    for (auto _ : st)
      if (verify() != 1) st.SkipWithError("not valid");
  }
  ::OPENSSL_sk_free(reinterpret_cast<::OPENSSL_STACK*>(untrusted));
  ::X509_STORE_free(store);
  ::X509_free(root);
  ::X509_free(inter);
  ::X509_free(leaf);
  ::X509_CRL_free(rc);
  ::X509_CRL_free(ic);
}

void BM_LibcryptoChain3Rsa(benchmark::State& st) { run_libcrypto(st, "rsa"); }
void BM_LibcryptoChain3(benchmark::State& st) {
  // The engine serves libcrypto's GOST keys and digests, in this program only.
  static const bool loaded = bench_certservices::load_gost_engine();
  if (!loaded) {
    st.SkipWithError("no GOST engine");
    return;
  }
  run_libcrypto(st, "g256");
}

}  // namespace

BENCHMARK(BM_Chain3)->Name("Store/Verify/Chain3")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibcryptoChain3)->Name("libcrypto/X509_verify_cert/Chain3")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain3Rsa)->Name("Store/Verify/Chain3RSA")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain3RsaCold)->Name("Store/Verify/Chain3RSA/Cold")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Chain3RsaColdRootKept)->Name("Store/Verify/Chain3RSA/Cold/RootKept")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibcryptoChain3Rsa)->Name("libcrypto/X509_verify_cert/Chain3RSA")->Unit(benchmark::kMicrosecond);
