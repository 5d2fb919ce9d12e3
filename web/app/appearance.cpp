/*
 * Reads this device's appearance choices through pick, which keeps a stored value only if it is in
 * that setting's allowed list.
 */
#include "app/appearance.h"

#include <algorithm>
#include <initializer_list>

namespace corvanta::web {
namespace {

std::string pick(const KeyValueStore& device, const char* key,
                 std::initializer_list<const char*> allowed) {
    auto v = device.get(key);
    if (v) {
        for (const char* a : allowed)
            if (*v == a) return *v;
    }
    // Falls back to the list's first entry, which matches each StoredAppearance default; a missing
    // key or a theme of "purple" both give "system".
    return *allowed.begin();
}

}  // namespace

StoredAppearance readAppearance(const KeyValueStore& device) {
    StoredAppearance a;
    a.theme = pick(device, key::theme, {"system", "light", "dark"});
    a.design = pick(device, key::design, {"standard", "modern", "glass"});
    a.text = pick(device, key::textSize, {"standard", "large", "larger"});
    a.density = pick(device, key::density, {"normal", "compact", "roomy"});
    a.accent = pick(device, key::accent, {"auto", "gold", "blue", "green", "copper"});
    return a;
}

}  // namespace corvanta::web
