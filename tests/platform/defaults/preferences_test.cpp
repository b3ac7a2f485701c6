// Behaviour every Preferences implementation shares, run against the in-memory store and the
// file store alike.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/preferences.h"
#include "platform/log/logger.h"
#include "test_support.h"

namespace corvane::defaults {
namespace {

using testing::TempDir;

struct Implementation {
    const char* name;
    std::function<std::unique_ptr<Preferences>(const TempDir&, std::shared_ptr<log::Sink>)> make;
};

class PreferencesContract : public ::testing::TestWithParam<Implementation> {
  protected:
    void SetUp() override { prefs_ = GetParam().make(dir_, sink_); }

    TempDir dir_;
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
    std::unique_ptr<Preferences> prefs_;
};

TEST_P(PreferencesContract, AbsentKeyReadsAsNothing) {
    EXPECT_EQ(prefs_->typeOf("missing"), ValueType::absent);
    EXPECT_FALSE(prefs_->text("missing"));
    EXPECT_FALSE(prefs_->boolean("missing"));
    EXPECT_FALSE(prefs_->data("missing"));
}

TEST_P(PreferencesContract, TextRoundTripsAndReadsOnlyAsText) {
    for (std::string value : {std::string(), std::string("Ünïcødé ✓"), std::string("a\0b", 3)}) {
        prefs_->setText("k", value);
        EXPECT_EQ(prefs_->typeOf("k"), ValueType::text);
        EXPECT_EQ(prefs_->text("k"), value);
        EXPECT_FALSE(prefs_->boolean("k"));
        EXPECT_FALSE(prefs_->data("k"));
    }
}

TEST_P(PreferencesContract, BooleanRoundTripsAndReadsOnlyAsBoolean) {
    for (bool value : {true, false}) {
        prefs_->setBoolean("k", value);
        EXPECT_EQ(prefs_->typeOf("k"), ValueType::boolean);
        EXPECT_EQ(prefs_->boolean("k"), value);
        EXPECT_FALSE(prefs_->text("k"));
        EXPECT_FALSE(prefs_->data("k"));
    }
}

TEST_P(PreferencesContract, DataRoundTripsAndReadsOnlyAsData) {
    Data everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte.push_back(static_cast<std::uint8_t>(b));
    }
    const Data cases[] = {
        {},
        {'{', '"', 'x', '"', ':', '1', '}'},
        {0x00, 0x41},
        {0xff, 0x00, 0xfe},
        {0xc0, 0x80},        // overlong NUL
        {0xed, 0xa0, 0x80},  // a surrogate
        {0xe2, 0x82},        // cut off in a character
        {0xf0, 0x9f, 0x98, 0x80},
        everyByte,
    };
    for (const Data& value : cases) {
        prefs_->setData("k", value);
        EXPECT_EQ(prefs_->typeOf("k"), ValueType::data);
        EXPECT_EQ(prefs_->data("k"), value);
        EXPECT_FALSE(prefs_->text("k"));
        EXPECT_FALSE(prefs_->boolean("k"));
    }
}

TEST_P(PreferencesContract, SettingAnotherTypeReplacesTheValue) {
    prefs_->setText("k", "true");
    prefs_->setBoolean("k", true);
    EXPECT_EQ(prefs_->typeOf("k"), ValueType::boolean);
    EXPECT_FALSE(prefs_->text("k"));
    prefs_->setData("k", Data{1});
    EXPECT_EQ(prefs_->typeOf("k"), ValueType::data);
    EXPECT_FALSE(prefs_->boolean("k"));
}

TEST_P(PreferencesContract, RemoveDeletesOnlyThatKey) {
    prefs_->setBoolean("gone", true);
    prefs_->setText("kept", "v");
    prefs_->remove("gone");
    prefs_->remove("never-there");
    EXPECT_EQ(prefs_->typeOf("gone"), ValueType::absent);
    EXPECT_FALSE(prefs_->boolean("gone"));
    EXPECT_EQ(prefs_->text("kept"), "v");
}

TEST_P(PreferencesContract, NormalUseLogsNothing) {
    prefs_->setText("t", "v");
    prefs_->setBoolean("b", false);
    prefs_->setData("d", Data{0xff});
    prefs_->remove("t");
    (void)prefs_->typeOf("b");
    EXPECT_TRUE(sink_->records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, PreferencesContract,
    ::testing::Values(Implementation{"Memory",
                                     [](const TempDir&, std::shared_ptr<log::Sink>) {
                                         return makeMemoryPreferences();
                                     }},
                      Implementation{"File",
                                     [](const TempDir& dir, std::shared_ptr<log::Sink> sink) {
                                         return makeFilePreferences(dir.path(), std::move(sink));
                                     }}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace corvane::defaults
