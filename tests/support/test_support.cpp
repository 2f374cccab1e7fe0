#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test_support {

namespace {

void remove_folder(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

// The folders still there, each with the process that made it: a child that
// was forked without exec and ends through exit() leaves its parent's alone.
struct LiveFolders {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, pid_t>> folders;
};

LiveFolders& live_folders() {
    // Never destroyed: the exit handler may run after static destructors.
    static auto* live = [] {
        auto* made = new LiveFolders();
        std::atexit([] {
            auto& all = live_folders();
            std::lock_guard lock(all.mutex);
            for (const auto& [path, owner] : all.folders) {
                if (owner == getpid()) remove_folder(path);
            }
            all.folders.clear();
        });
        return made;
    }();
    return *live;
}

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.folders.emplace_back(path_, getpid());
}

TempDir::~TempDir() {
    remove_folder(path_);
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.folders, [&](const auto& entry) { return entry.first == path_; });
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string uid(std::string_view tag) {
    constexpr char kDigits[] = "0123456789abcdef";
    auto is_uuid = [](std::string_view id) {
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = id[i];
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    if (is_uuid(tag)) return std::string(tag);
    std::string hex;
    if (tag.size() <= 16) {
        for (unsigned char c : tag) {
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 0xf]);
        }
        hex.resize(32, '0');
    } else {
        // Two FNV-1a runs with other seeds: a fixed spread of a long tag.
        for (std::uint64_t seed : {14695981039346656037ull, 1099511628211ull}) {
            std::uint64_t h = seed;
            for (unsigned char c : tag) h = (h ^ c) * 1099511628211ull;
            for (int shift = 60; shift >= 0; shift -= 4) hex.push_back(kDigits[(h >> shift) & 0xf]);
        }
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string local_today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

LogCapture::LogCapture() {
    sink_id_ = vl_core::log::add_sink(
        [this](vl_core::log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(target), std::string(message)});
        });
}

LogCapture::~LogCapture() {
    vl_core::log::remove_sink(sink_id_);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lines_) out.push_back(l.message);
    return out;
}

bool LogCapture::contains(const std::string& needle) const {
    return count(needle) > 0;
}

std::size_t LogCapture::count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& l : lines_)
        if (l.message.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace test_support
