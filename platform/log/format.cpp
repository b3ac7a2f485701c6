#include "platform/log/format.h"

#include <charconv>
#include <string>

namespace corvane::log {
namespace {

bool truthOf(const Arg& a) {
    switch (a.kind) {
        case ArgKind::boolean:
            return a.boolean;
        case ArgKind::integer:
            return a.isUnsigned ? a.unsignedInteger != 0 : a.integer != 0;
        default:
            return false;
    }
}

void appendInteger(std::string& out, const Arg& a) {
    if (a.kind == ArgKind::boolean) {
        out.push_back(a.boolean ? '1' : '0');
    } else {
        out.append(a.isUnsigned ? std::to_string(a.unsignedInteger) : std::to_string(a.integer));
    }
}

void appendFloating(std::string& out, double v) {
    // to_chars rather than printf: the same text under every locale. 320 characters hold
    // the largest double with six decimals.
    char buf[320];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (ec == std::errc()) {
        out.append(buf, end);
    }
}

}  // namespace

std::string render(std::string_view f, const Arg* args, std::size_t count) {
    std::string out;
    out.reserve(f.size() + 32);
    std::size_t arg = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        const detail::Directive d = detail::parseDirective(f, i);
        if (d.error != nullptr) {
            // Not reachable through FormatString; a raw call shows the rest as it is.
            out.append(f.substr(i));
            break;
        }
        i += d.length - 1;
        if (d.conversion == detail::Conversion::percent) {
            out.push_back('%');
            continue;
        }
        if (arg >= count) {
            continue;
        }
        const Arg& a = args[arg++];
        if (d.isPrivate) {
            out.append("<private>");
            continue;
        }
        switch (d.conversion) {
            case detail::Conversion::text:
                out.append(a.text);
                break;
            case detail::Conversion::boolean:
                out.append(truthOf(a) ? "true" : "false");
                break;
            case detail::Conversion::integer:
                appendInteger(out, a);
                break;
            case detail::Conversion::floating:
                appendFloating(out, a.floating);
                break;
            case detail::Conversion::percent:
                break;
        }
    }
    return out;
}

}  // namespace corvane::log
