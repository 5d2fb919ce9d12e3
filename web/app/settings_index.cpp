// Settings (/settings): the index of the settings sections that exist, each a link with its
// title, the admin-only ones for admins only. The user menu's "Settings" entry leads here.
// Runs on the page's worker like every page handler; it reads only the signed-in role.
#include <nlohmann/json.hpp>

#include "app/pages.h"
#include "app/texts.h"

namespace corvanta::web {
namespace {

struct Section {
    const char* href;
    const char* titleKey;
    bool adminOnly;
};

// In the order shown.
constexpr Section kSections[] = {
    {"/settings/encryption", "ui_vault_title", false},
    {"/settings/offline", "settings_offline_title", false},
    {"/settings/invoices", "settings_invoice_defaults", true},
    {"/settings/contracts", "settings_contracts", true},
};

Result<PageResult> settingsIndex(PageContext& c) {
    const bool admin = c.signIn.user && c.signIn.user->role == Role::Admin;
    Json list = Json::array();
    for (const auto& s : kSections) {
        if (s.adminOnly && !admin) continue;
        list.push_back({{"href", s.href}, {"title", t(s.titleKey)}});
    }
    return c.render("app/settings_index", {{"sections", std::move(list)}}, t("settings_title"));
}

}  // namespace

void installSettingsIndex(Pages& pages) {
    pages.add("settings", settingsIndex);
}

}  // namespace corvanta::web
