// Opening a pack file: reading, the content's checks in their fixed order, then the signature.
// The readers and writers of the pack records are instantiated here only.

#include "orbrand_ipc/pack.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "base/hex.hpp"
#include "base/json_held.hpp"
#include "base/utf8.hpp"
#include "pack_seams.hpp"

namespace orbrand_ipc::pack {
namespace {

constexpr std::size_t max_id_bytes = 100;

}  // namespace

// Besides needing a dot, the id may hold only lower-case ASCII letters, digits, dots and hyphens,
// so it has no slash and stays a single path component.
bool id_is_allowed(std::string_view id) {
  if (id.empty() || id.size() > max_id_bytes) return false;
  if (id.find('.') == std::string_view::npos) return false;
  // The id names the pack's folder: "." and ".." would name the packs folder or the home folder.
  if (id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

namespace {

// Control characters are refused as well: a NUL would cut the path short in every system call,
// so the file written would not be the one checked here.
bool path_is_allowed(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  std::size_t parts = 0;
  // Each turn takes one component, and one without a slash after it is the last. "knowledge/a.md"
  // counts 2 parts and passes, "knowledge" counts 1 and fails, and "knowledge/" fails on its empty
  // second part. Refusing a leading dot keeps out ".." along with hidden names.
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part.front() == '.') return false;
    if (parts == 0 && part != "knowledge" && part != "templates") return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts >= 2;
}

// The first check that fails gives the error, so the order decides which message a pack with
// several problems gets. Paths are checked before the total size, which counts the texts only.
base::Result<void> check_content(const Pack& pack) {
  if (!id_is_allowed(pack.id)) return base::fail("the pack's id «" + pack.id + "» is not like no.publisher.pack");
  if (base::utf8::trim_white_space(pack.name).empty()) return base::fail("the pack has no name");
  if (pack.recipes.empty()) return base::fail("the pack has no bots");
  for (const auto& recipe : pack.recipes) TRY(recipe.check());
  std::uint64_t bytes = 0;
  for (const auto& [path, text] : pack.files) {
    if (!path_is_allowed(path)) return base::fail("the pack's file «" + path + "» is not under knowledge/ or templates/");
    bytes += text.size();
  }
  if (bytes > max_files_bytes) return base::fail("the pack's files are more than 4 MB");
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The trusted publisher's name when the signature holds; nothing for every other case, which is
// no error.
std::optional<std::string> verified_publisher(const PackFile& file) {
  seams::signature_step();
  if (!file.signature) return std::nullopt;
  // The key is compared as lower-case text, so an entry of trusted_publishers() can match only if
  // its key is written in lower case. A signature by a key outside that list gives no name,
  // however valid it is.
  const std::string key_text = ascii_lower(base::utf8::trim_white_space(file.signature->key));
  const auto publishers = trusted_publishers();
  const auto trusted = std::find_if(publishers.begin(), publishers.end(),
                                    [&](const Publisher& publisher) { return publisher.key == key_text; });
  if (trusted == publishers.end()) return std::nullopt;

  const auto key_bytes = base::hex::decode(key_text);
  // The memcpy calls below copy as many bytes as the fixed-size key and signature hold, so the
  // decoded lengths must be checked first.
  if (!key_bytes || key_bytes->size() != 32) return std::nullopt;
  const auto sig_bytes = base::base64::decode(base::utf8::trim_white_space(file.signature->sig));
  if (!sig_bytes || sig_bytes->size() != 64) return std::nullopt;
  base::ed25519::PublicKey key;
  std::memcpy(key.data(), key_bytes->data(), key.size());
  base::ed25519::Signature signature;
  std::memcpy(signature.data(), sig_bytes->data(), signature.size());
  if (!base::ed25519::is_point(key)) return std::nullopt;
  // The signature covers the payload text as the outer record holds it, not the parsed pack, so
  // even a change of spacing inside that text makes this fail.
  if (!base::ed25519::verify(key, file.payload, signature)) return std::nullopt;
  return trusted->name;
}

}  // namespace

// The file is JSON in two layers: the outer record carries the pack's content as text in payload,
// which is parsed on its own. A missing or failed signature does not stop the opening; it leaves
// verified empty, so a caller that cares must look there.
base::Result<Opened> open(std::string_view text) {
  auto file = base::json::read<PackFile>(text);
  if (!file.ok()) return std::move(file).error().context("not a Orbrand pack");
  // Checked before the payload is parsed, so a pack of another version is reported as that and not
  // as unreadable content.
  if (file->orbrand_pack != pack_format_version) {
    return base::fail("a pack of version " + std::to_string(file->orbrand_pack) + "; this Orbrand reads version " +
                      std::to_string(pack_format_version));
  }
  // Duplicates are kept so that `files` may repeat a path; every record refuses a repeated member.
  auto content = base::json::Held::parse(file->payload, {.keep_duplicates = true});
  if (!content.ok()) return std::move(content).error().context("the pack's content cannot be read");
  auto pack = content->read<Pack>(base::json::Held::root);
  if (!pack.ok()) return std::move(pack).error().context("the pack's content cannot be read");
  TRY(check_content(*pack));
  Opened opened{std::move(pack).value(), std::nullopt};
  opened.verified = verified_publisher(*file);
  return opened;
}

PackPreview Opened::preview(orbrand_i18n::Lang lang) const {
  PackPreview out{pack.id, pack.name, pack.version, pack.publisher, verified, pack.description, {}, {}, {}, pack.confidential};
  for (const auto& recipe : pack.recipes) {
    std::vector<std::string> asks;
    for (const auto& ask : recipe.asks(lang)) asks.push_back(recipe::describe_ask(lang, ask));
    out.bots.emplace_back(recipe.name, std::move(asks));
  }
  // The map yields the paths in sorted order. In a pack that passed check_content each path falls
  // into one of the two lists; the texts are left out.
  for (const auto& [path, text] : pack.files) {
    if (path.starts_with("knowledge/")) {
      out.knowledge.push_back(path);
    } else if (path.starts_with("templates/")) {
      out.templates.push_back(path);
    }
  }
  return out;
}

bool PackFilesForm::read(base::json::detail::Reader& r, std::uint32_t index, PackFiles& out) const {
  namespace detail = base::json::detail;
  const detail::Node& n = r.node(index);
  if (n.kind != detail::Kind::object) return r.invalid_type(index, "a map");
  PackFiles files;
  // An object's first member is the node right after it, and next leads to the following member.
  // The files gather in a local map, so out stays untouched when a value cannot be read as a
  // string.
  std::uint32_t child = index + 1;
  for (std::uint32_t k = 0; k < n.count; ++k) {
    const detail::Node& c = r.node(child);
    std::string text;
    if (!detail::read_node(r, child, text)) return false;
    // A repeated path replaces the text read before it, so the last one wins.
    files.insert_or_assign(std::string(r.doc.key(c)), std::move(text));
    child = c.next;
  }
  out = std::move(files);
  return true;
}

void PackFilesForm::write(std::string& out, const PackFiles& files) const {
  base::json::write_to(out, static_cast<const std::map<std::string, std::string>&>(files));
}

base::Result<PackInfo> read_pack_info(std::string_view text) { return base::json::read<PackInfo>(text); }

std::string write(const PackInfo& info) { return base::json::write(info); }

std::string write_pretty(const PackInfo& info) { return base::json::write_pretty(info); }

std::string write_pretty(const PackPreview& preview) { return base::json::write_pretty(preview); }

}  // namespace orbrand_ipc::pack
