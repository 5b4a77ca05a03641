// Reading exactly one DER object from a stream.
#include <climits>

#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/buf_mem.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

constexpr const char* kSource = "a_d2i_fp";
constexpr long kHeaderLookahead = 8;
constexpr int kFirstChunk = 1024;
constexpr int kMaxChunk = 1 << 20;

void d2i_bio_error(int reason, int line) { ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_D2I_BIO, reason, kSource, line); }

// The stream and the bytes read so far; each read asks for at most one chunk,
// and the chunk doubles after every successful read.
struct Reader {
  ::BIO* in;
  BUF_MEM* b;
  long len;  // bytes read
  int chunk;

  // Reads up to missing more bytes. Returns the count read, or -1 when the
  // buffer cannot grow (entry queued with grow_line). *last is the result
  // of the last read.
  long read_more(long missing, int grow_line, int* last) {
    long got = 0;
    *last = 1;
    while (missing > 0) {
      const int want = missing < chunk ? static_cast<int>(missing) : chunk;
      if (len > INT_MAX - want || BUF_MEM_grow(b, static_cast<int>(len) + want) == 0) {
        d2i_bio_error(ERR_R_MALLOC_FAILURE, grow_line);
        return -1;
      }
      const int i = ::BIO_read(in, b->data + len, want);
      *last = i;
      if (i <= 0) break;
      len += i;
      got += i;
      missing -= i;
      chunk = chunk < kMaxChunk / 2 ? chunk * 2 : kMaxChunk;
    }
    return got;
  }
};

}  // namespace

Asn1ReadBuffer::~Asn1ReadBuffer() { BUF_MEM_free(mem_); }

unsigned char* Asn1ReadBuffer::data() {
  return mem_ != nullptr ? reinterpret_cast<unsigned char*>(mem_->data) : nullptr;
}

long asn1_d2i_read_bio(::BIO* in, Asn1ReadBuffer& buf) {
  if (in == nullptr) {
    d2i_bio_error(ERR_R_PASSED_NULL_PARAMETER, __LINE__);
    return -1;
  }
  BUF_MEM* b = BUF_MEM_new();
  if (b == nullptr) {
    d2i_bio_error(ERR_R_MALLOC_FAILURE, 114);
    return -1;
  }
  BUF_MEM_free(buf.mem_);
  buf.mem_ = b;
  ERR_clear_error();

  Reader rd{in, b, 0, kFirstChunk};
  long off = 0;  // bytes consumed
  int eos = 0;   // open indefinite-length levels
  for (;;) {
    // A header: make sure eight bytes are unread, if the stream has them.
    if (rd.len - off <= kHeaderLookahead) {
      int last = 0;
      const long got = rd.read_more(kHeaderLookahead - (rd.len - off), 131, &last);
      if (got < 0) return -1;
      if (last < 0 && got == 0 && rd.len == off) {
        d2i_bio_error(ASN1_R_NOT_ENOUGH_DATA, 143);
        return -1;
      }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b->data) + off;
    const unsigned char* q = p;
    long slen = 0;
    int tag = 0;
    int xclass = 0;
    const int r = ASN1_get_object_orig(&q, &slen, &tag, &xclass, rd.len - off);
    if (r & ASN1_HEADER_ERROR) return -1;
    if (slen < 0) {
      d2i_bio_error(ASN1_R_TOO_LONG, 157);
      return -1;
    }
    off += q - p;

    if (r & ASN1_HEADER_INDEFINITE) {
      if (eos == INT_MAX) {
        d2i_bio_error(ASN1_R_TOO_LONG, 157);
        return -1;
      }
      eos++;
      continue;
    }
    if (eos > 0 && slen == 0 && tag == 0) {  // end of contents
      if (--eos > 0) continue;
      break;
    }
    // Definite length: read what is missing of the content.
    if (slen > rd.len - off) {
      const long missing = slen - (rd.len - off);
      // The whole object must fit the buffer's int length.
      if (missing > static_cast<long>(INT_MAX) - rd.len) {
        d2i_bio_error(ASN1_R_TOO_LONG, 157);
        return -1;
      }
      int last = 0;
      const long got = rd.read_more(missing, 201, &last);
      if (got < 0) return -1;
      if (got == 0) {
        d2i_bio_error(ASN1_R_NOT_ENOUGH_DATA, 214);
        return -1;
      }
    }
    off += slen;
    if (off > rd.len) {
      d2i_bio_error(ASN1_R_NOT_ENOUGH_DATA, 222);
      return -1;
    }
    if (eos > 0) continue;
    break;
  }
  return off;
}

::BIO* asn1_d2i_fp_bio(FILE* fp) {
  ::BIO* b = fp != nullptr ? vorna::BIO_new_fp(fp, BIO_NOCLOSE) : nullptr;
  if (b == nullptr) ERR_put_error(ERR_LIB_ASN1, ASN1_F_ASN1_D2I_FP, 7, kSource, 85);
  return b;
}

}  // namespace vorna
