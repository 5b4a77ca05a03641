// Certificate policies from configuration text: a comma list of policy
// objects, "ia5org", and "@section" references resolved through the
// building context's configuration.
#include <cstring>

#include "certmodel/v3_cpols.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

namespace {

// Turns configuration text into a CERTIFICATEPOLICIES stack in nested steps. r2i_certpol splits
// the text, takes plain entries as policy objects and passes "@name" entries to policy_section,
// which passes a userNotice reference on to notice_section. Sections are borrowed from the
// context's db through get_section and handed back through free_section once they have been read.
// The ia5org flag travels down the same path and picks the string type of the organization. A
// failure frees what its level has built and returns NULL, so one bad entry makes the whole result
// NULL.
void conf_fail(int func, int reason, const ::CONF_VALUE* v) {
  VORNA_ERR(ERR_LIB_X509V3, func, reason);
  v3_conf_err(v);
}

// The pairs of the named section, or NULL when the context has none.
CONF_VALUES* get_section(X509V3_CTX* ctx, const char* name) {
  if (ctx == nullptr || ctx->db_meth == nullptr) return nullptr;
  const auto* m = static_cast<const X509V3_CONF_METHOD*>(ctx->db_meth);
  return m->get_section != nullptr ? m->get_section(ctx->db, name) : nullptr;
}

// Call this only with a section that get_section returned: a non-NULL result there proves that ctx
// and db_meth are set, and neither is tested again here.
void free_section(X509V3_CTX* ctx, CONF_VALUES* s) {
  const auto* m = static_cast<const X509V3_CONF_METHOD*>(ctx->db_meth);
  if (m->free_section != nullptr) m->free_section(ctx->db, s);
}

::ASN1_STRING* raw_string(int type, const char* text) {
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  // The mark around these calls drops the library's own error entries, so a failure shows up only
  // as NULL and the caller queues the entry it wants.
  if (s != nullptr && ::ASN1_STRING_set(s, text, static_cast<int>(std::strlen(text))) == 0) {
    ::ASN1_STRING_free(s);
    s = nullptr;
  }
  ::ERR_pop_to_mark();
  return s;
}

// Takes q over only when it returns true; on false the caller still owns q and must free it. The
// qualifier stack is created on first use, so a policy without qualifiers keeps NULL there.
bool push_qual(POLICYINFO* pol, POLICYQUALINFO* q) {
  if (pol->qualifiers == nullptr && (pol->qualifiers = stack_new<POLICYQUALINFO>()) == nullptr) return false;
  return stack_push(pol->qualifiers, q) != 0;
}

// The numbers of a "noticeNumbers" value appended to nos.
bool notice_numbers(const ::CONF_VALUE* v, Stack<::ASN1_STRING>* nos) {
  ::ERR_set_mark();
  CONF_VALUES* list = v->value != nullptr ? reinterpret_cast<CONF_VALUES*>(::X509V3_parse_list(v->value)) : nullptr;
  ::ERR_pop_to_mark();
  // Both a missing value and text that yields no entries end here, reported as bad numbers for the
  // whole line.
  if (conf_num(list) == 0) {
    v3_conf_free(list);
    conf_fail(X509V3_F_NOTICE_SECTION, X509V3_R_INVALID_NUMBERS, v);
    return false;
  }
  for (int i = 0; i < conf_num(list); ++i) {
    ::CONF_VALUE* n = conf_value(list, i);
    ::ASN1_INTEGER* a = nullptr;
    // A number stands alone between commas, so "1,2" gives two entries with a name and no value.
    // An entry such as "1:2" has a value, leaves a at NULL and is refused below.
    if (n->name != nullptr && n->value == nullptr) {
      ::ERR_set_mark();
      a = ::s2i_ASN1_INTEGER(nullptr, n->name);
      ::ERR_pop_to_mark();
    }
    // The stack owns a after a successful push. When the push fails a is still ours, and numbers
    // pushed earlier go away with the notice that holds nos.
    if (a == nullptr || !stack_push(nos, a)) {
      ::ASN1_INTEGER_free(a);
      v3_conf_free(list);
      conf_fail(X509V3_F_NREF_NOS, X509V3_R_INVALID_NUMBER, v);
      return false;
    }
  }
  v3_conf_free(list);
  return true;
}

POLICYQUALINFO* notice_section(CONF_VALUES* sect, bool ia5org) {
  POLICYQUALINFO* q = POLICYQUALINFO_new();
  USERNOTICE* un = q != nullptr ? USERNOTICE_new() : nullptr;
  if (un == nullptr) {
    POLICYQUALINFO_free(q);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NOTICE_SECTION, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The object identifier tells which member of the union d is in use, so the two are set
  // together.
  q->pqualid = OBJ_nid2obj(NID_id_qt_unotice);
  q->d.usernotice = un;
  bool have_org = false;
  bool have_nos = false;
  // organization and noticeNumbers may come in either order, so whichever is read first creates
  // the shared notice reference and the other finds it.
  auto ref = [&]() {
    if (un->noticeref == nullptr) un->noticeref = NOTICEREF_new();
    return un->noticeref;
  };
  for (int i = 0; i < conf_num(sect); ++i) {
    ::CONF_VALUE* v = conf_value(sect, i);
    const char* name = v->name != nullptr ? v->name : "";
    const char* value = v->value != nullptr ? v->value : "";
    bool ok;
    // A repeated explicitText or organization replaces the earlier one, while repeated
    // noticeNumbers lines add to the same list.
    if (std::strcmp(name, "explicitText") == 0) {
      ::ASN1_STRING_free(un->exptext);
      ok = (un->exptext = raw_string(V_ASN1_VISIBLESTRING, value)) != nullptr;
      if (!ok) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NOTICE_SECTION, ERR_R_MALLOC_FAILURE);
    } else if (std::strcmp(name, "organization") == 0) {
      NOTICEREF* nr = ref();
      ok = nr != nullptr;
      if (ok) {
        ::ASN1_STRING_free(nr->organization);
        ok = (nr->organization = raw_string(ia5org ? V_ASN1_IA5STRING : V_ASN1_VISIBLESTRING, value)) != nullptr;
      }
      if (!ok) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NOTICE_SECTION, ERR_R_MALLOC_FAILURE);
      have_org = true;
    } else if (std::strcmp(name, "noticeNumbers") == 0) {
      NOTICEREF* nr = ref();
      ok = nr != nullptr && notice_numbers(v, nr->noticenos);
      have_nos = true;
    } else {
      conf_fail(X509V3_F_NOTICE_SECTION, X509V3_R_INVALID_OPTION, v);
      ok = false;
    }
    // Freeing q is enough here, because un and its parts already hang from it.
    if (!ok) {
      POLICYQUALINFO_free(q);
      return nullptr;
    }
  }
  // Both or neither must be given. The test waits for the end of the section since the lines have
  // no fixed order; a section with explicitText alone passes.
  if (have_org != have_nos) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NOTICE_SECTION, X509V3_R_NEED_ORGANIZATION_AND_NUMBERS);
    POLICYQUALINFO_free(q);
    return nullptr;
  }
  return q;
}

// Builds one policy from its section. The caller keeps sect and hands it back whether or not this
// succeeds.
POLICYINFO* policy_section(X509V3_CTX* ctx, CONF_VALUES* sect, bool ia5org) {
  POLICYINFO* pol = POLICYINFO_new();
  if (pol == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_POLICY_SECTION, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0; i < conf_num(sect); ++i) {
    ::CONF_VALUE* v = conf_value(sect, i);
    const char* name = v->name != nullptr ? v->name : "";
    const char* value = v->value != nullptr ? v->value : "";
    bool ok = true;
    if (std::strcmp(name, "policyIdentifier") == 0) {
      ASN1_OBJECT* o = v3_txt2obj(value);
      if (o == nullptr) {
        conf_fail(X509V3_F_POLICY_SECTION, X509V3_R_INVALID_OBJECT_IDENTIFIER, v);
        ok = false;
      } else {
        // The new object is parsed before the old one is freed, and with several policyIdentifier
        // lines the last one wins.
        ASN1_OBJECT_free(pol->policyid);
        pol->policyid = o;
      }
    } else if (v3_name_cmp(name, "CPS")) {
      POLICYQUALINFO* q = POLICYQUALINFO_new();
      ok = q != nullptr;
      if (ok) {
        q->pqualid = OBJ_nid2obj(NID_id_qt_cps);
        // push_qual runs only once the URI string exists, so an incomplete qualifier never enters
        // the stack and can be freed here on its own.
        ok = (q->d.cpsuri = raw_string(V_ASN1_IA5STRING, value)) != nullptr && push_qual(pol, q);
        if (!ok) POLICYQUALINFO_free(q);
      }
      if (!ok) VORNA_ERR(ERR_LIB_X509V3, X509V3_F_POLICY_SECTION, ERR_R_MALLOC_FAILURE);
    } else if (v3_name_cmp(name, "userNotice")) {
      if (value[0] != '@') {
        conf_fail(X509V3_F_POLICY_SECTION, X509V3_R_EXPECTED_A_SECTION_NAME, v);
        ok = false;
      } else {
        CONF_VALUES* ns = get_section(ctx, value + 1);
        if (ns == nullptr) {
          conf_fail(X509V3_F_POLICY_SECTION, X509V3_R_INVALID_SECTION, v);
          ok = false;
        } else {
          POLICYQUALINFO* q = notice_section(ns, ia5org);
          // The notice section goes back before q is looked at, so the failing path returns it
          // too.
          free_section(ctx, ns);
          ok = q != nullptr;
          if (ok && !push_qual(pol, q)) {
            POLICYQUALINFO_free(q);
            VORNA_ERR(ERR_LIB_X509V3, X509V3_F_POLICY_SECTION, ERR_R_MALLOC_FAILURE);
            ok = false;
          }
        }
      }
    } else {
      conf_fail(X509V3_F_POLICY_SECTION, X509V3_R_INVALID_OPTION, v);
      ok = false;
    }
    if (!ok) {
      POLICYINFO_free(pol);
      return nullptr;
    }
  }
  // Checked after the loop so that policyIdentifier may stand anywhere in the section.
  if (pol->policyid == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_POLICY_SECTION, X509V3_R_NO_POLICY_IDENTIFIER);
    POLICYINFO_free(pol);
    return nullptr;
  }
  return pol;
}

}  // namespace

CERTIFICATEPOLICIES* r2i_certpol(const X509V3_EXT_METHOD*, X509V3_CTX* ctx, const char* text) {
  CERTIFICATEPOLICIES* pols = CERTIFICATEPOLICIES_new();
  if (pols == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ::ERR_set_mark();
  CONF_VALUES* list = text != nullptr ? reinterpret_cast<CONF_VALUES*>(::X509V3_parse_list(text)) : nullptr;
  ::ERR_pop_to_mark();
  if (list == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_POLICY_IDENTIFIER);
    CERTIFICATEPOLICIES_free(pols);
    return nullptr;
  }
  // ia5org affects only the entries after it: "ia5org,@a" reads section a with an IA5String
  // organization, while "@a,ia5org" reads it with a VisibleString one.
  bool ia5org = false;
  bool ok = true;
  for (int i = 0; ok && i < conf_num(list); ++i) {
    ::CONF_VALUE* v = conf_value(list, i);
    // Valid entries are bare words, so one of the form name:value is refused.
    if (v->value != nullptr || v->name == nullptr) {
      conf_fail(X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_POLICY_IDENTIFIER, v);
      ok = false;
      break;
    }
    if (std::strcmp(v->name, "ia5org") == 0) {
      ia5org = true;
      continue;
    }
    POLICYINFO* pol = nullptr;
    if (v->name[0] == '@') {
      CONF_VALUES* sect = get_section(ctx, v->name + 1);
      if (sect == nullptr) {
        conf_fail(X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_SECTION, v);
        ok = false;
        break;
      }
      pol = policy_section(ctx, sect, ia5org);
      free_section(ctx, sect);
      if (pol == nullptr) {
        ok = false;
        break;
      }
    } else {
      ASN1_OBJECT* o = v3_txt2obj(v->name);
      if (o == nullptr) {
        conf_fail(X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER, v);
        ok = false;
        break;
      }
      if ((pol = POLICYINFO_new()) == nullptr) {
        ASN1_OBJECT_free(o);
        ok = false;
        break;
      }
      // From here pol owns o, and freeing pol frees both.
      pol->policyid = o;
    }
    if (!stack_push(pols, pol)) {
      POLICYINFO_free(pol);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, ERR_R_MALLOC_FAILURE);
      ok = false;
    }
  }
  // The parsed list is freed on success and failure alike, which is why the loop leaves by break
  // and not by return.
  v3_conf_free(list);
  if (!ok) {
    CERTIFICATEPOLICIES_free(pols);
    return nullptr;
  }
  return pols;
}

}  // namespace vorna
