// JSON is nlohmann::json. Include <nlohmann/json.hpp> in .cpp files; headers that only
// name the type include this one.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace corvanta {
using Json = nlohmann::json;
}
