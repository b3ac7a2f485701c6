#include "tests/app/ui/screenshot.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace corvane::ui::testing {

QString saveScreenshot(QWidget& widget, const QString& relativePath) {
    const QString path = QStringLiteral(CORVANE_SCREENSHOT_DIR "/") + relativePath + ".png";
    QDir().mkpath(QFileInfo(path).absolutePath());
    constexpr qreal kRatio = 2.0;
    QImage image(widget.size() * kRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kRatio);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.save(path);
    return path;
}

}  // namespace corvane::ui::testing
