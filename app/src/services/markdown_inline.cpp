// Local pictures and linked files carried inside an HTML document as data:
// URLs, and the HTML file export built on them. The tags are found with RE2
// (linear time: a data URL of megabytes in a src value is routine in the
// editor's HTML). Only a regular file whose real path lies inside the data
// directory is ever read: a note may come from a web clip, a sync peer or an
// MCP client, and a link to any other file on the machine must not end up
// inside a page the user hands on.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "services/export.h"
#include "services/image.h"
#include "services/markdown.h"
#include "util/file_write.h"
#include "vl_core/text.h"

namespace velmora::services::markdown {

namespace fs = std::filesystem;

namespace {

// What a link names on this machine.
struct LocalFile {
    enum class Kind { NotLocal, Missing, Regular } kind = Kind::NotLocal;
    fs::path path;       // as the link names it
    fs::path canonical;  // the file read, for Regular
};

// `canonical_data_dir` is the canonical data directory. A path inside it
// that does not exist (or a folder on the way) is Missing; one that leads
// out of it, through a symbolic link or not, is not local at all, and so is
// anything but a regular file (a folder, a pipe a read would hang on).
LocalFile classify(std::string_view link, const fs::path& canonical_data_dir) {
    LocalFile file;
    auto path = asset_path::resolve_content_asset_path(link, canonical_data_dir);
    if (!path) return file;
    file.path = *path;
    auto canonical = asset_path::canonical_path(*path);
    if (!canonical) {
        if (asset_path::resolve_within(*path, canonical_data_dir))
            file.kind = LocalFile::Kind::Missing;
        return file;
    }
    if (!asset_path::path_within(*canonical, canonical_data_dir)) return file;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) {
        file.kind = LocalFile::Kind::Missing;
        return file;
    }
    if (!S_ISREG(st.st_mode)) return file;
    file.kind = LocalFile::Kind::Regular;
    file.canonical = std::move(*canonical);
    return file;
}

// The tag patterns work on bytes: every character they name is ASCII.
RE2::Options byte_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

const RE2& image_pattern() {
    static const RE2 pattern(R"re(<img\s+[^>]*src="([^"]+)"[^>]*>)re", byte_options());
    return pattern;
}

const RE2& link_pattern() {
    static const RE2 pattern(R"re(<a\s+[^>]*href="([^"]+)"[^>]*>)re", byte_options());
    return pattern;
}

// One tag found: the whole match and its attribute value, and what became
// of the file it names.
struct Tag {
    std::string_view text;
    std::string_view value;
    LocalFile file;
    std::uint64_t size = 0;  // of a regular file when it was looked at
};

// Every match of `pattern` (one capture group) in `html`, in order, with
// `look` deciding which values name a file to read: it fills the tag's file
// or leaves it NotLocal. A tag that names a file inside the data directory
// that is already missing is counted there and then.
template <class Look>
std::vector<Tag> find_tags(std::string_view html, const RE2& pattern, Look look) {
    std::vector<Tag> tags;
    std::size_t at = 0;
    re2::StringPiece groups[2];
    const re2::StringPiece text(html.data(), html.size());
    while (at < html.size() && pattern.Match(text, at, html.size(), RE2::UNANCHORED, groups, 2)) {
        Tag tag;
        tag.text = std::string_view(groups[0].data(), groups[0].size());
        tag.value = std::string_view(groups[1].data(), groups[1].size());
        look(tag);
        tags.push_back(std::move(tag));
        // The pattern cannot match empty text, so this always moves on.
        at = static_cast<std::size_t>(groups[0].data() - html.data()) + groups[0].size();
    }
    return tags;
}

std::uint64_t file_size_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t base64_size(std::uint64_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Appends `html` to `out` with each tag that names a regular file replaced
// by what `emit` appends for it and the file's bytes. A file that cannot be
// read leaves its tag as it was and counts as missing. The output is sized
// once up front from the files' sizes, and only one file is held at a time.
template <class Emit>
void rewrite_tags(std::string& out, std::string_view html, const std::vector<Tag>& tags,
                  std::uint64_t extra_per_tag, std::uint64_t& inlined, std::uint64_t& missing,
                  Emit emit) {
    std::uint64_t total = out.size() + html.size();
    for (const Tag& tag : tags)
        if (tag.file.kind == LocalFile::Kind::Regular)
            total += base64_size(tag.size) + extra_per_tag + tag.text.size();
    out.reserve(total);
    std::size_t at = 0;
    for (const Tag& tag : tags) {
        if (tag.file.kind != LocalFile::Kind::Regular) continue;
        const auto start = static_cast<std::size_t>(tag.text.data() - html.data());
        out.append(html.substr(at, start - at));
        at = start + tag.text.size();
        auto bytes = util::read_file_at_most(tag.file.canonical, UINT64_MAX);
        if (!bytes || !*bytes) {
            ++missing;
            out.append(tag.text);
            continue;
        }
        emit(out, tag,
             std::span(reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()));
        ++inlined;
    }
    out.append(html.substr(at));
}

bool has_regular(const std::vector<Tag>& tags) {
    for (const Tag& tag : tags)
        if (tag.file.kind == LocalFile::Kind::Regular) return true;
    return false;
}

// The link tags of `html` that are to be inlined, with the missing ones
// counted.
std::vector<Tag> attachment_tags(std::string_view html, const fs::path& root,
                                 std::uint64_t& missing) {
    return find_tags(html, link_pattern(), [&](Tag& tag) {
        if (tag.value.starts_with("data:") || tag.value.starts_with("#")) return;
        tag.file = classify(tag.value, root);
        if (tag.file.kind == LocalFile::Kind::Missing) ++missing;
        if (tag.file.kind == LocalFile::Kind::Regular) tag.size = file_size_of(tag.file.canonical);
    });
}

constexpr std::string_view kAttachmentStart = "<a href=\"data:application/octet-stream;base64,";

void append_attachments(std::string& out, std::string_view html, const std::vector<Tag>& tags,
                        InlinedHtml& counts) {
    rewrite_tags(out, html, tags, kAttachmentStart.size() + 64, counts.inlined, counts.missing,
                 [](std::string& to, const Tag& tag, std::span<const std::uint8_t> bytes) {
                     std::string name = vl_core::utf8_lossy(tag.file.path.filename().native());
                     if (name.empty()) name = "attachment";
                     to += kAttachmentStart;
                     crypto::base64_encode_append(to, bytes);
                     to += "\" download=\"";
                     to += escape_html(name);
                     to += "\">";
                 });
}

}  // namespace

void append_inlining_local_images(std::string& out, std::string_view html, const fs::path& data_dir,
                                  std::uint64_t& inlined, std::uint64_t& missing) {
    if (!image_pattern().ok()) {
        out.append(html);
        return;
    }
    const fs::path root = export_::export_data_dir(data_dir);
    auto tags = find_tags(html, image_pattern(), [&](Tag& tag) {
        if (tag.value.starts_with("data:")) {
            ++inlined;
            return;
        }
        tag.file = classify(tag.value, root);
        if (tag.file.kind == LocalFile::Kind::Missing) ++missing;
        if (tag.file.kind == LocalFile::Kind::Regular) tag.size = file_size_of(tag.file.canonical);
    });
    rewrite_tags(out, html, tags, 64, inlined, missing,
                 [](std::string& to, const Tag& tag, std::span<const std::uint8_t> bytes) {
                     // Every occurrence of the value inside the tag, as an alt
                     // or title that repeats the path would: the first one
                     // encoded, the others copied from it.
                     std::size_t url_at = std::string::npos, url_size = 0, from = 0;
                     for (std::size_t hit;
                          (hit = tag.text.find(tag.value, from)) != std::string_view::npos;) {
                         to.append(tag.text.substr(from, hit - from));
                         if (url_at == std::string::npos) {
                             url_at = to.size();
                             to += "data:";
                             to += image::image_mime_for_path(tag.file.path);
                             to += ";base64,";
                             crypto::base64_encode_append(to, bytes);
                             url_size = to.size() - url_at;
                         } else {
                             to.reserve(to.size() + url_size);
                             to.append(to.data() + url_at, url_size);
                         }
                         from = hit + tag.value.size();
                     }
                     to.append(tag.text.substr(from));
                 });
}

InlinedHtml inline_local_images(std::string_view html, const fs::path& data_dir) {
    InlinedHtml result;
    append_inlining_local_images(result.html, html, data_dir, result.inlined, result.missing);
    return result;
}

InlinedHtml inline_local_attachments(std::string_view html, const fs::path& data_dir) {
    InlinedHtml result;
    if (!link_pattern().ok()) {
        result.html = html;
        return result;
    }
    auto tags = attachment_tags(html, export_::export_data_dir(data_dir), result.missing);
    append_attachments(result.html, html, tags, result);
    return result;
}

nlohmann::ordered_json HtmlExportResult::to_json() const {
    return {{"filePath", file_path},
            {"imagesInlined", images_inlined},
            {"imagesMissing", images_missing},
            {"attachmentsInlined", attachments_inlined},
            {"attachmentsMissing", attachments_missing}};
}

Result<HtmlExportResult> write_html_document(const HtmlDocument& document, const fs::path& target,
                                             const fs::path& data_dir) {
    HtmlExportResult result{vl_core::utf8_lossy(target.native()), document.images_inlined,
                            document.images_missing, 0, 0};
    InlinedHtml attachments;
    std::vector<Tag> tags;
    if (link_pattern().ok())
        tags =
            attachment_tags(document.html, export_::export_data_dir(data_dir), attachments.missing);
    // A page without local links is written as it is, not copied first.
    if (has_regular(tags)) {
        append_attachments(attachments.html, document.html, tags, attachments);
        TRY(export_::write_export_file(target, attachments.html));
    } else {
        TRY(export_::write_export_file(target, document.html));
    }
    result.attachments_inlined = attachments.inlined;
    result.attachments_missing = attachments.missing;
    return result;
}

Result<HtmlExportResult> export_markdown_html_file(std::string_view title,
                                                   std::string_view markdown,
                                                   const fs::path& target, const fs::path& data_dir,
                                                   const std::optional<ExportFonts>& fonts) {
    return write_html_document(
        markdown_to_html_document(title, markdown, data_dir, fonts, Layout::Screen), target,
        data_dir);
}

}  // namespace velmora::services::markdown
