#pragma once
// The files bots put into their folders for the user (text as written, word-processor documents
// from Markdown, workbooks from CSV, mail attachments unchanged), and the safe names and folders
// that everything writing into the user's folders shares. Nothing here ever writes over a file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::documents {

// Text given to `documents_save`, and a file that text is added to, at most this many bytes.
inline constexpr std::size_t content_limit = 5'242'880;
// An attachment saved, at most this many bytes.
inline constexpr std::size_t attachment_limit = 26'214'400;

// One safe file-name part: trimmed of white space, "/", ":", "\" and NUL turned into "-",
// leading dots dropped (no hidden file, no "." or ".."), trimmed again. May be empty.
std::string plain(std::string_view text);

// Whether the path, with every link resolved, lies inside the resolved root (component by
// component). No when either cannot be resolved.
bool stays_in(const std::filesystem::path& root, const std::filesystem::path& path);

// What a case keeps of a document's file when it is attached, beside its path: "<device>:<inode>"
// of the regular file the path names then (links followed), or that the descriptor holds; none
// when it is no regular file.
std::optional<std::string> identity_of(const std::filesystem::path& file);
std::optional<std::string> identity_of(const base::Fd& file);

// Where a path lies in the folder of bot folders, as written: relative to the folder as it was
// named, or to its real place (when the user made it a link); none when it lies in neither.
std::optional<std::filesystem::path> beneath_folders(const base::Folder& folders, const std::filesystem::path& path);

// A case's document opened as it was given: reached from the folder of bot folders without
// following a link on the way, a regular file, and, when the case kept its identity, the very file
// attached. Opened for reading without waiting (a FIFO put in its place never blocks). The failure
// says why it is not.
struct Given {
  base::Fd file;
  std::filesystem::path relative;  // beneath the folder of bot folders
};
base::Result<Given> open_given(const base::Folder& folders, const std::filesystem::path& path,
                               const std::optional<std::string>& identity);

// A path as the tools show it, back as a path: a leading "~/" stands for HOME (`Documents::shown`
// writes it so); any other text is taken as it stands, as is "~/" while HOME is unset or empty.
std::filesystem::path unshown(std::string_view text);

// The file name an attachment is saved under: `save_as` cleaned, with the attachment's ending
// added unless it already ends so; else the attachment's own name cleaned. Only the kinds of file
// the system keeps are taken.
base::Result<std::string> attachment_name(std::string_view name, const std::string* save_as);

// The lower-cased text after the last "." of a name; empty without one.
std::string ending_of(std::string_view name);

// A size as the tools' texts give it: "4 GB", "64 MB", else "1000 bytes".
std::string size_text(std::uint64_t bytes);

// --- Making files (each gives the file's bytes, or an error text) ---

// A .docx, .odt or .rtf document ("docx", "odt", "rtf") of the Markdown: headings, paragraphs,
// bold, italic, code, line breaks, lists, tables, links and quotes. Raw HTML in it is read for
// its text; nothing it names (images, files, addresses) is ever read or fetched.
base::Result<std::string> word_document(std::string_view markdown, std::string_view ext);
// That document made at `target`, where nothing may exist yet (it is created exclusively).
base::Result<void> from_markdown(std::string_view markdown, std::string_view ext, const std::filesystem::path& target);
// The Markdown as the HTML document the word-processor writer reads.
std::string markdown_html(std::string_view markdown);

// A one-sheet workbook written at `target` (nothing may exist there) from the CSV: the first row
// a bold, frozen, filtered heading, amounts as numbers, account-like columns as text, cells that
// name a file in the target's folder as links, and a sum row for the `totals` columns. Nothing
// is left at the target on failure.
base::Result<void> from_csv(std::string_view csv, const std::filesystem::path& target,
                            const std::vector<std::string>& totals);

// A CSV field as a spreadsheet number, when it is one (Norwegian and English grouping and
// decimal signs, a leading "-" or U+2212); none for text.
std::optional<double> csv_number(std::string_view field);

// --- Conversions, each in a process of its own ---

// What one conversion may take, and how many run at once. Each runs in orbrand-convert (named by
// ORBRAND_CONVERT, else beside the running program), which bounds itself before it reads the text;
// a conversion past a bound fails with a text that names the bound, and its process is gone.
struct ConversionBounds {
  // The helper's address space: the heaviest 5 MB texts of ordinary shape need 700 MB (800,000
  // bold words to a .docx), and no bound here holds a text the tools take that needs more.
  std::size_t memory = std::size_t{1} << 30;
  std::chrono::seconds time{30};  // its processor time; the wall clock a second more
  // Each file it writes, the document and the spreadsheet writer's scratch files (a 5 MB CSV of
  // one-digit cells is a 90 MB sheet before it is compressed).
  std::size_t file_size = std::size_t{256} << 20;
  // Conversions running at once, of all bots together and of one bot. With the time to wait for
  // a turn, a call is answered within a minute, which is as long as agents wait for a tool.
  std::size_t at_once = 2;
  std::size_t at_once_per_bot = 1;
  std::chrono::milliseconds wait{25'000};
};

// The conversions under way: a call waits for its turn (the bot whose last turn lies furthest back
// goes first), runs the helper, and leaves.
class Conversions {
 public:
  explicit Conversions(ConversionBounds bounds = {});
  ~Conversions();
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  // Makes `target` (a path in an opened folder, where nothing is yet) of the kind ("docx", "odt",
  // "rtf" or "xlsx") from the text, for the bot.
  base::Result<void> make(std::string_view bot, std::string_view kind, std::string_view text,
                          const std::vector<std::string>& totals, const std::filesystem::path& target);
  // The text the attachment reader finds in the file (after the heading), read in the helper under
  // the same bounds and turns; empty when it finds none (a picture).
  base::Result<std::string> read(std::string_view bot, std::string_view name, std::string_view heading,
                                 std::string_view bytes);
  // Ends the bot's conversions, running or waiting: its run was interrupted.
  void stop(std::string_view bot);
  // Ends every conversion and refuses new ones: the daemon is stopping.
  void stop_all();

  const ConversionBounds& bounds() const;
  // How many calls have their helper running now, and how many wait for their turn.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Call;
  struct State;
  // One run of the helper: its kind and name, the input on its standard input, further arguments,
  // and the folder it makes the document in (none for a reading).
  struct Job {
    std::string kind;
    std::string name;
    std::string_view input;
    std::vector<std::string> more = {};
    base::Fd folder = {};
  };
  // The helper's standard output once its turn came and it succeeded, or the failure in the
  // tools' words.
  base::Result<std::string> run(std::string_view bot, Job job);

  std::unique_ptr<State> state_;
};

// --- Room on the disk beneath a bot's folder ---

// What the disk beneath a bot's folder keeps free after a tool adds a file to it: bots that write
// without end fill neither the disk that the user's other programs and the daemon's own store
// live on, nor its table of files, which tiny files can use up while most of its bytes are
// free. What the user keeps in the folder is not counted: a folder of years of receipts or
// pictures takes new files as long as the disk does.
struct KeepFree {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  // As many files as that gigabyte holds at one file to 16 KiB, ext4's usual share.
  std::uint64_t files = 65'536;
};

// Whether `more` bytes, in one more file, may be added to the bot's folder (opened) now; the
// failure names the floor it would pass.
base::Result<void> room_for(int bot_folder, std::uint64_t more, const KeepFree& keep_free);

// --- Writing into a folder without replacing anything ---

// The bytes as a new file at the path, named only once they are all written (a kill leaves no
// half file); fails when anything is there already, a link included.
base::Result<void> write_exclusively(const std::filesystem::path& target, std::string_view bytes);

// The bytes written to the first free name of `name` in the opened folder (the file written whole
// before it has a name, the next number taken when another writer got there first, the stem
// shortened where a name would be too long); gives the path written.
base::Result<std::filesystem::path> write_new(const base::Folder& folder, std::string_view name,
                                              std::string_view bytes);
// A file made by `make` under a temporary name in the folder, then linked to the first free name
// of `name` without replacing anything; the temporary name always goes. Gives the path.
base::Result<std::filesystem::path> make_new(const base::Folder& folder, std::string_view name,
                                             const std::function<base::Result<void>(const std::filesystem::path&)>& make);
// The text added to folder/name (made if missing), with a line feed after it unless it ends in
// one. A link at the name is refused with the link text.
base::Result<std::filesystem::path> append_to(const base::Folder& folder, std::string_view name,
                                              std::string_view text);

// The documents connector: `documents_save` and `documents_save_attachment`, drafts in the bot's
// own folder. The attachments come from the mail connectors, asked in order.
class Documents final : public orbrand_connectors::Connector {
 public:
  Documents(std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail,
            ConversionBounds conversions = {}, KeepFree keep_free = {});

  std::string_view id() const override { return "documents"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;

  // The bot's folder (folders root / plain(bot name)), or the folder of that name one level
  // inside it; made when missing, and reached from the folder of bot folders without following a
  // link: another writer of that folder may put one anywhere in it. Fails when its disk has no
  // room for `more` bytes in one more file.
  base::Result<base::Folder> folder_in(std::string_view bot, const base::json::Value& args, std::uint64_t more) const;
  // The path as shown to people: non-UTF-8 bytes replaced, the value of HOME written as "~"
  // (unchanged when HOME is unset, empty or not UTF-8).
  static std::string shown(const std::filesystem::path& path);

  // Ends the bot's conversions (an interrupt), or every one for good (the daemon's stop).
  void stop(std::string_view bot) const { conversions_->stop(bot); }
  void stop_all() const { conversions_->stop_all(); }

 private:
  base::Result<std::string> save(std::string_view bot, const base::json::Value& args) const;
  base::Result<std::string> save_attachment(std::string_view bot, const base::json::Value& args) const;
  void tell(std::string_view bot, std::string_view key, const std::string& path) const;

  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail_;
  std::unique_ptr<Conversions> conversions_;
  KeepFree keep_free_;
};

// The documents connector as the engine holds it.
std::shared_ptr<orbrand_connectors::Connector> connector(
    std::shared_ptr<Shared> shared, std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail);

}  // namespace orbrand_engine::documents
