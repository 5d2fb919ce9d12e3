// Reading in windows of 1000 rows until a window comes back short or the limit is reached.
//
//   Pager pager(limit);                      // limit 5000 for lists, 200 for listDeleted
//   while (auto w = pager.next()) {          // w->offset, w->count → Range:
//   offset-(offset+count-1)
//       auto rows = read(*w);
//       pager.received(rows.size());
//   }
//   walkAfterParam(lastId)                   // "gt.<id>" for whole-table walks ordered by id
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::data {

struct Window {
    std::size_t offset;
    std::size_t count;

    std::string rangeHeader() const;  // "0-999"
    bool operator==(const Window&) const = default;
};

class Pager {
  public:
    static constexpr std::size_t kWindow = 1000;

    explicit Pager(std::size_t limit, std::size_t window = kWindow);

    std::optional<Window> next() const;
    void received(std::size_t rows);
    std::size_t total() const { return total_; }

  private:
    std::size_t limit_;
    std::size_t window_;
    std::size_t total_ = 0;
    bool done_ = false;
};

// Filter value that continues a walk ordered by `id` ascending after the last id seen.
std::string walkAfterParam(std::string_view lastId);

}  // namespace corvanta::data
