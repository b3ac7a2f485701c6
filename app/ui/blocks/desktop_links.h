#pragma once
// The places the blocks send a user to on this desktop. The camera privacy page is GNOME
// Settings' camera panel where that exists; elsewhere (and when it cannot be started) a
// short help window says how a user gets camera access on Linux. The extension's approval
// is the installer's administrator prompt, so "Open Settings" explains it and offers to
// ask again.
// Thread: main thread only.

#include <QString>
#include <functional>

class QWidget;

namespace corvane::ui {

// Where "Open Privacy Settings" leads on a desktop.
enum class PrivacyPage { gnomeCameraPanel, helpWindow };
// GNOME (XDG_CURRENT_DESKTOP names it) with gnome-control-center installed: its panel.
[[nodiscard]] PrivacyPage privacyPageFor(const QString& currentDesktop,
                                         bool haveGnomeControlCenter);

[[nodiscard]] QString cameraAccessHelpText();
[[nodiscard]] QString approvalHelpText();

// Opens the camera privacy page of this desktop (or the help window).
void openCameraPrivacySettings(QWidget* parent);
// The help window on approving the virtual camera's video device, with "Ask Again"
// running `askAgain` (the installer's approval step once more).
void showApprovalHelp(QWidget* parent, std::function<void()> askAgain);

// The help window behind an install note's "How to fix…": the note's first line, then the
// rest of it (the cause and the commands to run). Returns the window (it deletes itself
// when closed).
QWidget* showNoteHelp(QWidget* parent, const QString& note);

// The first line of an install note (what the user cannot do), and the rest (how to fix it).
[[nodiscard]] QString noteSummary(const QString& note);
[[nodiscard]] QString noteHelp(const QString& note);

// `text` with a word joiner after every slash that continues a word, so that line breaking
// never splits a path ("/dev/video*", "$XDG_RUNTIME_DIR/...") across lines.
[[nodiscard]] QString keepPathsWhole(const QString& text);

}  // namespace corvane::ui
