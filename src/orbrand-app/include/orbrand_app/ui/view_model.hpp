#pragma once
// The main view as QML sees it: the state of orbrand::view::Orbrand as properties and list
// models, its operations as methods, and the platform the view runs on: the view's own daemon
// connection (made off the UI thread, drained on it whenever the reader has something), the
// one-second clock, the opener, the save dialog and the menu-bar count.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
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
  // While connecting: the app has started orbrandd itself and waits for it to listen.
  Q_PROPERTY(bool starting READ starting NOTIFY changed)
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
  // The window's title: what the page shows (Orbrand::title).
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(int openCaseCount READ open_cases NOTIFY changed)
  Q_PROPERTY(bool noResults READ no_results NOTIFY changed)
  Q_PROPERTY(QString initials READ initials CONSTANT)
  // The version of a newer release the update check found, else empty.
  Q_PROPERTY(QString updateVersion READ update_version NOTIFY changed)
  // The pack updates as {pack, version} entries, in the view's order.
  Q_PROPERTY(QVariantList packUpdates READ pack_updates NOTIFY changed)
  // The selected bot for the conversation's header: id, name, role, color, letter, status,
  // browser (whether it has sites); empty when none is selected.
  Q_PROPERTY(QVariantMap bot READ bot NOTIFY changed)
  // Whether the live browser view is open for the selected bot.
  Q_PROPERTY(bool liveOpen READ live_open NOTIFY changed)
  // The bot whose live browser view is open, else empty.
  Q_PROPERTY(QString liveBot READ live_bot NOTIFY changed)
  // The two notice lines over the composer, each undefined when absent.
  Q_PROPERTY(QVariant listenError READ listen_error NOTIFY changed)
  Q_PROPERTY(QVariant composerNotice READ composer_notice NOTIFY changed)
  Q_PROPERTY(bool awayShown READ away_shown NOTIFY changed)
  // What the selected bot does now while it runs: its line ({text, counts, dim}), else empty.
  Q_PROPERTY(QVariantMap activity READ activity NOTIFY changed)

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
  bool starting() const { return starting_; }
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
  QString title() const;
  bool connected() const { return view_.is_connected(); }
  int open_cases() const;
  bool no_results() const;
  QString initials() const;
  QString update_version() const;
  QVariantList pack_updates() const;
  QVariantMap bot() const;
  bool live_open() const;
  QString live_bot() const;
  QVariant listen_error() const;
  QVariant composer_notice() const;
  bool away_shown() const { return view_.state().away.has_value(); }
  QVariantMap activity() const;

  // A new connection in place of any earlier one ("Try again").
  Q_INVOKABLE void connect();
  // The user opens a bot's thread: its composer takes the keyboard focus.
  Q_INVOKABLE void openBot(const QString& bot) { view_.open_bot(bot.toStdString()); }
  Q_INVOKABLE void searchChanged(const QString& text) { view_.search_changed(text.toStdString()); }
  Q_INVOKABLE void showQueue() { view_.show_queue(); }
  Q_INVOKABLE void openNewBot() { view_.open_new_bot(); }
  Q_INVOKABLE void openCases() { view_.open_cases(); }
  Q_INVOKABLE void togglePalette() { view_.toggle_palette(); }
  Q_INVOKABLE void focusSearch() { view_.focus_search(); }
  Q_INVOKABLE void openFolder() { view_.open_folder(); }
  Q_INVOKABLE void decideFirst(bool approve) { view_.decide_first(approve); }
  // The conversation's buttons.
  Q_INVOKABLE void interrupt(const QString& bot) { view_.interrupt(bot.toStdString()); }
  Q_INVOKABLE void retry(const QString& bot) { view_.retry(bot.toStdString()); }
  Q_INVOKABLE void decideLearned(qint64 seq, bool keep) { view_.decide_learned(seq, keep); }
  Q_INVOKABLE void openComputer(const QString& bot) { view_.open_computer(bot.toStdString()); }
  Q_INVOKABLE void closeComputer() { view_.close_computer(); }
  Q_INVOKABLE void openBotSettings() { view_.open_settings(); }
  // The update buttons: the settings window opens on the pane that installs it.
  Q_INVOKABLE void openUpdate() { emit settings_pane_requested(QStringLiteral("about")); }
  Q_INVOKABLE void openPackUpdates() { emit settings_pane_requested(QStringLiteral("packs")); }
  // The profile button: the app opens the settings window.
  Q_INVOKABLE void openSettings() { emit settings_requested(); }
  // The app's language changed.
  Q_INVOKABLE void languageChanged() { view_.language_changed(); }
  // Search, the palette and the away summary: the window's activation, a click on a hit.
  Q_INVOKABLE void activationChanged(bool active);
  Q_INVOKABLE void jumpTo(int hit);

  // What the view asks of the platform.
  void start_connection() override;
  void set_pending(std::size_t count) override;
  void open_url(std::string url) override;
  void open_path(std::filesystem::path path) override;
  base::Instant now() override;
  void start_clock(std::function<bool()> tick) override;
  void choose_save_path(std::filesystem::path folder, std::string name,
                        std::function<void(std::optional<std::filesystem::path>)> chosen) override;
  void choose_open_path(std::function<void(std::optional<std::filesystem::path>)> chosen) override;
  void render(const view::Changes& changes) override;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;

 signals:
  void changed();
  void queueFocusRequested();
  void searchFocusRequested();
  // The composer of the page shown takes the keyboard focus.
  void composerFocusRequested();
  void settings_requested();
  // The settings window should open on this pane.
  void settings_pane_requested(const QString& pane);
  // The menu-bar item's count of waiting proposals; emitted after every message.
  void pendingCountChanged();
  // A search jump found its item at this row of the thread: the list scrolls it into view.
  void jumpRequested(int row);

 private:
  void connect_done(std::uint64_t attempt, base::Result<client::Connection> result);
  void daemon_starting(std::uint64_t attempt);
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
  bool starting_ = false;
  std::uint64_t queue_focus_seen_ = 0;
  std::uint64_t search_focus_seen_ = 0;
  std::uint64_t composer_focus_seen_ = 0;
  std::unique_ptr<client::Receiver> receiver_;
  bool drain_scheduled_ = false;
  std::chrono::steady_clock::time_point last_drain_{};
};

}  // namespace orbrand
