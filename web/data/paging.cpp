/*
 * Plans ranged reads: next offers a window starting at the rows received so far, and received
 * advances that count and ends the walk once a window comes back short.
 */
#include "data/paging.h"

#include <algorithm>

namespace corvanta::data {

std::string Window::rangeHeader() const {
    return std::to_string(offset) + "-" + std::to_string(offset + count - 1);
}

Pager::Pager(std::size_t limit, std::size_t window)
    : limit_(limit), window_(std::max<std::size_t>(1, window)) {}

std::optional<Window> Pager::next() const {
    if (done_ || total_ >= limit_) return std::nullopt;
    // Limit 2500 gives windows 0-999, 1000-1999, then 2000-2499.
    return Window{total_, std::min(window_, limit_ - total_)};
}

void Pager::received(std::size_t rows) {
    auto asked = next();
    total_ += rows;
    if (!asked || rows < asked->count) done_ = true;
}

std::string walkAfterParam(std::string_view lastId) {
    return "gt." + std::string(lastId);
}

}  // namespace corvanta::data
