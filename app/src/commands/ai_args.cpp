/*
 * Turns a JSON value into an AiModelInput, field by field, and stops at the first field that
 * fails. RecordReader is given the key list once, and later reads name a field only by its
 * position in that list. Required, optional and three-state fields each go through their own
 * helper. arg_ai_model_input wraps the same decoder for use on a command argument.
 */
#include "commands/ai_args.h"

#include "commands/record_reader.h"

namespace velmora::commands::ai {

namespace {

using namespace records;
using database::ai::Patch;

// A field whose absence and null mean different things.
template <class T, class Decode>
Decoded<Patch<T>> patch_field(const RecordReader& record, std::size_t i, Decode decode) {
    const RawJson* v = record.field(i);
    // Three outcomes stay apart: no key gives an empty Patch, null gives a Patch holding an empty
    // optional, and 4096 gives a Patch holding 4096. Testing null first would dereference a
    // missing field.
    if (v == nullptr) return Patch<T>{};
    if (v->is_null()) return Patch<T>{std::optional<T>{}};
    return Patch<T>{std::optional<T>{TRY(decode(*v))}};
}

}  // namespace

std::expected<database::ai::AiModelInput, std::string> ai_model_input_from_json(
    const nlohmann::json& value) {
    RecordReader record(value, "AiModelInput",
                        {"name", "provider", "api_url", "model_id", "api_key", "max_context",
                         "limits_source", "max_output", "max_tokens"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    database::ai::AiModelInput input;
    // The numbers are positions in the key list above, so reordering that list means renumbering
    // these reads.
    input.name = TRY(required_field<std::string>(record, 0, decode_string));
    input.provider = TRY(required_field<std::string>(record, 1, decode_string));
    input.api_url = TRY(required_field<std::string>(record, 2, decode_string));
    input.model_id = TRY(required_field<std::string>(record, 3, decode_string));
    input.api_key = TRY(optional_field(record, 4, decode_string));
    input.max_context = TRY(patch_field<std::int64_t>(record, 5, decode_i64));
    input.limits_source = TRY(patch_field<std::string>(record, 6, decode_string));
    input.max_output = TRY(patch_field<std::int64_t>(record, 7, decode_i64));
    input.max_tokens = TRY(patch_field<std::int64_t>(record, 8, decode_i64));
    return input;
}

ArgResult<database::ai::AiModelInput> arg_ai_model_input(const Invocation& inv,
                                                         std::string_view key) {
    return records::read_record_arg(inv, key, &ai_model_input_from_json);
}

}  // namespace velmora::commands::ai
