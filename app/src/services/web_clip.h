// Web clipping: a page fetched over http or https through the shared client,
// decoded from its character set, its main content taken out (the article,
// else the block with the most text and the fewest links) and cleaned of
// scripts, forms and page furniture, its images downloaded into a note's
// image folder, and the result kept as a note in Markdown or handed to the
// editor as clean HTML.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/notes.h"
#include "error.h"
#include "services/http/client.h"
#include "state/app_state.h"

namespace velmora::services::web_clip {

inline constexpr const char* kLogTarget = "velmora_lib::services::web_clip";

// A page larger than this is refused, not cut: half a document makes a
// note that looks complete and is not.
inline constexpr std::size_t kMaxPageBytes = 8 * 1024 * 1024;
inline constexpr int kMaxPageRedirects = 5;
// The page's whole request, redirects included.
inline constexpr std::chrono::seconds kPageTimeout{30};
// Parsing one page may take this much memory and time; a page that needs
// more (thousands of unclosed elements make the parser quadratic) is refused.
inline constexpr std::size_t kMaxParseBytes = 512 * 1024 * 1024;
inline constexpr std::chrono::seconds kMaxParseTime{10};
// The content kept: at most this many elements, nested at most this deep
// (deeper parts keep their text only).
inline constexpr std::size_t kMaxContentNodes = 100'000;
inline constexpr int kMaxContentDepth = 150;
// Images downloaded per clip; later ones, and those still waiting when the
// downloads have taken kImageTimeBudget, stay links to the web.
inline constexpr std::size_t kMaxImages = 50;
inline constexpr std::chrono::seconds kImageTimeBudget{90};
// The title kept, in characters.
inline constexpr std::size_t kMaxTitleChars = 200;

// The first line of a clipped note's Markdown, followed by the page's URL.
inline constexpr std::string_view kSourcePrefix = "> 来源: ";

// A URL as typed or as a page writes it, made acceptable to the URL parser
// the way browsers do it: surrounding white space trimmed, tabs and line
// breaks dropped, and blanks, controls, quotes, angle brackets, backquotes
// and bytes outside ASCII percent-encoded.
std::string encode_url_text(std::string_view text);

// A fetched page: the URL that answered (after redirects) and its text.
struct Page {
    std::string url;
    std::string html;  // UTF-8
};

// GETs an HTML page ("text/html" or "application/xhtml+xml"; a page sent
// without a type is taken when it starts like HTML) and decodes it. The
// failure is the text the UI shows.
std::expected<Page, std::string> fetch_page(std::string_view url, const http::PeerRules& peers);

// The page's bytes as UTF-8: a byte-order mark decides first, then the
// charset of the Content-Type header, then a <meta> charset in the first
// 4096 bytes; without any, or for a character set iconv does not know,
// UTF-8. Bytes that do not decode become U+FFFD. Never fails.
std::string decode_page(std::span<const std::uint8_t> bytes, std::string_view content_type);

// The main content of a page.
struct Clip {
    std::string title;
    // Clean HTML: only formatting, structure, links and images; every URL
    // absolute (http, https, or mailto for links).
    std::string html;
    // The distinct image URLs of `html` in document order, at most kMaxImages.
    std::vector<std::string> image_urls;
};

// Takes the main content out of `html`, a page fetched from `page_url`
// (relative URLs resolve against it, or against the page's <base>). The
// title is the page's og:title, else its <title>, else its first <h1>,
// else the host of `page_url`. Fails only for a page over the parse limits.
std::expected<Clip, std::string> extract_clip(std::string_view html, std::string_view page_url);

// `html` of a Clip with each image src found in `stored` replaced by its
// value.
std::string replace_image_sources(std::string_view html,
                                  const std::map<std::string, std::string>& stored);

// Downloads the images into the note's image folder and answers, for each
// one stored, its URL mapped to the stored form ("vl-asset://" and the
// path below the data directory). An image that fails is logged and left
// out. The page's URL is sent as Referer.
std::map<std::string, std::string> store_images(state::AppState& state, std::int64_t note_id,
                                                const std::vector<std::string>& image_urls,
                                                std::string_view page_url,
                                                const http::PeerRules& peers);

// The peer rules of the application's fetches (tests admit 127.0.0.1).
http::PeerRules peer_rules(const state::AppState& state);

// Clips the page into a new note of the folder (none: no folder): the note
// is created first with the text and the images' web URLs, then the images
// are stored with it and the content rewritten to their stored form; a
// failure after the note exists leaves that first text. The content starts
// with kSourcePrefix and the URL that answered.
Result<database::notes::Note> clip_to_note(state::AppState& state, std::string_view url,
                                           std::optional<std::int64_t> folder_id);

// The clean main content for the editor to insert into the note `note_id`,
// its images stored with that note.
struct HtmlClip {
    std::string title;
    std::string html;
    std::string url;  // the URL that answered
};
nlohmann::ordered_json to_json(const HtmlClip& clip);

Result<HtmlClip> clip_to_html(state::AppState& state, std::string_view url, std::int64_t note_id);

}  // namespace velmora::services::web_clip
