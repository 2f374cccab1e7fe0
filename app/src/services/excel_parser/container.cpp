// The ZIP containers of the OOXML and OpenDocument workbooks, read part by
// part with every part's uncompressed size bounded while it is inflated (a
// declared size is never trusted), and their XML parts parsed with a bound
// on nesting.
#include <fmt/format.h>
#include <zip.h>

#include <pugixml.hpp>

#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

struct ZipHandle {
    zip_t* zip = nullptr;
};

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(damaged(display_name(path), text));
    }
    return ZipReader(new ZipHandle{zip}, display_name(path));
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      display_(std::move(other.display_)),
      read_bytes_(other.read_bytes_) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
    if (this != &other) {
        this->~ZipReader();
        handle_ = std::exchange(other.handle_, nullptr);
        display_ = std::move(other.display_);
        read_bytes_ = other.read_bytes_;
    }
    return *this;
}

ZipReader::~ZipReader() {
    if (handle_ != nullptr) {
        zip_discard(handle_->zip);
        delete handle_;
        handle_ = nullptr;
    }
}

bool ZipReader::has(std::string_view name) const {
    return zip_name_locate(handle_->zip, std::string(name).c_str(), ZIP_FL_NOCASE) >= 0;
}

Result<std::optional<std::string>> ZipReader::read(std::string_view name) {
    const zip_int64_t index =
        zip_name_locate(handle_->zip, std::string(name).c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::optional<std::string>();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(handle_->zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
        return fail(encrypted(display_));
    }
    zip_file_t* file = zip_fopen_index(handle_->zip, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return fail(damaged(display_, fmt::format("{}: {}", name, zip_strerror(handle_->zip))));
    }
    const std::uint64_t left = kMaxUnzippedBytes - std::min(read_bytes_, kMaxUnzippedBytes);
    const std::uint64_t cap = std::min(kMaxPartBytes, left);
    std::string bytes;
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, cap)));
    }
    char buffer[1 << 16];
    bool over = false;
    std::string failure;
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            failure = zip_file_strerror(file);
            break;
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<std::uint64_t>(got) > cap) {
            over = true;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    if (over) {
        return fail(AppError::custom(fmt::format(
            "表格文件解压后过大（一个部分超过 {} MB，或全部超过 {} "
            "MB），可能是损坏或恶意构造的文件: {}",
            kMaxPartBytes / (1024 * 1024), kMaxUnzippedBytes / (1024 * 1024), display_)));
    }
    if (!failure.empty()) return fail(damaged(display_, fmt::format("{}: {}", name, failure)));
    read_bytes_ += bytes.size();
    return std::optional<std::string>(std::move(bytes));
}

Result<void> parse_xml(pugi::xml_document& doc, std::string& bytes, std::string_view file,
                       std::string_view part) {
    const auto result = doc.load_buffer_inplace(bytes.data(), bytes.size(),
                                                pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) {
        return fail(damaged(file, fmt::format("{}: {}", part, result.description())));
    }
    // The readers walk the tree without recursion; the bound keeps a file
    // of endless nesting from being taken for a workbook at all.
    int depth = 0;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element && depth >= kMaxXmlDepth) {
            return fail(damaged(file, fmt::format("{}: 嵌套超过 {} 层", part, kMaxXmlDepth)));
        }
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == doc) {
                node = pugi::xml_node();
                break;
            }
        }
        if (node) node = node.next_sibling();
    }
    return {};
}

std::string_view xml_local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node xml_child(const pugi::xml_node& node, std::string_view local_name) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && xml_local_name(c) == local_name) return c;
    }
    return {};
}

std::string resolve_part_target(std::string_view source_part, std::string_view target) {
    std::vector<std::string> parts;
    auto push_path = [&parts](std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            const auto piece = path.substr(start, end - start);
            if (piece == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!piece.empty() && piece != ".") {
                parts.emplace_back(piece);
            }
            start = end + 1;
        }
    };
    if (!target.starts_with('/')) {
        const auto slash = source_part.rfind('/');
        if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
    }
    push_path(target);
    std::string out;
    for (const auto& piece : parts) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

Result<std::vector<Relationship>> read_relationships(ZipReader& zip, std::string_view part,
                                                     std::string_view file) {
    std::string rels_name;
    const auto slash = part.rfind('/');
    if (slash == std::string_view::npos) {
        rels_name = fmt::format("_rels/{}.rels", part);
    } else {
        rels_name = fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
    }
    auto bytes = TRY(zip.read(rels_name));
    std::vector<Relationship> out;
    if (!bytes) return out;
    pugi::xml_document doc;
    TRY(parse_xml(doc, *bytes, file, rels_name));
    for (auto rel : doc.child("Relationships").children("Relationship")) {
        if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
        out.push_back({rel.attribute("Id").value(), rel.attribute("Type").value(),
                       resolve_part_target(part, rel.attribute("Target").value())});
    }
    return out;
}

}  // namespace velmora::services::excel_parser::detail
