// The credential store of a Linux desktop: the freedesktop Secret Service
// (GNOME Keyring, KWallet) through libsecret. Entries use the schema
// "nolvane" with the one attribute `entry`; binary secrets are kept with the
// content type application/octet-stream, texts as text/plain.
//
// The connection to the service is made once per process, at the first
// operation; when it fails, its text is the Unavailable error of every later
// operation of the process. An entry found in a locked collection is never
// "none": when a display is present (DISPLAY or WAYLAND_DISPLAY), the service
// is asked to unlock it, which opens the desktop's own unlock prompt, and the
// entry is read again; without a display, or when the prompt is refused, the
// read is a Locked error ("the collection is locked"); get_without_prompt
// never asks. Searching itself never unlocks. Secrets read are copied into wiping buffers and libsecret's
// copy is freed at once. Safe from any thread.
#pragma once

#include "platform/secret_store.h"

namespace nolvane::platform {

// The process's Secret Service store.
SecretStore& secret_service();

}  // namespace nolvane::platform
