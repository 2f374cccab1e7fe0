// Fetching and decoding the page, storing its images with a note, and the
// two clips: into a new note as Markdown, and as HTML for the editor.
#include "services/web_clip.h"

#include <fmt/format.h>

#include <filesystem>

#include "services/asset_path.h"
#include "services/html_to_markdown.h"
#include "services/image_download.h"
#include "services/note.h"
#include "services/note_files.h"
#include "services/note_image.h"
#include "services/text_import.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::web_clip {

namespace {

namespace fs = std::filesystem;

// The view shares the caller's memory, so it must not outlive the bytes.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- character sets ------------------------------------------------------------

bool is_label_char(char c) {
    // Capitals are not accepted, so the text has to be lower-cased first, as header_charset and
    // meta_charset do; "GBK" as written would give no label.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':';
}

// The label after "charset" at `at` in lower-cased text: blanks, "=",
// blanks, an optional quote, then the label's characters.
std::optional<std::string> label_after(std::string_view text, std::size_t at) {
    std::size_t i = at + std::string_view("charset").size();
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                                   text[i] == '\r' || text[i] == '\f'))
            ++i;
    };
    skip_blanks();
    // The word "charset" without an "=" is no declaration; none sends the caller on to the next
    // occurrence.
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skip_blanks();
    // The closing quote needs no handling, since it is not a label character and ends the loop:
    // charset = "gbk" gives gbk. A label is cut after 40 characters.
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    std::size_t start = i;
    while (i < text.size() && i - start < 40 && is_label_char(text[i])) ++i;
    if (i == start) return std::nullopt;
    return std::string(text.substr(start, i - start));
}

// Tries each "charset" in turn until one yields a label: in "text/html; charset=; charset=gbk" the
// first has nothing before the ";" and the second gives gbk.
std::optional<std::string> header_charset(std::string_view content_type) {
    std::string lowered = vl_core::ascii_lower(content_type);
    for (std::size_t at = lowered.find("charset"); at != std::string::npos;
         at = lowered.find("charset", at + 1))
        if (auto label = label_after(lowered, at)) return label;
    return std::nullopt;
}

// The charset a <meta> element of the page's first bytes names, in either
// form: <meta charset="gbk"> or <meta http-equiv="Content-Type"
// content="text/html; charset=gbk">.
std::optional<std::string> meta_charset(std::string_view page) {
    // A declaration beyond the first 4096 bytes is not seen, which keeps the copy and the search
    // small for a large page.
    std::string head = vl_core::ascii_lower(page.substr(0, 4096));
    for (std::size_t at = head.find("<meta"); at != std::string::npos;
         at = head.find("<meta", at + 1)) {
        // A tag cut off by the 4096-byte limit has no ">"; find then gives npos and the minimum
        // turns that into the end of the head.
        std::size_t end = std::min(head.find('>', at), head.size());
        std::string_view tag = std::string_view(head).substr(at, end - at);
        for (std::size_t c = tag.find("charset"); c != std::string_view::npos;
             c = tag.find("charset", c + 1))
            if (auto label = label_after(tag, c)) return label;
    }
    return std::nullopt;
}

// The iconv name of a label, with the labels browsers read as a wider set
// read the same way (a page that says gb2312 is written in GBK).
std::string iconv_name(const std::string& label) {
    // Labels are compared exactly and arrive in lower case, so a new alias must be entered in
    // lower case too.
    static const std::pair<const char*, const char*> kAliases[] = {
        {"utf-8", "UTF-8"},
        {"utf8", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"gb2312", "GB18030"},
        {"gbk", "GB18030"},
        {"x-gbk", "GB18030"},
        {"gb_2312-80", "GB18030"},
        {"csgb2312", "GB18030"},
        {"chinese", "GB18030"},
        {"gb18030", "GB18030"},
        {"big5", "BIG5-HKSCS"},
        {"big5-hkscs", "BIG5-HKSCS"},
        {"x-x-big5", "BIG5-HKSCS"},
        {"shift_jis", "CP932"},
        {"sjis", "CP932"},
        {"x-sjis", "CP932"},
        {"windows-31j", "CP932"},
        {"ms_kanji", "CP932"},
        {"euc-kr", "CP949"},
        {"ks_c_5601-1987", "CP949"},
        {"iso-8859-1", "WINDOWS-1252"},
        {"latin1", "WINDOWS-1252"},
        {"us-ascii", "WINDOWS-1252"},
        {"ascii", "WINDOWS-1252"},
    };
    for (const auto& [alias, name] : kAliases)
        if (label == alias) return name;
    // A label outside the table is passed on in upper case, koi8-r as KOI8-R. If the converter
    // gives no result for it, decode_page falls back to UTF-8.
    std::string upper = label;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// ---- the request ---------------------------------------------------------------

// The scheme of a URL as written ("javascript" of "javascript:alert(1)"),
// none when it has none. "host:8080/x" has none: a scheme is not followed
// by a digit.
std::optional<std::string> scheme_of(std::string_view url) {
    std::size_t colon = url.find(':');
    // A link without a scheme passes the check in fetch_page and is left to the request itself.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first character must be a letter, and "/" is never allowed, so a colon further along
        // does not count: "example.com/a:b" stops at the slash and has no scheme.
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return std::nullopt;
    }
    if (colon + 1 < url.size() && url[colon + 1] >= '0' && url[colon + 1] <= '9')
        return std::nullopt;
    return vl_core::ascii_lower(url.substr(0, colon));
}

std::string media_type(std::string_view content_type) {
    // Without a ";" find gives npos and substr keeps the whole text. "Text/HTML; charset=gbk"
    // becomes "text/html"; an empty header stays empty, which fetch_page treats as an unnamed
    // type.
    return vl_core::ascii_lower(
        vl_core::trim_white_space(content_type.substr(0, content_type.find(';'))));
}

// Consulted only when the server names no type. One of these tags must open the page, and only the
// first 1024 bytes are examined.
bool looks_like_html(std::string_view body) {
    std::string head = vl_core::ascii_lower(body.substr(0, 1024));
    std::string_view view = vl_core::trim_white_space(head);
    if (view.starts_with("\xef\xbb\xbf")) view.remove_prefix(3);
    return view.starts_with("<!doctype html") || view.starts_with("<html") ||
           view.starts_with("<head") || view.starts_with("<body");
}

std::string failure_text(const http::Failure& f) {
    // Status 0 counts as no status received. When the body of, say, a 404 answer is too large or
    // breaks off, the status explains more than the body error, so those cases report it first.
    bool refused_status = f.status != 0 && (f.status < 200 || f.status > 299);
    switch (f.kind) {
        case http::FailureKind::UrlRefused:
        case http::FailureKind::AddressRefused:
            return "无法剪藏该链接: " + f.detail;
        case http::FailureKind::TooManyRedirects:
            return fmt::format("网页重定向次数过多（超过 {} 次）", kMaxPageRedirects);
        case http::FailureKind::BodyTooLarge:
            if (refused_status) return fmt::format("网页请求失败: HTTP {}", f.status);
            return fmt::format("网页过大（超过 {} MB），无法剪藏", kMaxPageBytes / (1024 * 1024));
        case http::FailureKind::BodyRead:
            if (refused_status) return fmt::format("网页请求失败: HTTP {}", f.status);
            return "读取网页失败: " + f.detail;
        // These kinds have no wording of their own and share the general text after the switch.
        case http::FailureKind::BadHeader:
        case http::FailureKind::Request:
            break;
    }
    return "网页请求失败: " + f.detail;
}

// ---- notes ---------------------------------------------------------------------

// The URL as an autolink: nothing in it may end the link or the line.
std::string source_line(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line(kSourcePrefix);
    line += '<';
    for (char c : url) {
        // The unsigned value matters: where char is signed, the bytes of a Chinese character would
        // be negative, pass the test for control characters and index kHex out of range.
        auto u = static_cast<unsigned char>(c);
        // Each such byte becomes "%" and two hex digits: a space, 0x20, gives %20 and "<", 0x3C,
        // gives %3C. Bytes from 0x80 up stay as they are.
        if (u <= 0x20 || u == 0x7f || c == '<' || c == '>') {
            line += '%';
            line += kHex[u >> 4];
            line += kHex[u & 0xf];
        } else {
            line += c;
        }
    }
    line += '>';
    return line;
}

// clip_to_note calls this twice with the same URL, before and after the images are stored, so the
// source line is identical both times. A page that converts to nothing leaves the source line
// alone.
std::string note_markdown(std::string_view url, std::string_view html) {
    std::string body = html_to_markdown::convert(html);
    std::string content = source_line(url);
    if (!body.empty()) content += "\n\n" + body;
    return content;
}

// Checked before the page is fetched, so that a folder gone in the meantime
// is told as such rather than as a failed insert.
Result<void> ensure_folder_exists(database::DbHandle& db, std::optional<std::int64_t> folder_id) {
    // No folder id means there is nothing to look up.
    if (!folder_id) return {};
    // The guard ends with this function, so the connection is not held while the page is being
    // fetched.
    auto guard = TRY(database::lock_conn(db));
    bool exists = TRY(
        guard->query_value<bool>("SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?1)", *folder_id));
    if (!exists)
        return std::unexpected(AppError::not_found(fmt::format("文件夹 {} 不存在", *folder_id)));
    return {};
}

struct Fetched {
    Page page;
    Clip clip;
};

// Turns the plain error texts of both steps into AppError. The clip is extracted with the URL of
// the answer, not the one typed in, and before the page is moved into the result.
Result<Fetched> fetch_clip(std::string_view url, const http::PeerRules& peers) {
    auto page = fetch_page(url, peers);
    if (!page) return std::unexpected(AppError::custom(page.error()));
    auto clip = extract_clip(page->html, page->url);
    if (!clip) return std::unexpected(AppError::custom(clip.error()));
    return Fetched{std::move(*page), std::move(*clip)};
}

}  // namespace

std::string decode_page(std::span<const std::uint8_t> bytes, std::string_view content_type) {
    std::string_view text = as_text(bytes);
    // A byte order mark outranks both the header and the <meta> label, and is cut off before
    // decoding. If UTF-16 text cannot be converted, the result is an empty string.
    if (text.starts_with("\xEF\xBB\xBF")) return vl_core::utf8_lossy(text.substr(3));
    if (text.starts_with("\xFF\xFE"))
        return import::convert_to_utf8(text.substr(2), "UTF-16LE").value_or(std::string());
    if (text.starts_with("\xFE\xFF"))
        return import::convert_to_utf8(text.substr(2), "UTF-16BE").value_or(std::string());
    // The header wins over the page's own <meta>, which is read only when the header gives no
    // label. A utf-16 label from the header is therefore kept, while one from <meta> is replaced.
    std::optional<std::string> label = header_charset(content_type);
    if (!label) {
        label = meta_charset(text);
        // A page whose <meta> can be read as ASCII is not UTF-16.
        if (label && label->starts_with("utf-16")) label = "utf-8";
    }
    if (label) {
        std::string name = iconv_name(*label);
        // UTF-8 needs no conversion and goes straight to the lossy reading below. A failed
        // conversion ends there too, so a wrong or unknown label still yields text.
        if (name != "UTF-8")
            if (auto decoded = import::convert_to_utf8(text, name.c_str()))
                return std::move(*decoded);
    }
    return vl_core::utf8_lossy(text);
}

std::expected<Page, std::string> fetch_page(std::string_view raw_url,
                                            const http::PeerRules& peers) {
    std::string url = encode_url_text(raw_url);
    if (url.empty()) return std::unexpected("请输入要剪藏的网页链接");
    // Only an explicit scheme is judged here. It is cut to 20 characters for the message, so a
    // long one cannot flood it.
    if (auto scheme = scheme_of(url); scheme && *scheme != "http" && *scheme != "https")
        return std::unexpected(fmt::format("只能剪藏 http 或 https 网页，不支持 {}: 链接",
                                           vl_core::utf8_lossy(scheme->substr(0, 20))));

    http::Request request;
    request.url = url;
    request.user_agent = std::string(image_download::kBrowserUserAgent);
    // The last entry accepts other types at a lower weight, so the answer may be something else
    // than HTML; the type is checked after the request.
    request.headers.push_back({"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5"});
    request.headers.push_back({"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"});
    // The limits on size and redirects are the same constants failure_text quotes, so the message
    // stays true when they change.
    request.max_body_bytes = kMaxPageBytes;
    request.max_redirects = kMaxPageRedirects;
    request.timeout = kPageTimeout;
    request.connect_timeout = std::chrono::seconds(10);
    request.stall_timeout = std::chrono::seconds(15);
    request.peers = peers;

    auto answer = http::get(request);
    if (!answer) return std::unexpected(failure_text(answer.error()));
    http::Response& response = *answer;
    // An answer is not yet a success: a 404 with a body would otherwise be clipped as if it were
    // the page.
    if (response.status < 200 || response.status > 299)
        return std::unexpected(fmt::format("网页请求失败: HTTP {}", response.status));
    std::string type = media_type(response.content_type);
    // The content is examined only when the type is empty; a named type such as application/pdf is
    // refused whatever the body holds.
    bool html = type == "text/html" || type == "application/xhtml+xml" ||
                (type.empty() && looks_like_html(as_text(response.body)));
    if (!html) {
        // The type is the server's text, so it is cut to 100 bytes; utf8_lossy then repairs a
        // character split by the cut.
        std::string shown =
            type.empty() ? std::string("未知") : vl_core::utf8_lossy(type.substr(0, 100));
        return std::unexpected(
            fmt::format("该链接不是网页（类型为 {}），只能剪藏 HTML 页面", shown));
    }
    // Moving the URL out leaves the body and the content type intact for the decoding that
    // follows.
    return Page{std::move(response.url), decode_page(response.body, response.content_type)};
}

// Both clips call this once and use the result for the page and its images, so a change of the
// setting midway does not split one clip between two policies.
http::PeerRules peer_rules(const state::AppState& state) {
    return http::PeerRules{state.fetch_admits_loopback.load()
                               ? http::AddressPolicy::PublicAndLoopbackV4
                               : http::AddressPolicy::PublicOnly,
                           {}};
}

std::map<std::string, std::string> store_images(state::AppState& state, std::int64_t note_id,
                                                const std::vector<std::string>& image_urls,
                                                std::string_view page_url,
                                                const http::PeerRules& peers) {
    // Maps an image's URL to its local link. Whatever fails below is left out of the map, so
    // replace_image_sources has no entry for it.
    std::map<std::string, std::string> stored;
    const auto deadline = std::chrono::steady_clock::now() + kImageTimeBudget;
    const std::optional<std::string> referer{std::string(page_url)};
    const fs::path data_dir(state.data_dir);
    for (std::size_t i = 0; i < image_urls.size(); ++i) {
        const std::string& url = image_urls[i];
        // The budget is checked between images only, so a download already begun may run past it.
        // With 10 images and the time up at i = 7, the log counts 3 left.
        if (std::chrono::steady_clock::now() > deadline) {
            vl_core::log::warn(kLogTarget,
                               "[web-clip] 图片下载已超过 {} 秒，余下 {} 张保留网络链接",
                               kImageTimeBudget.count(), image_urls.size() - i);
            break;
        }
        // The page's URL goes along as referer, since some sites serve images only to requests
        // that come from their own pages.
        auto fetched = image_download::fetch_image_bytes(url, referer, peers);
        if (!fetched) {
            vl_core::log::warn(kLogTarget, "[web-clip] 图片下载失败，保留网络链接 {}: {}", url,
                               fetched.error());
            continue;
        }
        std::string name = image_download::name_from_url(url) + "." + fetched->extension;
        auto path = note_files::store_bytes(*state.db, state.vault_key, data_dir,
                                            note_files::Kind::Image, note_id, name, fetched->bytes);
        if (!path) {
            vl_core::log::warn(kLogTarget, "[web-clip] 图片保存失败，保留网络链接 {}: {}", url,
                               path.error().display());
            continue;
        }
        auto relative = asset_path::relative_from_asset_marker(path->string(), data_dir);
        // A stored path from which no relative link can be derived gets no entry either.
        if (!relative) continue;
        stored.emplace(url, asset_path::portable_link(*relative));
    }
    return stored;
}

Result<database::notes::Note> clip_to_note(state::AppState& state, std::string_view url,
                                           std::optional<std::int64_t> folder_id) {
    TRY(ensure_folder_exists(*state.db, folder_id));
    const http::PeerRules peers = peer_rules(state);
    auto fetched = TRY(fetch_clip(url, peers));
    const Page& page = fetched.page;
    const Clip& clip = fetched.clip;

    // The note is created with the network links still in it, because store_images needs its id.
    // It is therefore already saved if the images fail.
    database::notes::NoteInput input{clip.title, note_markdown(page.url, clip.html), folder_id};
    auto note = TRY(note::create_note(*state.db, input));
    vl_core::log::info(kLogTarget, "[web-clip] 已剪藏 {} 为笔记 {}（{} 张图片待下载）", page.url,
                       note.id, clip.image_urls.size());
    if (clip.image_urls.empty()) return note;

    auto stored = store_images(state, note.id, clip.image_urls, page.url, peers);
    // With nothing stored the content would not change, so the second write is skipped.
    if (stored.empty()) return note;
    std::string content = note_markdown(page.url, replace_image_sources(clip.html, stored));
    // A failed rewrite is only logged: the note exists and its network links still stand, so the
    // clip counts as done.
    if (auto updated = database::notes::update_note_content(*state.db, note.id, content);
        !updated) {
        vl_core::log::warn(kLogTarget, "[web-clip] 笔记 {} 的图片链接未能改写: {}", note.id,
                           updated.error().display());
        return note;
    }
    // Read again so that the caller gets the note as the database now holds it; if it has vanished
    // meanwhile, the copy from its creation is returned.
    auto reread = TRY(database::notes::get_note(*state.db, note.id));
    return reread ? std::move(*reread) : note;
}

// The ordered type keeps the keys in the order written here.
nlohmann::ordered_json to_json(const HtmlClip& clip) {
    return {{"title", clip.title}, {"html", clip.html}, {"url", clip.url}};
}

// The images are stored with the given note, but its content is not changed here; the HTML goes
// back to the caller. Of the check below only an error counts, its yes or no is dropped.
Result<HtmlClip> clip_to_html(state::AppState& state, std::string_view url, std::int64_t note_id) {
    // Nothing is fetched for a note that is not there.
    TRY(database::notes::is_note_encrypted(*state.db, note_id));
    const http::PeerRules peers = peer_rules(state);
    auto fetched = TRY(fetch_clip(url, peers));
    Clip& clip = fetched.clip;
    auto stored = store_images(state, note_id, clip.image_urls, fetched.page.url, peers);
    // Only one branch runs, so the HTML is moved away only when no replacement has to read it.
    std::string html =
        stored.empty() ? std::move(clip.html) : replace_image_sources(clip.html, stored);
    return HtmlClip{std::move(clip.title), std::move(html), std::move(fetched.page.url)};
}

}  // namespace velmora::services::web_clip
