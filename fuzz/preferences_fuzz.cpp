// Fuzzes what the application makes of its preferences file: the codec, and the file store
// that reads it at start. The first input byte chooses what the rest is:
//   0  the bytes of preferences.json, through the codec;
//   1  the same bytes as the file a store starts on, then a write through that store;
//   2  values (key, type, value, repeated) for the encoder;
//   3  text for base64 and UTF-8.
// Invariants: nothing crashes; whatever decodes encodes again to the same values, in one
// spelling; a store serves exactly what its file decodes to, or keeps an unreadable file
// aside intact with one error and starts empty; a write keeps every value it read.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/defaults/preferences.h"
#include "platform/defaults/preferences_codec.h"
#include "platform/log/logger.h"

namespace {

using namespace corvane;
using defaults::Data;
using defaults::codec::Value;
using defaults::codec::Values;
namespace fs = std::filesystem;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decodes, and checks that the values come back the same through the encoder, whose text is
// the one spelling of them.
std::optional<Values> decodeAndRoundTrip(std::string_view bytes) {
    auto values = defaults::codec::decode(bytes);
    if (!values) {
        return std::nullopt;
    }
    const auto encoded = defaults::codec::encode(*values);
    check(encoded.has_value());  // JSON holds only valid UTF-8, so all of it encodes
    const auto again = defaults::codec::decode(*encoded);
    check(again == values);
    check(defaults::codec::encode(*again) == encoded);
    return values;
}

bool allUtf8(const Values& values) {
    for (const auto& [key, value] : values) {
        if (!defaults::codec::isValidUtf8(key)) {
            return false;
        }
        if (const auto* text = std::get_if<std::string>(&value);
            text && !defaults::codec::isValidUtf8(*text)) {
            return false;
        }
    }
    return true;
}

void encodeValues(fuzz::FuzzInput& in) {
    Values values;
    while (!in.empty()) {
        std::string key = in.shortString();
        switch (in.choice(3)) {
            case 0:
                values.insert_or_assign(std::move(key), Value(in.shortString()));
                break;
            case 1:
                values.insert_or_assign(std::move(key), Value(in.flag()));
                break;
            default: {
                const auto b = in.bytes(in.byte());
                values.insert_or_assign(std::move(key), Value(Data(b.begin(), b.end())));
                break;
            }
        }
    }
    const auto encoded = defaults::codec::encode(values);
    check(encoded.has_value() == allUtf8(values));
    if (encoded) {
        check(decodeAndRoundTrip(*encoded) == values);
    }
}

void textChecks(std::span<const std::uint8_t> bytes) {
    const std::string_view text = asText(bytes);
    if (const auto decoded = defaults::codec::base64Decode(text)) {
        check(defaults::codec::base64Encode(*decoded) == text);
    }
    const Data data(bytes.begin(), bytes.end());
    check(defaults::codec::base64Decode(defaults::codec::base64Encode(data)) == data);
    // A text value is stored exactly when it is valid UTF-8.
    const Values one{{"k", Value(std::string(text))}};
    const auto encoded = defaults::codec::encode(one);
    check(encoded.has_value() == defaults::codec::isValidUtf8(text));
    if (encoded) {
        check(defaults::codec::decode(*encoded) == one);
    }
    // Data is stored whatever its bytes.
    const Values blob{{"k", Value(data)}};
    const auto blobText = defaults::codec::encode(blob);
    check(blobText && defaults::codec::decode(*blobText) == blob);
}

// A folder of our own on a memory file system where there is one: the store syncs each
// write, which costs nothing there.
const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "corvane-preferences-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] { fs::remove_all(scratch()); });
        return fs::path(pattern);
    }();
    return folder;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        found.push_back(e.path());
    }
    return found;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a store serves for `key` is `value`.
bool serves(const defaults::Preferences& prefs, const std::string& key, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return prefs.typeOf(key) == defaults::ValueType::text && prefs.text(key) == *text;
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return prefs.typeOf(key) == defaults::ValueType::boolean && prefs.boolean(key) == *flag;
    }
    return prefs.typeOf(key) == defaults::ValueType::data &&
           prefs.data(key) == std::get<Data>(value);
}

void storeStartsOn(std::span<const std::uint8_t> bytes) {
    const fs::path folder = scratch() / "prefs";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path file = folder / "preferences.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const auto expected = decodeAndRoundTrip(asText(bytes));
    auto sink = std::make_shared<log::MemorySink>();
    auto prefs = defaults::makeFilePreferences(folder, sink);

    const std::string marker = "fuzz.written";
    if (expected) {
        for (const auto& [key, value] : *expected) {
            check(serves(*prefs, key, value));
        }
        check(sink->messages().empty());
        check(entries(folder).size() == 1);  // nothing kept aside, nothing else made
    } else {
        // Kept aside with its bytes intact, said once; the store starts empty.
        check(sink->messages(log::Level::error).size() == 1);
        std::size_t aside = 0;
        for (const auto& p : entries(folder)) {
            if (p.filename().string().starts_with("preferences.json.corrupt-")) {
                ++aside;
                check(readAll(p) == asText(bytes));
            }
        }
        check(aside == 1);
        check(!fs::exists(file));
    }
    check(prefs->typeOf(marker) == defaults::ValueType::absent ||
          (expected && expected->contains(marker)));

    // A write keeps every value read, adds its own, and leaves a file that decodes.
    prefs->setBoolean(marker, true);
    const auto written = defaults::codec::decode(readAll(file));
    check(written.has_value());
    Values want = expected.value_or(Values{});
    want.insert_or_assign(marker, Value(true));
    check(written == want);
    const std::size_t errors = sink->messages(log::Level::error).size();
    auto again = defaults::makeFilePreferences(folder, sink);
    for (const auto& [key, value] : want) {
        check(serves(*again, key, value));
    }
    check(sink->messages(log::Level::error).size() == errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    switch (in.choice(4)) {
        case 0:
            (void)decodeAndRoundTrip(asText(in.remaining()));
            break;
        case 1:
            storeStartsOn(in.remaining());
            break;
        case 2:
            encodeValues(in);
            break;
        default:
            textChecks(in.remaining());
            break;
    }
    return 0;
}
