#pragma once
// What a later start of ostrel says to the running one, and the answer it gets: one request
// line (the launch's activation token and its command-line arguments) and a short reply
// (the sentences for the user and the exit status the later start ends with). Plain text,
// each value percent-escaped, so an argument may hold any byte. Pure functions: bytes in,
// a request or an error out; nothing here touches the system.
// Thread: any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

// The longest request line accepted, its newline included.
inline constexpr std::size_t kMaxInstanceRequest = 16 * 1024;

struct InstanceRequest {
    std::string activationToken;         // XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID
    std::vector<std::string> arguments;  // argv[1...] of the later start
    friend bool operator==(const InstanceRequest&, const InstanceRequest&) = default;
};

struct InstanceRequestError {
    std::string message;
};

struct InstanceReply {
    std::vector<std::string> lines;  // for the user, one sentence each
    int exitStatus = 0;              // what the later start exits with
    friend bool operator==(const InstanceReply&, const InstanceReply&) = default;
};

// "ostrel/1 token=<value> arg=<value>...\n"; the token only when there is one.
[[nodiscard]] std::string formatInstanceRequest(const InstanceRequest& request);
// `line` is everything up to and including the first newline.
[[nodiscard]] std::variant<InstanceRequest, InstanceRequestError> parseInstanceRequest(
    std::string_view line);

// "say <value>\n" per line, then "exit <status>\n".
[[nodiscard]] std::string formatInstanceReply(const InstanceReply& reply);
// The whole reply as received; an error when it is cut short or malformed.
[[nodiscard]] std::variant<InstanceReply, InstanceRequestError> parseInstanceReply(
    std::string_view text);

}  // namespace corvane
