// The provider presets as the settings UI receives them: the compiled-in
// table of provdeck::presets copied for callers that keep it, and one row
// written as the UI's ProviderPreset record.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "error.h"
#include "provdeck/presets.h"

namespace velmora::services::ai {

// A copy of the 25 rows in table order.
std::vector<provdeck::presets::ProviderPreset> list_provider_presets();

// The record with keys key, vendorId, kind, groupKey, groupLabel, labelKey,
// label, hintKey, hint, baseUrl, model, models, protocol, matchHosts,
// extraFields, defaultExtra, applyUrl, isLocal, verifiedAt, thinkingOff.
// thinkingOff is written as the object its text holds; a text that is not
// JSON, or not an object, is a Custom error.
Result<nlohmann::ordered_json> provider_preset_to_json(const provdeck::presets::ProviderPreset& p);

}  // namespace velmora::services::ai
