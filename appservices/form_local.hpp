// Inside the signed forms: the field table and the text helpers shared by
// signing and verification.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "appservices/form.hpp"
#include "core/err.hpp"

namespace vorna {

#define FORM_ERR(func, reason) VORNA_ERR(ERR_LIB_FORM, (func), (reason))

// One field: the key with its trailing '=' and the value.
struct FormItem {
  std::string key;
  std::string value;
};
using FormTable = std::vector<FormItem>;

// The text up to len bytes or its first NUL (len 0: up to the NUL).
std::string form_text(const char* data, int len);
// Splits text into the table; a field without '=' is skipped. With strict,
// a field holding a second '=' fails with reason 100 (signature blocks);
// without it the further '=' stay in the value (version 4 data).
bool form_parse(const std::string& text, bool strict, FormTable* table);
// The value of the field with this key (key includes '='), or NULL.
const std::string* form_find(const FormTable& table, const char* key);
// key=value (or the values alone) joined by '&'.
std::string form_merge(const FormTable& table, bool values_only);
std::string form_unescape(const std::string& s);
// Letters, digits and the safe characters kept, a space as '+', every other
// byte as "%XX".
std::string form_escape(const std::string& s, const char* safe);

}  // namespace vorna
