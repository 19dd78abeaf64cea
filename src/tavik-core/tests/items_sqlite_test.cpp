// SQLite as the peer: the store keeps item contents as text and finds them with SQLite's own
// JSON functions and a prefix test, so our written text must satisfy SQLite, not just our reader.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "items_corpus.hpp"
#include "tavik_core/model/item_content.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_core::model;

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The member `text` of the kinds that have one, as the store's search reads it.
std::optional<std::string> text_of(const ItemContent& content) {
  return std::visit(
      [](const auto& item) -> std::optional<std::string> {
        if constexpr (requires { item.text; }) {
          return item.text;
        } else {
          return std::nullopt;
        }
      },
      static_cast<const ItemContentVariant&>(content));
}

TEST(ItemsInSqlite, TheStoresQueriesFindEveryItem) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");

  std::vector<ItemContent> items;
  for (const auto& line : corpus::lines()) {
    auto content = read_content(line);
    ASSERT_TRUE(content.ok()) << line;
    items.push_back(*content);
  }
  // Texts that arrive as invalid UTF-8 are written repaired, so SQLite still reads them.
  items.push_back(ToolResult{.tool_use_id = "t", .content = "bad \xff\xc3 bytes", .is_error = true});
  items.push_back(Assistant{.text = "half an emoji \xf0\x9f\x8e and a quote ' here"});

  std::string script = "CREATE TABLE transcript_items(seq INTEGER PRIMARY KEY, content TEXT NOT NULL);\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = write_content(items[i]);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    script += "INSERT INTO transcript_items VALUES(" + std::to_string(i + 1) + "," + sql_text(*text) + ");\n";
  }
  script +=
      ".mode json\n"
      "SELECT seq, json_valid(content) AS valid, json_extract(content,'$.kind') AS kind,"
      " json_extract(content,'$.text') AS text,"
      " substr(content,1,19)='{\"kind\":\"assistant\"' AS assistant"
      " FROM transcript_items ORDER BY seq;\n"
      "SELECT count(*) AS found FROM transcript_items"
      " WHERE json_valid(content) AND substr(content,1,19)='{\"kind\":\"assistant\"';\n";

  const auto run = testing_support::run({"/usr/bin/sqlite3", "-bail", ":memory:"}, script);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Two JSON arrays, one per query.
  const auto split = run.out.find("]\n[");
  ASSERT_NE(split, std::string::npos) << run.out;
  const auto rows = nlohmann::json::parse(run.out.substr(0, split + 1));
  const auto found = nlohmann::json::parse(run.out.substr(split + 2));

  ASSERT_EQ(rows.size(), items.size());
  int assistants = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.dump());
    const bool is_assistant = std::holds_alternative<Assistant>(items[i]);
    assistants += is_assistant ? 1 : 0;
    EXPECT_EQ(row["valid"], 1);
    EXPECT_EQ(row["kind"], std::string(base::json::describe<ItemContent>.tag_of(items[i])));
    EXPECT_EQ(row["assistant"], is_assistant ? 1 : 0);
    if (const auto text = text_of(items[i])) {
      ASSERT_TRUE(row["text"].is_string());
      // SQLite hands back the stored text; ours went in repaired where it was not UTF-8.
      auto stored = read_content(*write_content(items[i]));
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(row["text"].get<std::string>(), *text_of(*stored));
    } else {
      EXPECT_TRUE(row["text"].is_null());
    }
  }
  EXPECT_GE(assistants, 3);
  EXPECT_EQ(found.at(0)["found"], assistants);
}

}  // namespace
