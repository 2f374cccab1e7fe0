// Escaping of plain text that is put into a note's HTML body, where a bare
// "<" or "&" would be read as markup, or into an attribute value.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// Appends `text` with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;";
// every other byte is copied as it is.
void append_markup_escaped(std::string& out, std::string_view text);

// The same, and '"' written as "&quot;": for a value between double quotes.
void append_attribute_escaped(std::string& out, std::string_view text);

}  // namespace velmora::util
