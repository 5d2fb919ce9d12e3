// The stored appearance choices of this device, as the pre-paint step reads them.
// The settings page that changes them comes later; here they are only read and applied.
#pragma once

#include <string>

#include "app/storage.h"

namespace corvanta::web {

struct StoredAppearance {
    std::string theme = "system";     // system, light, dark
    std::string design = "standard";  // standard, modern, glass
    std::string text = "standard";    // standard, large, larger
    std::string density = "normal";   // normal, compact, roomy
    std::string accent = "auto";      // auto, gold, blue, green, copper
};

// Values outside their lists read as the default.
StoredAppearance readAppearance(const KeyValueStore& device);

}  // namespace corvanta::web
