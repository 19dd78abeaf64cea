#include "orbrand_engine/proof_write.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/characters.hpp"
#include "base/replace_file.hpp"
#include "base/local_zone.hpp"
#include "base/sha256.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/proof_text.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine::proof {
namespace {

namespace fs = std::filesystem;
using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;

// A label is one file name; this many numbered names are tried before giving up.
constexpr int most_numbers = 100'000;
// A title shows this many characters in a label.
constexpr std::size_t label_title = 60;

std::string local_day(const base::TimeZone& zone, base::Instant time) {
  return base::format_time("%Y-%m-%d", zone.local_time(time.to_sys_seconds()));
}

// The last six characters of the id (all of it when shorter): how other entries name a proposal.
std::string_view id_tail(std::string_view id) {
  const std::size_t characters = base::count_characters(id);
  if (characters <= 6) return id;
  return id.substr(base::first_characters(id, characters - 6).size());
}

// The entry belongs to the proposal: a tool call of the run up to the window's end, or another
// entry whose detail names the proposal.
bool belongs(const orbrand_store::AuditRecord& entry, base::Instant until, std::string_view tail) {
  if (entry.kind == "tool_call") {
    const auto at = base::Instant::parse_rfc3339(entry.at);
    return at.ok() && at.value() <= until;
  }
  return entry.detail.find(tail) != std::string::npos;
}

std::string errno_text(int error) { return std::system_category().message(error); }

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// The names of one pair: one stem for both files, shortened where the longer name would not fit.
struct PairNames {
  std::string json;
  std::string pdf;
};

PairNames pair_names(const std::string& base, int number) {
  const std::string suffix = number == 1 ? std::string() : " " + std::to_string(number);
  std::string json = base::fitted_name("", base + ".json", suffix);
  std::string pdf = json.substr(0, json.size() - 5) + ".pdf";
  return {std::move(json), std::move(pdf)};
}

// Something is at the name; what cannot be looked at is left for the write to report.
bool taken(const base::Folder& folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A record file is written whole before it has its name, and never in place of another file.
base::NewFileOptions record_file() {
  base::NewFileOptions options;
  options.mode = 0644;
  return options;
}

// Everything of one proposal that the store gives, read under its lock.
struct Gathered {
  ProofAction action;
  std::optional<Window> window;  // none for a proposal made outside a run
};

}  // namespace

std::optional<Account> Account::current() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    break;
  }
  Account account;
  account.login = std::string(base::utf8::trim_white_space(base::utf8::repair(entry.pw_name ? entry.pw_name : "")));
  if (account.login.empty()) return std::nullopt;
  std::string_view gecos = entry.pw_gecos ? entry.pw_gecos : "";
  gecos = gecos.substr(0, gecos.find(','));
  account.name = std::string(base::utf8::trim_white_space(base::utf8::repair(gecos)));
  return account;
}

std::string base_name(std::string_view title, std::string_view label) {
  std::string name(title);
  name += ' ';
  name += label;
  return orbrand_ipc::safe_file_name(name);
}

std::string action_label(const Action& action) {
  return local_day(base::local_zone(), action.created_at) + " " +
         std::string(base::first_characters(action.proposal.title, label_title));
}

std::string period_label(std::string_view name, base::Instant from, base::Instant to) {
  const auto zone = base::local_zone();
  return std::string(name) + " " + local_day(zone, from) + "\u2013" + local_day(zone, to);
}

Writer::Writer(WriterSetup setup) : setup_(std::move(setup)) {}

base::Result<Written> Writer::proof(const std::optional<std::string>& action, const std::optional<std::string>& bot,
                                    std::optional<base::Instant> from, std::optional<base::Instant> to) {
  std::optional<std::string> noted;
  base::Result<Written> written = base::fail("");
  if (action) {
    const auto read = TRY(setup_.shared->store()->lock()->action(*action));
    noted = read.bot;
    written = of_action(read);
  } else if (!from) {
    return base::fail("an audit record of what: a proposal, or from when");
  } else {
    noted = bot;
    written = proof_of_period(bot, *from, to.value_or(base::Instant::now()));
  }
  if (written && noted) {
    tavik_core::model::Notice notice;
    notice.text = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.proof.saved",
                                       {{"pdf", written.value().pdf.string()},
                                        {"json", written.value().json.filename().string()}});
    // The record is written whether or not the thread takes the notice.
    (void)setup_.shared->append(*noted, tavik_core::model::ItemContent(std::move(notice)));
  }
  return written;
}

base::Result<Written> Writer::proof_of_action(std::string_view id) {
  return of_action(TRY(setup_.shared->store()->lock()->action(id)));
}

base::Result<Written> Writer::of_action(const Action& action) {
  if (action.status == ActionStatus::Pending || action.status == ActionStatus::Simulated)
    return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.proof.not_decided"));
  return write_proof(scope::Action{action.id}, {action}, action_label(action));
}

base::Result<Written> Writer::proof_of_period(const std::optional<std::string>& bot, base::Instant from,
                                              base::Instant to) {
  std::string name;
  std::vector<Action> actions;
  {
    auto store = setup_.shared->store()->lock();
    if (bot) {
      name = TRY(store->bot(*bot)).name;
    } else {
      name = orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.proof.all_bots");
    }
    std::optional<std::string_view> of_bot;
    if (bot) of_bot = *bot;
    actions = TRY(store->decided_between(of_bot, from, to));
  }
  return write_proof(scope::Period{bot, from, to}, actions, period_label(name, from, to));
}

base::Result<Written> Writer::write_proof(const Scope& scope, const std::vector<Action>& actions,
                                          std::string_view label) {
  // The folder of bot folders is the user's to place; the records' folder beneath it is reached
  // without following a link, since another writer of that folder may put one there.
  const std::string name = orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.proof.folder");
  const fs::path path = setup_.folders / name;
  auto folder = base::Folder::made_at(setup_.folders, path);
  if (!folder) return base::fail("making the folder " + path.string() + ": " + folder.error().message());
  return write_proof_in(scope, actions, label, *folder);
}

base::Result<Written> Writer::write_proof_in(const Scope& scope, const std::vector<Action>& actions,
                                             std::string_view label, const base::Folder& folder) {
  const auto lang = orbrand_i18n::CURRENT.get();
  auto& shared_store = *setup_.shared->store();

  // Each proposal: its explanation without the lock, then the store's part under it.
  std::vector<Gathered> gathered;
  gathered.reserve(actions.size());
  std::map<std::string, std::string> bot_names;
  for (const Action& action : actions) {
    const auto explanation = TRY(setup_.explanations->explain(action.id));
    Gathered one;
    ProofAction& p = one.action;
    {
      auto store = shared_store.lock();
      auto named = bot_names.find(action.bot);
      if (named == bot_names.end()) {
        auto bot = store->bot(action.bot);
        named = bot_names.emplace(action.bot, bot ? bot.value().name : action.bot).first;
      }
      p.bot_name = named->second;
      if (action.run) {
        const base::Instant until = action.created_at.plus_seconds(2).value_or(base::Instant::max());
        const auto started = TRY(store->run_started(*action.run));
        one.window = Window{started ? started->started_at : action.created_at, until};
        const std::string_view tail = id_tail(action.id);
        for (auto& entry : TRY(store->audit_records(*action.run))) {
          if (belongs(entry, until, tail)) p.audit.push_back(std::move(entry));
        }
      }
    }
    for (const auto& flag : action.proposal.flags) p.checks.push_back(flag_warning(flag));
    p.trigger = explanation.trigger;
    p.asked = explanation.asked;
    p.steps = explanation.steps;
    p.reason = explanation.reason;
    p.always_asks = explanation.always_asks;
    p.decision = explanation.decided_then.value_or(explanation.decision);
    p.id = action.id;
    p.bot = action.bot;
    p.tool = action.tool;
    p.klass = action.klass;
    p.proposal = action.proposal;
    p.payload = action.payload;
    p.status = action.status;
    p.result = action.result;
    p.created_at = action.created_at;
    p.decided_at = action.decided_at;
    p.decided_via = action.decided_via;
    p.decided_by = action.decided_by;
    p.executed_at = action.executed_at;
    gathered.push_back(std::move(one));
  }

  // The tool calls: each bot's thread read once for all of its proposals' windows.
  std::map<std::string, std::vector<std::size_t>> by_bot;
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    if (gathered[i].window) by_bot[gathered[i].action.bot].push_back(i);
  }
  for (const auto& [bot, indexes] : by_bot) {
    std::vector<Window> windows;
    windows.reserve(indexes.size());
    for (std::size_t i : indexes) windows.push_back(*gathered[i].window);
    auto calls = [&] {
      auto store = shared_store.lock();
      return setup_.explanations->calls_in(*store, bot, windows);
    }();
    if (!calls) return std::move(calls).error();
    if (calls.value().size() != windows.size())
      return base::fail("the recorded calls of " + bot + " do not match the windows asked for");
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      auto& sources = gathered[indexes[k]].action.sources;
      for (auto& call : calls.value()[k]) {
        sources.push_back(Source{call.at, std::move(call.tool), std::move(call.args),
                                 hex(base::sha256(call.answer)), !call.failed});
      }
    }
  }

  ProofContent content;
  content.scope = scope;
  content.actions.reserve(gathered.size());
  for (auto& one : gathered) content.actions.push_back(std::move(one.action));
  {
    auto store = shared_store.lock();
    if (auto head = TRY(store->audit_head())) content.audit_head = AuditHead{head->id, std::move(head->hash)};
    content.audit_intact = store->verify_audit_from(0, orbrand_store::audit_start_hash).ok();
  }
  content.made_at = base::Instant::now();
  content.orbrand = setup_.version;
  content.account = Account::current();

  const auto file = TRY(signed_record(content, *setup_.vault));

  const std::string title = orbrand_i18n::lookup(lang, "daemon.proof.title");
  const std::string base = base_name(title, label);
  const std::string json_text = file_text(file);
  // The JSON file is the record, and it is named first: a pair's JSON name is what the next
  // writer sees taken. Once it is written it stays, whatever happens to the PDF; a kill before the
  // PDF is named leaves the record whole without its PDF, as a PDF that cannot be made does.
  // Each file has its name only once it is whole.
  for (int number = 1; number <= most_numbers;) {
    // The first number whose pair of names are both free.
    while (number <= most_numbers &&
           (taken(folder, pair_names(base, number).json) || taken(folder, pair_names(base, number).pdf)))
      ++number;
    if (number > most_numbers) break;
    const int first = number;
    auto json = base::write_new_file(
        folder,
        [&](unsigned n) {
          const int at = first + static_cast<int>(n) - 1;
          return at <= most_numbers ? pair_names(base, at).json : std::string();
        },
        [&](int fd) { return write_all(fd, json_text); }, record_file());
    if (!json) {
      return base::fail("writing " + folder.path(pair_names(base, first).json).string() + ": " +
                        json.error().message());
    }
    int at = first;
    while (pair_names(base, at).json != json->name) ++at;
    const auto names = pair_names(base, at);
    const fs::path json_path = folder.path(names.json);
    const fs::path pdf_path = folder.path(names.pdf);
    number = at + 1;

    // The PDF is made with the record, on the machine whose account the record names.
    const auto lines = describe(content, file.signature.key, json_path, vendra::system_host_name(), lang);
    auto bytes = setup_.render(title, footer(content, lang), lines);
    if (!bytes) return base::fail("making the PDF: " + bytes.error().to_string());
    const auto pdf = base::write_new_file(folder, names.pdf, bytes.value(), record_file());
    if (pdf) return Written{pdf_path, json_path};
    if (!taken(folder, names.pdf))
      return base::fail("writing " + pdf_path.string() + ": " + pdf.error().message());
    // Another file took the PDF's name since it was looked at: this record goes to the next pair.
    ::unlinkat(folder.fd(), names.json.c_str(), 0);
  }
  return base::fail("no free name for the audit record " + base + " in " + folder.path().string());
}

}  // namespace orbrand_engine::proof
