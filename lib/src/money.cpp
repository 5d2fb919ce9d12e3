#include "corvanta/money.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace corvanta {

std::optional<std::int64_t> toCents(double amount) {
    if (!std::isfinite(amount) || std::fabs(amount) >= 1e15) return std::nullopt;
    // A decimal amount such as 1.005 is stored as 1.00499999…; the nudge (far below a cent,
    // far above the error of a double of this size) rounds it as it was written.
    double scaled = amount * 100.0;
    return static_cast<std::int64_t>(std::llround(scaled + (scaled >= 0 ? 1e-6 : -1e-6)));
}

std::optional<std::int64_t> toCents(const Json& amount) {
    if (amount.is_number()) return toCents(amount.get<double>());
    if (!amount.is_string()) return std::nullopt;
    const auto& s = amount.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return toCents(v);
}

std::string centsInputText(std::int64_t cents) {
    std::uint64_t magnitude = cents < 0 ? 0 - static_cast<std::uint64_t>(cents)
                                        : static_cast<std::uint64_t>(cents);
    std::string out = (cents < 0 ? "-" : "") + std::to_string(magnitude / 100);
    if (auto rest = magnitude % 100; rest != 0)
        out += (rest < 10 ? ".0" : ".") + std::to_string(rest);
    return out;
}

}  // namespace corvanta
