// How a JSON value is named in a decoding error: the vocabulary the command wrappers and the
// modules' own strict decoders share, so both say "invalid type: integer `5`, expected a string".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json_words {

// What a JSON value is, in the words of an argument error: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

// "invalid type: {describe_found(found)}, expected {expected}".
std::string type_error(const nlohmann::json& found, std::string_view expected);

}  // namespace json_words
