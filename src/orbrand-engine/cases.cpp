// Cases: the bots' six tools, the text a bot reads of a case, the run-to-case mark, the case
// event and the user's case operations.

#include "orbrand_engine/cases.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/beneath.hpp"

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/agent/known.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/paths.hpp"
#include "tool_support.hpp"

namespace orbrand_engine::cases {

using namespace tool_support;
using orbrand_connectors::ActionClass;
using orbrand_connectors::Outcome;
using orbrand_ipc::CaseEntryKind;
using orbrand_ipc::CaseStatus;

namespace {

// Notes and status entries share this limit in describe, so a long log of membership changes also
// pushes old notes out of the text.
constexpr std::size_t notes_shown = 60;

// Bot names match ignoring ASCII case only: "Åse" and "åse" are two names.
bool same_name(std::string_view a, std::string_view b) {
  // Only the bytes A to Z are mapped. The bytes of a multi-byte UTF-8 letter pass through
  // unchanged and must match exactly.
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// Keeps the order of the members. A member missing from the map appears as its id, by way of who,
// and an empty list gives an empty string.
std::string joined_names(const std::vector<std::string>& members, const Names& names) {
  std::string out;
  for (const auto& member : members) {
    if (!out.empty()) out += ", ";
    out += who(member, names);
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

Json id_argument() { return property("string", {{"description", "The case's id, from cases_list"}}); }

// One id per name: a bot whose id is the name, or whose name is the trimmed name ignoring ASCII
// case. The first name that matches no bot fails the whole list.
base::Result<std::vector<std::string>> bot_ids(const std::vector<std::string>& wanted,
                                               const std::vector<orbrand_ipc::Bot>& bots) {
  std::vector<std::string> out;
  for (const auto& name : wanted) {
    // The trimmed form is used for the bot's name only; an id has to equal the text exactly as it
    // was given.
    const auto plain_name = base::utf8::trim_white_space(name);
    const auto found = std::find_if(bots.begin(), bots.end(), [&](const orbrand_ipc::Bot& bot) {
      return bot.id == name || same_name(bot.name, plain_name);
    });
    if (found == bots.end()) return base::fail("no bot called «" + name + "»");
    out.push_back(found->id);
  }
  return out;
}

}  // namespace

// A failed read of the bots gives an empty map instead of an error. The text is still made then,
// with who falling back to ids.
Names names(orbrand_store::SharedStore& store) {
  Names out;
  // The lock is a temporary and is released at the end of this statement, so the loop below works
  // on its own result without holding the store.
  auto bots = store.lock()->bots();
  if (!bots) return out;
  for (auto& bot : *bots) out.emplace(std::move(bot.id), std::move(bot.name));
  return out;
}

// No bot means the user, which is how update stores the user's own entries. An id that is not in
// the map is returned as it is.
std::string who(const std::optional<std::string>& bot, const Names& names) {
  if (!bot) return "the user";
  const auto found = names.find(*bot);
  return found == names.end() ? *bot : found->second;
}

// Local time without the year: 18 October at 09:05 becomes "18.10. 09:05".
std::string day(base::Instant at) {
  return base::format_time("%d.%m. %H:%M", base::local_zone().local_time(at.to_sys_seconds()));
}

// Sorts the entries into facts, documents and notes in one pass, then writes a section for each
// group that is not empty; a case without entries is just the first line. It takes no lock and
// reads only its arguments.
std::string describe(const orbrand_ipc::Case& case_, const std::vector<orbrand_ipc::CaseEntry>& entries,
                     const Names& names) {
  std::vector<std::string> lines;
  lines.push_back("Case «" + case_.title + "» (" + case_.id + "), " +
                  (case_.status == CaseStatus::Open ? "open" : "closed") + " since " + day(case_.created_at) +
                  ". Members: " + joined_names(case_.members, names) + ".");

  // This map and the two lists below hold pointers into `entries`, so they are valid only while
  // the caller's vector stays unchanged.
  std::map<std::string, const orbrand_ipc::CaseEntry*> facts;  // byte order of the keys
  std::vector<const orbrand_ipc::CaseEntry*> documents;
  std::vector<const orbrand_ipc::CaseEntry*> notes;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      // A later entry overwrites an earlier one with the same key, so the result depends on the
      // entries coming oldest first. With "Tilbud" written as 48 500 and then as 45 000, only 45
      // 000 is shown. Keys are compared exactly, so "tilbud" would be a second fact, and a fact
      // without a key is filed under the empty one.
      case CaseEntryKind::Fact: facts[entry.key.value_or("")] = &entry; break;
      // The key of a document holds the file's identity, not a label, so the section below prints
      // only its path, author and time.
      case CaseEntryKind::Document: documents.push_back(&entry); break;
      case CaseEntryKind::Note:
      // Status entries go in the same list as the notes, so openings, closings and membership
      // changes are read in their place among them.
      case CaseEntryKind::Status: notes.push_back(&entry); break;
    }
  }
  if (!facts.empty()) {
    // An empty line in the list becomes the blank line between two sections when the lines are
    // joined.
    lines.emplace_back();
    lines.emplace_back("Facts (the latest for each):");
    for (const auto& [key, fact] : facts)
      lines.push_back("- " + key + ": " + fact->text + " (" + who(fact->bot, names) + ", " + day(fact->created_at) + ")");
  }
  if (!documents.empty()) {
    lines.emplace_back();
    lines.emplace_back("Documents:");
    for (const auto* document : documents)
      lines.push_back("- " + document->text + " (" + who(document->bot, names) + ", " + day(document->created_at) +
                      ")");
  }
  if (!notes.empty()) {
    lines.emplace_back();
    lines.emplace_back("Notes, oldest first:");
    std::size_t first = 0;
    if (notes.size() > notes_shown) {
      // Skips the oldest entries. With 75 notes `first` is 15: the text says "(15 earlier left
      // out)" and the loop prints indexes 15 to 74.
      first = notes.size() - notes_shown;
      lines.push_back("(" + std::to_string(first) + " earlier left out)");
    }
    for (std::size_t i = first; i < notes.size(); ++i)
      lines.push_back("- " + day(notes[i]->created_at) + " " + who(notes[i]->bot, names) + ": " + notes[i]->text);
  }
  std::string out;
  // The line break goes before each line but the first, so the text does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Marks the bot's current run as working in the case; without a current run there is nothing to
// mark. The tools that take a case id reach this through member_of, and cases_open calls it
// directly.
void working_in(Shared& shared, std::string_view bot, std::string_view case_id) {
  const auto run = shared.current_run(bot);
  if (!run) return;
  shared.set_run_case(*run, case_id);
}

// Tells the apps about a change that is already stored. It takes the store's lock itself, so
// callers must have let go of theirs first.
void case_changed(Shared& shared, std::string_view case_id) {
  auto store = shared.store()->lock();
  // The case is read again so that the event carries what is stored now, not the caller's earlier
  // copy. If that fails no event is sent and the caller is not told, since the change itself
  // stands.
  auto read = store->case_(case_id);
  if (!read) return;
  // Sent under the lock, so two changes reach the apps in the order they were stored.
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::Case{std::move(read).value()}));
}

// --- the user's operations ---

base::Result<std::vector<orbrand_ipc::Case>> list(Shared& shared, bool all) {
  // No bot is named here, whereas cases_list passes the calling bot to get only the cases it is
  // in.
  return shared.store()->lock()->cases(std::nullopt, all);
}

base::Result<orbrand_ipc::CaseDetail> detail(Shared& shared, std::string_view id) {
  // One lock covers all three reads, so the case, its entries and its actions belong to the same
  // moment. If any of them fails, its error is returned and no partly filled detail.
  auto store = shared.store()->lock();
  orbrand_ipc::CaseDetail out;
  auto case_ = store->case_(id);
  if (!case_) return std::move(case_).error();
  out.case_ = std::move(case_).value();
  auto entries = store->case_entries(id);
  if (!entries) return std::move(entries).error();
  out.entries = std::move(entries).value();
  auto actions = store->case_actions(id);
  if (!actions) return std::move(actions).error();
  out.actions = std::move(actions).value();
  return out;
}

// A case opened by the user has no opening bot and starts with no members; bots are added
// afterwards through update.
base::Result<orbrand_ipc::CaseDetail> open_new(Shared& shared, std::string_view title) {
  auto opened = shared.store()->lock()->open_case(title, std::nullopt, {});
  if (!opened) return std::move(opened).error();
  case_changed(shared, opened->id);
  return detail(shared, opened->id);
}

// Applies the parts of the change that are set, under one lock, so no other user of the store gets
// in between. The order is member added, member removed, note, status. One event follows for the
// whole change, and the detail returned is read afresh.
base::Result<orbrand_ipc::CaseDetail> update(Shared& shared, std::string_view id, const Change& change) {
  {
    auto store = shared.store()->lock();
    // Logs a step as a status entry by the user, shown by the missing bot. The last argument is
    // the mark that Cases::write sets when a bot's run has read something from outside; for the
    // user it is false.
    auto by_user = [&](const std::string& text) -> base::Result<void> {
      auto added = store->add_case_entry(id, std::nullopt, CaseEntryKind::Status, std::nullopt, text, false);
      if (!added) return std::move(added).error();
      return {};
    };
    // Read only to make sure the case exists before anything is written to it.
    auto case_ = store->case_(id);
    if (!case_) return std::move(case_).error();
    if (change.add_member) {
      // The bot must exist to be added, and its name is written into the log text, so a later
      // rename does not alter that entry.
      auto bot = store->bot(*change.add_member);
      if (!bot) return base::fail("no bot " + *change.add_member);
      TRY(store->set_case_member(id, bot->id, true));
      TRY(by_user(format("daemon.case_log.added", {{"name", bot->name}})));
    }
    if (change.remove_member) {
      // Unlike adding, removing does not need the bot to be found: the given id then serves as its
      // name in the log.
      auto bot = store->bot(*change.remove_member);
      const std::string name = bot ? bot->name : *change.remove_member;
      TRY(store->set_case_member(id, *change.remove_member, false));
      TRY(by_user(format("daemon.case_log.removed", {{"name", name}})));
    }
    // A blank note is skipped without an error. Any other is stored as given, with its outer white
    // space.
    if (change.note && !base::utf8::trim_white_space(*change.note).empty()) {
      auto added = store->add_case_entry(id, std::nullopt, CaseEntryKind::Note, std::nullopt, *change.note, false);
      if (!added) return std::move(added).error();
    }
    // Comes last, so a note sent together with a closing stands before the closing in the log.
    if (change.status) {
      TRY(store->set_case_status(id, *change.status));
      TRY(by_user(lookup(*change.status == CaseStatus::Closed ? "daemon.case_log.closed" : "daemon.case_log.reopened")));
    }
  }
  // Must stay outside the block above, because both this call and detail take the lock again.
  case_changed(shared, id);
  return detail(shared, id);
}

// --- the bots' tools ---

std::string Cases::label() const { return lookup("daemon.connector.cases"); }

// The tool names and argument names here have to match the strings that call compares and reads.
// The second list given to a schema names the required arguments, and call still checks them when
// it fetches them. Listing and reading are declared as Read, the tools that change a case as
// Internal.
std::vector<orbrand_connectors::ToolSpec> Cases::tools() const {
  return {
      tool("cases_list",
           "The cases you are in: id, title, the bots in it, when it last changed. A case is one piece of work several "
           "bots share (a customer's job, a client's accounts).",
           object_schema({{"all", property("boolean", {{"description", "Closed ones too"}})}}), ActionClass::Read),
      tool("cases_read",
           "A case: its facts (the latest for each), its documents and its latest notes, with who wrote each and "
           "when. Read it before you work on the case.",
           object_schema({{"id", id_argument()}}, {"id"}), ActionClass::Read),
      tool("cases_open",
           "Open a case for a piece of work that other bots will take further, and name the bots that share it (you "
           "are in it too). Title it so the user knows it: «Storgata 12: varmekabler», «Årsoppgjør 2026: Acme AS». "
           "Look in cases_list first: do not open a second case for the same work.",
           object_schema({{"title", property("string")},
                          {"bots", property("array", {{"items", property("string")},
                                                      {"description", "The other bots' names"}})},
                          {"note", property("string", {{"description", "What it is about, to start with"}})}},
                         {"title"}),
           ActionClass::Internal),
      tool("cases_write",
           "Write in a case: a note (what you did, what is next, what you are waiting for), or with `key` a fact the "
           "next bot needs (key \"Tilbud\", text \"48 500 kr eks. mva, sendt 18.10.\"). A fact replaces the earlier "
           "one with the same key.",
           object_schema({{"id", id_argument()},
                          {"text", property("string")},
                          {"key", property("string", {{"description", "For a fact: what it is"}})}},
                         {"id", "text"}),
           ActionClass::Internal),
      tool("cases_attach",
           "Put a document you saved (with documents_save) in a case, by the path you were told, so the other bots "
           "find it.",
           object_schema({{"id", id_argument()}, {"path", property("string")}}, {"id", "path"}), ActionClass::Internal),
      tool("cases_close", "Close a case when the work is done, saying in a line how it ended.",
           object_schema({{"id", id_argument()}, {"text", property("string")}}, {"id", "text"}), ActionClass::Internal),
  };
}

// Another bot's folder lies under the same folder of bot folders; attaching one of its files
// would put it among this bot's given documents and so in its sandbox at the next launch.
base::Result<bool> Cases::readable_by(std::string_view bot, const base::Folder& folders,
                                      const documents::Given& file) const {
  // Filled under the lock together with the bot's name; the files are then opened and compared
  // after the lock is gone. An unknown bot or a failed read is returned as an error, not as false.
  std::vector<agent::GivenFile> given;
  std::string name;
  {
    auto store = shared_->store()->lock();
    name = TRY(store->bot(bot)).name;
    given = TRY(agent::given_files(*store, bot));
  }
  // The first part of the path is compared with the bot's folder name: for a bot called Kari,
  // "Kari/tilbud.pdf" passes here. A name that comes out empty matches nothing and leaves the
  // decision to the given documents.
  if (const std::string own = documents::plain(name); !own.empty() && *file.relative.begin() == own) return true;
  // Outside its own folder the bot may attach only a file it was already given. Files are compared
  // by identity, not by path, and a given document that can no longer be opened just does not
  // match.
  const auto identity = documents::identity_of(file.file);
  return std::ranges::any_of(given, [&](const agent::GivenFile& document) {
    const auto opened = documents::open_given(folders, document.path, document.identity);
    return opened && documents::identity_of(opened->file) == identity;
  });
}

// The check that reading, writing, attaching and closing go through before they touch a case. It
// returns the case as stored and marks the bot's run with it.
base::Result<orbrand_ipc::Case> Cases::member_of(std::string_view bot, std::string_view case_id) const {
  orbrand_ipc::Case found;
  {
    auto store = shared_->store()->lock();
    auto member = store->is_case_member(case_id, bot);
    // A failed lookup and a bot that is not a member get the same answer, which points the bot to
    // cases_list.
    if (!member || !*member)
      return base::fail("no case " + std::string(case_id) + " that you are in: cases_list shows yours");
    auto read = store->case_(case_id);
    if (!read) return std::move(read).error();
    found = std::move(read).value();
  }
  // Reached only when the membership check and the read succeeded, so a refused case does not
  // become the run's case.
  working_in(*shared_, bot, found.id);
  return found;
}

base::Result<void> Cases::write(std::string_view bot, std::string_view case_id, CaseEntryKind kind,
                                const std::optional<std::string>& key, std::string_view text) const {
  // Kept with the entry, so that text written by a run that has read outside content can be told
  // apart later.
  const bool outside = shared_->read_outside_this_run(bot);
  {
    // The braces end the lock before case_changed takes it. A failed write returns here, without
    // an event.
    auto added = shared_->store()->lock()->add_case_entry(case_id, std::string(bot), kind, key, text, outside);
    if (!added) return std::move(added).error();
  }
  case_changed(*shared_, case_id);
  return {};
}

// Picks the branch by tool name. Failures come back as errors through TRY or an explicit return,
// and a name that no branch handles is an error too.
base::Result<Outcome> Cases::call(std::string_view bot, std::string_view tool_name,
                                  const base::json::Value& args) const {
  if (tool_name == "cases_list") {
    const Json* all = member(args, "all");
    // A value that is missing or not a boolean counts as false, so closed cases are listed only
    // when asked for with a true.
    const bool closed_too = all != nullptr && all->is_boolean() && all->get<bool>();
    auto listed = shared_->store()->lock()->cases(std::string(bot), closed_too);
    if (!listed) return std::move(listed).error();
    if (listed->empty()) return text_outcome("You are in no open case.");
    const auto known = names(*shared_->store());
    std::string out;
    for (const auto& one : *listed) {
      if (!out.empty()) out += '\n';
      out += one.id + " — «" + one.title + "»" + (one.status == CaseStatus::Closed ? " (closed)" : "") + " — " +
             joined_names(one.members, known) + " — last changed " + day(one.updated_at);
    }
    return text_outcome(std::move(out));
  }
  if (tool_name == "cases_read") {
    auto id = TRY(orbrand_connectors::arg_str(args, "id"));
    auto case_ = TRY(member_of(bot, id));
    auto entries = shared_->store()->lock()->case_entries(case_.id);
    if (!entries) return std::move(entries).error();
    const auto known = names(*shared_->store());
    // Returned as Outside with the case as its source, not as plain text like the other tools'
    // answers, because the entries may be written by others. The namespace must be spelled out:
    // inside this class a bare describe would find the member that makes proposal cards.
    return Outcome(Outcome::Outside{"case «" + case_.title + "»", cases::describe(case_, *entries, known)});
  }
  if (tool_name == "cases_open") {
    // The opening bot is put first, so it is a member whether or not it names itself.
    std::vector<std::string> members{std::string(bot)};
    const auto wanted = orbrand_connectors::arg_list(args, "bots");
    auto bots = shared_->store()->lock()->bots();
    if (!bots) return std::move(bots).error();
    // Names and title are checked before the case is opened, so a misspelled bot name leaves no
    // case behind.
    auto ids = TRY(bot_ids(wanted, *bots));
    for (auto& id : ids)
      if (id != members.back()) members.push_back(std::move(id));
    auto title = TRY(orbrand_connectors::arg_str(args, "title"));
    auto opened = shared_->store()->lock()->open_case(title, std::string(bot), members);
    if (!opened) return std::move(opened).error();
    TRY(write(bot, opened->id, CaseEntryKind::Status, std::nullopt, "Opened the case."));
    // The note is optional, and a blank one is ignored. It is written after the opening entry so
    // the log starts with the opening.
    if (const auto note = string_member(args, "note"); note && !base::utf8::trim_white_space(*note).empty())
      TRY(write(bot, opened->id, CaseEntryKind::Note, std::nullopt, *note));
    // This branch has no call to member_of, which marks the run for the other tools, so it does it
    // here.
    working_in(*shared_, bot, opened->id);
    case_changed(*shared_, opened->id);
    return text_outcome("Opened case «" + opened->title + "» (" + opened->id + ").");
  }
  if (tool_name == "cases_write") {
    auto id = TRY(orbrand_connectors::arg_str(args, "id"));
    auto case_ = TRY(member_of(bot, id));
    const auto key = string_member(args, "key");
    // A blank key counts as none: the text then becomes a note and the key is not stored.
    const bool fact = key && !base::utf8::trim_white_space(*key).empty();
    auto text = TRY(orbrand_connectors::arg_str(args, "text"));
    TRY(write(bot, case_.id, fact ? CaseEntryKind::Fact : CaseEntryKind::Note,
              fact ? key : std::optional<std::string>(), text));
    return text_outcome("Written in «" + case_.title + "».");
  }
  if (tool_name == "cases_attach") {
    auto id = TRY(orbrand_connectors::arg_str(args, "id"));
    auto case_ = TRY(member_of(bot, id));
    auto given = TRY(orbrand_connectors::arg_str(args, "path"));
    const auto path = trimmed(given);
    const auto folders = orbrand_ipc::folders_dir();
    // The documents tools report "~/Orbrand/…": that form names the same file, under the same checks.
    const auto file = documents::unshown(path);
    // The file is reached from the folder of bot folders without following a link, and what is
    // checked and kept is the file that was opened.
    auto root = base::Folder::open(folders);
    // If the root folder cannot be opened, an empty error takes the place of the result. Its text
    // is not shown, as the message below is used for either failure.
    auto opened =
        root ? documents::open_given(*root, file, std::nullopt) : base::Result<documents::Given>(base::fail(""));
    if (!opened)
      return base::fail(path + " is not a file in " + folders.string() +
                        ": attach what you saved with documents_save");
    // The root can be dereferenced here because `opened` holds a file only when the root was
    // opened. A failure inside the check is passed on by TRY; a plain false gets the message
    // below.
    if (!TRY(readable_by(bot, *root, *opened)))
      return base::fail(path + " is not in your folder or among your cases' documents: attach what you saved "
                        "with documents_save");
    // Kept with the home folder written out, so the case's export and the app find the file, and
    // with the file's identity, so a launch or an export takes this file and no other put there.
    TRY(write(bot, case_.id, CaseEntryKind::Document, documents::identity_of(opened->file), file.string()));
    return text_outcome("Attached to «" + case_.title + "».");
  }
  if (tool_name == "cases_close") {
    auto id = TRY(orbrand_connectors::arg_str(args, "id"));
    auto case_ = TRY(member_of(bot, id));
    auto text = TRY(orbrand_connectors::arg_str(args, "text"));
    // The closing line is stored as a status entry, so it shows among the case's notes.
    TRY(write(bot, case_.id, CaseEntryKind::Status, std::nullopt, text));
    TRY(shared_->store()->lock()->set_case_status(case_.id, CaseStatus::Closed));
    // The event sent by write above carried the case while it was still open; this one carries it
    // closed.
    case_changed(*shared_, case_.id);
    return text_outcome("Closed «" + case_.title + "».");
  }
  return base::fail("unknown tool " + std::string(tool_name));
}

// Makes the card's title from the tool name and the `title` argument, or `text` when there is no
// title: "cases_open: Storgata 12: varmekabler". A title that is not a string gives an empty
// ending and `text` is not tried; a tool with neither, such as cases_list, ends after the colon.
orbrand_ipc::Proposal Cases::describe(std::string_view, std::string_view tool_name,
                                      const base::json::Value& args) const {
  std::string what;
  if (const Json* title = member(args, "title"))
    what = title->is_string() ? title->get<std::string>() : "";
  else if (const Json* text = member(args, "text"))
    what = text->is_string() ? text->get<std::string>() : "";
  orbrand_ipc::Proposal card;
  card.title = std::string(tool_name) + ": " + what;
  return card;
}

// Goes through describe so that this title and the one on the card stay the same.
std::string Cases::title_offline(std::string_view bot, std::string_view tool_name,
                                 const base::json::Value& args) const {
  return describe(bot, tool_name, args).title;
}

// Runs the tool through call and reduces its outcome to text; errors pass through unchanged.
base::Result<std::string> Cases::execute(std::string_view bot, std::string_view tool_name,
                                         const base::json::Value& args) const {
  auto outcome = call(bot, tool_name, args);
  if (!outcome) return std::move(outcome).error();
  return std::move(outcome).value().into_text();
}

}  // namespace orbrand_engine::cases
