/*
 * Turns byte strings into PEM text under a password and back, with the bytes wrapped in an ASN.1
 * OCTET STRING. The calls that take a password put it in a BUFFER and go through the calls that
 * take a callback. Writing gets the password first, wraps the data and lets x2pem encode it into a
 * memory stream; reading fills such a stream with the text and unwraps what the PEM reader
 * returns. Results are new BUFFERs that the caller frees, or null with entries on the error queue,
 * added at each level the failure passes.
 */
#include "certmodel/pem_util.hpp"

#include <climits>
#include <cstring>

#include "certmodel/pem.hpp"
#include "core/asn1_frame.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "core/util.hpp"
#include "publickey/names.hpp"

namespace vorna {
namespace {

constexpr int kLibCadb = 66;
constexpr int kFuncX2pem = 106;
constexpr int kFuncWritePem = 232;
constexpr int kFuncReadPem = 233;
constexpr int kFuncPemPasswd = 115;
constexpr int kReasonCadb = 66;
constexpr const char* kSrc = "n_utils";

// line is a number given by the caller, not __LINE__, so moving code in here does not change the
// reported position.
void put(int func, int reason, int line) { ERR_put_error(kLibCadb, func, reason, kSrc, line); }

// The object and its encoder, handed to the PEM writer as one argument so
// that the encoder is called through its own type.
struct Encodable {
  // Only borrowed: the Encodable lives on the stack of x2pem for the length of one write.
  const void* obj;
  ::i2d_of_void* i2d;
};

// The typed encoder came as i2d_of_void (libcrypto's convention): clang's
// function-type check is off for this call, as in x2der.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
int encode_encodable(void* x, unsigned char** pp) {
  const auto* e = static_cast<const Encodable*>(x);
  return e->i2d(e->obj, pp);
}

// These two adapters give the OCTET STRING codec the void signatures that the PEM routines call
// through.
int i2d_octet(const void* x, unsigned char** pp) {
  return vorna::i2d_ASN1_OCTET_STRING(static_cast<const ::ASN1_STRING*>(x), pp);
}

void* d2i_octet(void** a, const unsigned char** pp, long n) {
  return vorna::d2i_ASN1_OCTET_STRING(reinterpret_cast<::ASN1_STRING**>(a), pp, n);
}

// The callback's password area, wiped when it goes.
struct PasswordArea {
  char buf[PEM_BUFSIZE];
  // Zeroed at the start, so a callback that stores no NUL still leaves a terminated text unless it
  // fills the area.
  PasswordArea() { std::memset(buf, 0, sizeof buf); }
  ~PasswordArea() { secure_zero(buf, sizeof buf); }
};

// The length of data: len, or up to its NUL when len is 0; -1 when negative
// or too long.
int data_length(const void* data, int len) {
  // A negative len passes through unchanged and the callers refuse it. With len 0 the data must
  // end in a NUL, so binary data needs its length given.
  if (len != 0) return len;
  const size_t n = std::strlen(static_cast<const char*>(data));
  return n < static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : -1;
}

}  // namespace

// Encodes obj with i2d, as PEM text under the label name. A cipher_nid of 0 means no encryption;
// an unknown one is a failure and does not fall back to plain text.
BUFFER* x2pem(const void* obj, ::i2d_of_void* i2d, const char* name, int cipher_nid, const unsigned char* pass,
              int passlen) {
  BUFFER* r = nullptr;
  const EVP_CIPHER* enc = nullptr;
  bool ok = obj != nullptr && i2d != nullptr && name != nullptr;
  if (ok && cipher_nid != 0) {
    // The cipher is looked up by the long name that belongs to the number.
    const char* ln = OBJ_nid2ln(cipher_nid);
    enc = ln != nullptr ? EVP_get_cipherbyname(ln) : nullptr;
    ok = enc != nullptr;
  }
  ::BIO* b = ok && BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
  if (b != nullptr) {
    Encodable e{obj, i2d};
    if (vorna::PEM_ASN1_write_bio(encode_encodable, name, b, &e, enc, pass, passlen, nullptr, nullptr)) {
      char* p = nullptr;
      // p points into the stream's own memory, so the text is copied to a BUFFER before the stream
      // is freed.
      const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
      if (p != nullptr && n > 0 && n < INT_MAX) r = BUFFER_fill(p, static_cast<int>(n));
    }
    ::BIO_free(b);  // the memory stream wipes its bytes
  }
  if (r == nullptr) put(kFuncX2pem, kReasonCadb, 503);
  return r;
}

// Asks cb for the password and encrypts data under it. An empty string is accepted as data, while
// null data is refused.
BUFFER* BUFFER_write_pem_cb(const void* data, int len, int cipher_nid, pem_password_cb cb, void* u) {
  BUFFER* r = nullptr;
  const int n = data != nullptr ? data_length(data, len) : -1;
  if (n < 0 || cb == nullptr) {
    put(kFuncWritePem, kReasonCadb, 844);
  } else {
    PasswordArea area;
    // The 1 tells the callback that the password is for writing, so that it can ask for it twice.
    const int klen = cb(area.buf, PEM_BUFSIZE, 1, u);
    // A length beyond the area would make the key derivation read past it.
    if (klen < 0 || klen > PEM_BUFSIZE) {
      put(kFuncWritePem, kReasonCadb, 855);
    } else {
      ::ERR_set_mark();
      ::ASN1_STRING* os = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
      // The mark set before these calls drops whatever they queue; a failure is reported by the
      // entry at the end instead.
      const bool set = os != nullptr && ::ASN1_STRING_set(os, data, n) == 1;
      ::ERR_pop_to_mark();
      if (set)
        r = x2pem(os, i2d_octet, PEM_STRING_ENCRYPTED_DATA, cipher_nid,
                  reinterpret_cast<const unsigned char*>(area.buf), klen);
      ::ASN1_STRING_clear_free(os);  // wipes the copy of the bytes
    }
  }
  if (r == nullptr) put(kFuncWritePem, kReasonCadb, 866);
  return r;
}

BUFFER* BUFFER_write_pem(const void* data, int len, int cipher_nid, const unsigned char* pass, int passlen) {
  // An unusable password is refused before anything is allocated, with two entries: the cause,
  // then the general failure.
  if (CADB_no_passwd(reinterpret_cast<const char*>(pass), passlen)) {
    put(kFuncPemPasswd, ERR_R_INTERNAL_ERROR, 930);
    put(kFuncPemPasswd, kReasonCadb, 937);
    return nullptr;
  }
  // CADB_userdata_passwd_cb gets the password through its user argument, so pointer and length
  // travel as one BUFFER, which must stay alive until the call returns.
  BUFFER* pw = BUFFER_fill(pass, passlen);
  BUFFER* r = pw != nullptr ? BUFFER_write_pem_cb(data, len, cipher_nid, CADB_userdata_passwd_cb, pw) : nullptr;
  BUFFER_free(pw);
  if (r == nullptr) put(kFuncPemPasswd, kReasonCadb, 937);
  return r;
}

// Reads the first block with the encrypted-data label and returns its contents, with cb supplying
// the password. len may be 0 for a NUL-terminated text.
BUFFER* BUFFER_read_pem_cb(const char* pem, int len, pem_password_cb cb, void* u) {
  BUFFER* r = nullptr;
  if (pem == nullptr || cb == nullptr) {
    put(kFuncReadPem, kReasonCadb, 884);
  } else {
    const int n = data_length(pem, len);
    ::BIO* b = BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
    // Empty text is refused here, unlike empty data in the writer, as it cannot hold a block.
    if (b == nullptr || n <= 0 || ::BIO_write(b, pem, n) != n) {
      put(kFuncReadPem, kReasonCadb, 892);
    } else if (auto* os = static_cast<::ASN1_STRING*>(
                   vorna::PEM_ASN1_read_bio(d2i_octet, PEM_STRING_ENCRYPTED_DATA, b, nullptr, cb, u))) {
      // The bytes are copied out first, then the decoded string is wiped and freed.
      r = BUFFER_fill(::ASN1_STRING_get0_data(os), ::ASN1_STRING_length(os));
      ::ASN1_STRING_clear_free(os);
    } else {
      put(kFuncReadPem, kReasonCadb, 898);
    }
    ::BIO_free(b);  // wipes what the reader left unread
  }
  // Also catches a failed BUFFER_fill, which has no entry of its own above; after the other
  // failures it is a second entry.
  if (r == nullptr) put(kFuncReadPem, kReasonCadb, 909);
  return r;
}

BUFFER* BUFFER_read_pem(const char* pem, int len, const unsigned char* pass, int passlen) {
  if (CADB_no_passwd(reinterpret_cast<const char*>(pass), passlen)) {
    put(kFuncPemPasswd, ERR_R_INTERNAL_ERROR, 950);
    put(kFuncPemPasswd, kReasonCadb, 957);
    return nullptr;
  }
  BUFFER* pw = BUFFER_fill(pass, passlen);
  BUFFER* r = pw != nullptr ? BUFFER_read_pem_cb(pem, len, CADB_userdata_passwd_cb, pw) : nullptr;
  // Freed on success and failure alike, once the callback can no longer be called.
  BUFFER_free(pw);
  if (r == nullptr) put(kFuncPemPasswd, kReasonCadb, 957);
  return r;
}

}  // namespace vorna
