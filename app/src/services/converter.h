// The document converter of this machine: LibreOffice's `soffice`, found
// once per process, turns a .doc, an HTML page or any other document it
// opens into a .docx. The import of Word files and the Word export's office
// route go through it; the settings page asks it for its status and a
// diagnosis.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velmora::services::converter {

// The converter found: the program's name as the UI shows it and the path
// of its `soffice`.
struct Converter {
    std::string name;
    std::filesystem::path program;
};

inline constexpr std::string_view kLibreOfficeName = "LibreOffice";

// How long one conversion may take before soffice is killed.
inline constexpr std::chrono::milliseconds kConvertTimeout{120'000};
// How long `soffice --version` may take.
inline constexpr std::chrono::milliseconds kVersionTimeout{30'000};

// The converter, or none. Looked up on first use (each absolute folder of
// PATH, then the usual install paths) and kept for the life of the process;
// the look-up logs what it found.
std::optional<Converter> converter_status();

// Converts `source` into `out_dir` and answers the path of the .docx
// written there, named after the source without its extension. The failure
// texts are the ones the UI shows (all Custom): "源文件不存在: {}",
// "LibreOffice 不可用", "LibreOffice 启动失败: {}", "LibreOffice 转换失败: {}"
// ("超时" once `timeout` has passed and soffice was killed), and, when the
// result is no ZIP package, "{reason}（文件头: {first bytes as hex}）".
Result<std::filesystem::path> convert_doc_to_docx(
    const std::filesystem::path& source, const std::filesystem::path& out_dir,
    std::chrono::milliseconds timeout = kConvertTimeout);

// The first line `soffice --version` prints ("LibreOffice 7.4.7.2 ..."),
// or "LibreOffice 启动失败: {}" / "LibreOffice 版本查询失败: {}".
Result<std::string> converter_version(const Converter& converter,
                                      std::chrono::milliseconds timeout = kVersionTimeout);

// Tests: forgets the cached look-up so the next converter_status() looks
// again; with `install_paths` those replace the usual install paths for
// every later look-up (none: the usual ones again).
void reset_converter_status_for_tests(
    std::optional<std::vector<std::filesystem::path>> install_paths = std::nullopt);

}  // namespace velmora::services::converter
