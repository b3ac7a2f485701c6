#include "platform/cmio/core/stream_starts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace corvane::cmio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A source that answers as told and counts what it was asked.
class ScriptedSource final : public StreamSource {
  public:
    bool authorize = true;
    std::optional<Error> startError;
    std::optional<Error> stopError;
    int starts = 0;
    int stops = 0;

    std::vector<StreamFormat> formats() const override { return {}; }
    PropertySet availableProperties() const override { return {}; }
    StreamProperties streamProperties(const PropertySet&) const override { return {}; }
    std::optional<Error> setStreamProperties(const StreamProperties&) override {
        return std::nullopt;
    }
    bool authorizedToStartStream(const ClientPtr&) override { return authorize; }
    std::optional<Error> startStream() override {
        ++starts;
        return startError;
    }
    std::optional<Error> stopStream() override {
        ++stops;
        return stopError;
    }
};

TEST(StreamStarts, EachClientStartsAStreamOnceAndStopsOnlyWhatItStarted) {
    StreamStarts s;
    EXPECT_TRUE(s.begin(7, 1));
    EXPECT_FALSE(s.begin(7, 1)) << "a second start by the same client";
    EXPECT_TRUE(s.begin(7, 3));
    EXPECT_TRUE(s.begin(9, 1));
    EXPECT_THAT(s.clientsOf(7), ElementsAre(1u, 3u));
    EXPECT_EQ(s.count(7), 2u);

    EXPECT_FALSE(s.end(7, 2)) << "one viewer cannot stop another's stream";
    EXPECT_FALSE(s.end(8, 1)) << "a stream nobody started";
    EXPECT_TRUE(s.end(7, 3));
    EXPECT_FALSE(s.end(7, 3)) << "stopped already";
    EXPECT_TRUE(s.started(7, 1));
    EXPECT_FALSE(s.started(7, 3));

    // A client that leaves ends what it started, and only that.
    EXPECT_TRUE(s.begin(5, 3));
    EXPECT_THAT(s.endAll(1), ElementsAre(7u, 9u));
    EXPECT_THAT(s.clientsOf(7), IsEmpty());
    EXPECT_EQ(s.count(9), 0u);
    EXPECT_THAT(s.clientsOf(5), ElementsAre(3u));
    EXPECT_THAT(s.endAll(1), IsEmpty());
}

TEST(StreamStarts, TheSourceDecidesAndARefusalWithoutACodeIsAnIllegalOperation) {
    struct Case {
        const char* name;
        bool authorize;
        std::optional<Error> error;
        Status start;  // what a start answers
        int sourceStarts;
        Status stop;  // what a stop answers, with the same error
    };
    const Case cases[] = {
        {"started", true, std::nullopt, kStatusOK, 1, kStatusOK},
        {"not authorised", false, std::nullopt, kStatusIllegalOperation, 0, kStatusOK},
        {"refused with a code", true, Error{kStatusUnavailable, "busy"}, kStatusUnavailable, 1,
         kStatusUnavailable},
        {"refused without one", true, Error{kStatusOK, "no"}, kStatusIllegalOperation, 1,
         kStatusIllegalOperation},
    };
    const auto client = std::make_shared<Client>(1, "viewer");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source;
        source.authorize = c.authorize;
        source.startError = c.error;
        source.stopError = c.error;
        EXPECT_EQ(askToStart(source, client), c.start);
        EXPECT_EQ(source.starts, c.sourceStarts);
        EXPECT_EQ(askToStop(source, client), c.stop);
        EXPECT_EQ(source.stops, 1);
    }
}

}  // namespace
}  // namespace corvane::cmio
