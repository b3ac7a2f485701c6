// corvane-render-units DAEMON FOLDER: writes the camera daemon's systemd user units for the
// installed daemon at DAEMON into FOLDER, exactly as the host's installer renders them, so
// that the units a package installs and the ones the installer recognises are one text.
// Run at install time only.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/sysext/linux/units.h"

int main(int argc, char** argv) {
    using namespace corvane::sysext;
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvane-render-units DAEMON FOLDER\n");
        return 2;
    }
    const auto units = renderUnits(argv[1], installerVersion());
    if (!units) {
        std::fprintf(stderr, "corvane-render-units: %s cannot be run by a unit\n", argv[1]);
        return 1;
    }
    const std::string folder = argv[2];
    for (const auto& [name, text] : {std::pair{kSocketUnitName, &units->socket},
                                     std::pair{kServiceUnitName, &units->service}}) {
        const std::string path = folder + "/" + std::string(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << *text;
        if (!out.flush()) {
            std::fprintf(stderr, "corvane-render-units: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
