// The checks of the model service form, run as tasks: the endpoint check
// over the model-list path, and the model test with one tiny chat request,
// for a service being edited or a saved one.
#include <vector>

#include "commands/ai_args.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/ai_models.h"
#include "services/ai/model_test.h"
#include "services/model_service.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace model_service = services::model_service;

CommandResult verify_ai_model_endpoint(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    model_service::VerifyArgs args;
    args.provider = TRY(arg_text(inv, "provider"));
    args.api_url = TRY(arg_text(inv, "apiUrl"));
    args.api_key = TRY(opt_text(inv, "apiKey"));
    args.model_id = TRY(opt_text(inv, "modelId"));
    args.saved_id = TRY(opt_int(inv, "savedId"));
    return model_service::verify_outcome_to_json(
        TRY(model_service::verify_endpoint(*st->db, args)));
}

CommandResult test_ai_model(Invocation& inv) {
    auto input = TRY(ai::arg_ai_model_input(inv, "input"));
    services::ai::ModelTestConfig config{input.provider, input.api_url, input.api_key,
                                         input.model_id};
    return services::ai::serialize_test_result(TRY(services::ai::test_model(config)));
}

// The key is unsealed by the row reader; one that cannot be is left out, and
// the service then answers with its own authentication error.
CommandResult test_saved_ai_model(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto model = TRY(database::ai::get_ai_model(*st->db, id));
    services::ai::ModelTestConfig config{model.provider, model.api_url, model.api_key,
                                         model.model_id};
    return services::ai::serialize_test_result(TRY(services::ai::test_model(config)));
}

}  // namespace

void register_ai_check_commands(std::vector<CommandEntry>& table) {
    table.push_back({"test_ai_model", Mode::Async, test_ai_model});
    table.push_back({"test_saved_ai_model", Mode::Async, test_saved_ai_model});
    table.push_back({"verify_ai_model_endpoint", Mode::Async, verify_ai_model_endpoint});
}

}  // namespace velmora::commands
