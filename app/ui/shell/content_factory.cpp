#include "app/ui/shell/content_factory.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/core/app_model.h"

#ifdef CORVANE_HAS_CONTROL_PANEL
#include "app/ui/panel/control_panel.h"
#endif
#ifdef CORVANE_HAS_PREVIEW_WINDOW_VIEW
#include "app/ui/preview/preview_window_view.h"
#endif

namespace corvane::ui {
namespace {

// A stand-in with the application's name and the commands the real views offer.
[[maybe_unused]] QWidget* placeholder(const QString& title, QSize size, ShellActions& shell,
                                      bool expand, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setMinimumSize(size);
    auto* layout = new QVBoxLayout(widget);
    auto* label = new QLabel(title, widget);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 1);
    if (expand) {
        auto* open = new QPushButton(QStringLiteral("Expand to window"), widget);
        QObject::connect(open, &QPushButton::clicked, widget, [&shell] {
            shell.openPreviewWindow();
            shell.closeMenuBarPanel();
        });
        layout->addWidget(open);
    }
    auto* quit = new QPushButton(QStringLiteral("Quit Corvane"), widget);
    QObject::connect(quit, &QPushButton::clicked, widget, [&shell] { shell.quit(); });
    layout->addWidget(quit);
    return widget;
}

}  // namespace

QWidget* makePanelContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                          std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent) {
#ifdef CORVANE_HAS_CONTROL_PANEL
    return new ControlPanel(std::move(model), shell, std::move(mainQueue), parent);
#else
    (void)model;
    (void)mainQueue;
    return placeholder(QStringLiteral("Corvane"), QSize(292, 200), shell, true, parent);
#endif
}

QWidget* makePreviewContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                            std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent) {
#ifdef CORVANE_HAS_PREVIEW_WINDOW_VIEW
    return new PreviewWindowView(std::move(model), shell, std::move(mainQueue), parent);
#else
    (void)model;
    (void)mainQueue;
    return placeholder(QStringLiteral("Corvane Preview"), QSize(560, 460), shell, false, parent);
#endif
}

}  // namespace corvane::ui
