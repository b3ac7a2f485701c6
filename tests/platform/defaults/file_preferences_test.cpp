// The file store: persistence, the file's form, corrupt files kept aside, several writers,
// a writer killed midway, and writes that fail.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bundle_identifier.h"
#include "platform/base/unique_fd.h"
#include "platform/defaults/preferences.h"
#include "platform/log/logger.h"
#include "test_support.h"

namespace corvane::defaults {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// "preferences.json.corrupt-" and a UTC time as YYYYMMDDTHHMMSSZ.
bool isAsideName(std::string_view name) {
    constexpr std::string_view prefix = "preferences.json.corrupt-";
    constexpr std::string_view shape = "ddddddddTddddddZ";  // d: a digit
    if (!name.starts_with(prefix) || name.size() != prefix.size() + shape.size()) {
        return false;
    }
    name.remove_prefix(prefix.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool matches = shape[i] == 'd'
                                 ? std::isdigit(static_cast<unsigned char>(name[i])) != 0
                                 : name[i] == shape[i];
        if (!matches) {
            return false;
        }
    }
    return true;
}

// Waits for a forked child to end, at most `deadline`; one that has not is killed and reaped,
// and the wait fails.
bool reap(pid_t child, int& status, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    bool inTime = false;
    if (ended) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{ended.get(), POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            inTime = n == 1;
            break;
        }
    }
    if (!inTime) {
        ::kill(child, SIGKILL);
    }
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return inTime;
}

class FilePreferencesTest : public ::testing::Test {
  protected:
    std::unique_ptr<Preferences> open() { return makeFilePreferences(dir_.path(), sink_); }
    [[nodiscard]] fs::path file() const { return dir_.path() / "preferences.json"; }

    std::vector<fs::path> filesStartingWith(std::string_view prefix) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().starts_with(prefix)) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    std::vector<fs::path> asideFiles() const {
        return filesStartingWith("preferences.json.corrupt-");
    }
    std::vector<fs::path> temporaries() const { return filesStartingWith("preferences.json.tmp"); }

    std::vector<std::string> errors() const { return sink_->messages(log::Level::error); }

    TempDir dir_;
    std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(FilePreferencesTest, ValuesPersistAcrossStores) {
    const Data blob = {0x00, 0xff, 0x10};
    {
        auto prefs = open();
        prefs->setText("SelectedCameraID", "cam-1");
        prefs->setBoolean("VirtualCameraEnabled", true);
        prefs->setData("blob", blob);
        prefs->setText("removed", "x");
        prefs->remove("removed");
    }
    auto again = open();
    EXPECT_EQ(again->text("SelectedCameraID"), "cam-1");
    EXPECT_EQ(again->typeOf("VirtualCameraEnabled"), ValueType::boolean);
    EXPECT_EQ(again->boolean("VirtualCameraEnabled"), true);
    EXPECT_EQ(again->data("blob"), blob);
    EXPECT_EQ(again->typeOf("removed"), ValueType::absent);
    EXPECT_TRUE(errors().empty());
}

TEST_F(FilePreferencesTest, FileIsReadableJsonWithEachTypeInItsShape) {
    auto prefs = open();
    prefs->setText("name", "Corvane");
    prefs->setBoolean("on", false);
    const std::string record = R"({"warmth":0.5})";
    prefs->setData("record", Data(record.begin(), record.end()));
    prefs->setData("raw", Data{0xde, 0xad, 0xbe, 0xef});

    const std::string text = readBytes(file());
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "name": "Corvane",
        "on": false,
        "raw": {"base64": "3q2+7w=="},
        "record": {"utf8": "{\"warmth\":0.5}"}
    })"));
    EXPECT_EQ(text.substr(0, 14), "{\n    \"name\": ");  // indented, keys sorted
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(FilePreferencesTest, CreatesMissingFoldersPrivately) {
    const fs::path nested = dir_.path() / "config" / std::string(kAppBundleIdentifier);
    auto prefs = makeFilePreferences(nested, sink_);
    prefs->setBoolean("b", true);

    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((nested / "preferences.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(FilePreferencesTest, ReadsSeeAnotherStoresWrites) {
    auto first = open();
    auto second = open();
    first->setText("k", "from first");
    EXPECT_EQ(second->text("k"), "from first");
    second->setBoolean("k", true);
    EXPECT_EQ(first->typeOf("k"), ValueType::boolean);
    second->remove("k");
    EXPECT_EQ(first->typeOf("k"), ValueType::absent);
}

TEST_F(FilePreferencesTest, TwoStoresKeepEachOthersKeys) {
    auto first = open();
    auto second = open();  // loaded before the first one wrote
    first->setText("A", "a");
    second->setText("B", "b");
    auto third = open();
    EXPECT_EQ(third->text("A"), "a");
    EXPECT_EQ(third->text("B"), "b");
}

TEST_F(FilePreferencesTest, ThreadsOnTwoStoresLoseNoKey) {
    auto first = open();
    auto second = open();
    constexpr int kThreads = 4;
    constexpr int kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        Preferences& prefs = t % 2 == 0 ? *first : *second;
        threads.emplace_back([&prefs, t] {
            for (int k = 0; k < kKeys; ++k) {
                prefs.setText("t" + std::to_string(t) + "-" + std::to_string(k), "v");
                (void)prefs.typeOf("t0-0");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto check = open();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(check->text("t" + std::to_string(t) + "-" + std::to_string(k)), "v");
        }
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(FilePreferencesTest, TwoProcessesLoseNoKey) {
    constexpr int kKeys = 40;
    auto parent = open();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto prefs = makeFilePreferences(dir_.path(), std::make_shared<log::MemorySink>());
        for (int k = 0; k < kKeys; ++k) {
            prefs->setText("B" + std::to_string(k), "child");
        }
        ::_exit(0);
    }
    for (int k = 0; k < kKeys; ++k) {
        parent->setText("A" + std::to_string(k), "parent");
    }
    int status = 0;
    ASSERT_TRUE(reap(child, status)) << "the child did not end in time";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto check = open();
    for (int k = 0; k < kKeys; ++k) {
        EXPECT_EQ(check->text("A" + std::to_string(k)), "parent") << k;
        EXPECT_EQ(check->text("B" + std::to_string(k)), "child") << k;
    }
    EXPECT_EQ(parent->text("B0"), "child");
    EXPECT_TRUE(errors().empty());
}

// The change runs with the file lock held, on the value as another store last wrote it.
TEST_F(FilePreferencesTest, UpdateDataChangesTheFileAsItIsUnderItsLock) {
    auto ours = open();
    auto theirs = open();
    EXPECT_EQ(ours->data("blob"), std::nullopt);  // ours has read the file before theirs wrote
    theirs->setData("blob", {1});

    bool lockedDuringChange = false;
    ours->updateData("blob", [&](std::optional<Data> current) -> std::optional<Data> {
        UniqueFd other(::open((dir_.path() / "preferences.lock").c_str(), O_RDWR | O_CLOEXEC));
        lockedDuringChange =
            other && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        EXPECT_EQ(current, (Data{1}));
        Data next = current.value_or(Data{});
        next.push_back(2);
        return next;
    });
    EXPECT_TRUE(lockedDuringChange);
    EXPECT_EQ(theirs->data("blob"), (Data{1, 2}));
    EXPECT_EQ(ours->data("blob"), (Data{1, 2}));

    // Yielding nothing leaves the key, and the file, as they are.
    const std::string before = readBytes(file());
    ours->updateData("blob", [](std::optional<Data>) { return std::optional<Data>(); });
    ours->updateData("absent", [](std::optional<Data> current) {
        EXPECT_FALSE(current);
        return std::optional<Data>();
    });
    EXPECT_EQ(readBytes(file()), before);
    EXPECT_TRUE(errors().empty());
}

// Two processes appending to one value, each through a read-change-write: nothing is lost.
TEST_F(FilePreferencesTest, TwoProcessesUpdatingOneValueLoseNoChange) {
    constexpr int kRounds = 40;
    auto parent = open();
    const auto append = [](Preferences& prefs, std::uint8_t mark) {
        prefs.updateData("log", [mark](std::optional<Data> current) {
            Data next = current.value_or(Data{});
            next.push_back(mark);
            return std::optional<Data>(std::move(next));
        });
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto prefs = makeFilePreferences(dir_.path(), std::make_shared<log::MemorySink>());
        for (int k = 0; k < kRounds; ++k) {
            append(*prefs, 'B');
        }
        ::_exit(0);
    }
    for (int k = 0; k < kRounds; ++k) {
        append(*parent, 'A');
    }
    int status = 0;
    ASSERT_TRUE(reap(child, status)) << "the child did not end in time";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Data log = open()->data("log").value_or(Data{});
    EXPECT_EQ(std::count(log.begin(), log.end(), 'A'), kRounds);
    EXPECT_EQ(std::count(log.begin(), log.end(), 'B'), kRounds);
}

// A seccomp filter that answers fsync and fdatasync in this process with `action` from now
// on (no privileges needed once no_new_privs is set), with the flags seccomp(2) takes. What
// seccomp yields: a listener with SECCOMP_FILTER_FLAG_NEW_LISTENER, 0 without; -1 where the
// filter cannot be set.
int filterFsync(std::uint32_t action, unsigned flags) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return -1;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, action),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
#endif
}

// Makes fsync and fdatasync fail with EIO in this process from now on. False where the
// filter cannot be set.
bool failEveryFsync() {
    return filterFsync(SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA), 0) == 0;
}

// A new file that cannot be made durable never replaces the old one: the old file stays
// byte for byte, and the failure is logged.
TEST_F(FilePreferencesTest, FailingFsyncLeavesTheOldFileByteIdentical) {
    {
        auto prefs = open();
        prefs->setText("SelectedCameraID", "cam-1");
        prefs->setData("blob", {1, 2, 3});
    }
    const std::string before = readBytes(file());
    // Exit statuses of the child: 0 all as expected, 2 no filter, 3 nothing logged.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto sink = std::make_shared<log::MemorySink>();
        auto prefs = makeFilePreferences(dir_.path(), sink);
        if (!failEveryFsync()) {
            ::_exit(2);
        }
        prefs->setText("SelectedCameraID", "cam-2");
        prefs->updateData("blob", [](std::optional<Data>) { return std::optional<Data>(Data{9}); });
        const auto logged = sink->messages(log::Level::error);
        const bool bothFailed =
            logged.size() == 2 && std::all_of(logged.begin(), logged.end(), [](const auto& m) {
                return m.find("could not be written: fsync: ") != std::string::npos;
            });
        ::_exit(bothFailed ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(reap(child, status)) << "the child did not end in time";
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no seccomp filter here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed writes were not each logged";
    EXPECT_EQ(readBytes(file()), before);
    EXPECT_TRUE(temporaries().empty());
}

// Makes fsync and fdatasync of a folder fail with EIO in this process from now on, while
// files still sync: the filter hands each such call to a thread started before it (so its own
// calls pass), which looks at what the descriptor is. False where the filter cannot be set.
bool failFolderFsync() {
    int handOver[2];
    if (::pipe2(handOver, O_CLOEXEC) != 0) {
        return false;
    }
    std::thread([from = handOver[0]] {
        int listener = -1;
        if (::read(from, &listener, sizeof listener) != sizeof listener || listener < 0) {
            return;
        }
        for (;;) {
            seccomp_notif call{};
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
                if (errno == EINTR || errno == ENOENT) {
                    continue;
                }
                return;
            }
            seccomp_notif_resp answer{};
            answer.id = call.id;
            struct stat st {};
            // The caller is a thread of this process: its descriptor is ours too. Looked at by
            // its name in /proc rather than used, which ThreadSanitizer would take for a race
            // with the thread that opened it (the kernel orders the two, out of its sight).
            const std::string descriptor =
                "/proc/self/fd/" + std::to_string(static_cast<int>(call.data.args[0]));
            if (::stat(descriptor.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                answer.error = -EIO;
            } else {
                answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            }
            ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        }
    }).detach();
    const int listener = filterFsync(SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    const bool handed = ::write(handOver[1], &listener, sizeof listener) == sizeof listener;
    ::close(handOver[1]);
    return listener >= 0 && handed;
}

// The new file is in place once renamed; a folder that cannot be synced afterwards only puts
// its durability across a power cut in doubt: the value is written, and that is said once.
TEST_F(FilePreferencesTest, FolderThatCannotBeSyncedAfterTheRenameLogsOneErrorAndKeepsTheValue) {
    open()->setText("k", "old");
    // Exit statuses of the child: 0 all as expected, 2 no filter, 3 not the one error, 4 the
    // value not served.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto sink = std::make_shared<log::MemorySink>();
        auto prefs = makeFilePreferences(dir_.path(), sink);
        if (!failFolderFsync()) {
            ::_exit(2);
        }
        prefs->setText("k", "new");
        const auto logged = sink->messages(log::Level::error);
        for (const auto& m : logged) {
            std::cerr << "child logged: " << m << "\n";
        }
        const std::string expected = "Preferences folder " + dir_.path().string() +
                                     " could not be synced: fsync folder: " + std::strerror(EIO);
        if (logged.size() != 1 || logged[0] != expected) {
            ::_exit(3);
        }
        ::_exit(prefs->text("k") == "new" ? 0 : 4);
    }
    int status = 0;
    ASSERT_TRUE(reap(child, status)) << "the child did not end in time";
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no seccomp filter here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(open()->text("k"), "new");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(errors().empty());
}

struct CorruptCase {
    const char* name;
    std::string bytes;
};

class CorruptFileTest : public FilePreferencesTest,
                        public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptFileTest, IsKeptAsideIntactWithOneErrorAndTheStoreStartsEmpty) {
    const std::string original = GetParam().bytes;
    writeBytes(file(), original);

    auto prefs = open();
    EXPECT_EQ(prefs->typeOf("a"), ValueType::absent);
    EXPECT_EQ(prefs->typeOf("SelectedCameraID"), ValueType::absent);

    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(isAsideName(aside[0].filename().string())) << aside[0];
    EXPECT_EQ(readBytes(aside[0]), original);
    EXPECT_FALSE(fs::exists(file()));

    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    EXPECT_EQ(records[0].subsystem, kAppBundleIdentifier);
    EXPECT_EQ(records[0].category, "Preferences");
    EXPECT_EQ(records[0].message, "Preferences file " + file().string() +
                                      " could not be read; kept it as " + aside[0].string());

    prefs->setBoolean("fresh", true);
    EXPECT_EQ(nlohmann::json::parse(readBytes(file())), nlohmann::json::parse(R"({"fresh":true})"));
    EXPECT_EQ(readBytes(aside[0]), original);
    EXPECT_EQ(sink_->records().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptFileTest,
    ::testing::Values(CorruptCase{"GarbageBytes", std::string("\xff\xfe\0garbage\x01", 12)},
                      CorruptCase{"Empty", ""},
                      CorruptCase{"TruncatedJson", R"({"SelectedCameraID": "cam-1", "Virt)"},
                      CorruptCase{"JsonArray", R"(["SelectedCameraID", true])"},
                      CorruptCase{"UnknownValueShape", R"({"a": "kept", "b": 42})"},
                      CorruptCase{"UnknownBlobShape", R"({"a": {"hex": "00ff"}})"},
                      CorruptCase{"BadBase64", R"({"a": {"base64": "%%%"}})"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(FilePreferencesTest, CorruptFileFoundByAWriteIsKeptAsideBeforeTheWrite) {
    auto prefs = open();
    writeBytes(file(), "not json");  // replaced behind the store's back
    prefs->setText("k", "v");

    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readBytes(aside[0]), "not json");
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(open()->text("k"), "v");
}

TEST_F(FilePreferencesTest, SecondCorruptFileNeverReplacesTheFirst) {
    writeBytes(file(), "first bad");
    (void)open();
    writeBytes(file(), "second bad");
    (void)open();

    std::vector<std::string> kept;
    for (const auto& path : asideFiles()) {
        kept.push_back(readBytes(path));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"first bad", "second bad"}));
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(FilePreferencesTest, UnreadableFileIsKeptAside) {
    fs::create_directory(file());  // reading a folder fails, for root too
    fs::path marker = file() / "inside";
    writeBytes(marker, "kept");

    auto prefs = open();
    EXPECT_EQ(prefs->typeOf("k"), ValueType::absent);
    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readBytes(aside[0] / "inside"), "kept");
    EXPECT_EQ(errors().size(), 1u);
    prefs->setText("k", "v");
    EXPECT_EQ(open()->text("k"), "v");
}

// A child saves two large values in turn and is killed at a random point; what is left on
// disk must parse and hold one of them whole.
TEST_F(FilePreferencesTest, SaveKilledMidwayLeavesTheOldOrTheNewFile) {
    const std::string values[2] = {std::string(300'000, 'a') + "end-a",
                                   std::string(200'000, 'b') + "end-b"};
    std::mt19937 random(20261218);
    int leftTemporaries = 0;
    for (int round = 0; round < 50; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            auto prefs = makeFilePreferences(dir_.path(), std::make_shared<log::MemorySink>());
            for (unsigned long i = 0;; ++i) {
                prefs->setText("big", values[i % 2]);
                prefs->setBoolean("odd", i % 2 == 1);
                const char tick = 'w';
                if (::write(progress[1], &tick, 1) != 1) {
                    ::_exit(1);
                }
            }
        }
        ::close(progress[1]);
        ASSERT_EQ(::fcntl(progress[0], F_SETFL, O_NONBLOCK), 0);
        const auto tryTick = [fd = progress[0]] {
            char tick = 0;
            return ::read(fd, &tick, 1) == 1;
        };
        const auto waitTick = [&] {
            pollfd ready{progress[0], POLLIN, 0};
            while (!tryTick()) {
                ::poll(&ready, 1, -1);
            }
        };
        const int writes = std::uniform_int_distribution<int>(1, 3)(random);
        for (int seen = 0; seen < writes; ++seen) {
            waitTick();
        }
        // Measures one loop of the child in polls of the pipe, then kills it after a random
        // share of that many polls: the kill lands anywhere in a save, whatever its speed.
        long pollsPerLoop = 0;
        while (!tryTick()) {
            ++pollsPerLoop;
        }
        const long polls = std::uniform_int_distribution<long>(0, pollsPerLoop)(random);
        for (long i = 0; i < polls; ++i) {
            (void)tryTick();
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_TRUE(reap(child, status)) << "the child did not end in time";
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        leftTemporaries += temporaries().empty() ? 0 : 1;
        const auto json = nlohmann::json::parse(readBytes(file()), nullptr, false);
        ASSERT_TRUE(json.is_object()) << "round " << round;
        ASSERT_TRUE(json.contains("big") && json["big"].is_string()) << "round " << round;
        const auto& big = json["big"].get_ref<const std::string&>();
        ASSERT_TRUE(big == values[0] || big == values[1]) << "round " << round;
    }
    auto prefs = open();
    EXPECT_TRUE(prefs->text("big") == values[0] || prefs->text("big") == values[1]);
    EXPECT_TRUE(errors().empty());
    prefs->setBoolean("after", true);
    EXPECT_TRUE(temporaries().empty());  // a writer clears what killed writers left
    std::cout << "killed during a save (temporary file left) in " << leftTemporaries
              << " of 50 rounds\n";
}

// A change that cannot be written is kept, in memory and for the next write, whichever way
// it was made: the per-camera colour settings go through updateData.
TEST_F(FilePreferencesTest, WriteIntoAFolderThatBecameAFileFailsAndKeepsTheValue) {
    struct Case {
        const char* name;
        std::function<void(Preferences&)> change;
        std::function<bool(const Preferences&)> holdsIt;
    };
    const Case cases[] = {
        {"setText", [](Preferences& p) { p.setText("k", "v"); },
         [](const Preferences& p) { return p.text("k") == "v"; }},
        {"updateData",
         [](Preferences& p) {
             p.updateData("k", [](std::optional<Data> current) {
                 Data next = current.value_or(Data{});
                 next.push_back(7);
                 return std::optional<Data>(std::move(next));
             });
         },
         [](const Preferences& p) { return p.data("k") == Data{7}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_.path() / c.name;
        const auto sink = std::make_shared<log::MemorySink>();
        auto prefs = makeFilePreferences(folder, sink);
        prefs->setBoolean("before", true);
        fs::remove_all(folder);
        writeBytes(folder, "a file where the folder was");

        c.change(*prefs);
        const auto failures = sink->messages(log::Level::error);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(failures[0].starts_with("Preferences file " +
                                            (folder / "preferences.json").string() +
                                            " could not be written: "))
            << failures[0];
        EXPECT_TRUE(c.holdsIt(*prefs));

        // Once the folder can exist again, the next write brings the kept change along.
        fs::remove(folder);
        prefs->setBoolean("later", true);
        auto again = makeFilePreferences(folder, sink);
        EXPECT_TRUE(c.holdsIt(*again));
        EXPECT_EQ(again->boolean("later"), true);
        EXPECT_EQ(sink->messages(log::Level::error).size(), 1u);
    }
}

// RLIMIT_FSIZE makes write() fail partway like a full disk does, for root as well.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previousHandler_);
    }

  private:
    rlimit saved_{};
    sighandler_t previousHandler_ = SIG_DFL;
};

TEST_F(FilePreferencesTest, FullDiskKeepsTheOldFileAndTheValueInMemory) {
    auto prefs = open();
    prefs->setText("small", "s");
    const std::string before = readBytes(file());
    const std::string big(64 * 1024, 'x');
    {
        FileSizeLimit limit(4096);
        prefs->setText("big", big);
    }
    EXPECT_EQ(readBytes(file()), before);
    EXPECT_TRUE(temporaries().empty());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].starts_with("Preferences file " + file().string() +
                                        " could not be written: write: "))
        << errors()[0];
    EXPECT_EQ(prefs->text("big"), big);
    EXPECT_EQ(prefs->text("small"), "s");

    prefs->setBoolean("next", true);
    auto again = open();
    EXPECT_EQ(again->text("big"), big);
    EXPECT_EQ(again->boolean("next"), true);
    EXPECT_EQ(errors().size(), 1u);
}

// Running out of descriptors says nothing about the file: it must not be kept aside as
// corrupt, and the store keeps serving what it has until the file can be read again.
TEST_F(FilePreferencesTest, FileThatCannotBeOpenedForNowIsNotTakenForCorrupt) {
#if defined(__SANITIZE_ADDRESS__)
    // That build's undefined-behaviour checker opens a pipe to check each virtual call, so
    // with no descriptor left it reports the logger's call as bad.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
    auto reader = open();
    auto writer = open();
    writer->setText("k", "old");
    EXPECT_EQ(reader->text("k"), "old");
    writer->setText("k", "new");
    {
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(lowestFree);  // every further open fails
        ::setrlimit(RLIMIT_NOFILE, &limited);
        const auto during = reader->text("k");
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(during, "old");
    }
    EXPECT_TRUE(asideFiles().empty());
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(reader->text("k"), "new");
}

TEST_F(FilePreferencesTest, TextThatIsNotUtf8IsRefusedWithAnError) {
    auto prefs = open();
    prefs->setText("k", "ok");
    prefs->setText("k", "\xff\xfe");
    EXPECT_EQ(prefs->text("k"), "ok");
    EXPECT_EQ(errors().size(), 1u);
}

class DefaultDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        save("XDG_CONFIG_HOME", xdg_);
        save("HOME", home_);
    }
    void TearDown() override {
        restore("XDG_CONFIG_HOME", xdg_);
        restore("HOME", home_);
    }
    static void set(const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) {
            slot = v;
        }
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        set(name, slot ? slot->c_str() : nullptr);
    }
    std::optional<std::string> xdg_;
    std::optional<std::string> home_;
};

TEST_F(DefaultDirectoryTest, FollowsXdgConfigHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/config", "/home/u", "/x/config/app.corvane.Ostrel"},
        {nullptr, "/home/u", "/home/u/.config/app.corvane.Ostrel"},
        {"", "/home/u", "/home/u/.config/app.corvane.Ostrel"},
        {"relative/config", "/home/u", "/home/u/.config/app.corvane.Ostrel"},
    };
    for (const auto& c : cases) {
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(defaultPreferencesDirectory(), fs::path(c.expected))
            << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST_F(DefaultDirectoryTest, WithoutHomeUsesTheUserDatabase) {
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    set("XDG_CONFIG_HOME", nullptr);
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative"}) {
        set("HOME", home);
        EXPECT_EQ(defaultPreferencesDirectory(),
                  fs::path(user->pw_dir) / ".config" / std::string(kAppBundleIdentifier));
    }
}

}  // namespace
}  // namespace corvane::defaults
