// The checks that screenshot tests make of their pictures find what a person would see.
#include "tests/app/ui/screenshot.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace corvane::ui::testing {
namespace {

TEST(LayoutFaults, FindsWidgetsOutsideTheirParentAndCutText) {
    struct Case {
        const char* name;
        std::function<void(QWidget&)> build;
        std::size_t faults;
    };
    const QString sentence = QStringLiteral("Adds “Corvane” as a camera to every app.");
    const Case cases[] = {
        {"everything inside",
         [&](QWidget& root) {
             auto* label = new QLabel(sentence, &root);
             label->setGeometry(0, 0, 300, 20);
             new QWidget(&root);  // empty: draws nothing
         },
         0},
        {"a child past the right edge",
         [](QWidget& root) { (new QWidget(&root))->setGeometry(380, 10, 60, 20); }, 1},
        {"a grandchild past its parent's bottom",
         [](QWidget& root) {
             auto* child = new QWidget(&root);
             child->setGeometry(0, 0, 100, 40);
             (new QWidget(child))->setGeometry(0, 30, 50, 20);
         },
         1},
        {"a label narrower than its line",
         [&](QWidget& root) { (new QLabel(sentence, &root))->setGeometry(0, 0, 60, 20); }, 1},
        {"a wrapped label shorter than its lines",
         [&](QWidget& root) {
             auto* label = new QLabel(sentence, &root);
             label->setWordWrap(true);
             label->setGeometry(0, 0, 60, 14);
         },
         1},
        {"a button narrower than its text",
         [](QWidget& root) {
             (new QPushButton(QStringLiteral("Open Settings"), &root))->setGeometry(0, 0, 20, 20);
         },
         1},
        {"a hidden child is not looked at",
         [](QWidget& root) {
             auto* child = new QWidget(&root);
             child->setGeometry(380, 10, 60, 20);
             child->hide();
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget root;
        root.resize(400, 60);
        c.build(root);
        EXPECT_EQ(layoutFaults(root).size(), c.faults);
    }
}

}  // namespace
}  // namespace corvane::ui::testing
