#include "platform/dispatch/descriptor_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/unique_fd.h"
#include "tests/support/eventually.h"

namespace corvane::dispatch {
namespace {

using corvane::testing::eventually;

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = UniqueFd(fds[0]);
        write = UniqueFd(fds[1]);
    }
    void send(char c) const { ASSERT_EQ(::write(write.get(), &c, 1), 1); }
    UniqueFd read;
    UniqueFd write;
};

// Each readable turn calls back once the reader took what was there; a watch destroyed
// while nothing is readable ends without a further call.
TEST(DescriptorWatchTest, CallsBackForEachReadableTurnAndNeverAfterItsEnd) {
    Pipe pipe;
    std::atomic<int> bytes{0};
    std::atomic<int> calls{0};
    auto watch = std::make_unique<DescriptorWatch>(pipe.read.get(), [&] {
        char buffer[8];
        const ssize_t n = ::read(pipe.read.get(), buffer, sizeof buffer);
        bytes += n > 0 ? static_cast<int>(n) : 0;
        ++calls;
    });
    pipe.send('a');
    ASSERT_TRUE(eventually([&] { return bytes.load() == 1; }));
    pipe.send('b');
    pipe.send('c');
    ASSERT_TRUE(eventually([&] { return bytes.load() == 3; }));
    watch.reset();  // joins
    const int before = calls.load();
    pipe.send('d');
    EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace corvane::dispatch
