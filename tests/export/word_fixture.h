// What the Word export tests share: real PNG files of a chosen size, the
// .docx read back by python-docx (through docx_dump.py beside this file)
// and by pandoc.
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

// Prints the body of a .docx as JSON, as python-docx reads it: every
// paragraph with its style id, left indentation (twips) and runs (text,
// bold, italic, strike, size in half-points, colour, underline, the ASCII
// and East Asian fonts, line breaks and picture extents in EMU), and every
// table as rows of cell texts.
inline constexpr const char* kDocxDump = R"py(
import json
import sys

import docx
from docx.oxml.ns import qn
from docx.table import Table
from docx.text.paragraph import Paragraph

W_LEFT = (qn("w:left"), qn("w:start"))


def attr(element, name):
    return None if element is None else element.get(qn(name))


def run_record(run):
    r = run._r
    rpr = r.rPr
    fonts = None if rpr is None else rpr.find(qn("w:rFonts"))
    extents = [
        [int(e.get("cx")), int(e.get("cy"))]
        for e in r.iter("{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}extent")
    ]
    size = run.font.size
    return {
        "text": run.text,
        "bold": bool(run.bold),
        "italic": bool(run.italic),
        "strike": bool(run.font.strike),
        "size": None if size is None else round(size.pt * 2),
        "color": None if run.font.color is None or run.font.color.rgb is None else str(run.font.color.rgb).lower(),
        "underline": attr(None if rpr is None else rpr.find(qn("w:u")), "w:val"),
        "ascii": attr(fonts, "w:ascii"),
        "eastAsia": attr(fonts, "w:eastAsia"),
        "breaks": len(r.findall(qn("w:br"))),
        "pictures": extents,
    }


def paragraph_record(p):
    ppr = p._p.pPr
    style = None if ppr is None else attr(ppr.find(qn("w:pStyle")), "w:val")
    indent = None
    ind = None if ppr is None else ppr.find(qn("w:ind"))
    if ind is not None:
        for name in W_LEFT:
            if ind.get(name) is not None:
                indent = int(ind.get(name))
    return {"type": "p", "style": style, "indent": indent, "runs": [run_record(r) for r in p.runs]}


def main():
    document = docx.Document(sys.argv[1])
    blocks = []
    for child in document.element.body.iterchildren():
        if child.tag == qn("w:p"):
            blocks.append(paragraph_record(Paragraph(child, document)))
        elif child.tag == qn("w:tbl"):
            table = Table(child, document)
            blocks.append({"type": "table", "rows": [[c.text for c in row.cells] for row in table.rows]})
    json.dump({"blocks": blocks}, sys.stdout, ensure_ascii=False)


main()
)py";

// The body of the .docx as python-docx reads it: {"blocks": [...]}, each
// paragraph {"type": "p", "style", "indent", "runs": [...]} and each table
// {"type": "table", "rows": [[cell text]]}.
inline Json docx_blocks(const fs::path& docx) {
    Ran ran = run("/usr/bin/python3", {"-c", kDocxDump, docx.string()});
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
