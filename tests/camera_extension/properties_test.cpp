// What the provider, the device and the streams answer and accept, and how the device is
// built and registered.

#include "extension_fixture.h"

namespace corvane::testing {
namespace {

using cmio::PropertyName;
using cmio::PropertySet;

// Checks the answers of the provider, the device and both streams, first by asking the sources
// directly and then through a connected client, and ends with builds that fail. Answers hold a
// value only for properties that were both asked for and supported, and the rest stay unset.
// Setters accept foreign values without an error, though the values answered afterwards stay the
// same. The failure tests depend on the fixture's fatal handler, which records the message and
// returns, so the code after a fatal call still runs and its result can be checked.
class PropertiesTest : public ExtensionTest {
  protected:
    // Builds and starts the service up front. The failure tests use a fixture without this step,
    // so they can arrange a refusal before the build.
    void SetUp() override { build(); }
};

TEST_F(PropertiesTest, ProviderAnswersTheManufacturerOnlyWhenAsked) {
    EXPECT_EQ(providerSource->availableProperties(),
              PropertySet{PropertyName::providerManufacturer});
    EXPECT_EQ(providerSource->providerProperties({PropertyName::providerManufacturer}).manufacturer,
              "Corvane");
    EXPECT_EQ(providerSource->providerProperties({}), cmio::ProviderProperties{});
    // A property belonging to another kind of object is passed over, not treated as an error.
    EXPECT_EQ(providerSource->providerProperties({PropertyName::deviceModel}),
              cmio::ProviderProperties{});
    // No error comes back, yet the next answer shows that the manufacturer did not change.
    EXPECT_FALSE(providerSource->setProviderProperties(cmio::ProviderProperties{"Other"}));
    EXPECT_EQ(providerSource->providerProperties({PropertyName::providerManufacturer}).manufacturer,
              "Corvane");
}

TEST_F(PropertiesTest, AnyNumberOfClientsMayConnectAndDisconnect) {
    std::vector<std::shared_ptr<cmio::CameraSystemClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(system.connect("client" + std::to_string(i)));
        ASSERT_TRUE(clients.back());
    }
    // Releases all five clients at once. The connection after it shows that the system still takes
    // new ones.
    clients.clear();
    EXPECT_TRUE(system.connect("again"));
}

TEST_F(PropertiesTest, DeviceAnswersTransportTypeAndModelEachOnlyWhenAsked) {
    EXPECT_EQ(deviceSource().availableProperties(),
              (PropertySet{PropertyName::deviceTransportType, PropertyName::deviceModel}));
    struct Case {
        PropertySet requested;
        cmio::DeviceProperties expected;
    };
    // The rows ask for nothing, for each property alone, for both together, and for names that
    // belong to the provider and the streams. A field left out of an expected value is unset, so
    // an answer nobody asked for fails the comparison.
    const std::vector<Case> cases = {
        {{}, {}},
        {{PropertyName::deviceTransportType}, {0x76697274, std::nullopt}},
        {{PropertyName::deviceModel}, {std::nullopt, "Corvane Camera Extension"}},
        {{PropertyName::deviceTransportType, PropertyName::deviceModel},
         {0x76697274, "Corvane Camera Extension"}},
        {{PropertyName::providerManufacturer, PropertyName::streamFrameDuration}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deviceSource().deviceProperties(c.requested), c.expected);
    }
    // As with the provider, the write reports no error and the model keeps its value.
    EXPECT_FALSE(deviceSource().setDeviceProperties({1, "x"}));
    EXPECT_EQ(deviceSource().deviceProperties({PropertyName::deviceModel}).model,
              "Corvane Camera Extension");
}

TEST_F(PropertiesTest, StreamsAnswerOnlyWhatWasAskedAndTheSinkAddsItsQueueAnswers) {
    auto& output = *deviceSource().streamSource();
    auto& sink = *deviceSource().streamSink();
    EXPECT_EQ(output.availableProperties(), (PropertySet{PropertyName::streamActiveFormatIndex,
                                                         PropertyName::streamFrameDuration}));
    EXPECT_EQ(sink.availableProperties(),
              (PropertySet{PropertyName::streamActiveFormatIndex, PropertyName::streamFrameDuration,
                           PropertyName::streamSinkBufferQueueSize,
                           PropertyName::streamSinkBuffersRequiredForStartup,
                           PropertyName::streamSinkBufferUnderrunCount,
                           PropertyName::streamSinkEndOfData}));

    // The sink's set contains all that the output supports plus four queue properties, so putting
    // it to the output also shows that the output leaves the extra four unset.
    const PropertySet everything = sink.availableProperties();
    cmio::StreamProperties outputAnswer;
    outputAnswer.activeFormatIndex = 0;
    outputAnswer.frameDuration = media::MediaTime::make(1, 30);
    EXPECT_EQ(output.streamProperties(everything), outputAnswer);

    // The sink gives the output's two answers and adds a queue size of 3 and a startup count of 1.
    cmio::StreamProperties sinkAnswer = outputAnswer;
    sinkAnswer.sinkBufferQueueSize = 3;
    sinkAnswer.sinkBuffersRequiredForStartup = 1;
    EXPECT_EQ(sink.streamProperties(everything), sinkAnswer)
        << "underrun count and end of data stay unset";

    // Listed as available but without a value, so asking for it alone gives an empty answer.
    EXPECT_EQ(sink.streamProperties({PropertyName::streamSinkBufferUnderrunCount}),
              cmio::StreamProperties{});
    EXPECT_EQ(output.streamProperties({}), cmio::StreamProperties{});
    cmio::StreamProperties onlyDuration;
    onlyDuration.frameDuration = media::MediaTime::make(1, 30);
    EXPECT_EQ(output.streamProperties({PropertyName::streamFrameDuration}), onlyDuration);
}

TEST_F(PropertiesTest, SettingTheActiveFormatIndexStoresItLogsAboveZeroAndIsAlwaysAnsweredAsZero) {
    struct Case {
        std::optional<std::int64_t> index;
        std::int64_t stored;
        std::size_t logLines;
    };
    // Only indices above zero are logged: 1 and 7 give one line each, while 0, -3 and an unset
    // index give none.
    const std::vector<Case> cases = {
        {1, 1, 1}, {0, 0, 0}, {-3, -3, 0}, {7, 7, 1}, {std::nullopt, 0, 0}};
    for (const auto& c : cases) {
        // Both streams are handled through the common base type, so the same checks run on the
        // output and on the sink.
        for (cmio::StreamSource* stream : std::initializer_list<cmio::StreamSource*>{
                 deviceSource().streamSource().get(), deviceSource().streamSink().get()}) {
            // The closing write of an earlier round logs again when its index is above zero, so
            // the count has to start from nothing for each stream.
            logSink->clear();
            cmio::StreamProperties set;
            set.activeFormatIndex = c.index;
            set.frameDuration = media::MediaTime::make(1, 15);  // ignored
            EXPECT_FALSE(stream->setStreamProperties(set));
            EXPECT_EQ(logSink->count("Invalid active format index"), c.logLines);
            // The answer is 0 whatever index was written, since each stream has just one format.
            EXPECT_EQ(
                stream->streamProperties({PropertyName::streamActiveFormatIndex}).activeFormatIndex,
                0);
            EXPECT_EQ(stream->streamProperties({PropertyName::streamFrameDuration}).frameDuration,
                      media::MediaTime::make(1, 30));
            // Reset for the next case (0 logs nothing).
            cmio::StreamProperties reset;
            reset.activeFormatIndex = c.stored;
            (void)stream->setStreamProperties(reset);
        }
        EXPECT_EQ(deviceSource().streamSource()->activeFormatIndex(), c.stored);
        EXPECT_EQ(deviceSource().streamSink()->activeFormatIndex(), c.stored);
    }
    // Starts from an empty log, so that the one record examined below comes from this single
    // write.
    logSink->clear();
    cmio::StreamProperties one;
    one.activeFormatIndex = 1;
    (void)deviceSource().streamSource()->setStreamProperties(one);
    const auto records = logSink->records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.back().level, log::Level::error);
    EXPECT_EQ(records.back().subsystem, "app.corvane.Ostrel.CameraExtension");
    EXPECT_EQ(records.back().category, "Extension");
}

TEST_F(PropertiesTest, BothStreamsCarryTheOneFormatOfTheContract) {
    // Both streams must offer the same format, so a frame taken in by the sink can leave through
    // the output unchanged.
    for (const auto& formats :
         {deviceSource().streamSource()->formats(), deviceSource().streamSink()->formats()}) {
        ASSERT_EQ(formats.size(), 1U);
        EXPECT_EQ(formats[0].formatDescription,
                  (media::VideoFormatDescription{0x42475241, 1920, 1080}));
        // Equal shortest and longest durations fix the rate at 30 frames per second.
        EXPECT_EQ(formats[0].minFrameDuration, media::MediaTime::make(1, 30));
        EXPECT_EQ(formats[0].maxFrameDuration, media::MediaTime::make(1, 30));
    }
    EXPECT_EQ(deviceSource().videoDescription(),
              (media::VideoFormatDescription{0x42475241, 1920, 1080}));
    // The fixture's pool maker noted these attributes during the build. They have to agree with
    // the stream format, because idle frames are drawn into buffers from this pool.
    EXPECT_EQ(poolAttributes.width, 1920);
    EXPECT_EQ(poolAttributes.height, 1080);
    EXPECT_EQ(poolAttributes.pixelFormat, 0x42475241U);
    EXPECT_TRUE(poolAttributes.shareable);
}

TEST_F(PropertiesTest, ClientsSeeTheDeviceWithOutputFirstAndSinkSecond) {
    auto client = system.connect("com.example.Call");
    const auto devices = client->devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(client->deviceName(devices[0]), "Corvane");
    EXPECT_EQ(client->deviceModel(devices[0]), "Corvane Camera Extension");
    const auto streams = client->deviceStreams(devices[0]);
    // The order is part of what clients rely on: the fixture's findCamera takes the first stream
    // as the output and the second as the sink.
    ASSERT_EQ(streams.size(), 2U);
    EXPECT_EQ(client->streamName(streams[0]), "Corvane.Video");
    EXPECT_EQ(client->streamName(streams[1]), "Corvane.Video.Sink");

    const auto registered = deviceSource().device()->streams();
    ASSERT_EQ(registered.size(), 2U);
    EXPECT_EQ(registered[0]->direction(), cmio::StreamDirection::source);
    EXPECT_EQ(registered[1]->direction(), cmio::StreamDirection::sink);
    for (const auto& s : registered) {
        EXPECT_EQ(s->clockType(), cmio::ClockType::hostTime);
    }
    // Compares addresses, so the registered stream must lead to the very object the device source
    // holds, not to an equal one.
    EXPECT_EQ(&registered[0]->source(), deviceSource().streamSource().get());
    EXPECT_EQ(&registered[1]->source(), deviceSource().streamSink().get());
    EXPECT_FALSE(registered[0]->streamID() == registered[1]->streamID());
}

TEST_F(PropertiesTest, EachStartHasANewDeviceIDButTheSameLegacyIDNamesAndModel) {
    const auto first = deviceSource().device();
    // A system of its own lets the second extension exist beside the first, as if the process had
    // been started twice. It is declared before the provider built on it and so outlives it.
    auto secondSystem = std::make_unique<cmio::InProcessCameraSystem>(loop.makeQueue("framework2"));
    auto second = OstrelProviderSource::make(*secondSystem, context());
    ASSERT_TRUE(second);
    const auto& other = second->deviceSource()->device();
    // Device and stream identifiers are made anew on each build, so they cannot be used to
    // recognise the camera from one start to the next.
    EXPECT_FALSE(first->deviceID() == other->deviceID());
    EXPECT_FALSE(first->streams()[0]->streamID() == other->streams()[0]->streamID());
    // This fixed identifier is what stays the same between starts.
    EXPECT_EQ(first->legacyDeviceID(), "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD001");
    EXPECT_EQ(other->legacyDeviceID(), first->legacyDeviceID());
    EXPECT_EQ(other->localizedName(), "Corvane");
    EXPECT_EQ(other->streams()[1]->localizedName(), first->streams()[1]->localizedName());
    // The upper half of byte 6 holds the UUID version. A byte such as 0x4C shifted right by four
    // gives 4, the version for random UUIDs.
    EXPECT_EQ(first->deviceID().bytes[6] >> 4, 4) << "a random UUID";
}

// ---- Failures while building: the process stops with these messages ----

class BuildFailureTest : public ExtensionTest {};

TEST_F(BuildFailureTest, ADeviceTheProviderRefusesStopsTheProcess) {
    // The refusal must be set up before make, which adds the device while building.
    system.failNextAddDevice(cmio::Error{5, "The device list is full"});
    // The recording handler returns instead of ending the process, so make has to come back with
    // null.
    EXPECT_FALSE(OstrelProviderSource::make(system, context()));
    // The message joins a fixed prefix and the error's text, without the code 5. A single entry
    // shows that the build gave up at the first failure.
    EXPECT_EQ(fatalMessages,
              std::vector<std::string>{"Failed to add device: The device list is full"});
    EXPECT_FALSE(system.serviceStarted());
}

TEST_F(BuildFailureTest, AStreamTheDeviceRefusesStopsTheProcessBeforeTheDeviceIsAdded) {
    for (const auto* name : {"Corvane.Video", "Corvane.Video.Sink"}) {
        // Each round must yield exactly one message of its own.
        fatalMessages.clear();
        // The refusal is tied to a stream's name. In the first round the output is turned away; in
        // the second the output goes in and the sink is refused.
        system.failNextAddStream(name, cmio::Error{6, std::string("No room for ") + name});
        EXPECT_FALSE(OstrelProviderSource::make(system, context()));
        EXPECT_EQ(fatalMessages, std::vector<std::string>{
                                     std::string("Failed to add stream: No room for ") + name});
    }
}

// A valid device source of a type the extension's streams do not expect. It answers nothing and
// accepts every write, so its type is the only thing that can upset them.
class ForeignDeviceSource final : public cmio::DeviceSource {
  public:
    [[nodiscard]] cmio::PropertySet availableProperties() const override { return {}; }
    [[nodiscard]] cmio::DeviceProperties deviceProperties(const cmio::PropertySet&) const override {
        return {};
    }
    std::optional<cmio::Error> setDeviceProperties(const cmio::DeviceProperties&) override {
        return std::nullopt;
    }
};

TEST_F(BuildFailureTest, AStreamWhoseDeviceHasAnotherKindOfSourceStopsTheProcess) {
    // Declared before the device that is built on it, so it is destroyed after it.
    ForeignDeviceSource foreign;
    auto device = system.makeDevice("X", cmio::Uuid::random(), "L", foreign);
    const cmio::StreamFormat format{{0x42475241, 1920, 1080}, kFrameDuration, kFrameDuration};
    // The streams are built by hand, since the normal build would pair them with the right device
    // source. The fatal handler captures the fixture, not the temporary context, so it stays
    // usable after this statement.
    OstrelStreamSource output(device, format, extensionLogger(logSink), context().fatal);
    OstrelStreamSink sink(device, format, extensionLogger(logSink), context().fatal);
    // Start is tried on the output and stop on the sink, so the two messages below cover one call
    // on each stream. Since the handler returns, both calls must also report the failure in their
    // result.
    EXPECT_TRUE(output.startStream());
    EXPECT_TRUE(sink.stopStream());
    EXPECT_EQ(fatalMessages, (std::vector<std::string>{"Unexpected device source type",
                                                       "Unexpected device source type"}));
}

}  // namespace
}  // namespace corvane::testing
