// The pieces of WebDAV traffic that need no connection: reading the href
// values out of a multistatus answer and the encoding of a relative path
// into a request URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::webdav {

enum class HrefMode {
    // Every href value (the deep attachment listing).
    Href,
    // The file name of every href that is not a collection (list_dir).
    FileName,
};

// The href values of a multistatus body, found by text search rather than
// XML parsing so that any namespace prefix (D:href, d:href, none) works:
// the text of every href start tag up to the next "</", trimmed,
// percent-decoded as UTF-8 (kept undecoded when that fails), sorted by byte
// and without duplicates. Character references are not decoded. In
// FileName mode values ending in "/" are skipped and the rest is reduced
// to its part after the last "/". Linear in the body's size.
std::vector<std::string> scan_hrefs(std::string_view body, HrefMode mode);

// A file of a multistatus answer: its decoded href, the length the server
// gives it (getcontentlength) and the time it was last changed
// (getlastmodified, as Unix seconds), each none when the server gives none
// or one that does not read.
struct ListedFile {
    std::string href;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
};

// An HTTP date in the form WebDAV gives getlastmodified in
// ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds; none for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The files of a multistatus body, in the order of its response elements:
// every response whose href does not end in "/" and whose resourcetype is no
// collection. Tags are matched by their local name in any case and with any
// namespace prefix; href values are trimmed and percent-decoded as
// scan_hrefs does. Linear in the body's size.
std::vector<ListedFile> scan_files(std::string_view body);

// A relative path as the path part of a URL: every byte but the ASCII
// letters and digits, "-", ".", "_", "~" and "/" percent-encoded, so that
// "?", "#", "%" and blanks inside a name stay part of that name and a
// server's decoding cannot turn a name into another path.
std::string encode_path(std::string_view path);
// One name by the same rule, with "/" encoded as well.
std::string encode_name(std::string_view name);

// The text up to the first line break ("\r\n" or "\n"); the whole text
// when it has none.
std::string_view first_line(std::string_view text);

}  // namespace velmora::services::webdav
