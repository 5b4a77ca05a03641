// The file-loading and directory-list lookup kinds, and the default
// locations (a build setting, overridden by SSL_CERT_FILE / SSL_CERT_DIR).
#include <cstdlib>
#include <cstring>

#include "certmodel/pem.hpp"
#include "certmodel/x_all_keys.hpp"
#include "certmodel/x_all_x509.hpp"
#include "certservices/x509_lu.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"

#ifndef VORNA_CERT_FILE
#define VORNA_CERT_FILE "/usr/local/ssl/cert.pem"
#endif
#ifndef VORNA_CERT_DIR
#define VORNA_CERT_DIR "/usr/local/ssl/certs"
#endif

namespace vorna {

namespace {

// Loaded objects go to the store's current lookup, which need not be ctx. If "hash dir" was added
// after "file", a load through "file" fills the lists of "hash dir", and certificates get that
// lookup's level.
X509_LOOKUP* target_of(X509_LOOKUP* ctx) {
  return ctx->store_ctx != nullptr && ctx->store_ctx->current != nullptr ? ctx->store_ctx->current : ctx;
}

// The newest entry of the calling thread's queue, 0 when it is empty.
unsigned long last_error() {
  const ERR_STATE* es = ERR_get_state();
  // The queue is a ring in which equal top and bottom mean empty; top indexes the latest entry.
  return es != nullptr && es->top != es->bottom ? es->err_buffer[es->top] : 0;
}

// Closes the stream on every way out of load_pass. It must not be copied, or the BIO would be
// freed twice.
struct BioHold {
  ::BIO* b;
  ~BioHold() {
    if (b != nullptr) ::BIO_free(b);
  }
};

// A stream on a regular file; a FIFO or a device fails at once instead of
// blocking the loader.
::BIO* open_regular(const char* file) {
  if (file == nullptr) return nullptr;
  ::BIO* b = ::BIO_new(vorna::BIO_s_file());
  // The control call takes a non-const pointer, hence the cast; any answer but 1 means the file
  // was not opened.
  if (b != nullptr && ::BIO_ctrl(b, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ | BIO_FP_KEY_FILE,
                                 const_cast<char*>(file)) != 1) {
    ::BIO_free(b);
    b = nullptr;
  }
  return b;
}

// One pass over a file: every object of a PEM file, or one DER object.
template <class T>
int load_pass(X509_LOOKUP* ctx, const char* file, int type, int func, T* (*pem)(::BIO*, T**, pem_password_cb, void*),
              T* (*der)(::BIO*, T**), int (*add)(X509_LOOKUP*, T*), void (*free_fn)(T*), bool clear = true) {
  // Checked before the file is touched, so a bad type never shows up as an open error.
  if (type != X509_FILETYPE_PEM && type != X509_FILETYPE_ASN1) {
    VORNA_ERR(ERR_LIB_X509, func, X509_R_BAD_X509_FILETYPE);
    return 0;
  }
  BioHold in{open_regular(file)};
  if (in.b == nullptr) {
    VORNA_ERR(ERR_LIB_X509, func, X509_R_SYS_LIB);
    return 0;
  }
  X509_LOOKUP* to = target_of(ctx);
  if (type == X509_FILETYPE_ASN1) {
    T* x = der(in.b, nullptr);
    if (x == nullptr) {
      VORNA_ERR(ERR_LIB_X509, func, X509_R_ASN1_LIB);
      return 0;
    }
    // The lookup takes its own reference, so x is released whether or not the add worked.
    const int ok = add(to, x);
    free_fn(x);
    return ok;
  }
  int count = 0;
  for (;;) {
    T* x = pem(in.b, nullptr, nullptr, nullptr);
    // Null means either the end of the file or a broken object; the error queue tells which,
    // below.
    if (x == nullptr) break;
    ++count;
    add(to, x);
    free_fn(x);
  }
  const unsigned long e = last_error();
  // Running out of start lines after at least one object is the normal end. With three
  // certificates the fourth read fails this way and the pass gives 1. A file with none, or with a
  // damaged block, gives 0, yet objects added before the damage stay in the lookup.
  if (count > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    // Skipped when an earlier pass failed, since clearing would wipe that pass's entries too.
    if (clear) ERR_clear_error();
    return 1;
  }
  VORNA_ERR(ERR_LIB_X509, func, X509_R_PEM_LIB);
  return 0;
}

int crl_pass(X509_LOOKUP* ctx, const char* file, int type, bool clear) {
  return load_pass<X509_CRL>(ctx, file, type, X509_F_X509_LOAD_CRL_FILE, vorna::PEM_read_bio_X509_CRL,
                             vorna::d2i_X509_CRL_bio, X509_LOOKUP_add_crl, X509_CRL_free, clear);
}

// Both passes; a failed certificate pass keeps its entries through the CRL
// pass.
int load_both(X509_LOOKUP* ctx, const char* file, int type) {
  // Both passes run even if the first fails, and 1 needs both. A PEM file with certificates but no
  // CRL gives 0, though its certificates remain loaded.
  const int a = X509_load_cert_file(ctx, file, type);
  const int b = crl_pass(ctx, file, type, a != 0);
  return a && b ? 1 : 0;
}

int file_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char**) {
  if (cmd != X509_L_FILE_LOAD) return 0;
  if (argl == X509_FILETYPE_DEFAULT) {
    // The built-in file has to load first; if it fails, SSL_CERT_FILE is not consulted. When set,
    // the variable's file is loaded in addition to the built-in one.
    if (!load_both(ctx, VORNA_CERT_FILE, X509_FILETYPE_PEM)) {
      VORNA_ERR(ERR_LIB_X509, X509_F_BY_FILE_CTRL, X509_R_LOADING_DEFAULTS);
      return 0;
    }
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env == nullptr) return 1;
    return load_both(ctx, env, X509_FILETYPE_PEM);
  }
  // A null argc is caught in open_regular and reported as a failed open.
  return load_both(ctx, argc, static_cast<int>(argl));
}

// Has no search hooks: loading happens at the ctrl call, and searches are then answered from the
// lookups' own lists.
const X509_LOOKUP_METHOD kFile = {
    "Load file into cache", nullptr, nullptr, nullptr, nullptr, file_ctrl, nullptr, nullptr, nullptr,
};

// ---- directory list ----

struct DirEntry {
  char* dir;
  int type;
};
// Hangs on the lookup's method_data. entries stays null until the first directory is added, and
// num never exceeds cap.
struct DirList {
  DirEntry* entries;
  int num;
  int cap;  // grows by 10
};

// A 0 here makes X509_LOOKUP_new give up on the whole lookup.
int dir_new(X509_LOOKUP* ctx) {
  auto* d = static_cast<DirList*>(CRYPTO_malloc(sizeof(DirList)));
  if (d == nullptr) return 0;
  *d = DirList{nullptr, 0, 0};
  ctx->method_data = d;
  return 1;
}

void dir_free(X509_LOOKUP* ctx) {
  auto* d = static_cast<DirList*>(ctx->method_data);
  if (d == nullptr) return;
  // Each dir string is a copy owned by the table; slots from num up to cap were never filled and
  // are not touched.
  for (int i = 0; i < d->num; ++i) CRYPTO_free(d->entries[i].dir);
  CRYPTO_free(d->entries);
  CRYPTO_free(d);
  ctx->method_data = nullptr;
}

// Appends each non-empty ':'-separated part of list; 0 with (11, 100, 33)
// when the table cannot grow.
int add_cert_dir(DirList* d, const char* list, int type) {
  if (list == nullptr || *list == '\0') {
    VORNA_ERR(ERR_LIB_X509, X509_F_ADD_CERT_DIR, X509_R_INVALID_DIRECTORY);
    return 0;
  }
  const char* p = list;
  while (*p != '\0') {
    const char* end = std::strchr(p, ':');
    // The last part has no colon and runs to the terminator. For "/a::/b" the lengths are 2, 0 and
    // 2, so two entries are added.
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len > 0) {
      // Also true for a new table, where both are 0; the capacity then goes 0, 10, 20.
      if (d->num == d->cap) {
        auto* grown = static_cast<DirEntry*>(CRYPTO_malloc(sizeof(DirEntry) * static_cast<size_t>(d->cap + 10)));
        if (grown == nullptr) {
          VORNA_ERR(ERR_LIB_X509, X509_F_ADD_CERT_DIR, ERR_R_MALLOC_FAILURE);
          return 0;
        }
        // Moves the dir pointers, not the strings, so only the old array is freed. The check
        // avoids copying from a null array the first time.
        if (d->num > 0) std::memcpy(grown, d->entries, sizeof(DirEntry) * static_cast<size_t>(d->num));
        CRYPTO_free(d->entries);
        d->entries = grown;
        d->cap += 10;
      }
      char* copy = static_cast<char*>(CRYPTO_malloc(len + 1));
      if (copy == nullptr) {
        VORNA_ERR(ERR_LIB_X509, X509_F_ADD_CERT_DIR, ERR_R_MALLOC_FAILURE);
        // Parts added before the failure stay in the table.
        return 0;
      }
      std::memcpy(copy, p, len);
      copy[len] = '\0';
      d->entries[d->num++] = DirEntry{copy, type};
    }
    if (end == nullptr) break;
    // After a trailing colon this lands on the terminator and the loop ends.
    p = end + 1;
  }
  return 1;
}

int dir_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char**) {
  auto* d = static_cast<DirList*>(ctx->method_data);
  if (cmd != X509_L_ADD_DIR || d == nullptr) return 0;
  if (argl == X509_FILETYPE_DEFAULT) {
    if (!add_cert_dir(d, VORNA_CERT_DIR, X509_FILETYPE_PEM)) {
      VORNA_ERR(ERR_LIB_X509, X509_F_DIR_CTRL, X509_R_LOADING_CERT_DIR);
      return 0;
    }
    const char* env = std::getenv("SSL_CERT_DIR");
    // An unset SSL_CERT_DIR gives 0, but the built-in directory added above stays listed.
    if (env == nullptr) {
      VORNA_ERR(ERR_LIB_X509, X509_F_DIR_CTRL, X509_R_INVALID_DIRECTORY);
      return 0;
    }
    return add_cert_dir(d, env, X509_FILETYPE_PEM);
  }
  if (argc == nullptr || *argc == '\0') {
    VORNA_ERR(ERR_LIB_X509, X509_F_DIR_CTRL, X509_R_INVALID_DIRECTORY);
    return 0;
  }
  // argl is stored as each entry's file type without being checked here.
  return add_cert_dir(d, argc, static_cast<int>(argl));
}

const X509_LOOKUP_METHOD kHashDir = {
    "Load certs from files in a directory", dir_new, dir_free, nullptr, nullptr, dir_ctrl, nullptr, nullptr, nullptr,
};

}  // namespace

const X509_LOOKUP_METHOD* X509_LOOKUP_file() { return &kFile; }
const X509_LOOKUP_METHOD* X509_LOOKUP_hash_dir() { return &kHashDir; }

int X509_load_cert_file(X509_LOOKUP* ctx, const char* file, int type) {
  if (ctx == nullptr) return 0;
  return load_pass<X509>(ctx, file, type, X509_F_X509_LOAD_CERT_FILE, vorna::PEM_read_bio_X509, vorna::d2i_X509_bio,
                         X509_LOOKUP_add_cert, X509_free);
}

int X509_load_crl_file(X509_LOOKUP* ctx, const char* file, int type) {
  if (ctx == nullptr) return 0;
  // Run on its own, a successful CRL pass may clear the queue, as no certificate pass came before
  // it.
  return crl_pass(ctx, file, type, true);
}

}  // namespace vorna
