#include "platform/log/format.h"

#include <cstdio>

namespace corvane::log {

std::string render(std::string_view f, const Arg* args, std::size_t count) {
    std::string out;
    out.reserve(f.size() + 32);
    std::size_t arg = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out.push_back(f[i]);
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // Skip the directive; FormatString has checked it, so only its end is needed here.
        std::size_t j = i + 1;
        if (j < f.size() && f[j] == '{') {
            j = f.find('}', j) + 1;
        }
        while (j < f.size() && f[j] == 'l') {
            ++j;
        }
        i = j;  // at the conversion character
        if (arg >= count) {
            continue;
        }
        const Arg& a = args[arg++];
        switch (a.kind) {
            case ArgKind::text:
                out.append(a.text);
                break;
            case ArgKind::boolean:
                out.append(a.boolean ? "true" : "false");
                break;
            case ArgKind::integer:
                out.append(a.isUnsigned ? std::to_string(a.unsignedInteger)
                                        : std::to_string(a.integer));
                break;
            case ArgKind::floating: {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%f", a.floating);
                out.append(buf);
                break;
            }
        }
    }
    return out;
}

}  // namespace corvane::log
