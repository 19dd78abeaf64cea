// The main window's lists in process, with the real QML on the offscreen platform against the
// fake daemon: the sidebar's bots, the thread's rows changing one by one as items and deltas
// come, and the approval queue following the proposals.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QSignalSpy>
#include <QTest>

#include <fmt/format.h>

#include <memory>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// Every way a model can tell its views about changed rows.
struct ModelSpies {
  // Each spy connects as it is constructed and records nothing emitted earlier, so a test builds
  // this after the first load; otherwise the rows that filled the model would count as insertions.
  explicit ModelSpies(QAbstractItemModel* model)
      : changed(model, &QAbstractItemModel::dataChanged),
        inserted(model, &QAbstractItemModel::rowsInserted),
        removed(model, &QAbstractItemModel::rowsRemoved),
        moved(model, &QAbstractItemModel::rowsMoved),
        reset(model, &QAbstractItemModel::modelReset),
        layout(model, &QAbstractItemModel::layoutChanged) {}

  // Lets one set of spies serve several steps: emptied before a request goes out, the counts
  // afterwards belong to that request alone.
  void clear() {
    for (QSignalSpy* spy : {&changed, &inserted, &removed, &moved, &reset, &layout}) spy->clear();
  }
  // The rows of every dataChanged, first to last.
  std::vector<std::pair<int, int>> changed_rows() const {
    // dataChanged carries the top left and bottom right index as its first two arguments, so each
    // pair is a range with both ends included: a change to row 3 alone gives {3, 3}, one over rows
    // 3 to 5 gives {3, 5}.
    std::vector<std::pair<int, int>> rows;
    for (const auto& call : changed)
      rows.emplace_back(call.at(0).value<QModelIndex>().row(), call.at(1).value<QModelIndex>().row());
    return rows;
  }

  QSignalSpy changed;
  QSignalSpy inserted;
  QSignalSpy removed;
  QSignalSpy moved;
  QSignalSpy reset;
  QSignalSpy layout;
};

// The sequence number decides what the event does to the thread: 4 is already among the loaded
// items and rewrites its row, while 201 is new and adds one.
std::string item_line(std::int64_t seq, std::string_view text) {
  return app_testing::event_line(
      "item", fmt::format(R"("bot":"a","item":{})", app_testing::item_json(seq, "user", text)));
}

// The tests decide when the daemon speaks. The script's "after" entries tie event lines to a
// request's method, so sending that request sets off exactly those events; what the request itself
// would be for does not matter.
class ViewUiTest : public ui_testing::MainWindowTest {
 protected:
  // Sends a request on the view's connection, as the pages later will.
  void send(std::string_view line) {
    // The next line dereferences the sender, so the connection has to be up. A failed assertion
    // leaves only this helper, and the test body goes on to its next wait.
    ASSERT_TRUE(view()->view().is_connected());
    app_testing::send_line(*view()->view().state().sender, line);
  }
  QString row_text(int row) const {
    auto& model = view()->thread_list();
    return model.data(model.index(row), orbrand::ThreadModel::Text).toString();
  }
};

// Checks the signals as well as the contents: a model that reset itself for each event would show
// the right text in the end, yet fail on the spies.
TEST_F(ViewUiTest, AnItemThatChangesUpdatesOnlyItsRow) {
  std::vector<std::string> items;
  for (int seq = 1; seq <= 200; ++seq) items.push_back(app_testing::item_json(seq, "user", fmt::format("Item {}", seq)));
  // This is a fmt format string, so doubled braces are literal JSON braces and each single pair
  // takes the next argument: the bot, the item list, then the lines sent after search, stats and
  // status. Those lines are JSON held as strings inside JSON, which is why they pass through
  // quoted().
  const std::string script = fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":{}}}}}}},)"
      R"("after":{{"search":[{{"line":{}}}],)"
      R"("stats":[{{"line":{}}}],"status":[{{"line":{}}}]}}}})",
      app_testing::bot_json("a"), app_testing::list(items), app_testing::quoted(item_line(4, "Item 4, changed")),
      app_testing::quoted(app_testing::event_line("delta", R"("bot":"a","text":"Writing")")),
      app_testing::quoted(item_line(201, "Item 201")));
  start(script);
  auto& model = view()->thread_list();
  // The bot is chosen by itself and its 200 newest items fill the thread, with the last row.
  ASSERT_TRUE(wait_until([&] { return model.rowCount() == 201; }));
  EXPECT_EQ(view()->page(), "thread");
  auto* bot_row = wait_for_item(window(), "bot-a");
  ASSERT_NE(bot_row, nullptr);
  EXPECT_EQ(bot_row->property("label").toString(), "Bot a");
  auto* list = wait_for_item(window(), "thread-list");
  ASSERT_NE(list, nullptr);
  // Items are numbered from 1 and rows from 0, so item 4 lies in row 3.
  EXPECT_EQ(row_text(3), "Item 4");
  // Parks the list at a known offset, so that any jump caused by a later event shows up as a
  // different contentY.
  list->setProperty("contentY", 600.0);
  ASSERT_TRUE(wait_until([&] { return list->property("contentY").toDouble() == 600.0; }));
  steps_.shot(window(), "thread-loaded");

  ModelSpies spies(&model);
  send(R"({"id":0,"method":"search","params":{"query":"x"}})");
  ASSERT_TRUE(wait_until([&] { return row_text(3) == "Item 4, changed"; }));
  QTest::qWait(100);  // anything else the message might have set off
  // The whole list is compared, so a second dataChanged fails the test even if it names the same
  // row.
  EXPECT_EQ(spies.changed_rows(), (std::vector<std::pair<int, int>>{{3, 3}}));
  // Counts cannot be negative, so a sum of zero means that each of them is zero.
  EXPECT_EQ(spies.inserted.count() + spies.removed.count() + spies.moved.count(), 0);
  EXPECT_EQ(spies.reset.count() + spies.layout.count(), 0);
  EXPECT_EQ(model.rowCount(), 201);
  EXPECT_EQ(list->property("contentY").toDouble(), 600.0);  // the list stayed where it was
  steps_.shot(window(), "row-3-changed");

  // A delta changes the last row only; a new item comes in before it.
  spies.clear();
  send(R"({"id":0,"method":"stats","params":{"days":1}})");
  // With 200 items the streaming row has index 200. A plain QModelIndex must not be kept across an
  // insertion, so this one serves only until the next item arrives, and the check after that asks
  // for a new index.
  const QModelIndex last = model.index(200);
  ASSERT_TRUE(wait_until([&] { return model.data(last, orbrand::ThreadModel::Streamed).toString() == "Writing"; }));
  QTest::qWait(100);
  EXPECT_EQ(spies.changed_rows(), (std::vector<std::pair<int, int>>{{200, 200}}));
  EXPECT_EQ(spies.inserted.count() + spies.removed.count() + spies.moved.count(), 0);
  EXPECT_EQ(spies.reset.count() + spies.layout.count(), 0);

  spies.clear();
  send(R"({"id":0,"method":"status"})");
  ASSERT_TRUE(wait_until([&] { return model.rowCount() == 202; }));
  QTest::qWait(100);
  ASSERT_EQ(spies.inserted.count(), 1);
  // rowsInserted carries the parent, the first row and the last row, hence arguments 1 and 2. Item
  // 201 takes row 200 and pushes the streaming row down to 201.
  EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 200);
  EXPECT_EQ(spies.inserted.at(0).at(2).toInt(), 200);
  // The streaming row moves down by the insertion alone; no dataChanged is reported for it, and
  // its text is still there at its new index.
  EXPECT_EQ(spies.changed.count() + spies.removed.count() + spies.moved.count(), 0);
  EXPECT_EQ(spies.reset.count() + spies.layout.count(), 0);
  EXPECT_EQ(row_text(200), "Item 201");
  EXPECT_EQ(model.data(model.index(201), orbrand::ThreadModel::Streamed).toString(), "Writing");
  EXPECT_EQ(list->property("contentY").toDouble(), 600.0);
  steps_.shot(window(), "item-appended");
}

// Follows the queue through 1, 2 and 1 waiting proposals, checking each time that the model
// changes by a single row and that the pending count agrees with it.
TEST_F(ViewUiTest, TheQueueAndTheMenuBarCountFollowTheProposals) {
  const auto action = [](std::string_view id, std::string_view status, std::string_view created) {
    return app_testing::quoted(
        app_testing::event_line("action", fmt::format(R"("action":{})", app_testing::action_json(id, status, created))));
  };
  // The first argument is a plain object inside the reply's array, while the other two are whole
  // event lines, quoted by the lambda. The last one repeats p2 with the status done, which is what
  // takes it out of the queue.
  const std::string script = fmt::format(
      R"({{"replies":{{"actions":{{"result":{{"type":"actions","data":[{}]}}}}}},)"
      R"("after":{{"vendra_status":[{{"line":{}}}],"status":[{{"line":{}}}]}}}})",
      app_testing::action_json("p2", "pending", "2025-03-01T11:00:00Z"),
      action("p1", "pending", "2025-03-01T10:00:00Z"), action("p2", "done", "2025-03-01T11:00:00Z"));
  start(script);
  auto& model = view()->proposal_list();
  ASSERT_TRUE(wait_until([&] { return model.rowCount() == 1; }));
  EXPECT_EQ(view()->pending_count(), 1);
  // The rows are looked up as QML items by name, so the queue page has to be showing before they
  // can be found.
  view()->showQueue();
  ASSERT_NE(wait_for_item(window(), "proposal-p2"), nullptr);
  steps_.shot(window(), "one-waiting");

  ModelSpies spies(&model);
  send(R"({"id":0,"method":"vendra_status"})");
  ASSERT_TRUE(wait_until([&] { return model.rowCount() == 2; }));
  ASSERT_EQ(spies.inserted.count(), 1);
  EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 0);  // older, so first
  EXPECT_EQ(spies.reset.count(), 0);
  EXPECT_EQ(view()->pending_count(), 2);
  ASSERT_NE(wait_for_item(window(), "proposal-p1"), nullptr);
  steps_.shot(window(), "two-waiting");

  spies.clear();
  send(R"({"id":0,"method":"status"})");
  ASSERT_TRUE(wait_until([&] { return model.rowCount() == 1; }));
  ASSERT_EQ(spies.removed.count(), 1);
  // p1 took row 0 when it arrived, which moved p2 to row 1, so the removal must name row 1.
  EXPECT_EQ(spies.removed.at(0).at(1).toInt(), 1);
  EXPECT_EQ(spies.reset.count(), 0);
  EXPECT_EQ(view()->pending_count(), 1);
  // The row count alone would also fit if the wrong proposal had been removed; the id shows that
  // p1 is the one left.
  EXPECT_EQ(model.data(model.index(0), orbrand::ProposalListModel::Id).toString(), "p1");
  steps_.shot(window(), "one-decided");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
