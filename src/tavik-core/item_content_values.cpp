// Item contents made, copied, moved and destroyed: the code for all 24 kinds, compiled here once.

#include "tavik_core/model/item_content.hpp"

namespace tavik_core::model {

ItemContent::ItemContent() = default;
ItemContent::ItemContent(const ItemContent&) = default;
ItemContent::ItemContent(ItemContent&&) noexcept = default;
ItemContent& ItemContent::operator=(const ItemContent&) = default;
ItemContent& ItemContent::operator=(ItemContent&&) noexcept = default;
ItemContent::~ItemContent() = default;

}  // namespace tavik_core::model
