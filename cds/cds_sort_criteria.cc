/*
 * Turns a comma-separated SortCriteria into ORDER BY terms. Each key is trimmed and its optional
 * sign read, then the property is looked up with CdsProperty_Find. Unknown, unsortable and
 * repeated properties are skipped. Each kept key adds its sort_key, or else its expression (with
 * COLLATE NOCASE for text and class kinds), followed by ASC or DESC.
 */
#include "cds/cds_sort_criteria.h"

#include <vector>

#include "cds/cds_properties.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string CdsSort_Compile(std::string_view criteria) {
  std::string order;
  std::vector<const CdsProperty*> used;
  while (!criteria.empty()) {
    size_t comma = criteria.find(',');
    std::string_view key = Trimmed(criteria.substr(0, comma));
    // With no comma left, the whole rest is this key. For example, "+dc:title, -dc:date" yields
    // "+dc:title" with rest " -dc:date", which the next pass trims.
    criteria = comma == std::string_view::npos ? std::string_view() : criteria.substr(comma + 1);
    bool descending = false;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
      descending = key[0] == '-';
      key = Trimmed(key.substr(1));
    }
    const CdsProperty* property = CdsProperty_Find(key);
    if (property == nullptr || !property->sortable) continue;
    bool repeated = false;
    // Repeats are found by comparing property pointers, so two spellings that find the same
    // property also count as a repeat.
    for (const CdsProperty* earlier : used) repeated = repeated || earlier == property;
    if (repeated) continue;
    used.push_back(property);
    if (!order.empty()) order += ", ";
    const bool text =
        property->kind == CdsPropertyKind::kText || property->kind == CdsPropertyKind::kClass;
    if (property->sort_key != nullptr) {
      order += property->sort_key;
    } else {
      order += property->expression;
      if (text) order += " COLLATE NOCASE";
    }
    order += descending ? " DESC" : " ASC";
  }
  return order;
}
