#pragma once
// Screenshots that widget tests keep for people to look at, under build/screenshots/, and
// the checks of what each picture shows: every visible widget inside its parent, no text
// cut off.

#include <QString>
#include <string>
#include <vector>

class QWidget;

namespace corvane::ui::testing {

// What is wrong with the laid-out `root` (shown or not), one line per fault: a visible
// widget that reaches outside its parent, a label, button or pop-up whose text does not
// fit it. Empty when the picture is right.
[[nodiscard]] std::vector<std::string> layoutFaults(const QWidget& root);

// Renders `widget` (shown or not) into build/screenshots/<relativePath>.png at device pixel
// ratio 2 and <relativePath>-1x.png at 1, making folders as needed, and fails the running
// test for each of its layoutFaults. Returns the 2x file's path.
QString saveScreenshot(QWidget& widget, const QString& relativePath);

}  // namespace corvane::ui::testing
