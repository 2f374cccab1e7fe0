// Readers of the record arguments of commands: the field decoders and the
// record reader of util/record_reader.h, and the two readers of an argument
// by key. A failed read gives the reason the dispatcher wraps as
// "invalid args `{key}` for command `{command}`: ...".
#pragma once

#include <optional>
#include <string_view>

#include "commands/dispatcher.h"
#include "util/record_reader.h"
#include "vl_core/try.h"

namespace velmora::commands::records {

// Command bodies read their records with the shared decoders under this name.
using namespace util::records;

// An optional command argument read with a field decoder; a bad value is
// wrapped as the UI sees a failed argument.
template <class T>
ArgResult<std::optional<T>> read_optional_arg(const Invocation& inv, std::string_view key,
                                              Decoded<T> (*decode)(const RawJson&)) {
    auto value = TRY(opt_value(inv, key));
    if (!value) return std::nullopt;
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(invalid_args(inv, key, decoded.error()));
    return std::optional<T>{*decoded};
}

// A required record argument: the raw value read by key, then decoded by the
// record's reader; both failures come back wrapped.
template <class T>
ArgResult<T> read_record_arg(const Invocation& inv, std::string_view key,
                             Decoded<T> (*decode)(const RawJson&)) {
    auto value = TRY(arg_value(inv, key));
    auto decoded = decode(value);
    if (!decoded) return std::unexpected(invalid_args(inv, key, decoded.error()));
    return std::move(*decoded);
}

}  // namespace velmora::commands::records
