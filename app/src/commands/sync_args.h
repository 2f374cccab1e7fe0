// The record arguments of the snapshot commands, read by the records' own
// readers; a reader's reason is wrapped like every other argument failure.
#pragma once

#include <string_view>
#include <utility>

#include "commands/dispatcher.h"
#include "services/sync_package.h"

namespace velmora::commands::sync {

template <class T, class Read>
ArgResult<T> record_arg(const Invocation& inv, std::string_view key, Read read) {
    auto raw = TRY(arg_value(inv, key));
    auto value = read(raw);
    if (!value) return std::unexpected(invalid_args(inv, key, value.error()));
    return std::move(*value);
}

inline ArgResult<services::sync::WebDavConfig> config_arg(const Invocation& inv) {
    return record_arg<services::sync::WebDavConfig>(inv, "config",
                                                    services::sync::read_webdav_config);
}

inline ArgResult<services::sync::SyncScope> scope_arg(const Invocation& inv) {
    return record_arg<services::sync::SyncScope>(inv, "scope", services::sync::read_scope);
}

inline ArgResult<services::sync::SyncMode> mode_arg(const Invocation& inv) {
    return record_arg<services::sync::SyncMode>(inv, "mode", services::sync::read_sync_mode);
}

}  // namespace velmora::commands::sync
