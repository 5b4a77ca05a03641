// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
//
// The digest and cipher filters here are the plain stream form the message
// processing needs: the digest filter passes data through both ways and
// hashes it; the cipher filter encrypts what is written and writes the final
// block on flush.
#include <new>
#include <vector>

#include "core/bio.hpp"
#include "messages/pk7_doit.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_cipher.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

namespace {

constexpr int kCmdSetMd = 111;
constexpr int kCmdGetMd = 112;
constexpr int kCmdGetMdCtx = 120;
constexpr int kCmdGetCipherCtx = 129;
constexpr int kCtrlFlush = 11;

int md_create(::BIO* b) {
  auto* ctx = new (std::nothrow) EVP_MD_CTX{};
  if (ctx == nullptr) return 0;
  ::BIO_set_data(b, ctx);
  ::BIO_set_init(b, 1);
  return 1;
}
int md_destroy(::BIO* b) {
  auto* ctx = static_cast<EVP_MD_CTX*>(::BIO_get_data(b));
  if (ctx != nullptr) {
    EVP_MD_CTX_cleanup(ctx);
    delete ctx;
  }
  ::BIO_set_data(b, nullptr);
  return 1;
}
int md_write(::BIO* b, const char* in, int n) {
  auto* ctx = static_cast<EVP_MD_CTX*>(::BIO_get_data(b));
  ::BIO* next = ::BIO_next(b);
  if (next == nullptr || n <= 0) return 0;
  const int r = ::BIO_write(next, in, n);
  if (r > 0 && ctx->digest != nullptr) EVP_DigestUpdate(ctx, in, static_cast<size_t>(r));
  ::BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  ::BIO_copy_next_retry(b);
  return r;
}
int md_read(::BIO* b, char* out, int n) {
  auto* ctx = static_cast<EVP_MD_CTX*>(::BIO_get_data(b));
  ::BIO* next = ::BIO_next(b);
  if (next == nullptr || n <= 0) return 0;
  const int r = ::BIO_read(next, out, n);
  if (r > 0 && ctx->digest != nullptr) EVP_DigestUpdate(ctx, out, static_cast<size_t>(r));
  ::BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  ::BIO_copy_next_retry(b);
  return r;
}
long md_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  auto* ctx = static_cast<EVP_MD_CTX*>(::BIO_get_data(b));
  switch (cmd) {
    case kCmdSetMd:
      return EVP_DigestInit(ctx, static_cast<const EVP_MD*>(ptr));
    case kCmdGetMd:
      *static_cast<const EVP_MD**>(ptr) = ctx->digest;
      return 1;
    case kCmdGetMdCtx:
      *static_cast<EVP_MD_CTX**>(ptr) = ctx;
      return 1;
    default:
      return ::BIO_next(b) != nullptr ? ::BIO_ctrl(::BIO_next(b), cmd, num, ptr) : 0;
  }
}

struct CipherState {
  EVP_CIPHER_CTX ctx{};
  bool finished = false;
};
int cipher_create(::BIO* b) {
  auto* s = new (std::nothrow) CipherState{};
  if (s == nullptr) return 0;
  ::BIO_set_data(b, s);
  ::BIO_set_init(b, 1);
  return 1;
}
int cipher_destroy(::BIO* b) {
  auto* s = static_cast<CipherState*>(::BIO_get_data(b));
  if (s != nullptr) {
    EVP_CIPHER_CTX_cleanup(&s->ctx);
    delete s;
  }
  ::BIO_set_data(b, nullptr);
  return 1;
}
int cipher_write(::BIO* b, const char* in, int n) {
  auto* s = static_cast<CipherState*>(::BIO_get_data(b));
  ::BIO* next = ::BIO_next(b);
  if (next == nullptr || n <= 0 || s->ctx.cipher == nullptr) return 0;
  std::vector<unsigned char> out(static_cast<size_t>(n) + EVP_MAX_BLOCK_LENGTH);
  int outl = 0;
  EVP_CipherUpdate(&s->ctx, out.data(), &outl, reinterpret_cast<const unsigned char*>(in), n);
  const bool ok = outl == 0 || ::BIO_write(next, out.data(), outl) == outl;
  ::OPENSSL_cleanse(out.data(), out.size());
  return ok ? n : -1;
}
long cipher_ctrl(::BIO* b, int cmd, long num, void* ptr) {
  auto* s = static_cast<CipherState*>(::BIO_get_data(b));
  ::BIO* next = ::BIO_next(b);
  switch (cmd) {
    case kCmdGetCipherCtx:
      *static_cast<EVP_CIPHER_CTX**>(ptr) = &s->ctx;
      return 1;
    case kCtrlFlush:
      if (!s->finished && s->ctx.cipher != nullptr && next != nullptr) {
        unsigned char out[EVP_MAX_BLOCK_LENGTH];
        int outl = 0;
        s->finished = true;
        if (EVP_CipherFinal(&s->ctx, out, &outl) != 1) return 0;
        if (outl > 0 && ::BIO_write(next, out, outl) != outl) return 0;
      }
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 1;
    default:
      return next != nullptr ? ::BIO_ctrl(next, cmd, num, ptr) : 0;
  }
}

}  // namespace

VORNA_PENDING const ::BIO_METHOD* BIO_f_md() {
  static ::BIO_METHOD* m = [] {
    ::BIO_METHOD* x = ::BIO_meth_new(520, "message digest");
    ::BIO_meth_set_write(x, md_write);
    ::BIO_meth_set_read(x, md_read);
    ::BIO_meth_set_ctrl(x, md_ctrl);
    ::BIO_meth_set_create(x, md_create);
    ::BIO_meth_set_destroy(x, md_destroy);
    return x;
  }();
  return m;
}

VORNA_PENDING const ::BIO_METHOD* BIO_f_cipher() {
  static ::BIO_METHOD* m = [] {
    ::BIO_METHOD* x = ::BIO_meth_new(522, "cipher");
    ::BIO_meth_set_write(x, cipher_write);
    ::BIO_meth_set_ctrl(x, cipher_ctrl);
    ::BIO_meth_set_create(x, cipher_create);
    ::BIO_meth_set_destroy(x, cipher_destroy);
    return x;
  }();
  return m;
}

// Without the recipient key encryption a message with recipients cannot be
// made.
VORNA_PENDING int PKCS7_encrypt_cek_for_recipients(Stack<PKCS7_RECIP_INFO>* recipients, const unsigned char*, int,
                                                   long*) {
  if (stack_num(recipients) == 0) return 1;
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATAINIT, PKCS7_R_EVP_LIB);
  return 0;
}

}  // namespace vorna
