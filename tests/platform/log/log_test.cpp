#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/base/bundle_identifier.h"
#include "platform/log/logger.h"

namespace corvane::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The formats the system logs, word for word, with the arguments it gives them.
TEST(Format, RendersTheSystemsFormats) {
    EXPECT_EQ(format("camera access granted=%{bool,public}d device=%{public}s", true,
                     std::string("0x1420000046d0825")),
              "camera access granted=true device=0x1420000046d0825");
    EXPECT_EQ(format("session started=%{bool,public}d device=%{public}s inputs=%ld outputs=%ld",
                     false, "HD Webcam C615", 1L, 0L),
              "session started=false device=HD Webcam C615 inputs=1 outputs=0");
    EXPECT_EQ(format("first frame %ldx%ld", 1920L, 1080L), "first frame 1920x1080");
    EXPECT_EQ(format("draw #%ld drawable=%{bool,public}d size=%fx%f hasImage=%{bool,public}d", 121L,
                     true, 1280.0, 720.5, false),
              "draw #121 drawable=true size=1280.000000x720.500000 hasImage=false");
    EXPECT_EQ(format("No capture device with id %{public}s", std::string_view("abc")),
              "No capture device with id abc");
    EXPECT_EQ(format("Cannot open %{public}s: %{public}s", "Cam", "busy"), "Cannot open Cam: busy");
    EXPECT_EQ(format("Replacing %{public}s with %{public}s", "1.0", "1.1"),
              "Replacing 1.0 with 1.1");
    EXPECT_EQ(format("100%% done"), "100% done");
    EXPECT_EQ(format("%%%{public}s%%", "x"), "%x%");
    EXPECT_EQ(format("no directives"), "no directives");
    EXPECT_EQ(format(""), "");
}

TEST(Format, RendersEachDirective) {
    EXPECT_EQ(format("%{public}s", "text"), "text");
    EXPECT_EQ(format("%s", std::string("plain")), "plain");
    EXPECT_EQ(format("%{bool,public}d %{bool}d %{public,bool}d", true, false, true),
              "true false true");
    EXPECT_EQ(format("%{bool,public}d %{bool,public}d", 0, 7), "false true");  // integers too
    EXPECT_EQ(format("%ld %ld", LONG_MIN, LONG_MAX), "-9223372036854775808 9223372036854775807");
    EXPECT_EQ(format("%lu %u", ULONG_MAX, 7u), "18446744073709551615 7");
    EXPECT_EQ(format("%d %d", -3, true), "-3 1");  // a bool under %d prints as a number
    EXPECT_EQ(format("%{public}ld", 42L), "42");
    EXPECT_EQ(format("%f %f %f", 0.0, -1.25, 1.0 / 3.0), "0.000000 -1.250000 0.333333");
    EXPECT_EQ(format("%f", 48.6f), "48.599998");  // a float widens to double first
    EXPECT_EQ(format("%f", 1e20), "100000000000000000000.000000");
}

TEST(Format, OutsideTextIsOnlyData) {
    // Directives inside an argument are printed, never interpreted.
    EXPECT_EQ(format("Extension request failed: %{public}s", "bad %s %n %d %{public}s %%"),
              "Extension request failed: bad %s %n %d %{public}s %%");
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(format("[%{public}s]", withNul), std::string("[a\0b]", 5));
    const char* nothing = nullptr;
    EXPECT_EQ(format("device=%{public}s", nothing), "device=(null)");
}

TEST(Format, RedactsPrivateArguments) {
    EXPECT_EQ(format("user %{private}s id %{private}ld ok=%{bool,private}d", "ann", 5L, true),
              "user <private> id <private> ok=<private>");
}

// What the compile-time check refuses; a call with any of these does not compile.
static_assert(
    formatAccepts<bool, const char*>("camera access granted=%{bool,public}d device=%{public}s"));
static_assert(formatAccepts<bool, std::string, long, long>(
    "session started=%{bool,public}d device=%{public}s inputs=%ld outputs=%ld"));
static_assert(formatAccepts<long, bool, double, double, bool>(
    "draw #%ld drawable=%{bool,public}d size=%fx%f hasImage=%{bool,public}d"));
static_assert(formatAccepts<>("%%"));
static_assert(!formatAccepts<int>("%{public}s"), "an integer for text");
static_assert(!formatAccepts<const char*>("%ld"), "text for an integer");
static_assert(!formatAccepts<double>("%ld"), "a double for an integer");
static_assert(!formatAccepts<long>("%f"), "an integer for a double");
static_assert(!formatAccepts<const char*>("%{bool,public}d"), "text for a bool");
static_assert(!formatAccepts<>("%ld"), "a directive without an argument");
static_assert(!formatAccepts<long, long>("%ld"), "an argument without a directive");
static_assert(!formatAccepts<int>("%x"), "an unsupported conversion");
static_assert(!formatAccepts<int>("%5d"), "a width");
static_assert(!formatAccepts<const char*>("%{secret}s"), "an unknown attribute");
static_assert(!formatAccepts<const char*>("%{public"), "an unterminated attribute");
static_assert(!formatAccepts<>("50%"), "a lone percent sign");
static_assert(!formatAccepts<bool>("%{bool}s"), "bool on a string conversion");

TEST(Logger, WritesRecordsWithSubsystemCategoryAndLevel) {
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink, kAppBundleIdentifier, "AppModel");
    EXPECT_EQ(log.subsystem(), "app.corvane.Ostrel");
    EXPECT_EQ(log.category(), "AppModel");
    log.info("camera access granted=%{bool,public}d device=%{public}s", true, "cam-1");
    log.error("Extension request failed: %{public}s", "denied");
    log.info("first frame %ldx%ld", 1920L, 1080L);

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].level, Level::error);
    EXPECT_EQ(records[1].subsystem, "app.corvane.Ostrel");
    EXPECT_EQ(records[1].category, "AppModel");
    EXPECT_EQ(records[1].message, "Extension request failed: denied");
    EXPECT_THAT(sink->messages(Level::info),
                ElementsAre("camera access granted=true device=cam-1", "first frame 1920x1080"));
    EXPECT_THAT(sink->messages(Level::error), ElementsAre("Extension request failed: denied"));
    EXPECT_EQ(sink->count("first frame 1920x1080"), 1u);
    EXPECT_EQ(sink->count("first frame"), 0u);
    sink->clear();
    EXPECT_TRUE(sink->messages().empty());
}

// No sink means no output anywhere: nothing on stderr or stdout, at either level.
TEST(Logger, WithoutASinkDoesNothing) {
    Logger log(nullptr, "s", "c");
    EXPECT_EQ(log.sink(), nullptr);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    log.info("%{public}s", "dropped");
    log.error("%{public}s", "dropped too");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(MemorySink, TakesRecordsFromSeveralThreads) {
    auto sink = std::make_shared<MemorySink>();
    Logger log(sink, "s", "c");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (long i = 0; i < 250; ++i) {
                log.info("n=%ld", i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sink->records().size(), 1000u);
    EXPECT_EQ(sink->count("n=249"), 4u);
}

class ConsoleLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            savedTz_ = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static std::chrono::system_clock::time_point at(std::int64_t unixSeconds, int millis) {
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(unixSeconds) + std::chrono::microseconds(millis * 1000 + 999));
    }

  private:
    std::optional<std::string> savedTz_;
};

TEST_F(ConsoleLineTest, HasTimeSubsystemCategoryLevelAndMessage) {
    struct Case {
        Level level;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {Level::info, "session started=true",
         "2026-12-18 09:25:36.123 app.corvane.Ostrel Camera info: session started=true\n"},
        {Level::error, "No capture device with id x",
         "2026-12-18 09:25:36.123 app.corvane.Ostrel Camera error: No capture device with id x\n"},
        {Level::info, "two\nlines\r",
         "2026-12-18 09:25:36.123 app.corvane.Ostrel Camera info: two\\nlines\\r\n"},
    };
    for (const auto& c : cases) {
        const Record record{c.level, "app.corvane.Ostrel", "Camera", c.message};
        EXPECT_EQ(formatLine(record, at(1797585936, 123)), c.line);
    }
}

// Reads what `write` sends to a file descriptor.
template <class Write>
std::string captureFd(int fd, Write write) {
    const int file = memfd_create("log-capture", MFD_CLOEXEC);
    const int saved = dup(fd);
    dup2(file, fd);
    write();
    dup2(saved, fd);
    close(saved);
    std::string out(static_cast<std::size_t>(lseek(file, 0, SEEK_END)), '\0');
    if (pread(file, out.data(), out.size(), 0) < 0) {
        out.clear();
    }
    close(file);
    return out;
}

TEST_F(ConsoleLineTest, TheStderrSinkWritesOneLinePerRecord) {
    const std::string out = captureFd(STDERR_FILENO, [] {
        Logger log(makeStderrSink(), "app.corvane.Ostrel.CameraExtension", "Extension");
        log.error("consumeSampleBuffer failed: %{public}s", "timed out");
        log.info("%{public}s", "second");
    });
    EXPECT_THAT(out,
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                             "app\\.corvane\\.Ostrel\\.CameraExtension Extension error: "
                             "consumeSampleBuffer failed: timed out\n"
                             "[-0-9: .]+ app\\.corvane\\.Ostrel\\.CameraExtension Extension "
                             "info: second\n"));
}

TEST(SystemSink, IsTheJournalWhenItsSocketExistsOtherwiseStderr) {
    // Either way a record can be written without failing.
    auto sink = makeSystemSink();
    ASSERT_NE(sink, nullptr);
    if (!journalAvailable()) {
        const std::string out = captureFd(STDERR_FILENO, [&] {
            sink->write(Record{Level::info, "s", "c", "to stderr"});
        });
        EXPECT_THAT(out, ::testing::EndsWith(" s c info: to stderr\n"));
    }
}

}  // namespace
}  // namespace corvane::log
