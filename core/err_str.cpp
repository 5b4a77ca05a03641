#include "core/err_str.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/err_str_tables.hpp"
#include "core/lock.hpp"
#include "core/startup.hpp"

namespace vorna {
namespace {

LHASH* text_table = nullptr;  // guarded by lock 2

// Once-only markers. A loader has run when its marker holds the current
// generation; ERR_free_strings starts a new generation, so the next start-up
// loads every text again.
std::atomic<unsigned> generation{1};
std::atomic<unsigned> lib_marks[256];
std::atomic<unsigned> err_mark{0};
std::atomic<unsigned> crypto_mark{0};

std::atomic<int> next_lib{64};

// Claims a marker for the current generation; false when already claimed.
bool claim(std::atomic<unsigned>& mark) {
  unsigned g = generation.load();
  return mark.exchange(g) != g;
}

unsigned long row_hash(const void* a) {
  unsigned long c = static_cast<const ERR_STRING_DATA*>(a)->error;
  unsigned long h = ((c >> 24) & 0xFFUL) ^ ((c >> 12) & 0xFFFUL) ^ c;
  return ((h % 19) * 13) ^ h;
}

int row_cmp(const void* a, const void* b) {
  return static_cast<const ERR_STRING_DATA*>(a)->error == static_cast<const ERR_STRING_DATA*>(b)->error ? 0 : 1;
}

const char* lookup(unsigned long code) {
  ERR_STRING_DATA key{code, nullptr};
  const char* ret = nullptr;
  CRYPTO_r_lock(CRYPTO_LOCK_ERR_HASH);
  if (text_table != nullptr) {
    auto* row = static_cast<ERR_STRING_DATA*>(lh_retrieve(text_table, &key));
    if (row != nullptr) ret = row->string;
  }
  CRYPTO_r_unlock(CRYPTO_LOCK_ERR_HASH);
  return ret;
}

// Bounds a printer's loop: an entry pushed while printing (a stream that
// cannot grow, say) must not keep it going for ever.
constexpr int kMaxPrinted = 4 * ERR_NUM_ERRORS;

}  // namespace

void ERR_load_strings(int lib, ERR_STRING_DATA* str) {
  if (text_table == nullptr) {
    CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_ERR_HASH, "err", 266);
    if (text_table == nullptr) text_table = lh_new(row_hash, row_cmp);
    bool have = text_table != nullptr;
    CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_ERR_HASH, "err", 273);
    if (!have) return;
    ERR_load_ERR_strings();
  }
  if (str == nullptr) return;
  CRYPTO_w_lock(CRYPTO_LOCK_ERR_HASH);
  if (text_table != nullptr) {
    for (ERR_STRING_DATA* row = str; row->error != 0; row++) {
      row->error |= (static_cast<unsigned long>(lib) & 0xFFUL) << 24;
      lh_insert(text_table, row);
    }
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR_HASH);
}

void ERR_load_lib_strings(int lib, ERR_STRING_DATA* functs, ERR_STRING_DATA* reasons) {
  if (!claim(lib_marks[lib & 0xFF])) return;
  ERR_load_strings(lib, functs);
  ERR_load_strings(lib, reasons);
}

void ERR_load_ERR_strings() {
  CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  bool first = claim(err_mark);
  if (first) ERR_load_ERR_tables();
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
}

void ERR_load_crypto_strings() {
  if (!claim(crypto_mark)) return;
  static void (*const loaders[])() = {
      ERR_load_ASN1_strings,   ERR_load_BN_strings,      ERR_load_BUF_strings,    ERR_load_BIO_strings,
      ERR_load_CONF_strings,   ERR_load_RSA_strings,     ERR_load_DH_strings,     ERR_load_DSA_strings,
      ERR_load_R3410_strings,  ERR_load_GOSTS_strings,   ERR_load_ECGOST_strings, ERR_load_GOSTE_strings,
      ERR_load_ERR_strings,    ERR_load_EVP_strings,     ERR_load_OBJ_strings,    ERR_load_PEM_strings,
      ERR_load_X509_strings,   ERR_load_X509V3_strings,  ERR_load_CRYPTO_strings, ERR_load_PKCS7_strings,
      ERR_load_PKCS12_strings, ERR_load_CA_strings,      ERR_load_PSE_strings,    ERR_load_RAND_strings,
      ERR_load_SHAMIR_strings, ERR_load_PKCS11_strings,  ERR_load_STRIBOG_strings, ERR_load_HVX_strings,
      ERR_load_KUZ_strings,    ERR_load_MAGMA_strings,   ERR_load_GOSTR3413_strings,
  };
  static_assert(sizeof(loaders) / sizeof(loaders[0]) == 31);
  for (auto* load : loaders) load();
}

void ERR_free_strings() {
  CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  CRYPTO_w_lock(CRYPTO_LOCK_ERR_HASH);
  LHASH* t = text_table;
  text_table = nullptr;
  if (t != nullptr) lh_free(t);  // the rows are constant data and stay
  generation.fetch_add(1);
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR_HASH);
  err_free_state_table();
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
}

const char* ERR_lib_error_string(unsigned long e) { return lookup(e & 0xFF000000UL); }
const char* ERR_func_error_string(unsigned long e) { return lookup(e & 0xFFFFF000UL); }

const char* ERR_reason_error_string(unsigned long e) {
  const char* s = lookup(e & 0xFF000FFFUL);
  return s != nullptr ? s : lookup(e & 0xFFFUL);
}

char* ERR_error_string(unsigned long e, char* buf) {
  thread_local char own[256];
  if (buf == nullptr) buf = own;
  unsigned long l = (e >> 24) & 0xFFUL, f = (e >> 12) & 0xFFFUL, r = e & 0xFFFUL;
  const char* ls = ERR_lib_error_string(e);
  const char* fs = ERR_func_error_string(e);
  const char* rs = ERR_reason_error_string(e);
  char lb[32], fb[32], rb[32];
  if (ls == nullptr) std::snprintf(lb, sizeof lb, ":lib(%lu) ", l);
  if (fs == nullptr) std::snprintf(fb, sizeof fb, "func(%lu) ", f);
  if (rs == nullptr) std::snprintf(rb, sizeof rb, "reason(%lu)", r);
  std::snprintf(buf, 256, "error:%08lX:%s:%s:%s", e & 0xFFFFFFFFUL, ls != nullptr ? ls : lb, fs != nullptr ? fs : fb,
                rs != nullptr ? rs : rb);
  return buf;
}

void ERR_print_errors(::BIO* bp) {
  if (bp == nullptr) return;
  unsigned long t = CRYPTO_thread_id();
  const char *file, *data;
  int line, flags;
  char text[256], head[256];
  for (int i = 0; i < kMaxPrinted; i++) {
    unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags);
    if (e == 0) break;
    ERR_error_string(e, text);
    int n = std::snprintf(head, sizeof head, "%lu:%s:%s:%d:", t, text, file, line);  // cut at 255
    if (n < 0) continue;
    ::BIO_write(bp, head, static_cast<int>(std::strlen(head)));
    if (flags & ERR_TXT_STRING) ::BIO_write(bp, data, static_cast<int>(std::strlen(data)));
    ::BIO_write(bp, "\n", 1);
  }
}

void ERR_print_errors_fp(FILE* fp) {
  if (fp == nullptr) fp = stderr;
  unsigned long t = CRYPTO_thread_id();
  const char *file, *data;
  int line, flags;
  char text[256];
  for (int n = 0; n < kMaxPrinted; n++) {
    unsigned long e = ERR_get_error_line_data(&file, &line, &data, &flags);
    if (e == 0) break;
    ERR_error_string(e, text);
    std::fprintf(fp, "%lu:%s:%s:%d:%s\n", t, text, file, line, (flags & ERR_TXT_STRING) ? data : "");
  }
}

void ERR_print_errors_file(const char* path) {
  if (path == nullptr) return;
  FILE* fp = std::fopen(path, "we");
  if (fp == nullptr) return;
  vorna::ERR_print_errors_fp(fp);
  std::fclose(fp);
}

char* ERR_get_errors() {
  if (ERR_get_state() == nullptr) return nullptr;
  if (ERR_peek_error() == 0) {
    ERR_remove_state(0);
    return nullptr;
  }
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  vorna::ERR_print_errors(b);
  char* p = nullptr;
  long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  char* ret = nullptr;
  if (n > 0 && p != nullptr) {
    ret = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (ret == nullptr) {
      ::BIO_free(b);
      return nullptr;
    }
    std::memcpy(ret, p, static_cast<size_t>(n));
    ret[n] = '\0';
  }
  ERR_remove_state(0);
  ::BIO_free(b);
  return ret;
}

char* CADB_get_error_string() { return ERR_get_errors(); }

int ERR_get_next_error_library() { return next_lib.fetch_add(1); }

LHASH* ERR_get_string_table() { return text_table; }

}  // namespace vorna
