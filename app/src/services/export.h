// The pieces every export of notes to files shares: the file-system name
// rule, the search for a free name in a folder, the scanner that finds the
// local-file references of a note's text (Markdown link targets and quoted
// src/href attribute values, by byte offset), and the two rewriters that
// serve those references either as copies beside the exported text or as
// data URLs inside it. A reference is served only when its file, with every
// symbolic link resolved, lies inside the canonical data directory: no
// export ever copies or inlines a file from elsewhere. None of these
// functions fails; a reference that cannot be served stays as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"

// `export` is a reserved word; the module is services::export_.
namespace velmora::services::export_ {

inline constexpr const char* kLogTarget = "velmora_lib::services::export";

// A title or folder name as a file or folder name: each of / \ : * ? " < > |
// becomes "_", Unicode white space is trimmed from both ends, and an empty
// result becomes "未命名". Dots and control characters stay; no length limit.
std::string sanitize_name(std::string_view name);

// `name` when nothing (a dangling symbolic link included) has that name under
// `parent`, else the first free "{name}_{i}" for i = 1 ... 9999; the name
// itself when all are taken (the caller then reuses the existing entry).
std::string unique_child_name(const std::filesystem::path& parent, std::string_view name);

// The same search for a file name made of a stem and an ending (".md"):
// "{stem}{ending}", then "{stem}_{i}{ending}"; the plain name when all 9999
// are taken.
std::string unique_child_file_name(const std::filesystem::path& parent, std::string_view stem,
                                   std::string_view ending);

// One reference found in a text: the target's bytes [start, end). Both ends
// sit next to ASCII delimiters, so a target is whole UTF-8 text.
struct AssetRef {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string target;
};

// Markdown link and image targets (the text between "](" and the next ")" on
// the same line, titles and angle brackets included), then the quoted values
// of src and href attributes; sorted by start, overlaps dropped (the earlier
// reference wins). Linear in the text's length.
std::vector<AssetRef> find_asset_refs(std::string_view text);

// The values of `name`="..." or `name`='...' (case-sensitive, at the text's
// start or after a blank or "<", blanks allowed around "="). Unquoted values
// and values broken by a line feed are not found; entities are not decoded.
std::vector<AssetRef> find_attr_values(std::string_view text, std::string_view name);

// The data directory as every containment test of an export compares with:
// canonical, or as stored when it cannot be resolved.
std::filesystem::path export_data_dir(const std::filesystem::path& data_dir);

// Text rewritten by one of the rewriters, with the number of distinct files
// it copied or inlined.
struct Rewritten {
    std::string text;
    std::size_t files = 0;
};

// The name the copy of `file` gets among the names `used` so far in one
// run: its last component ("asset" when it has none) when new, else the
// first "{stem}_{i}{ext}" not used yet (split at the last "."; README gives
// README_1), the plain name when all 9999 are. The name is added to `used`.
std::string claim_copy_name(std::unordered_set<std::string>& used,
                            const std::filesystem::path& file);

// Copies each distinct served file into note_dir/assets_dir_name (created
// only when a first file is served) and points its references at
// "{assets_dir_name}/{file name}". File names are made distinct within the
// call: image.png, image_1.png, image_2.png; a file already in the folder
// under a chosen name is replaced.
Rewritten copy_assets_and_rewrite(std::string_view text, const std::filesystem::path& note_dir,
                                  std::string_view assets_dir_name,
                                  const std::filesystem::path& data_dir);

// Replaces each served reference by "data:{mime};base64,{bytes}", the MIME
// type by the file's extension (image types; application/octet-stream for
// everything else).
Rewritten inline_assets_as_data_urls(std::string_view text, const std::filesystem::path& data_dir);

// Writes an exported document to `target`, a file the user chose, as the
// user's file (util::replace_user_file): an existing one is written over in
// place and keeps its owner, mode and links; a new one gets 0644 less the
// umask. Io "<target>: <the system's error text>" on failure.
Result<void> write_export_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmora::services::export_
