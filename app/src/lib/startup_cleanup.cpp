/*
 * Hands both set-up steps to services::sync: the recovery's result is dropped, so the start goes
 * on whatever it was, while the clean-up's count is returned and logged when above zero.
 */
#include "lib/startup_cleanup.h"

#include "services/sync_cleanup.h"
#include "services/sync_import.h"
#include "vl_core/log.h"

namespace velmora::lib {

void recover_snapshot_import(const std::filesystem::path& data_dir) {
    (void)services::sync::recover_interrupted_import(data_dir);
}

std::size_t cleanup_sync_temp_files(const std::filesystem::path& data_dir) {
    std::size_t removed = services::sync::cleanup_orphan_temp_files(data_dir);
    if (removed > 0)
        vl_core::log::info("velmora_lib", "[startup] 清理 {} 个同步临时孤儿文件", removed);
    return removed;
}

}  // namespace velmora::lib
