// PDF files for the text tests: small ones written here byte by byte (pages
// of Latin text in a standard font, or a page holding only an image), and
// real ones that LibreOffice makes from a text file, Chinese included.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace text_pdf {

namespace fs = std::filesystem;

// A PDF with one page per entry: the text in Helvetica, one line per "\n",
// or, for an entry of "<image>", a page that only draws a small picture.
inline std::string minimal_pdf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;
    const std::size_t page_count = pages.size();
    // 1: catalog, 2: pages, 3: font, 4: image, then page and content pairs.
    std::string kids;
    for (std::size_t i = 0; i < page_count; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) +
                      " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::string pixels = "\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF";
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Length " +
        std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
    for (std::size_t i = 0; i < page_count; ++i) {
        std::string content;
        if (pages[i] == "<image>") {
            content = "q 200 0 0 200 50 50 cm /Im1 Do Q";
        } else {
            content = "BT /F1 12 Tf 14 TL 50 700 Td";
            std::size_t start = 0;
            while (true) {
                std::size_t nl = pages[i].find('\n', start);
                content += " (" + pages[i].substr(start, nl - start) + ") Tj T*";
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            content += " ET";
        }
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
            "<< /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R >> >> /Contents " +
            std::to_string(6 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// LibreOffice's PDF of a text file, written into `folder` as <stem>.pdf; with
// a password the file is encrypted for opening. Uses a profile folder of its
// own so that no other LibreOffice run is disturbed.
inline fs::path office_pdf(const fs::path& folder, const std::string& stem, const std::string& text,
                           const std::string& password = "") {
    fs::path source = folder / (stem + ".txt");
    test_support::write_file(source, text);
    std::string filter = "pdf";
    if (!password.empty())
        filter =
            "'pdf:writer_pdf_Export:{\"EncryptFile\":{\"type\":\"boolean\",\"value\":"
            "\"true\"},\"DocumentOpenPassword\":{\"type\":\"string\",\"value\":\"" +
            password + "\"}}'";
    const std::string command = "soffice -env:UserInstallation=file://" +
                                (folder / "office-profile").string() + " --headless --convert-to " +
                                filter + " --outdir '" + folder.string() + "' '" + source.string() +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::path pdf = folder / (stem + ".pdf");
    EXPECT_TRUE(fs::exists(pdf)) << command;
    return pdf;
}

}  // namespace text_pdf
