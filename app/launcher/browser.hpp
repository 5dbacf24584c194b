#pragma once
// Asks the desktop to open a web page in the user's default browser.

namespace tunnel {

// Starts `xdg-open url` without a shell and without waiting for it; the child is reaped
// in the background. Returns false when it could not be started. The child does not
// inherit ACCESS_PASSWORD.
bool open_browser(const char* url);

}  // namespace tunnel
