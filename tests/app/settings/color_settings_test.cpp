#include "app/settings/color_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(ColorSettingsJsonTest, ReadsCurrentOlderAndPartialForms) {
    struct Case {
        const char* json;
        ColorSettings expected;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"brightness":0.25,"contrastAmount":-0.5,"warmth":0.75,"tint":-12})",
         {0.25, -0.5, 0.75, -12}},
        {R"({"gamma":2.5})", {1, 0, 0, 0}},
        {R"({"gamma":1})", {0, 0, 0, 0}},
        {R"({"gamma":0})", {0, 0, 0, 0}},
        {R"({"gamma":-2})", {0, 0, 0, 0}},
        {R"({"contrast":2})", {0, 1, 0, 0}},
        {R"({"contrast":0.5})", {0, -1, 0, 0}},
        {R"({"contrast":0})", {0, 0, 0, 0}},
        // The newer key wins and the older one is never looked at.
        {R"({"brightness":0.3,"gamma":"high"})", {0.3, 0, 0, 0}},
        {R"({"contrastAmount":0.2,"contrast":[1]})", {0, 0.2, 0, 0}},
        {R"({"warmth":null,"tint":null,"brightness":null,"gamma":2.5})", {1, 0, 0, 0}},
        {R"({"tint":5,"other":"ignored"})", {0, 0, 0, 5}},
        {R"({"warmth":1})", {0, 0, 1, 0}},  // an integer is a number
    };
    for (const Case& c : cases) {
        const auto s = decodeColorSettings(c.json);
        ASSERT_TRUE(s.has_value()) << c.json;
        EXPECT_DOUBLE_EQ(s->brightness, c.expected.brightness) << c.json;
        EXPECT_DOUBLE_EQ(s->contrast, c.expected.contrast) << c.json;
        EXPECT_DOUBLE_EQ(s->warmth, c.expected.warmth) << c.json;
        EXPECT_DOUBLE_EQ(s->tint, c.expected.tint) << c.json;
    }
}

TEST(ColorSettingsJsonTest, RejectsWhatIsNotARecord) {
    for (const char* json : {R"({"warmth":"1"})", R"({"tint":true})", R"({"brightness":{}})",
                             R"({"gamma":"2"})", R"({"contrast":"2"})", R"([1,2])", "3", "{", ""}) {
        EXPECT_FALSE(decodeColorSettings(json).has_value()) << json;
    }
}

TEST(ColorSettingsJsonTest, WritesTheFourCurrentKeysInOrder) {
    const auto legacy = decodeColorSettings(R"({"gamma":2.5,"contrast":2})");
    ASSERT_TRUE(legacy);
    const auto j = toJson(*legacy);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), R"({"brightness":1.0,"contrastAmount":1.0,"warmth":0.0,"tint":0.0})");
}

TEST(ColorSettingsJsonTest, NumbersReadBackToTheSameValue) {
    const ColorSettings s{0.1, 1.0 / 3.0, -5e-324, 123456.789012345678};
    const auto j = toJson(s);
    ASSERT_TRUE(j);
    const auto back = decodeColorSettings(j->dump());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);  // exact
}

TEST(ColorSettingsJsonTest, NonFiniteValuesCannotBeWritten) {
    EXPECT_FALSE(toJson({std::numeric_limits<double>::quiet_NaN(), 0, 0, 0}));
    EXPECT_FALSE(toJson({0, 0, std::numeric_limits<double>::infinity(), 0}));
}

class ColorSettingsStoreTest : public ::testing::Test {
  protected:
    std::unique_ptr<defaults::Preferences> prefs = defaults::makeMemoryPreferences();
    ColorSettingsStore store{*prefs};

    void putText(std::string_view key, const std::string& json) {
        prefs->setData(key, defaults::Data(json.begin(), json.end()));
    }
    std::string textOf(std::string_view key) {
        auto d = prefs->data(key);
        return d ? std::string(d->begin(), d->end()) : std::string();
    }
};

TEST_F(ColorSettingsStoreTest, MissingOrBadMappingReadsEmpty) {
    EXPECT_TRUE(store.loadAll().empty());
    putText(kColorSettingsByCameraKey, "not json");
    EXPECT_TRUE(store.loadAll().empty());
    putText(kColorSettingsByCameraKey, R"({"a":{"tint":1},"b":{"tint":"x"}})");
    EXPECT_TRUE(store.loadAll().empty());
    putText(kColorSettingsByCameraKey, R"([{"tint":1}])");
    EXPECT_TRUE(store.loadAll().empty());
}

TEST_F(ColorSettingsStoreTest, SavesEveryCameraInOneMapping) {
    store.saveForCamera({1, 0, 0, 0}, "cam-a");
    store.saveForCamera({0, 1, 0, 0}, "cam-b");
    store.saveForCamera({0, 0, 0.5, 0}, "cam-a");
    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at("cam-a"), (ColorSettings{0, 0, 0.5, 0}));
    EXPECT_EQ(all.at("cam-b"), (ColorSettings{0, 1, 0, 0}));
    EXPECT_EQ(store.settingsForCamera("cam-b"), (ColorSettings{0, 1, 0, 0}));
}

TEST_F(ColorSettingsStoreTest, SaveWithoutACameraOrUnencodableDoesNothing) {
    store.saveForCamera({1, 0, 0, 0}, std::nullopt);
    EXPECT_EQ(prefs->typeOf(kColorSettingsByCameraKey), defaults::ValueType::absent);
    store.saveForCamera({1, 0, 0, 0}, "cam");
    const std::string before = textOf(kColorSettingsByCameraKey);
    store.saveForCamera({std::nan(""), 0, 0, 0}, "other");
    EXPECT_EQ(textOf(kColorSettingsByCameraKey), before);
}

TEST_F(ColorSettingsStoreTest, ABadMappingIsReplacedByTheNextSave) {
    putText(kColorSettingsByCameraKey, R"({"old":{"tint":"x"}})");
    store.saveForCamera({0, 0, 0, 3}, "cam");
    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at("cam").tint, 3);
}

TEST_F(ColorSettingsStoreTest, OlderRecordGoesToTheFirstCameraWithoutAnEntry) {
    store.saveForCamera({0, 0, 0, 7}, "known");
    putText(kLegacyColorSettingsKey, R"({"gamma":2.5,"contrast":2})");
    // A camera with its own entry leaves the older record alone.
    EXPECT_EQ(store.settingsForCamera("known"), (ColorSettings{0, 0, 0, 7}));
    EXPECT_NE(prefs->typeOf(kLegacyColorSettingsKey), defaults::ValueType::absent);

    EXPECT_EQ(store.settingsForCamera("first"), (ColorSettings{1, 1, 0, 0}));
    EXPECT_EQ(prefs->typeOf(kLegacyColorSettingsKey), defaults::ValueType::absent);
    EXPECT_EQ(store.settingsForCamera("second"), ColorSettings{});
    EXPECT_EQ(store.settingsForCamera(std::nullopt), ColorSettings{});
}

// Preferences through which a test acts at the moments that matter: `onMapping` runs when
// the store touches the mapping (after a plain read, as another writer landing between the
// read and the write would; before a locked update, as a writer that took the lock first),
// `onRemove` just before a key is removed.
class WatchedPreferences final : public defaults::Preferences {
  public:
    explicit WatchedPreferences(defaults::Preferences& inner) : inner_(inner) {}

    defaults::ValueType typeOf(std::string_view key) const override { return inner_.typeOf(key); }
    std::optional<std::string> text(std::string_view key) const override {
        return inner_.text(key);
    }
    std::optional<bool> boolean(std::string_view key) const override { return inner_.boolean(key); }
    std::optional<defaults::Data> data(std::string_view key) const override {
        auto value = inner_.data(key);
        touched(key);
        return value;
    }
    void setText(std::string_view key, std::string_view value) override {
        inner_.setText(key, value);
    }
    void setBoolean(std::string_view key, bool value) override { inner_.setBoolean(key, value); }
    void setData(std::string_view key, const defaults::Data& value) override {
        inner_.setData(key, value);
    }
    void remove(std::string_view key) override {
        if (onRemove) {
            onRemove(key);
        }
        inner_.remove(key);
    }
    void updateData(std::string_view key, const DataChange& change) override {
        touched(key);
        inner_.updateData(key, change);
    }

    mutable std::function<void()> onMapping;  // runs once
    std::function<void(std::string_view)> onRemove;

  private:
    void touched(std::string_view key) const {
        if (key == kColorSettingsByCameraKey && onMapping) {
            auto run = std::move(onMapping);
            onMapping = nullptr;
            run();
        }
    }

    defaults::Preferences& inner_;
};

// Two copies of the program save their cameras at the same moment: neither entry is lost.
TEST_F(ColorSettingsStoreTest, ASaveByAnotherWriterMeanwhileIsKept) {
    WatchedPreferences watched(*prefs);
    ColorSettingsStore ours(watched);
    ColorSettingsStore theirs(*prefs);
    watched.onMapping = [&] { theirs.saveForCamera({0, 0, 0, 9}, "their-cam"); };
    ours.saveForCamera({0.5, 0, 0, 0}, "our-cam");

    const auto all = store.loadAll();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.count("their-cam"), 1u) << "the other writer's entry was written away";
    EXPECT_EQ(all.count("our-cam"), 1u);
}

// The older record reaches the mapping before its key goes, so that the program ending in
// between loses neither.
TEST_F(ColorSettingsStoreTest, OlderRecordIsStoredBeforeItsKeyIsRemoved) {
    WatchedPreferences watched(*prefs);
    ColorSettingsStore ours(watched);
    putText(kLegacyColorSettingsKey, R"({"gamma":2.5,"contrast":2})");
    std::optional<ColorSettingsByCamera> mappingAtRemoval;
    watched.onRemove = [&](std::string_view key) {
        if (key == kLegacyColorSettingsKey) {
            mappingAtRemoval = store.loadAll();
        }
    };
    EXPECT_EQ(ours.settingsForCamera("first"), (ColorSettings{1, 1, 0, 0}));
    ASSERT_TRUE(mappingAtRemoval) << "the older key was not removed";
    ASSERT_EQ(mappingAtRemoval->count("first"), 1u);
    EXPECT_EQ(mappingAtRemoval->at("first"), (ColorSettings{1, 1, 0, 0}));
    EXPECT_EQ(prefs->typeOf(kLegacyColorSettingsKey), defaults::ValueType::absent);
}

TEST_F(ColorSettingsStoreTest, UndecodableOlderRecordStays) {
    putText(kLegacyColorSettingsKey, R"({"gamma":"bright"})");
    EXPECT_FALSE(store.takeLegacy());
    EXPECT_EQ(prefs->typeOf(kLegacyColorSettingsKey), defaults::ValueType::data);
    EXPECT_EQ(store.settingsForCamera("cam"), ColorSettings{});
}

TEST(TemperatureLabelTest, RoundsToFiftyKelvin) {
    const std::pair<double, const char*> cases[] = {
        {0, "6500 K"}, {1, "9200 K"}, {-1, "5050 K"}, {0.5, "7600 K"}, {-0.5, "5650 K"},
    };
    for (const auto& [warmth, label] : cases) {
        EXPECT_EQ(temperatureLabel(warmth), label) << warmth;
    }
    EXPECT_EQ(temperatureLabel(4), "\u221e K");
}

// Run under ThreadSanitizer as well: a reader never sees parts of two records.
TEST(SettingsBoxTest, ReadsAreWholeUnderConcurrentWrites) {
    SettingsBox box;
    EXPECT_EQ(box.read(), ColorSettings{});
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i) {
            const double v = i;
            box.write({v, v, v, v});
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const ColorSettings s = box.read();
                if (s.contrast != s.brightness || s.warmth != s.brightness ||
                    s.tint != s.brightness) {
                    ++torn;
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(box.read(), (ColorSettings{20000, 20000, 20000, 20000}));
}

}  // namespace
}  // namespace corvane
