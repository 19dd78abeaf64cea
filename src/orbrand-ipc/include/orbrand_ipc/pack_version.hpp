#pragma once
// The one comparison of version texts: packs against their updates, the daemon against an older
// daemon still running, the app against the release feed.

#include <string_view>

namespace orbrand_ipc::pack {

// Whether `a` is strictly newer than `b`. Both are read leniently and never refused: white space
// around them, leading lower-case "v"s and everything from a "+" on are ignored; the release is
// dot-separated numbers (anything else counts as 0, at least three parts), and a release without
// a "-" part is newer than the same release with one. Equal versions give false.
bool newer(std::string_view a, std::string_view b);

}  // namespace orbrand_ipc::pack
