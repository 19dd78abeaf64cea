#pragma once
// The news of one routine condition since the routine last ran, and how it reads to the bot.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_connectors/mail.hpp"

namespace orbrand_engine {

namespace happened {
struct NewMail {};
struct RunFinished {
  std::string bot_name;
  std::string last_reply;  // empty when the other bot has none
};
struct Webhook {
  std::vector<std::string> bodies;  // the last calls' bodies, at most 20, oldest first
};
struct NewFiles {
  std::string folder;
  std::vector<std::string> files;  // ascending
};
struct BeforeMeeting {
  std::vector<orbrand_connectors::Meeting> meetings;
};
struct CaseChanged {
  // (case id, its writers once each), cases and writers in the order they first appear.
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
};
struct CaseStalled {
  std::uint32_t days = 0;
  std::vector<std::pair<std::string, base::Instant>> cases;  // (case id, last change)
};
}  // namespace happened

struct Happened {
  std::variant<happened::NewMail, happened::RunFinished, happened::Webhook, happened::NewFiles,
               happened::BeforeMeeting, happened::CaseChanged, happened::CaseStalled>
      kind;
  std::uint64_t count = 0;
  base::Instant since;  // the watermark the check used
  base::Instant until;  // the latest item's time, or the moment of the check
};

// The news as the routine's message carries it: begins with a space, times in the local zone,
// outside texts fenced.
std::string news_text(const Happened& news);

}  // namespace orbrand_engine
