#pragma once
// The calendar connector: a bot lists its meetings of the next days and books one. It has no
// calendar of its own; it asks the mail connectors in their order and uses the first that has a
// calendar for the bot. Times a bot writes are the user's local time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine::calendar {

using MailConnectors = std::vector<std::shared_ptr<orbrand_connectors::Connector>>;

// A time as a bot writes it: RFC 3339 with seconds and an offset (read in that offset), or a
// local "2026-10-20 10:00" with "T" or a space and optional seconds. A skipped local time is
// refused; a repeated one gives the earlier instant. Fails with "«{text}» is not a time: write
// it as 2026-10-20 10:00".
base::Result<base::Instant> time(std::string_view text);

// The instant in the local zone, written by the format ("%d.%m.", "%d.%m.%Y", "%H:%M").
std::string local(base::Instant instant, std::string_view format);

// The meeting a bot's arguments describe (empty id and organizer), or the first failure.
base::Result<orbrand_connectors::Meeting> meeting(const base::json::Value& args);

class Calendar final : public orbrand_connectors::Connector {
 public:
  // The four mail connectors in their order: gmail, outlook, applemail, testpost.
  explicit Calendar(MailConnectors mail) : mail_(std::move(mail)) {}

  std::string_view id() const override { return "calendar"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<orbrand_connectors::ActionClass> class_of(std::string_view bot, std::string_view tool,
                                                          const base::json::Value& args) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  // The card, with one line per meeting of the calendar that overlaps the new one.
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  // The card's title, without reading any calendar.
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;

 private:
  base::Result<orbrand_connectors::Outcome> list(std::string_view bot, const base::json::Value& args) const;
  base::Result<orbrand_connectors::Outcome> book(std::string_view bot, const base::json::Value& args) const;

  MailConnectors mail_;
};

}  // namespace orbrand_engine::calendar
