#include "platform/sysext/linux/units.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/bundle_identifier.h"
#include "platform/sysext/linux/unit_templates.h"

namespace corvane::sysext {

namespace {

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A path as one quoted word of ExecStart: quotes and backslashes escaped, and '%' and '$'
// doubled so that systemd neither expands specifiers nor variables in it.
std::optional<std::string> execWord(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::string word = "\"";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return std::nullopt;
        }
        switch (c) {
            case '"':
            case '\\':
                word += '\\';
                word += c;
                break;
            case '%':
                word += "%%";
                break;
            case '$':
                word += "$$";
                break;
            default:
                word += c;
        }
    }
    word += '"';
    return word;
}

bool safeVersion(std::string_view version) {
    for (const char c : version) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return false;
        }
    }
    return !version.empty();
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string envPath(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string folderOfRunningProgram() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

}  // namespace

std::string InstallerPaths::runtimeFolder() const {
    return runtimeDirectory + "/" + std::string(kAppBundleIdentifier);
}

std::string InstallerPaths::socketPath() const {
    return runtimeFolder() + "/" + std::string(kCameraSocketFileName);
}

std::string InstallerPaths::daemonLogPath() const {
    return runtimeFolder() + "/camera-extension.log";
}

PathsFromEnvironment pathsFromEnvironment() {
    InstallerPaths paths;
    paths.runtimeDirectory = envPath("XDG_RUNTIME_DIR");
    if (paths.runtimeDirectory.empty()) {
        return {std::nullopt,
                "XDG_RUNTIME_DIR is not set, so the camera has no place for its socket."};
    }
    std::string dataHome = envPath("XDG_DATA_HOME");
    if (dataHome.empty()) {
        const std::string home = envPath("HOME");
        if (home.empty()) {
            return {std::nullopt, "Neither XDG_DATA_HOME nor HOME is set."};
        }
        dataHome = home + "/.local/share";
    }
    paths.unitDirectory = dataHome + "/systemd/user";
    const std::string folder = folderOfRunningProgram();
    if (folder.empty()) {
        return {std::nullopt, "The location of the running program is unknown."};
    }
    paths.daemonExecutable = folder + "/" + std::string(kDaemonFileName);
    return {std::move(paths), {}};
}

std::string_view installerVersion() {
    return unit_templates::kVersion;
}

std::optional<UnitFiles> renderUnits(std::string_view daemonExecutable, std::string_view version) {
    const auto exec = execWord(daemonExecutable);
    if (!exec || !safeVersion(version)) {
        return std::nullopt;
    }
    auto fill = [&](std::string text) {
        text = replaceAll(std::move(text), "@VERSION_KEY@", kVersionKey);
        text = replaceAll(std::move(text), "@VERSION@", version);
        text = replaceAll(std::move(text), "@RUNTIME_FOLDER_NAME@", kAppBundleIdentifier);
        text = replaceAll(std::move(text), "@SOCKET_FILE_NAME@", kCameraSocketFileName);
        return replaceAll(std::move(text), "@DAEMON_EXEC@", *exec);
    };
    return UnitFiles{fill(std::string(unit_templates::kSocket)),
                     fill(std::string(unit_templates::kService))};
}

std::string unitVersion(std::string_view unitText) {
    std::istringstream in{std::string(unitText)};
    const std::string prefix = std::string(kVersionKey) + "=";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            std::string value = line.substr(prefix.size());
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
                value.pop_back();
            }
            return value;
        }
    }
    return {};
}

bool unitRunsDaemon(std::string_view serviceText, std::string_view daemonExecutable) {
    const auto exec = execWord(daemonExecutable);
    if (!exec) {
        return false;
    }
    const std::string line = "\nExecStart=" + *exec + "\n";
    return ("\n" + std::string(serviceText)).find(line) != std::string::npos;
}

bool loopbackDeviceExists(const std::string& videoDeviceRoot) {
    DIR* dir = ::opendir(videoDeviceRoot.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (readSmallFile(videoDeviceRoot + "/" + std::string(name) + "/name") ==
            kVirtualCameraName) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace corvane::sysext
