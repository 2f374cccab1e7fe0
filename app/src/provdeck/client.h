// The address and answer rules every provider request shares: how a typed
// base address and an endpoint segment become the request URL, whether an
// answer is a web page instead of a model response, and whether an error
// answer says the conversation no longer fits the model's context window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace provdeck::client {

// Joins a user-typed base address and an endpoint segment ("chat/completions"
// or "messages"). An address that already names the endpoint is used as
// typed; for "messages" a base without a version segment gets "/v1", unless
// it ended with "#" (the user's "use exactly this" mark, dropped here).
std::string endpoint_url(std::string_view base, std::string_view segment);

// The base an Anthropic endpoint hangs under: a known endpoint suffix
// ("chat/completions", "messages") cut, then "/v1" appended unless the base
// ends with a version segment, is empty, or was typed with a trailing "#".
std::string versioned_base_url(std::string_view base);

// The address to suggest when a bare host answered an endpoint check: the
// base with "/v1", unless it already ends in a version segment or holds
// "/v1/" or "/v1beta/"; none for an empty base.
std::optional<std::string> suggest_versioned_base_url(std::string_view base);

// Whether a path segment is a version: "v" followed by one or more ASCII
// digits ("v1", "v2", "v10"; not "v", "v1beta", "V1").
bool is_version_segment(std::string_view segment);

// Whether a response body is an HTML page rather than a model response
// (leading white space and byte-order marks skipped, the first 512
// characters compared without case).
bool looks_like_html(std::string_view body);

// Whether an error answer reports a context-window overflow: 413 always;
// 400 and 422 by the overflow phrases, unless the body only complains about
// the output setting (max_tokens without context, prompt or input).
bool is_context_length_error(unsigned status, std::string_view body);

}  // namespace provdeck::client
