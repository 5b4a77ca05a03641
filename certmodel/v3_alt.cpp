// General names from text and to name-value text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/v3_genn.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Converts general names both ways: text or a directory name into a GENERAL_NAME, and a
// GENERAL_NAME back into name-value pairs. Configuration input runs from v2i_GENERAL_NAMES through
// v2i_GENERAL_NAME, which picks a kind from the pair's name, to a2i_GENERAL_NAME, which
// GENERAL_NAME_add also uses and which builds the typed value before the record that will own it.
// Output runs from i2v_GENERAL_NAMES through i2v_GENERAL_NAME to i2v_one, and the list pointer is
// handed from call to call because an append may create the list. Building fails with null or 0,
// while printing is best effort.
void gen_err(int reason) { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAME, reason); }

// Reads a decimal part 0..255 at *p (one to three digits); false when none.
bool ip_part(const char** p, unsigned char* out) {
  const char* s = *p;
  int v = 0;
  int digits = 0;
  // The three-digit cap keeps v at 999 or less, so the sum cannot overflow however long the text
  // is.
  while (*s >= '0' && *s <= '9' && digits < 3) {
    v = v * 10 + (*s - '0');
    ++s;
    ++digits;
  }
  // "256" fails the range test. "1234" stops after "123" and fails because a digit still follows,
  // while "007" is accepted as 7. *p and *out are written only after this test.
  if (digits == 0 || v > 255 || (*s >= '0' && *s <= '9')) return false;
  *out = static_cast<unsigned char>(v);
  *p = s;
  return true;
}

// "a.b.c.d" into four bytes, the whole text to the end or to `stop`.
bool ip_quad(const char** p, unsigned char* out) {
  // The cursor is left just after the fourth part and what follows is not looked at, so the caller
  // must check it. On failure the first bytes of out may already be written.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (**p != '.') return false;
      ++*p;
    }
    if (!ip_part(p, out + i)) return false;
  }
  return true;
}

// The whole text must be one address (or address "/" mask): trailing text
// is refused rather than ignored.
bool parse_ip(const char* text, bool with_mask, unsigned char* out) {
  const char* p = text;
  if (!ip_quad(&p, out)) return false;
  if (with_mask) {
    if (*p != '/') return false;
    ++p;
    if (!ip_quad(&p, out + 4)) return false;
  }
  return *p == '\0';
}

::ASN1_STRING* ia5_of(const char* text) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_IA5STRING);
  // One branch covers both a failed allocation and a failed copy, so the free has to accept null.
  // On success the caller owns the string.
  if (s == nullptr || ::ASN1_STRING_set(s, text, static_cast<int>(std::strlen(text))) == 0) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

// The mark and pop drop the entries a failed append queues and keep those queued before it.
// i2v_one ignores the result, so a pair that cannot be added is simply missing from the output.
bool add_value(const char* name, const char* value, CONF_VALUES** list) {
  ::ERR_set_mark();
  const int ok = ::X509V3_add_value(name, value, list);
  ::ERR_pop_to_mark();
  return ok != 0;
}

CONF_VALUES* i2v_one(const X509V3_EXT_METHOD*, GENERAL_NAME* gen, CONF_VALUES* ret);

}  // namespace

// value is NUL-terminated text for every kind except GEN_KIND_DIRNAME, where it points to an
// X509_NAME. The result holds its own copy and belongs to the caller.
GENERAL_NAME* a2i_GENERAL_NAME(int kind, const void* value) {
  if (value == nullptr) {
    gen_err(X509V3_R_MISSING_VALUE);
    return nullptr;
  }
  const char* text = static_cast<const char*>(value);
  int type = 0;
  // Until the record exists at the end, v is the sole owner of the new value, so each exit after a
  // successful case must release it.
  void* v = nullptr;
  switch (kind) {
    case GEN_KIND_EMAIL:
    case GEN_KIND_DNS:
    case GEN_KIND_URI:
      type = kind == GEN_KIND_EMAIL ? GEN_EMAIL : kind == GEN_KIND_DNS ? GEN_DNS : GEN_URI;
      if ((v = ia5_of(text)) == nullptr) {
        gen_err(ERR_R_MALLOC_FAILURE);
        return nullptr;
      }
      break;
    case GEN_KIND_DIRNAME:
      type = GEN_DIRNAME;
      // The name is duplicated, so the caller keeps its own; the const_cast is there only to fit
      // the parameter type of X509_NAME_dup.
      if ((v = X509_NAME_dup(const_cast<X509_NAME*>(static_cast<const X509_NAME*>(value)))) == nullptr) {
        gen_err(ERR_R_MALLOC_FAILURE);
        return nullptr;
      }
      break;
    case GEN_KIND_IP:
    case GEN_KIND_IP_MASK: {
      unsigned char ip[8];
      const bool mask = kind == GEN_KIND_IP_MASK;
      if (!parse_ip(text, mask, ip)) {
        gen_err(X509V3_R_BAD_IP_ADDRESS);
        ERR_add_error_data(2, "value=", text);
        return nullptr;
      }
      type = GEN_IPADD;
      ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
      // The string length is what later tells a plain address (4) from an address with mask (8);
      // i2v_one chooses its format by it.
      if (s == nullptr || ::ASN1_STRING_set(s, ip, mask ? 8 : 4) == 0) {
        vorna::ASN1_STRING_free(s);
        gen_err(ERR_R_MALLOC_FAILURE);
        return nullptr;
      }
      v = s;
      break;
    }
    case GEN_KIND_RID: {
      // The 0 lets the text be a registered short or long name as well as dotted digits.
      ASN1_OBJECT* obj = OBJ_txt2obj(text, 0);
      if (obj == nullptr) {
        gen_err(X509V3_R_BAD_OBJECT);
        ERR_add_error_data(2, "value=", text);
        return nullptr;
      }
      type = GEN_RID;
      v = obj;
      break;
    }
    default:
      gen_err(X509V3_R_UNSUPPORTED_OPTION);
      return nullptr;
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (g == nullptr) {
    // Release the value through a record of its type.
    GENERAL_NAME tmp;
    tmp.type = type;
    tmp.d.ptr = v;
    GENERAL_NAME_release_value(&tmp);
    gen_err(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // type and d.ptr must be set together, since the type decides how the pointer is read and
  // released.
  g->type = type;
  g->d.ptr = v;
  return g;
}

int GENERAL_NAME_add(GENERAL_NAMES* names, int kind, const void* value) {
  if (names == nullptr) return 0;
  GENERAL_NAME* g = a2i_GENERAL_NAME(kind, value);
  if (g == nullptr) return 0;
  // The list takes the name only when the push succeeds; after a failed push it is still ours to
  // free.
  if (!stack_push(names, g)) {
    GENERAL_NAME_free(g);
    gen_err(ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

GENERAL_NAME* v2i_GENERAL_NAME(const X509V3_EXT_METHOD*, X509V3_CTX*, ::CONF_VALUE* cnf) {
  if (cnf == nullptr || cnf->value == nullptr) {
    gen_err(X509V3_R_MISSING_VALUE);
    return nullptr;
  }
  const char* name = cnf->name;
  int kind = 0;
  // v3_name_cmp is non-zero on a match here, unlike strcmp. No name maps to GEN_KIND_IP_MASK or
  // GEN_KIND_DIRNAME, so those kinds are reached only by calling a2i_GENERAL_NAME or
  // GENERAL_NAME_add directly.
  if (v3_name_cmp(name, "email"))
    kind = GEN_KIND_EMAIL;
  else if (v3_name_cmp(name, "URI"))
    kind = GEN_KIND_URI;
  else if (v3_name_cmp(name, "DNS"))
    kind = GEN_KIND_DNS;
  else if (v3_name_cmp(name, "RID"))
    kind = GEN_KIND_RID;
  else if (v3_name_cmp(name, "IP"))
    kind = GEN_KIND_IP;
  // Zero stands for "no name matched", so no GEN_KIND value used above may be 0.
  if (kind == 0) {
    gen_err(X509V3_R_UNSUPPORTED_OPTION);
    ERR_add_error_data(2, "name=", name != nullptr ? name : "");
    return nullptr;
  }
  return a2i_GENERAL_NAME(kind, cnf->value);
}

GENERAL_NAMES* v2i_GENERAL_NAMES(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* nval) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  if (gens == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAMES, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0, n = conf_num(nval); i < n; ++i) {
    GENERAL_NAME* g = v2i_GENERAL_NAME(method, ctx, conf_value(nval, i));
    // One bad pair discards the whole list. When g is null v2i_GENERAL_NAME has already queued the
    // reason, so only a failed push adds an entry here.
    if (g == nullptr || !stack_push(gens, g)) {
      if (g != nullptr) {
        GENERAL_NAME_free(g);
        VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAMES, ERR_R_MALLOC_FAILURE);
      }
      GENERAL_NAMES_free(gens);
      return nullptr;
    }
  }
  return gens;
}

CONF_VALUES* i2v_GENERAL_NAME(const X509V3_EXT_METHOD* method, GENERAL_NAME* gen, CONF_VALUES* ret) {
  // Building a std::string can throw when memory runs out. The exception stops here, and the list
  // comes back as it was passed in, without this name.
  try {
    return i2v_one(method, gen, ret);
  } catch (...) {
    return ret;
  }
}

namespace {

CONF_VALUES* i2v_one(const X509V3_EXT_METHOD*, GENERAL_NAME* gen, CONF_VALUES* ret) {
  if (gen == nullptr) return ret;
  auto text_of = [](const ::ASN1_STRING* s) {
    // The string's bytes as text (a string holding a NUL ends there).
    return std::string(s != nullptr && s->data != nullptr ? reinterpret_cast<const char*>(s->data) : "",
                       s != nullptr && s->data != nullptr ? static_cast<size_t>(s->length) : 0);
  };
  switch (gen->type) {
    // These three forms are not decoded, but they still get a pair so that the reader can see the
    // name is present.
    case GEN_OTHERNAME:
      add_value("otherName", "<unsupported>", &ret);
      break;
    case GEN_X400:
      add_value("X400Address", "<unsupported>", &ret);
      break;
    case GEN_EDIPARTY:
      add_value("EdiPartyName", "<unsupported>", &ret);
      break;
    case GEN_EMAIL:
      add_value("email", text_of(gen->d.ia5).c_str(), &ret);
      break;
    case GEN_DNS:
      add_value("DNS", text_of(gen->d.ia5).c_str(), &ret);
      break;
    case GEN_URI:
      add_value("URI", text_of(gen->d.ia5).c_str(), &ret);
      break;
    case GEN_DIRNAME: {
      ::BIO* mem = BIO_s_mem() != nullptr ? ::BIO_new(BIO_s_mem()) : nullptr;
      if (mem != nullptr) {
        X509_NAME_print(mem, gen->d.dirn, 0);
        ::BIO_write(mem, "", 1);
        char* p = nullptr;
        // BIO_CTRL_INFO points p into the BIO's own buffer, which carries no terminator of its
        // own; the one-byte write before it supplies the NUL. The pair must be added before the
        // BIO is freed, because p dies with it.
        const long n = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
        add_value("DirName", n > 0 && p != nullptr ? p : "", &ret);
        ::BIO_free(mem);
      } else {
        // Without a memory BIO the name is printed in its one-line form, cut to fit the buffer,
        // and a failure gives an empty value.
        char line[1024];
        if (X509_NAME_oneline(gen->d.dirn, line, sizeof line) == nullptr) line[0] = 0;
        add_value("DirName", line, &ret);
      }
      break;
    }
    case GEN_IPADD: {
      const ::ASN1_STRING* ip = gen->d.ip;
      // The longest text, two addresses of 15 characters and the slash, takes 31 characters plus
      // the NUL, so 40 is enough.
      char text[40];
      const unsigned char* b = ip != nullptr ? ip->data : nullptr;
      if (ip != nullptr && ip->length == 4)
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      else if (ip != nullptr && ip->length == 8)
        std::snprintf(text, sizeof text, "%d.%d.%d.%d/%d.%d.%d.%d", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
      else
        std::snprintf(text, sizeof text, "<invalid>");
      add_value("IP Address", text, &ret);
      break;
    }
    case GEN_RID: {
      char text[256];
      // Makes the value an empty string if the conversion writes nothing.
      text[0] = 0;
      i2t_ASN1_OBJECT(text, sizeof text, gen->d.rid);
      add_value("Registered ID", text, &ret);
      break;
    }
    default:
      // An unknown type adds no pair and is not an error.
      break;
  }
  return ret;
}

}  // namespace

CONF_VALUES* i2v_GENERAL_NAMES(const X509V3_EXT_METHOD* method, GENERAL_NAMES* gens, CONF_VALUES* ret) {
  for (int i = 0, n = stack_num(gens); i < n; ++i) ret = i2v_GENERAL_NAME(method, stack_value(gens, i), ret);
  // A null or empty name list still yields an empty list, so null from here means that memory ran
  // out.
  if (ret == nullptr) ret = conf_new();
  return ret;
}

}  // namespace vorna
