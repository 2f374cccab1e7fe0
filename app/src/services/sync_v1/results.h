// The result records of one sync run. The pull and the steps it calls fill
// a SyncPullResult, the push a SyncPushResult; a problem a run can step over
// is one user-readable line in `errors`, and the run goes on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::sync_v1 {

struct SyncPullResult {
    std::uint64_t downloaded = 0;
    std::uint64_t deleted_local = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t attachments_downloaded = 0;
    std::uint64_t encrypted_skipped = 0;
    std::uint64_t deletions_held = 0;
    std::uint64_t local_notes = 0;
    std::vector<std::string> errors;
};

struct SyncPushResult {
    std::uint64_t uploaded = 0;
    std::uint64_t deleted_remote = 0;
    std::uint64_t skipped = 0;
    std::uint64_t attachments_uploaded = 0;
    std::uint64_t attachments_skipped = 0;
    std::vector<std::string> errors;
    // The manifest step's error when the push ended with one (an aborted
    // batch included): the run returns its record, and the frame and the
    // scheduler still treat it as a failed push. Not part of the record the
    // UI gets.
    std::optional<std::string> manifest_error;
};

// The most characters of a title or a name from a store that a line shows.
inline constexpr std::size_t kShownTitleChars = 200;

// What an errors line (or a progress message, or a log line) shows of a
// text from outside, such as a remote note's title: its first `max_chars`
// characters, cut between two characters and followed by "…" when the text
// goes on, with control characters and broken sequences as "?". A title of
// any size costs `max_chars` steps and can neither flood the run's result
// nor break its line.
std::string shown_text(std::string_view text, std::size_t max_chars = kShownTitleChars);

// camelCase keys in the records' order; `errors` is always an array.
nlohmann::ordered_json to_json(const SyncPullResult& result);
nlohmann::ordered_json to_json(const SyncPushResult& result);

}  // namespace velmora::services::sync_v1
