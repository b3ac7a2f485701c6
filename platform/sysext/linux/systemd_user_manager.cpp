// The user's systemd instance over D-Bus: its private socket when there is one (what
// systemctl --user uses too), the user bus otherwise.

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

#include "platform/sysext/linux/system.h"

namespace corvane::sysext {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// A D-Bus address value: bytes outside [A-Za-z0-9/._-] as %XX.
std::string escapeAddressValue(const std::string& value) {
    std::string out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '/' || c == '.' || c == '_' || c == '-') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02x", u);
            out += hex;
        }
    }
    return out;
}

std::string describe(const char* what, int r, const sd_bus_error& error) {
    std::string text = std::string(what) + ": ";
    text += error.message != nullptr ? error.message : std::strerror(-r);
    return text;
}

class SystemdUserManager final : public UserServiceManager {
  public:
    explicit SystemdUserManager(std::string runtimeDirectory)
        : runtimeDirectory_(std::move(runtimeDirectory)) {}
    ~SystemdUserManager() override { sd_bus_flush_close_unref(bus_); }
    SystemdUserManager(const SystemdUserManager&) = delete;
    SystemdUserManager& operator=(const SystemdUserManager&) = delete;

    bool isRunning() override { return connect(); }

    Status reload() override { return callNoArguments("Reload"); }

    Status enableUnitFiles(const std::vector<std::string>& unitNames) override {
        if (!connect()) {
            return Status::failure("No systemd user manager runs.");
        }
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &m, kDestination, kPath, kManager,
                                               "EnableUnitFiles");
        if (r >= 0) {
            r = sd_bus_message_open_container(m, 'a', "s");
        }
        for (const auto& name : unitNames) {
            if (r >= 0) {
                r = sd_bus_message_append_basic(m, 's', name.c_str());
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        // Persistent (not runtime), and replacing links that point elsewhere.
        if (r >= 0) {
            r = sd_bus_message_append(m, "bb", 0, 1);
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        if (r >= 0) {
            r = sd_bus_call(bus_, m, 0, &error, &reply);
        }
        Status status =
            r >= 0 ? Status::success() : Status::failure(describe("EnableUnitFiles", r, error));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return status;
    }

    std::string unitFileState(const std::string& unitName) override {
        if (!connect()) {
            return {};
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        std::string state;
        const char* text = nullptr;
        if (sd_bus_call_method(bus_, kDestination, kPath, kManager, "GetUnitFileState", &error,
                               &reply, "s", unitName.c_str()) >= 0 &&
            sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) {
            state = text;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return state;
    }

    Status startUnit(const std::string& unitName) override {
        return callWithUnit("StartUnit", unitName);
    }
    Status tryRestartUnit(const std::string& unitName) override {
        return callWithUnit("TryRestartUnit", unitName);
    }

  private:
    bool connect() {
        if (bus_ != nullptr) {
            return true;
        }
        sd_bus* bus = nullptr;
        const std::string privateSocket = runtimeDirectory_ + "/systemd/private";
        struct stat st {};
        if (!runtimeDirectory_.empty() && ::stat(privateSocket.c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode)) {
            const std::string address = "unix:path=" + escapeAddressValue(privateSocket);
            if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
                sd_bus_start(bus) < 0) {
                bus = sd_bus_flush_close_unref(bus);
            }
        }
        if (bus == nullptr && sd_bus_open_user(&bus) < 0) {
            bus = nullptr;
        }
        if (bus == nullptr) {
            return false;
        }
        // Someone must answer for the manager, not merely the bus.
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        const int r = sd_bus_call_method(bus, kDestination, kPath, "org.freedesktop.DBus.Peer",
                                         "Ping", &error, nullptr, "");
        sd_bus_error_free(&error);
        if (r < 0) {
            sd_bus_flush_close_unref(bus);
            return false;
        }
        bus_ = bus;
        return true;
    }

    Status callNoArguments(const char* method) {
        if (!connect()) {
            return Status::failure("No systemd user manager runs.");
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        const int r =
            sd_bus_call_method(bus_, kDestination, kPath, kManager, method, &error, nullptr, "");
        Status status = r >= 0 ? Status::success() : Status::failure(describe(method, r, error));
        sd_bus_error_free(&error);
        return status;
    }

    Status callWithUnit(const char* method, const std::string& unitName) {
        if (!connect()) {
            return Status::failure("No systemd user manager runs.");
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        const int r = sd_bus_call_method(bus_, kDestination, kPath, kManager, method, &error,
                                         nullptr, "ss", unitName.c_str(), "replace");
        Status status = r >= 0 ? Status::success() : Status::failure(describe(method, r, error));
        sd_bus_error_free(&error);
        return status;
    }

    std::string runtimeDirectory_;
    sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<UserServiceManager> makeSystemdUserManager(std::string runtimeDirectory) {
    return std::make_unique<SystemdUserManager>(std::move(runtimeDirectory));
}

}  // namespace corvane::sysext
