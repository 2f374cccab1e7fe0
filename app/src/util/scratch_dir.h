// A temporary folder of our own: created fresh (mode 0700) under the
// system's temporary folder and removed, with whatever is in it, when the
// object goes. For work files that must not outlive one operation: page
// images handed to OCR, a converter's profile and output.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace velmora::util {

class ScratchDir {
  public:
    // A new folder named `prefix` plus six random characters; Io when the
    // system refuses it.
    static Result<ScratchDir> create(std::string_view prefix);

    ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace velmora::util
