#include "tests/app/ui/screenshot.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QWidget>

namespace corvane::ui::testing {
namespace {

std::string describe(const QWidget& w) {
    std::string name = w.metaObject()->className();
    if (!w.objectName().isEmpty()) {
        name += " \"" + w.objectName().toStdString() + "\"";
    }
    if (const auto* label = qobject_cast<const QLabel*>(&w); label && !label->text().isEmpty()) {
        name += " \"" + label->text().toStdString() + "\"";
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(&w);
               button && !button->text().isEmpty()) {
        name += " \"" + button->text().toStdString() + "\"";
    }
    const QRect g = w.geometry();
    return name + " at " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " +
           std::to_string(g.width()) + "x" + std::to_string(g.height());
}

// The text a widget draws does not fit it.
std::optional<std::string> clippedText(const QWidget& w) {
    const QFontMetrics fm = w.fontMetrics();
    if (const auto* label = qobject_cast<const QLabel*>(&w)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText ||
            Qt::mightBeRichText(label->text())) {
            return std::nullopt;
        }
        const QRect room = label->contentsRect();
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height()) {
                return "wrapped text needs " + std::to_string(needed) + " px of height";
            }
            return std::nullopt;
        }
        if (fm.horizontalAdvance(label->text()) > room.width() || fm.height() > room.height()) {
            return "text needs " + std::to_string(fm.horizontalAdvance(label->text())) + "x" +
                   std::to_string(fm.height());
        }
        return std::nullopt;
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) {
        const QString text = QString(button->text()).remove(QLatin1Char('&'));
        if (!text.isEmpty() && fm.horizontalAdvance(text) > button->width()) {
            return "text needs " + std::to_string(fm.horizontalAdvance(text)) + " px";
        }
        return std::nullopt;
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(&w)) {
        if (fm.horizontalAdvance(combo->currentText()) > combo->width()) {
            return "text needs " + std::to_string(fm.horizontalAdvance(combo->currentText())) +
                   " px";
        }
    }
    return std::nullopt;
}

void collect(const QWidget& root, const QWidget& w, std::vector<std::string>& faults) {
    for (const QObject* object : w.children()) {
        const auto* child = qobject_cast<const QWidget*>(object);
        if (child == nullptr || child->isWindow() || !child->isVisibleTo(&root)) {
            continue;
        }
        // An empty widget draws nothing (the visibility reporter).
        if (!child->geometry().isEmpty() && !w.rect().contains(child->geometry())) {
            faults.push_back(describe(*child) + " reaches outside its parent " + describe(w));
        }
        if (auto clipped = clippedText(*child)) {
            faults.push_back(describe(*child) + ": " + *clipped);
        }
        collect(root, *child, faults);
    }
}

QString render(QWidget& widget, const QString& path, qreal ratio) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.save(path);
    return path;
}

}  // namespace

std::vector<std::string> layoutFaults(const QWidget& root) {
    std::vector<std::string> faults;
    collect(root, root, faults);
    return faults;
}

QString saveScreenshot(QWidget& widget, const QString& relativePath) {
    const QString base = QStringLiteral(CORVANE_SCREENSHOT_DIR "/") + relativePath;
    render(widget, base + "-1x.png", 1.0);
    const QString path = render(widget, base + ".png", 2.0);
    for (const std::string& fault : layoutFaults(widget)) {
        ADD_FAILURE() << relativePath.toStdString() << ": " << fault;
    }
    return path;
}

}  // namespace corvane::ui::testing
