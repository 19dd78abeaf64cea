// The documents connector: the bot's files saved in its folder, and mail attachments saved as
// they are.

#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/mail_questions.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/note_seen.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine::documents {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;
using orbrand_connectors::ToolSpec;

// The specs and the dispatch in call share these constants, so a tool is offered under exactly the
// name it answers to.
constexpr std::string_view save_tool = "documents_save";
constexpr std::string_view attachment_tool = "documents_save_attachment";

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json folder_property() {
  return property("string", "A folder for it inside yours, one level, e.g. \"Bilag apr-okt 2026\": made if it is not there");
}

ToolSpec save_spec() {
  // Kept apart from the schema below only for its length; it is moved in there, so it is empty
  // afterwards.
  Json totals{{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description",
               "For .xlsx: the columns (by their heading in the first row) to sum in a row at the end, e.g. [\"Beløp\"]"}};
  // Only name and content are required. Leaving out `append` means a new file, leaving out
  // `totals` means no sums, and leaving out `folder` means the bot's own folder.
  Json schema{{"type", "object"},
              {"properties",
               {{"name", property("string", "The file's name, e.g. \"Utlegg oktober.xlsx\"")},
                {"content", property("string", "The text: Markdown for .docx/.rtf/.odt, CSV for .xlsx")},
                {"append", property("boolean",
                                    "For .csv, .md and .txt: add to the end of the file of that name (made if it is "
                                    "not there), e.g. one row per receipt")},
                {"folder", folder_property()},
                {"totals", std::move(totals)}}},
              {"required", {"name", "content"}}};
  return ToolSpec{
      .name = std::string(save_tool),
      .description =
          "Save a file for the user in your folder, ~/Orbrand/<your name>: a report, a list, a sheet. The name's ending "
          "says what it is: .md, .txt, .csv, .html or .json as written; .docx, .rtf or .odt made from Markdown; .xlsx "
          "made from CSV (the first row as the heading; a cell naming a file beside it, such as \"Bilag okt/Taxi.pdf\" "
          "when the sheet is in your folder, becomes a link to it; `totals` adds sums). An existing file is never "
          "written over.",
      .schema = base::json::from_raw(std::move(schema)),
      .klass = orbrand_policy::ActionClass::Draft,
  };
}

ToolSpec attachment_spec() {
  Json schema{{"type", "object"},
              {"properties",
               {{"id", property("string", "The message's id")},
                {"name", property("string", "The attachment's name")},
                {"save_as", Json{{"type", "string"}}},
                {"folder", folder_property()}}},
              {"required", {"id", "name"}}};
  return ToolSpec{
      .name = std::string(attachment_tool),
      .description =
          "Save an attachment of a message in your mailbox in your folder, as the file it is (a receipt's PDF, a "
          "picture, an EHF invoice), without reading it. `name` is the attachment's name as read_message lists it; "
          "`save_as` the name to give it, e.g. \"2026-05-14 Tornvang 1490 kr\" (its ending is kept). An existing file "
          "is never written over.",
      .schema = base::json::from_raw(std::move(schema)),
      .klass = orbrand_policy::ActionClass::Draft,
  };
}

// The member when the arguments are an object that has it; else null.
const Json& member(const base::json::Value& args, std::string_view name) {
  // The null is static so that the reference returned for a missing member outlives the call. The
  // other return points into the arguments, which must therefore outlive its use.
  static const Json none;
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return none;
  const auto found = json.find(name);
  return found == json.end() ? none : *found;
}

// Null stands both for a missing member and for one of another type, so callers treat a wrong type
// as left out. The pointer borrows from the arguments and is not a copy.
const std::string* string_member(const base::json::Value& args, std::string_view name) {
  const auto& found = member(args, name);
  return found.is_string() ? found.get_ptr<const std::string*>() : nullptr;
}

// The string elements of `totals` in order; anything else asks for no sums.
std::vector<std::string> totals_of(const base::json::Value& args) {
  std::vector<std::string> totals;
  const auto& found = member(args, "totals");
  if (!found.is_array()) return totals;
  for (const auto& element : found) {
    if (element.is_string()) totals.push_back(element.get<std::string>());
  }
  return totals;
}

}  // namespace

// The conversions are built here from their bounds and belong to this connector; the store and the
// threads are reached through `shared`, and the mail connectors are asked only when an attachment
// is saved.
Documents::Documents(std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail,
                     ConversionBounds conversions, KeepFree keep_free)
    : shared_(std::move(shared)),
      mail_(std::move(mail)),
      conversions_(std::make_unique<Conversions>(conversions)),
      keep_free_(keep_free) {}

std::string Documents::label() const {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connector.documents");
}

std::vector<ToolSpec> Documents::tools() const { return {save_spec(), attachment_spec()}; }

// Both tools answer with plain text made by their own method. An error from either goes back as it
// is, without becoming an outcome.
base::Result<Outcome> Documents::call(std::string_view bot, std::string_view tool,
                                      const base::json::Value& args) const {
  // The unknown-tool error stands unless one of the two names below matches and replaces it. The
  // names differ, so at most one tool runs.
  base::Result<std::string> text = base::fail("unknown tool " + std::string(tool));
  if (tool == save_tool) text = save(bot, args);
  if (tool == attachment_tool) text = save_attachment(bot, args);
  if (!text) return std::move(text).error();
  return Outcome(Outcome::Text{std::move(text).value()});
}

// Works from the arguments alone, without asking the mailbox or touching the disk, so it can be
// shown before anything is done. An absent name gives an empty one in the title.
orbrand_ipc::Proposal Documents::describe(std::string_view, std::string_view tool,
                                          const base::json::Value& args) const {
  const std::string* name = string_member(args, "name");
  std::string shown_name = name != nullptr ? *name : std::string();
  if (tool == attachment_tool && name != nullptr) {
    // The same attachment_name that save_attachment uses, so the card shows the name the file is
    // to be saved under. If that name is refused, the attachment's own name stays in the title;
    // the refusal itself comes when the tool is called.
    if (auto saved = attachment_name(*name, string_member(args, "save_as")); saved) shown_name = std::move(saved).value();
  }
  orbrand_ipc::Proposal card;
  card.title = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.documents.propose", {{"name", shown_name}});
  return card;
}

std::string Documents::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  return describe(bot, tool, args).title;
}

// Gives the open folder a file is to go in, either the bot's own or one level beneath it. `more`
// is the number of bytes about to be written. Both saving tools come through here, so the check on
// free space holds for both.
base::Result<base::Folder> Documents::folder_in(std::string_view bot, const base::json::Value& args,
                                                std::uint64_t more) const {
  // The store is locked for this statement alone; the disk work below runs without the lock.
  auto found = shared_->store()->lock()->bot(bot);
  if (!found) return std::move(found).error();
  // The folder of bot folders is the user's to place, a link included; beneath it nothing is
  // followed.
  const fs::path folders = orbrand_ipc::folders_dir();
  auto base = TRY(base::Folder::made_at(folders, folders / plain(found.value().name)));
  // Measured on the bot's own folder, before the inner one is made, so a save refused for lack of
  // room leaves no new inner folder behind.
  TRY(room_for(base.fd(), more, keep_free_));
  const std::string* folder = string_member(args, "folder");
  // A folder that is missing, not a string or only white space means the bot's own folder, not an
  // error.
  if (folder == nullptr || base::utf8::trim_white_space(*folder).empty()) return base;
  const auto inner = plain(*folder);
  // Here the bot did ask for a folder, but nothing of its name was left by `plain`. It is told so,
  // rather than having the file land somewhere it did not name.
  if (inner.empty()) return base::fail("the folder's name is empty");
  auto made = base.make(inner);
  // Only a link in the way gets a text of its own; other failures pass through unchanged.
  if (!made && made.error().message() == base::link_in_the_way)
    return base::fail("«" + inner + "» is not a folder in yours");
  return made;
}

// The path as the user and the bot read it, with the home folder as a tilde: with HOME at
// /home/me, /home/me/Orbrand/Ada/list.md becomes ~/Orbrand/Ada/list.md. For showing only, since
// the result no longer opens as a path.
std::string Documents::shown(const std::filesystem::path& path) {
  const std::string text = base::utf8::repair(path.native());
  const char* home = std::getenv("HOME");
  // An empty HOME must be turned away here: it would be found at every position without moving
  // `at` forward, and the loop below would not end.
  if (home == nullptr || *home == '\0' || !base::utf8::is_valid(home)) return text;
  const std::string_view from(home);
  std::string out;
  std::size_t at = 0;
  // Copies what lies between matches and goes on after each one, so the tilde put in is not
  // searched again.
  for (auto next = text.find(from); next != std::string::npos; next = text.find(from, at)) {
    out.append(text, at, next - at);
    out += '~';
    at = next + from.size();
  }
  out.append(text, at);
  return out;
}

void Documents::tell(std::string_view bot, std::string_view key, const std::string& path) const {
  const auto text = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, {{"path", path}});
  const tavik_core::model::ItemContent notice(tavik_core::model::Notice{text, false});
  // The file is saved whether or not the thread could be told.
  (void)shared_->append(bot, notice);
}

// Checks what it can from the arguments first, since folder_in may make folders. Then one of three
// ways is taken: adding to a file, writing the text as given, or having a conversion make the
// file. The thread is told only once the file is there.
base::Result<std::string> Documents::save(std::string_view bot, const base::json::Value& args) const {
  const auto name = TRY(orbrand_connectors::arg_str(args, "name"));
  const auto content = TRY(orbrand_connectors::arg_str(args, "content"));
  const auto file = plain(name);
  if (content.size() > content_limit) return base::fail("the file is too large: at most 5 MB");
  // Taken from the name after `plain`, so the ending that picks the format is the one the file
  // gets on disk.
  const auto ext = ending_of(file);
  if (file.empty() || ext.empty()) return base::fail("the name needs an ending, such as .md, .docx or .xlsx");
  // Asks for one byte more than the text, so 2000 bytes ask for 2001 and even an empty text asks
  // for 1.
  const auto at = TRY(folder_in(bot, args, content.size() + 1));

  const auto& append = member(args, "append");
  // Anything but a real true, the string "true" included, means a new file.
  if (append.is_boolean() && append.get<bool>()) {
    // A shorter list than the one for new files: .html and .json are written as given too, but
    // text put after their end would not belong to the document.
    if (ext != "md" && ext != "csv" && ext != "txt")
      return base::fail("only .csv, .md and .txt can be added to, not ." + ext);
    const auto path = shown(TRY(append_to(at, file, content)));
    tell(bot, "daemon.documents.added", path);
    return "Added to " + path + ".";
  }

  // A placeholder only: each branch below either sets the target or returns.
  base::Result<fs::path> target = base::fail("");
  if (ext == "md" || ext == "txt" || ext == "csv" || ext == "tsv" || ext == "html" || ext == "json") {
    target = write_new(at, file, content);
  } else if (ext == "docx" || ext == "rtf" || ext == "odt") {
    // The conversion writes to the path that make_new hands it. The lambda holds references to
    // locals, so it must not be kept beyond this call. The empty braces are the totals: sums asked
    // for with these kinds are ignored.
    target = make_new(at, file, [&](const fs::path& path) { return conversions_->make(bot, ext, content, {}, path); });
  } else if (ext == "xlsx") {
    const auto totals = totals_of(args);
    target = make_new(at, file, [&](const fs::path& path) { return conversions_->make(bot, ext, content, totals, path); });
  } else {
    return base::fail("Orbrand cannot make ." + ext +
                      " files: use .md, .txt, .csv, .html, .json, .docx, .rtf, .odt or .xlsx");
  }
  if (!target) return std::move(target).error();
  const auto path = shown(target.value());
  tell(bot, "daemon.documents.saved", path);
  return "Saved " + path + ".";
}

// The order matters: the name is settled, the attachment fetched and measured, the room checked,
// the file written, and only then is its text read. A failed read therefore costs the user
// nothing, as the file is already saved.
base::Result<std::string> Documents::save_attachment(std::string_view bot, const base::json::Value& args) const {
  const auto id = TRY(orbrand_connectors::arg_str(args, "id"));
  const auto name = TRY(orbrand_connectors::arg_str(args, "name"));
  // Settled before the mailbox is asked, so a name that is refused costs no fetch.
  const auto file = TRY(attachment_name(name, string_member(args, "save_as")));

  auto answer = mail_questions::attachment(mail_, bot, id, name);
  // The answer has two layers: none at all means that there is no mailbox to ask, while one
  // holding an error carries the mailbox's own reason, passed on below.
  if (!answer) return base::fail("you have no mailbox to take attachments from");
  if (!*answer) return std::move(*answer).error();
  const auto& attachment = answer->value();
  if (attachment.data.size() > attachment_limit) return base::fail("the attachment is too large: at most 25 MB");

  const auto dir = TRY(folder_in(bot, args, attachment.data.size()));
  // A view and not a copy: it is good only while `answer` lives, and both the write and the
  // reading below use it.
  const std::string_view bytes(reinterpret_cast<const char*>(attachment.data.data()), attachment.data.size());
  const auto target = TRY(write_new(dir, file, bytes));

  // Accounts and invoices in what was saved count as seen for later warnings; the bot gets none
  // of the text. A stranger's file is read in the helper, within its bounds.
  if (auto text = conversions_->read(bot, name, attachment.heading(name), bytes); text && !text.value().empty())
    orbrand_gateway::note_seen(*shared_->store(), text.value());

  const auto path = shown(target);
  tell(bot, "daemon.documents.attachment_saved", path);
  // Gives both names, since `save_as` or a taken name can make the saved one differ from the
  // attachment's.
  return "Saved «" + name + "» as " + path + ".";
}

// Leaves the conversion bounds and the space to keep free at the constructor's defaults.
std::shared_ptr<orbrand_connectors::Connector> connector(
    std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail) {
  return std::make_shared<Documents>(std::move(shared), std::move(mail));
}

}  // namespace orbrand_engine::documents
