// The app's shared controls to the keyboard and to assistive tools, in process on the offscreen
// platform: each kind (push button, icon button, list row, chip) takes the focus by Tab and shows
// it, a click, Space, Return, Enter and Press on the accessibility bus each act once as a click
// does, and the arrow keys move between the members of a group and stop at its ends.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>

#include "harness.hpp"

namespace {

using ui_testing::find;
using ui_testing::wait_until;

// Two of each kind, as pages hold them: chips in a row, rows in a column.
constexpr const char* controls = R"(
import QtQuick
import QtQuick.Window
import Orbrand
Window {
    width: 480
    height: 360
    visible: true
    Column {
        objectName: "column"
        spacing: 4
        PushButton { objectName: "push"; text: "Go"; property int clicks: 0; onClicked: clicks++ }
        IconButton { objectName: "icon"; Accessible.name: "Go on"; property int clicks: 0; onClicked: clicks++ }
        Row {
            spacing: 4
            Chip { objectName: "chip-1"; text: "One"; property int clicks: 0; onClicked: clicks++ }
            Chip { objectName: "chip-2"; text: "Two"; selected: true; property int clicks: 0; onClicked: clicks++ }
        }
        RowButton { objectName: "row-1"; width: 200; text: "First"; property int clicks: 0; onClicked: clicks++ }
        RowButton { objectName: "row-2"; width: 200; text: "Second"; property int clicks: 0; onClicked: clicks++ }
    }
}
)";

class KeyboardUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QAccessible::setActive(true);
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData(controls, QUrl(QStringLiteral("qrc:/keyboard_test.qml")));
    window_.reset(qobject_cast<QQuickWindow*>(component_->create()));
    ASSERT_NE(window_, nullptr) << component_->errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    window_->requestActivate();
  }
  void TearDown() override { QAccessible::setActive(false); }

  QQuickItem* item(const char* name) const { return find(window_.get(), QString::fromLatin1(name)); }
  int clicks(const char* name) const { return item(name)->property("clicks").toInt(); }

  QQmlEngine engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickWindow> window_;
};

// The focus ring of the control: its child drawn over it, shown only while the keyboard's
// focus is on it.
bool ring_shown(QQuickItem* control) {
  for (QQuickItem* child : control->childItems())
    if (child->z() >= 100 && child->isVisible()) return true;
  return false;
}

TEST_F(KeyboardUiTest, EveryKindTakesTabAndActsOnEachKeyAndPressAsOnAClick) {
  const char* kinds[] = {"push", "icon", "chip-1", "row-1"};
  // Tab alone reaches every one of them, in order.
  std::vector<std::string> walked;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(window_.get(), Qt::Key_Tab);
    QQuickItem* now = window_->activeFocusItem();
    ASSERT_NE(now, nullptr);
    walked.push_back(now->objectName().toStdString());
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"push", "icon", "chip-1", "chip-2", "row-1", "row-2"}));

  struct Way {
    const char* name;
    std::function<void(QQuickWindow*, QQuickItem*)> act;
  };
  const Way ways[] = {
      {"click", [](QQuickWindow*, QQuickItem* item) { ui_testing::click(item); }},
      {"Space", [](QQuickWindow* w, QQuickItem*) { QTest::keyClick(w, Qt::Key_Space); }},
      {"Return", [](QQuickWindow* w, QQuickItem*) { QTest::keyClick(w, Qt::Key_Return); }},
      {"Enter", [](QQuickWindow* w, QQuickItem*) { QTest::keyClick(w, Qt::Key_Enter, Qt::KeypadModifier); }},
      {"Press", [](QQuickWindow*, QQuickItem* item) {
         QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
         ASSERT_NE(face, nullptr);
         ASSERT_NE(face->actionInterface(), nullptr);
         face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
       }},
  };
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    QQuickItem* control = item(kind);
    control->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasActiveFocus());
    EXPECT_TRUE(ring_shown(control));
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).isEmpty());
    int expected = 0;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      control->forceActiveFocus(Qt::TabFocusReason);
      way.act(window_.get(), control);
      ++expected;
      EXPECT_TRUE(wait_until([&] { return clicks(kind) == expected; }, std::chrono::seconds(5))) << clicks(kind);
    }
    // A click gives the focus without the ring: the ring is the keyboard's.
    ui_testing::click(item("row-2"));
    ASSERT_FALSE(control->hasActiveFocus());
    ui_testing::click(control);
    ASSERT_TRUE(control->hasActiveFocus());
    EXPECT_FALSE(ring_shown(control));
  }
  // A chip says whether it is the one selected.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(item("chip-2"))->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(item("chip-1"))->state().checked);
}

TEST_F(KeyboardUiTest, TheArrowKeysMoveWithinAGroupAndStopAtItsEnds) {
  struct Case {
    const char* from;
    Qt::Key key;
    const char* to;
  };
  const Case cases[] = {
      {"chip-1", Qt::Key_Right, "chip-2"}, {"chip-2", Qt::Key_Left, "chip-1"},
      {"chip-2", Qt::Key_Right, "chip-2"},  // the row's end
      {"chip-1", Qt::Key_Left, "chip-1"},   // and its start
      {"row-1", Qt::Key_Down, "row-2"},    {"row-2", Qt::Key_Up, "row-1"},
      {"row-2", Qt::Key_Down, "row-2"},    {"row-1", Qt::Key_Up, "row-1"},
      // Rows and chips are groups of their own, and a push button none.
      {"push", Qt::Key_Right, "push"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " → " + c.to);
    item(c.from)->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window_.get(), c.key);
    ASSERT_NE(window_->activeFocusItem(), nullptr);
    EXPECT_EQ(window_->activeFocusItem()->objectName().toStdString(), c.to);
    EXPECT_TRUE(ring_shown(window_->activeFocusItem()));
  }
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
