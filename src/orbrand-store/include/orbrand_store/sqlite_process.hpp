#pragma once
// How SQLite runs in the whole process, settled before the process opens its first store.

namespace orbrand_store {

// SQLite counts every allocation it makes for its memory statistics, under one mutex for the
// whole process, and the system's SQLite is built without lookaside memory, so compiling one
// statement makes hundreds of such allocations. Nothing reads the statistics: a program calls
// this first, before it has other threads or opens a store, to leave them off. Once SQLite has
// started in the process a call changes nothing.
void leave_sqlite_memory_statistics_off();

// The daemon's reads for its clients are what a user waits for. Its page caches note which pages
// such a read fetched, and when the daemon rests its store's handles keep those and let the others
// go first (an agents' burst, the tick's, the start's), however recently those were read. Called
// before the process opens its first store, as the above.
void keep_pages_clients_read();

// While one lives on a thread, the pages the thread's reads fetch are a client's.
class ClientRead {
 public:
  ClientRead();
  ~ClientRead();
  ClientRead(const ClientRead&) = delete;
  ClientRead& operator=(const ClientRead&) = delete;

 private:
  bool was_;
};

}  // namespace orbrand_store
