// Multistatus href scan and path encoding of the WebDAV client.
#include "services/webdav/wire.h"

#include <algorithm>

#include "services/asset_path.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::webdav {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text scanned is already lower-cased, so capitals are not listed. "/" is left out on purpose:
// it stops the walk back over the prefix of an end tag.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Whether the "href>" found at `at` of the lower-cased body closes the start
// tag of an href element: "<href>" or "<prefix:href>". The end tag
// "</D:href>" ends with "href>" as well, and taking it for a start would read
// the markup after it as a value.
bool is_href_start_tag(std::string_view lower, std::size_t at) {
    // In "<d:href>" `at` is 3: the index steps over ":" to 2 and over "d" to 1, and the byte
    // before it is "<", so this is a start tag. In "</d:href>" the walk stops behind "/", and the
    // answer is no.
    std::size_t i = at;
    if (i > 0 && lower[i - 1] == ':') {
        --i;
        while (i > 0 && is_name_byte(lower[i - 1])) --i;
        if (i + 1 == at) return false;  // ":href>" without a prefix
    }
    return i > 0 && lower[i - 1] == '<';
}

}  // namespace

std::vector<std::string> scan_hrefs(std::string_view body, HrefMode mode) {
    // Only ASCII letters are folded, so positions in the copy are positions
    // in the body.
    std::string lower(body);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);

    constexpr std::string_view kOpen = "href>";
    std::vector<std::string> found;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = lower.find(kOpen, pos);
        if (at == std::string::npos) break;
        std::size_t start = at + kOpen.size();
        if (!is_href_start_tag(lower, at)) {
            // A rejected match is stepped over whole, so the search goes on behind it and does not
            // find it again.
            pos = start;
            continue;
        }
        std::size_t end = lower.find("</", start);
        // A value that is never closed ends the scan; the values found before it are still
        // returned.
        if (end == std::string::npos) break;
        // The name in the end tag is still ahead of this position. The next search finds its
        // "href>", and is_href_start_tag turns it down.
        pos = end + 2;

        // Cut from the body and not from the folded copy, so the value keeps its capitals.
        std::string_view value = body.substr(start, end - start);
        if (!vl_core::utf8::is_valid(value)) continue;
        value = vl_core::trim_white_space(value);
        if (value.empty()) continue;
        if (mode == HrefMode::FileName) {
            // The cut at the last "/" comes before the decoding: "/dav/a%20b.json" gives
            // "a%20b.json" and then "a b.json", while an encoded "%2F" does not count as a
            // separator here.
            if (value.ends_with('/')) continue;
            if (auto slash = value.rfind('/'); slash != std::string_view::npos)
                value = value.substr(slash + 1);
            if (value.empty()) continue;
        }
        found.push_back(asset_path::percent_decode_or_keep(value));
    }
    // std::unique drops only equal neighbours, so the values have to be sorted first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

namespace {

// The local name of the tag text between "<" and ">": its "/" marks, its
// prefix and its attributes left out, as written (compared without case).
std::string_view local_tag_name(std::string_view tag) {
    // "/D:href" gives "href" and "D:collection/" gives "collection".
    if (tag.starts_with('/')) tag.remove_prefix(1);
    std::size_t end = 0;
    while (end < tag.size() && tag[end] != '/' && tag[end] != ' ' && tag[end] != '\t' &&
           tag[end] != '\r' && tag[end] != '\n')
        ++end;
    tag = tag.substr(0, end);
    // The attributes are gone by now, so a colon in one of them, as in xmlns:D="DAV:", is not
    // taken for the end of the tag's prefix.
    if (auto colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    return tag;
}

bool is_tag(std::string_view name, std::string_view wanted) {
    return vl_core::ascii_equals_ignore_case(name, wanted);
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    text = vl_core::trim_white_space(text);
    // Nineteen digits stay below 10^19, which fits in 64 unsigned bits (about 1.8 * 10^19), so the
    // loop needs no overflow check. A sign or a blank inside the text gives none.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The number of `digits` digits at the start of `text`, which is cut past them.
std::optional<int> take_number(std::string_view& text, std::size_t digits) {
    if (text.size() < digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    // The view is cut only after all the digits have passed, so a failed call leaves it as it was.
    text.remove_prefix(digits);
    return value;
}

bool take(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end of a year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to make the era round
    // down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The day of the year from 1 March as 0: with m = 1 and d = 1 the month term is 10, and (1530
    // + 2) / 5 gives 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4, yoe 369 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = vl_core::trim_white_space(text);
    // "Www, " and the day of the month.
    if (text.size() < 5 || text[3] != ',' || text[4] != ' ') return std::nullopt;
    // The weekday is not compared with a name or with the date; only the comma and the blank
    // behind its three bytes count.
    text.remove_prefix(5);
    const auto day = take_number(text, 2);
    if (!day || !take(text, " ") || text.size() < 3) return std::nullopt;
    int month = 0;
    while (month < 12 && !text.starts_with(kMonths[month])) ++month;
    if (month == 12) return std::nullopt;
    text.remove_prefix(3);
    if (!take(text, " ")) return std::nullopt;
    const auto year = take_number(text, 4);
    if (!year || !take(text, " ")) return std::nullopt;
    const auto hour = take_number(text, 2);
    if (!hour || !take(text, ":")) return std::nullopt;
    const auto minute = take_number(text, 2);
    if (!minute || !take(text, ":")) return std::nullopt;
    const auto second = take_number(text, 2);
    // What is left must be exactly " GMT", so another zone or trailing text gives none.
    if (!second || text != " GMT") return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // `month` is an index from 0, hence the + 1. For "Sun, 06 Nov 1994 08:49:37 GMT" this is 9075
    // * 86400 + 31777 = 784111777.
    return days_from_civil(*year, month + 1, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// A single forward pass over the tags. `current` is set between a response's start and end tag and
// collects views into the body; tags outside a response are ignored, and a file is added only at
// the end tag.
std::vector<ListedFile> scan_files(std::string_view body) {
    struct Response {
        std::optional<std::string_view> href;
        std::optional<std::string_view> length;
        std::optional<std::string_view> modified;
        bool collection = false;
    };
    std::vector<ListedFile> files;
    std::optional<Response> current;
    // Runs once the response is complete, because the mark of a collection may come after the
    // href. A length or date that does not read leaves its field empty, and the file is still
    // listed.
    auto finish = [&](const Response& r) {
        if (!r.href || r.collection) return;
        std::string_view href = *r.href;
        if (!vl_core::utf8::is_valid(href)) return;
        href = vl_core::trim_white_space(href);
        if (href.empty() || href.ends_with('/')) return;
        files.push_back({asset_path::percent_decode_or_keep(href),
                         r.length ? parse_length(*r.length) : std::nullopt,
                         r.modified ? parse_http_date(*r.modified) : std::nullopt});
    };
    std::size_t pos = 0;
    while (true) {
        std::size_t lt = body.find('<', pos);
        if (lt == std::string_view::npos) break;
        // Comments, declarations and processing instructions carry no tags
        // of the answer.
        std::string_view skip_to;
        if (body.substr(lt).starts_with("<!--"))
            skip_to = "-->";
        else if (body.substr(lt).starts_with("<![CDATA["))
            skip_to = "]]>";
        else if (body.substr(lt).starts_with("<?"))
            skip_to = "?>";
        if (!skip_to.empty()) {
            // The search is for the whole end mark, so a ">" or a tag inside a comment or CDATA
            // section is passed over.
            std::size_t end = body.find(skip_to, lt);
            if (end == std::string_view::npos) break;
            pos = end + skip_to.size();
            continue;
        }
        std::size_t gt = body.find('>', lt);
        if (gt == std::string_view::npos) break;
        std::string_view tag = body.substr(lt + 1, gt - lt - 1);
        // Moved before the tag is looked at, so each `continue` below makes progress.
        pos = gt + 1;
        const bool closing = tag.starts_with('/');
        const bool empty_element = tag.ends_with('/');
        const std::string_view name = local_tag_name(tag);
        if (is_tag(name, "response")) {
            if (closing) {
                if (current) finish(*current);
                current.reset();
            } else if (!empty_element) {
                // A start tag while a response is still open drops what that one had collected.
                current.emplace();
            }
            continue;
        }
        if (!current || closing) continue;
        // Tested ahead of the check for empty elements, since this mark is commonly written as
        // "<D:collection/>".
        if (is_tag(name, "collection")) {
            current->collection = true;
            continue;
        }
        // An empty element has no text of its own; reading on would take the text behind it as its
        // value.
        if (empty_element) continue;
        std::optional<std::string_view>* field = nullptr;
        if (is_tag(name, "href"))
            field = &current->href;
        else if (is_tag(name, "getcontentlength"))
            field = &current->length;
        else if (is_tag(name, "getlastmodified"))
            field = &current->modified;
        if (field == nullptr) continue;
        // `pos` stays at the start of the value, so the tag that ends it is read by the next round
        // as usual.
        std::size_t value_end = body.find('<', pos);
        if (value_end == std::string_view::npos) break;
        std::string_view value = body.substr(pos, value_end - pos);
        // The first value wins: an href nested in a later property does not replace the response's
        // own.
        if (!*field) *field = value;
    }
    return files;
}

namespace {

std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned, so bytes from 0x80 up give shifts and table indexes in 0 to 15. "é" is
    // the bytes C3 A9 and becomes "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

// "a b/c#1.png" becomes "a%20b/c%231.png".
std::string encode_path(std::string_view path) {
    return percent_encode(path, true);
}

// "a/b" becomes "a%2Fb", a single URL segment.
std::string encode_name(std::string_view name) {
    return percent_encode(name, false);
}

// The result is a view into `text` and valid only as long as that text. A "\r" is dropped only in
// front of the "\n" that ends the line.
std::string_view first_line(std::string_view text) {
    std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return text;
    std::string_view line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace velmora::services::webdav
