// orbrandd: the daemon and, given a command word, its command-line client.

#include "orbrandd/entry.hpp"

int main(int argc, char** argv) {
  orbrandd::start_without_thread_caches(argc, argv);
  return orbrandd::entry(argc, argv);
}
