#pragma once
// Files sent ahead of the update that takes them up, as the raw bytes of a request body of
// their own: each kept under a token until an update names it.
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "app/workspace/update.hpp"

namespace tunnel {

enum class upload_area { data, patterns };

// One file per upload area; a newer one replaces it. An update that names a file's token
// takes the file out, and the Workspace remembers it under that same token, so the page
// keeps naming it by the one token whether that update succeeded or failed. Its own lock,
// held only to put or take a file, never with the workspace lock.
class staged_uploads {
public:
    // Keeps `file` for `area`, replacing the one kept before; gives its token.
    std::string put(upload_area area, std::shared_ptr<const std::string> file);

    // Puts the file that a token of `request` names in the token's place, as a raw content.
    // A token that names no kept file is left for the update to judge.
    void take_into(update_request& request);

private:
    struct kept {
        std::string token;
        std::shared_ptr<const std::string> file;
    };
    std::mutex lock_;
    std::array<kept, 2> kept_;
};

}  // namespace tunnel
