#pragma once
// Industry packs: the file a publisher makes (ready-made bots as recipes, knowledge and template
// files, change notes, optionally signed), the one reader that opens and checks it and tells
// whether a trusted publisher signed it, what an update changes, the preview before installing
// and the record in which the daemon describes an installed pack. All pure: no files, no state,
// no logging, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/pack_version.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/repeats.hpp"

namespace orbrand_ipc::pack {

// The format version of pack files this build reads.
inline constexpr std::uint32_t pack_format_version = 1;

// The most file text a pack may carry, paths not counted.
inline constexpr std::uint64_t max_files_bytes = 4 * 1024 * 1024;

// The signature of a pack file: an Ed25519 key as 64 hexadecimal digits and the signature over
// the payload's bytes in padded standard base64. `publisher` is read but never trusted or shown.
struct PackSignature {
  std::string publisher;
  std::string key;
  std::string sig;
  friend bool operator==(const PackSignature&, const PackSignature&) = default;
};

// The file itself: the content travels as JSON text inside `payload`, so the signed bytes are
// exactly the ones read.
struct PackFile {
  std::uint32_t orbrand_pack = pack_format_version;
  std::string payload;
  std::optional<PackSignature> signature;  // none: unsigned
  friend bool operator==(const PackFile&, const PackFile&) = default;
};

// A pack's files: path to whole text, in the order of the paths' bytes. The one map where a
// path given twice is allowed: the later text stays.
struct PackFiles : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};

// The reader and writer of PackFiles; the readers' usual map refuses a repeated name.
struct PackFilesForm {
  bool read(base::json::detail::Reader& r, std::uint32_t index, PackFiles& out) const;
  void write(std::string& out, const PackFiles& files) const;
};

// The content of a pack, as read from its payload.
struct Pack {
  std::string id;       // like "no.publisher.pack"; installed packs are found by it
  std::string version;  // compared with `newer`
  std::string name;
  std::string publisher;  // as the pack names itself, unchecked
  std::string description;
  std::string industry;
  std::vector<recipe::Recipe> recipes;  // one bot each
  std::vector<std::string> confidential;  // senders, domains and words
  PackFiles files;
  std::vector<std::string> changes;  // this version's change notes
  friend bool operator==(const Pack&, const Pack&) = default;
};

// A publisher whose signature makes a pack verified: the name shown, and the Ed25519 public key as
// 64 lower-case hexadecimal digits.
struct Publisher {
  std::string name;
  std::string key;
  friend bool operator==(const Publisher&, const Publisher&) = default;
};

// An opened pack as the user sees it before installing. `bots` pairs each recipe's bot name with
// the sentences of what it asks for beyond the defaults.
struct PackPreview {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;
  std::optional<std::string> verified;
  std::string description;
  std::vector<std::pair<std::string, std::vector<std::string>>> bots;
  std::vector<std::string> knowledge;  // paths under knowledge/, in path order
  std::vector<std::string> templates;  // paths under templates/, in path order
  std::vector<std::string> confidential;
  friend bool operator==(const PackPreview&, const PackPreview&) = default;
};

// A pack that read and passed every check.
struct Opened {
  Pack pack;
  std::optional<std::string> verified;  // the trusted publisher's name, when the signature holds

  // The asks are put into words in `lang`.
  PackPreview preview(orbrand_i18n::Lang lang) const;

  friend bool operator==(const Opened&, const Opened&) = default;
};

// One file whose text an update changes: at most 12 lines each that only one side has.
struct FileChange {
  std::string path;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

inline constexpr std::size_t max_changed_lines = 12;

// What installing a newer version of a pack changes.
struct PackChanges {
  std::string from;     // the version installed now
  std::string version;  // the update's
  std::vector<std::string> notes;
  std::vector<std::string> added;    // paths only the update has
  std::vector<std::string> removed;  // paths only the installed version has
  std::vector<FileChange> changed;
  std::vector<std::string> new_bots;  // names no bot of the installed version has
  friend bool operator==(const PackChanges&, const PackChanges&) = default;
};

// An installed pack as the app and the command line see it.
struct PackInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;
  std::optional<std::string> verified;  // written as null when the pack was not verified
  std::vector<std::string> bots;        // ids of the bots the pack made
  std::vector<std::string> bot_names;
  std::uint64_t files = 0;
  std::optional<PackChanges> update;  // left out when no update waits
  friend bool operator==(const PackInfo&, const PackInfo&) = default;
};

// Opens one pack file's text and checks it, stopping at the first fault. A signature is looked at
// only once everything else holds, and one that does not hold is no error: the pack opens
// unverified. Errors are plain messages for the user ("not a Orbrand pack: …", "the pack has no
// bots", a recipe's own message, …).
base::Result<Opened> open(std::string_view text);

// Whether `id` has the shape of a pack id (lower-case letters, digits, "-" and at least one ".",
// not "." or "..", at most 100 bytes): one safe folder name.
bool id_is_allowed(std::string_view id);

// The publishers whose signatures this build trusts, in the order they are tried; a new list on
// each call.
std::vector<Publisher> trusted_publishers();

// What installing `update` over `installed` changes. Never fails.
PackChanges changes(const Pack& installed, const Pack& update);

// A PackInfo from its JSON text (as the command line prints it): the readers' message and place
// on failure.
base::Result<PackInfo> read_pack_info(std::string_view text);

// Compact for the socket, indented for people.
std::string write(const PackInfo& info);
std::string write_pretty(const PackInfo& info);
std::string write_pretty(const PackPreview& preview);

}  // namespace orbrand_ipc::pack

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackFiles> = orbrand_ipc::pack::PackFilesForm{};

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackSignature> =
    base::json::record("PackSignature", base::json::field("publisher", &orbrand_ipc::pack::PackSignature::publisher),
                       base::json::field("key", &orbrand_ipc::pack::PackSignature::key),
                       base::json::field("sig", &orbrand_ipc::pack::PackSignature::sig))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackFile> =
    base::json::record("PackFile", base::json::field("orbrand_pack", &orbrand_ipc::pack::PackFile::orbrand_pack),
                       base::json::field("payload", &orbrand_ipc::pack::PackFile::payload),
                       base::json::field("signature", &orbrand_ipc::pack::PackFile::signature))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::Pack> = orbrand_ipc::refusing_repeats(
    base::json::record(
        "Pack", base::json::field("id", &orbrand_ipc::pack::Pack::id),
        base::json::field("version", &orbrand_ipc::pack::Pack::version),
        base::json::field("name", &orbrand_ipc::pack::Pack::name),
        base::json::field("publisher", &orbrand_ipc::pack::Pack::publisher, base::json::default_when_missing),
        base::json::field("description", &orbrand_ipc::pack::Pack::description, base::json::default_when_missing),
        base::json::field("industry", &orbrand_ipc::pack::Pack::industry, base::json::default_when_missing),
        base::json::field("recipes", &orbrand_ipc::pack::Pack::recipes),
        base::json::field("confidential", &orbrand_ipc::pack::Pack::confidential, base::json::default_when_missing),
        base::json::field("files", &orbrand_ipc::pack::Pack::files, base::json::default_when_missing),
        base::json::field("changes", &orbrand_ipc::pack::Pack::changes, base::json::default_when_missing))
        .without_array_form());

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackPreview> =
    base::json::record("PackPreview", base::json::field("id", &orbrand_ipc::pack::PackPreview::id),
                       base::json::field("name", &orbrand_ipc::pack::PackPreview::name),
                       base::json::field("version", &orbrand_ipc::pack::PackPreview::version),
                       base::json::field("publisher", &orbrand_ipc::pack::PackPreview::publisher),
                       base::json::field("verified", &orbrand_ipc::pack::PackPreview::verified),
                       base::json::field("description", &orbrand_ipc::pack::PackPreview::description),
                       base::json::field("bots", &orbrand_ipc::pack::PackPreview::bots),
                       base::json::field("knowledge", &orbrand_ipc::pack::PackPreview::knowledge),
                       base::json::field("templates", &orbrand_ipc::pack::PackPreview::templates),
                       base::json::field("confidential", &orbrand_ipc::pack::PackPreview::confidential));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::FileChange> = orbrand_ipc::refusing_repeats(
    base::json::record("FileChange", base::json::field("path", &orbrand_ipc::pack::FileChange::path),
                       base::json::field("removed", &orbrand_ipc::pack::FileChange::removed),
                       base::json::field("added", &orbrand_ipc::pack::FileChange::added))
        .without_array_form());

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackChanges> = orbrand_ipc::refusing_repeats(
    base::json::record(
        "PackChanges", base::json::field("from", &orbrand_ipc::pack::PackChanges::from),
        base::json::field("version", &orbrand_ipc::pack::PackChanges::version),
        base::json::field("notes", &orbrand_ipc::pack::PackChanges::notes, base::json::default_when_missing),
        base::json::field("added", &orbrand_ipc::pack::PackChanges::added, base::json::default_when_missing),
        base::json::field("removed", &orbrand_ipc::pack::PackChanges::removed, base::json::default_when_missing),
        base::json::field("changed", &orbrand_ipc::pack::PackChanges::changed, base::json::default_when_missing),
        base::json::field("new_bots", &orbrand_ipc::pack::PackChanges::new_bots, base::json::default_when_missing))
        .without_array_form());

template <>
inline constexpr auto base::json::describe<orbrand_ipc::pack::PackInfo> = orbrand_ipc::refusing_repeats(
    base::json::record("PackInfo", base::json::field("id", &orbrand_ipc::pack::PackInfo::id),
                       base::json::field("name", &orbrand_ipc::pack::PackInfo::name),
                       base::json::field("version", &orbrand_ipc::pack::PackInfo::version),
                       base::json::field("publisher", &orbrand_ipc::pack::PackInfo::publisher),
                       base::json::field("verified", &orbrand_ipc::pack::PackInfo::verified),
                       base::json::field("bots", &orbrand_ipc::pack::PackInfo::bots),
                       base::json::field("bot_names", &orbrand_ipc::pack::PackInfo::bot_names,
                                         base::json::default_when_missing),
                       base::json::field("files", &orbrand_ipc::pack::PackInfo::files),
                       base::json::field("update", &orbrand_ipc::pack::PackInfo::update, base::json::omit_when_absent))
        .without_array_form());

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::pack::PackInfo);
