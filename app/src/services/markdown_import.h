// Markdown import: outside .md/.markdown/.txt files become notes. A file's
// front matter gives the title, tags and dates; the images and files it
// links by relative path are copied into the note's own folders and the
// links point at the copies, each replacement recorded so that write-back
// can give the file its own links again; the source path, kind and
// modification time are kept for that write-back. A note is stored with its
// links, tags and source in one transaction after its files are copied, so
// an interrupted import leaves whole notes and, at worst, unreferenced files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/notes.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::markdown_import {

inline constexpr const char* kLogTarget = "velmora_lib::services::markdown_import";

// Bounds on what is read from outside.
inline constexpr std::uint64_t kMaxFileBytes = 32ull * 1024 * 1024;
inline constexpr std::size_t kMaxFrontMatterBytes = 64 * 1024;
inline constexpr int kMaxFrontMatterNesting = 32;
inline constexpr std::size_t kMaxTags = 64;
inline constexpr std::size_t kMaxLinksPerFile = 2000;
inline constexpr std::size_t kMaxScanFiles = 20000;
inline constexpr int kMaxScanDepth = 16;
inline constexpr std::size_t kMaxImportFiles = 50000;

// ---- front matter and title -------------------------------------------------

struct FrontMatter {
    bool present = false;  // a "---" block that parsed as a YAML mapping
    std::optional<std::string> title;
    std::vector<std::string> tags;
    std::optional<std::string> created;  // "YYYY-MM-DD HH:MM:SS"
    std::optional<std::string> updated;
    std::size_t body_offset = 0;  // where the text after the block starts
};

// The front matter at the very start of `text`. A block that is too large,
// too deeply nested or not a YAML mapping reads as none, so the file is
// imported as plain text.
FrontMatter read_front_matter(std::string_view text);

// The front matter title, else the first "# " heading outside code blocks,
// else the file name without its extension.
std::string note_title(const FrontMatter& fm, std::string_view text,
                       const std::filesystem::path& file);

// ---- links --------------------------------------------------------------------

// One local reference of the text: a Markdown link or image target (the text
// between the parentheses, title included) or the value of an <img> src.
struct LinkRef {
    std::size_t start = 0;  // byte range of the replaced text
    std::size_t end = 0;
    std::string target;  // the path as written (no angle brackets, no title)
    std::string rest;    // what follows the path inside the parentheses (a title)
    bool image = false;
    bool attribute = false;  // an src="..." value
};

// The references of `text` that may name a local file: no URL scheme, no
// fragment-only link, no wiki link; code blocks and code spans are passed
// over. At most kMaxLinksPerFile.
std::vector<LinkRef> find_local_links(std::string_view text);

// The file a link target names, when it is a regular file inside `root`
// (links resolved): relative to `file_dir`, percent forms decoded, a "?" or
// "#" suffix dropped when the path with it does not exist. None for anything
// that leaves `root`.
std::optional<std::filesystem::path> resolve_link_target(std::string_view target,
                                                         const std::filesystem::path& file_dir,
                                                         const std::filesystem::path& root);

// ---- scanning ----------------------------------------------------------------

struct ScanEntry {
    std::string path;           // absolute
    std::string relative_path;  // below the scanned folder, "/"-separated
    std::uint64_t size = 0;
};

struct ScanResult {
    std::string root;
    std::vector<ScanEntry> files;  // by relative path
    bool truncated = false;        // the file count bound was reached
};

nlohmann::ordered_json to_json(const ScanResult& scan);

// The .md, .markdown and .txt files below `folder`: hidden entries and
// symbolic links are passed over, at most kMaxScanFiles files and
// kMaxScanDepth levels.
Result<ScanResult> scan_folder(const std::filesystem::path& folder);

bool is_importable_file(const std::filesystem::path& path);

// ---- import -----------------------------------------------------------------

// What happens to a file whose source path a live note already has.
enum class Policy { Skip, Overwrite, Duplicate };

// "skip" (also for none), "overwrite", "duplicate"; InvalidInput otherwise.
Result<Policy> parse_policy(std::optional<std::string_view> text);

struct ImportOptions {
    std::optional<std::int64_t> folder_id;
    std::optional<std::filesystem::path> root;  // recreate the folders below it
    bool preserve_root = false;                 // the root itself as the top folder
    Policy policy = Policy::Skip;
    bool daily_mode = false;
};

struct Failure {
    std::string path;
    std::string reason;
};

struct ImportSummary {
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::int64_t skipped = 0;
    std::vector<Failure> failed;
    std::vector<std::int64_t> note_ids;  // created or updated, in file order
};

nlohmann::ordered_json to_json(const ImportSummary& summary);

// Called after each file with (files done, total, the file).
using Progress = std::function<void(std::size_t, std::size_t, const std::string&)>;

// Imports the files in order; one file's failure is recorded and the rest go on.
Result<ImportSummary> import_files(state::AppState& st, const std::vector<std::string>& paths,
                                   const ImportOptions& options, const Progress& progress = {});

// The live note whose source is the file (its canonical path), else the file
// imported as a new note into no folder, a scratch note when asked.
Result<database::notes::Note> open_file(state::AppState& st, const std::filesystem::path& path,
                                        bool as_scratch);

}  // namespace velmora::services::markdown_import
