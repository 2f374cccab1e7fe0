// The refs comment of a chat answer.
#include "services/citations.h"

#include <charconv>

#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::citations {

namespace {

constexpr std::string_view kOpen = "<!--";
constexpr std::string_view kClose = "-->";

// The text before its trailing Unicode white space.
std::string_view drop_trailing_white_space(std::string_view text) {
    // The trimmed view points into text, so its offset plus its length marks where the kept part
    // ends. Leading white space stays: "  a " gives offset 2, length 1 and the result "  a".
    std::string_view trimmed = vl_core::trim_white_space(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::optional<std::size_t> find_refs_comment(std::string_view answer) {
    // Searches from the end, so earlier comments in the answer are left alone.
    const std::size_t pos = answer.rfind(kOpen);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::string strip_refs_comment(std::string_view answer) {
    const auto pos = find_refs_comment(answer);
    if (!pos) return std::string(answer);
    const std::string_view from = answer.substr(*pos);
    // White space may stand between the opening mark and "refs".
    if (!vl_core::trim_white_space_start(from.substr(kOpen.size())).starts_with("refs"))
        return std::string(answer);
    // Without a closing mark, as in an answer cut short, everything from the opening mark on is
    // dropped; otherwise the text after the comment is kept.
    const std::size_t close = from.find(kClose);
    const std::string_view rest =
        close == std::string_view::npos ? std::string_view{} : from.substr(close + kClose.size());
    std::string out(answer.substr(0, *pos));
    out += rest;
    return std::string(drop_trailing_white_space(out));
}

std::vector<std::uint64_t> parse_ref_numbers(std::string_view list) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    // Start may equal the size, which gives one last empty piece for "1," or an empty list; it is
    // skipped below and the next start ends the loop.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view piece = vl_core::trim_white_space(list.substr(start, comma - start));
        // from_chars accepts no plus sign, so "+3" needs it removed to be read as 3.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The number must fill the whole piece: "3x", "-1" and values beyond 64 bits are skipped,
        // while duplicates are kept.
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size())
            out.push_back(value);
        start = comma + 1;
    }
    return out;
}

}  // namespace velmora::services::citations
