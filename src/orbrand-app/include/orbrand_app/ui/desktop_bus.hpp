#pragma once
// The app on the session bus. URLs reach a desktop app as the arguments of its start (the
// desktop file's "%u"); the first instance takes the bus name and serves the
// org.freedesktop.Application interface, and a later start hands its URLs to it and ends. The
// file manager's FileManager1 interface shows a revealed item.

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <string>

#include "base/result.hpp"

namespace orbrand::desktop {

inline constexpr const char* service_name = "no.orbrand.Orbrand";
inline constexpr const char* object_path = "/no/orbrand/Orbrand";

enum class Claim {
  Ours,       // this process serves the name: URLs come to `deliver`
  Forwarded,  // another instance has it and took the URLs: this process ends
  NoBus,      // no session bus: URLs come only from this start
};

// Takes the bus name and serves it, handing every URL that later arrives to `deliver` (an
// activation without URLs arrives as one empty URL, which brings the main window forward).
Claim claim_or_forward(const QStringList& urls, std::function<void(const QStringList&)> deliver);

// Asks the file manager to show one item, given as a file URI; waits at most 5 s for its answer.
base::Result<void> show_item(const std::string& uri);

// org.freedesktop.Application, as served by the first instance.
class ApplicationAdaptor : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  explicit ApplicationAdaptor(std::function<void(const QStringList&)> deliver, QObject* parent = nullptr)
      : QObject(parent), deliver_(std::move(deliver)) {}

 public slots:
  void Activate(const QVariantMap& platform_data);
  void Open(const QStringList& uris, const QVariantMap& platform_data);
  void ActivateAction(const QString& action, const QVariantList& parameter, const QVariantMap& platform_data);

 private:
  std::function<void(const QStringList&)> deliver_;
};

}  // namespace orbrand::desktop
