// The assistant that needs no language model (CORVANTA_ASSIST_PROVIDER=rules): it reads a
// stock question in plain English word by word — kinds, statuses, years, prices, a maker or
// city of the workspace's own lists, favourites — and answers the same reply fields a model
// would. Words it cannot place come back as `unsupported`.
#pragma once

#include <nlohmann/json.hpp>

namespace corvanta::backend {

// `request`: {query, makers?, cities?}. Answers {status?, instrumentType?, maker?, text?,
// yearMin?, yearMax?, priceMin?, priceMax?, favoritesOnly?, summary, unsupported?}.
nlohmann::json understandStockQuestion(const nlohmann::json& request);

}  // namespace corvanta::backend
