#pragma once
// The JSON form of the preferences file, kept apart from the file handling so that both can
// be tested on their own. A text is a JSON string, a boolean a JSON bool, and a data blob an
// object that stays readable: {"utf8": "..."} when its bytes are valid UTF-8, otherwise
// {"base64": "..."}. Thread: any thread (pure functions).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/defaults/preferences.h"

namespace corvane::defaults::codec {

using Value = std::variant<std::string, bool, Data>;
using Values = std::map<std::string, Value, std::less<>>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

[[nodiscard]] std::string base64Encode(const Data& data);
// Canonical base64 with padding only; anything else yields nothing.
[[nodiscard]] std::optional<Data> base64Decode(std::string_view text);

// Pretty-printed with sorted keys and a final newline. Yields nothing when a key or a text is
// not valid UTF-8 (JSON cannot hold it).
[[nodiscard]] std::optional<std::string> encode(const Values& values);
// Yields nothing for anything but a JSON object whose every value has one of the three shapes.
[[nodiscard]] std::optional<Values> decode(std::string_view bytes);

}  // namespace corvane::defaults::codec
