#pragma once
// Screenshots that widget tests keep for people to look at, under build/screenshots/.

#include <QString>

class QWidget;

namespace corvane::ui::testing {

// Renders `widget` (shown or not) at device pixel ratio 2 into
// build/screenshots/<relativePath>.png, making folders as needed; returns the file's path.
QString saveScreenshot(QWidget& widget, const QString& relativePath);

}  // namespace corvane::ui::testing
