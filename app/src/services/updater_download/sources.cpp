// The pure pieces of a download: the package file name, the source list
// with its labels, sizes in MB, the partial file's length and the speed.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "services/updater_download/updater.h"
#include "vl_core/utf8.h"

namespace velmora::services::updater_download {

namespace {

// Derives a download's names, addresses and figures without any network access. package_file_name
// turns the last URL segment into a plain ASCII file name. source_list puts the release's own URL
// first and adds mirror URLs when the path has the expected version folder. SpeedWindow keeps a
// few seconds of timed byte counts and works out the rate from the oldest and the newest.
bool kept_in_name(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::string_view host_part(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    auto rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

std::vector<std::string_view> split_slash(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (true) {
        auto slash = text.find('/');
        pieces.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return pieces;
}

}  // namespace

std::string package_file_name(std::string_view url) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string name;
    for (std::size_t pos = 0; pos < last.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t n = vl_core::utf8::sequence_at(last, pos, cp, bad);
        if (n == 0) {
            name += '_';
            // Moves on by at least one byte, or invalid input could loop forever.
            pos += bad > 0 ? bad : 1;
            continue;
        }
        name += kept_in_name(cp) ? static_cast<char>(cp) : '_';
        pos += n;
    }
    // Outer dots are removed so that the name can't be "." or ".."; a name with nothing else
    // becomes "update.bin".
    auto first = name.find_first_not_of('.');
    if (first == std::string::npos) return "update.bin";
    name = name.substr(first, name.find_last_not_of('.') - first + 1);
    return name.empty() ? "update.bin" : name;
}

std::string source_label(std::string_view url, std::string_view r2_domain) {
    std::string_view host = host_part(url);
    // The empty test is needed because each string ends with an empty one.
    if (!r2_domain.empty() && host.ends_with(r2_domain)) return "R2";
    if (host.find("github") != std::string_view::npos) return "GitHub";
    if (host.find("gitee") != std::string_view::npos) return "Gitee";
    return std::string(host);
}

std::vector<DownloadSource> source_list(const UpdateDescriptor& update,
                                        std::span<const Mirror> mirrors,
                                        std::string_view r2_domain) {
    std::vector<DownloadSource> sources{
        {source_label(update.download_url, r2_domain), update.download_url}};
    auto pieces = split_slash(update.download_url);
    std::string_view version = update.version;
    while (version.starts_with('v')) version.remove_prefix(1);
    std::string version_piece = fmt::format("v{}", version);
    // Mirror URLs can only be built when the path ends in the version folder and a file name.
    // Otherwise the list holds just the original URL.
    if (pieces.size() < 2 || pieces.back().empty() || pieces[pieces.size() - 2] != version_piece)
        return sources;
    for (const auto& mirror : mirrors) {
        // For ".../v3.6.0/a.tar.gz" this gives base_url + "/v3.6.0/a.tar.gz". A result equal to a
        // listed URL is dropped below.
        std::string url = fmt::format("{}/{}/{}", mirror.base_url, version_piece, pieces.back());
        bool known = false;
        for (const auto& s : sources) known = known || s.url == url;
        if (!known) sources.push_back({mirror.label, std::move(url)});
    }
    return sources;
}

std::string format_mb(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::uint64_t part_file_len(const std::filesystem::path& path) {
    // A missing or unreadable file counts as 0 bytes.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

void SpeedWindow::add(Clock::time_point at, std::uint64_t bytes) {
    samples_.emplace_back(at, bytes);
    // Samples older than 3 seconds go, but two always stay so that a rate remains possible after a
    // stall. With one sample a second from 0 to 4, the window becomes 1 to 4.
    while (samples_.size() > 2 && at - samples_.front().first > std::chrono::seconds(3))
        samples_.pop_front();
}

std::uint64_t SpeedWindow::speed() const {
    if (samples_.size() < 2) return 0;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    double elapsed = std::chrono::duration<double>(t1 - t0).count();
    if (elapsed < 0.2) return 0;
    // A byte count that went down gives 0 instead of an unsigned wraparound. From 1,000,000 bytes
    // at 1 s to 7,000,000 at 4 s the rate is 2,000,000 bytes a second.
    double rate = static_cast<double>(b1 > b0 ? b1 - b0 : 0) / elapsed;
    // Converting a double outside the integer's range is undefined, so such a rate is capped
    // first; the negated test catches NaN too.
    if (!(rate < static_cast<double>(std::numeric_limits<std::uint64_t>::max())))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

}  // namespace velmora::services::updater_download
