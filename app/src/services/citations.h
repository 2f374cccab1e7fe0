// The hidden reference comment that closes a chat answer built on retrieved
// notes ("<!--refs:[1,3]-->"): where it starts, the text stored without it,
// and the numbers it lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::citations {

// The byte position of the last "<!--" in the answer.
std::optional<std::size_t> find_refs_comment(std::string_view answer);

// The answer without its trailing refs comment (and without the white space
// that then ends it); an answer whose last comment is no refs comment is
// returned unchanged.
std::string strip_refs_comment(std::string_view answer);

// The pieces of a comma-separated list that, trimmed, are unsigned integers,
// in order; other pieces are skipped.
std::vector<std::uint64_t> parse_ref_numbers(std::string_view list);

}  // namespace velmora::services::citations
