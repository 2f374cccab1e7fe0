// A stand-in `soffice` for the converter tests: a shell script put first on
// PATH that records its arguments and then does what the test asks (write a
// given file, print, exit with a code, hang). The converter's cached look-up
// is reset around each test, with no install paths to fall back on, so only
// the stand-in can be found.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/converter.h"
#include "test_support.h"

namespace converter_test {

namespace fs = std::filesystem;

// Behaviours: shell text run after the prelude has set $outdir, $src and
// $out (the .docx soffice would write).
inline constexpr const char* kWriteZip = R"(printf 'PK\003\004docx' > "$out")";
inline constexpr const char* kWriteOldDoc = R"(printf '\320\317\021\340\241\261\032\341' > "$out")";
inline constexpr const char* kWriteText = R"(printf 'hello world' > "$out")";

class StandInTest {
  public:
    StandInTest() : bin_(dir_.path() / "bin") {
        fs::create_directories(bin_);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
        velmora::services::converter::reset_converter_status_for_tests(std::vector<fs::path>{});
    }
    ~StandInTest() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        velmora::services::converter::reset_converter_status_for_tests();
    }

    // No soffice anywhere from now on (the stand-in's own tools included).
    void hide_every_soffice() {
        ::setenv("PATH", (dir_.path() / "nothing").c_str(), 1);
        velmora::services::converter::reset_converter_status_for_tests(std::vector<fs::path>{});
    }

    // Writes the stand-in with `behaviour`; `--version` prints `version`.
    fs::path install(const std::string& behaviour,
                     const std::string& version = "LibreOffice 9.9.9.9 stand-in") {
        std::string script = "#!/bin/sh\n";
        script += "printf '%s\\n' \"$@\" > '" + args_file().string() + "'\n";
        script +=
            "for a in \"$@\"; do\n"
            "  if [ \"$a\" = --version ]; then echo '" +
            version +
            "'; exit 0; fi\n"
            "  if [ \"$prev\" = --outdir ]; then outdir=\"$a\"; fi\n"
            "  prev=\"$a\"; src=\"$a\"\n"
            "done\n"
            "name=$(basename \"$src\"); out=\"$outdir/${name%.*}.docx\"\n"
            "mkdir -p \"$outdir\"\n";
        script += behaviour + "\n";
        return write_program(script);
    }

    // Writes `bytes` as the stand-in, executable.
    fs::path write_program(const std::string& bytes) {
        fs::path program = bin_ / "soffice";
        test_support::write_file(program, bytes);
        ::chmod(program.c_str(), 0755);
        return program;
    }

    // The arguments of the stand-in's last run, one per line.
    std::vector<std::string> last_args() const {
        std::vector<std::string> lines;
        std::ifstream in(args_file());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The value that followed `option` in the last run ("" when none).
    std::string last_arg_after(const std::string& option) const {
        auto args = last_args();
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) return args[i + 1];
        return "";
    }

    fs::path args_file() const { return dir_.path() / "args.txt"; }
    const fs::path& bin() const { return bin_; }
    const test_support::TempDir& dir() const { return dir_; }

  private:
    test_support::TempDir dir_;
    fs::path bin_;
    std::string saved_path_;
};

// True once the process is gone or only waits to be reaped.
inline bool process_gone(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace converter_test
