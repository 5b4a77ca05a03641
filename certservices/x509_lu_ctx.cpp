// The verification context and the application-data tables.
#include <atomic>
#include <cstring>

#include "certservices/x509_lu.hpp"
#include "core/lock.hpp"

namespace vorna {

namespace {
// Starts at 1 because slot 0 is reserved; atomic so that concurrent callers get different indices.
std::atomic<int> next_ctx_index{1};
}

void* CRYPTO_get_ex_data(const CRYPTO_EX_DATA* ad, int idx) {
  // An index past the end reads as null, the same answer as a slot padded with null.
  if (ad == nullptr || idx < 0 || idx >= stack_num(ad->sk)) return nullptr;
  return stack_value(ad->sk, idx);
}

int CRYPTO_set_ex_data(CRYPTO_EX_DATA* ad, int idx, void* data) {
  if (ad == nullptr || idx < 0) return 0;
  if (ad->sk == nullptr && (ad->sk = stack_new<void>()) == nullptr) return 0;
  // Pads with nulls until the slot exists: index 3 on an empty table pushes four entries, 0 to 3,
  // and then replaces the last.
  while (stack_num(ad->sk) <= idx)
    if (!stack_push<void>(ad->sk, nullptr)) return 0;
  ::OPENSSL_sk_set(sk_raw(ad->sk), idx, data);
  return 1;
}

void CRYPTO_free_ex_data(CRYPTO_EX_DATA* ad) {
  if (ad == nullptr) return;
  ::OPENSSL_sk_free(sk_raw(ad->sk));
  // Only the table is freed; the stored pointers stay their owners' business. Clearing sk lets a
  // later set start a new table.
  ad->sk = nullptr;
}

int X509_STORE_CTX_init(X509_STORE_CTX* ctx, X509_STORE* store, X509* x, Stack<X509>* untrusted) {
  if (ctx == nullptr) return 0;
  // Overwrites without releasing, so a used context must go through X509_STORE_CTX_cleanup first.
  std::memset(ctx, 0, sizeof(*ctx));
  // No references are taken: store, certificate and untrusted list must outlive the context.
  ctx->ctx = store;
  ctx->cert = x;
  ctx->untrusted = untrusted;
  ctx->depth = 32767;
  if (store != nullptr) {
    ctx->verify = store->verify;
    ctx->verify_cb = store->verify_cb;
  }
  return 1;
}

void X509_STORE_CTX_cleanup(X509_STORE_CTX* ctx) {
  if (ctx == nullptr) return;
  // The chain's references belong to the context, unlike cert and untrusted, which are left alone.
  stack_pop_free(ctx->chain, X509_free);
  ctx->chain = nullptr;
  CRYPTO_free_ex_data(&ctx->ex_data);
}

int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) { return ctx->error; }
void X509_STORE_CTX_set_error(X509_STORE_CTX* ctx, int error) { ctx->error = error; }
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) { return ctx->error_depth; }
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) { return ctx->current_cert; }
Stack<X509>* X509_STORE_CTX_get_chain(const X509_STORE_CTX* ctx) { return ctx->chain; }
void X509_STORE_CTX_set_cert(X509_STORE_CTX* ctx, X509* x) { ctx->cert = x; }
void X509_STORE_CTX_set_chain(X509_STORE_CTX* ctx, Stack<X509>* untrusted) { ctx->untrusted = untrusted; }
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) { return CRYPTO_get_ex_data(&ctx->ex_data, idx); }
int X509_STORE_CTX_set_ex_data(X509_STORE_CTX* ctx, int idx, void* data) {
  return CRYPTO_set_ex_data(&ctx->ex_data, idx, data);
}

// The arguments, callbacks included, are ignored.
int X509_STORE_CTX_get_ex_new_index(long, void*, void*, void*, void*) { return next_ctx_index.fetch_add(1); }

// Keeps the verdict it is given.
int null_callback(int ok, X509_STORE_CTX*) { return ok; }

}  // namespace vorna
