#include "tavik_core/model/item_content.hpp"

#include <utility>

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

base::Result<std::string> write_content(const ItemContent& content) {
  TRY(check_writable(content));
  return base::json::write(content);
}

base::Result<ItemContent> read_content(std::string_view text) { return base::json::read<ItemContent>(text); }

}  // namespace tavik_core::model
