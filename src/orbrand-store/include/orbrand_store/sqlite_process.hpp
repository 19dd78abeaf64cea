#pragma once
// How SQLite runs in the whole process, settled before the process opens its first store.

namespace orbrand_store {

// SQLite counts every allocation it makes for its memory statistics, under one mutex for the
// whole process, and the system's SQLite is built without lookaside memory, so compiling one
// statement makes hundreds of such allocations. Nothing reads the statistics: a program calls
// this first, before it has other threads or opens a store, to leave them off. Once SQLite has
// started in the process a call changes nothing.
void leave_sqlite_memory_statistics_off();

}  // namespace orbrand_store
