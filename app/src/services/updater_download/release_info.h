// The release channel behind the shell's update facility: an update
// information document of our own, asked for at each configured endpoint in
// turn, and semantic versions to tell whether its release is newer than the
// running program. The document:
//
//   {"version": "3.6.0", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…/v3.6.0/Velmora_3.6.0.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/updater_download/updater.h"

namespace velmora::services::updater_download {

inline constexpr const char* kPlatform = "linux-x86_64";
// The largest document read from an endpoint.
inline constexpr std::size_t kMaxReleaseInfoBytes = 1 << 20;

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build" parts; a
// leading "v" is allowed. Ordered by the precedence rules of semantic
// versioning (the build part is ignored).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;

    static std::optional<SemVer> parse(std::string_view text);
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// A document read against the running version: none when its release is
// not newer; the failure names the first thing wrong with it.
std::expected<std::optional<UpdateDescriptor>, std::string> read_release_info(
    std::string_view document, std::string_view current_version,
    std::string_view platform = kPlatform);

// Installs a release from its verified package file.
using Installer = std::function<std::expected<void, std::string>(
    const UpdateDescriptor& update, const std::filesystem::path& package)>;

// The facility over HTTP: each endpoint in order until one answers with a
// document it can read; the failure lists why each one was passed over.
class ReleaseFacility : public UpdateFacility {
  public:
    ReleaseFacility(std::vector<std::string> endpoints, std::string current_version,
                    Installer installer);

    std::expected<std::unique_ptr<UpdateChecker>, std::string> build(
        std::chrono::milliseconds request_timeout) override;
    std::expected<void, std::string> install(const UpdateDescriptor& update,
                                             const std::filesystem::path& package) override;

  private:
    std::vector<std::string> endpoints_;
    std::string current_version_;
    Installer installer_;
};

}  // namespace velmora::services::updater_download
