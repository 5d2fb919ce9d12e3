// Collation keys for ordering texts the way the lists do: primary strength (case and accents
// do not count) with numbers compared as numbers, in the given locale's language ("" = root).
// The stock list's sort and the entity client's sort on sealed fields share it.
//
//   Collation byMaker("de");
//   std::string a = byMaker.key("Bärenreiter"), b = byMaker.key("Bausch");   // a < b
//
// Threads: one Collation per thread (it holds its own collator); collationKey() is safe on any.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvanta::data {

class Collation {
  public:
    explicit Collation(std::string_view locale = {});
    ~Collation();
    Collation(Collation&&) noexcept;
    // Byte string that compares as the text collates ("" for an empty text).
    std::string key(std::string_view text) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string collationKey(std::string_view text, std::string_view locale = {});

}  // namespace corvanta::data
