#include "orbrand_app/ui/view_model.hpp"

#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include <vector>

#include "orbrand_app/away.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/search.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_app/ui/daemon_calls.hpp"
#include "orbrand_app/ui/updates.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand {

ViewModel::ViewModel(client::ConnectOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      bots_(view_, this),
      thread_(view_, this),
      proposals_(view_, this),
      view_(*this) {
  // The sidebar offers an update as soon as a check finds it, not at the next redraw.
  QObject::connect(Updates::instance(), &Updates::changed, this, &ViewModel::changed);
  connect();
}

ViewModel::~ViewModel() {
  // No wake-up may post to this object any more; then the connection goes (shut both ways).
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
}

QString ViewModel::page() const {
  switch (view_.page()) {
    case view::Page::NewBot: return QStringLiteral("new-bot");
    case view::Page::Queue: return QStringLiteral("queue");
    case view::Page::Cases: return QStringLiteral("cases");
    case view::Page::Settings: return QStringLiteral("settings");
    case view::Page::Connecting: return QStringLiteral("connecting");
    case view::Page::Welcome: return QStringLiteral("welcome");
    case view::Page::NoBot: return QStringLiteral("no-bot");
    case view::Page::Thread: return QStringLiteral("thread");
    case view::Page::Down: return QStringLiteral("down");
  }
  return QStringLiteral("down");
}

QString ViewModel::link() const {
  switch (view_.link()) {
    case view::Link::Connecting: return QStringLiteral("connecting");
    case view::Link::Connected: return QStringLiteral("connected");
    case view::Link::Failed: return QStringLiteral("failed");
    case view::Link::Lost: return QStringLiteral("lost");
  }
  return QStringLiteral("lost");
}

QString ViewModel::selected() const {
  return QString::fromStdString(view_.state().selected.value_or(std::string()));
}

QString ViewModel::selected_name() const {
  const orbrand_ipc::Bot* bot = view_.selected_bot();
  return bot != nullptr ? QString::fromStdString(orbrand_ipc::shown_name(bot->name)) : QString();
}

namespace {

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

QString ViewModel::title() const { return QString::fromStdString(view_.title()); }

int ViewModel::open_cases() const { return static_cast<int>(view::open_cases(view_.state())); }

bool ViewModel::no_results() const { return view::no_results(view_.state()); }

QString ViewModel::initials() const { return qtext(view::initials(view_.state().user_name)); }

QString ViewModel::update_version() const {
  return update_available() ? qtext(update_available()->version) : QString();
}

QVariantList ViewModel::pack_updates() const {
  QVariantList packs;
  for (const auto& [pack, version] : view_.state().pack_updates)
    packs.push_back(QVariantMap{{QStringLiteral("pack"), qtext(pack)}, {QStringLiteral("version"), qtext(version)}});
  return packs;
}

QVariantMap ViewModel::bot() const {
  const orbrand_ipc::Bot* bot = view_.selected_bot();
  if (bot == nullptr) return {};
  return {{QStringLiteral("id"), qtext(bot->id)},
          {QStringLiteral("name"), qtext(orbrand_ipc::shown_name(bot->name))},
          {QStringLiteral("role"), qtext(bot->role)},
          {QStringLiteral("color"), qtext(view::avatar_color(bot->color))},
          {QStringLiteral("letter"), qtext(view::avatar_letter(bot->name))},
          {QStringLiteral("status"), qtext(orbrand_ipc::wire_name(bot->status))},
          {QStringLiteral("browser"), !bot->browser_domains.empty()}};
}

QVariantMap ViewModel::activity() const {
  const orbrand_ipc::Bot* bot = view_.selected_bot();
  const auto line = bot != nullptr ? view_.activity_line(*bot) : std::nullopt;
  if (!line) return {};
  return {{QStringLiteral("text"), qtext(line->text)},
          {QStringLiteral("counts"), qtext(view::activity_counts(*line, orbrand_i18n::CURRENT.get()))},
          {QStringLiteral("dim"), line->elapsed % 2 != 0}};
}

bool ViewModel::live_open() const {
  const auto& state = view_.state();
  return state.live_bot && state.selected && *state.live_bot == *state.selected;
}

QString ViewModel::live_bot() const { return qtext(view_.state().live_bot.value_or(std::string())); }

QVariant ViewModel::listen_error() const {
  const auto& notice = view_.state().listen_error;
  return notice ? QVariant(qtext(*notice)) : QVariant();
}

QVariant ViewModel::composer_notice() const {
  const auto& notice = view_.state().composer_notice;
  return notice ? QVariant(qtext(*notice)) : QVariant();
}

void ViewModel::connect() {
  if (receiver_) receiver_->clear_ready();
  receiver_.reset();
  view_.connect();
}

void ViewModel::start_connection() {
  const std::uint64_t attempt = ++attempt_;
  starting_ = false;
  auto options = options_;
  // Told on the connecting thread; passed to the UI thread, where a gone window drops it.
  options.starting = [held = QPointer<ViewModel>(this), attempt, also = options_.starting] {
    if (also) also();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [held, attempt] {
          if (held) held->daemon_starting(attempt);
        },
        Qt::QueuedConnection);
  };
  // Connecting may wait for the daemon or start it: never on the UI thread. The outcome comes
  // back through the event loop and is dropped when the window has gone meanwhile.
  daemon_calls::connect(this, std::move(options), [this, attempt](base::Result<client::Connection> result) {
    connect_done(attempt, std::move(result));
  });
}

void ViewModel::daemon_starting(std::uint64_t attempt) {
  if (attempt != attempt_ || view_.link() != view::Link::Connecting) return;
  starting_ = true;
  emit changed();
}

void ViewModel::connect_done(std::uint64_t attempt, base::Result<client::Connection> result) {
  if (attempt != attempt_) return;  // a later attempt replaced this one
  starting_ = false;
  if (!result.ok()) {
    view_.connect_failed(result.error().to_string());
    return;
  }
  auto connection = std::move(result).value();
  receiver_ = std::make_unique<client::Receiver>(std::move(connection.receiver));
  view_.connected(view::client_sender(std::move(connection.client)));
  receiver_->on_ready([this] { QMetaObject::invokeMethod(this, &ViewModel::woken, Qt::QueuedConnection); });
}

void ViewModel::woken() {
  // Messages are taken in batches at most every few milliseconds: a daemon streaming an answer
  // wakes the UI thread a few hundred times a second, not once a message.
  static constexpr auto batch_interval = std::chrono::milliseconds(4);
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  const auto since = std::chrono::steady_clock::now() - last_drain_;
  const auto wait = since >= batch_interval
                        ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(batch_interval - since);
  QTimer::singleShot(wait, this, &ViewModel::drain);
}

void ViewModel::drain() {
  drain_scheduled_ = false;
  last_drain_ = std::chrono::steady_clock::now();
  if (!receiver_) return;
  std::vector<client::Incoming> items;
  receiver_->take_all(items);
  // The lists and properties follow once for the whole batch.
  draining_ = true;
  for (auto& item : items) view_.receive(std::move(item));
  draining_ = false;
  if (update_due_) update();
}

void ViewModel::set_pending(std::size_t count) {
  pending_count_ = count;
  emit pendingCountChanged();
}

void ViewModel::open_url(std::string url) { opener::open_url(std::move(url)); }

void ViewModel::open_path(std::filesystem::path path) { opener::open_path(std::move(path)); }

base::Instant ViewModel::now() { return base::Instant::now(); }

void ViewModel::start_clock(std::function<bool()> tick) {
  // Owned by this view: it stops with the view, or when the tick says so.
  auto* clock = new QTimer(this);
  clock->setInterval(std::chrono::seconds(1));
  QObject::connect(clock, &QTimer::timeout, this, [clock, tick = std::move(tick)] {
    if (tick()) return;
    clock->stop();
    clock->deleteLater();
  });
  clock->start();
}

namespace {

// Opens the dialog; its answer comes once: a chosen file, or nothing when it closes without one.
void open_answering_once(QFileDialog* dialog, std::function<void(std::optional<std::filesystem::path>)> chosen) {
  auto answer = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(chosen));
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& file) {
    if (auto call = std::exchange(*answer, nullptr)) call(std::filesystem::path(file.toStdString()));
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) {
    if (auto call = std::exchange(*answer, nullptr)) call(std::nullopt);
  });
  dialog->open();
}

}  // namespace

void ViewModel::choose_save_path(std::filesystem::path folder, std::string name,
                                 std::function<void(std::optional<std::filesystem::path>)> chosen) {
  const QString title = QString::fromStdString(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "app.recipe.export"));
  auto* dialog = new QFileDialog(nullptr, title, QString::fromStdString((folder / name).string()));
  dialog->setObjectName(QStringLiteral("save-recipe"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  open_answering_once(dialog, std::move(chosen));
}

void ViewModel::choose_open_path(std::function<void(std::optional<std::filesystem::path>)> chosen) {
  auto* dialog = new QFileDialog(nullptr);
  dialog->setObjectName(QStringLiteral("open-recipe"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  open_answering_once(dialog, std::move(chosen));
}

void ViewModel::render(const view::Changes& changes) {
  changes_.merge(changes);
  if (draining_) {
    update_due_ = true;
    return;
  }
  update();
}

void ViewModel::update() {
  update_due_ = false;
  const view::Changes changes = std::exchange(changes_, {});
  // A waiting jump is looked for before the rows follow, so its highlight shows in this drawing.
  const auto jump_row = view_.page() == view::Page::Thread ? view::search::reveal_jump(view_) : std::nullopt;
  thread_.sync(changes);
  bots_.sync(changes);
  proposals_.sync(changes);
  emit changed();
  if (view_.queue_focus() != queue_focus_seen_) {
    queue_focus_seen_ = view_.queue_focus();
    emit queueFocusRequested();
  }
  if (view_.search_focus() != search_focus_seen_) {
    search_focus_seen_ = view_.search_focus();
    emit searchFocusRequested();
  }
  if (view_.composer_focus() != composer_focus_seen_) {
    composer_focus_seen_ = view_.composer_focus();
    emit composerFocusRequested();
  }
  if (jump_row) emit jumpRequested(static_cast<int>(*jump_row));
}

void ViewModel::after(std::chrono::milliseconds delay, std::function<void()> task) {
  // Tied to this view: a view that is gone runs nothing.
  QTimer::singleShot(delay, this, std::move(task));
}

void ViewModel::activationChanged(bool active) { view::away::activation_changed(view_, active); }

void ViewModel::jumpTo(int hit) {
  if (hit >= 0) view::search::jump_to(view_, static_cast<std::size_t>(hit));
}

}  // namespace orbrand
