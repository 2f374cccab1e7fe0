// The passwords the snapshot backup keeps for the user: one backup password
// and one WebDAV password per user name, each sealed with the machine-bound
// key (crypto::encrypt_secret, no prefix) in app_config.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/sync_package.h"

namespace velmora::services::sync {

inline constexpr std::string_view kBackupPasswordKey = "sync.backup_pw_enc";
inline constexpr std::string_view kNoWebDavPassword = "未配置密码，请先在设置中保存 WebDAV 密码";

// "sync.webdav_pw_enc." followed by the user name unchanged.
std::string webdav_password_key(std::string_view username);

// The stored password in clear; none when the key is missing or its value
// empty. Read and unsealing failures are errors.
Result<std::optional<std::string>> load_backup_password(database::DbHandle& db);
Result<std::optional<std::string>> load_webdav_password(database::DbHandle& db,
                                                        std::string_view username);

// Empty password: "备份密码不能为空", nothing stored.
Result<void> save_backup_password(database::DbHandle& db, std::string_view password);
Result<void> save_webdav_password(database::DbHandle& db, std::string_view username,
                                  std::string_view password);

// The password to send: the config's when present and not empty, else the one
// stored for its user name; none stored: kNoWebDavPassword.
Result<std::string> resolve_webdav_password(database::DbHandle& db, const WebDavConfig& config);

}  // namespace velmora::services::sync
