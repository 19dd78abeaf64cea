// Case packages: the case's folder under the folder of bot folders with its PDF, copies of its
// documents and the audit record of what was decided, a zip archive beside it, and an entry in
// the case saying where it went.

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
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

std::string numbered(const std::string& name, int n) { return n == 1 ? name : name + " " + std::to_string(n); }

// Made with mkdir, so two exports at one moment never share a folder: the next number on EEXIST.
base::Result<fs::path> make_case_folder(const fs::path& parent, const std::string& base) {
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return base::fail(parent.string() + ": " + error.message());
  for (int n = 1;; ++n) {
    const auto candidate = parent / numbered(base, n);
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return base::fail(candidate.string() + ": " + std::strerror(errno));
  }
}

// The name a document's copy is listed under: the path's last component when that is a normal
// name, else the whole text.
std::string document_name(const std::string& path) {
  const auto last = fs::path(path).filename().string();
  if (last.empty() || last == "." || last == "..") return path;
  return last;
}

// Copies the attached file into the documents folder when it still is the file that was given: a
// regular file inside the folder of bot folders, named without a last link, and the very file
// attached when the case kept its identity. False for anything else.
bool copy_document(const fs::path& folders, const orbrand_ipc::CaseEntry& entry, const fs::path& documents,
                   const std::string& name) {
  auto opened = documents::open_given(folders, entry.text, entry.key);
  if (!opened) return false;
  const base::Fd given = std::move(opened).value();
  const int in = given.get();
  // Read as a plain file from here on.
  (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  struct stat status {};
  bool ok = ::fstat(in, &status) == 0;
  int out = -1;
  for (int n = 1; ok; ++n) {
    const auto target = documents / (n == 1 ? name : std::to_string(n) + " " + name);
    out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 07777);
    if (out >= 0) break;
    if (errno != EEXIST) ok = false;
  }
  // The kernel copies when it can; plain reads and writes where it cannot.
  bool by_kernel = ok;
  while (ok && by_kernel) {
    const auto moved = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) by_kernel = false;
    else ok = false;
  }
  char buffer[1 << 16];
  while (ok && !by_kernel) {
    const auto got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const auto put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      else done += put;
    }
  }
  if (out >= 0) {
    if (ok) (void)::fchmod(out, status.st_mode & 07777);
    if (::close(out) != 0) ok = false;
  }
  return ok;
}

}  // namespace

bool zip_folder(const fs::path& folder, const fs::path& archive_path) {
  int code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive == nullptr) return false;
  const auto top = folder.filename();
  bool ok = zip_dir_add(archive, (top.string() + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); ok && !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto inside = (top / fs::relative(it->path(), folder)).generic_string();
    if (it->is_directory()) {
      ok = zip_dir_add(archive, (inside + "/").c_str(), ZIP_FL_ENC_UTF_8) >= 0;
    } else if (it->is_regular_file()) {
      zip_source_t* source = zip_source_file(archive, it->path().c_str(), 0, -1);
      ok = source != nullptr && zip_file_add(archive, inside.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
      if (!ok && source != nullptr) zip_source_free(source);
    }
  }
  if (error) ok = false;
  if (!ok) {
    zip_discard(archive);
    return false;
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

base::Result<fs::path> write_package(Shared& shared, std::string_view id, const RecordWriter& write_record,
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

  const auto folders = orbrand_ipc::folders_dir();
  const auto folder = TRY(make_case_folder(folders / text("folder"), documents::plain(dashed(case_.title))));
  const auto documents_folder = folder / text("documents");
  {
    std::error_code error;
    fs::create_directories(documents_folder, error);
    if (error) return base::fail(documents_folder.string() + ": " + error.message());
  }

  // The documents, copied in the order they were attached.
  struct Copied {
    std::string name;
    bool ok = false;
  };
  std::map<std::int64_t, std::string> entry_names;
  std::vector<Copied> copied;
  for (const auto& entry : detail.entries) {
    if (entry.kind != CaseEntryKind::Document) continue;
    const auto name = document_name(entry.text);
    entry_names[entry.id] = name;
    copied.push_back({name, copy_document(folders, entry, documents_folder, name)});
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
  {
    const auto pdf_path = folder / text("pdf");
    std::ofstream out(pdf_path, std::ios::binary | std::ios::trunc);
    out.write(rendered->data(), static_cast<std::streamsize>(rendered->size()));
    out.close();
    if (!out) return base::fail(pdf_path.string() + ": could not be written");
  }
  return folder;
}

base::Result<fs::path> export_case(Shared& shared, std::string_view id, const RecordWriter& write_record,
                                   std::string_view version) {
  const auto folder = TRY(write_package(shared, id, write_record, version));
  fs::path archive = folder;
  archive += ".zip";
  if (!zip_folder(folder, archive)) log()->warn("case package: could not zip {}", folder.string());

  {
    auto added = shared.store()->lock()->add_case_entry(id, std::nullopt, CaseEntryKind::Status, std::nullopt,
                                                        text("entry", {{"folder", folder.string()}}), false);
    if (!added) return std::move(added).error();
  }
  case_changed(shared, id);
  return folder;
}

}  // namespace orbrand_engine::cases
