// What the controls tell assistive technology as they change, recorded in place of the
// platform's bridge. Qt reports changes only while a bridge is active, which the offscreen
// platform never has: these tests run on a display with its accessibility bus
// (with_display.sh, QT_LINUX_ACCESSIBILITY_ALWAYS_ON).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>
#include <string>
#include <vector>

#include "TestForm.h"
#include "WaitUntil.h"
#include "forms/TApplication.h"

namespace {

using testforms::TTestForm;
using tolvane::Application;
using tolvane::TStringGrid;

bool processUntil(const std::function<bool()>& pred) {
  return testsupport::waitUntil(pred, testsupport::kHangBound,
                                [] { Application.ProcessMessages(); });
}

// Records what the controls tell assistive technology, in place of the platform's bridge.
class AccessibleEvents : public testing::Test {
 protected:
  struct Event {
    QAccessible::Event type;
    QAccessible::Role role;
    std::string name;
    QAccessibleInterface* iface;
  };

  void SetUp() override {
    // The bridge comes up once the bus is there; a screen reader would have started it.
    QDBusConnection::sessionBus().interface()->startService(QStringLiteral("org.a11y.Bus"));
    ASSERT_TRUE(processUntil([] { return QAccessible::isActive(); }))
        << "no accessibility bridge came up";
    Application.CreateForm(form);
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Window()));
    events().clear();
    previous_ = QAccessible::installUpdateHandler(&record);
  }
  void TearDown() override {
    QAccessible::installUpdateHandler(previous_);
    Application.FreeForm(form);
  }

  static std::vector<Event>& events() {
    static std::vector<Event> all;
    return all;
  }
  static std::vector<Event> of(QAccessible::Event type) {
    std::vector<Event> found;
    for (const Event& e : events()) {
      if (e.type == type) found.push_back(e);
    }
    return found;
  }

 private:
  static void record(QAccessibleEvent* event) {
    QAccessibleInterface* iface = event->accessibleInterface();
    if (!iface) return;
    events().push_back(
        {event->type(), iface->role(), iface->text(QAccessible::Name).toStdString(), iface});
  }

  QAccessible::UpdateHandler previous_ = nullptr;

 protected:
  TTestForm* form = nullptr;
};

TEST_F(AccessibleEvents, ACellWhoseTextChangesReportsItsNewName) {
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(form->sgGrid);
  QAccessibleInterface* sum = table->tableInterface()->cellAt(0, 1);
  form->sgGrid->Cells(2, 1) = "5050";
  std::vector<Event> named = of(QAccessible::NameChanged);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].iface, sum);
  EXPECT_EQ(named[0].name, "5050");

  events().clear();
  form->sgGrid->Cells(2, 1) = "5050";
  EXPECT_TRUE(of(QAccessible::NameChanged).empty()) << "the same text again is no change";
}

TEST_F(AccessibleEvents, TheKeyboardCursorReportsTheCellItIsOn) {
  TStringGrid& grid = *form->sgGrid;
  form->Window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form->Window()));
  grid.setFocus();
  ASSERT_TRUE(processUntil([&] { return grid.hasFocus(); }));
  // Focus lands on the table, then on the cell the cursor is on.
  ASSERT_TRUE(processUntil([&] {
    const std::vector<Event> focus = of(QAccessible::Focus);
    return !focus.empty() && focus.back().role == QAccessible::Cell;
  }));
  EXPECT_EQ(of(QAccessible::Focus).back().name, "100");

  events().clear();
  QTest::keyClick(&grid, Qt::Key_Down);
  std::vector<Event> focus = of(QAccessible::Focus);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].name, "500");
  EXPECT_TRUE(focus[0].iface->state().focused);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&grid)->focusChild(), focus[0].iface);
  ASSERT_EQ(of(QAccessible::SelectionAdd).size(), 1u);
  EXPECT_EQ(of(QAccessible::SelectionAdd)[0].iface, focus[0].iface);
  EXPECT_TRUE(focus[0].iface->tableCellInterface()->isSelected());
}

TEST_F(AccessibleEvents, AnAnnouncementIsANotificationThatShowsNothing) {
  const QList<QWidget*> before = form->Window()->findChildren<QWidget*>();
  std::vector<bool> visible;
  for (QWidget* w : before) visible.push_back(w->isVisible());

  const std::vector<std::string> texts = {"开始计算", "序号 3，Num 899，Sum 404550", "计算完成"};
  for (const std::string& text : texts) form->Announce(text);
  std::vector<Event> shown = of(QAccessible::ObjectShow);
  ASSERT_EQ(shown.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(shown[i].role, QAccessible::Notification);
    EXPECT_EQ(shown[i].name, texts[i]);
    EXPECT_TRUE(shown[i].iface->state().invisible);
    EXPECT_EQ(shown[i].iface->parent(), QAccessible::queryAccessibleInterface(form->Window()));
  }
  // A screen reader may read an announcement after the next ones were made.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(shown[i].iface->text(QAccessible::Name).toStdString(), texts[i]);
  }

  std::vector<bool> after;
  for (QWidget* w : form->Window()->findChildren<QWidget*>()) after.push_back(w->isVisible());
  EXPECT_EQ(after, visible);
}

}  // namespace
