/*
 * Measures a search query in bytes and in terms and words the refusal; too_large counts the bytes
 * it is given, so drop_nul has to run first.
 */
#include "vl_core/search_query.h"

#include <fmt/format.h>

#include "vl_core/cjk_index.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace vl_core::search_query {

std::string drop_nul(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (char c : query) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

std::size_t term_count(std::string_view query) {
    std::size_t terms = 0;
    enum class Run { None, Dense, Other } run = Run::None;
    for (char32_t c : utf8::decode(query)) {
        Run kind = !is_alphanumeric(c)      ? Run::None
                   : cjk_index::is_dense(c) ? Run::Dense
                                            : Run::Other;
        // Only a change to another kind starts a term: "ab中文 c" runs Other, Dense, None, Other and
        // counts 3.
        if (kind != Run::None && kind != run) ++terms;
        run = kind;
    }
    return terms;
}

std::optional<std::string> too_large(std::string_view query) {
    // Bytes are tested first, so an overlong query is never decoded.
    if (query.size() <= kMaxBytes && term_count(query) <= kMaxTerms) return std::nullopt;
    return fmt::format("搜索内容过长：最多 {} 个字节、{} 个词，请缩短后再搜索", kMaxBytes,
                       kMaxTerms);
}

}  // namespace vl_core::search_query
