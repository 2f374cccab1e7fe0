// The speech-to-text commands: the stored configuration with its key in
// plain text for the settings form, saving it with the key sealed, checking
// a key and region before they are saved, and transcribing a recording.
#include <vector>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "services/asr/config.h"
#include "services/asr/dashscope.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace asr = services::asr;
using namespace records;

// All five keys required; DashScope is the only provider there is.
Decoded<asr::AsrConfig> asr_config_from_json(const RawJson& value) {
    RecordReader record(value, "AsrConfig", {"provider", "apiKey", "model", "region", "enabled"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    auto provider = TRY(required_field<std::string>(record, 0, decode_string));
    if (provider != asr::kProvider)
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected `{}`", provider, asr::kProvider));
    asr::AsrConfig config;
    config.api_key = TRY(required_field<std::string>(record, 1, decode_string));
    config.model = TRY(required_field<std::string>(record, 2, decode_string));
    config.region = TRY(required_field<std::string>(record, 3, decode_string));
    config.enabled = TRY(required_field<bool>(record, 4, decode_bool));
    return config;
}

Decoded<asr::TranscribeRequest> transcribe_request_from_json(const RawJson& value) {
    RecordReader record(value, "TranscribeRequest", {"audioBase64", "mime", "language"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    asr::TranscribeRequest request;
    request.audio_base64 = TRY(required_field<std::string>(record, 0, decode_string));
    request.mime = TRY(required_field<std::string>(record, 1, decode_string));
    request.language = TRY(optional_field(record, 2, decode_string));
    return request;
}

CommandResult asr_get_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return asr::asr_config_to_json(TRY(asr::load_asr_config(*st->db)));
}

CommandResult asr_save_config(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto config = TRY(read_record_arg(inv, "config", &asr_config_from_json));
    TRY(asr::save_asr_config(*st->db, config));
    return Json(nullptr);
}

// The form's values, not the stored ones; only the endpoint addresses come
// from the settings.
CommandResult asr_test_connection(Invocation& inv) {
    auto config = TRY(read_record_arg(inv, "config", &asr_config_from_json));
    asr::DashScopeHosts hosts;
    if (auto* st = app_state(inv).value_or(nullptr); st != nullptr && st->db)
        hosts = TRY(asr::load_dashscope_hosts(*st->db));
    return asr::to_json(asr::test_connection(config, hosts));
}

CommandResult asr_transcribe_audio(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto request = TRY(read_record_arg(inv, "request", &transcribe_request_from_json));
    return asr::to_json(TRY(asr::transcribe_audio(*st->db, request)));
}

}  // namespace

void register_asr_commands(std::vector<CommandEntry>& table) {
    table.push_back({"asr_get_config", Mode::Sync, asr_get_config});
    table.push_back({"asr_save_config", Mode::Sync, asr_save_config});
    table.push_back({"asr_test_connection", Mode::Async, asr_test_connection});
    table.push_back({"asr_transcribe_audio", Mode::Async, asr_transcribe_audio});
}

}  // namespace velmora::commands
