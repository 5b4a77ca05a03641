// A small configuration of named sections for the policy reader, installed
// in a building context through its configuration fields.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "certmodel/v3_cpols.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
inline namespace v3cpols {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SectionTable {
  std::map<std::string, Pairs> sections;
  X509V3_CONF_METHOD meth{&get, &release};
  X509V3_CTX ctx{};

  explicit SectionTable(std::map<std::string, Pairs> s) : sections(std::move(s)) {
    ctx.db_meth = &meth;
    ctx.db = this;
  }

  static CONF_VALUES* get(void* db, const char* name) {
    auto* t = static_cast<SectionTable*>(db);
    auto it = t->sections.find(name);
    if (it == t->sections.end()) return nullptr;
    CONF_VALUES* l = conf_new();
    for (auto& [n, v] : it->second) {
      ::X509V3_add_value(n.c_str(), v.c_str(), &l);
      conf_value(l, conf_num(l) - 1)->section = ::OPENSSL_strdup(name);
    }
    return l;
  }
  static void release(void*, CONF_VALUES* l) { conf_free(l); }
};

// The engine configuration's policy sections.
inline std::map<std::string, Pairs> engine_sections() {
  return {{"pol",
           {{"policyIdentifier", "1.2.643.100.113.2"},
            {"CPS.1", "http://cps.example.org/"},
            {"userNotice.1", "@notice"}}},
          {"notice", {{"explicitText", "Explicit notice"}, {"organization", "Vorna Org"}, {"noticeNumbers", "1, 2, 3"}}}};
}

}  // namespace v3cpols
}  // namespace vorna::test
