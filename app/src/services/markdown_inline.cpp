// Local pictures and linked files carried inside an HTML document as data:
// URLs, and the HTML file export built on them. The tags are found with RE2
// (linear time: a data URL of megabytes in a src value is routine in the
// editor's HTML). Only a regular file whose real path lies inside the data
// directory is ever read: a note may come from a web clip, a sync peer or an
// MCP client, and a link to any other file on the machine must not end up
// inside a page the user hands on.
#include <re2/re2.h>
#include <sys/stat.h>

#include <span>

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

// The bytes of a local file; none for a link that names no local file, and
// none counted as missing for a file inside the data directory that cannot
// be read.
std::optional<std::string> read_local(const LocalFile& file, InlinedHtml& counts) {
    if (file.kind == LocalFile::Kind::NotLocal) return std::nullopt;
    if (file.kind == LocalFile::Kind::Regular) {
        if (auto bytes = util::read_file(file.canonical)) return std::move(*bytes);
    }
    ++counts.missing;
    return std::nullopt;
}

std::string base64_of(std::string_view bytes) {
    return crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The tag patterns work on bytes: every character they name is ASCII.
RE2::Options byte_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

// Copies `html` with every match of `pattern` (one capture group: the
// attribute value) replaced by what `replace` gives for the whole match and
// the value; none keeps the match as it was.
template <class Replace>
std::string rewrite_matches(std::string_view html, const RE2& pattern, Replace replace) {
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    re2::StringPiece groups[2];
    const re2::StringPiece text(html.data(), html.size());
    while (at < html.size() && pattern.Match(text, at, html.size(), RE2::UNANCHORED, groups, 2)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - html.data());
        const std::size_t end = start + groups[0].size();
        const std::string_view tag(groups[0].data(), groups[0].size());
        const std::string_view value(groups[1].data(), groups[1].size());
        out.append(html.substr(at, start - at));
        if (!replace(out, tag, value)) out.append(tag);
        // The pattern cannot match empty text, so this always moves on.
        at = end;
    }
    out.append(html.substr(at));
    return out;
}

}  // namespace

InlinedHtml inline_local_images(std::string_view html, const fs::path& data_dir) {
    static const RE2 pattern(R"re(<img\s+[^>]*src="([^"]+)"[^>]*>)re", byte_options());
    if (!pattern.ok()) return {std::string(html), 0, 0};
    const fs::path root = export_::export_data_dir(data_dir);
    InlinedHtml result;
    result.html = rewrite_matches(
        html, pattern, [&](std::string& out, std::string_view tag, std::string_view src) {
            if (src.starts_with("data:")) {
                ++result.inlined;
                return false;
            }
            auto file = classify(src, root);
            auto bytes = read_local(file, result);
            if (!bytes) return false;
            std::string url = "data:";
            url += image::image_mime_for_path(file.path);
            url += ";base64,";
            url += base64_of(*bytes);
            bytes.reset();
            // Every occurrence of the value inside the tag, as an alt or
            // title that repeats the path would.
            std::size_t from = 0;
            for (std::size_t hit; (hit = tag.find(src, from)) != std::string_view::npos;) {
                out.append(tag.substr(from, hit - from));
                out.append(url);
                from = hit + src.size();
            }
            out.append(tag.substr(from));
            ++result.inlined;
            return true;
        });
    return result;
}

InlinedHtml inline_local_attachments(std::string_view html, const fs::path& data_dir) {
    static const RE2 pattern(R"re(<a\s+[^>]*href="([^"]+)"[^>]*>)re", byte_options());
    if (!pattern.ok()) return {std::string(html), 0, 0};
    const fs::path root = export_::export_data_dir(data_dir);
    InlinedHtml result;
    result.html = rewrite_matches(
        html, pattern, [&](std::string& out, std::string_view, std::string_view href) {
            if (href.starts_with("data:") || href.starts_with("#")) return false;
            auto file = classify(href, root);
            auto bytes = read_local(file, result);
            if (!bytes) return false;
            std::string name = vl_core::utf8_lossy(file.path.filename().native());
            if (name.empty()) name = "attachment";
            out += "<a href=\"data:application/octet-stream;base64,";
            out += base64_of(*bytes);
            out += "\" download=\"";
            out += escape_html(name);
            out += "\">";
            ++result.inlined;
            return true;
        });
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
    auto attachments = inline_local_attachments(document.html, data_dir);
    TRY(util::replace_file(target, attachments.html));
    return HtmlExportResult{vl_core::utf8_lossy(target.native()), document.images_inlined,
                            document.images_missing, attachments.inlined, attachments.missing};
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
