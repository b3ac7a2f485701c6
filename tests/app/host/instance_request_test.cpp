// The request line a later start sends and the reply it gets: what goes in comes out,
// whatever bytes an argument holds, and every malformed line is refused with a reason.
#include "app/host/instance_request.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

InstanceRequest parsedRequest(std::string_view line) {
    auto parsed = parseInstanceRequest(line);
    EXPECT_TRUE(std::holds_alternative<InstanceRequest>(parsed))
        << line << ": " << std::get<InstanceRequestError>(parsed).message;
    return std::holds_alternative<InstanceRequest>(parsed) ? std::get<InstanceRequest>(parsed)
                                                           : InstanceRequest{};
}

TEST(InstanceRequest, RoundTripsAnyArgument) {
    const std::vector<InstanceRequest> requests = {
        {},
        {"launcher-token_1", {}},
        {"", {"--warmth=0.5"}},
        {"t", {"--camera=usb:1d6b:0104 Logitech C920 #2", "--virtual-camera=off"}},
        {"", {"%41", "a b", "tab\there", "new\nline", "ü and €", "=", "", "\x01\x7f\xff"}},
    };
    for (const auto& request : requests) {
        const std::string line = formatInstanceRequest(request);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, whatever the bytes
        EXPECT_EQ(parsedRequest(line), request) << line;
    }
    EXPECT_EQ(formatInstanceRequest({"tok", {"--warmth=0.5", "x y"}}),
              "ostrel/1 token=tok arg=--warmth=0.5 arg=x%20y\n");
}

TEST(InstanceRequest, MalformedLinesAreRefusedWithAReason) {
    struct Case {
        std::string line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "the request does not end with a newline"},
        {"ostrel/1 arg=x", "the request does not end with a newline"},
        {"reopen\n", "the request is not an ostrel/1 request"},
        {"ostrel/2 arg=x\n", "the request is not an ostrel/1 request"},
        {"ostrel/1  arg=x\n", "the request has an empty field"},
        {"ostrel/1 arg=x \n", "the request has an empty field"},
        {"ostrel/1 colour=red\n", "the request has an unknown field"},
        {"ostrel/1 token=a token=b\n", "the request has two activation tokens"},
        {"ostrel/1 token=\n", "the request's activation token is malformed"},
        {"ostrel/1 arg=%4\n", "argument 1 of the request is malformed"},
        {"ostrel/1 arg=ok arg=%G1\n", "argument 2 of the request is malformed"},
        {"ostrel/1 arg=%00\n", "argument 1 of the request is malformed"},
        {"ostrel/1 arg=a\tb\n", "argument 1 of the request is malformed"},
        {"ostrel/1 arg=a\nb\n", "argument 1 of the request is malformed"},
        {"ostrel/1 arg=\xc3\xbc\n", "argument 1 of the request is malformed"},
        {"ostrel/1" + std::string(kMaxInstanceRequest, 'x') + "\n",
         "the request is longer than 16384 bytes"},
    };
    for (const auto& c : cases) {
        auto parsed = parseInstanceRequest(c.line);
        ASSERT_TRUE(std::holds_alternative<InstanceRequestError>(parsed)) << c.line;
        EXPECT_EQ(std::get<InstanceRequestError>(parsed).message, c.message) << c.line;
    }
    std::string many = "ostrel/1";
    for (int i = 0; i < 65; ++i) {
        many += " arg=x";
    }
    auto parsed = parseInstanceRequest(many + "\n");
    ASSERT_TRUE(std::holds_alternative<InstanceRequestError>(parsed));
    EXPECT_EQ(std::get<InstanceRequestError>(parsed).message,
              "the request has more than 64 arguments");
}

TEST(InstanceReply, RoundTripsAndRefusesAnswersCutShort) {
    const InstanceReply reply{{"Corvane is already running; it set the warmth to 0.50",
                               "  synthetic:test-pattern  Test Pattern Camera"},
                              2};
    const std::string text = formatInstanceReply(reply);
    auto parsed = parseInstanceReply(text);
    ASSERT_TRUE(std::holds_alternative<InstanceReply>(parsed));
    EXPECT_EQ(std::get<InstanceReply>(parsed), reply);

    for (const std::string& bad :
         {std::string(), text.substr(0, text.size() - 1), text.substr(0, text.find('\n') + 1),
          std::string("exit 256\n"), std::string("exit 0\nsay more\n"), std::string("shout x\n")}) {
        EXPECT_TRUE(std::holds_alternative<InstanceRequestError>(parseInstanceReply(bad))) << bad;
    }
}

}  // namespace
}  // namespace corvane
