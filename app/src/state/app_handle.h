// The application handle: what command bodies and services reach of the
// running program through the shell (its version, the platform folders).
// The window shell implements it; tests use a handle on temporary folders.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace velmora::state {

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // The program's version as configured ("3.5.3").
    virtual std::string app_version() const = 0;

    // The application's platform data folder (the data home joined with the
    // application identifier). Failures carry the platform's error text.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> desktop_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> download_dir() const = 0;
};

}  // namespace velmora::state
