/*
 * Stores the snapshot backup's passwords in app_config, sealed through crypto, and unseals them on
 * reading. Both loaders share load_sealed, so they treat missing and empty values alike, and the
 * same key function serves saving and loading a WebDAV password. Storage and crypto errors pass to
 * the caller through TRY.
 */
#include "services/sync_passwords.h"

#include "crypto/crypto.h"
#include "database/app_config.h"

namespace velmora::services::sync {

namespace {

Result<std::optional<std::string>> load_sealed(database::DbHandle& db, std::string_view key) {
    auto stored = TRY(database::app_config::get_value(db, key));
    // An empty stored value counts as no password and never reaches decrypt_secret.
    if (!stored || stored->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(crypto::decrypt_secret(*stored))};
}

}  // namespace

std::string webdav_password_key(std::string_view username) {
    return "sync.webdav_pw_enc." + std::string(username);
}

Result<std::optional<std::string>> load_backup_password(database::DbHandle& db) {
    return load_sealed(db, kBackupPasswordKey);
}

Result<std::optional<std::string>> load_webdav_password(database::DbHandle& db,
                                                        std::string_view username) {
    return load_sealed(db, webdav_password_key(username));
}

Result<void> save_backup_password(database::DbHandle& db, std::string_view password) {
    if (password.empty()) return std::unexpected(AppError::custom("备份密码不能为空"));
    auto sealed = TRY(crypto::encrypt_secret(password));
    return database::app_config::set_value(db, kBackupPasswordKey, sealed);
}

Result<void> save_webdav_password(database::DbHandle& db, std::string_view username,
                                  std::string_view password) {
    // Unlike save_backup_password, this does not refuse an empty password.
    auto sealed = TRY(crypto::encrypt_secret(password));
    return database::app_config::set_value(db, webdav_password_key(username), sealed);
}

Result<std::string> resolve_webdav_password(database::DbHandle& db, const WebDavConfig& config) {
    // A non-empty password in the config wins without the database being read, so a stored one
    // that cannot be unsealed does not matter then.
    if (config.password && !config.password->empty()) return *config.password;
    auto stored = TRY(load_webdav_password(db, config.username));
    if (!stored) return std::unexpected(AppError::custom(std::string(kNoWebDavPassword)));
    return std::move(*stored);
}

}  // namespace velmora::services::sync
