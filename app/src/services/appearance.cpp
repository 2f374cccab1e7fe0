// Theme background file and the system font list.
#include "services/appearance.h"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "util/private_files.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::appearance {

namespace fs = std::filesystem;

namespace {

// The dot belongs to the prefix, so "theme-bg.png" matches while "theme-bg2.png" is left alone.
constexpr std::string_view kPrefix = "theme-bg.";
// Not beginning with kPrefix: the removal of older backgrounds passes it by.
constexpr std::string_view kPartialName = ".theme-bg-copy.part";

// The source's extension in ASCII lower case; "png" when it has none or it
// is not UTF-8.
std::string source_extension(const fs::path& source) {
    std::string ext = source.extension().string();
    // extension() includes the dot, so a size of 1 is a bare "." at the end of the name. "photo"
    // and ".photo" have no extension and give "png" as well.
    if (ext.size() <= 1 || !vl_core::utf8::is_valid(ext)) return "png";
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        // Only A to Z are changed, whatever the locale: "Photo.JPG" gives "jpg".
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return ext;
}

// Removes as much as it can and reports nothing: a folder that cannot be opened ends the work, and
// a file that cannot be removed is passed over. The comparison with keep works because both paths
// are the same folder plus a name.
void remove_backgrounds(const fs::path& dir, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const fs::path& p = entry.path();
        if (p == keep || !p.filename().string().starts_with(kPrefix)) continue;
        std::error_code ignored;
        fs::remove(p, ignored);
    }
}

}  // namespace

bool is_accepted_extension(std::string_view ext) {
    for (std::string_view ok : {"png", "jpg", "jpeg", "webp", "gif", "bmp"})
        if (ext == ok) return true;
    return false;
}

std::expected<fs::path, std::string> copy_theme_bg(
    const fs::path& source, const std::expected<fs::path, std::string>& data_dir) {
    std::error_code ec;
    if (!fs::exists(source, ec))
        return std::unexpected(fmt::format("源文件不存在: {}", source.string()));
    // The extension is checked before the data folder is touched, so a refused source creates and
    // changes nothing there.
    std::string ext = source_extension(source);
    if (!is_accepted_extension(ext))
        return std::unexpected(fmt::format("不支持的图片格式: .{}", ext));
    if (!data_dir)
        return std::unexpected(fmt::format("无法获取 app_data_dir: {}", data_dir.error()));
    util::create_private_dirs(*data_dir, ec);
    if (ec) return std::unexpected(fmt::format("创建 app_data_dir 失败: {}", ec.message()));

    const fs::path dest = *data_dir / fmt::format("{}{}", kPrefix, ext);
    const fs::path partial = *data_dir / kPartialName;
    // Overwriting is allowed because an interrupted run may have left a partial file behind. The
    // source is read in full before any background is removed, since it may itself be the current
    // background.
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected(fmt::format("复制图片失败: {}", ec.message()));
    }
    // Sparing dest keeps a background with the same extension in place until the rename replaces
    // it. With theme-bg.png stored and a new jpg, the png goes here and the jpg arrives with the
    // rename.
    remove_backgrounds(*data_dir, dest);
    fs::rename(partial, dest, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected(fmt::format("复制图片失败: {}", ec.message()));
    }
    return dest;
}

std::expected<void, std::string> clear_theme_bg(
    const std::expected<fs::path, std::string>& data_dir) {
    if (!data_dir)
        return std::unexpected(fmt::format("无法获取 app_data_dir: {}", data_dir.error()));
    // An empty keep path equals no entry, so nothing is spared.
    remove_backgrounds(*data_dir, fs::path());
    return {};
}

std::expected<std::vector<std::string>, std::string> list_system_fonts() {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr)
        return std::unexpected(
            std::string("枚举系统字体失败: Could not initialize system collection"));
    // A pattern without properties matches every font, and the object set names the properties
    // that each listed font carries. The closing null needs its pointer type because the function
    // takes variable arguments.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FULLNAME, FC_FILE, FC_SLANT, FC_WEIGHT,
                                            FC_WIDTH, static_cast<char*>(nullptr));
    FcFontSet* fonts = FcFontList(config, pattern, objects);
    // The finished list no longer needs the pattern and the object set, so both are released
    // before the null check and neither path leaks them.
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (fonts == nullptr) {
        FcConfigDestroy(config);
        return std::unexpected(std::string("枚举系统字体失败: the font list could not be read"));
    }
    // The set both sorts and removes duplicates: the regular and the bold font of one family give
    // a single name.
    std::set<std::string> names;
    {
        for (int i = 0; i < fonts->nfont; ++i) {
            // The string stays owned by the font set, so it must be copied into names before the
            // set is destroyed.
            FcChar8* family = nullptr;
            if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch ||
                family == nullptr)
                continue;
            std::string_view name =
                vl_core::trim_white_space(reinterpret_cast<const char*>(family));
            if (!name.empty()) names.emplace(name);
        }
        FcFontSetDestroy(fonts);
    }
    FcConfigDestroy(config);
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace velmora::services::appearance
