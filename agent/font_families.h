#pragma once
// The font family names a page can use. Qt names a family that several foundries supply once
// per foundry, as "Family [foundry]"; a page needs the plain family name, once.
#include <string>
#include <vector>

// The names without their " [foundry]" tags, each once, in the order given.
std::vector<std::string> PlainFontFamilies(const std::vector<std::string>& qtFamilies);
