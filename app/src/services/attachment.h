// Where note attachments live: the attachments folder of the asset tree.
#pragma once

#include <filesystem>

#include "error.h"

namespace velmora::services::attachment {

// Creates <data_dir>/vl_assets/attachments with its parents and returns it.
Result<std::filesystem::path> ensure_attachments_dir(const std::filesystem::path& data_dir);

}  // namespace velmora::services::attachment
