// Fuzzes what a running ostrel makes of a later start's request line (its single-instance
// socket, ostrel.sock), what the later start makes of the answer, and the options such a
// request carries. The first input byte chooses what the rest is:
//   0  the bytes of a request line, as the running one reads them;
//   1  the bytes of a reply, as the later start reads them;
//   2  a request (a token and arguments of any bytes but NUL, which no command line holds)
//      built from the input, sent and read;
//   3  a reply (lines of any bytes but NUL, and an exit status) built the same way.
// Invariants: nothing crashes; what parses formats again to text that parses to the same
// request or reply; what is formatted is one line (a request) or whole lines (a reply)
// that parse back to exactly what was formatted; a request's arguments give options or an
// error for the user.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "app/host/instance_request.h"
#include "app/host/options.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace corvane;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// A value as a command line or a sentence can hold it: any byte but NUL.
std::string value(fuzz::FuzzInput& input) {
    std::string text = input.shortString();
    std::erase(text, '\0');
    return text;
}

void checkRequestRoundTrip(const InstanceRequest& request) {
    const std::string line = formatInstanceRequest(request);
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
    const auto again = parseInstanceRequest(line);
    check(std::holds_alternative<InstanceRequest>(again));
    check(std::get<InstanceRequest>(again) == request);
}

void checkReplyRoundTrip(const InstanceReply& reply) {
    const std::string text = formatInstanceReply(reply);
    check(!text.empty() && text.back() == '\n');
    const auto again = parseInstanceReply(text);
    check(std::holds_alternative<InstanceReply>(again));
    check(std::get<InstanceReply>(again) == reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    switch (input.choice(4)) {
        case 0: {
            const auto rest = input.remaining();
            const std::string_view line(reinterpret_cast<const char*>(rest.data()), rest.size());
            const auto parsed = parseInstanceRequest(line);
            if (const auto* request = std::get_if<InstanceRequest>(&parsed)) {
                checkRequestRoundTrip(*request);
                const auto options = parseHostOptions(request->arguments);
                if (const auto* error = std::get_if<OptionsError>(&options)) {
                    check(!error->message.empty());
                }
            } else {
                check(!std::get<InstanceRequestError>(parsed).message.empty());
            }
            break;
        }
        case 1: {
            const auto rest = input.remaining();
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const auto parsed = parseInstanceReply(text);
            if (const auto* reply = std::get_if<InstanceReply>(&parsed)) {
                checkReplyRoundTrip(*reply);
            }
            break;
        }
        case 2: {
            InstanceRequest request;
            request.activationToken = value(input);
            for (std::size_t n = input.choice(8); n > 0; --n) {
                request.arguments.push_back(value(input));
            }
            if (formatInstanceRequest(request).size() <= kMaxInstanceRequest) {
                checkRequestRoundTrip(request);
            }
            break;
        }
        default: {
            InstanceReply reply;
            for (std::size_t n = input.choice(6); n > 0; --n) {
                reply.lines.push_back(value(input));
            }
            reply.exitStatus = input.byte();
            checkReplyRoundTrip(reply);
            break;
        }
    }
    return 0;
}
