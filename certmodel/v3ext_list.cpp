// Pending and parsed extension lists.
#include "certmodel/v3ext_list.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "certmodel/x509.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/evp.hpp"

namespace vorna {

namespace {

// Both push functions report under this one function code. Where there is a specific reason it is
// pushed first and X509V3_R_FAILED after it, so reason 11 is the newest entry.
void push_err(int reason) { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, reason); }

// Both tests are needed. A subject key identifier pushed with KEYID_SHA1_SHORT also has flags 1,
// but its nid is 82; a parsed extension of an unknown OID has nid 0, but its flags are 0. Neither
// keeps an X509_EXTENSION in value.
bool is_raw(const V3EXT* e) { return e->nid == 0 && e->flags == V3EXT_FLAG_RAW; }

// The chain stops at the first step that fails, and the context is cleaned up on either outcome. n
// is meaningful only when the result is true.
bool digest(const EVP_MD* md, const unsigned char* data, int len, unsigned char* out, unsigned int* n) {
  EVP_MD_CTX ctx;
  const bool ok = EVP_DigestInit(&ctx, md) == 1 && EVP_DigestUpdate(&ctx, data, static_cast<size_t>(len)) == 1 &&
                  EVP_DigestFinal(&ctx, out, n) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

// Drops the entries gathered so far, so that a parse gives the whole list or nothing.
V3EXTS* parse_fail(V3EXTS* list) {
  VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, X509V3_R_FAILED);
  V3EXTS_free(list);
  return nullptr;
}

}  // namespace

V3EXTS* V3EXTS_new() { return stack_new<V3EXT>(); }

void V3EXTS_free(V3EXTS* list) { stack_pop_free(list, V3EXT_free); }

namespace {

// Every entry has room for its dotted OID beside it: a parsed entry keeps a
// text that fits in its own block instead of a copy of its own.
struct EntryBlock {
  // Has to stay the first member: inline_text casts the address of e back to the block.
  V3EXT e;
  char text[48];
};

// Valid only for entries made by V3EXT_new, which have the text area behind them. A V3EXT declared
// on its own has none.
char* inline_text(V3EXT* e) { return reinterpret_cast<EntryBlock*>(e)->text; }

}  // namespace

// The zeroed block matters: V3EXT_free reads value, oid and der, so an entry can be freed at any
// stage of being filled. The caller gets the address of e, which is also the address to free.
V3EXT* V3EXT_new() {
  auto* b = static_cast<EntryBlock*>(std::calloc(1, sizeof(EntryBlock)));
  if (b == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return &b->e;
}

void V3EXT_free(V3EXT* e) {
  if (e == nullptr) return;
  if (e->value != nullptr) {
    // The raw test comes before the method lookup because a raw value is an X509_EXTENSION,
    // whatever extension it carries.
    if (is_raw(e)) {
      X509_EXTENSION_free(static_cast<X509_EXTENSION*>(e->value));
    } else if (const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(e->nid); m != nullptr && m->ext_free != nullptr) {
      m->ext_free(e->value);
    }
  }
  // A short OID lives inside the entry's own block and goes with it; only a text from strdup is an
  // allocation of its own.
  if (e->oid != inline_text(e)) std::free(e->oid);
  vorna::ASN1_STRING_free(e->der);
  std::free(e);
}

// Overwrites value without releasing the former one, and leaves oid and der alone, so it suits an
// entry that holds no value yet.
void V3EXT_set(V3EXT* e, int nid, int critical, void* value, long flags) {
  if (e == nullptr) return;
  e->nid = nid;
  e->critical = critical;
  e->value = value;
  e->flags = flags;
}

int V3EXT_push(V3EXTS* list, int nid, int critical, void** value_slot, long flags) {
  if (list == nullptr || value_slot == nullptr || *value_slot == nullptr) {
    push_err(X509V3_R_FAILED);
    return 0;
  }
  // Raw entries sit under nid 0, so a raw copy of an extension does not count as a duplicate of
  // its typed form.
  if (V3EXT_get_ext_by_NID(list, nid) >= 0) {
    push_err(X509V3_R_DUPLICATE_EXTENSION);
    push_err(X509V3_R_FAILED);
    return 0;
  }
  V3EXT* e = V3EXT_new();
  if (e == nullptr) {
    push_err(X509V3_R_FAILED);
    return 0;
  }
  V3EXT_set(e, nid, critical, *value_slot, flags);
  if (!stack_push(list, e)) {
    // The value still belongs to the caller, whose slot is cleared only after the push succeeded.
    // Without this reset V3EXT_free would destroy it.
    e->value = nullptr;
    V3EXT_free(e);
    push_err(ERR_R_MALLOC_FAILURE);
    push_err(X509V3_R_FAILED);
    return 0;
  }
  *value_slot = nullptr;
  return 1;
}

int V3EXT_push_X509_EXTENSION(V3EXTS* list, const X509_EXTENSION* ext) {
  X509_EXTENSION* copy = list != nullptr && ext != nullptr ? X509_EXTENSION_dup(ext) : nullptr;
  V3EXT* e = copy != nullptr ? V3EXT_new() : nullptr;
  if (e == nullptr) {
    X509_EXTENSION_free(copy);
    push_err(X509V3_R_FAILED);
    return 0;
  }
  V3EXT_set(e, 0, ext->critical, copy, V3EXT_FLAG_RAW);
  if (!stack_push(list, e)) {
    // The entry already owns the copy as its raw value, so this frees both. In the branch above no
    // entry exists yet and the copy is freed directly.
    V3EXT_free(e);
    push_err(X509V3_R_FAILED);
    return 0;
  }
  return 1;
}

int V3EXT_get_ext_by_NID(const V3EXTS* list, int nid) {
  for (int i = 0, n = stack_num(list); i < n; ++i)
    if (stack_value(list, i)->nid == nid) return i;
  return -1;
}

V3EXT* V3EXT_get_v3ext_by_NID(const V3EXTS* list, int nid) {
  const int i = V3EXT_get_ext_by_NID(list, nid);
  return i < 0 ? nullptr : stack_value(list, i);
}

int V3EXT_get_keyid(int method, const unsigned char* data, int len, unsigned char* out, int* outlen) {
  auto fail = [](int reason) {
    if (reason != 0) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_GET_KEYID, reason);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_GET_KEYID, X509V3_R_FAILED);
    return 0;
  };
  if (method != KEYID_SHA1 && method != KEYID_SHA1_SHORT && method != KEYID_RUS_HASH)
    return fail(X509V3_R_UNKNOWN_KEYID_METHOD);
  if (out == nullptr || outlen == nullptr || (data == nullptr && len != 0) || len < 0)
    return fail(ERR_R_PASSED_NULL_PARAMETER);
  unsigned char md[64];
  unsigned int n = 0;
  if (!digest(method == KEYID_RUS_HASH ? EVP_rus_hash() : EVP_sha1(), data, len, md, &n)) return fail(0);
  if (method == KEYID_SHA1_SHORT) {
    // The short form takes the last 8 digest bytes: of a 20-byte SHA-1, those at offsets 12 to 19.
    if (n < 8) return fail(0);
    std::memcpy(out, md + n - 8, 8);
    // The top four bits give way to 0100 and the low four stay: a first byte of 0xB7 becomes 0x47.
    // That leaves 60 bits of the hash.
    out[0] = static_cast<unsigned char>(0x40 | (out[0] & 0x0F));
    *outlen = 8;
  } else {
    std::memcpy(out, md, n);
    *outlen = static_cast<int>(n);
  }
  OPENSSL_cleanse(md, sizeof md);
  return 1;
}

X509_EXTENSION* V3EXT_i2d(V3EXT* e, X509V3_CTX* ctx) {
  auto fail = [] {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_I2D, X509V3_R_FAILED);
    return static_cast<X509_EXTENSION*>(nullptr);
  };
  if (e == nullptr) return fail();
  if (is_raw(e)) {
    X509_EXTENSION* copy = X509_EXTENSION_dup(static_cast<X509_EXTENSION*>(e->value));
    return copy != nullptr ? copy : fail();
  }
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(e->nid);
  if (m == nullptr || m->i2d == nullptr || e->value == nullptr) return fail();
  // Runs before the value is measured, since the slot may fill in the value and so change its
  // encoded length.
  if (m->keyid != nullptr) m->keyid(m, e->value, ctx);
  const int n = m->i2d(e->value, nullptr);
  X509_EXTENSION* ext = nullptr;
  auto* buf = n > 0 ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n))) : nullptr;
  if (buf != nullptr) {
    unsigned char* p = buf;
    ::ASN1_STRING* oct = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    // The second pass has to write exactly the n bytes measured by the first; any other result
    // gives no extension. p moves while encoding, so buf keeps the start for the copy and the
    // cleanup.
    if (m->i2d(e->value, &p) == n && oct != nullptr && ::ASN1_STRING_set(oct, buf, n) != 0)
      ext = vorna::X509_EXTENSION_create_by_NID(nullptr, e->nid, e->critical, oct);
    vorna::ASN1_STRING_free(oct);
    OPENSSL_cleanse(buf, static_cast<size_t>(n));
    std::free(buf);
  }
  if (ext == nullptr) {
    fail();
    return fail();
  }
  return ext;
}

namespace {

// The method's decoding of a value. Bytes of an object that other threads
// may reach are copied under lock 30 first, so that no decoder rewriting them
// in place is copied from; bytes of a private object are decoded as they are.
void* decode_value(const X509V3_EXT_METHOD* m, const ::ASN1_STRING* v, bool shared) {
  // p is a scratch cursor that the decoder advances; v->data itself does not move.
  if (!shared) {
    const unsigned char* p = v->data;
    return m->d2i(nullptr, &p, static_cast<long>(v->length));
  }
  // Small values (the usual case) are copied to the stack.
  unsigned char small[256];
  std::vector<unsigned char> big;
  unsigned char* copy = small;
  const size_t n = static_cast<size_t>(v->length);
  if (n > sizeof small) {
    try {
      big.resize(n);
      copy = big.data();
    } catch (...) {
      copy = nullptr;
    }
  }
  if (copy == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The lock covers the copy alone. The decoder then works on the local bytes with the lock
  // released.
  CRYPTO_w_lock(CRYPTO_LOCK_ASN1);
  std::memcpy(copy, v->data, n);
  CRYPTO_w_unlock(CRYPTO_LOCK_ASN1);
  const unsigned char* p = copy;
  void* value = m->d2i(nullptr, &p, static_cast<long>(n));
  OPENSSL_cleanse(copy, n);
  return value;
}

V3EXTS* extensions_parse(const X509_EXTENSIONS* exts, bool shared) {
  if (exts == nullptr) return nullptr;
  V3EXTS* list = V3EXTS_new();
  // Room for all entries is made here, so that the unchecked stack_push_reserved in the loop
  // cannot run out. An empty stack skips the reservation and gives an empty list.
  if (list == nullptr || (stack_num(exts) > 0 && !stack_reserve(list, stack_num(exts)))) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_MALLOC_FAILURE);
    return parse_fail(list);
  }
  for (int i = 0, n = stack_num(exts); i < n; ++i) {
    const X509_EXTENSION* ex = stack_value(exts, i);
    const int nid = ex != nullptr ? OBJ_obj2nid(ex->object) : 0;
    char text[513];
    // The last argument 1 asks for the dotted form even when the OID has a known name.
    if (ex == nullptr || ex->object == nullptr || OBJ_obj2txt(text, sizeof text, ex->object, 1) <= 0) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_INTERNAL_ERROR);
      return parse_fail(list);
    }
    V3EXT* e = V3EXT_new();
    char* oid = nullptr;
    if (e != nullptr)
      oid = std::strlen(text) < sizeof(EntryBlock::text) ? std::strcpy(inline_text(e), text) : strdup(text);
    // Covers a failed entry and a failed strdup. V3EXT_new has pushed its own error, so the memory
    // error is added only for the strdup. Texts of up to 47 characters fit in the block with their
    // terminator and need no strdup.
    if (oid == nullptr) {
      if (e != nullptr) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_MALLOC_FAILURE);
      V3EXT_free(e);
      return parse_fail(list);
    }
    e->oid = oid;
    e->nid = nid;
    e->critical = ex->critical;
    const X509V3_EXT_METHOD* m = nid != 0 ? X509V3_EXT_get_nid(nid) : nullptr;
    const ::ASN1_STRING* v = ex->value;
    // An empty value is not given to the decoder but kept as der, like that of an OID without a
    // decoding method. A value that a decoder refuses fails the whole parse instead.
    if (m != nullptr && m->d2i != nullptr && v != nullptr && v->length > 0) {
      e->value = decode_value(m, v, shared);
      if (e->value == nullptr) {
        V3EXT_free(e);
        VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_INTERNAL_ERROR);
        return parse_fail(list);
      }
    } else {
      // A missing value becomes an empty OCTET STRING, so each parsed entry has either value or
      // der set.
      e->der = v != nullptr ? ::ASN1_STRING_dup(v) : ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
      if (e->der == nullptr) {
        V3EXT_free(e);
        VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_EXTENSIONS_PARSE, ERR_R_MALLOC_FAILURE);
        return parse_fail(list);
      }
    }
    stack_push_reserved(list, e);
  }
  return list;
}

}  // namespace

V3EXTS* V3EXT_EXTENSIONS_parse(const X509_EXTENSIONS* exts) { return extensions_parse(exts, true); }

V3EXTS* V3EXT_EXTENSIONS_parse_private(const X509_EXTENSIONS* exts) { return extensions_parse(exts, false); }

// Takes the shared path, because a certificate may be in use by other threads. A certificate
// without a body gives NULL and no error.
V3EXTS* V3EXT_X509_EXTENSIONS_parse(const X509* x) {
  if (x == nullptr || x->cert_info == nullptr) return nullptr;
  return V3EXT_EXTENSIONS_parse(x->cert_info->extensions);
}

}  // namespace vorna
