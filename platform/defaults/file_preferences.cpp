#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/base/bundle_identifier.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"
#include "platform/defaults/preferences.h"
#include "platform/defaults/preferences_codec.h"
#include "platform/log/logger.h"

namespace corvane::defaults {
namespace {

namespace fs = std::filesystem;
using codec::Value;
using codec::Values;
// Changes not yet in the file by key; nullopt stands for a removal.
using Unsaved = std::map<std::string, std::optional<Value>, std::less<>>;

constexpr std::string_view kFileName = "preferences.json";
constexpr std::string_view kLockName = "preferences.lock";
// Temporary files exist only while their writer holds the lock, so any found by a writer
// that holds it were left by a writer that died.
constexpr std::string_view kTempPrefix = "preferences.json.tmp-";
constexpr std::string_view kCorruptInfix = ".corrupt-";

std::string errorText(int error) {
    return std::generic_category().message(error);
}
std::string errorText(std::string_view step, int error) {
    return std::string(step) + ": " + errorText(error);
}

// What identifies one version of the file: every writer renames a new inode into place,
// and size and mtime catch whatever edits a file in place.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;

    static FileIdentity of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size,
                std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const FileIdentity&) const = default;
};

bool meansAbsent(int error) {
    return error == ENOENT || error == ENOTDIR;
}
// Errors that say nothing about the file itself; it is read again later.
bool isTransient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

struct FileRead {
    enum class Status { ok, absent, corrupt, transient };
    Status status = Status::absent;
    Values values;
    FileIdentity identity;
    std::string reason;  // for corrupt and transient
};

FileRead readFile(const fs::path& path) {
    FileRead r;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        r.status = meansAbsent(e)   ? FileRead::Status::absent
                   : isTransient(e) ? FileRead::Status::transient
                                    : FileRead::Status::corrupt;
        r.reason = errorText("open", e);
        return r;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        r.status = FileRead::Status::transient;
        r.reason = errorText("fstat", errno);
        return r;
    }
    r.identity = FileIdentity::of(st);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int e = errno;
            r.status = isTransient(e) ? FileRead::Status::transient : FileRead::Status::corrupt;
            r.reason = errorText("read", e);
            return r;
        }
    }
    if (auto values = codec::decode(bytes)) {
        r.status = FileRead::Status::ok;
        r.values = std::move(*values);
    } else {
        r.status = FileRead::Status::corrupt;
        r.reason = "not a valid preferences file";
    }
    return r;
}

// Creates `dir` and any missing parents with mode 0700.
std::optional<std::string> ensureDirectory(const fs::path& dir, int depth = 0) {
    if (dir.empty()) {
        return "no folder";
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
        return std::nullopt;
    }
    int e = errno;
    if (e == ENOENT && depth < 64 && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto failure = ensureDirectory(dir.parent_path(), depth + 1)) {
            return failure;
        }
        if (::mkdir(dir.c_str(), 0700) == 0) {
            return std::nullopt;
        }
        e = errno;
    }
    if (e == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        e = ENOTDIR;
    }
    return errorText("create folder " + dir.string(), e);
}

std::optional<std::string> syncDirectory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errorText("open folder", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return errorText("fsync folder", errno);
    }
    return std::nullopt;
}

std::optional<std::string> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errorText("write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// The exclusive advisory lock on "preferences.lock", held while one writer re-reads and
// replaces the file. Released when the descriptor closes, also when the process dies.
class FileLock {
  public:
    static std::variant<FileLock, std::string> acquire(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            return errorText("open " + path.filename().string(), errno);
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return errorText("lock " + path.filename().string(), errno);
            }
        }
        return FileLock(std::move(fd));
    }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

class FilePreferences final : public Preferences {
  public:
    FilePreferences(fs::path directory, std::shared_ptr<log::Sink> sink)
        : directory_(std::move(directory)),
          file_(directory_ / kFileName),
          lockFile_(directory_ / kLockName),
          log_(std::move(sink), kAppBundleIdentifier, "Preferences") {
        if (auto failure = ensureDirectory(directory_)) {
            log_.error("Preferences folder %{public}s could not be created: %{public}s",
                       directory_.string(), *failure);
        }
        LockGuard lock(mutex_);
        refresh();
    }

    [[nodiscard]] ValueType typeOf(std::string_view key) const override {
        LockGuard lock(mutex_);
        refresh();
        auto it = values_.find(key);
        if (it == values_.end()) {
            return ValueType::absent;
        }
        if (std::holds_alternative<std::string>(it->second)) {
            return ValueType::text;
        }
        if (std::holds_alternative<bool>(it->second)) {
            return ValueType::boolean;
        }
        return ValueType::data;
    }
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const override {
        return get<std::string>(key);
    }
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const override {
        return get<bool>(key);
    }
    [[nodiscard]] std::optional<Data> data(std::string_view key) const override {
        return get<Data>(key);
    }

    void setText(std::string_view key, std::string_view value) override {
        if (!codec::isValidUtf8(value)) {
            // JSON holds Unicode text only; keeping it in memory alone would lose it silently.
            log_.error("Preferences value for key %{public}s is not valid UTF-8; not stored", key);
            return;
        }
        change(key, std::optional<Value>(std::in_place, std::in_place_type<std::string>, value));
    }
    void setBoolean(std::string_view key, bool value) override {
        change(key, std::optional<Value>(std::in_place, value));
    }
    void setData(std::string_view key, const Data& value) override {
        change(key, std::optional<Value>(std::in_place, value));
    }
    void remove(std::string_view key) override { change(key, std::nullopt); }

    void updateData(std::string_view key, const DataChange& change) override {
        LockGuard lock(mutex_);
        // Applied to the file as read under its lock, so that a change another process made
        // since this one last read it is not written away.
        const auto apply = [&](const Values& current) -> std::optional<Value> {
            std::optional<Data> value;
            if (auto it = current.find(key);
                it != current.end() && std::holds_alternative<Data>(it->second)) {
                value = std::get<Data>(it->second);
            }
            auto next = change(std::move(value));
            if (!next) {
                return std::nullopt;
            }
            return Value(std::in_place_type<Data>, std::move(*next));
        };
        bool applied = false;
        auto failure = save(key, apply, &applied);
        if (!applied) {
            // The file could not be read under its lock: change what this process knows, to
            // be written with the next save that succeeds.
            refresh();
            if (auto next = apply(values_)) {
                values_.insert_or_assign(std::string(key), *next);
                unsaved_.insert_or_assign(std::string(key), std::move(next));
            }
        }
        if (failure) {
            log_.error("Preferences file %{public}s could not be written: %{public}s",
                       file_.string(), *failure);
        }
    }

  private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        LockGuard lock(mutex_);
        refresh();
        auto it = values_.find(key);
        if (it == values_.end() || !std::holds_alternative<T>(it->second)) {
            return std::nullopt;
        }
        return std::get<T>(it->second);
    }

    // The file's values with the changes that could not be written yet laid over them.
    Values withUnsaved(Values base) const REQUIRES(mutex_) {
        for (const auto& [key, value] : unsaved_) {
            if (value) {
                base.insert_or_assign(key, *value);
            } else if (auto it = base.find(key); it != base.end()) {
                base.erase(it);
            }
        }
        return base;
    }

    // Reloads when the file on disk is not the version in memory.
    void refresh() const REQUIRES(mutex_) {
        struct stat st {};
        FileIdentity now;
        if (::stat(file_.c_str(), &st) == 0) {
            now = FileIdentity::of(st);
        } else if (!meansAbsent(errno)) {
            now.exists = true;  // unknown: let the read below find out why
            now.inode = 0;
            now.size = -1;
        }
        if (loaded_ && now == identity_) {
            return;
        }
        FileRead r = readFile(file_);
        if (r.status == FileRead::Status::corrupt) {
            // Settling it needs the lock: a writer may be replacing the file right now.
            auto lock = FileLock::acquire(lockFile_);
            if (auto* failure = std::get_if<std::string>(&lock)) {
                log_.error("Preferences file %{public}s could not be read: %{public}s",
                           file_.string(), *failure);
                values_ = withUnsaved({});
                identity_ = r.identity;
                loaded_ = true;
                return;
            }
            r = readFile(file_);
            if (r.status == FileRead::Status::corrupt && !keepAside(r)) {
                return;
            }
        }
        if (r.status == FileRead::Status::transient) {
            log_.error("Preferences file %{public}s could not be read: %{public}s", file_.string(),
                       r.reason);
            return;  // keep what is in memory and try again on the next read
        }
        values_ = withUnsaved(std::move(r.values));
        identity_ = r.identity;
        loaded_ = true;
    }

    // Moves a corrupt file aside under its own name; caller holds the file lock. On success
    // `r` describes an absent file. Logs exactly one error either way.
    bool keepAside(FileRead& r) const REQUIRES(mutex_) {
        const std::string base = file_.string() + std::string(kCorruptInfix) + utcStamp();
        int error = 0;
        for (int counter = 0; counter < 1000; ++counter) {
            const std::string aside = counter == 0 ? base : base + "-" + std::to_string(counter);
            // Never replaces an earlier aside file.
            if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) ==
                0) {
                (void)syncDirectory(directory_);
                log_.error("Preferences file %{public}s could not be read; kept it as %{public}s",
                           file_.string(), aside);
                r = FileRead{};
                return true;
            }
            error = errno;
            if (error == EINVAL || error == ENOSYS) {
                // A file system without RENAME_NOREPLACE: the lock keeps our own writers out.
                struct stat st {};
                if (::lstat(aside.c_str(), &st) == 0) {
                    continue;
                }
                if (::rename(file_.c_str(), aside.c_str()) == 0) {
                    (void)syncDirectory(directory_);
                    log_.error(
                        "Preferences file %{public}s could not be read; kept it as %{public}s",
                        file_.string(), aside);
                    r = FileRead{};
                    return true;
                }
                error = errno;
            }
            if (error != EEXIST) {
                break;
            }
        }
        log_.error(
            "Preferences file %{public}s could not be read (%{public}s) and could not be kept "
            "aside: %{public}s",
            file_.string(), r.reason, errorText(error));
        // Serve what is in memory; the file stays as it is and no write replaces it.
        values_ = withUnsaved({});
        identity_ = r.identity;
        loaded_ = true;
        return false;
    }

    void change(std::string_view key, std::optional<Value> value) {
        LockGuard lock(mutex_);
        refresh();
        if (value) {
            values_.insert_or_assign(std::string(key), *value);
        } else if (auto it = values_.find(key); it != values_.end()) {
            values_.erase(it);
        }
        unsaved_.insert_or_assign(std::string(key), std::move(value));
        if (auto failure = save()) {
            log_.error("Preferences file %{public}s could not be written: %{public}s",
                       file_.string(), *failure);
        }
    }

    // Re-reads the file under the lock, lays the unsaved changes over it and replaces it.
    // `update`, when given, runs with the lock held on the values just read (unsaved changes
    // laid over them) and yields the new value of `key`, or nothing to leave it; `applied`
    // tells whether it ran. Yields why when the file could not be replaced; the old file then
    // stays as it was.
    using ValueChange = std::function<std::optional<Value>(const Values&)>;
    std::optional<std::string> save(std::string_view key = {}, const ValueChange& update = {},
                                    bool* applied = nullptr) REQUIRES(mutex_) {
        if (auto failure = ensureDirectory(directory_)) {
            return failure;
        }
        auto lock = FileLock::acquire(lockFile_);
        if (auto* failure = std::get_if<std::string>(&lock)) {
            return *failure;
        }
        removeStaleTemporaries();
        FileRead r = readFile(file_);
        if (r.status == FileRead::Status::transient) {
            return r.reason;
        }
        if (r.status == FileRead::Status::corrupt && !keepAside(r)) {
            return "the unreadable file was left in place";
        }
        const FileIdentity onDisk = r.identity;
        if (update) {
            *applied = true;
            if (auto next = update(withUnsaved(r.values))) {
                unsaved_.insert_or_assign(std::string(key), std::move(next));
            }
        }
        const Values next = withUnsaved(r.values);
        if (r.status == FileRead::Status::absent ? next.empty() : next == r.values) {
            values_ = next;
            identity_ = onDisk;
            loaded_ = true;
            unsaved_.clear();
            return std::nullopt;
        }
        auto written = replaceFile(next);
        if (auto* failure = std::get_if<std::string>(&written)) {
            // Memory shows the file as read plus everything not yet written.
            values_ = next;
            identity_ = onDisk;
            loaded_ = true;
            return *failure;
        }
        values_ = next;
        identity_ = std::get<FileIdentity>(written);
        loaded_ = true;
        unsaved_.clear();
        return std::nullopt;
    }

    // Temporary file in the same folder, written in full and synced, then renamed over the
    // old file and the folder synced: a reader sees the old file or the new, never a part.
    std::variant<FileIdentity, std::string> replaceFile(const Values& values) REQUIRES(mutex_) {
        const auto bytes = codec::encode(values);
        if (!bytes) {
            return std::string("a key is not valid UTF-8");
        }
        UniqueFd fd;
        fs::path temporary;
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            temporary = directory_ / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                                      std::to_string(++temporaryCounter_));
            fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            0600));
            if (!fd && errno != EEXIST) {
                return errorText("create temporary file", errno);
            }
        }
        if (!fd) {
            return errorText("create temporary file", EEXIST);
        }
        auto fail = [&](std::string why) {
            fd.reset();
            ::unlink(temporary.c_str());
            return why;
        };
        if (auto failure = writeAll(fd.get(), *bytes)) {
            return fail(*failure);
        }
        if (::fsync(fd.get()) != 0) {
            return fail(errorText("fsync", errno));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            return fail(errorText("fstat", errno));
        }
        if (::close(fd.release()) != 0) {
            return fail(errorText("close", errno));
        }
        if (::rename(temporary.c_str(), file_.c_str()) != 0) {
            return fail(errorText("rename", errno));
        }
        if (auto failure = syncDirectory(directory_)) {
            // The new file is in place; only its durability across a power cut is in doubt.
            log_.error("Preferences folder %{public}s could not be synced: %{public}s",
                       directory_.string(), *failure);
        }
        return FileIdentity::of(st);
    }

    void removeStaleTemporaries() REQUIRES(mutex_) {
        DIR* dir = ::opendir(directory_.c_str());
        if (dir == nullptr) {
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(kTempPrefix)) {
                ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
        }
        ::closedir(dir);
    }

    const fs::path directory_;
    const fs::path file_;
    const fs::path lockFile_;
    const log::Logger log_;

    mutable Mutex mutex_;
    mutable Values values_ GUARDED_BY(mutex_);
    mutable FileIdentity identity_ GUARDED_BY(mutex_);  // the version values_ came from
    mutable bool loaded_ GUARDED_BY(mutex_) = false;
    // Written with the next save that succeeds, so a failed write loses nothing.
    Unsaved unsaved_ GUARDED_BY(mutex_);
    unsigned long temporaryCounter_ GUARDED_BY(mutex_) = 0;
};

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

fs::path defaultPreferencesDirectory() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (fs::path home = homeDirectory(); !home.empty()) {
        base = home / ".config";
    } else {
        return {};
    }
    return base / std::string(kAppBundleIdentifier);
}

std::unique_ptr<Preferences> makeFilePreferences(fs::path directory,
                                                 std::shared_ptr<log::Sink> logSink) {
    return std::make_unique<FilePreferences>(std::move(directory), std::move(logSink));
}

}  // namespace corvane::defaults
