#pragma once
// How SQLite runs in the whole process, settled before the process opens its first store.

#include <cstddef>

namespace orbrand_store {

// SQLite counts every allocation it makes for its memory statistics, under one mutex for the
// whole process, and the system's SQLite is built without lookaside memory, so compiling one
// statement makes hundreds of such allocations. Nothing reads the statistics: a program calls
// this first, before it has other threads or opens a store, to leave them off. Once SQLite has
// started in the process a call changes nothing.
void leave_sqlite_memory_statistics_off();

// The pages SQLite caches for its connections, taken from memory of their own laid out in 2 MiB
// blocks that the system maps as huge pages where it gives them on request; everything else
// SQLite allocates still comes from the C library. Called, like the call above, before SQLite
// starts in the process; afterwards it changes nothing.
void keep_sqlite_pages_in_huge_pages();

// Hands the blocks no cached page is left in back to the system, whole. SQLite frees its pages
// when a connection closes or releases its memory; their blocks are kept for the next pages until
// this is called.
void give_back_free_sqlite_page_memory();

struct PageMemoryFigures {
  std::size_t pages = 0;        // cached pages held in the blocks now
  std::size_t blocks_held = 0;  // blocks mapped, with pages in them or kept for the next
  std::size_t block_bytes = 0;
};
PageMemoryFigures sqlite_page_memory();

}  // namespace orbrand_store
