// The publishers whose signatures make a pack verified. The one built-in key is the maker's
// pack-signing public key, set when the build is configured (ORBRAND_PACK_PUBLISHER_KEY); its
// private half is kept by the maker, never in the source tree.

#include "orbrand_ipc/pack.hpp"
#include "pack_seams.hpp"

#ifndef ORBRAND_PACK_PUBLISHER_KEY
#error "ORBRAND_PACK_PUBLISHER_KEY must name the publisher's public key"
#endif

namespace orbrand_ipc::pack {

std::vector<Publisher> trusted_publishers() {
  std::vector<Publisher> publishers = {{"Korvanta AS", ORBRAND_PACK_PUBLISHER_KEY}};
  for (auto& extra : seams::extra_publishers()) publishers.push_back(std::move(extra));
  return publishers;
}

}  // namespace orbrand_ipc::pack
