/*
 * Converts the server's stored settings to usable values: parses the port, seals and unseals the
 * token, and builds the database path.
 */
#include "services/mcp_http/settings.h"

#include <filesystem>

#include "crypto/crypto.h"
#include "database/app_config.h"

namespace velmora::services::mcp_http {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Five digits at most keep the value within 99999, so the sum cannot overflow. "+8765" gives
    // 8765; "65536" passes here and fails the range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<void> store_token(database::DbHandle& db, std::string_view token) {
    auto sealed = crypto::encrypt_if_plain(token);
    if (!sealed) return std::unexpected(sealed.error());
    return database::app_config::set_value(db, kTokenKey, *sealed);
}

std::string database_path(const state::AppState& state) {
    return (std::filesystem::path(state.data_dir) / "app.db").string();
}

std::string read_token(database::DbHandle& db) {
    auto stored = database::app_config::get_value(db, kTokenKey);
    // A failed read and a missing value both end as an empty token, which start() refuses.
    if (!stored || !*stored) return {};
    auto plain = crypto::decrypt_secret_if_encrypted(**stored);
    return plain ? std::move(*plain) : std::string();
}

}  // namespace velmora::services::mcp_http
