#pragma once
// The application's preferences: typed values by key (text, boolean, data blob).
// FilePreferences keeps them in one human-readable file under
// $XDG_CONFIG_HOME/<kAppBundleIdentifier>/ (default ~/.config), rewritten atomically on
// every change; MemoryPreferences is the test substitute.
// Thread: any thread (the application uses it from the main thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log {
class Sink;
}

namespace corvane::defaults {

enum class ValueType { absent, text, boolean, data };

using Data = std::vector<std::uint8_t>;

class Preferences {
  public:
    virtual ~Preferences() = default;

    [[nodiscard]] virtual ValueType typeOf(std::string_view key) const = 0;
    // Each read yields nothing when the key is absent or holds another type.
    [[nodiscard]] virtual std::optional<std::string> text(std::string_view key) const = 0;
    [[nodiscard]] virtual std::optional<bool> boolean(std::string_view key) const = 0;
    [[nodiscard]] virtual std::optional<Data> data(std::string_view key) const = 0;

    virtual void setText(std::string_view key, std::string_view value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void setData(std::string_view key, const Data& value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Reads, changes and writes one data value as one step that no other writer (another
    // process of the same store included) comes between: `change` gets the value stored
    // now (nothing when absent or not data) and yields the value to store, or nothing to
    // leave the key as it is. It runs once, on the calling thread, with the store locked, so
    // it must not use the store itself.
    using DataChange = std::function<std::optional<Data>(std::optional<Data> current)>;
    virtual void updateData(std::string_view key, const DataChange& change) = 0;
};

// In memory, for tests.
[[nodiscard]] std::unique_ptr<Preferences> makeMemoryPreferences();

// The folder for the application's files: $XDG_CONFIG_HOME/<kAppBundleIdentifier>, or
// ~/.config/<kAppBundleIdentifier> when XDG_CONFIG_HOME is unset or not absolute. The home
// folder is $HOME when absolute, else the user database's; empty when neither is known.
[[nodiscard]] std::filesystem::path defaultPreferencesDirectory();

// The preferences file "preferences.json" in `directory` (created with mode 0700 when
// missing). A file that cannot be read or parsed is moved aside as
// "preferences.json.corrupt-<UTC time>" with its bytes intact, one error is logged, and
// the store starts empty. Writes re-read the file under an advisory lock
// ("preferences.lock") and replace it atomically, so two processes of the same user never
// lose each other's keys or tear it (updateData runs its change under that lock, on the file
// as it is then); reads reload the file when it changed on disk. A write
// that fails logs one error and keeps the change in memory, to be written with the next one.
// Text values must be valid UTF-8 (JSON holds nothing else); others are refused and logged.
[[nodiscard]] std::unique_ptr<Preferences> makeFilePreferences(std::filesystem::path directory,
                                                               std::shared_ptr<log::Sink> logSink);

}  // namespace corvane::defaults
