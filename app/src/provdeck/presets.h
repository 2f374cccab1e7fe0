// The provider presets compiled into the program: for every known model
// service (and the local servers and the custom endpoint) its id, group and
// display texts, protocol, default base address, model suggestions with
// their known token limits, and the host names by which a typed address is
// recognised as that service's. The id is what a model service stores as its
// provider; the request code, the limits, the endpoint check and the profile
// import look presets up here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace provdeck::presets {

enum class Protocol { Anthropic, OpenAiCompatible };

enum class Group { Anthropic, China, International, Local };

struct ModelOption {
    std::string_view value;
    std::string_view label;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output;
};

// A further configuration field a preset may ask for (no built-in row does).
struct ExtraField {
    std::string_view key;
    std::string_view label_key;
    std::string_view label;
    std::optional<std::string_view> placeholder;
    bool required = false;
};

struct ProviderPreset {
    std::string_view key;
    std::string_view vendor_id;
    Group group;
    // The camelCase name inside the UI text keys ("providerTemplate.{}.label").
    std::string_view text_name;
    std::string_view label;
    std::optional<std::string_view> hint;
    std::optional<std::string_view> base_url;
    std::string_view model;  // default model id; may be empty
    std::span<const ModelOption> models;
    Protocol protocol;
    std::span<const std::string_view> match_hosts;
    std::optional<std::string_view> apply_url;
    bool is_local = false;
    std::optional<std::string_view> verified_at;
    // Request members that switch reasoning off, as JSON text.
    std::optional<std::string_view> thinking_off;
    std::span<const ExtraField> extra_fields;
    std::span<const std::pair<std::string_view, std::string_view>> default_extra;
};

// The 25 presets in table order; the order decides address matching.
std::span<const ProviderPreset> all_presets();

// The first preset whose key equals `id` exactly (case-sensitive, no
// trimming); nullptr for a custom or legacy value.
const ProviderPreset* find_preset(std::string_view id);

// The wire protocol of a service stored with provider `id`: OpenAI-compatible
// unless a preset with that id speaks the Anthropic protocol (an unknown id
// is a custom OpenAI-compatible service).
bool uses_openai_protocol(std::string_view id);

// The UI text key and label of a group ("providerGroup.china", "国内").
std::string_view group_key(Group group);
std::string_view group_label(Group group);

// True when one of the preset's match hosts occurs in `address_lower` (an
// address already trimmed and lower-cased): a plain substring test.
bool matches_address(const ProviderPreset& preset, std::string_view address_lower);

}  // namespace provdeck::presets
