// A row that fails to read part-way leaves nothing behind: the values read before its unreadable
// column go with the failure. Counted by the heap blocks a failed read leaves, so a leak fails
// here in every build, not only under LeakSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include "testing/must.hpp"
#include "transcript_fixtures.hpp"

namespace {

// Every block this program takes through operator new carries a header saying whether a count
// was on when it was made, so a counted block freed later, on any thread, comes off the count.
std::atomic<std::int64_t> counted_blocks{0};
thread_local bool counting = false;

struct alignas(std::max_align_t) BlockHeader {
  bool counted;
};

void* take_block(std::size_t size) noexcept {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->counted = counting;
  if (counting) counted_blocks.fetch_add(1, std::memory_order_relaxed);
  return header + 1;
}

void give_block(void* block) noexcept {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->counted) counted_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(header);
}

void* take_block_or_throw(std::size_t size) {
  if (void* block = take_block(size)) return block;
  throw std::bad_alloc();
}

// The blocks this thread takes while one lives and that are still there when asked.
class HeapCount {
 public:
  HeapCount() : start_(counted_blocks.load()) { counting = true; }
  ~HeapCount() { counting = false; }
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  std::int64_t left() const { return counted_blocks.load() - start_; }

 private:
  std::int64_t start_;
};

}  // namespace

// Every form that does not take an alignment, so no block made here is freed by another
// allocator's delete.
void* operator new(std::size_t size) { return take_block_or_throw(size); }
void* operator new[](std::size_t size) { return take_block_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return take_block(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return take_block(size); }
void operator delete(void* block) noexcept { give_block(block); }
void operator delete[](void* block) noexcept { give_block(block); }
void operator delete(void* block, std::size_t) noexcept { give_block(block); }
void operator delete[](void* block, std::size_t) noexcept { give_block(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { give_block(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { give_block(block); }

namespace store_tests {
namespace {

using orbrand_store::Store;

TEST(StoreRowReaders, AnUnreadableColumnLeavesNothingOfTheRowBehind) {
  struct Case {
    const char* name;
    // Writes a row through the store and spoils a column that is read after a long text (an id);
    // gives what the read will need.
    std::function<std::string(Store&, const std::string& bot)> spoil;
    // The read that meets the spoilt row; true when it succeeded.
    std::function<bool(Store&, const std::string& bot, const std::string& made)> read;
  };
  const Case cases[] = {
      {"a bot with a running run",
       [](Store& store, const std::string& bot) {
         MUST(store.start_run(MUST(store.bot(bot)), "manual"));
         exec(store, "UPDATE runs SET started_at = 'soon'");
         return bot;
       },
       [](Store& store, const std::string&, const std::string& bot) { return store.bot(bot).ok(); }},
      {"a connection",
       [](Store& store, const std::string& bot) {
         MUST(store.set_connection(bot, "gmail", "a@firma.no"));
         exec(store, "UPDATE connections SET connected_at = 'now'");
         return bot;
       },
       [](Store& store, const std::string&, const std::string& bot) { return store.connections(bot).ok(); }},
      {"a search hit",
       [](Store& store, const std::string& bot) {
         MUST(store.append_item(bot, user("The invoice is paid")));
         exec(store, "UPDATE transcript_items SET created_at = 'soon'");
         return bot;
       },
       [](Store& store, const std::string&, const std::string&) { return store.search("invoice", 10).ok(); }},
      {"a memory",
       [](Store& store, const std::string& bot) {
         MUST(store.save_memory(bot, std::nullopt, "The office is in Bergen", "user", false));
         exec(store, "UPDATE memories SET updated_at = 'soon'");
         return bot;
       },
       [](Store& store, const std::string&, const std::string& bot) { return store.memories(bot).ok(); }},
      {"a skill",
       [](Store& store, const std::string& bot) {
         MUST(store.save_skill({.bot = bot, .name = "Invoices", .steps = "Pay them", .check = "Paid",
                                .boundary = "Under 100", .on_failure = "Ask"}));
         exec(store, "UPDATE skills SET updated_at = 'soon'");
         return bot;
       },
       [](Store& store, const std::string&, const std::string& bot) { return store.skills(bot).ok(); }},
      {"a run's times",
       [](Store& store, const std::string& bot) {
         const std::string run = MUST(store.start_run(MUST(store.bot(bot)), "manual"));
         exec(store, "UPDATE runs SET ended_at = 'soon'");
         return run;
       },
       [](Store& store, const std::string&, const std::string& run) { return store.run_info(run).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    Store store = MUST(Store::open(home.path() / "orbrand.db"));
    const std::string bot = make_bot(store);
    const std::string made = c.spoil(store, bot);
    // Once first, so that what a first call keeps for good is not counted.
    ASSERT_FALSE(c.read(store, bot, made)) << "the spoilt column must fail the read";
    std::int64_t left = 0;
    {
      const HeapCount count;
      const bool read = c.read(store, bot, made);
      left = count.left();
      EXPECT_FALSE(read);
    }
    EXPECT_EQ(left, 0) << "heap blocks of a failed read were never freed";
  }
}

}  // namespace
}  // namespace store_tests
