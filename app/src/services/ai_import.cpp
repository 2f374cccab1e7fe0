/*
 * Answers from one row of the settings whether AI writes are allowed; without an open database, it
 * refuses.
 */
#include "services/ai_import.h"

#include "database/app_config.h"

namespace velmora::services::ai_import {

bool is_ai_writable(state::AppState& state) {
    if (!state.db) return false;
    auto value = database::app_config::get_value(*state.db, kAiWritableKey);
    if (!value) return false;
    return !*value || **value != "0";
}

}  // namespace velmora::services::ai_import
