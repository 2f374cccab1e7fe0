// What the Word export tests share: real PNG files of a chosen size, the
// .docx read back by python-docx (through docx_dump.py beside this file)
// and by pandoc, and LibreOffice run on it with a profile of its own.
#pragma once

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/child_process.h"

namespace word_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A PNG of `width` × `height` grey pixels.
inline std::string png(int width, int height) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0x80);
    std::string out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
        },
        &out, width, height, 3, pixels.data(), width * 3);
    return out;
}

struct Ran {
    int code = -1;
    std::string output;  // standard output and error, lines joined by "\n"
};

// Runs a program to its end (at most two minutes) with what it printed.
inline Ran run(const fs::path& program, const std::vector<std::string>& args,
               const fs::path& working_dir = fs::temp_directory_path()) {
    Ran ran;
    auto child = velmora::util::ChildProcess::start(
        program, args, working_dir, velmora::util::ChildProcess::ErrorOutput::WithOutput);
    if (!child) {
        ran.output = child.error();
        return ran;
    }
    child->close_input();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::string line;
         child->read_line(line, 64 << 20, deadline) == velmora::util::ChildProcess::IoStatus::Ok;) {
        ran.output += line;
        ran.output += '\n';
    }
    ran.code = child->finish(std::chrono::minutes(2));
    return ran;
}

// The body of the .docx as python-docx reads it: {"blocks": [...]}, each
// paragraph {"type": "p", "style", "indent", "runs": [...]} and each table
// {"type": "table", "rows": [[cell text]]}.
inline Json docx_blocks(const fs::path& docx) {
    const fs::path script = fs::path(__FILE__).parent_path() / "docx_dump.py";
    Ran ran = run("/usr/bin/python3", {script.string(), docx.string()});
    EXPECT_EQ(ran.code, 0) << ran.output;
    Json out = Json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << ran.output;
    return out.is_discarded() ? Json{{"blocks", Json::array()}} : out;
}

// The texts of a paragraph's runs, in order.
inline std::vector<std::string> run_texts(const Json& paragraph) {
    std::vector<std::string> out;
    for (const auto& r : paragraph["runs"]) out.push_back(r["text"]);
    return out;
}

// The paragraph texts of the body (tables left out).
inline std::vector<std::string> paragraph_texts(const Json& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks["blocks"]) {
        if (b["type"] != "p") continue;
        std::string text;
        for (const auto& r : b["runs"]) text += r["text"].get<std::string>();
        out.push_back(text);
    }
    return out;
}

// pandoc's reading of the .docx as its JSON document.
inline Json pandoc_ast(const fs::path& docx) {
    Ran ran = run("/usr/bin/pandoc", {"-f", "docx", "-t", "json", docx.string()});
    EXPECT_EQ(ran.code, 0) << ran.output;
    Json out = Json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << ran.output;
    return out.is_discarded() ? Json::object() : out;
}

// The block kinds ("Header", "BulletList", "Table", ...) pandoc finds at the
// top of the document.
inline std::vector<std::string> pandoc_block_kinds(const Json& ast) {
    std::vector<std::string> out;
    if (ast.contains("blocks"))
        for (const auto& b : ast["blocks"]) out.push_back(b["t"]);
    return out;
}

}  // namespace word_test
