// The live browser view's adapters: the picture provider, the view's texts and buttons, the
// picture area's mouse and keys, and the login card.

#include "orbrand_app/ui/live_view.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMutexLocker>
#include <QQmlEngine>
#include <QStyleHints>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "orbrand_app/computer.hpp"
#include "orbrand_app/thread_items.hpp"

namespace orbrand {
namespace {

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The pointer leads into the state's bot list and must not be kept across a change to it; null
// means no such bot.
const orbrand_ipc::Bot* find_bot(const view::Orbrand& view, const std::string& id) {
  for (const auto& bot : view.state().bots) {
    if (bot.id == id) return &bot;
  }
  return nullptr;
}

computer::Button button_of(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return computer::Button::Left;
    case Qt::RightButton: return computer::Button::Right;
    case Qt::MiddleButton: return computer::Button::Middle;
    case Qt::BackButton: return computer::Button::Back;
    case Qt::ForwardButton: return computer::Button::Forward;
    default: return computer::Button::None;
  }
}

// The button held during a move, the main ones first.
computer::Button held_button(Qt::MouseButtons buttons) {
  // With left and right held together, Left is reported.
  for (const auto button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
    if (buttons.testFlag(button)) return button_of(button);
  }
  return computer::Button::None;
}

// The bits are independent and add up: Ctrl with Shift gives ctrl_bit | shift_bit.
std::uint32_t modifier_bits(Qt::KeyboardModifiers modifiers) {
  std::uint32_t bits = 0;
  if (modifiers.testFlag(Qt::AltModifier)) bits |= computer::alt_bit;
  if (modifiers.testFlag(Qt::ControlModifier)) bits |= computer::ctrl_bit;
  if (modifiers.testFlag(Qt::MetaModifier)) bits |= computer::meta_bit;
  if (modifiers.testFlag(Qt::ShiftModifier)) bits |= computer::shift_bit;
  return bits;
}

// The window's name of a key: the named keys as the page's table has them, else the key's own
// name in lower case ("a", "1", "space", "f5").
std::string window_key(int key) {
  // Qt reports Shift+Tab as Backtab and the keypad's Enter as a key of its own. Both fold into the
  // plain name here; the shift itself travels in the modifier bits.
  switch (key) {
    case Qt::Key_Up: return "up";
    case Qt::Key_Down: return "down";
    case Qt::Key_Left: return "left";
    case Qt::Key_Right: return "right";
    case Qt::Key_Home: return "home";
    case Qt::Key_End: return "end";
    case Qt::Key_PageUp: return "pageup";
    case Qt::Key_PageDown: return "pagedown";
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return "tab";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "enter";
    case Qt::Key_Escape: return "escape";
    case Qt::Key_Delete: return "delete";
    case Qt::Key_Backspace: return "backspace";
    default: break;
  }
  // The portable form does not follow the user's language, so key names stay the same on each
  // desktop.
  return QKeySequence(key).toString(QKeySequence::PortableText).toLower().toStdString();
}

// The characters a key produces; control characters produce none.
std::string typed_text(const QString& text) {
  // One control character discards the whole text: Ctrl+C produces the character 3 and Return a
  // carriage return, so such keys are known by name and modifiers alone.
  for (const QChar c : text) {
    if (c.category() == QChar::Other_Control) return {};
  }
  return text.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LivePictures

LivePictures::LivePictures() : QQuickImageProvider(QQuickImageProvider::Image) {}

// Decodes a picture and stores it under its id; false leaves whatever was stored there untouched.
// The length is capped because it is handed to Qt as an int.
bool LivePictures::prepare(const QString& id, std::string_view jpeg) {
  QImage picture;
  // Anything that is no JPEG, or is cut short, stays undecoded; Qt's allocation limit refuses
  // pictures too large to hold.
  if (!picture.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(std::min<std::size_t>(jpeg.size(), INT32_MAX)),
                            "JPEG") ||
      picture.isNull()) {
    return false;
  }
  // Taken after decoding, so a slow picture does not hold up requestImage() on another thread.
  const QMutexLocker lock(&mutex_);
  pictures_.insert_or_assign(id, std::move(picture));
  return true;
}

// Releasing an unknown id does nothing. A picture already handed out stays valid, as a QImage
// shares its pixels by reference count.
void LivePictures::release(const QString& id) {
  const QMutexLocker lock(&mutex_);
  pictures_.erase(id);
}

std::size_t LivePictures::size() const {
  const QMutexLocker lock(&mutex_);
  return pictures_.size();
}

// Qt Quick may call this from its loader thread, hence the lock. The copy made under it is cheap
// because QImage shares its pixels. The requested size is ignored, and an unknown id gives a null
// picture.
QImage LivePictures::requestImage(const QString& id, QSize* size, const QSize&) {
  QImage picture;
  {
    const QMutexLocker lock(&mutex_);
    const auto found = pictures_.find(id);
    if (found != pictures_.end()) picture = found->second;
  }
  if (size != nullptr) *size = picture.size();
  return picture;
}

// ---------------------------------------------------------------------------------------------
// LiveView

LiveView::LiveView(QObject* parent) : QObject(parent) {}

LiveView::~LiveView() {
  // The window's pictures go with the view that showed them; a later view decodes the shown one
  // again.
  if (!pictures_ || !view_) return;
  auto& live = view_->view().state().live;
  // These identities were given up but not yet collected by prepare(); without this they would
  // stay in the provider, which the engine keeps alive.
  for (const std::uint64_t identity : live.take_released()) pictures_->release(id_of(identity));
  // Both may carry the same hash; the second release then finds nothing and does no harm.
  for (const auto* frame : {&live.newest(), &live.shown()}) {
    if (*frame) pictures_->release(id_of((*frame)->hash));
  }
}

// Moves this object to another view model, or to none. The last call decodes at once what the new
// view already holds, without waiting for its next change.
void LiveView::set_view(ViewModel* view) {
  if (view == view_) return;
  // Without this the former view would go on calling prepare() here.
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) {
    // One name a window, so that whichever view of it releases a picture finds it.
    static std::atomic<std::uint64_t> windows{0};
    // The number is kept on the view model itself, so a second LiveView on the same one reads the
    // same number and builds the same ids.
    QVariant window = view_->property("liveWindow");
    if (!window.isValid()) {
      window = QVariant::fromValue(++windows);
      view_->setProperty("liveWindow", window);
    }
    prefix_ = QStringLiteral("w%1-").arg(window.toULongLong());
    // Starting from the present value keeps a focus request made before this view was attached
    // from being raised now.
    focus_seen_ = view_->view().state().live_focus;
    follow_ = QObject::connect(view_, &ViewModel::changed, this, [this] { prepare(); });
  }
  emit viewChanged();
  prepare();
}

// Identity 255 in window 1 becomes "w1-ff". The prefix keeps windows that share one engine, and so
// one provider, from releasing each other's pictures.
QString LiveView::id_of(std::uint64_t identity) const { return prefix_ + QString::number(identity, 16); }

// Finds the engine's picture provider or registers one. Null means this object has no QML engine
// yet; nothing is remembered then, so the next prepare() tries again.
LivePictures* LiveView::pictures() {
  if (pictures_) return pictures_;
  QQmlEngine* engine = qmlEngine(this);
  if (engine == nullptr) return nullptr;
  const QString name = qtext(LivePictures::name);
  // Null both when nothing is registered under the name and when the provider is of another type.
  auto* found = dynamic_cast<LivePictures*>(engine->imageProvider(name));
  if (found == nullptr) {
    found = new LivePictures;
    engine->addImageProvider(name, found);  // the engine owns it
  }
  pictures_ = found;
  return found;
}

// Runs on each change of the view. Order matters: the newest picture is decoded and stored before
// it becomes the shown one, released pictures go after that, and the address for QML is built
// last, from what is then on show.
void LiveView::prepare() {
  if (!view_) return;
  auto& live = view_->view().state().live;
  LivePictures* store = pictures();
  if (store != nullptr) {
    // A picture shown before this view existed is decoded again.
    if (live.shown() && picture_ != QStringLiteral("image://orbrand-live/") + id_of(live.shown()->hash) &&
        !store->prepare(id_of(live.shown()->hash), live.shown()->jpeg)) {
      // The shown bytes could not be decoded again, so there is nothing for an address to point
      // to.
      live.drop();
    }
    if (live.newest()) {
      if (store->prepare(id_of(live.newest()->hash), live.newest()->jpeg)) {
        // Made the shown one just after its decoded form is stored, so that the address built
        // below can be answered by requestImage().
        live.show_newest();
      } else {
        live.refuse_newest();
      }
    }
    for (const std::uint64_t identity : live.take_released()) {
      // Equal bytes share an identity: the picture on show keeps its decoded form.
      if (live.shown() && live.shown()->hash == identity) continue;
      store->release(id_of(identity));
    }
  }
  // The address contains the hash, so it changes exactly when the picture's identity does and QML
  // then loads anew. With nothing on show it is empty.
  picture_ = live.shown() ? QStringLiteral("image://orbrand-live/") + id_of(live.shown()->hash) : QString();
  // Compared with the last value seen, so several requests between two passes raise one signal.
  if (view_->view().state().live_focus != focus_seen_) {
    focus_seen_ = view_->view().state().live_focus;
    emit focusRequested();
  }
  emit changed();
}

// shown() and allow() read live_bot straight after this test, so live_open() must imply that
// live_bot is set.
bool LiveView::open() const { return view_ && view_->live_open(); }

// Built anew on each read from the current state. The map is empty while the view is closed or its
// bot is not listed, so QML must cope with missing entries.
QVariantMap LiveView::shown() const {
  if (!open()) return {};
  const auto& view = view_->view();
  const orbrand_ipc::Bot* bot = find_bot(view, *view.state().live_bot);
  if (bot == nullptr) return {};
  const computer::Drawn drawn = computer::drawn(view, *bot);
  QVariantList refused;
  for (const auto& entry : drawn.refused) {
    refused.push_back(QVariantMap{{QStringLiteral("host"), qtext(entry.host)},
                                  {QStringLiteral("allowed"), entry.allowed},
                                  {QStringLiteral("label"), qtext(entry.label)}});
  }
  return {{QStringLiteral("title"), qtext(drawn.title)},
          {QStringLiteral("url"), qtext(drawn.url)},
          {QStringLiteral("userInControl"), drawn.user_in_control},
          {QStringLiteral("recording"), drawn.recording},
          {QStringLiteral("waiting"), qtext(drawn.waiting)},
          {QStringLiteral("status"), qtext(drawn.status)},
          {QStringLiteral("refused"), refused}};
}

void LiveView::takeOver(bool on, bool record) {
  if (view_) computer::take_over(view_->view(), on, record);
}

void LiveView::close() {
  if (view_) view_->view().close_computer();
}

// The host comes from QML as text and is checked against a freshly drawn notice. A host that is
// not in it, or is listed without permission to be allowed, does nothing.
void LiveView::allow(const QString& host) {
  if (!open()) return;
  auto& view = view_->view();
  // Copied, because allow_host gets the same view this id is read from and may change it.
  const std::string bot = *view.state().live_bot;
  const orbrand_ipc::Bot* found = find_bot(view, bot);
  if (found == nullptr) return;
  // Only a host the notice offers a button for; the sites are the bot's as drawn.
  const computer::Drawn drawn = computer::drawn(view, *found);
  const std::string wanted = host.toStdString();
  for (const auto& entry : drawn.refused) {
    if (entry.host == wanted && entry.allowed) {
      computer::allow_host(view, bot, drawn.sites, wanted);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// LivePicture

LivePicture::LivePicture(QQuickItem* parent) : QQuickItem(parent) {
  // A Qt Quick item takes no mouse buttons and no hover events by default; without these two lines
  // the handlers below would not be called.
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
}

void LivePicture::set_view(ViewModel* view) {
  if (view == view_) return;
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = QObject::connect(view_, &ViewModel::changed, this, [this] { follow(); });
  emit viewChanged();
  follow();
}

// Runs when the view is set and on each of its changes, and renews the bounds as well, since the
// item may have moved on screen without a geometry change of its own.
void LivePicture::follow() {
  // The pointing hand while the user drives the page.
  bool controlled = false;
  if (view_) {
    const auto& state = view_->view().state();
    if (state.live_bot) {
      const auto found = state.browsers.find(*state.live_bot);
      controlled = found != state.browsers.end() && found->second.user_in_control;
    }
  }
  if (controlled) {
    setCursor(QCursor(Qt::PointingHandCursor));
  } else {
    unsetCursor();
  }
  write_bounds();
}

// Records where the picture lies in scene coordinates, the same space the mouse handlers map their
// points to, so the two can be compared directly.
void LivePicture::write_bounds() {
  if (!view_) return;
  const QPointF origin = mapToScene(QPointF(0, 0));
  view_->view().state().live.bounds = {origin.x(), origin.y(), width(), height()};
}

// Reports changes to this item's own position and size, not those of its parents; follow() and
// pressed() write the bounds again for that reason.
void LivePicture::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  write_bounds();
}

// Shared by single and double presses. Focus is taken first, so that the keys typed next come to
// this item.
void LivePicture::pressed(QMouseEvent* event, std::uint32_t clicks) {
  forceActiveFocus(Qt::MouseFocusReason);
  event->accept();
  if (!view_) return;
  // Must precede the mouse event, so that the point is judged against the current place of the
  // picture.
  write_bounds();
  // Kept for the release, which reports the same click count as its press.
  clicks_ = clicks;
  const QPointF at = mapToScene(event->position());
  computer::mouse_event(view_->view(),
                        {computer::MouseEvent::Action::Press, button_of(event->button()), clicks, at.x(), at.y()},
                        std::chrono::steady_clock::now());
}

void LivePicture::mousePressEvent(QMouseEvent* event) { pressed(event, 1); }

// Qt sends press, release, double click, release for a double click, so the page gets a press and
// release with count 1, then a pair with count 2.
void LivePicture::mouseDoubleClickEvent(QMouseEvent* event) { pressed(event, 2); }

void LivePicture::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!view_) return;
  const QPointF at = mapToScene(event->position());
  computer::mouse_event(view_->view(),
                        {computer::MouseEvent::Action::Release, button_of(event->button()), clicks_, at.x(), at.y()},
                        std::chrono::steady_clock::now());
}

// Qt sends this while a button is held; moves without a button arrive in hoverMoveEvent().
void LivePicture::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!view_) return;
  const QPointF at = mapToScene(event->position());
  computer::mouse_event(view_->view(),
                        {computer::MouseEvent::Action::Move, held_button(event->buttons()), 0, at.x(), at.y()},
                        std::chrono::steady_clock::now());
}

void LivePicture::hoverMoveEvent(QHoverEvent* event) {
  if (!view_) return;
  const QPointF at = mapToScene(event->position());
  // The scene repeats hover events when items change under a resting pointer: not a move.
  if (at == last_hover_) return;
  last_hover_ = at;
  computer::mouse_event(view_->view(), {computer::MouseEvent::Action::Move, computer::Button::None, 0, at.x(), at.y()},
                        std::chrono::steady_clock::now());
}

// Takes exact pixels where the device gives them, as touchpads often do, and falls back to wheel
// notches otherwise.
void LivePicture::wheelEvent(QWheelEvent* event) {
  event->accept();
  if (!view_) return;
  const QPointF at = mapToScene(event->position());
  computer::MouseEvent wheel{computer::MouseEvent::Action::Wheel, computer::Button::None, 0, at.x(), at.y()};
  if (!event->pixelDelta().isNull()) {
    wheel.wheel_x = event->pixelDelta().x();
    wheel.wheel_y = event->pixelDelta().y();
  } else {
    // A notch of 120 eighths of a degree scrolls the desktop's lines a notch.
    const double lines = QGuiApplication::styleHints()->wheelScrollLines();
    // With 3 lines a notch, a delta of 120 scrolls 3 lines and a half notch of 60 scrolls 1.5; the
    // floating-point division keeps such fractions.
    wheel.wheel_x = event->angleDelta().x() / 120.0 * lines;
    wheel.wheel_y = event->angleDelta().y() / 120.0 * lines;
    // Marks the amounts as lines, as the pixel branch fills the same two fields.
    wheel.wheel_in_lines = true;
  }
  computer::mouse_event(view_->view(), wheel, std::chrono::steady_clock::now());
}

// Accepts the key when key_pressed() took it. Otherwise the event is ignored, so Qt offers it to
// the parent item.
void LivePicture::keyPressEvent(QKeyEvent* event) {
  if (view_ && computer::key_pressed(view_->view(), window_key(event->key()), typed_text(event->text()),
                                     modifier_bits(event->modifiers()))) {
    event->accept();
    return;
  }
  event->ignore();
}

// Qt asks with ShortcutOverride before it looks for a shortcut. Accepting it makes Qt deliver the
// key as an ordinary press, which then reaches keyPressEvent().
bool LivePicture::event(QEvent* event) {
  // Keys the page takes are not turned into the window's shortcuts on the way.
  if (event->type() == QEvent::ShortcutOverride && view_) {
    auto* key = static_cast<QKeyEvent*>(event);
    const auto& state = view_->view().state();
    // With no live bot the end iterator stands for "no browser", so one test below covers both
    // cases.
    const auto found = state.live_bot ? state.browsers.find(*state.live_bot) : state.browsers.end();
    // page_key() is asked about the same name, text and modifiers that keyPressEvent() later
    // passes on, so both judge the same key.
    if (found != state.browsers.end() && found->second.user_in_control &&
        computer::page_key(window_key(key->key()), typed_text(key->text()), modifier_bits(key->modifiers()))) {
      event->accept();
      return true;
    }
  }
  // Also hands the other events to the handlers above; without this call they would not run.
  return QQuickItem::event(event);
}

// ---------------------------------------------------------------------------------------------
// LoginCardModel

LoginCardModel::LoginCardModel(QObject* parent) : QObject(parent) {}

// Keeps no copy of the card: the view's signal is passed on as changed(), and card() reads the
// state afresh.
void LoginCardModel::set_view(ViewModel* view) {
  if (view == view_) return;
  QObject::disconnect(follow_);
  view_ = view;
  if (view_) follow_ = QObject::connect(view_, &ViewModel::changed, this, &LoginCardModel::changed);
  emit viewChanged();
  emit changed();
}

void LoginCardModel::set_row(int row) {
  if (row == row_) return;
  row_ = row;
  emit viewChanged();
  emit changed();
}

// Looks up row_ in the thread of the selected bot. The map is empty without a view, a selection or
// a thread, for a negative row, and where login_card() finds no card, which finish() relies on.
QVariantMap LoginCardModel::card() const {
  if (!view_ || row_ < 0) return {};
  const auto& state = view_->view().state();
  if (!state.selected) return {};
  const auto thread = state.threads.find(*state.selected);
  if (thread == state.threads.end()) return {};
  const auto card = computer::login_card(thread->second, static_cast<std::size_t>(row_));
  if (!card) return {};
  return {{QStringLiteral("requestId"), qtext(card->request_id)},
          {QStringLiteral("title"), qtext(card->title)},
          {QStringLiteral("question"), qtext(card->question)},
          {QStringLiteral("site"), qtext(card->site)},
          {QStringLiteral("done"), card->done}};
}

void LoginCardModel::openBrowser() {
  // The selection is dereferenced on the next line, so it must be tested first.
  if (!view_ || !view_->view().state().selected) return;
  computer::login_open(view_->view(), *view_->view().state().selected);
}

void LoginCardModel::finish() {
  if (!view_ || !view_->view().state().selected) return;
  // The card is read again at the press, so the site is that of the row as it stands now, and
  // nothing is sent if the row no longer holds a login card.
  const QVariantMap shown = card();
  if (shown.isEmpty()) return;
  computer::login_done(view_->view(), *view_->view().state().selected, shown.value(QStringLiteral("site")).toString().toStdString());
}

}  // namespace orbrand
