// The sentences with which a routine hands its news to the bot.

#include "orbrand_engine/happened.hpp"

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "orbrand_gateway/texts.hpp"

namespace orbrand_engine {

namespace {

std::string local(std::string_view pattern, base::Instant at) {
  return base::format_time(pattern, base::local_zone().local_time(at.to_sys_seconds()));
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += between;
    out += parts[i];
  }
  return out;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string news_text(const Happened& news) {
  const auto count = std::to_string(news.count);
  return std::visit(
      Overloaded{
          [&](const happened::NewMail&) {
            return " " + (news.count == 1 ? std::string("One new mail") : count + " new mails") +
                   " came to the inbox since " + local("%H:%M", news.since) + "; look at those.";
          },
          [&](const happened::RunFinished& run) {
            return " " + run.bot_name + " finished a run at " + local("%H:%M", news.until) + ". Its last reply:\n\n" +
                   orbrand_gateway::wrap_external("bot " + run.bot_name, run.last_reply);
          },
          [&](const happened::Webhook& hook) {
            const auto kept = hook.bodies.size();
            const std::string label = kept == 1 ? "The request's body"
                                      : kept == news.count
                                          ? "Each request's body, oldest first"
                                          : "The bodies of the last " + std::to_string(kept) + ", oldest first";
            return " Its webhook was called (" + (news.count == 1 ? std::string("once") : count + " times") +
                   "), last at " + local("%H:%M", news.until) + ". " + label + ":\n\n" +
                   orbrand_gateway::wrap_external("webhook", joined(hook.bodies, "\n\n---\n\n"));
          },
          [&](const happened::NewFiles& files) {
            return " " + (news.count == 1 ? std::string("One new file") : count + " new files") +
                   " came to the folder «" + files.folder + "» (~/Orbrand/" + files.folder + "). Their names:\n\n" +
                   orbrand_gateway::wrap_external("files", joined(files.files, "\n")) +
                   "\n\nRead each with files_read, and move each one you have handled to Done with files_done.";
          },
          [&](const happened::BeforeMeeting& soon) {
            std::vector<std::string> described;
            for (const auto& meeting : soon.meetings) described.push_back(meeting.describe());
            const auto n = soon.meetings.size();
            return " " + (n == 1 ? std::string("A meeting starts") : std::to_string(n) + " meetings start") +
                   " soon:\n\n" + orbrand_gateway::wrap_external("calendar", joined(described, "\n\n---\n\n"));
          },
          [&](const happened::CaseChanged& changed) {
            std::vector<std::string> lines;
            for (const auto& [id, writers] : changed.cases) lines.push_back("- " + id + " (by " + joined(writers, ", ") + ")");
            const auto n = changed.cases.size();
            return " Since " + local("%H:%M", news.since) + ", others wrote in " +
                   (n == 1 ? std::string("one case") : std::to_string(n) + " cases") + " you are in:\n" +
                   joined(lines, "\n") +
                   "\n\nRead each with cases_read and do what falls to you there. If nothing does, say so in a line.";
          },
          [&](const happened::CaseStalled& stalled) {
            std::vector<std::string> lines;
            for (const auto& [id, at] : stalled.cases) lines.push_back("- " + id + " (last changed " + local("%d.%m.%Y", at) + ")");
            const auto n = stalled.cases.size();
            return " " + (n == 1 ? std::string("One open case") : std::to_string(n) + " open cases") + " you are in " +
                   (n == 1 ? "has" : "have") + " had nothing new for " + std::to_string(stalled.days) +
                   " days or more:\n" + joined(lines, "\n") +
                   "\n\nRead each with cases_read and do what falls to you: a reminder to whoever it waits for, as a "
                   "proposal, or a word to the user. If nothing does, say so in a line.";
          },
      },
      news.kind);
}

}  // namespace orbrand_engine
