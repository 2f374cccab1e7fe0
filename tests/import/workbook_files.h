// Workbooks made at test time by the programs that write them: openpyxl
// (through the system Python, which has it) for xlsx and xlsm, and
// LibreOffice for xls and ods converted from those, with a profile folder
// of its own so no other soffice gets in the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace workbook_test {

inline std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a Python script of openpyxl code; `out` is bound to the path to write.
inline bool run_openpyxl(const std::filesystem::path& dir, const std::string& body,
                         const std::filesystem::path& out) {
    const auto script = dir / "make_workbook.py";
    test_support::write_file(script, "import sys, datetime, openpyxl\nout = sys.argv[1]\n" + body);
    const std::string command =
        "/usr/bin/python3 " + quoted(script) + " " + quoted(out) + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

// Converts `source` with LibreOffice to `format` ("xls", "ods", ...) into
// `out_dir`; the converted file's path, empty when soffice failed.
inline std::filesystem::path convert_with_soffice(const std::filesystem::path& source,
                                                  const std::string& format,
                                                  const std::filesystem::path& out_dir,
                                                  const std::filesystem::path& profile) {
    const std::string command = "soffice -env:UserInstallation=file://" + profile.string() +
                                " --headless --convert-to " + format + " --outdir " +
                                quoted(out_dir) + " " + quoted(source) + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    auto converted = out_dir / (source.stem().string() + "." + format.substr(0, format.find(':')));
    return std::filesystem::exists(converted) ? converted : std::filesystem::path();
}

}  // namespace workbook_test
