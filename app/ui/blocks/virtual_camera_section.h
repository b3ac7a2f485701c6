#pragma once
// Where the virtual camera stands and the one action that fits: install it, approve its
// video device and check again, try again after a failure, or (once ready) switch it on
// and off. Everything shown comes from the model's extension state and virtualCameraOn;
// the switch always shows the model's value.
// Thread: main thread only.

#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/app_model.h"

class QLabel;
class QPushButton;

namespace corvane::ui {

class BusyIndicator;
class SymbolView;
class ToggleSwitch;

class VirtualCameraSection : public QWidget {
    Q_OBJECT

  public:
    explicit VirtualCameraSection(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    // Which layout shows now.
    enum class Layout { status, installing, ready };
    [[nodiscard]] Layout layoutShown() const { return layout_; }

    // The status row (notInstalled, awaitingApproval, failed).
    [[nodiscard]] SymbolView* icon() const { return icon_; }
    [[nodiscard]] QLabel* title() const { return title_; }
    [[nodiscard]] QLabel* detail() const { return detail_; }
    [[nodiscard]] QPushButton* installButton() const { return install_; }
    [[nodiscard]] QPushButton* openSettingsButton() const { return openSettings_; }
    [[nodiscard]] QPushButton* recheckButton() const { return recheck_; }
    [[nodiscard]] QPushButton* tryAgainButton() const { return tryAgain_; }
    // Installing.
    [[nodiscard]] BusyIndicator* progress() const { return progress_; }
    [[nodiscard]] QLabel* installingText() const { return installingText_; }
    // Ready.
    [[nodiscard]] QLabel* readyTitle() const { return readyTitle_; }
    [[nodiscard]] QLabel* readyCaption() const { return readyCaption_; }
    [[nodiscard]] ToggleSwitch* virtualCameraSwitch() const { return switch_; }
    [[nodiscard]] QLabel* readyNote() const { return readyNote_; }
    // Opens the help window with the whole note.
    [[nodiscard]] QPushButton* howToFixButton() const { return howToFix_; }

    // Replaces what "Open Settings" does (tests; by default the approval help window).
    void setOpenSettingsAction(std::function<void()> action) {
        openSettingsAction_ = std::move(action);
    }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    // The flat "How to fix…" button drawn in the palette's link colour.
    void showHowToFixAsLink();
    void refresh();
    [[nodiscard]] QString readyNoteText() const;

    std::shared_ptr<AppModel> model_;
    Layout layout_ = Layout::status;

    QWidget* statusRow_;
    SymbolView* icon_;
    QLabel* title_;
    QLabel* detail_;
    QPushButton* install_;
    QPushButton* openSettings_;
    QPushButton* recheck_;
    QPushButton* tryAgain_;

    QWidget* installingRow_;
    BusyIndicator* progress_;
    QLabel* installingText_;

    QWidget* readyRow_;
    QLabel* readyTitle_;
    QLabel* readyCaption_;
    ToggleSwitch* switch_;
    QLabel* readyNote_;
    QPushButton* howToFix_;

    std::function<void()> openSettingsAction_;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
