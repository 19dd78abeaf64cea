// Case packages: the case's folder under the folder of bot folders with its PDF, copies of its
// documents and the audit record of what was decided, a zip archive beside it, and an entry in
// the case saying where it went.

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "base/beneath.hpp"
#include "base/local_zone.hpp"
#include "base/replace_file.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/cases.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/proof_pdf.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"

namespace orbrand_engine::cases {

namespace fs = std::filesystem;
using orbrand_ipc::CaseEntryKind;
namespace pdf = proof_pdf;

namespace {

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("orbrand_engine::cases")) return named;
  return spdlog::default_logger();
}

std::string text(std::string_view key) {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.case_export." + std::string(key));
}
std::string text(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.case_export." + std::string(key), args);
}

std::string when(base::Instant at) {
  return base::format_time("%d.%m.%Y %H:%M", base::local_zone().local_time(at.to_sys_seconds()));
}

}  // namespace

std::string dashed(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (title.compare(i, 2, ": ") == 0) {
      out += " - ";
      ++i;
    } else {
      out += title[i];
    }
  }
  return out;
}

namespace {

// A new folder in `parent`: the first of `base`, "base 2", … that mkdir makes, so two exports at
// one moment never share one; a name near the longest loses the end of its base, never its number.
base::Result<std::string> make_case_folder(const base::Folder& parent, const std::string& base) {
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string() : " " + std::to_string(n);
    const std::string name = std::string(base::utf8::cut(base, base::longest_name - suffix.size())) + suffix;
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) return base::fail(parent.path(name).string() + ": " + std::strerror(errno));
  }
}

// Takes away what an export made in its own new folder, never following a link out of it; what
// cannot be taken away is left.
void remove_made(const base::Folder& parent, const std::string& name, int depth = 0) {
  const auto folder = parent.folder(name);
  const auto names = folder && depth < 4 ? folder->entries() : base::Result<std::vector<std::string>>();
  for (const auto& inside : names.value_or({})) {
    struct stat status {};
    if (::fstatat(folder->fd(), inside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      remove_made(*folder, inside, depth + 1);
    } else {
      ::unlinkat(folder->fd(), inside.c_str(), 0);
    }
  }
  ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
}

// The name a document's copy is listed under: the path's last component when that is a normal
// name, else the whole text.
std::string document_name(const std::string& path) {
  const auto last = fs::path(path).filename().string();
  if (last.empty() || last == "." || last == "..") return path;
  return last;
}

base::Error copy_failed(const orbrand_ipc::CaseEntry& entry, const std::string& why) {
  return base::fail("copying «" + entry.text + "» into the case package: " + why);
}

// Copies the attached file into the documents folder when it still is the file that was given
// (reached from the folder of bot folders without a link on the way, a regular file, and the very
// file attached when the case kept its identity): true when copied, false when it is not that
// file, cannot be read or is larger than the limit, so the package lists it as not copied and
// holds the rest. No more than the size it has when opened is copied, and none of it when that is
// more than the disk has room for: that, and a copy the disk cannot take, fail the export naming
// the document.
base::Result<bool> copy_document(const base::Folder& folders, const orbrand_ipc::CaseEntry& entry,
                                 const base::Folder& documents, const std::string& name) {
  auto opened = documents::open_given(folders, entry.text, entry.key);
  if (!opened) return false;
  const int in = opened->file.get();
  // Read as a plain file from here on.
  (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  struct stat status {};
  if (::fstat(in, &status) != 0) return false;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > document_limit) {
    log()->warn("case package: «{}» is larger than 1 GB, the most a package copies of a document; left out",
                entry.text);
    return false;
  }
  struct statvfs room {};
  if (::fstatvfs(documents.fd(), &room) == 0 && size > static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize)
    return copy_failed(entry, std::strerror(ENOSPC));

  // The kernel copies when it can; plain reads and writes where it cannot. A read that fails
  // makes the document missing; a write that fails, the export. The copy has its name only once
  // it is whole, the first of "name", "2 name", ... that is free.
  bool readable = true;
  int written = 0;
  const auto copy = [&](int out) -> base::Result<void> {
    readable = true;
    written = 0;
    if (::lseek(in, 0, SEEK_SET) != 0) readable = false;
    std::uint64_t left = size;
    bool by_kernel = true;
    while (readable && left > 0 && by_kernel) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
      const auto moved = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
      if (moved > 0) {
        left -= static_cast<std::uint64_t>(moved);
      } else if (moved == 0) {
        break;  // shorter now than when it was opened: what there was is copied
      } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        by_kernel = false;
      } else if (errno != EINTR) {
        // The call does not say which side failed: the disk's own refusals are the copy's.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS) written = errno;
        else readable = false;
        break;
      }
    }
    char buffer[1 << 16];
    while (left > 0 && !by_kernel && readable && written == 0) {
      const auto got = ::read(in, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        readable = got == 0;
        break;
      }
      for (ssize_t done = 0; done < got && written == 0;) {
        const auto put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) written = errno;
        else done += put;
      }
      left -= static_cast<std::uint64_t>(got);
    }
    if (written != 0) return base::system_error(written);
    if (!readable) return base::fail("unreadable");
    (void)::fchmod(out, status.st_mode & 07777);
    return {};
  };
  base::NewFileOptions options;
  options.mode = (status.st_mode & 07777) | 0600;
  const auto made = base::write_new_file(
      documents, [&](unsigned n) { return base::fitted_name(n == 1 ? std::string() : std::to_string(n) + " ", name); },
      copy, options);
  if (made) return true;
  if (!readable) return false;
  return copy_failed(entry, made.error().message());
}

base::Result<void> write_whole(const base::Folder& folder, const std::string& name, std::string_view bytes) {
  if (auto made = base::write_new_file(folder, name, bytes); !made)
    return base::fail(folder.path(name).string() + ": " + made.error().message());
  return {};
}

// One file of the archive, read when the archive is closed. It is opened only then, beneath its
// folder, and closed as soon as it is read: a package of thousands of documents holds one of
// their descriptors at a time, not all of them until the end. What is opened must be the file that
// was listed (the same inode); one replaced since fails the archive.
struct FileInArchive {
  std::shared_ptr<const base::Folder> folder;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t listed_size = 0;
  time_t modified = 0;
  base::Fd fd;
  zip_error_t error{};

  FileInArchive() { zip_error_init(&error); }
  FileInArchive(const FileInArchive&) = delete;
  FileInArchive& operator=(const FileInArchive&) = delete;
  ~FileInArchive() { zip_error_fini(&error); }

  zip_int64_t failed(int zip_code, int system_code) {
    zip_error_set(&error, zip_code, system_code);
    return -1;
  }

  zip_int64_t open() {
    auto opened = folder->open(name, O_RDONLY | O_NONBLOCK);
    if (!opened) return failed(ZIP_ER_OPEN, errno);
    struct stat status {};
    if (::fstat(opened->get(), &status) != 0) return failed(ZIP_ER_OPEN, errno);
    if (status.st_dev != device || status.st_ino != inode) return failed(ZIP_ER_CHANGED, 0);
    fd = std::move(*opened);
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    for (;;) {
      const ssize_t got = ::read(fd.get(), data, static_cast<std::size_t>(length));
      if (got >= 0) return got;
      if (errno != EINTR) return failed(ZIP_ER_READ, errno);
    }
  }

  zip_int64_t stat(void* data, zip_uint64_t length) {
    auto* into = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
    if (into == nullptr) return -1;
    zip_stat_init(into);
    into->size = listed_size;
    into->mtime = modified;
    // While it is open, what it holds now.
    if (struct stat status {}; fd && ::fstat(fd.get(), &status) == 0) {
      into->size = static_cast<std::uint64_t>(status.st_size);
      into->mtime = status.st_mtime;
    }
    into->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }

  static zip_int64_t serve(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* file = static_cast<FileInArchive*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return file->open();
      case ZIP_SOURCE_READ:
        return file->read(data, length);
      case ZIP_SOURCE_CLOSE:
        file->fd = base::Fd();
        return 0;
      case ZIP_SOURCE_STAT:
        return file->stat(data, length);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&file->error, data, length);
      case ZIP_SOURCE_FREE:
        delete file;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return file->failed(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

// Adds the entries of the folder to the archive under `inside` ("Top/"), each read through the
// folder's descriptor; links, and anything that is neither a file nor a folder, are left out.
bool add_folder(zip_t* archive, std::shared_ptr<const base::Folder> folder, const std::string& inside, int depth) {
  auto names = folder->entries();
  if (!names) return false;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    struct stat status {};
    if (::fstatat(folder->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(status.st_mode)) {
      auto inner = folder->folder(name);
      if (!inner || depth >= 4 || zip_dir_add(archive, (inside + name + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0) return false;
      if (!add_folder(archive, std::make_shared<const base::Folder>(std::move(*inner)), inside + name + "/", depth + 1))
        return false;
    } else if (S_ISREG(status.st_mode)) {
      auto* file = new FileInArchive();
      file->folder = folder;
      file->name = name;
      file->device = status.st_dev;
      file->inode = status.st_ino;
      file->listed_size = static_cast<std::uint64_t>(status.st_size);
      file->modified = status.st_mtime;
      zip_source_t* source = zip_source_function(archive, &FileInArchive::serve, file);
      if (source == nullptr) {
        delete file;
        return false;
      }
      // From here the source owns the file, and frees it with itself.
      if (zip_file_add(archive, (inside + name).c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool zip_folder(const base::Folder& parent, const std::string& name) {
  auto folder = parent.folder(name);
  if (!folder) return false;
  const std::string archive_name = name + ".zip";
  int code = 0;
  // Written beside the folder through the parent's descriptor: the archive makes its file under a
  // temporary name there and renames it, never writing through a link at the name.
  zip_t* archive = zip_open(parent.through(archive_name).c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive == nullptr) return false;
  const bool ok = zip_dir_add(archive, (name + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0 &&
                  add_folder(archive, std::make_shared<const base::Folder>(std::move(*folder)), name + "/", 0);
  if (!ok || zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

namespace {

// The package as written: its folder's name in the folder for cases, held open.
struct Package {
  base::Folder cases;
  std::string name;
};

base::Result<Package> package(Shared& shared, std::string_view id, const RecordWriter& write_record,
                              std::string_view version) {
  auto read = detail(shared, id);
  if (!read) return std::move(read).error();
  const auto& detail = read.value();
  const auto& case_ = detail.case_;
  Names names;
  {
    auto bots = shared.store()->lock()->bots();
    if (!bots) return std::move(bots).error();
    for (auto& bot : *bots) names.emplace(std::move(bot.id), std::move(bot.name));
  }
  auto name_of = [&](const std::optional<std::string>& bot) {
    if (!bot) return text("you");
    const auto found = names.find(*bot);
    return found == names.end() ? *bot : found->second;
  };

  // The folder of bot folders is the user's to place; beneath it nothing is followed, since another
  // writer of it may put a link anywhere.
  const auto folders = orbrand_ipc::folders_dir();
  const auto cases_path = folders / text("folder");
  {
    std::error_code error;
    fs::create_directories(folders, error);
    if (error) return base::fail(cases_path.string() + ": " + error.message());
  }
  const auto root = TRY(base::Folder::open(folders).context(cases_path.string()));
  auto cases_folder = TRY(root.make(text("folder")).context(cases_path.string()));
  const auto name = TRY(make_case_folder(cases_folder, documents::plain(dashed(case_.title))));
  // From here a failure takes away what the export made.
  struct Undo {
    const base::Folder& cases;
    const std::string& name;
    bool done = false;
    ~Undo() {
      if (!done) remove_made(cases, name);
    }
  } undo{cases_folder, name};
  const auto folder = TRY(cases_folder.folder(name).context(cases_folder.path(name).string()));
  const auto documents_folder =
      TRY(folder.make(text("documents")).context(folder.path(text("documents")).string()));

  // The documents, copied in the order they were attached.
  struct Copied {
    std::string name;
    bool ok = false;
  };
  std::map<std::int64_t, std::string> entry_names;
  std::vector<Copied> copied;
  for (const auto& entry : detail.entries) {
    if (entry.kind != CaseEntryKind::Document) continue;
    const auto document = document_name(entry.text);
    entry_names[entry.id] = document;
    copied.push_back({document, TRY(copy_document(root, entry, documents_folder, document))});
  }

  std::vector<pdf::Line> lines;
  lines.emplace_back(pdf::line::Title{case_.title});
  lines.emplace_back(pdf::line::Text{text(
      "about", {{"status", text(case_.status == orbrand_ipc::CaseStatus::Open ? "open" : "closed")},
                {"opened", when(case_.created_at)},
                {"by", name_of(case_.opened_by)},
                {"changed", when(case_.updated_at)}})});
  std::string members;
  for (const auto& member : case_.members) {
    if (!members.empty()) members += ", ";
    members += name_of(member);
  }
  lines.emplace_back(pdf::line::Text{text("members", {{"members", members}})});

  std::map<std::string, const orbrand_ipc::CaseEntry*> facts;
  for (const auto& entry : detail.entries)
    if (entry.kind == CaseEntryKind::Fact) facts[entry.key.value_or("")] = &entry;
  if (!facts.empty()) {
    lines.emplace_back(pdf::line::Heading{text("facts")});
    for (const auto& [key, fact] : facts) {
      lines.emplace_back(pdf::line::Text{key + ": " + fact->text});
      lines.emplace_back(pdf::line::Indented{name_of(fact->bot) + ", " + when(fact->created_at)});
    }
  }
  if (!copied.empty()) {
    lines.emplace_back(pdf::line::Heading{text("documents_heading")});
    for (const auto& document : copied)
      lines.emplace_back(pdf::line::Text{text(document.ok ? "copied" : "missing", {{"name", document.name}})});
  }
  if (!detail.actions.empty()) {
    lines.emplace_back(pdf::line::Heading{text("proposals")});
    for (const auto& action : detail.actions) {
      lines.emplace_back(pdf::line::Text{action.proposal.title});
      const auto status = orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(),
                                               "daemon.proof.status." + std::string(orbrand_ipc::wire_name(action.status)));
      lines.emplace_back(pdf::line::Indented{
          text("proposal", {{"bot", name_of(action.bot)},
                            {"proposed", when(action.created_at)},
                            {"status", status},
                            {"decided", action.decided_at ? when(*action.decided_at) : std::string("–")}})});
    }
  }
  lines.emplace_back(pdf::line::Heading{text("timeline")});
  for (const auto& entry : detail.entries) {
    lines.emplace_back(pdf::line::Text{when(entry.created_at) + " · " + name_of(entry.bot)});
    std::string content;
    switch (entry.kind) {
      case CaseEntryKind::Fact: content = entry.key.value_or("") + ": " + entry.text; break;
      case CaseEntryKind::Document: content = text("attached", {{"name", entry_names[entry.id]}}); break;
      case CaseEntryKind::Note:
      case CaseEntryKind::Status: content = entry.text; break;
    }
    lines.emplace_back(pdf::line::Indented{std::move(content)});
  }

  // The audit record of what was decided, read again now.
  auto actions = shared.store()->lock()->case_actions(case_.id);
  if (!actions) return std::move(actions).error();
  std::vector<orbrand_ipc::Action> decided;
  for (auto& action : *actions)
    if (action.status != orbrand_ipc::ActionStatus::Pending && action.status != orbrand_ipc::ActionStatus::Simulated)
      decided.push_back(std::move(action));
  lines.emplace_back(pdf::line::Heading{text("record")});
  if (decided.empty()) {
    lines.emplace_back(pdf::line::Text{text("no_record")});
  } else {
    const auto record = TRY(write_record(case_, decided, folder));
    lines.emplace_back(pdf::line::Text{text("record_beside", {{"file", record.filename().string()}})});
  }

  const auto footer = text("footer", {{"made", when(base::Instant::now())}, {"version", version}});
  auto rendered = pdf::render(case_.title, footer, lines);
  if (!rendered) return base::fail("making the PDF: " + rendered.error().message());
  TRY(write_whole(folder, text("pdf"), *rendered));
  undo.done = true;
  return Package{std::move(cases_folder), name};
}

}  // namespace

base::Result<fs::path> write_package(Shared& shared, std::string_view id, const RecordWriter& write_record,
                                     std::string_view version) {
  const auto made = TRY(package(shared, id, write_record, version));
  return made.cases.path(made.name);
}

base::Result<fs::path> export_case(Shared& shared, std::string_view id, const RecordWriter& write_record,
                                   std::string_view version) {
  const auto made = TRY(package(shared, id, write_record, version));
  const auto folder = made.cases.path(made.name);
  if (!zip_folder(made.cases, made.name)) log()->warn("case package: could not zip {}", folder.string());

  {
    auto added = shared.store()->lock()->add_case_entry(id, std::nullopt, CaseEntryKind::Status, std::nullopt,
                                                        text("entry", {{"folder", folder.string()}}), false);
    if (!added) return std::move(added).error();
  }
  case_changed(shared, id);
  return folder;
}

}  // namespace orbrand_engine::cases
