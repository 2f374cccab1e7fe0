// Names and kinds of attachment files: the blocked extensions, the MIME
// table and the file-name cleaning every stored attachment goes through.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "services/attachment.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::attachment {

namespace {

// Counted in UTF-8 bytes, not characters. With a suffix such as "-999" and a 16-letter extension a
// full name reaches 221 bytes, under the 255 that common file systems allow.
constexpr std::size_t kMaxStemBytes = 200;

// Searched from the top with exact comparison, so keys must be lower case and hold no dot.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"rar", "application/x-rar-compressed"},
    {"7z", "application/x-7z-compressed"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
};

// Names Windows keeps for devices, whatever the case; a file cannot have them.
constexpr std::string_view kDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Covers the control ranges U+0000 to U+001F and U+007F to U+009F. Replacing both slashes keeps
// the cleaned name a single path component.
bool replaced_in_names(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            return false;
    }
}

// Trims white space at both ends and dots at the end until neither is left.
std::string trimmed(std::string text) {
    // One pass is not enough, because removing dots can uncover white space and the reverse: "a.
    // ." becomes "a. ", then "a", and a third pass finds nothing to remove.
    for (;;) {
        std::string_view t = vl_core::trim_white_space(text);
        while (!t.empty() && t.back() == '.') t.remove_suffix(1);
        // t is always a part of text, so equal sizes mean that nothing was trimmed.
        if (t.size() == text.size()) return text;
        text = std::string(t);
    }
}

// Only a to z are folded; bytes of non-ASCII characters must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
               return up(x) == up(y);
           });
}

}  // namespace

bool is_blocked_extension(std::string_view lower_extension) {
    return std::find(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end(), lower_extension) !=
           BLOCKED_EXTENSIONS.end();
}

// Both parts are views into file_name and must not outlive its buffer.
SplitName split_extension(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    // ".." needs its own test: its last dot is at index 1, so it would otherwise split into "."
    // and an empty extension.
    if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {file_name, {}};
    return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = vl_core::to_lower(vl_core::utf8_lossy(path.extension().native()));
    // The standard library returns the extension with its dot, so "a." gives "." here and ends as
    // "", the same as a name without one.
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

StoredName stored_name(std::string_view file_name) {
    auto split = split_extension(file_name);
    auto plain = [](std::string_view ext) {
        if (ext.empty() || ext.size() > 16) return false;
        return std::all_of(ext.begin(), ext.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '+';
        });
    };
    // A rejected extension stays in the stem, so "a.b c" is kept whole and no part of the name is
    // lost.
    if (!split.extension || !plain(*split.extension)) return {std::string(file_name), {}};
    return {std::string(split.stem), std::string(*split.extension)};
}

std::string_view mime_for_extension(std::string_view extension) {
    for (const auto& [ext, mime] : kMimeTypes) {
        if (ext == extension) return mime;
    }
    return "application/octet-stream";
}

std::string sanitize_file_name(std::string_view name) {
    std::string mapped;
    mapped.reserve(name.size());
    // Works on decoded characters because the bytes 0x80 to 0x9F also occur inside ordinary
    // multi-byte characters; a test per byte would damage those.
    for (char32_t c : vl_core::utf8::decode(name))
        vl_core::utf8::append(mapped, replaced_in_names(c) ? U'_' : c);
    // Trimming follows the replacement, so a line break at the end has already become "_" and
    // stays.
    std::string out = trimmed(std::move(mapped));
    if (out.size() > kMaxStemBytes) {
        // out[cut] is the first byte dropped. While it is a continuation byte the cut moves back:
        // a three-byte character at bytes 199 to 201 gives a cut of 199 and is left out whole.
        std::size_t cut = kMaxStemBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out = trimmed(out.substr(0, cut));
    }
    // Compared after trimming, so "con." is caught as "con" and becomes "_con".
    for (auto device : kDeviceNames) {
        if (equals_ignoring_ascii_case(out, device)) return "_" + out;
    }
    // Reached by names of only dots and white space, such as "..."; "?" gives "_" instead.
    if (out.empty()) return "untitled";
    return out;
}

}  // namespace velmora::services::attachment
