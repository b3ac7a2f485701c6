#include "app/ui/blocks/desktop_links.h"

#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

namespace corvane::ui {

PrivacyPage privacyPageFor(const QString& currentDesktop, bool haveGnomeControlCenter) {
    const auto desktops = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const bool gnome = desktops.contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
    return gnome && haveGnomeControlCenter ? PrivacyPage::gnomeCameraPanel
                                           : PrivacyPage::helpWindow;
}

QString cameraAccessHelpText() {
    return QStringLiteral(
        "Corvane may not open your camera.\n\n"
        "On Linux a camera is a device file such as /dev/video0, and your user needs read "
        "and write access to it. On most systems that means belonging to the “video” group:\n\n"
        "    sudo usermod -aG video $USER\n\n"
        "then log out and back in. “ls -l /dev/video*” shows who may use each device. "
        "If Corvane runs in a sandbox (Flatpak, Snap), also allow it the camera in that "
        "sandbox’s permissions.");
}

QString approvalHelpText() {
    return QStringLiteral(
        "Corvane offers its picture to other apps through a video device named “Corvane”. "
        "Creating that device needs an administrator’s approval, which the system asks for "
        "in a password prompt.\n\n"
        "Choose Ask Again to show the prompt once more, then enter an administrator’s "
        "password.");
}

namespace {

QMessageBox* makeHelpWindow(QWidget* parent, const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Close, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    return box;
}

}  // namespace

void openCameraPrivacySettings(QWidget* parent) {
    const QString program = QStringLiteral("gnome-control-center");
    const bool have = !QStandardPaths::findExecutable(program).isEmpty();
    if (privacyPageFor(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), have) ==
            PrivacyPage::gnomeCameraPanel &&
        QProcess::startDetached(program, {QStringLiteral("camera")})) {
        return;
    }
    makeHelpWindow(parent, QStringLiteral("Camera Access"), cameraAccessHelpText())->show();
}

void showApprovalHelp(QWidget* parent, std::function<void()> askAgain) {
    auto* box =
        makeHelpWindow(parent, QStringLiteral("Approve the Virtual Camera"), approvalHelpText());
    auto* again = box->addButton(QStringLiteral("Ask Again"), QMessageBox::AcceptRole);
    QObject::connect(again, &QPushButton::clicked, box, [askAgain = std::move(askAgain)] {
        if (askAgain) {
            askAgain();
        }
    });
    box->show();
}

QString noteSummary(const QString& note) {
    return note.section(QLatin1Char('\n'), 0, 0);
}

QString noteHelp(const QString& note) {
    const qsizetype end = note.indexOf(QLatin1Char('\n'));
    return end < 0 ? QString() : note.mid(end + 1);
}

QString keepPathsWhole(const QString& text) {
    constexpr QChar kWordJoiner(0x2060);
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == QLatin1Char('/') && i + 1 < text.size() && !text[i + 1].isSpace()) {
            out += kWordJoiner;
        }
    }
    return out;
}

QWidget* showNoteHelp(QWidget* parent, const QString& note) {
    auto* box =
        makeHelpWindow(parent, QStringLiteral("Virtual Camera"), keepPathsWhole(noteSummary(note)));
    box->setInformativeText(keepPathsWhole(noteHelp(note)));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the commands can be copied
    box->show();
    return box;
}

}  // namespace corvane::ui
