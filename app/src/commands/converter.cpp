// The document converter's commands: its status for the UI, a diagnosis for
// the settings page (path, version and a test conversion) and a document
// converted to .docx and answered as Base64. Each runs as a task on the
// blocking pool.
#include "services/converter.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "commands/dispatcher.h"
#include "commands/media_args.h"
#include "commands/registry.h"
#include "crypto/crypto.h"
#include "util/byte_view.h"
#include "util/file_write.h"
#include "util/scratch_dir.h"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
namespace converter = services::converter;

// The largest .docx answered as Base64 (about 87 MB of text).
constexpr std::uint64_t kMaxDocxBytes = 64ull * 1024 * 1024;

// A small page with Chinese text and a table, enough to show that the
// converter reads HTML and writes a Word package.
constexpr std::string_view kTestPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>转换测试</title></head>"
    "<body><h1>转换测试</h1><p>这是一段测试文字。</p>"
    "<table><tr><td>甲</td><td>乙</td></tr></table></body></html>";

void put_converter(Json& out, const std::optional<converter::Converter>& found) {
    out["available"] = found.has_value();
    out["name"] = found ? Json(found->name) : Json(nullptr);
    out["path"] = found ? media::path_json(found->program) : Json(nullptr);
}

CommandResult get_converter_status(Invocation&) {
    Json out = Json::object();
    put_converter(out, converter::converter_status());
    return out;
}

// Converts the test page in a folder of its own; none on success, else the
// failure text.
std::optional<std::string> test_conversion() {
    auto scratch = util::ScratchDir::create("vl-converter-test-");
    if (!scratch) return scratch.error().display();
    const fs::path page = scratch->path() / "converter-test.html";
    if (auto written = util::replace_file(page, kTestPage); !written)
        return written.error().display();
    auto docx = converter::convert_doc_to_docx(page, scratch->path() / "out");
    if (!docx) return docx.error().display();
    return std::nullopt;
}

CommandResult diagnose_doc_converter(Invocation&) {
    const auto found = converter::converter_status();
    Json out = Json::object();
    put_converter(out, found);
    out["version"] = nullptr;
    out["versionError"] = nullptr;
    if (found) {
        auto version = converter::converter_version(*found);
        if (version)
            out["version"] = *version;
        else
            out["versionError"] = version.error().display();
    }
    const auto started = std::chrono::steady_clock::now();
    auto test_error = test_conversion();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    out["testOk"] = !test_error.has_value();
    out["testError"] = test_error ? Json(*test_error) : Json(nullptr);
    out["testMillis"] = millis;
    return out;
}

CommandResult convert_doc_to_docx_base64(Invocation& inv) {
    auto path = TRY(media::arg_path(inv, "path"));
    auto scratch = TRY(util::ScratchDir::create("vl-docx-convert-"));
    auto docx = TRY(converter::convert_doc_to_docx(path, scratch.path()));
    auto bytes = TRY(util::read_file_at_most(docx, kMaxDocxBytes));
    if (!bytes)
        return std::unexpected(CommandError(
            fmt::format("转换后的 docx 过大（超过 {} MB）", kMaxDocxBytes / (1024 * 1024))));
    return Json(crypto::base64_encode(util::byte_view(*bytes)));
}

}  // namespace

void register_converter_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_converter_status", Mode::Async, get_converter_status});
    table.push_back({"diagnose_doc_converter", Mode::Async, diagnose_doc_converter});
    table.push_back({"convert_doc_to_docx_base64", Mode::Async, convert_doc_to_docx_base64});
}

}  // namespace velmora::commands
