#pragma once
// The main view as QML sees it: the state of orbrand::view::Orbrand as properties and list
// models, its operations as methods, and the platform the view runs on: the view's own daemon
// connection (made off the UI thread, drained on it whenever the reader has something), the
// one-second clock, the opener, the save dialog and the menu-bar count.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "orbrand_app/client.hpp"
#include "orbrand_app/ui/list_models.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand {

class ViewModel : public QObject, public view::Platform {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app for each main window")
  // "new-bot", "queue", "cases", "connecting", "welcome", "no-bot", "thread" or "down".
  Q_PROPERTY(QString page READ page NOTIFY changed)
  // "connecting", "connected", "failed" or "lost".
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(bool queueOpen READ queue_open NOTIFY changed)
  Q_PROPERTY(bool casesOpen READ cases_open NOTIFY changed)
  Q_PROPERTY(bool newBotOpen READ new_bot_open NOTIFY changed)
  Q_PROPERTY(bool paletteOpen READ palette_open NOTIFY changed)
  Q_PROPERTY(QString selected READ selected NOTIFY changed)
  Q_PROPERTY(QString selectedName READ selected_name NOTIFY changed)
  Q_PROPERTY(QString composerPlaceholder READ composer_placeholder NOTIFY changed)
  Q_PROPERTY(QString searchPlaceholder READ search_placeholder NOTIFY changed)
  Q_PROPERTY(QString userName READ user_name CONSTANT)
  Q_PROPERTY(int pendingCount READ pending_count NOTIFY pendingCountChanged)
  Q_PROPERTY(QObject* bots READ bots CONSTANT)
  Q_PROPERTY(QObject* threadRows READ thread_rows CONSTANT)
  Q_PROPERTY(QObject* proposals READ proposals CONSTANT)

 public:
  // Connects at once, with the options for Client::connect.
  explicit ViewModel(client::ConnectOptions options, QObject* parent = nullptr);
  ~ViewModel() override;

  view::Orbrand& view() noexcept { return view_; }
  BotListModel& bot_list() noexcept { return bots_; }
  ThreadModel& thread_list() noexcept { return thread_; }
  ProposalListModel& proposal_list() noexcept { return proposals_; }

  QString page() const;
  QString link() const;
  QString failure() const { return QString::fromStdString(view_.failure()); }
  bool queue_open() const { return view_.queue_open(); }
  bool cases_open() const { return view_.cases_open(); }
  bool new_bot_open() const { return view_.new_bot_open(); }
  bool palette_open() const { return view_.palette_open(); }
  QString selected() const;
  QString selected_name() const;
  QString composer_placeholder() const { return QString::fromStdString(view_.state().composer.placeholder); }
  QString search_placeholder() const { return QString::fromStdString(view_.state().search_input.placeholder); }
  QString user_name() const { return QString::fromStdString(view_.state().user_name); }
  int pending_count() const { return static_cast<int>(pending_count_); }
  QObject* bots() { return &bots_; }
  QObject* thread_rows() { return &thread_; }
  QObject* proposals() { return &proposals_; }

  // A new connection in place of any earlier one ("Try again").
  Q_INVOKABLE void connect();
  Q_INVOKABLE void select(const QString& bot) { view_.select(bot.toStdString()); }
  Q_INVOKABLE void searchChanged(const QString& text) { view_.search_changed(text.toStdString()); }
  Q_INVOKABLE void showQueue() { view_.show_queue(); }
  Q_INVOKABLE void openNewBot() { view_.open_new_bot(); }
  Q_INVOKABLE void openCases() { view_.open_cases(); }
  Q_INVOKABLE void togglePalette() { view_.toggle_palette(); }
  Q_INVOKABLE void focusSearch() { view_.focus_search(); }
  Q_INVOKABLE void openFolder() { view_.open_folder(); }
  Q_INVOKABLE void decideFirst(bool approve) { view_.decide_first(approve); }
  // The profile button: the app opens the settings window.
  Q_INVOKABLE void openSettings() { emit settings_requested(); }
  // The app's language changed.
  Q_INVOKABLE void languageChanged() { view_.language_changed(); }

  // What the view asks of the platform.
  void start_connection() override;
  void set_pending(std::size_t count) override;
  void open_url(std::string url) override;
  void open_path(std::filesystem::path path) override;
  base::Instant now() override;
  void start_clock(std::function<bool()> tick) override;
  void choose_save_path(std::filesystem::path folder, std::string name,
                        std::function<void(std::optional<std::filesystem::path>)> chosen) override;
  void render(const view::Changes& changes) override;

 signals:
  void changed();
  void queueFocusRequested();
  void searchFocusRequested();
  void settings_requested();
  // The menu-bar item's count of waiting proposals; emitted after every message.
  void pendingCountChanged();

 private:
  void connect_done(std::uint64_t attempt, base::Result<client::Connection> result);
  void woken();
  void drain();
  void update();

  client::ConnectOptions options_;
  BotListModel bots_;
  ThreadModel thread_;
  ProposalListModel proposals_;
  view::Orbrand view_;
  view::Changes changes_;  // gathered while a batch of messages is applied
  bool draining_ = false;
  bool update_due_ = false;
  std::size_t pending_count_ = 0;
  std::uint64_t attempt_ = 0;
  std::uint64_t queue_focus_seen_ = 0;
  std::uint64_t search_focus_seen_ = 0;
  std::unique_ptr<client::Receiver> receiver_;
  bool drain_scheduled_ = false;
  std::chrono::steady_clock::time_point last_drain_{};
};

}  // namespace orbrand
