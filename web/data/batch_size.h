// Batch sizing for bulk writes and walks: start at 50 rows, stay between 1 and the caller's
// maximum (200 unless said), halve on a statement time-out (57014), give up after 4 failures
// in a row. A success resets the failure count; the size never grows back by itself.
//
//   BatchSizer sizer(maxSize);
//   while (rowsLeft && !sizer.gaveUp()) {
//       auto r = send(next sizer.size() rows);
//       if (r.ok()) sizer.succeeded(); else sizer.failed(r.error().code);
//   }
#pragma once

#include <string_view>

namespace corvanta::data {

class BatchSizer {
  public:
    static constexpr int kStart = 50;
    static constexpr int kDefaultMax = 200;
    static constexpr int kFailuresInARow = 4;

    explicit BatchSizer(int maxSize = kDefaultMax, int start = kStart);

    int size() const { return size_; }
    int failuresInARow() const { return failures_; }
    bool gaveUp() const { return failures_ >= kFailuresInARow; }

    void succeeded() { failures_ = 0; }
    // Records a failed batch with its backend code; returns true when the caller should try
    // again (with size()), false when it has to give up.
    bool failed(std::string_view code);

  private:
    int max_;
    int size_;
    int failures_ = 0;
};

}  // namespace corvanta::data
