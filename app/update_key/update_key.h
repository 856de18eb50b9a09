// This build's update-signature key: the minisign public-key file as one
// base64 text, empty in development builds. Defined in a library of its own
// (the NOLVANE_UPDATE_KEY build setting) so that the test host can link the
// tests' key in its place.
#pragma once

#include <string_view>

namespace nolvane::app {

std::string_view built_in_update_key();

}  // namespace nolvane::app
