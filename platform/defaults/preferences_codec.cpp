/*
 * Translates between the typed values and the JSON text of the preferences file. Text and booleans
 * become plain JSON values, while a blob becomes an object with one member whose name tells how
 * its bytes are spelled. Encoding uses readable text for a blob when its bytes are valid UTF-8 and
 * base64 otherwise; decoding reverses that. Both directions are all or nothing: one unusable key
 * or value fails the whole call.
 */
#include "platform/defaults/preferences_codec.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace corvane::defaults::codec {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUtf8Key = "utf8";
constexpr std::string_view kBase64Key = "base64";

// Maps each byte to its base64 digit, so 'A' gives 0 and '/' gives 63. Everything else stays -1,
// '=' included, which is how base64Decode refuses padding in the wrong place.
constexpr std::array<int, 256> makeReverseAlphabet() {
    std::array<int, 256> reverse{};
    reverse.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        reverse[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return reverse;
}
constexpr std::array<int, 256> kReverse = makeReverseAlphabet();

std::optional<Value> decodeValue(const nlohmann::json& j) {
    if (j.is_string()) {
        return Value(j.get<std::string>());
    }
    if (j.is_boolean()) {
        return Value(j.get<bool>());
    }
    // Blobs have exactly one member; numbers, null, arrays and larger objects are refused.
    if (!j.is_object() || j.size() != 1) {
        return std::nullopt;
    }
    const auto only = j.begin();
    if (!only.value().is_string()) {
        return std::nullopt;
    }
    const std::string& name = only.key();
    const auto& text = only.value().get_ref<const std::string&>();
    if (name == kUtf8Key) {
        return Value(Data(text.begin(), text.end()));
    }
    if (name == kBase64Key) {
        if (auto bytes = base64Decode(text)) {
            return Value(std::move(*bytes));
        }
    }
    return std::nullopt;
}

}  // namespace

// Accepts only shortest-form UTF-8 of Unicode scalar values. The lead byte gives the sequence
// length and each continuation byte adds six bits to the code point; empty input is valid.
bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if ((lead >> 5) == 0x6) {
            length = 2;
            cp = lead & 0x1f;
        } else if ((lead >> 4) == 0xe) {
            length = 3;
            cp = lead & 0x0f;
        } else if ((lead >> 3) == 0x1e) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end never
        // indexes past the view.
        if (bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3f);
        }
        // Overlong forms spell a character in more bytes than it needs: C0 80 yields cp 0 with
        // length 2 and is refused. The next test also drops surrogates, such as ED A0 80 for D800.
        const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) ||
                              (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string base64Encode(const Data& data) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        // One leftover byte gives two digits and "==", two give three digits and "=". The byte
        // 0x4D becomes v = 0x4D0000, digits 19 and 16, hence "TQ==".
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) {
            v |= std::uint32_t{data[i + 1]} << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Data> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // At most two '=' count as padding; a third is looked up as a digit and fails.
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t used = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        // Padding places add zero digits, so v holds 24 bits in every group and the byte shifts
        // below stay the same.
        for (std::size_t k = 0; k < 4; ++k) {
            int digit = 0;
            if (k < used) {
                digit = kReverse[static_cast<unsigned char>(text[i + k])];
                if (digit < 0) {
                    return std::nullopt;
                }
            }
            v = (v << 6) | static_cast<std::uint32_t>(digit);
        }
        // Bits below the last whole byte must be zero, so every blob has one spelling.
        if ((used == 2 && (v & 0xffff) != 0) || (used == 3 && (v & 0xff) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (used >= 3) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (used == 4) {
            out.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

std::optional<std::string> encode(const Values& values) {
    nlohmann::json root = nlohmann::json::object();  // std::map underneath: keys sorted
    for (const auto& [key, value] : values) {
        if (!isValidUtf8(key)) {
            return std::nullopt;
        }
        if (const auto* text = std::get_if<std::string>(&value)) {
            if (!isValidUtf8(*text)) {
                return std::nullopt;
            }
            root[key] = *text;
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            root[key] = *flag;
        } else {
            const auto& data = std::get<Data>(value);
            const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
            // An empty blob counts as valid UTF-8 and is written as an empty "utf8" string.
            if (isValidUtf8(bytes)) {
                // The nested braces make nlohmann build an object with one member, because the
                // inner list is a pair that starts with a string.
                root[key] = {{std::string(kUtf8Key), std::string(bytes)}};
            } else {
                root[key] = {{std::string(kBase64Key), base64Encode(data)}};
            }
        }
    }
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing bytes, and the catch
        // turns that into an empty result.
        return root.dump(4, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<Values> decode(std::string_view bytes) {
    // With exceptions off, a syntax error yields a discarded value; empty input ends up there too.
    const auto root = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    Values values;
    for (auto it = root.begin(); it != root.end(); ++it) {
        auto value = decodeValue(it.value());
        // A single bad entry rejects everything, so readFile reports the file as corrupt instead
        // of dropping that key unnoticed.
        if (!value) {
            return std::nullopt;
        }
        values.emplace(it.key(), std::move(*value));
    }
    return values;
}

}  // namespace corvane::defaults::codec
