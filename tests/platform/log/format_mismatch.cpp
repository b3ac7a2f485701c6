// Compiled by the log_format_* ctest cases: with LOG_CASE=0 it must compile; with any other
// case the call does not match its format and the compile-time check must reject it.
#include "platform/log/format.h"

#ifndef LOG_CASE
#define LOG_CASE 0
#endif

namespace corvane::log {

std::string probe(const char* outside) {
#if LOG_CASE == 0
    return format("device=%{public}s inputs=%ld", outside, 1L);
#elif LOG_CASE == 1
    return format("inputs=%ld", outside);  // text for an integer
#elif LOG_CASE == 2
    return format("device=%{public}s inputs=%ld", outside);  // an argument missing
#elif LOG_CASE == 3
    return format(outside);  // outside text as the format
#endif
}

}  // namespace corvane::log
