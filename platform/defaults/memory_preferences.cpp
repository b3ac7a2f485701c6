/*
 * Keeps typed preferences in a map that lives only as long as the object, with no file behind it.
 * The typed reads share one lookup that also checks the stored type, and the setters share one
 * overwrite. A single mutex guards the map, and reads hand out copies, so a result stays valid
 * after the lock is released.
 */
#include <map>
#include <mutex>
#include <variant>

#include "platform/defaults/preferences.h"

namespace corvane::defaults {
namespace {

using Value = std::variant<std::string, bool, Data>;

class MemoryPreferences final : public Preferences {
  public:
    [[nodiscard]] ValueType typeOf(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) {
            return ValueType::absent;
        }
        // The cases follow the order of alternatives in Value: 0 is std::string, 1 is bool, the
        // rest Data. Reordering the variant would still compile but report wrong types.
        switch (it->second.index()) {
            case 0:
                return ValueType::text;
            case 1:
                return ValueType::boolean;
            default:
                return ValueType::data;
        }
    }
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const override {
        return get<std::string>(key);
    }
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const override {
        return get<bool>(key);
    }
    [[nodiscard]] std::optional<Data> data(std::string_view key) const override {
        return get<Data>(key);
    }
    void setText(std::string_view key, std::string_view value) override {
        set(key, std::string(value));
    }
    void setBoolean(std::string_view key, bool value) override { set(key, value); }
    void setData(std::string_view key, const Data& value) override { set(key, value); }
    void remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) {
            values_.erase(it);
        }
    }
    void updateData(std::string_view key, const DataChange& change) override {
        // Held while `change` runs, which makes the update one step; std::mutex is not recursive,
        // so a callback that calls this store would lock it twice.
        std::lock_guard lock(mutex_);
        std::optional<Data> current;
        if (auto it = values_.find(key);
            it != values_.end() && std::holds_alternative<Data>(it->second)) {
            current = std::get<Data>(it->second);
        }
        // A new value also replaces text or a boolean under the key, which `change` saw as
        // nothing.
        if (auto next = change(std::move(current))) {
            values_.insert_or_assign(std::string(key), std::move(*next));
        }
    }

  private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end() || !std::holds_alternative<T>(it->second)) {
            return std::nullopt;
        }
        return std::get<T>(it->second);
    }
    void set(std::string_view key, Value v) {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), std::move(v));
    }

    mutable std::mutex mutex_;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace

std::unique_ptr<Preferences> makeMemoryPreferences() {
    return std::make_unique<MemoryPreferences>();
}

}  // namespace corvane::defaults
