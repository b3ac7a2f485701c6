// Reports from the font stack, which the sanitizers cannot see into (Debian's libraries are
// not instrumented):
// - fontconfig keeps its configuration and the fonts Pango loaded for the whole process;
//   LeakSanitizer would report those caches at exit.
// - Pango starts fontconfig on a thread of its own and HarfBuzz keeps lock-free caches; their
//   synchronisation happens inside the libraries, invisible to ThreadSanitizer.
// - Qt's own threads (the thread pool for image scaling and conversion in paint, started by
//   the widgets, and the D-Bus connection's thread) synchronise inside Qt, which is not
//   instrumented either.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpango-1.0.so\n"
           "race:libharfbuzz.so\n"
           "race:libglib-2.0.so\n"
           "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6DBus.so\n";
}
