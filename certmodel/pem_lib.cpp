// PEM blocks: the reader (with the skip to the first begin line and the fast
// path for PKCS#7 and CRL blocks held in memory), the writer, the RFC 1421
// encryption header and the default password callback.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "certmodel/pem.hpp"
#include "core/bio.hpp"
#include "core/osrand.hpp"
#include "publickey/names.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

// The size given to BIO_gets, which stores at most 253 characters and a NUL. Line buffers are two
// bytes larger, so read_line can put back a newline and a NUL.
constexpr int kLineMax = 254;
constexpr char kBegin[] = "-----BEGIN ";
constexpr char kEnd[] = "-----END ";
constexpr char kDash[] = "-----";
constexpr size_t kBeginLen = sizeof kBegin - 1;
constexpr size_t kEndLen = sizeof kEnd - 1;

void put_err(int func, int reason) { VORNA_ERR(ERR_LIB_PEM, func, reason); }

// A std::string whose bytes are wiped when it goes (body text, keys).
struct WipedString {
  std::string s;
  ~WipedString() {
    if (!s.empty()) secure_zero(s.data(), s.size());
  }
};

// Only a memory stream lets the reader look at its bytes without consuming them.
bool is_mem(::BIO* bp) { return ::BIO_method_type(bp) == BIO_TYPE_MEM; }

// Points data into the stream's own buffer and returns the number of unread bytes, without
// consuming them. The pointer is to be used before the stream is read further.
long mem_held(::BIO* bp, const char** data) {
  char* p = nullptr;
  const long n = ::BIO_ctrl(bp, BIO_CTRL_INFO, 0, &p);
  *data = p;
  return p == nullptr ? 0 : n;
}

// Drops n bytes of the stream.
void skip_bytes(::BIO* bp, long n) {
  char scratch[512];
  while (n > 0) {
    const int r = ::BIO_read(bp, scratch, static_cast<int>(std::min<long>(n, sizeof scratch)));
    // Stops quietly when the stream ends early; the next read_line then reports the end.
    if (r <= 0) break;
    n -= r;
  }
  // The dropped bytes can be body text, as in the fast path of PEM_read_bio.
  secure_zero(scratch, sizeof scratch);
}

// One line with the 254-byte limit, trailing control characters and blanks
// cut; false at end of input. len receives the length without the "\n".
bool read_line(::BIO* bp, char* buf, int* len) {
  const int r = ::BIO_gets(bp, buf, kLineMax);
  if (r <= 0) return false;
  int n = static_cast<int>(std::strlen(buf));
  while (n > 0 && static_cast<unsigned char>(buf[n - 1]) <= ' ') --n;
  // The newline is put back even when the input had none, so lines can be joined as they are. "abc
  // \r\n" becomes "abc\n" with a length of 3. An empty line returns true with length 0, which
  // tells it apart from the end of input.
  buf[n] = '\n';
  buf[n + 1] = '\0';
  *len = n;
  return true;
}

bool starts(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// base64 text (with or without newlines) to bytes; false when it is not base64.
bool decode_body(const std::string& text, std::vector<unsigned char>* out) {
  ::EVP_ENCODE_CTX* c = ::EVP_ENCODE_CTX_new();
  if (c == nullptr) return false;
  // Four characters give three bytes, and the extra 4 cover the remainder: 65 characters reserve
  // 16 * 3 + 4 = 52 bytes.
  out->assign(text.size() / 4 * 3 + 4, 0);
  int n = 0, m = 0;
  ::EVP_DecodeInit(c);
  // EVP_DecodeUpdate returns 0 when it has seen the end of the data and -1 on bad input, so 0 must
  // count as success.
  const bool ok = ::EVP_DecodeUpdate(c, out->data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size())) >= 0 &&
                  ::EVP_DecodeFinal(c, out->data() + n, &m) >= 0;
  ::EVP_ENCODE_CTX_free(c);
  out->resize(ok ? static_cast<size_t>(n + m) : 0);
  return ok;
}

// Uses malloc because callers release the name and header with std::free.
char* dup_text(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The -1 also covers the NUL at the end of a header, which stops the IV loop before it runs past a
// short text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Finds a begin line, collects header and body text, checks the end line against the name and
// decodes the body. On success name, header and data are malloc'ed and belong to the caller, and
// header is an empty string when the block had none. Once the arguments are accepted, a failure
// leaves all three null and len 0.
int PEM_read_bio(::BIO* bp, char** name, char** header, unsigned char** data, long* len) {
  if (bp == nullptr || name == nullptr || header == nullptr || data == nullptr || len == nullptr) {
    put_err(PEM_F_PEM_READ_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  *name = *header = nullptr;
  *data = nullptr;
  *len = 0;
  const bool mem = is_mem(bp);
  if (mem) {
    const char* held = nullptr;
    const long n = mem_held(bp, &held);
    // Shorter streams go straight to the line loop, which reports the missing begin line.
    if (n > 15) {
      long at = -1;
      // The bound keeps the 11-byte comparison inside the held bytes: with n = 17 only i = 0 is
      // tried.
      for (long i = 0; i + 16 < n; ++i)
        if (std::memcmp(held + i, kBegin, kBeginLen) == 0) {
          at = i;
          break;
        }
      if (at < 0) {
        put_err(PEM_F_PEM_READ_BIO, PEM_R_NO_START_LINE);
        return 0;
      }
      // Text before the begin mark is dropped even when it stands on the same line. Other streams
      // need the mark at the start of a line.
      skip_bytes(bp, at);
    }
  }
  char buf[kLineMax + 2];
  int l = 0;
  std::string nm;
  for (;;) {
    if (!read_line(bp, buf, &l)) {
      put_err(PEM_F_PEM_READ_BIO, PEM_R_NO_START_LINE);
      return 0;
    }
    // The minimum of 16 is 11 for the prefix and 5 for the dashes, so the two cannot overlap and
    // the name length cannot go below 0. "-----BEGIN CRL-----" has 19 characters and gives a name
    // of 3.
    if (l >= static_cast<int>(kBeginLen + 5) && starts(buf, kBegin) && std::memcmp(buf + l - 5, kDash, 5) == 0) {
      nm.assign(buf + kBeginLen, static_cast<size_t>(l) - kBeginLen - 5);
      break;
    }
  }
  const std::string end_line = std::string(kEnd) + nm + kDash;
  WipedString body;
  std::string hdr;
  // This path has no header parsing and no limit on line length; hdr stays empty.
  if (mem && (nm == "PKCS7" || nm == "X509 CRL" || nm == "CRL")) {
    // Large blocks held in memory: the body runs to the first end line.
    const char* held = nullptr;
    const long n = mem_held(bp, &held);
    const std::string_view rest(held == nullptr ? "" : held, static_cast<size_t>(n));
    const size_t at = rest.find(kEnd);
    // The first end mark must carry the name of the begin line. A block cut short and followed by
    // another one is refused here, not joined with it.
    if (at == std::string_view::npos || rest.compare(at, end_line.size(), end_line) != 0) {
      put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
      return 0;
    }
    // rest points into the stream's buffer, so the body is copied out before the stream moves on.
    body.s.assign(rest.data(), at);
    skip_bytes(bp, static_cast<long>(at));
    // Loads the end line into buf, so that the shared check further down sees it just as in the
    // line-by-line path.
    if (!read_line(bp, buf, &l)) {
      put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
      return 0;
    }
  } else {
    // Headers up to the first empty line, or the body when an end line comes
    // first.
    std::vector<std::string> lines;
    bool ended = false;
    int prev = 0;
    for (;;) {
      if (!read_line(bp, buf, &l)) {
        put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
        return 0;
      }
      if (starts(buf, kEnd)) {
        ended = true;
        break;
      }
      // A line that fills the 253-character limit leaves its newline for the next read, which then
      // looks like an empty line. prev tells the two apart. An empty line right after the begin
      // line ends an empty header, since prev starts at 0.
      if (l == 0 && prev < kLineMax - 1) break;
      // The + 1 keeps the newline, which the header parser needs as a separator.
      if (l > 0) lines.emplace_back(buf, static_cast<size_t>(l) + 1);
      prev = l;
    }
    // No empty line came before the end line, so the collected lines were the body and there is no
    // header.
    if (ended) {
      for (size_t i = 0; i < lines.size(); ++i) {
        const size_t w = lines[i].size() - 1;
        // Each line but the last must have exactly 64 characters: lengths 64, 64, 20 pass, while
        // 64, 20, 64 is refused. w leaves out the stored newline.
        if (w > 64 || (w != 64 && i + 1 != lines.size())) {
          // These strings do not wipe themselves as WipedString does, and here they hold body
          // text.
          for (auto& s : lines) secure_zero(s.data(), s.size());
          put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
          return 0;
        }
        body.s += lines[i];
      }
    } else {
      for (const auto& s : lines) hdr += s;
      for (;;) {
        if (!read_line(bp, buf, &l)) {
          put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
          return 0;
        }
        // Reached when the last body line has the full 64 characters; the end line is then already
        // in buf.
        if (starts(buf, kEnd)) break;
        if (l > 64) {
          put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
          return 0;
        }
        body.s.append(buf, static_cast<size_t>(l) + 1);
        // A line under 64 characters must be the last of the body, so the next line has to be the
        // end line. At the end of input l becomes -1, which the check below refuses.
        if (l < 64) {
          if (!read_line(bp, buf, &l)) l = -1;
          break;
        }
      }
    }
    for (auto& s : lines) secure_zero(s.data(), s.size());
  }
  // Each path arrives with the supposed end line in buf and its length in l. Comparing the lengths
  // first refuses text after the closing dashes.
  if (l < 0 || static_cast<size_t>(l) != end_line.size() || std::memcmp(buf, end_line.data(), end_line.size()) != 0) {
    put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_END_LINE);
    return 0;
  }
  std::vector<unsigned char> bytes;
  if (!decode_body(body.s, &bytes)) {
    put_err(PEM_F_PEM_READ_BIO, PEM_R_BAD_BASE64_DECODE);
    return 0;
  }
  // A block without content gives 0 and queues no error; the outputs are still null.
  if (bytes.empty()) return 0;
  *name = dup_text(nm);
  *header = dup_text(hdr);
  *data = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (*name == nullptr || *header == nullptr || *data == nullptr) {
    // Some of the three may have been allocated. They are given back and set to null, so the
    // caller has nothing to free.
    std::free(*name);
    std::free(*header);
    std::free(*data);
    *name = *header = nullptr;
    *data = nullptr;
    secure_zero(bytes.data(), bytes.size());
    put_err(PEM_F_PEM_READ_BIO, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  std::memcpy(*data, bytes.data(), bytes.size());
  *len = static_cast<long>(bytes.size());
  // The decoded bytes can be a private key, and the vector would release them unwiped.
  secure_zero(bytes.data(), bytes.size());
  return 1;
}

// Returns the number of base64 characters written, newlines included, and 0 on failure. 100 bytes
// make lines of 48, 48 and 4 bytes, so the result is 65 + 65 + 9 = 139.
int PEM_write_bio(::BIO* bp, const char* name, const char* header, const unsigned char* data, long len) {
  if (bp == nullptr || name == nullptr || len < 0 || (data == nullptr && len > 0)) {
    put_err(PEM_F_PEM_WRITE_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // An empty piece counts as written without a call, so an empty name does not look like a failed
  // write.
  auto out = [bp](const char* s, size_t n) { return n == 0 || ::BIO_write(bp, s, static_cast<int>(n)) == static_cast<int>(n); };
  const size_t nl = std::strlen(name);
  bool ok = out(kBegin, kBeginLen) && out(name, nl) && out("-----\n", 6);
  // The header's own lines end in newlines; the extra one makes the empty line by which the reader
  // knows where the header stops.
  if (ok && header != nullptr && header[0] != '\0') ok = out(header, std::strlen(header)) && out("\n", 1);
  // Pieces of 5040 bytes: 105 whole lines of 64 characters.
  constexpr long kPiece = 5040;
  // A full piece needs 105 * 65 = 6825 characters plus the NUL of EVP_EncodeBlock, which fits in
  // 8192.
  std::vector<unsigned char> text(8192);
  long total = 0;
  for (long off = 0; ok && off < len; off += kPiece) {
    const long n = std::min(kPiece, len - off);
    size_t w = 0;
    // 48 bytes make one line of 64 characters. 5040 is a multiple of 48, so a short line can come
    // only at the very end, as the reader demands.
    for (long i = 0; i < n; i += 48) {
      const int k = static_cast<int>(std::min<long>(48, n - i));
      w += static_cast<size_t>(::EVP_EncodeBlock(text.data() + w, data + off + i, k));
      // Overwrites the NUL that EVP_EncodeBlock puts after its output.
      text[w++] = '\n';
    }
    ok = out(reinterpret_cast<const char*>(text.data()), w);
    total += static_cast<long>(w);
  }
  secure_zero(text.data(), text.size());
  if (ok) ok = out(kEnd, kEndLen) && out(name, nl) && out("-----\n", 6);
  if (!ok) {
    put_err(PEM_F_PEM_WRITE_BIO, ERR_R_BUF_LIB);
    return 0;
  }
  return static_cast<int>(total);
}

// The stream over fp lives for this call only and leaves fp open. It is not a memory stream, so
// the block is read line by line.
int PEM_read(FILE* fp, char** name, char** header, unsigned char** data, long* len) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) {
    put_err(PEM_F_PEM_READ, ERR_R_BUF_LIB);
    return 0;
  }
  const int r = vorna::PEM_read_bio(b, name, header, data, len);
  ::BIO_free(b);
  return r;
}

int PEM_write(FILE* fp, const char* name, const char* header, const unsigned char* data, long len) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) {
    put_err(PEM_F_PEM_WRITE, ERR_R_BUF_LIB);
    return 0;
  }
  const int r = vorna::PEM_write_bio(b, name, header, data, len);
  ::BIO_free(b);
  return r;
}

// Appends to the text already in buf, which must be NUL-terminated in an area of PEM_BUFSIZE
// bytes. It comes before PEM_dek_info, since the parser expects the two lines in that order.
void PEM_proc_type(char* buf, int type) {
  const char* str = type == PEM_TYPE_ENCRYPTED   ? "ENCRYPTED"
                    : type == PEM_TYPE_MIC_CLEAR ? "MIC-CLEAR"
                    : type == PEM_TYPE_MIC_ONLY  ? "MIC-ONLY"
                                                 : "BAD-TYPE";
  const size_t at = std::strlen(buf);
  // The size is the room left after the existing text; a line that does not fit is cut, not
  // written past the area.
  std::snprintf(buf + at, at < PEM_BUFSIZE ? PEM_BUFSIZE - at : 0, "Proc-Type: 4,%s\n", str);
}

// str holds len raw bytes, not text, and may contain zeros. The byte 0x3A is added as "3A".
void PEM_dek_info(char* buf, const char* type, int len, const char* str) {
  static const char digits[] = "0123456789ABCDEF";
  std::string line = std::string("DEK-Info: ") + type + ",";
  for (int i = 0; i < len; ++i) {
    // Without the unsigned type a byte above 0x7F could give a negative index into digits.
    const auto c = static_cast<unsigned char>(str[i]);
    line += digits[c >> 4];
    line += digits[c & 15];
  }
  line += "\n";
  const size_t at = std::strlen(buf);
  // The line goes in whole with its NUL or not at all, so a half IV is not written.
  if (at + line.size() < PEM_BUFSIZE) std::memcpy(buf + at, line.c_str(), line.size() + 1);
}

// Returns 1 with a null cipher when the block is not encrypted, and PEM_do_header then leaves the
// data alone. The cipher is set as the last step, so a header that fails to parse leaves it null.
int PEM_get_EVP_CIPHER_INFO(const char* header, EVP_CIPHER_INFO* cipher) {
  if (cipher == nullptr) return 0;
  cipher->cipher = nullptr;
  std::memset(cipher->iv, 0, sizeof cipher->iv);
  if (header == nullptr || header[0] == '\0' || header[0] == '\n') return 1;
  const char* h = header;
  if (!starts(h, "Proc-Type: ")) {
    put_err(PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_NOT_PROC_TYPE);
    return 0;
  }
  // 11 is the length of "Proc-Type: "; the later steps of 2 and 10 pass over "4," and "DEK-Info: "
  // in the same way.
  h += 11;
  if (!starts(h, "4,")) return 0;
  h += 2;
  if (!starts(h, "ENCRYPTED")) {
    put_err(PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_NOT_ENCRYPTED);
    return 0;
  }
  while (*h != '\0' && *h != '\n') ++h;
  if (*h == '\0') {
    put_err(PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_SHORT_HEADER);
    return 0;
  }
  ++h;
  if (!starts(h, "DEK-Info: ")) {
    put_err(PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_NOT_DEK_INFO);
    return 0;
  }
  h += 10;
  const char* p = h;
  while ((*h >= 'A' && *h <= 'Z') || (*h >= '0' && *h <= '9') || *h == '-') ++h;
  // The scan stops at the first character outside the set, normally the comma before the IV.
  const std::string cname(p, static_cast<size_t>(h - p));
  const EVP_CIPHER* enc = cname.empty() ? nullptr : EVP_get_cipherbyname(cname.c_str());
  if (enc == nullptr) {
    put_err(PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_UNSUPPORTED_ENCRYPTION);
    return 0;
  }
  // Steps over the separator. At the end of the text h stays on the NUL, and the IV loop fails
  // there.
  if (*h != '\0') ++h;
  // The IV has the cipher's length (8 bytes for ciphers of a shorter or no IV).
  const int ivlen = enc->iv_len > 8 ? enc->iv_len : 8;
  for (int i = 0; i < 2 * ivlen; ++i) {
    const int v = hex_value(h[i]);
    if (v < 0) {
      put_err(PEM_F_LOAD_IV, PEM_R_BAD_IV_CHARS);
      return 0;
    }
    // The first digit of a pair fills the high half and the second is joined to it: '3' gives
    // 0x30, then 'A' gives 0x3A. This relies on the IV having been zeroed at the top.
    cipher->iv[i / 2] = static_cast<unsigned char>(cipher->iv[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  cipher->cipher = enc;
  return 1;
}

// Decrypts data in place with a key made from the password. *plen goes in as the encrypted length
// and comes out without the padding.
int PEM_do_header(EVP_CIPHER_INFO* cipher, unsigned char* data, long* plen, pem_password_cb cb, void* u) {
  if (cipher == nullptr || cipher->cipher == nullptr) return 1;
  // The cipher calls count in int; the margin of one block keeps lengths from overflowing.
  if (data == nullptr || plen == nullptr || *plen < 0 || *plen > INT_MAX - EVP_MAX_BLOCK_LENGTH) {
    put_err(PEM_F_PEM_DO_HEADER, PEM_R_BAD_DECRYPT);
    return 0;
  }
  char buf[PEM_BUFSIZE];
  const int klen = cb != nullptr ? cb(buf, PEM_BUFSIZE, 0, u) : def_callback(buf, PEM_BUFSIZE, 0, u);
  // An empty password is refused, as is a length beyond the buffer, which would make the key
  // derivation read past buf.
  if (klen < 1 || klen > PEM_BUFSIZE) {
    secure_zero(buf, sizeof buf);
    put_err(PEM_F_PEM_DO_HEADER, PEM_R_BAD_PASSWORD_READ);
    return 0;
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // The IV doubles as the salt, and EVP_BytesToKey takes 8 bytes of salt. That is why the header
  // carries at least 8 bytes even for a cipher with a shorter IV. No IV is derived, as the header
  // supplies it.
  EVP_BytesToKey(cipher->cipher, EVP_md5(), cipher->iv, reinterpret_cast<unsigned char*>(buf), klen, 1, key, nullptr);
  secure_zero(buf, sizeof buf);
  EVP_CIPHER_CTX ctx;
  EVP_CIPHER_CTX_init(&ctx);
  EVP_DecryptInit(&ctx, cipher->cipher, key, cipher->iv);
  // The context has taken up the key by now, so the local copy need not live through the
  // decryption.
  secure_zero(key, sizeof key);
  int i = 0, j = 0;
  EVP_DecryptUpdate(&ctx, data, &i, data, static_cast<int>(*plen));
  // A wrong password normally shows up here as bad padding. By then data has been overwritten, so
  // a second try needs a fresh copy of the encrypted bytes.
  const int ok = EVP_DecryptFinal(&ctx, data + i, &j);
  EVP_CIPHER_CTX_cleanup(&ctx);
  if (!ok) {
    put_err(PEM_F_PEM_DO_HEADER, PEM_R_BAD_DECRYPT);
    return 0;
  }
  *plen = i + j;
  return 1;
}

// Asks on the terminal and returns the password length, or -1 on failure. It asks again without
// limit until PEM_MIN_PASSWORD characters are given.
int def_callback(char* buf, int num, int verify, void*) {
  if (buf == nullptr || num < 1) return -1;
  const char* prompt = EVP_get_pw_prompt();
  if (prompt == nullptr) prompt = "Enter PEM pass phrase:";
  for (;;) {
    if (EVP_read_pw_string(buf, num, prompt, verify) != 0) {
      put_err(PEM_F_DEF_CALLBACK, PEM_R_PROBLEMS_GETTING_PASSWORD);
      // A failed read may have left part of the password in the caller's buffer.
      secure_zero(buf, static_cast<size_t>(num));
      return -1;
    }
    const int n = static_cast<int>(std::strlen(buf));
    if (n >= PEM_MIN_PASSWORD) return n;
    std::fprintf(stderr, "phrase is too short, needs to be at least %d chars\n", PEM_MIN_PASSWORD);
  }
}

}  // namespace vorna
