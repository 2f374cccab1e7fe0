/*
 * Escapes text for markup; the attribute form hands the stretches between double quotes to the
 * plain one.
 */
#include "util/markup_escape.h"

namespace velmora::util {

void append_markup_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
}

void append_attribute_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        append_markup_escaped(out, text.substr(start, i - start));
        // Added after the escaping, which would turn its & into &amp;: a"<b comes out as
        // a&quot;&lt;b.
        out += "&quot;";
        start = i + 1;
    }
    // This is the whole text when it holds no quote.
    append_markup_escaped(out, text.substr(start));
}

}  // namespace velmora::util
