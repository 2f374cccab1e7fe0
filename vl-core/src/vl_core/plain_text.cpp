#include "vl_core/plain_text.h"

#include "vl_core/forward_search.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace vl_core::plain_text {

namespace {

using vl_core::ForwardSearch;
using U32 = std::u32string;
using U32View = std::u32string_view;

U32View trim(U32View s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_white_space(s[a])) ++a;
    while (b > a && is_white_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

U32View trim_start(U32View s) {
    std::size_t a = 0;
    while (a < s.size() && is_white_space(s[a])) ++a;
    return s.substr(a);
}

bool starts_with(U32View s, U32View prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool is_ascii_punct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

struct FindFrom {
    U32View s, needle;
    std::size_t operator()(std::size_t from) const { return s.find(needle, from); }
};

// The closing characters the inline rules search for, each searched for
// once per line whatever the number of opening brackets.
struct Closers {
    explicit Closers(U32View s)
        : bracket(FindFrom{s, U"]"}),
          paren(FindFrom{s, U")"}),
          double_bracket(FindFrom{s, U"]]"}) {}
    ForwardSearch<FindFrom> bracket, paren, double_bracket;
};

// The link rule at s[i] == '[': "[text](target)" outputs text and returns the
// index after ")", or npos when the shape does not match.
std::size_t match_link(U32View s, std::size_t i, Closers& closers, U32& out) {
    std::size_t close = closers.bracket(i + 1);
    if (close == U32View::npos || close + 1 >= s.size() || s[close + 1] != U'(')
        return U32View::npos;
    std::size_t paren = closers.paren(close + 2);
    if (paren == U32View::npos) return U32View::npos;
    out.append(s.substr(i + 1, close - i - 1));
    return paren + 1;
}

U32 inline_pass(U32View s) {
    // Most lines hold none of the characters the rules start at.
    if (s.find_first_of(U"\\[!") == U32View::npos) return U32(s);
    U32 out;
    out.reserve(s.size());
    Closers closers(s);
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = s[i];
        if (c == U'\\') {
            if (i + 1 == s.size()) break;
            if (is_ascii_punct(s[i + 1])) {
                out.push_back(s[i + 1]);
                i += 2;
            } else {
                out.push_back(U'\\');
                i += 1;
            }
            continue;
        }
        if (c == U'[') {
            if (i + 1 < s.size() && s[i + 1] == U'[') {
                std::size_t close = closers.double_bracket(i + 2);
                if (close != U32View::npos) {
                    U32View inner = s.substr(i + 2, close - i - 2);
                    std::size_t bar = inner.rfind(U'|');
                    out.append(bar == U32View::npos ? inner : inner.substr(bar + 1));
                    i = close + 2;
                    continue;
                }
                // No closing "]]": the first "[" may still open a link whose text
                // starts with the second one.
            }
            std::size_t next = match_link(s, i, closers, out);
            if (next != U32View::npos) {
                i = next;
            } else {
                out.push_back(U'[');
                i += 1;
            }
            continue;
        }
        if (c == U'!' && i + 1 < s.size() && s[i + 1] == U'[') {
            std::size_t next = match_link(s, i + 1, closers, out);
            if (next != U32View::npos) {
                i = next;
            } else {
                out.push_back(U'!');
                i += 1;
            }
            continue;
        }
        std::size_t next = s.find_first_of(U"\\[!", i + 1);
        if (next == U32View::npos) next = s.size();
        out.append(s.substr(i, next - i));
        i = next;
    }
    return out;
}

// Removes every occurrence of `marker`, pairs taken left to right, in place.
void remove_all(U32& s, U32View marker) {
    std::size_t i = s.find(marker);
    if (i == U32::npos) return;
    std::size_t w = i;
    while (i < s.size()) {
        if (s.compare(i, marker.size(), marker) == 0) {
            i += marker.size();
        } else {
            s[w++] = s[i++];
        }
    }
    s.resize(w);
}

std::optional<U32> strip_line(U32View line) {
    U32View t = trim(line);
    if (starts_with(t, U"```") || starts_with(t, U"~~~")) return std::nullopt;

    std::size_t lead = 0;
    while (lead < t.size() && (t[lead] == U'#' || t[lead] == U'>' || t[lead] == U'-' ||
                               t[lead] == U'*' || t[lead] == U'+')) {
        ++lead;
    }
    t = trim_start(t.substr(lead));

    bool emptied = false;
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= U'0' && t[digits] <= U'9') ++digits;
    if (digits > 0) {
        U32View rest = t.substr(digits);
        if (starts_with(rest, U". ") || starts_with(rest, U") ")) {
            t = trim_start(rest.substr(2));
        } else if (rest == U"." || rest == U")") {
            t = U32View();
            emptied = true;
        }
    }

    if (!emptied) {
        if (starts_with(t, U"[ ] ") || starts_with(t, U"[x] ") || starts_with(t, U"[X] ")) {
            t = trim_start(t.substr(4));
        } else if (starts_with(t, U"[!")) {
            std::size_t close = t.find(U']', 2);
            if (close != U32View::npos) t = trim_start(t.substr(close + 1));
        }
    }

    U32 out = inline_pass(t);
    remove_all(out, U"**");
    remove_all(out, U"~~");
    remove_all(out, U"`");
    U32View kept = trim(out);
    if (kept.empty()) return std::nullopt;
    if (kept.size() == out.size()) return out;
    return U32(kept);
}

std::string remove_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('<', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) break;  // an open tag runs to the end
        i = close + 1;
    }
    return out;
}

// Calls `kept` with each line of the text that its markup leaves, without
// that markup, in order. One line is decoded at a time, so a text of any
// size costs its untagged copy (none without "<") and one line beside it.
template <class Kept>
void each_plain_line(std::string_view text, Kept&& kept) {
    std::string untagged;
    std::string_view rest = text;
    if (text.find('<') != std::string_view::npos) {
        untagged = remove_tags(text);
        rest = untagged;
    }
    U32 line32;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line break is never part of a sequence: a text decoded line by
        // line decodes as it does whole.
        utf8::decode_into(line, line32);
        auto stripped = strip_line(line32);
        if (stripped) kept(U32View(*stripped));
    }
}

}  // namespace

std::optional<std::string> strip_markdown(std::string_view line) {
    auto stripped = strip_line(utf8::decode(line));
    if (!stripped) return std::nullopt;
    return utf8::encode(*stripped);
}

std::string to_plain_text(std::string_view text, bool keep_lines) {
    std::string joined;
    joined.reserve(text.size());
    bool first = true;
    each_plain_line(text, [&](U32View line) {
        if (!first) joined.push_back(keep_lines ? '\n' : ' ');
        for (char32_t c : line) utf8::append(joined, c);
        first = false;
    });
    return joined;
}

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}

std::int64_t count_words(std::string_view text) {
    std::int64_t cjk = 0, words = 0;
    // Kept lines are joined by a line break, which ends a run as white
    // space does.
    each_plain_line(text, [&](U32View line) {
        bool in_word = false;
        for (char32_t c : line) {
            if (is_cjk(c)) {
                ++cjk;
                in_word = false;  // a CJK character stands for a space between runs
            } else if (is_white_space(c)) {
                in_word = false;
            } else if (!in_word) {
                ++words;
                in_word = true;
            }
        }
    });
    return cjk + words;
}

}  // namespace vl_core::plain_text

namespace vl_core {

void word_count_sql(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER && sqlite3_value_int64(argv[1]) != 0) {
        sqlite3_result_int64(ctx, 0);
        return;
    }
    int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        sqlite3_result_int64(ctx, 0);
        return;
    }
    // The bytes as they are, text or not: asking for a text would make SQLite
    // copy a value read from the row to end it with a NUL, and the count
    // takes the length instead (the database's texts are UTF-8).
    const void* data = sqlite3_value_blob(argv[0]);
    int len = sqlite3_value_bytes(argv[0]);
    std::string_view bytes(static_cast<const char*>(data),
                           data ? static_cast<std::size_t>(len) : 0);
    // Invalid UTF-8 is repaired by the decoding inside the count.
    sqlite3_result_int64(ctx, plain_text::count_words(bytes));
}

sql::Result<void> register_word_count_function(sql::Connection& conn) {
    int rc = sqlite3_create_function_v2(conn.raw(), "vl_word_count", 2,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        &word_count_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sql::Error::from_db(conn.raw(), rc));
    return {};
}

}  // namespace vl_core
