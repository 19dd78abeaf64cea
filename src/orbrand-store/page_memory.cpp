// SQLite's page caches in memory of their own, laid out in huge pages.
//
// Each page a connection caches is an allocation of its own, a little over 4 KiB, and the caches
// of the daemon's handles hold up to 32 MiB each. Left to the C library they are spread over the
// heaps of the threads that read, one small page of memory each. On a virtual machine a process's
// first return to user mode after an idle costs in proportion to its small pages mapped (tens of
// ns each, half a millisecond for the caches' 16,000), on every thread a request wakes. Kept here, the
// same pages lie in 2 MiB blocks that the system maps as huge pages where it gives them on request,
// one mapping entry for 455 cached pages.
//
// Only allocations of the size of a cached page come here; all others go to the C library as
// before. A block whose cached pages have all been freed stays mapped, ready for the next ones,
// until `give_back_free_sqlite_page_memory` hands it back to the system whole.

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "orbrand_store/sqlite_process.hpp"

namespace orbrand_store {
namespace {

constexpr std::size_t block = std::size_t{2} << 20;
// Room reserved for blocks, never committed before it is written: four times the two handles'
// caches. Past it pages come from the C library as they did before.
constexpr std::size_t blocks = 128;
// A cached page of a 4 KiB page file is its page and SQLite's headers for it: 4,360 bytes with
// SQLite 3.40. Each slot has room for headers of up to 512 bytes; the page buffers SQLite takes of
// exactly 4 KiB, and those of its log's frames a few bytes larger, stay with the C library.
constexpr std::size_t smallest_page = 4096 + 192;
constexpr std::size_t slot_bytes = 4096 + 512;
constexpr std::size_t per_block = block / slot_bytes;

struct FreeSlot {
  FreeSlot* next;
};

class PagePool {
 public:
  // A slot for `bytes`, or null when the request is not a cached page's or the room is full.
  void* take(std::size_t bytes) {
    if (bytes < smallest_page || bytes > slot_bytes) return nullptr;
    std::lock_guard lock(mutex_);
    if (!reserve()) return nullptr;
    if (free_ != nullptr) {
      FreeSlot* slot = free_;
      free_ = slot->next;
      ++live_[block_of(slot)];
      return slot;
    }
    if (next_in_block_ == per_block) {
      const std::size_t fresh = first_unused_block();
      if (fresh == blocks) return nullptr;
      used_[fresh] = true;
      current_ = fresh;
      next_in_block_ = 0;
    }
    ++live_[current_];
    return base() + current_ * block + next_in_block_++ * slot_bytes;
  }

  // Asked of every pointer SQLite frees, without the lock: the room never moves once taken.
  bool holds(const void* memory) const {
    const auto* byte = static_cast<const char*>(memory);
    const char* base = base_.load(std::memory_order_acquire);
    return base != nullptr && byte >= base && byte < base + blocks * block;
  }

  void give(void* memory) {
    std::lock_guard lock(mutex_);
    auto* slot = static_cast<FreeSlot*>(memory);
    slot->next = free_;
    free_ = slot;
    --live_[block_of(memory)];
  }

  // Blocks with no page left in them go back to the system, and their slots off the free list.
  void give_back() {
    std::lock_guard lock(mutex_);
    std::vector<bool> empty(used_.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < used_.size(); ++i) {
      empty[i] = used_[i] && live_[i] == 0;
      any = any || empty[i];
    }
    if (!any) return;
    // The list runs through the free slots themselves: walked before their blocks are gone.
    FreeSlot** link = &free_;
    while (*link != nullptr) {
      if (empty[block_of(*link)])
        *link = (*link)->next;
      else
        link = &(*link)->next;
    }
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (!empty[i]) continue;
      ::madvise(base() + i * block, block, MADV_DONTNEED);
      used_[i] = false;
      if (i == current_) next_in_block_ = per_block;
    }
  }

  PageMemoryFigures figures() {
    std::lock_guard lock(mutex_);
    PageMemoryFigures out;
    for (std::size_t i = 0; i < used_.size(); ++i) {
      out.blocks_held += used_[i] ? 1 : 0;
      out.pages += live_[i];
    }
    out.block_bytes = block;
    return out;
  }

 private:
  std::size_t block_of(const void* memory) const {
    return static_cast<std::size_t>(static_cast<const char*>(memory) - base()) / block;
  }

  char* base() const { return base_.load(std::memory_order_relaxed); }

  std::size_t first_unused_block() const {
    for (std::size_t i = 0; i < used_.size(); ++i)
      if (!used_[i]) return i;
    return blocks;
  }

  // The room, placed on a block boundary, taken at the first cached page.
  bool reserve() {
    if (base_.load(std::memory_order_relaxed) != nullptr) return true;
    if (reserve_failed_) return false;
    const std::size_t length = blocks * block + block;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      reserve_failed_ = true;
      return false;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + block - 1) / block * block;
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + length;
    if (end > aligned + blocks * block) ::munmap(reinterpret_cast<void*>(aligned + blocks * block), end - aligned - blocks * block);
    // Where the system gives huge pages only on request; where it gives none this changes nothing.
    ::madvise(reinterpret_cast<void*>(aligned), blocks * block, MADV_HUGEPAGE);
    live_.assign(blocks, 0);
    used_.assign(blocks, false);
    base_.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
    return true;
  }

  std::mutex mutex_;
  std::atomic<char*> base_ = nullptr;
  bool reserve_failed_ = false;
  std::size_t current_ = 0;
  std::size_t next_in_block_ = per_block;
  FreeSlot* free_ = nullptr;
  std::vector<std::uint32_t> live_;
  std::vector<bool> used_;
};

// Lives as long as the process: SQLite may free a page from a thread still running at exit.
PagePool& pool() {
  static auto* made = new PagePool;
  return *made;
}

void* page_or_heap(int bytes) {
  if (bytes <= 0) return nullptr;
  if (void* slot = pool().take(static_cast<std::size_t>(bytes))) return slot;
  return std::malloc(static_cast<std::size_t>(bytes));
}

void give_memory(void* memory) {
  if (memory == nullptr) return;
  if (pool().holds(memory))
    pool().give(memory);
  else
    std::free(memory);
}

int memory_size(void* memory) {
  if (memory == nullptr) return 0;
  if (pool().holds(memory)) return static_cast<int>(slot_bytes);
  return static_cast<int>(::malloc_usable_size(memory));
}

void* resize_memory(void* memory, int bytes) {
  if (memory == nullptr) return page_or_heap(bytes);
  if (!pool().holds(memory)) return std::realloc(memory, static_cast<std::size_t>(bytes));
  if (static_cast<std::size_t>(bytes) <= slot_bytes) return memory;
  void* larger = std::malloc(static_cast<std::size_t>(bytes));
  if (larger == nullptr) return nullptr;
  std::memcpy(larger, memory, slot_bytes);
  pool().give(memory);
  return larger;
}

int round_up(int bytes) { return (bytes + 7) & ~7; }
int start_memory(void*) { return SQLITE_OK; }
void end_memory(void*) {}

}  // namespace

void keep_sqlite_pages_in_huge_pages() {
  static const sqlite3_mem_methods methods{page_or_heap, give_memory, resize_memory, memory_size,
                                           round_up,     start_memory, end_memory,   nullptr};
  sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

void give_back_free_sqlite_page_memory() { pool().give_back(); }

PageMemoryFigures sqlite_page_memory() { return pool().figures(); }

}  // namespace orbrand_store
