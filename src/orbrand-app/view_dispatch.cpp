// The daemon's messages applied to the main window's state. The pages that read replies and
// events bring the wire model in here; no other file of the view needs it.

#include "orbrand_app/view.hpp"

namespace orbrand::view {

void Orbrand::receive(client::Incoming incoming) {
  if (incoming.is_closed()) {
    link_ = Link::Lost;
    client_.reset();
    notify();
    return;
  }
  // The pages that use the daemon's replies and events take them from here as they come.
  ++messages_;
}

}  // namespace orbrand::view
