// The scripted test connector and the JSON form of its description.

#include "orbrand_connectors/testing/test_connector.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "base/json.hpp"
#include "orbrand_connectors/args.hpp"

namespace tc = orbrand_connectors::testing;

// A JSON object missing "text" still reads, giving an answer with default text. These
// specialisations stand at global scope because a template can only be specialised in a namespace
// enclosing it, and each part must be described before the types that hold it.
template <>
inline constexpr auto base::json::describe<tc::scripted::Text> =
    base::json::record("Text", base::json::field("text", &tc::scripted::Text::text, base::json::default_when_missing));

// An answer whose text is marked as coming from outside. A source left out reads as empty, which
// TestConnector::answer replaces with the connector's own id.
template <>
inline constexpr auto base::json::describe<tc::scripted::Outside> = base::json::record(
    "Outside",
    base::json::field("source", &tc::scripted::Outside::source, base::json::default_when_missing),
    base::json::field("text", &tc::scripted::Outside::text, base::json::default_when_missing));

template <>
inline constexpr auto base::json::describe<tc::scripted::Picture> = base::json::record(
    "Picture",
    base::json::field("source", &tc::scripted::Picture::source, base::json::default_when_missing),
    base::json::field("data", &tc::scripted::Picture::data, base::json::default_when_missing),
    base::json::field("text", &tc::scripted::Picture::text, base::json::default_when_missing));

// An error without "outcome_unknown" is an ordinary failure. With it set to true, answer also
// marks the failure as one where it is not known whether the action took effect.
template <>
inline constexpr auto base::json::describe<tc::scripted::Error> = base::json::record(
    "Error", base::json::field("message", &tc::scripted::Error::message, base::json::default_when_missing),
    base::json::field("outcome_unknown", &tc::scripted::Error::outcome_unknown, base::json::only_when_true));

// The "kind" key picks the alternative: {"kind":"text","text":"hi"} reads as scripted::Text. The
// call pairs no C++ types with the kind names, so keep their order in step with the variant's
// alternatives.
template <>
inline constexpr auto base::json::describe<tc::Answer> =
    base::json::tagged_union<tc::Answer>("Answer", "kind", "text", "outside", "picture", "error");

// Only "name" is required. The fields that may be absent matter as such: an absent "refuse" or
// "prepare" sends the matching method to the base Connector, while a present one replaces the
// base's answer. The key "class" maps to klass because class is a C++ keyword. The default schema
// is given as a function, so the JSON is parsed when a default is wanted and not in this constant
// expression.
template <>
inline constexpr auto base::json::describe<tc::ScriptedTool> = base::json::record(
    "ScriptedTool",
    base::json::field("name", &tc::ScriptedTool::name),
    base::json::field("class", &tc::ScriptedTool::klass, base::json::default_to(orbrand_policy::ActionClass::Read)),
    base::json::field("description", &tc::ScriptedTool::description, base::json::default_when_missing),
    base::json::field("schema", &tc::ScriptedTool::schema,
                      base::json::default_from([] { return base::json::Value::parse(R"({"type":"object"})").value(); })),
    base::json::field("answer", &tc::ScriptedTool::answer, base::json::omit_when_absent),
    base::json::field("class_of", &tc::ScriptedTool::class_of, base::json::omit_when_absent),
    base::json::field("refuse", &tc::ScriptedTool::refuse, base::json::omit_when_absent),
    base::json::field("always_ask", &tc::ScriptedTool::always_ask, base::json::only_when_true),
    base::json::field("undoable", &tc::ScriptedTool::undoable, base::json::omit_when_absent),
    base::json::field("prepare", &tc::ScriptedTool::prepare, base::json::omit_when_absent),
    base::json::field("describe", &tc::ScriptedTool::describe, base::json::omit_when_absent),
    base::json::field("title_offline", &tc::ScriptedTool::title_offline, base::json::omit_when_absent),
    base::json::field("recipients", &tc::ScriptedTool::recipients, base::json::omit_when_empty),
    base::json::field("execute", &tc::ScriptedTool::execute, base::json::omit_when_absent),
    base::json::field("by_id", &tc::ScriptedTool::by_id, base::json::omit_when_empty));

// One shape serves all the scripted mailbox and calendar questions, so the meaning of count
// depends on the question: a number of mails, hits or meetings, a size in bytes, or zero against
// non-zero for a message's fate. An error takes precedence over the count.
template <>
inline constexpr auto base::json::describe<tc::ScriptedService> = base::json::record(
    "ScriptedService",
    base::json::field("count", &tc::ScriptedService::count, base::json::default_when_missing),
    base::json::field("error", &tc::ScriptedService::error, base::json::omit_when_absent));

// The fate of one message, kept in Description::fates under the message's id. If it has an error,
// gone and answered are not looked at.
template <>
inline constexpr auto base::json::describe<tc::ScriptedFate> = base::json::record(
    "ScriptedFate",
    base::json::field("gone", &tc::ScriptedFate::gone, base::json::default_when_missing),
    base::json::field("answered", &tc::ScriptedFate::answered, base::json::omit_when_absent),
    base::json::field("error", &tc::ScriptedFate::error, base::json::omit_when_absent));

// Only "id" is required, so {"id":"post"} is a complete description. A service question left out,
// such as "new_mail", is passed on to the base Connector, which differs from one present with
// count 0: that answers with an empty list.
template <>
inline constexpr auto base::json::describe<tc::Description> = base::json::record(
    "Description",
    base::json::field("id", &tc::Description::id),
    base::json::field("label", &tc::Description::label, base::json::default_when_missing),
    base::json::field("available_to", &tc::Description::available_to, base::json::omit_when_absent),
    base::json::field("state_key", &tc::Description::state_key, base::json::omit_when_absent),
    base::json::field("new_mail", &tc::Description::new_mail, base::json::omit_when_absent),
    base::json::field("meetings", &tc::Description::meetings, base::json::omit_when_absent),
    base::json::field("find_mail", &tc::Description::find_mail, base::json::omit_when_absent),
    base::json::field("attachment", &tc::Description::attachment, base::json::omit_when_absent),
    base::json::field("message_fate", &tc::Description::message_fate, base::json::omit_when_absent),
    base::json::field("create_event", &tc::Description::create_event, base::json::omit_when_absent),
    base::json::field("fates", &tc::Description::fates, base::json::omit_when_empty),
    base::json::field("tools", &tc::Description::tools, base::json::omit_when_empty));

namespace orbrand_connectors::testing {
namespace {

// Builds the arguments recorded for a message_fate call, so a test can see which message was asked
// about: the id m1 becomes {"id":"m1"}.
base::json::Value message_named(std::string_view id) {
  return base::json::to_value(std::map<std::string, std::string>{{"id", std::string(id)}});
}

}  // namespace

// The id is copied before the description is moved from. Members are initialised in the order the
// class declares them, so id_ must stay declared ahead of description_. The copy is also what lets
// answer use the id without taking the mutex.
TestConnector::TestConnector(Description description) : id_(description.id), description_(std::move(description)) {
  // A tool made in code without a schema gets the same one as a tool read from JSON.
  for (auto& tool : description_.tools)
    if (tool.schema.is_null()) tool.schema = base::json::Value::parse(R"({"type":"object"})").value();
}

// Parses without building a connector, so a test can adjust the description in code before
// constructing one from it.
base::Result<Description> TestConnector::read_description(std::string_view json) {
  return base::json::read<Description>(json);
}

// A parse failure is returned with the context added, and no connector is made.
base::Result<std::shared_ptr<TestConnector>> TestConnector::from_json(std::string_view json) {
  return std::make_shared<TestConnector>(TRY_CONTEXT("reading the test connector", read_description(json)));
}

// Reads the whole file in binary mode, so the text reaches the parser byte for byte. Failures name
// the path, whether the file would not open or its JSON did not read.
base::Result<std::shared_ptr<TestConnector>> TestConnector::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot open " + path.string());
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  return from_json(text).context(path.string());
}

// The change runs with the mutex held, so it should touch only the description it is given and not
// call back into the connector. Later calls see the new script. Two things from construction are
// not redone: id_ keeps its first value, and a tool added here with a null schema keeps it.
void TestConnector::update(const std::function<void(Description&)>& change) {
  std::lock_guard lock(mutex_);
  change(description_);
}

// Returns a copy taken under the mutex, so the caller can go through it while other threads keep
// adding calls.
std::vector<TestConnector::Call> TestConnector::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Keeps the recorded order and matches the operation name exactly, so "call" does not pick up
// "class_of".
std::vector<TestConnector::Call> TestConnector::calls(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [&](const Call& c) { return c.operation == operation; });
  return out;
}

// Forgets the recorded calls but leaves the script as it is, so a test can separate its set-up
// from the part it checks.
void TestConnector::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The shared first step of the methods that concern one tool: record the call, then look the tool
// up. It returns a copy, so the caller can use the script after the mutex is released, even if
// update changes the description meanwhile.
std::optional<ScriptedTool> TestConnector::script(std::string_view operation, std::string_view bot,
                                                  std::string_view tool, const base::json::Value& args) const {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so a call for a tool that is not scripted also shows up in calls.
  calls_.push_back({std::string(operation), std::string(bot), std::string(tool), args});
  // With two tools of the same name the first one wins.
  for (const auto& scripted : description_.tools)
    if (scripted.name == tool) return scripted;
  return std::nullopt;
}

// Turns a scripted answer into what a real tool call would return. It needs no lock, since it
// reads only its argument and id_.
base::Result<Outcome> TestConnector::answer(const Answer& answer) const {
  // For a connector with the id "post", an empty source becomes "post", while a given source such
  // as "web" is kept.
  const auto source = [&](const std::string& given) { return given.empty() ? std::string(id_) : given; };
  return std::visit(
      [&](const auto& a) -> base::Result<Outcome> {
        using A = std::decay_t<decltype(a)>;
        // The tests on the type are made at compile time, so the branches below them, which use
        // outcome_unknown and message, are compiled only for scripted::Error. A new alternative in
        // Answer needs its own branch here.
        if constexpr (std::is_same_v<A, scripted::Text>) {
          return Outcome(Outcome::Text{a.text});
        } else if constexpr (std::is_same_v<A, scripted::Outside>) {
          return Outcome(Outcome::Outside{source(a.source), a.text});
        } else if constexpr (std::is_same_v<A, scripted::Picture>) {
          return Outcome(Outcome::Picture{source(a.source), a.data, a.text});
        } else if (a.outcome_unknown) {
          return base::fail(a.message).with_outcome_unknown();
        } else {
          return base::fail(a.message);
        }
      },
      answer);
}

std::string TestConnector::label() const {
  std::lock_guard lock(mutex_);
  return description_.label;
}

// The listing itself is recorded, with no bot, tool or arguments, which is possible in a const
// method only because the call list and the mutex can be changed there.
std::vector<ToolSpec> TestConnector::tools() const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"tools", {}, {}, {}});
  std::vector<ToolSpec> out;
  out.reserve(description_.tools.size());
  for (const auto& tool : description_.tools) out.push_back({tool.name, tool.description, tool.schema, tool.klass});
  return out;
}

// No list at all means every bot may use the connector, and an empty list means none. With
// ["a","b"], bot a gets true and bot c gets false.
bool TestConnector::available_for(std::string_view bot) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"available_for", std::string(bot), {}, {}});
  const auto& to = description_.available_to;
  return !to || std::find(to->begin(), to->end(), bot) != to->end();
}

// The pattern shared by the scripted hooks below: script records the call, a scripted value is
// returned if there is one, and otherwise the base Connector decides. The mutex is free again by
// then, so a base method may call other methods of this object.
std::optional<ActionClass> TestConnector::class_of(std::string_view bot, std::string_view tool,
                                                   const base::json::Value& args) const {
  const auto scripted = script("class_of", bot, tool, args);
  if (scripted && scripted->class_of) return scripted->class_of;
  return Connector::class_of(bot, tool, args);
}

// A scripted reason is returned for any bot and any arguments. Without one, the base Connector may
// still refuse.
std::optional<std::string> TestConnector::refuse(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const {
  const auto scripted = script("refuse", bot, tool, args);
  if (scripted && scripted->refuse) return scripted->refuse;
  return Connector::refuse(bot, tool, args);
}

// Unlike undoable, this field is a plain bool: a scripted tool decides even when the value is
// false, and the base is asked only about tools that are not scripted.
bool TestConnector::always_ask(std::string_view tool) const {
  const auto scripted = script("always_ask", {}, tool, {});
  return scripted ? scripted->always_ask : Connector::always_ask(tool);
}

// The field is optional, so a script can say false outright, which is not the same as leaving the
// decision to the base.
bool TestConnector::undoable(std::string_view tool) const {
  const auto scripted = script("undoable", {}, tool, {});
  if (scripted && scripted->undoable) return *scripted->undoable;
  return Connector::undoable(tool);
}

// The scripted value replaces the arguments as a whole; nothing of args is merged into it.
base::json::Value TestConnector::prepare(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const {
  const auto scripted = script("prepare", bot, tool, args);
  if (scripted && scripted->prepare) return *scripted->prepare;
  return Connector::prepare(bot, tool, args);
}

std::optional<std::string> TestConnector::state_key(std::string_view bot) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"state_key", std::string(bot), {}, {}});
  return description_.state_key;
}

// The instants are all equal to since: a count of 3 gives three arrivals at exactly that time.
// Check the error first when changing this, as a script may hold both an error and a count.
ServiceAnswer<std::vector<base::Instant>> TestConnector::new_mail(std::string_view bot, base::Instant since) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"new_mail", std::string(bot), {}, {}});
  const auto& scripted = description_.new_mail;
  if (!scripted) return Connector::new_mail(bot, since);
  if (scripted->error) return base::Result<std::vector<base::Instant>>(base::fail(*scripted->error));
  return base::Result<std::vector<base::Instant>>(std::vector<base::Instant>(scripted->count, since));
}

// The count alone decides how many hits come back; search and limit are used only when the base
// Connector answers. For the id "post" and a count of 2 the hits are post-1 and post-2, with the
// other fields left at their defaults.
ServiceAnswer<std::vector<MailHit>> TestConnector::find_mail(std::string_view bot, const MailSearch& search,
                                                             std::uint32_t limit) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"find_mail", std::string(bot), {}, {}});
  const auto& scripted = description_.find_mail;
  if (!scripted) return Connector::find_mail(bot, search, limit);
  if (scripted->error) return base::Result<std::vector<MailHit>>(base::fail(*scripted->error));
  std::vector<MailHit> hits;
  for (std::uint32_t i = 1; i <= scripted->count; ++i) {
    MailHit hit;
    hit.id = id_ + "-" + std::to_string(i);
    hits.push_back(std::move(hit));
  }
  return base::Result<std::vector<MailHit>>(std::move(hits));
}

// The content is count bytes of the letter x, so a test can ask for a file of an exact size, and 0
// gives an empty one. The sender is the connector's id.
ServiceAnswer<Attachment> TestConnector::attachment(std::string_view bot, std::string_view message_id,
                                                    std::string_view file_name) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"attachment", std::string(bot), {}, {}});
  const auto& scripted = description_.attachment;
  if (!scripted) return Connector::attachment(bot, message_id, file_name);
  if (scripted->error) return base::Result<Attachment>(base::fail(*scripted->error));
  Attachment attachment;
  attachment.data.assign(scripted->count, 'x');
  attachment.from = id_;
  return base::Result<Attachment>(std::move(attachment));
}

// Looks first for a fate scripted for this very message, then for the general one, and only then
// asks the base. With a fate for m1 and a general count of 1, m1 follows its own entry and m2 is
// gone.
ServiceAnswer<MessageFate> TestConnector::message_fate(std::string_view bot, std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"message_fate", std::string(bot), {}, message_named(message_id)});
  if (const auto own = description_.fates.find(std::string(message_id)); own != description_.fates.end()) {
    if (own->second.error) return base::Result<MessageFate>(base::fail(*own->second.error));
    return base::Result<MessageFate>(MessageFate{own->second.gone, own->second.answered});
  }
  const auto& scripted = description_.message_fate;
  if (!scripted) return Connector::message_fate(bot, message_id);
  if (scripted->error) return base::Result<MessageFate>(base::fail(*scripted->error));
  MessageFate fate;
  // Any count but 0 means the message is gone. The answered field stays at its default here, so a
  // script that needs it must use the entry for that message.
  fate.gone = scripted->count != 0;
  return base::Result<MessageFate>(fate);
}

// Nothing is stored: an event created here does not turn up in meetings. Any count in the script
// is ignored; only its error matters.
ServiceAnswer<std::string> TestConnector::create_event(std::string_view bot, const Meeting& meeting) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"create_event", std::string(bot), {}, {}});
  const auto& scripted = description_.create_event;
  if (!scripted) return Connector::create_event(bot, meeting);
  if (scripted->error) return base::Result<std::string>(base::fail(*scripted->error));
  return base::Result<std::string>("created by " + id_);
}

// Each meeting fills exactly the range asked for, so a count of 2 gives two identical, fully
// overlapping meetings.
ServiceAnswer<std::vector<Meeting>> TestConnector::meetings(std::string_view bot, base::Instant from,
                                                            base::Instant to) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"meetings", std::string(bot), {}, {}});
  const auto& scripted = description_.meetings;
  if (!scripted) return Connector::meetings(bot, from, to);
  if (scripted->error) return base::Result<std::vector<Meeting>>(base::fail(*scripted->error));
  Meeting meeting;
  meeting.start = from;
  meeting.end = to;
  return base::Result<std::vector<Meeting>>(std::vector<Meeting>(scripted->count, meeting));
}

// An empty list is taken as not scripted and goes to the base Connector, so a script cannot state
// outright that a tool has no recipients.
std::vector<std::string> TestConnector::recipients(std::string_view tool, const base::json::Value& args) const {
  const auto scripted = script("recipients", {}, tool, args);
  if (scripted && !scripted->recipients.empty()) return scripted->recipients;
  return Connector::recipients(tool, args);
}

// Picks the answer in three steps: the one scripted for the "id" in the arguments, then the tool's
// general answer, then the text "ok". A tool that is not in the script is a failure and does not
// reach the base Connector.
base::Result<Outcome> TestConnector::call(std::string_view bot, std::string_view tool,
                                          const base::json::Value& args) const {
  const auto scripted = script("call", bot, tool, args);
  if (!scripted) return base::fail("unknown tool " + std::string(tool));
  // Arguments without a usable "id" are no error here; the result is merely tested, and the
  // general answer is used.
  if (const auto id = arg_str(args, "id")) {
    if (const auto own = scripted->by_id.find(id.value()); own != scripted->by_id.end()) return answer(own->second);
  }
  return answer(scripted->answer.value_or(scripted::Text{"ok"}));
}

// Without a scripted card this makes one with just the tool's name as title, and does not ask the
// base Connector.
orbrand_ipc::Proposal TestConnector::describe(std::string_view bot, std::string_view tool,
                                              const base::json::Value& args) const {
  const auto scripted = script("describe", bot, tool, args);
  if (scripted && scripted->describe) return *scripted->describe;
  orbrand_ipc::Proposal card;
  card.title = std::string(tool);
  return card;
}

std::string TestConnector::title_offline(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const {
  const auto scripted = script("title_offline", bot, tool, args);
  if (scripted && scripted->title_offline) return *scripted->title_offline;
  return Connector::title_offline(bot, tool, args);
}

// Carries out an approved call from its own script field, so a tool can answer one way in call and
// another here. A scripted error leaves through TRY as a failure; any other answer is reduced to
// its text.
base::Result<std::string> TestConnector::execute(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const {
  const auto scripted = script("execute", bot, tool, args);
  if (scripted && scripted->execute) return TRY(answer(*scripted->execute)).into_text();
  return Connector::execute(bot, tool, args);
}

}  // namespace orbrand_connectors::testing
