// Build-time packer for the program's constant data.
//
//   asset_pack table --source DIR --name NAME --accessor FUNC --quality Q --out-dir DIR
//     Compresses every file under DIR (one Brotli stream per file, folders walked in
//     sorted order so the output is the same on every build) into NAME.bin, writes
//     NAME.S which pulls that blob into the object file with .incbin, and NAME.cpp with
//     the sorted index of records, the script hashes of the content-security policy and
//     the accessor `const AssetTable& FUNC()`.
//
//   asset_pack embed --out FILE.cpp --namespace NS [--check-json] FUNC=PATH...
//     Writes FILE.cpp defining `std::string_view NS::FUNC()` for each file, holding
//     its bytes as a string literal (for the small configuration files).
//
// A C array initialiser for many megabytes compiles very slowly, hence .incbin for the
// UI; the configuration files are a few kilobytes and stay plain literals.
#include <brotli/encode.h>
#include <gumbo.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "asset_pack: error: " << message << "\n";
    std::exit(1);
}

void warn(const std::string& message) {
    std::cerr << "asset_pack: warning: " << message << "\n";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) die("cannot read " + path.string());
    return buffer.str();
}

// Writes only when the content differs, so an unchanged UI does not recompile.
void write_file(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (buffer.str() == content) return;
    }
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) die("cannot write " + tmp.string());
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, path, ec);
    if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
}

// A C++ string literal for arbitrary bytes; octal escapes never swallow the next
// character the way hex escapes do.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    out += '"';
    return out;
}

std::string sha256_source(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
        die("SHA-256 failed");
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
           "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int brotli_mode_for(std::string_view path) {
    for (auto ext : {".woff2", ".woff", ".ttf", ".otf"})
        if (ends_with(path, ext)) return BROTLI_MODE_FONT;
    for (auto ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"})
        if (ends_with(path, ext)) return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

std::string brotli_compress(const std::string& input, int quality, int mode) {
    std::size_t capacity = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(input.size()), 64);
    std::string out(capacity, '\0');
    std::size_t out_size = capacity;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, static_cast<BrotliEncoderMode>(mode),
                               input.size(), reinterpret_cast<const uint8_t*>(input.data()),
                               &out_size, reinterpret_cast<uint8_t*>(out.data())))
        die("Brotli compression failed");
    out.resize(out_size);
    return out;
}

struct InlineHash {
    bool is_style;
    std::string source;
};

void collect_inline(const GumboNode* node, std::vector<InlineHash>& out) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& el = node->v.element;
    bool is_script = el.tag == GUMBO_TAG_SCRIPT;
    bool is_style = el.tag == GUMBO_TAG_STYLE;
    if ((is_script && !gumbo_get_attribute(&el.attributes, "src")) || is_style) {
        std::string text;
        for (unsigned i = 0; i < el.children.length; ++i) {
            auto* child = static_cast<const GumboNode*>(el.children.data[i]);
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
                child->type == GUMBO_NODE_CDATA)
                text += child->v.text.text;
        }
        out.push_back({is_style, sha256_source(text)});
        return;
    }
    for (unsigned i = 0; i < el.children.length; ++i)
        collect_inline(static_cast<const GumboNode*>(el.children.data[i]), out);
}

// The hashes of a page's inline <script> (without src) and <style> contents, in
// document order.
std::vector<InlineHash> inline_hashes(const std::string& html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    std::vector<InlineHash> hashes;
    collect_inline(output->root, hashes);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return hashes;
}

std::string identifier(std::string_view name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(0, "_");
    return out;
}

std::map<std::string, std::string> parse_options(int argc, char** argv, int first,
                                                 std::vector<std::string>& positional) {
    std::map<std::string, std::string> options;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--check-json") {
            options[arg] = "1";
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) die("missing value for " + arg);
            options[arg] = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    return options;
}

std::string required(const std::map<std::string, std::string>& options, const std::string& key) {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty()) die("missing " + key);
    return it->second;
}

struct SourceFile {
    std::string table_path;  // "/assets/app.js"
    fs::path disk_path;
};

std::vector<SourceFile> walk(const fs::path& root) {
    std::vector<SourceFile> files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        warn("UI folder " + root.string() + " does not exist; the asset table is empty");
        return files;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), root).generic_string();
        files.push_back({"/" + rel, it->path()});
    }
    if (ec) die("cannot walk " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.table_path < b.table_path; });
    return files;
}

int run_table(const std::map<std::string, std::string>& options) {
    fs::path source = required(options, "--source");
    std::string name = required(options, "--name");
    std::string accessor = required(options, "--accessor");
    fs::path out_dir = required(options, "--out-dir");
    int quality = std::stoi(required(options, "--quality"));
    if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY) die("bad --quality");

    std::vector<SourceFile> files = walk(source);
    if (files.empty())
        warn("UI folder " + source.string() + " holds no files; every page request will fail");
    else if (std::none_of(files.begin(), files.end(),
                          [](const SourceFile& f) { return f.table_path == "/index.html"; }))
        warn(source.string() + " has no index.html; the windows and every fallback need it");

    struct Packed {
        std::string compressed;
        std::optional<std::string> script_hash;
        std::optional<std::vector<InlineHash>> page_hashes;
    };
    std::vector<Packed> packed(files.size());

    // Quality 11 on a real UI takes seconds per file; the files are independent.
    std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::future<void>> jobs;
    std::atomic<std::size_t> next{0};
    for (std::size_t w = 0; w < std::min(workers, files.size()); ++w) {
        jobs.push_back(std::async(std::launch::async, [&] {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                std::string content = read_file(files[i].disk_path);
                const std::string& path = files[i].table_path;
                packed[i].compressed = brotli_compress(content, quality, brotli_mode_for(path));
                if (ends_with(path, ".js")) packed[i].script_hash = sha256_source(content);
                if (ends_with(path, ".html")) packed[i].page_hashes = inline_hashes(content);
            }
        }));
    }
    for (auto& job : jobs) job.get();

    std::string blob;
    std::ostringstream cpp;
    std::string sym = identifier(name) + "_blob";
    cpp << "// Generated by asset_pack from " << source.generic_string() << "; do not edit.\n"
        << "#include <array>\n\n#include \"shell/packed_assets.h\"\n\n"
        << "extern \"C\" const char " << sym << "[];\n\n"
        << "namespace velmora::shell {\nnamespace {\n\n";

    cpp << "constexpr std::array<PackedAsset, " << files.size() << "> kRecords{{\n";
    std::uint64_t uncompressed_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        cpp << "    {" << cpp_literal(files[i].table_path) << ", " << blob.size() << "u, "
            << packed[i].compressed.size() << "u},\n";
        blob += packed[i].compressed;
        uncompressed_total += fs::file_size(files[i].disk_path);
    }
    cpp << "}};\n\n";

    std::vector<std::string> scripts;
    for (auto& p : packed)
        if (p.script_hash) scripts.push_back(*p.script_hash);
    cpp << "constexpr std::array<PackedHash, " << scripts.size() << "> kAllPages{{\n";
    for (auto& s : scripts) cpp << "    {AssetHash::Kind::Script, " << cpp_literal(s) << "},\n";
    cpp << "}};\n\n";

    std::vector<std::pair<std::string, std::string>> pages;  // path, array name
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!packed[i].page_hashes) continue;
        const auto& hashes = *packed[i].page_hashes;
        std::string array = "kPage" + std::to_string(pages.size());
        cpp << "// " << files[i].table_path << "\n"
            << "constexpr std::array<PackedHash, " << hashes.size() << "> " << array << "{{\n";
        for (auto& h : hashes) {
            cpp << "    {AssetHash::Kind::" << (h.is_style ? "Style" : "Script") << ", "
                << cpp_literal(h.source) << "},\n";
            if (h.is_style)
                warn(files[i].table_path +
                     " has an inline <style>: its hash in style-src makes the browser ignore "
                     "'unsafe-inline' on that page");
        }
        cpp << "}};\n\n";
        pages.emplace_back(files[i].table_path, array);
    }
    cpp << "constexpr std::array<PackedPage, " << pages.size() << "> kPages{{\n";
    for (auto& [path, array] : pages)
        cpp << "    {" << cpp_literal(path) << ", " << array << "},\n";
    cpp << "}};\n\n}  // namespace\n\n";

    cpp << "const AssetTable& " << accessor << "() {\n"
        << "    static const PackedAssetTable table(std::string_view(" << sym << ", " << blob.size()
        << "u), kRecords, kAllPages, kPages);\n"
        << "    return table;\n}\n\n}  // namespace velmora::shell\n";

    fs::create_directories(out_dir);
    fs::path bin = fs::absolute(out_dir / (name + ".bin"));
    write_file(bin, blob);

    // The blob's digest in the assembly source makes the object rebuild whenever the
    // blob changes, since build tools do not track .incbin inputs.
    std::string bin_text = bin.generic_string();
    if (bin_text.find_first_of("\"\\\n") != std::string::npos)
        die("output path has characters the assembler cannot quote: " + bin_text);
    std::ostringstream as;
    as << "/* Generated by asset_pack; do not edit. Blob " << sha256_source(blob) << " */\n"
       << "    .section .rodata." << sym << ",\"a\"\n"
       << "    .balign 16\n"
       << "    .globl " << sym << "\n"
       << "    .hidden " << sym << "\n"
       << "    .type " << sym << ", @object\n"
       << sym << ":\n"
       << "    .incbin \"" << bin_text << "\"\n"
       << "    .byte 0\n"
       << "    .size " << sym << ", . - " << sym << "\n"
       << "    .section .note.GNU-stack,\"\",@progbits\n";
    write_file(out_dir / (name + ".S"), as.str());
    write_file(out_dir / (name + ".cpp"), cpp.str());

    std::cerr << "asset_pack: " << name << ": " << files.size() << " files, " << scripts.size()
              << " scripts, " << uncompressed_total << " bytes -> " << blob.size()
              << " bytes (quality " << quality << ")\n";
    return 0;
}

int run_embed(const std::map<std::string, std::string>& options,
              const std::vector<std::string>& items) {
    fs::path out = required(options, "--out");
    std::string ns = required(options, "--namespace");
    bool check_json = options.count("--check-json") > 0;
    if (items.empty()) die("nothing to embed");

    std::ostringstream cpp;
    cpp << "// Generated by asset_pack; do not edit.\n#include <string_view>\n\nnamespace " << ns
        << " {\n";
    for (const std::string& item : items) {
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) die("expected FUNC=PATH, got " + item);
        std::string func = identifier(item.substr(0, eq));
        fs::path path = item.substr(eq + 1);
        std::string content = read_file(path);
        if (check_json) {
            try {
                nlohmann::json parsed = nlohmann::json::parse(content);
                (void)parsed;
            } catch (const std::exception& e) {
                die(path.string() + " is not valid JSON: " + e.what());
            }
        }
        cpp << "\n// " << path.filename().string() << "\nstd::string_view " << func
            << "() {\n    static constexpr char text[] =";
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            end = end == std::string::npos ? content.size() : end + 1;
            cpp << "\n        "
                << cpp_literal(std::string_view(content).substr(start, end - start));
            start = end;
        }
        if (content.empty()) cpp << " \"\"";
        cpp << ";\n    return {text, sizeof text - 1};\n}\n";
    }
    cpp << "\n}  // namespace " << ns << "\n";
    fs::create_directories(out.parent_path());
    write_file(out, cpp.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: asset_pack table|embed [options]");
    std::string mode = argv[1];
    std::vector<std::string> positional;
    auto options = parse_options(argc, argv, 2, positional);
    if (mode == "table") {
        if (!positional.empty()) die("unexpected argument " + positional.front());
        return run_table(options);
    }
    if (mode == "embed") return run_embed(options, positional);
    die("unknown mode " + mode);
}
