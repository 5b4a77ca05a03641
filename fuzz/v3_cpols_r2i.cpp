// The certificate policy reader on arbitrary text: the first line is the
// policy list, every later line "section.name=value" adds a pair to a named
// section that "@section" references reach. What reads must encode, decode
// and encode to the same bytes, and print.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "certmodel/v3_cpols.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

using Sections = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Builds a new list from the stored pairs on each call, so the reader can give it back through
// free_section without touching the map. An unknown section name gives null.
CONF_VALUES* get_section(void* db, const char* name) {
  auto* s = static_cast<Sections*>(db);
  auto it = s->find(name);
  if (it == s->end()) return nullptr;
  CONF_VALUES* l = conf_new();
  for (auto& [k, v] : it->second) v3_add_value(k.c_str(), v.c_str(), &l);
  return l;
}

void free_section(void*, CONF_VALUES* l) { v3_conf_free(l); }

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  // The reader takes a C string, so everything from the first zero byte on is dropped; without
  // one, find gives npos and the whole input stays.
  all = all.substr(0, all.find('\0'));
  size_t eol = all.find('\n');
  const std::string text = all.substr(0, eol);
  Sections sections;
  // The limit counts distinct sections, not lines: further pairs for known sections are accepted
  // until the 64th section appears.
  while (eol != std::string::npos && sections.size() < 64) {
    const size_t start = eol + 1;
    eol = all.find('\n', start);
    const std::string line = all.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    const size_t dot = line.find('.');
    // The search for '=' starts at the dot, so one before it belongs to the section name:
    // "a=b.c=d" adds the pair c, d to section "a=b".
    const size_t eq = line.find('=', dot == std::string::npos ? 0 : dot);
    // eol has already moved to the next line end, so skipping a malformed line still makes
    // progress.
    if (dot == std::string::npos || eq == std::string::npos) continue;
    sections[line.substr(0, dot)].emplace_back(line.substr(dot + 1, eq - dot - 1), line.substr(eq + 1));
  }
  // ctx keeps plain pointers to meth and sections, so both must outlive the r2i_certpol call. The
  // remaining fields of ctx are zeroed.
  X509V3_CONF_METHOD meth{get_section, free_section};
  X509V3_CTX ctx{};
  ctx.db_meth = &meth;
  ctx.db = &sections;
  CERTIFICATEPOLICIES* pols = r2i_certpol(&v3_cpols, &ctx, text.c_str());
  if (pols != nullptr) {
    const int n = i2d_CERTIFICATEPOLICIES(pols, nullptr);
    // The size is clamped because a negative n cast to size_t would ask for a huge vector before
    // the check below could abort.
    std::vector<unsigned char> a(static_cast<size_t>(n > 0 ? n : 0));
    unsigned char* p = a.data();
    if (n <= 0 || i2d_CERTIFICATEPOLICIES(pols, &p) != n) std::abort();
    ::BIO* out = ::BIO_new(::BIO_s_mem());
    i2r_certpol(&v3_cpols, pols, out, 0);
    ::BIO_free(out);
    CERTIFICATEPOLICIES_free(pols);
    const unsigned char* q = a.data();
    CERTIFICATEPOLICIES* back = d2i_CERTIFICATEPOLICIES(nullptr, &q, n);
    // The decoder must consume its own encoding to the last byte.
    if (back == nullptr || q != a.data() + n) std::abort();
    std::vector<unsigned char> b(a.size());
    p = b.data();
    // p is reused to write into b; the call comes first in the condition, so b is filled before it
    // is compared.
    if (i2d_CERTIFICATEPOLICIES(back, &p) != n || b != a) std::abort();
    CERTIFICATEPOLICIES_free(back);
  }
  ERR_clear_error();
  return 0;
}

}  // namespace vorna

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vorna::fuzz_one(data, size); }
