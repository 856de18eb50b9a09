// The credential store of a Linux desktop: the freedesktop Secret Service
// (GNOME Keyring, KWallet) through libsecret. Entries use the schema
// "nolvane" with the one attribute `entry`; binary secrets are kept with the
// content type application/octet-stream, texts as text/plain.
//
// The connection to the service is made at the first operation; when that
// fails, its text is the Unavailable error of every later operation of the
// process. An entry found in a locked collection is never "none": when a
// display is present (DISPLAY or WAYLAND_DISPLAY), the service is asked to
// unlock it, which opens the desktop's own unlock prompt, and the entry is
// read again; without a display, or when the prompt is refused, the read is a
// Locked error ("the collection is locked"); get_without_prompt never asks.
// Searching itself never unlocks. Secrets read are copied into wiping buffers
// and libsecret's copy is freed at once. Safe from any thread.
//
// No operation waits for ever: one whose service goes away meanwhile (its bus
// name loses its owner) is a Gone error ("the desktop's keyring went away"),
// and the next operation connects again; end_waits ends every wait and
// refuses later operations ("nolvane is quitting").
#pragma once

#include "platform/secret_store.h"

namespace nolvane::platform {

// The process's Secret Service store.
SecretStore& secret_service();

// For a process that takes SIGTERM through GLib (the desktop's shell): a
// SIGTERM also ends every wait on the service, as end_waits does, so that a
// call on the window's thread never holds the quit for the service's answer.
// GLib hands the signal to every source watching it.
void end_keyring_waits_on_sigterm();

}  // namespace nolvane::platform
