// Mapping of model-service settings written by older versions onto the
// provider profiles: the provider text onto a profile identifier, and a stored
// API URL onto the base URL the profiles expect. Pure functions: the
// migration to v62 rewrites the stored models with them, and the model
// commands map a legacy pair the page still holds.
#pragma once

#include <string>
#include <string_view>

namespace velmora::database::legacy_api_url {

// The profile identifier for a legacy provider text (trimmed, compared
// case-sensitively); unknown or empty providers map to
// "openai_compatible_custom".
std::string profile_for_provider(std::string_view provider);

// The base URL for a legacy API URL: trimmed; kept as is when it ends with
// "#"; otherwise without trailing "/", and with "/v1" appended unless it ends
// with "/chat/completions" or its last path segment is a version ("v1",
// "v2.5", ...). An empty text stays empty.
std::string strip_chat_completions(std::string_view url);

}  // namespace velmora::database::legacy_api_url
