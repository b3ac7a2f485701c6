#pragma once
// The desktop program around the model: the QApplication, its main queue on the Qt event
// loop, and the shell. The host's main function makes it before the model (the model's
// main queue is this one) and runs it once the model is built.
// Lifecycle: one per process, from start to exit. Thread: main thread only, except quit()
// and mainQueue(), which any thread may call.

#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

class QApplication;

namespace corvane {
class AppModel;
namespace defaults {
class Preferences;
}
}  // namespace corvane

namespace corvane::ui {

class DesktopShell;
class QtMainQueue;

class DesktopApplication {
  public:
    // True when a display is set (DISPLAY or WAYLAND_DISPLAY).
    [[nodiscard]] static bool displayAvailable();

    explicit DesktopApplication(const std::string& programName);
    ~DesktopApplication();
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    [[nodiscard]] std::shared_ptr<dispatch::Queue> mainQueue() const;

    // Shows the tray icon and runs the event loop until "Quit Corvane" or quit(). Returns
    // the loop's exit code. `preferences` (kept beyond the run) keeps the windows' places.
    int run(std::shared_ptr<AppModel> model, defaults::Preferences* preferences = nullptr);
    // A later launch asked to reopen (main queue).
    void reopen(const std::string& activationToken);
    // Ends run() from any thread.
    void quit();

  private:
    int argc_ = 1;
    std::string programName_;
    char* argv_[2];
    std::unique_ptr<QApplication> app_;
    std::shared_ptr<QtMainQueue> mainQueue_;
    std::unique_ptr<DesktopShell> shell_;
};

}  // namespace corvane::ui
