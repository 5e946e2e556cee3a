#include "forms/TForm.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QFont>
#include <QPalette>
#include <QStringList>

#include "forms/WidgetSupport.h"

namespace tolvane {

namespace {

// The top-level widget reports every close, by Close() or by the window system, so that
// closing the main form ends the application's loop.
class TFormWindow : public QWidget {
 public:
  explicit TFormWindow(std::function<void()>& onClosed) : onClosed_(onClosed) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    // Hidden here, before anyone hears of the close, so that the window goes at once.
    hide();
    if (onClosed_) onClosed_();
  }

 private:
  std::function<void()>& onClosed_;
};

// Qt's accessibility bridge has no live region; a notification that shows is what a
// screen reader speaks at once, wherever the focus is. This one never shows on screen:
// it only tells assistive tools that it did.
class TAnnouncer : public QWidget {
 public:
  explicit TAnnouncer(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    hide();
  }
};

// Qt presents a plain top-level QWidget as a client area (a "filler" to a screen
// reader); a form is a window, and assistive tools look for it as a frame.
QAccessibleInterface* formAccessible(const QString& key, QObject* object) {
  if (key != QLatin1String("QWidget")) return nullptr;
  if (auto* window = dynamic_cast<TFormWindow*>(object)) {
    return new QAccessibleWidget(window, QAccessible::Window);
  }
  if (auto* announcer = dynamic_cast<TAnnouncer*>(object)) {
    return new QAccessibleWidget(announcer, QAccessible::Notification);
  }
  return nullptr;
}

QFont formFont() {
  QFont font;
  // Tahoma is rarely installed on Linux; the rest keep Latin and CJK text legible.
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Droid Sans Fallback")});
  font.setPointSize(8);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  return font;
}

}  // namespace

TForm::TForm()
    : Caption([this] { return window_->windowTitle().toStdString(); },
              [this](const std::string& text) {
                detail::assertUIThread();
                window_->setWindowTitle(QString::fromStdString(text));
              }),
      window_(std::make_unique<TFormWindow>(onClosed_)) {
  detail::assertUIThread();
  static const bool accessibleFactory = (QAccessible::installFactory(&formAccessible), true);
  (void)accessibleFactory;
  for (QWidget*& announcer : announcers_) announcer = new TAnnouncer(window_.get());
}

TForm::~TForm() = default;

void TForm::UseClassicLook() {
  detail::assertUIThread();
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  window_->setPalette(palette);
  window_->setAutoFillBackground(true);
  window_->setFont(formFont());
}

void TForm::Show() {
  detail::assertUIThread();
  window_->show();
}

void TForm::Close() {
  detail::assertUIThread();
  window_->close();
}

bool TForm::Visible() const {
  detail::assertUIThread();
  return window_->isVisible();
}

void TForm::Announce(const std::string& text) {
  detail::assertUIThread();
  QWidget* announcer = announcers_[nextAnnouncer_];
  nextAnnouncer_ = (nextAnnouncer_ + 1) % announcers_.size();
  announcer->setAccessibleName(QString::fromStdString(text));
  QAccessibleEvent shown(announcer, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

void TForm::DoCreate() {
  if (created_) return;
  created_ = true;
  if (OnCreate) OnCreate();
}

void TForm::DoDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  window_->hide();
  if (OnDestroy) OnDestroy();
}

}  // namespace tolvane
