#include "services/converter.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <tuple>

#include "util/child_process.h"
#include "util/scratch_dir.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::converter {

namespace {

namespace fs = std::filesystem;
using util::ChildProcess;

constexpr std::string_view kLogTarget = "velmora_lib::services::converter";

constexpr std::string_view kOldDocReason =
    "转换器存出的仍是老 .doc 格式（常见于 Office 2003 等不支持 docx 的旧版 Word），请安装 Office "
    "2007+ / WPS，或先用 WPS 另存为 .docx 再导入";
constexpr std::string_view kNotDocxReason =
    "转换器输出的不是 docx 文件（文件可能已加密或转换器不支持），可先用 WPS / Word 另存为 .docx "
    "再导入";

constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0";

// What soffice printed is kept up to this many bytes for a failure text;
// the rest is read and dropped so the child never blocks on a full pipe.
constexpr std::size_t kMaxPrintedBytes = 2000;
// One output line longer than this ends the run: soffice prints short lines.
constexpr std::size_t kMaxLineBytes = 1 << 20;
// Bytes of a wrong output file shown in its failure text.
constexpr std::size_t kHeaderBytes = 8;
// Entries of /opt looked at for LibreOffice's own packages.
constexpr int kMaxOptEntries = 1000;

AppError failure(std::string text) {
    return AppError::custom(std::move(text));
}

// ---- detection ---------------------------------------------------------

struct Detection {
    std::mutex mutex;
    bool done = false;
    std::optional<Converter> found;
    std::optional<std::vector<fs::path>> install_paths;  // tests only
};

Detection& detection() {
    static Detection d;
    return d;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_soffice(std::string_view path_env,
                                     const std::vector<fs::path>& install_paths) {
    // An empty or relative PATH entry names the current folder, whatever it
    // is at the time: never looked in.
    std::size_t pos = 0;
    while (pos <= path_env.size()) {
        std::size_t end = path_env.find(':', pos);
        if (end == std::string_view::npos) end = path_env.size();
        fs::path dir(path_env.substr(pos, end - pos));
        if (dir.is_absolute() && is_executable_file(dir / "soffice")) return dir / "soffice";
        pos = end + 1;
    }
    for (const auto& candidate : install_paths)
        if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
}

std::vector<fs::path> usual_install_paths() {
    std::vector<fs::path> paths = {
        "/usr/bin/soffice",
        "/usr/local/bin/soffice",
        "/usr/lib/libreoffice/program/soffice",
        "/usr/lib64/libreoffice/program/soffice",
        "/usr/local/lib/libreoffice/program/soffice",
        "/opt/libreoffice/program/soffice",
    };
    // LibreOffice's own packages install as /opt/libreoffice7.6 and the like.
    std::vector<std::string> versions;
    std::error_code ec;
    int seen = 0;
    for (fs::directory_iterator it("/opt", ec), end; !ec && it != end && seen < kMaxOptEntries;
         it.increment(ec), ++seen) {
        std::string name = it->path().filename().string();
        if (name.starts_with("libreoffice") && name != "libreoffice") versions.push_back(name);
    }
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        return ::strverscmp(a.c_str(), b.c_str()) > 0;
    });
    for (const auto& v : versions) paths.push_back(fs::path("/opt") / v / "program" / "soffice");
    return paths;
}

// ---- running soffice ---------------------------------------------------

// "file:///tmp/vl-soffice-abc" with every byte but the unreserved ones and
// "/" percent-encoded, as LibreOffice reads its profile location.
std::string file_url(const fs::path& dir) {
    std::string out = "file://";
    for (unsigned char c : dir.native()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

struct Run {
    enum class End { Exited, TimedOut, OutputTooLong };
    End end = End::Exited;
    int code = 0;
    std::string printed;  // bounded; lines joined by "; "
};

// Adds one printed line to the kept text. The warning about Java's helper
// comes with every run on machines without Java and says nothing about it.
void keep_line(std::string& printed, std::string_view raw) {
    std::string line(vl_core::trim_white_space(vl_core::utf8_lossy(raw)));
    if (line.empty() || line.find("javaldx") != std::string::npos) return;
    if (printed.size() >= kMaxPrintedBytes) return;
    if (!printed.empty()) printed += "; ";
    printed += line;
    if (printed.size() > kMaxPrintedBytes) {
        std::size_t cut = kMaxPrintedBytes;
        while (cut > 0 && (static_cast<unsigned char>(printed[cut]) & 0xC0) == 0x80) --cut;
        printed.resize(cut);
        printed += "…";
    }
}

// Runs soffice with a profile folder of its own (so that a LibreOffice the
// user has open neither takes the work nor shares its settings), reading
// what it prints until it ends or `timeout` passes, when it is killed with
// everything it started. The profile folder is removed afterwards.
Result<Run> run_soffice(const fs::path& program, std::vector<std::string> args,
                        std::chrono::milliseconds timeout) {
    auto profile = util::ScratchDir::create("vl-soffice-profile-");
    if (!profile)
        return fail(failure(fmt::format("LibreOffice 启动失败: {}", profile.error().display())));
    args.insert(args.begin(), "-env:UserInstallation=" + file_url(profile->path()));
    const auto deadline = ChildProcess::Clock::now() + timeout;
    auto child =
        ChildProcess::start(program, args, profile->path(), ChildProcess::ErrorOutput::WithOutput);
    if (!child) return fail(failure(fmt::format("LibreOffice 启动失败: {}", child.error())));
    child->close_input();

    Run run;
    std::string line;
    while (true) {
        auto status = child->read_line(line, kMaxLineBytes, deadline);
        if (status == ChildProcess::IoStatus::Ok) {
            keep_line(run.printed, line);
            continue;
        }
        if (status == ChildProcess::IoStatus::TimedOut) {
            run.code = child->finish(std::chrono::milliseconds(0));
            run.end = Run::End::TimedOut;
            return run;
        }
        if (status == ChildProcess::IoStatus::TooLong) {
            run.code = child->finish(std::chrono::milliseconds(0));
            run.end = Run::End::OutputTooLong;
            return run;
        }
        break;  // the output ended (or could not be read): wait for the exit
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      ChildProcess::Clock::now());
    run.code = child->finish(std::max(left, std::chrono::milliseconds(0)));
    if (run.code == 128 + SIGKILL && ChildProcess::Clock::now() >= deadline)
        run.end = Run::End::TimedOut;
    return run;
}

std::string exit_text(int code) {
    if (code > 128) return fmt::format("信号 {}", code - 128);
    return fmt::format("退出码 {}", code);
}

// "{what}" or "{what}（{printed}）".
std::string with_printed(std::string what, const std::string& printed) {
    if (printed.empty()) return what;
    return fmt::format("{}（{}）", what, printed);
}

// Identity and change time of a file, to tell a file soffice wrote from
// one of the same name that was there before.
using Stamp = std::tuple<dev_t, ino_t, time_t, long, off_t>;

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

std::string header_hex(std::string_view bytes) {
    if (bytes.empty()) return "空";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:02X}", c);
    }
    return out;
}

}  // namespace

std::optional<Converter> converter_status() {
    auto& d = detection();
    std::lock_guard lock(d.mutex);
    if (d.done) return d.found;
    const char* path_env = std::getenv("PATH");
    auto program = find_soffice(path_env ? path_env : "",
                                d.install_paths ? *d.install_paths : usual_install_paths());
    d.done = true;
    if (program) {
        d.found = Converter{std::string(kLibreOfficeName), *program};
        vl_core::log::info(kLogTarget, "检测到 LibreOffice，将用于 .doc 转换");
    } else {
        d.found.reset();
        vl_core::log::warn(kLogTarget, "未检测到 .doc 转换器，.doc 文件将仅作为附件保存");
    }
    return d.found;
}

void reset_converter_status_for_tests(std::optional<std::vector<fs::path>> install_paths) {
    auto& d = detection();
    std::lock_guard lock(d.mutex);
    d.done = false;
    d.found.reset();
    d.install_paths = std::move(install_paths);
}

Result<fs::path> convert_doc_to_docx(const fs::path& source, const fs::path& out_dir,
                                     std::chrono::milliseconds timeout) {
    std::error_code ec;
    if (!fs::exists(source, ec))
        return fail(failure(fmt::format("源文件不存在: {}", source.string())));
    auto converter = converter_status();
    if (!converter) return fail(failure("LibreOffice 不可用"));

    // Absolute paths: soffice resolves relative ones against its own
    // working folder, and a name starting with "-" would read as an option.
    fs::path src = fs::absolute(source, ec);
    if (ec) src = source;
    fs::path dir = fs::absolute(out_dir, ec);
    if (ec) dir = out_dir;
    const std::string name = src.stem().string() + ".docx";
    const fs::path target = dir / name;
    const auto before = stamp_of(target);

    // LibreOffice opens an HTML page in its web document module, whose plain
    // "docx" names no export filter: it says so, exits 0 and writes nothing.
    const std::string ext = vl_core::ascii_lower(src.extension().string());
    const std::string format =
        ext == ".html" || ext == ".htm" ? "docx:MS Word 2007 XML" : std::string("docx");
    auto run = TRY(run_soffice(
        converter->program,
        {"--headless", "--convert-to", format, "--outdir", dir.string(), src.string()}, timeout));
    if (run.end == Run::End::TimedOut) return fail(failure("LibreOffice 转换失败: 超时"));
    if (run.end == Run::End::OutputTooLong) return fail(failure("LibreOffice 转换失败: 输出过长"));
    if (run.code != 0)
        return fail(failure(fmt::format("LibreOffice 转换失败: {}",
                                        with_printed(exit_text(run.code), run.printed))));
    const auto after = stamp_of(target);
    if (!after || after == before) {
        return fail(failure(
            fmt::format("LibreOffice 转换失败: {}", with_printed("未生成 " + name, run.printed))));
    }

    std::string head(kHeaderBytes, '\0');
    std::ifstream in(target, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (!head.starts_with(kZipSignature)) {
        std::string_view reason =
            head.starts_with(kCompoundFileSignature) ? kOldDocReason : kNotDocxReason;
        return fail(failure(fmt::format("{}（文件头: {}）", reason, header_hex(head))));
    }
    return target;
}

Result<std::string> converter_version(const Converter& converter,
                                      std::chrono::milliseconds timeout) {
    auto run = TRY(run_soffice(converter.program, {"--version"}, timeout));
    if (run.end == Run::End::TimedOut) return fail(failure("LibreOffice 版本查询失败: 超时"));
    if (run.end == Run::End::OutputTooLong)
        return fail(failure("LibreOffice 版本查询失败: 输出过长"));
    if (run.code != 0)
        return fail(failure(fmt::format("LibreOffice 版本查询失败: {}",
                                        with_printed(exit_text(run.code), run.printed))));
    std::string first = run.printed.substr(0, run.printed.find("; "));
    if (first.empty()) return fail(failure("LibreOffice 版本查询失败: 无输出"));
    return first;
}

}  // namespace velmora::services::converter
