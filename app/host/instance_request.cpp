#include "app/host/instance_request.h"

#include <charconv>
#include <optional>

namespace corvane {
namespace {

constexpr std::string_view kVersion = "ostrel/1";
constexpr std::string_view kToken = "token=";
constexpr std::string_view kArgument = "arg=";
constexpr std::string_view kSay = "say ";
constexpr std::string_view kExit = "exit ";
// A later start's command line is short; this only bounds what a stray peer can make us hold.
constexpr std::size_t kMaxArguments = 64;

bool plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == ':' || c == '/' || c == ',' || c == '+' ||
           c == '@' || c == '=';
}

std::string escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (plain(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The value of an escaped field; none when an escape is broken, a byte is not one that an
// escaped value holds, or it decodes to NUL (no argument or token can hold one).
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plain(c)) {
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Splits `body` (a line without its newline) at single spaces; none when a field is empty.
std::optional<std::vector<std::string_view>> fields(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = body.find(' ', start);
        const std::string_view field = body.substr(start, space - start);
        if (field.empty()) {
            return std::nullopt;
        }
        out.push_back(field);
        if (space == std::string_view::npos) {
            return out;
        }
        start = space + 1;
    }
}

InstanceRequestError error(std::string message) {
    return InstanceRequestError{std::move(message)};
}

}  // namespace

std::string formatInstanceRequest(const InstanceRequest& request) {
    std::string line(kVersion);
    if (!request.activationToken.empty()) {
        line += ' ';
        line += kToken;
        line += escape(request.activationToken);
    }
    for (const std::string& argument : request.arguments) {
        line += ' ';
        line += kArgument;
        line += escape(argument);
    }
    line += '\n';
    return line;
}

std::variant<InstanceRequest, InstanceRequestError> parseInstanceRequest(std::string_view line) {
    if (line.size() > kMaxInstanceRequest) {
        return error("the request is longer than " + std::to_string(kMaxInstanceRequest) +
                     " bytes");
    }
    if (line.empty() || line.back() != '\n') {
        return error("the request does not end with a newline");
    }
    const auto parts = fields(line.substr(0, line.size() - 1));
    if (!parts) {
        return error("the request has an empty field");
    }
    if ((*parts)[0] != kVersion) {
        return error("the request is not an ostrel/1 request");
    }
    InstanceRequest request;
    bool tokenSeen = false;
    for (std::size_t i = 1; i < parts->size(); ++i) {
        const std::string_view field = (*parts)[i];
        if (field.starts_with(kToken)) {
            if (tokenSeen) {
                return error("the request has two activation tokens");
            }
            tokenSeen = true;
            auto token = unescape(field.substr(kToken.size()));
            if (!token || token->empty()) {
                return error("the request's activation token is malformed");
            }
            request.activationToken = std::move(*token);
        } else if (field.starts_with(kArgument)) {
            if (request.arguments.size() == kMaxArguments) {
                return error("the request has more than " + std::to_string(kMaxArguments) +
                             " arguments");
            }
            auto argument = unescape(field.substr(kArgument.size()));
            if (!argument) {
                return error("argument " + std::to_string(request.arguments.size() + 1) +
                             " of the request is malformed");
            }
            request.arguments.push_back(std::move(*argument));
        } else {
            return error("the request has an unknown field");
        }
    }
    return request;
}

std::string formatInstanceReply(const InstanceReply& reply) {
    std::string text;
    for (const std::string& line : reply.lines) {
        text += kSay;
        text += escape(line);
        text += '\n';
    }
    text += kExit;
    text += std::to_string(reply.exitStatus);
    text += '\n';
    return text;
}

std::variant<InstanceReply, InstanceRequestError> parseInstanceReply(std::string_view text) {
    InstanceReply reply;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            return error("the answer was cut short");
        }
        const std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        if (line.starts_with(kSay)) {
            auto said = unescape(line.substr(kSay.size()));
            if (!said) {
                return error("the answer is malformed");
            }
            reply.lines.push_back(std::move(*said));
        } else if (line.starts_with(kExit)) {
            const std::string_view number = line.substr(kExit.size());
            int status = -1;
            const auto [end, ec] =
                std::from_chars(number.data(), number.data() + number.size(), status);
            if (ec != std::errc() || end != number.data() + number.size() || status < 0 ||
                status > 255 || start != text.size()) {
                return error("the answer is malformed");
            }
            reply.exitStatus = status;
            return reply;
        } else {
            return error("the answer is malformed");
        }
    }
    return error("the answer was cut short");
}

}  // namespace corvane
