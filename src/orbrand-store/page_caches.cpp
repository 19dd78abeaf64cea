#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <vector>

#include "orbrand_store/sqlite_process.hpp"
#include "sqlite.hpp"

namespace orbrand_store {
namespace {

thread_local bool client_reading = false;
thread_local bool unread_go = false;

// SQLite's own page caches, which keep and find the pages; ours only note which pages are whose.
sqlite3_pcache_methods2 own{};

// One cache: SQLite's, and by page number which of its pages were handed out (some may have gone
// since, unseen) and which of those a client's read fetched since the page came in.
struct Cache {
  sqlite3_pcache* pages = nullptr;
  bool purgeable = false;
  std::vector<bool> handed_out;
  std::vector<bool> read;
};

bool has(const std::vector<bool>& bits, unsigned page) { return page < bits.size() && bits[page]; }

void set(std::vector<bool>& bits, unsigned page, bool on) {
  if (page >= bits.size()) {
    if (!on) return;
    bits.resize(std::max<std::size_t>(std::size_t{page} + 1, bits.size() * 2));
  }
  bits[page] = on;
}

Cache& of(sqlite3_pcache* cache) { return *reinterpret_cast<Cache*>(cache); }

int init(void*) { return own.xInit(own.pArg); }

void shutdown(void*) {
  if (own.xShutdown != nullptr) own.xShutdown(own.pArg);
}

sqlite3_pcache* create(int page_size, int extra_size, int purgeable) {
  sqlite3_pcache* pages = own.xCreate(page_size, extra_size, purgeable);
  if (pages == nullptr) return nullptr;
  auto* cache = new (std::nothrow) Cache{pages, purgeable != 0, {}, {}};
  if (cache == nullptr) own.xDestroy(pages);
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cachesize(sqlite3_pcache* p, int pages) {
  Cache& cache = of(p);
  // Only unpinned pages are in SQLite's hands to give back; the caller made sure none is pinned.
  if (unread_go && cache.purgeable)
    for (unsigned page = 0; page < cache.handed_out.size(); ++page) {
      if (!cache.handed_out[page] || has(cache.read, page)) continue;
      cache.handed_out[page] = false;
      if (sqlite3_pcache_page* held = own.xFetch(cache.pages, page, 0)) own.xUnpin(cache.pages, held, 1);
    }
  own.xCachesize(cache.pages, pages);
}

int pagecount(sqlite3_pcache* p) { return own.xPagecount(of(p).pages); }

sqlite3_pcache_page* fetch(sqlite3_pcache* p, unsigned page, int create_flag) {
  Cache& cache = of(p);
  sqlite3_pcache_page* got = own.xFetch(cache.pages, page, create_flag);
  if (got == nullptr) return nullptr;
  set(cache.handed_out, page, true);
  // A page new to the cache comes with the head of its extra space zeroed for SQLite to fill in.
  if (client_reading)
    set(cache.read, page, true);
  else if (*static_cast<void**>(got->pExtra) == nullptr)
    set(cache.read, page, false);
  return got;
}

void unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { own.xUnpin(of(p).pages, page, discard); }

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  Cache& cache = of(p);
  own.xRekey(cache.pages, page, from, to);
  const bool read = has(cache.read, from);
  set(cache.handed_out, from, false);
  set(cache.read, from, false);
  set(cache.handed_out, to, true);
  set(cache.read, to, read);
}

void truncate(sqlite3_pcache* p, unsigned limit) {
  Cache& cache = of(p);
  own.xTruncate(cache.pages, limit);
  if (limit < cache.handed_out.size()) cache.handed_out.resize(limit);
  if (limit < cache.read.size()) cache.read.resize(limit);
}

void destroy(sqlite3_pcache* p) {
  Cache* cache = &of(p);
  own.xDestroy(cache->pages);
  delete cache;
}

void shrink(sqlite3_pcache* p) { own.xShrink(of(p).pages); }

}  // namespace

void keep_pages_clients_read() {
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &own) != SQLITE_OK || own.xFetch == nullptr) return;
  static const sqlite3_pcache_methods2 methods{1,     nullptr, init,     shutdown, create,  cachesize, pagecount,
                                               fetch, unpin,   rekey,    truncate, destroy, shrink};
  sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods);
}

ClientRead::ClientRead() : was_(client_reading) { client_reading = true; }
ClientRead::~ClientRead() { client_reading = was_; }

void sql::shrink_cache(sqlite3* db, std::string_view pragma) {
  // A statement under way holds pages the cache must not let go of under it.
  bool held = sqlite3_get_autocommit(db) == 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr && !held; s = sqlite3_next_stmt(db, s))
    held = sqlite3_stmt_busy(s) != 0;
  unread_go = !held;
  (void)execute_batch(db, pragma);
  unread_go = false;
}

}  // namespace orbrand_store
