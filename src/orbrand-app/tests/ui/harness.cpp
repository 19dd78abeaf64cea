#include "harness.hpp"
#include "testing/support.hpp"

#include "orbrand_app/ui/app.hpp"
#include "support/fake_daemon.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace ui_testing {

int run(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // One screen the size of a laptop's, and pictures drawn in software so they can be saved.
  const auto config = testing_support::binary_dir() / "test-artifacts" / "ui" / "offscreen-screen.json";
  std::filesystem::create_directories(config.parent_path());
  // Many test programs start at once and Qt reads the file as they write it: each writes its own
  // copy and renames it into place, so a reader never sees a half-written one.
  const auto own = config.string() + "." + std::to_string(::getpid());
  std::ofstream(own) << R"({"screens":[{"name":"screen","width":1440,"height":900,"logicalDpi":96}]})";
  std::filesystem::rename(own, config);
  const std::string platform = "offscreen:configfile=" + config.string();
  // Tests of the desktop's own services (the tray) run on a real display, which their runner made.
  const char* wanted = std::getenv("ORBRAND_UI_PLATFORM");
  ::setenv("QT_QPA_PLATFORM", wanted != nullptr && *wanted != '\0' ? wanted : platform.c_str(), 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const int status = RUN_ALL_TESTS();
  // Connection attempts still running end before the application does.
  QThreadPool::globalInstance()->waitForDone(30000);
  return status;
}

std::unique_ptr<orbrand::App> start_app(const std::filesystem::path& home, std::function<void()> quit) {
  orbrand::AppOptions options;
  options.connect.app_dir = app_testing::make_folder(home, "empty-app");
  options.quit = std::move(quit);
  auto app = std::make_unique<orbrand::App>(std::move(options));
  app->start();
  return app;
}

QQuickItem* reveal(QQuickWindow* window, const QString& object_name, const QString& scroller_name) {
  QQuickItem* item = find(window, object_name);
  QQuickItem* scroller = find(window, scroller_name);
  if (item == nullptr || scroller == nullptr) return item;
  auto* flickable = scroller->property("contentItem").value<QQuickItem*>();
  auto* content = flickable ? flickable->property("contentItem").value<QQuickItem*>() : nullptr;
  if (content == nullptr) return item;
  // Scrolled to until the item's middle stands in the window: a page still laying itself out
  // (under load, its rows come in late) grows beneath the item, and a scroll set before that
  // falls short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
    // Within the content's bounds: beyond them the view springs back while the item is pressed.
    const qreal most = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
    flickable->setProperty("contentY", std::clamp<qreal>(top - 60, 0, most));
    QTest::qWait(20);
    // The wait runs the page's events: a view that made its items afresh meanwhile (a list whose
    // rows came again) holds a new item of that name, and the one found above is gone.
    QQuickItem* again = find(window, object_name);
    if (again == nullptr) return nullptr;
    item = again;
    const qreal middle = item->mapToScene(QPointF(0, item->height() / 2)).y();
    if ((middle >= 0 && middle <= window->height()) || std::chrono::steady_clock::now() > deadline) return item;
  }
}

bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(10);
  }
  return true;
}

namespace {

// The item below `item` in the drawn tree; a list's rows are there, not among the list's children.
QQuickItem* find_drawn(QQuickItem* item, const QString& object_name) {
  for (QQuickItem* child : item->childItems()) {
    if (child->objectName() == object_name) return child;
    if (QQuickItem* found = find_drawn(child, object_name)) return found;
  }
  return nullptr;
}

// The first visible item below `item`, through visible items only, whose name passes the test.
QQuickItem* find_visible(QQuickItem* item, const std::function<bool(const QString&)>& wanted) {
  for (QQuickItem* child : item->childItems()) {
    if (!child->isVisible()) continue;
    if (wanted(child->objectName())) return child;
    if (QQuickItem* found = find_visible(child, wanted)) return found;
  }
  return nullptr;
}

}  // namespace

QQuickItem* drawn(QQuickWindow* window, const QString& object_name) {
  if (window == nullptr || window->contentItem() == nullptr) return nullptr;
  return find_visible(window->contentItem(), [&](const QString& name) { return name == object_name; });
}

QQuickItem* drawn_starting(QQuickWindow* window, const QString& prefix) {
  if (window == nullptr || window->contentItem() == nullptr) return nullptr;
  return find_visible(window->contentItem(), [&](const QString& name) { return name.startsWith(prefix); });
}

QQuickItem* find(QQuickWindow* window, const QString& object_name) {
  if (window == nullptr) return nullptr;
  if (window->contentItem() && window->contentItem()->objectName() == object_name) return window->contentItem();
  if (auto* found = window->findChild<QQuickItem*>(object_name)) return found;
  return window->contentItem() ? find_drawn(window->contentItem(), object_name) : nullptr;
}

QString text_of(QQuickWindow* window, const QString& object_name) {
  QQuickItem* item = find(window, object_name);
  return item ? item->property("text").toString() : QString();
}

bool shown(QQuickWindow* window, const QString& object_name) {
  QQuickItem* item = find(window, object_name);
  return item != nullptr && item->isVisible();
}

QQuickItem* wait_for_item(QQuickWindow* window, const QString& object_name, std::chrono::milliseconds limit) {
  QQuickItem* item = nullptr;
  wait_until(
      [&] {
        item = find(window, object_name);
        return item != nullptr && item->isVisible();
      },
      limit);
  return item;
}

void click(QQuickItem* item) {
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(item->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void bring_into_view(QQuickItem* list, QQuickItem* item) {
  if (list == nullptr || item == nullptr || !list->isAncestorOf(item)) return;
  // What the list shows, in the window: anything over or under it (a footer) would take a click.
  // The list lays out rows of estimated height first and moves them as the real heights come in,
  // so it is scrolled by what is still missing until the item stays inside.
  const QRectF shown_part = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
  for (int tries = 0; tries < 40; ++tries) {
    const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    double by = 0;
    if (at.bottom() > shown_part.bottom()) by = at.bottom() - shown_part.bottom() + 20;
    if (at.top() < shown_part.top()) by = at.top() - shown_part.top() - 20;
    if (by == 0) {
      QTest::qWait(50);
      if (item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) == at) return;
      continue;
    }
    list->setProperty("contentY", list->property("contentY").toDouble() + by);
    QTest::qWait(50);
  }
}

void press(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window, key, modifiers);
}

bool resize_through(QQuickWindow* window, QSize to) {
  const QSize from = window->size();
  constexpr int steps = 4;
  for (int step = 1; step <= steps; ++step) {
    const QSize now(from.width() + (to.width() - from.width()) * step / steps,
                    from.height() + (to.height() - from.height()) * step / steps);
    window->resize(now);
    if (!wait_until([&] { return window->size() == now; })) return false;
  }
  return true;
}

std::optional<QPointF> link_point(QQuickItem* markdown, const QString& url) {
  for (qreal y = 2; markdown != nullptr && y < markdown->height(); y += 3) {
    for (qreal x = 2; x < markdown->width(); x += 3) {
      QString link;
      QMetaObject::invokeMethod(markdown, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
      if (link == url) return QPointF(x, y);
    }
  }
  return std::nullopt;
}

bool has_focus_within(QQuickWindow* window, QQuickItem* item) {
  for (QQuickItem* focused = window ? window->activeFocusItem() : nullptr; focused; focused = focused->parentItem())
    if (focused == item) return true;
  return false;
}

namespace {

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The name a report shows: the item's own, else its nearest named ancestor's.
QString name_for(QQuickItem* item) {
  for (QQuickItem* named = item; named != nullptr; named = named->parentItem())
    if (!named->objectName().isEmpty()) return named->objectName();
  return QStringLiteral("(unnamed)");
}

// A drawn text: its item, where its glyphs are (the part of its box the text fills, by its
// alignment), within what the clipping items around it let show.
struct Drawn {
  QQuickItem* item;
  QRectF glyphs;          // within what shows once the scrolling views around it are scrolled to it
  QRectF shown;           // within what shows now
  QQuickItem* scroller;   // the nearest scrolling view around it, or null
};

// Where the text's glyphs are drawn, in the scene: its content's size placed by its alignment
// inside the box less the padding. A text not clipped is drawn whole even where its content is
// larger than its box (a wrapping text squeezed narrower than a word, a box bound shorter than
// its lines), so the content's own size counts, not the box's.
QRectF glyph_rect(QQuickItem* text) {
  const qreal left = text->property("leftPadding").toReal();
  const qreal right = text->property("rightPadding").toReal();
  const qreal top = text->property("topPadding").toReal();
  const qreal bottom = text->property("bottomPadding").toReal();
  const qreal inner_width = std::max<qreal>(0, text->width() - left - right);
  const qreal inner_height = std::max<qreal>(0, text->height() - top - bottom);
  const qreal wide = text->property("contentWidth").toReal();
  const qreal high = text->property("contentHeight").toReal();
  const int horizontal = text->property("effectiveHorizontalAlignment").toInt();
  const int vertical = text->property("verticalAlignment").toInt();
  qreal x = left;
  if (horizontal & Qt::AlignRight) x = left + inner_width - wide;
  if (horizontal & Qt::AlignHCenter) x = left + (inner_width - wide) / 2;
  qreal y = top;
  if (vertical & Qt::AlignBottom) y = top + inner_height - high;
  if (vertical & Qt::AlignVCenter) y = top + (inner_height - high) / 2;
  return text->mapRectToScene(QRectF(x, y, wide, high));
}

// The first piece of a wrapping plain text that holds no place to break a line (a word with what
// sticks to it) and is wider than the text's box: the text is broken inside it ("Run|s"). Styled
// and rich texts lay out pieces in fonts of their own and are left out.
std::optional<QString> broken_inside(QQuickItem* text) {
  constexpr int wrap_at_word_or_anywhere = 4;  // Text.Wrap
  if (text->property("wrapMode").toInt() != wrap_at_word_or_anywhere) return std::nullopt;
  const QString whole = text->property("text").toString();
  const auto format = static_cast<Qt::TextFormat>(text->property("textFormat").toInt());
  if (format != Qt::PlainText && (format != Qt::AutoText || Qt::mightBeRichText(whole))) return std::nullopt;
  const qreal room =
      text->width() - text->property("leftPadding").toReal() - text->property("rightPadding").toReal();
  const QFontMetricsF metrics(text->property("font").value<QFont>());
  constexpr qreal slack = 0.5;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, whole);
  qsizetype from = 0;
  for (qsizetype at = breaks.toNextBoundary(); at != -1; at = breaks.toNextBoundary()) {
    // The spaces after a word hang past the edge of a line rather than take room on it.
    const QString piece = whole.mid(from, at - from).trimmed();
    from = at;
    if (metrics.horizontalAdvance(piece) > room + slack) return piece;
  }
  return std::nullopt;
}

void find_cut(QQuickItem* item, QRectF visible, QRectF shown, QQuickItem* scroller, std::vector<std::string>& out,
              std::vector<Drawn>& drawn) {
  if (!item->isVisible() || item->opacity() == 0) return;
  const QRectF rect = scene_rect(item);
  if (item->clip()) {
    visible = visible.intersected(rect);
    shown = shown.intersected(rect);
  }
  // What a scrolling view holds is seen once scrolled to: its texts count along its whole
  // length, not only where the view stands now, so texts drawn over each other further down a
  // page are found too. Its sides still clip.
  if (item->inherits("QQuickFlickable")) {
    constexpr qreal far = 1e7;
    visible = QRectF(QPointF(visible.left(), -far), QPointF(visible.right(), far));
    scroller = item;
  }
  // Only a text drawn by a QQuickText item counts (Label, Text and the controls' own texts).
  const QString text = item->inherits("QQuickText") ? item->property("text").toString() : QString();
  if (!text.isEmpty()) {
    const std::string line = name_for(item).toStdString() + " «" + text.toStdString() + "»: ";
    constexpr double slack = 0.5;
    if (item->property("truncated").toBool()) out.push_back(line + "elided");
    // A text that shrinks its font to fit is as wide as it is drawn; one that elides is drawn
    // within its box (and said above when it elides).
    const bool fits_itself = item->property("fontSizeMode").toInt() != 0;
    const qreal wide = fits_itself ? item->property("contentWidth").toReal() : item->implicitWidth();
    const bool elides = item->property("elide").toInt() != Qt::ElideNone;
    if (item->property("wrapMode").toInt() == 0 && !elides && wide > item->width() + slack)
      out.push_back(line + "wider than its box (" + std::to_string(wide) + " > " + std::to_string(item->width()) + ")");
    if (const auto piece = broken_inside(item))
      out.push_back(line + "breaks inside «" + piece->toStdString() + "» (narrower than it)");
    if (rect.left() < visible.left() - slack || rect.right() > visible.right() + slack)
      out.push_back(line + "reaches past the edge that clips it (" + std::to_string(rect.left()) + ".." +
                    std::to_string(rect.right()) + " outside " + std::to_string(visible.left()) + ".." +
                    std::to_string(visible.right()) + ")");
    const QRectF glyphs = glyph_rect(item).intersected(visible);
    if (!glyphs.isEmpty()) drawn.push_back({item, glyphs, glyph_rect(item).intersected(shown), scroller});
  }
  for (QQuickItem* child : item->childItems()) find_cut(child, visible, shown, scroller, out, drawn);
}

// Two texts whose glyphs cover the same place: one is drawn over the other.
void find_overlaps(const std::vector<Drawn>& drawn, std::vector<std::string>& out) {
  constexpr qreal slack = 1;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    for (std::size_t j = i + 1; j < drawn.size(); ++j) {
      // Two texts of one scrolling view move together; a text outside it meets only the part
      // of the view that shows.
      const bool together = drawn[i].scroller == drawn[j].scroller;
      const QRectF both = together ? drawn[i].glyphs.intersected(drawn[j].glyphs)
                                   : drawn[i].shown.intersected(drawn[j].shown);
      if (both.width() <= slack || both.height() <= slack) continue;
      const auto said = [](QQuickItem* item) {
        return name_for(item).toStdString() + " «" + item->property("text").toString().toStdString() + "»";
      };
      out.push_back(said(drawn[i].item) + ": overlaps " + said(drawn[j].item));
    }
  }
}

// What of the window the items around the root let show.
QRectF shown_region(QQuickItem* root) {
  QRectF visible(QPointF(0, 0), QSizeF(root->window()->size()));
  for (QQuickItem* up = root->parentItem(); up != nullptr; up = up->parentItem())
    if (up->clip()) visible = visible.intersected(scene_rect(up));
  return visible;
}

std::vector<std::string> cut_texts(QQuickItem* root) {
  std::vector<std::string> out;
  if (root == nullptr || root->window() == nullptr) return {"no item"};
  std::vector<Drawn> drawn;
  find_cut(root, shown_region(root), shown_region(root), nullptr, out, drawn);
  find_overlaps(drawn, out);
  return out;
}

// Whether a scrolling view around the item (below `root`'s window) can bring it into view.
bool scrolls_into_view(QQuickItem* item) {
  for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem())
    if (up->inherits("QQuickFlickable")) return true;
  return false;
}

void find_unreachable(QQuickItem* item, QRectF visible, std::vector<std::string>& out) {
  if (!item->isVisible() || item->opacity() == 0) return;
  const QRectF rect = scene_rect(item);
  const bool control = item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
                       item->inherits("QQuickTextEdit");
  if (control && item->isEnabled() && item->width() > 0 && item->height() > 0) {
    constexpr double slack = 0.5;
    std::string what;
    if (rect.left() < visible.left() - slack || rect.right() > visible.right() + slack) {
      what = "reaches past the side that clips it";
    } else if (!scrolls_into_view(item) &&
               (rect.top() < visible.top() - slack || rect.bottom() > visible.bottom() + slack)) {
      what = "lies outside what shows, and nothing scrolls to it";
    }
    if (!what.empty()) {
      const QString text = item->property("text").toString();
      out.push_back(name_for(item).toStdString() + (text.isEmpty() ? "" : " «" + text.toStdString() + "»") + ": " +
                    what);
    }
  }
  if (item->clip()) visible = visible.intersected(rect);
  for (QQuickItem* child : item->childItems()) find_unreachable(child, visible, out);
}

std::vector<std::string> unreachable_controls(QQuickItem* root) {
  std::vector<std::string> out;
  if (root == nullptr || root->window() == nullptr) return {"no item"};
  find_unreachable(root, shown_region(root), out);
  return out;
}

}  // namespace

std::string cut_report(QQuickItem* root, const std::vector<std::string>& meant) {
  std::vector<std::string> cut;
  wait_until([&] {
    cut = cut_texts(root);
    std::erase_if(cut, [&](const std::string& line) { return std::ranges::find(meant, line) != meant.end(); });
    return cut.empty();
  });
  std::string report;
  for (const auto& line : cut) report += line + "\n";
  return report;
}

std::string name_for_report(QQuickItem* item) { return name_for(item).toStdString(); }

std::string accessible_name(QQuickItem* item) {
  QAccessibleInterface* face = item == nullptr ? nullptr : QAccessible::queryAccessibleInterface(item);
  return face == nullptr ? std::string() : face->text(QAccessible::Name).trimmed().toStdString();
}

namespace {

// Whether the item's type is, or derives from, one of the app's own buttons: a QML type's class
// is named after it ("PushButton_QMLTYPE_12"), and one declared on top of it has it as its base.
bool answers_press(const QObject* button) {
  for (const QMetaObject* type = button->metaObject(); type != nullptr; type = type->superClass()) {
    const std::string_view name = type->className();
    for (const std::string_view own : {"PushButton_QMLTYPE", "IconButton_QMLTYPE", "RowButton_QMLTYPE", "Chip_QMLTYPE",
                                       "ThemeCard_QMLTYPE", "TickRow_QMLTYPE"})
      if (name.starts_with(own)) return true;
  }
  return false;
}

void find_unpressable(QQuickItem* item, std::vector<std::string>& out) {
  if (!item->isVisible() || item->opacity() == 0) return;
  if (item->inherits("QQuickAbstractButton") && item->isEnabled() && !answers_press(item)) {
    const QString text = item->property("text").toString();
    out.push_back(name_for(item).toStdString() + (text.isEmpty() ? "" : " «" + text.toStdString() + "»") + ": " +
                  item->metaObject()->className());
  }
  for (QQuickItem* child : item->childItems()) find_unpressable(child, out);
}

}  // namespace

std::string press_report(QQuickItem* root) {
  if (root == nullptr) return "no item\n";
  std::vector<std::string> out;
  find_unpressable(root, out);
  std::string report;
  for (const auto& line : out) report += line + "\n";
  return report;
}

QRectF glyphs_in_scene(QQuickItem* text) { return glyph_rect(text); }

std::string reach_report(QQuickItem* root) {
  std::vector<std::string> out;
  wait_until([&] { return (out = unreachable_controls(root)).empty(); });
  std::string report;
  for (const auto& line : out) report += line + "\n";
  return report;
}

bool first_character_in_font(QQuickItem* item) {
  if (item == nullptr) return false;
  const QList<uint> characters = item->property("text").toString().toUcs4();
  if (characters.isEmpty()) return false;
  // The metrics of a font look through its fallback chain, as drawing does.
  return QFontMetrics(item->property("font").value<QFont>()).inFontUcs4(characters.first());
}

void PageUser::press(const QString& name) {
  QQuickItem* item = reveal(name);
  ASSERT_NE(item, nullptr) << name.toStdString();
  ASSERT_TRUE(item->isVisible()) << name.toStdString();
  click(item);
}

void PageUser::type(const QString& name, const QString& text) {
  QQuickItem* field = reveal(name);
  ASSERT_NE(field, nullptr) << name.toStdString();
  click(field);
  ASSERT_TRUE(wait_until([&] { return field->hasActiveFocus(); }));
  QTest::keyClick(page_window(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(page_window(), Qt::Key_Delete);
  for (const QChar c : text) QTest::keyClick(page_window(), c.toLatin1());
}

Steps::Steps() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  folder_ = testing_support::binary_dir() / "test-artifacts" / "ui" / info->test_suite_name() / info->name();
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

std::filesystem::path Steps::shot(QQuickWindow* window, const std::string& step) {
  char number[16];
  std::snprintf(number, sizeof number, "%02d", ++count_);
  const auto file = folder_ / (std::string(number) + "-" + step + ".png");
  if (window == nullptr) return {};
  const QImage picture = window->grabWindow();
  if (picture.isNull() || !picture.save(QString::fromStdString(file.string()))) return {};
  return file;
}

MainWindowTest::MainWindowTest() = default;
MainWindowTest::~MainWindowTest() = default;

void MainWindowTest::SetUp() { REQUIRE_PROGRAM("/usr/bin/python3"); }

void MainWindowTest::TearDown() {
  app_.reset();
  fake_.reset();
}

void MainWindowTest::start(const std::string& script) {
  fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path(), script);
  ASSERT_TRUE(fake_->ok()) << fake_->error();
  app_ = start_app(home_.path());
  ASSERT_NE(window(), nullptr);
  ASSERT_NE(view(), nullptr);
}

std::vector<std::string> MainWindowTest::sent(std::string_view method) const {
  std::vector<std::string> out;
  const std::string mark = "\"method\":\"" + std::string(method) + "\",";
  for (const auto& line : fake_->lines(1))
    if (const auto at = line.find(",\"method\""); at != std::string::npos && line.find(mark) != std::string::npos)
      out.push_back(line.substr(at + 1));
  return out;
}

bool MainWindowTest::wait_sent(std::string_view method, std::size_t count) const {
  return wait_until([&] { return sent(method).size() >= count; }, std::chrono::seconds(20));
}

QQuickWindow* MainWindowTest::window() const {
  const auto& recorded = app_->router().main_window();
  return recorded ? recorded->window.data() : nullptr;
}

orbrand::ViewModel* MainWindowTest::view() const {
  const auto& recorded = app_->router().main_window();
  return recorded ? recorded->view.data() : nullptr;
}

}  // namespace ui_testing
