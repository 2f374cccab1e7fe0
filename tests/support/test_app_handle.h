// An application handle on temporary folders, for tests of commands and
// services that reach the platform folders through the shell.
#pragma once

#include <filesystem>
#include <string>

#include "state/app_handle.h"
#include "test_support.h"

namespace test_support {

class TestAppHandle : public velmora::state::AppHandle {
  public:
    TestAppHandle() {
        for (const auto& dir :
             {app_data(), app_data() / "logs", home() / "Desktop", home() / "Downloads"}) {
            std::filesystem::create_directories(dir);
        }
    }

    std::string app_version() const override { return version; }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return app_data();
    }
    std::expected<std::filesystem::path, std::string> app_log_dir() const override {
        return app_data() / "logs";
    }
    std::expected<std::filesystem::path, std::string> desktop_dir() const override {
        return home() / "Desktop";
    }
    std::expected<std::filesystem::path, std::string> download_dir() const override {
        return home() / "Downloads";
    }

    // The folder every other folder of the handle lies in.
    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path app_data() const { return root() / "app-data"; }

    std::string version = "3.5.3";

  private:
    TempDir root_;
};

}  // namespace test_support
