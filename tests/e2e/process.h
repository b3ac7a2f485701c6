#pragma once
// Child processes for end-to-end tests: spawned with their own environment, their output
// read by threads of ours, waited for on conditions (never on fixed amounts of time).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::e2e {

class Child {
  public:
    // Starts `argv` with the current environment plus `env`. stdin and stdout are pipes
    // when `pipes` is set; stderr is always collected line by line.
    Child(std::vector<std::string> argv, std::map<std::string, std::string> env, bool pipes);
    ~Child();  // SIGKILL if still running, then reaps
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    bool writeLine(const std::string& line);
    // One line of stdout; none at end of output or after the guard timeout.
    std::optional<std::string> readLine();
    // Everything on stdout until the child closes it.
    std::string readAll();
    // Exactly `size` bytes of stdout; false at the end of output or after the guard timeout.
    bool read(void* data, std::size_t size);
    // Waits for the exit; the status as waitpid reports it.
    int wait();
    // Waits at most `guard` for the exit; false (and the child still running) after that.
    bool waitFor(std::chrono::milliseconds guard);
    void kill(int signal);

    // The stderr lines read so far; once the child has been waited for, all of them (the
    // reader is given a guard's time to reach the end of the output).
    [[nodiscard]] std::vector<std::string> stderrLines() const;
    // Waits until some stderr line contains `text`, counting from line `from`.
    bool waitForStderr(const std::string& text, std::size_t from = 0);

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string pending_;
    std::thread stderrReader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> stderrLines_;
    bool stderrEnded_ = false;  // guarded by mutex_
    bool reaped_ = false;
    int status_ = 0;
};

// Waits (with a guard timeout) for a child to announce READY=1 on a notify socket at `path`.
class ReadyNotice {
  public:
    explicit ReadyNotice(std::string path);
    ~ReadyNotice();
    [[nodiscard]] const std::string& path() const { return path_; }
    bool wait();

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace corvane::e2e
