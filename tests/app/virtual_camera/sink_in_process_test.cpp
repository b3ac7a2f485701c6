// The sink against the real extension on the in-process camera system.
#include <gtest/gtest.h>

#include "app/virtual_camera/virtual_camera_sink.h"
#include "platform/base/bundle_identifier.h"
#include "tests/app/virtual_camera/in_process_extension.h"

namespace corvane {
namespace {

using InProcessSinkTest = testing::InProcessExtension;

TEST_F(InProcessSinkTest, FeedsTheExtensionWhichForwardsToAViewer) {
    auto viewer = system.connect("viewer");
    const auto device = VirtualCameraSink::findDeviceID(*viewer);
    ASSERT_TRUE(device);
    const auto output = viewer->deviceStreams(*device).at(0);
    std::vector<cmio::SampleBufferPtr> seen;
    ASSERT_EQ(viewer->setFrameHandler(
                  output, [&](const cmio::ReceivedFrame& f) { seen.push_back(f.sampleBuffer); }),
              cmio::kStatusOK);
    ASSERT_EQ(viewer->startStream(*device, output), cmio::kStatusOK);

    VirtualCameraSink sink(system.connect(std::string(kAppBundleIdentifier)), logSink, clock);
    ASSERT_EQ(sink.start(), std::nullopt);
    loop.runUntilIdle();
    seen.clear();  // the first idle frame
    auto buffer = sink.makePixelBuffer();
    ASSERT_NE(buffer, nullptr);
    sink.send(buffer);
    loop.runUntilIdle();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->imageBuffer(), buffer) << "forwarded as it came";
    sink.stop();
    EXPECT_FALSE(sink.isRunning());
}

TEST_F(InProcessSinkTest, AnotherProgramCannotStartTheSink) {
    VirtualCameraSink sink(system.connect("unidentified:/usr/bin/other"), logSink, clock);
    const auto error = sink.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, StartError::startFailed(cmio::kStatusIllegalOperation));
    EXPECT_FALSE(sink.isRunning());
}

TEST_F(InProcessSinkTest, NoExtensionMeansNoDevice) {
    cmio::InProcessCameraSystem empty{loop.makeQueue("empty")};
    VirtualCameraSink sink(empty.connect(std::string(kAppBundleIdentifier)), logSink, clock);
    EXPECT_EQ(sink.start(), StartError::deviceNotFound());
}

}  // namespace
}  // namespace corvane
