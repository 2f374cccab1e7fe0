// The record of the temporary uploads this device may have left on one
// backend's store (see TemporaryUploads in backend.h): a file in the data
// folder, "sync_uploads/backend_{id}", one line "{tag} {hash}" for each
// upload, appended before the upload starts. A process killed at any point
// thus leaves every temporary name it may have made on the store named
// here, and the next push removes those and rewrites the record with what
// is still left. Only this device writes its record, so a name it holds is
// never another device's upload in progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error.h"
#include "services/sync_v1/backend.h"

namespace velmora::services::sync_v1 {

class UploadLedger {
  public:
    UploadLedger(const std::filesystem::path& data_dir, std::int64_t backend_id);

    const std::filesystem::path& path() const { return path_; }

    // The uploads the record names, each once, in the order recorded; lines
    // of another form are passed over, and a record that is missing,
    // unreadable or larger than kMaxBytes names none.
    std::vector<LeftUpload> read() const;
    // Adds one upload at the end. The line is in the file once this returns
    // (a killed process keeps it); it reaches the disk with the system's
    // own write-back.
    Result<void> append(const LeftUpload& upload) const;
    // Replaces the record with `left` in one step, or removes it when
    // `left` is empty.
    Result<void> replace(std::span<const LeftUpload> left) const;

    // Far more than a push of every attachment of a large library records.
    static constexpr std::uintmax_t kMaxBytes = std::uintmax_t{64} << 20;

  private:
    std::filesystem::path path_;
};

}  // namespace velmora::services::sync_v1
