/*
 * Strips foundry tags and drops repeats, keeping each family in first-seen order.
 */
#include "agent/font_families.h"

#include <unordered_set>

std::vector<std::string> PlainFontFamilies(const std::vector<std::string>& qtFamilies) {
  std::vector<std::string> plain;
  std::unordered_set<std::string> seen;
  for (const std::string& name : qtFamilies) {
    std::string family = name;
    size_t tag = name.rfind(" [");
    // Cut only with text before " [" and "]" last: "Sans [x]" gives "Sans", while " [x]" stays as
    // is.
    if (tag != std::string::npos && tag > 0 && name.back() == ']') family.resize(tag);
    if (seen.insert(family).second) plain.push_back(std::move(family));
  }
  return plain;
}
