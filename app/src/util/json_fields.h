// The two writers of a record's fields. A record lists its fields once, in
// order, as calls of put(key, value), and both its to_json (a JSON tree) and
// its text writer (util::JsonText, for answers too large for a tree) take
// that list: their keys, their order and their nulls cannot drift apart.
// An empty optional is null in both.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "util/json_null.h"
#include "util/json_text.h"

namespace velmora::util {

// Appends to the object's storage directly: a long list builds thousands of
// these, and the key search of operator[] would compare every new key with
// all the earlier ones.
struct JsonTreeFields {
    nlohmann::ordered_json::object_t& fields;
    template <class T>
    void operator()(const char* key, const T& value) const {
        fields.emplace_back(key, nlohmann::ordered_json(value));
    }
    template <class T>
    void operator()(const char* key, const std::optional<T>& value) const {
        fields.emplace_back(key, or_null(value));
    }
};

struct JsonTextFields {
    JsonText& out;
    template <class T>
    void operator()(const char* key, const T& value) const {
        out.member(key, value);
    }
};

}  // namespace velmora::util
