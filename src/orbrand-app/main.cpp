// orbrand: the desktop app.

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "orbrand_app/instance.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/qt_log.hpp"
#include "orbrand_app/ui/url_inbox.hpp"
#include "orbrand_ipc/paths.hpp"

Q_IMPORT_QML_PLUGIN(OrbrandPlugin)

namespace {

constexpr std::string_view help_text =
    "Usage: orbrand [<link>...]          opens the app, or brings the running one forward and hands\n"
    "                                    it the links (orbrand://queue opens the approval queue)\n"
    "       orbrand --help, -h           prints this text\n"
    "       orbrand --version            prints the version\n";

// --help, -h and --version are answered before the platform is opened: they need no display and
// open no window. The exit status, when one of them was given.
std::optional<int> answered_flag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    std::string text;
    if (word == "--help" || word == "-h")
      text = help_text;
    else if (word == "--version")
      text = std::string("orbrand ") + ORBRAND_VERSION + "\n";
    else
      continue;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    return written ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = answered_flag(argc, argv)) return *status;
  // 1. The logger, before anything can log.
  orbrand::log::setup();
  orbrand::log::route_qt_messages();
  // 2. The platform and the application; the tray item keeps the app alive without windows.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orbrand"));
  QApplication::setApplicationVersion(QStringLiteral(ORBRAND_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("no.orbrand.Orbrand"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/Orbrand/share/orbrand.svg")));
  QApplication::setQuitOnLastWindowClosed(false);

  // 3. The URL channel: the links of this start, and those later starts hand over through the
  // app's socket. A later start hands its links (an empty line when it has none, which brings
  // the window forward) to the running app and ends.
  const QStringList urls = QApplication::arguments().mid(1);
  std::vector<std::string> lines;
  for (const auto& url : urls) lines.push_back(url.toStdString());
  if (lines.empty()) lines.emplace_back();
  auto claimed = orbrand::instance::claim(orbrand_ipc::home(), lines);
  if (!claimed.ok()) {
    orbrand::log::target("orbrand")->error("{}", claimed.error().to_string());
    return 1;
  }
  if (std::holds_alternative<orbrand::instance::HandedOver>(*claimed)) return 0;
  orbrand::log::target("orbrand")->info("Orbrand {}", ORBRAND_VERSION);

  orbrand::App app;
  std::optional<orbrand::UrlInbox> inbox;
  if (auto* first = std::get_if<orbrand::instance::First>(&*claimed)) {
    inbox.emplace(std::move(*first), [&app](const QStringList& more) { app.deliver_urls(more); });
    app.set_instance_release([&inbox] { inbox.reset(); });
  } else {
    orbrand::log::target("orbrand")->warn("links from later starts will not reach this one: {}",
                                          std::get<orbrand::instance::Alone>(*claimed).reason);
  }
  app.deliver_urls(urls);
  // 4. The event loop, with the start-up step once launching has finished.
  QTimer::singleShot(0, &app, &orbrand::App::start);
  return QApplication::exec();
}
