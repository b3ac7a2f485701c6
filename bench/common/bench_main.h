#pragma once
// The main of a benchmark program that registers its rows statically: parses the
// benchmark flags, measures the memcpy floor before any row (untimed), adds the row
// "memcpy/1920x1080" and runs the rows the flags select.
// Thread: the program's main thread.

namespace corvane::bench {

[[nodiscard]] int runWithMemcpyRow(int argc, char** argv);

}  // namespace corvane::bench
