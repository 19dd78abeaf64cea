#include "tavik_core/model/item_content.hpp"

#include <utility>
#include <vector>

#include "base/json_repair.hpp"
#include "base/utf8.hpp"

namespace tavik_core::model {

base::Result<void> check_writable(const ItemContent& content) {
  // Only a user item carries file paths; every other text is repaired by the writer.
  if (const auto* user = std::get_if<User>(&content)) {
    for (const Attachment& attachment : user->attachments) {
      if (!base::utf8::is_valid(attachment.path)) return base::fail("path contains invalid UTF-8 characters");
    }
  }
  return {};
}

void repair_text(ItemContent& content) {
  std::vector<std::string> paths;
  auto* user = std::get_if<User>(&content);
  if (user) {
    for (Attachment& attachment : user->attachments) paths.push_back(std::move(attachment.path));
  }
  base::json::repair_text(content);
  if (user) {
    for (std::size_t i = 0; i < paths.size(); ++i) user->attachments[i].path = std::move(paths[i]);
  }
}

base::Result<std::string> write_content(const ItemContent& content) {
  TRY(check_writable(content));
  return base::json::write(content);
}

base::Result<ItemContent> read_content(std::string_view text) { return base::json::read<ItemContent>(text); }

}  // namespace tavik_core::model

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(tavik_core::model::ItemContent);
