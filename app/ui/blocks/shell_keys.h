#pragma once
// The keys that ask the shell for something, the same in the panel and the preview window:
// quit (the platform's Quit, and Ctrl+Q where the platform names none) and, in a window,
// close it (the platform's Close, Ctrl+W, or Escape alone).
// Thread: main thread only.

#include <QKeyEvent>
#include <QKeySequence>

namespace corvane::ui {

[[nodiscard]] inline bool isQuitKey(const QKeyEvent& event) {
    return event.matches(QKeySequence::Quit) || event.keyCombination() == (Qt::CTRL | Qt::Key_Q);
}

[[nodiscard]] inline bool isCloseWindowKey(const QKeyEvent& event) {
    return event.matches(QKeySequence::Close) || event.keyCombination() == (Qt::CTRL | Qt::Key_W) ||
           (event.key() == Qt::Key_Escape && event.modifiers() == Qt::NoModifier);
}

}  // namespace corvane::ui
