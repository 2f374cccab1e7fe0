#include "services/sync_package_writer.h"

namespace velmora::services::sync {

Result<SyncStats> write_snapshot_zip(const std::filesystem::path&, const std::filesystem::path&,
                                     database::DbHandle&, const SyncScope&, std::string_view) {
    return std::unexpected(AppError::custom("unfinished"));
}

Result<SyncResult> push_snapshot(const std::filesystem::path&, database::DbHandle&,
                                 const SyncScope&, std::string_view, const PushTarget&,
                                 const std::optional<std::string>&) {
    return std::unexpected(AppError::custom("unfinished"));
}

Result<SyncResult> export_snapshot(const std::filesystem::path&, database::DbHandle&,
                                   const SyncScope&, std::string_view,
                                   const std::filesystem::path&,
                                   const std::optional<std::string>&) {
    return std::unexpected(AppError::custom("unfinished"));
}

}  // namespace velmora::services::sync
