/*
 * Clamps the start size into 1..max and counts failures; only a statement time-out halves the
 * size, never below one.
 */
#include "data/batch_size.h"

#include <algorithm>

#include "data/backend_errors.h"

namespace corvanta::data {

BatchSizer::BatchSizer(int maxSize, int start)
    : max_(std::max(1, maxSize)), size_(std::clamp(start, 1, max_)) {}

bool BatchSizer::failed(std::string_view code) {
    ++failures_;
    if (isStatementTimeout(code)) size_ = std::max(1, size_ / 2);
    return !gaveUp();
}

}  // namespace corvanta::data
