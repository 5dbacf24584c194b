// Files sent ahead of the update that takes them up, kept under a token per upload area.
#include "app/workspace/staged_uploads.hpp"

#include <utility>

namespace tunnel {

std::string staged_uploads::put(upload_area area, std::shared_ptr<const std::string> file) {
    std::string token = new_upload_token();
    kept replaced;  // freed after the lock is let go
    {
        std::lock_guard guard(lock_);
        replaced = std::exchange(kept_[static_cast<std::size_t>(area)], kept{token, std::move(file)});
    }
    return token;
}

void staged_uploads::take_into(update_request& request) {
    std::optional<upload_content>* contents[] = {&request.load_data, &request.load_patterns};
    std::optional<std::string>* tokens[] = {&request.load_data_token, &request.load_patterns_token};
    std::lock_guard guard(lock_);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
        if (!*tokens[k] || kept_[k].token.empty() || **tokens[k] != kept_[k].token) continue;
        kept taken = std::exchange(kept_[k], kept{});
        upload_content content(taken.file, *taken.file);
        content.raw = true;
        content.token = std::move(taken.token);
        *contents[k] = std::move(content);
        tokens[k]->reset();
    }
}

}  // namespace tunnel
