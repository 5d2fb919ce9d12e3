// The contract wording editor (/settings/contracts): choose a clause and a language, compare
// the standard text with the workspace's own, save, approve or remove it. The first save asks
// for the notice to be ticked and records who acknowledged it. Thin: the rules are
// contract_texts and the settings' readers; this file reads the form, calls them and renders.
#include <nlohmann/json.hpp>

#include "app/pages.h"
#include "app/texts.h"
#include "app/toast.h"
#include "auth/tenant_access.h"
#include "corvanta/http.h"
#include "corvanta/time.h"
#include "documents/contract_settings.h"
#include "documents/contract_texts.h"
#include "documents/invoice_settings_page.h"
#include "documents/pages.h"
#include "i18n/catalogue.h"

namespace corvanta::web::documents {
namespace {

// The page's address; address() builds links to a clause and language on it.
constexpr const char* kPath = "/settings/contracts";

struct Choice {
    std::string key;
    std::string lang;
};

// The clause and language asked for; unknown values fall back to the first clause and the
// contract language of the interface.
Choice choice(std::string key, std::string lang) {
    // An unknown or empty key opens the first consignment clause.
    if (!isClauseKey(key)) key = clauseKeys(ContractType::Consign).front();
    // The language falls back to the interface language when that is a contract language, else to
    // "en".
    if (!isContractLanguage(lang)) lang = contractLanguage(currentLanguage());
    return {std::move(key), std::move(lang)};
}

// Finds the contract type that lists the key; any other key counts as a consignment clause.
ContractType typeOf(const std::string& key) {
    for (auto type : {ContractType::Consign, ContractType::Loan, ContractType::Sale})
        for (const auto& k : clauseKeys(type))
            if (k == key) return type;
    return ContractType::Consign;
}

// The display name from the interface's language list, or the code itself when the list does not
// have it.
std::string languageName(std::string_view code) {
    for (const auto& l : i18n::languages())
        if (l.code == code) return std::string(l.shown);
    return std::string(code);
}

// Both values are percent-encoded, so the link stays valid whatever the query held.
std::string address(const Choice& ch) {
    return std::string(kPath) + "?key=" + http::percentEncode(ch.key) +
           "&lang=" + http::percentEncode(ch.lang);
}

// A clause as the lists name it: the start of its standard text in the interface language.
std::string clauseLabel(const std::string& key) {
    std::string text = t(key);
    if (text.size() <= 70) return text;
    // 70 bytes, not characters, so the loop steps back over UTF-8 continuation bytes (10xxxxxx) to
    // avoid splitting a character: if byte 70 is the second byte of "é", the cut moves to that
    // character's first byte and "é" is left out.
    std::size_t cut = 70;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "…";
}

// The class the templates give a status, one per TextStatus.
std::string statusClass(TextStatus s) {
    switch (s) {
        case TextStatus::Standard:
            return "standard";
        case TextStatus::Draft:
            return "draft";
        case TextStatus::Stale:
            return "stale";
        case TextStatus::Approved:
            return "approved";
    }
    return "standard";
}

std::string problemText(const WordingProblem& p) {
    std::string list;
    // Names are joined as "{a}, {b}" and put in the message's {list} placeholder; an empty names
    // list leaves {list} empty.
    for (const auto& n : p.names) list += (list.empty() ? "{" : ", {") + n + "}";
    return fill(t(problemMessageKey(p.kind)), {{"list", list}});
}

// What the editor shows on a render: showPage fills only body, and saveAction adds the two errors
// when it refuses a post.
struct EditorState {
    std::string body;         // what the text area shows
    std::string error;        // the wording's problem
    std::string noticeError;  // the notice was not ticked
};

Json editorView(const ContractSettings& s, const Choice& ch, const EditorState& st) {
    const auto& store = s.store;
    TextStatus status = documents::status(store, ch.key, ch.lang);
    auto entry = store.find(ch.key);
    // A clause without an entry counts as its source, so the first save of a clause in any
    // language makes that language the source.
    bool isSource = entry == store.end() || entry->second.source == ch.lang;
    std::string standard = i18n::t(ch.lang, ch.key);
    Json v{{"key", ch.key},
           {"lang", ch.lang},
           {"langName", languageName(ch.lang)},
           {"standard", standard},
           {"body", st.body},
           {"error", st.error},
           {"noticeError", st.noticeError},
           {"status", t(statusLabelKey(status))},
           {"statusClass", statusClass(status)},
           {"canApprove", status == TextStatus::Draft || status == TextStatus::Stale},
           {"canRemove", status != TextStatus::Standard},
           {"needsNotice", !s.defaults.acknowledged()},
           {"isTranslation", !isSource}};
    // The note naming the source language appears only once the clause has an entry.
    if (entry != store.end())
        v["sourceNote"] = fill(t("ct_source_note"), {{"lang", languageName(entry->second.source)}});
    return v;
}

Json pageView(const ContractSettings& s, const Choice& ch, const EditorState& st) {
    // The status table covers only the type of the chosen clause.
    ContractType selectedType = typeOf(ch.key);
    Json groups = Json::array();
    for (auto type : {ContractType::Consign, ContractType::Loan, ContractType::Sale}) {
        Json keys = Json::array();
        for (const auto& key : clauseKeys(type))
            keys.push_back(
                {{"key", key}, {"label", clauseLabel(key)}, {"selected", key == ch.key}});
        groups.push_back(
            {{"label", t(std::string("ct_type_") + std::string(contractTypeName(type)))},
             {"keys", std::move(keys)}});
    }
    Json langs = Json::array();
    for (auto code : kContractLanguages)
        langs.push_back(
            {{"code", code}, {"name", languageName(code)}, {"selected", code == ch.lang}});
    // Every clause of the chosen contract type with its status in each language.
    Json rows = Json::array();
    // Each cell links to its own clause and language, so one click opens that text in the editor.
    for (const auto& key : clauseKeys(selectedType)) {
        Json cells = Json::array();
        for (auto code : kContractLanguages) {
            TextStatus status = documents::status(s.store, key, std::string(code));
            cells.push_back({{"href", address({key, std::string(code)})},
                             {"lang", code},
                             {"status", t(statusLabelKey(status))},
                             {"statusClass", statusClass(status)},
                             {"current", key == ch.key && code == ch.lang}});
        }
        rows.push_back({{"label", clauseLabel(key)}, {"cells", std::move(cells)}});
    }
    Json heads = Json::array();
    for (auto code : kContractLanguages) heads.push_back(std::string(code));
    return {{"groups", std::move(groups)},
            {"langs", std::move(langs)},
            {"heads", std::move(heads)},
            {"rows", std::move(rows)},
            {"editor", editorView(s, ch, st)}};
}

// The stored body in the chosen language, whether approved or not; otherwise the standard text of
// that language.
std::string ownOrStandard(const ContractSettings& s, const Choice& ch) {
    auto e = s.store.find(ch.key);
    if (e != s.store.end())
        if (auto l = e->second.langs.find(ch.lang); l != e->second.langs.end())
            return l->second.body;
    return i18n::t(ch.lang, ch.key);
}

Result<PageResult> showPage(PageContext& c) {
    auto settings = readContractSettings(c);
    if (!settings) return settings.error();
    // Query values are read with length limits of 64 and 8, and choice() replaces whatever is not
    // a known clause or language.
    Choice ch = choice(c.query("key", 64).value, c.query("lang", 8).value);
    EditorState st{ownOrStandard(*settings, ch), {}, {}};
    return c.render("documents/contract_wording", pageView(*settings, ch, st),
                    t("ct_wording_title"));
}

// After a write: the page again at the same clause, with the wording as stored, and the
// workspace's record announced to the interface.
Result<PageResult> written(const Result<Json>& row, const Choice& ch, const char* toastKey) {
    // A failed save becomes a failure toast, and the page is not reloaded.
    if (!row) return PageResult::outcome(Toast::failure(row.error(), "contract wording save"));
    PageResult r = PageResult::outcome(Toast::success(t(toastKey)));
    // The written tenant row goes to the interface in the HX-Trigger header, so other parts of the
    // page can refresh from it.
    r.headers.set("HX-Trigger", auth::tenantUpdatedTrigger(*row));
    r.navigate(address(ch));
    return r;
}

Result<PageResult> saveAction(PageContext& c) {
    // The settings are read after the form, fresh from the tenant row, so the edit starts from
    // what another admin may have just saved.
    Choice ch = choice(c.form("key", 64).value, c.form("lang", 8).value);
    auto settings = readContractSettings(c);
    if (!settings)
        return PageResult::outcome(Toast::failure(settings.error(), "contract wording save"));
    FormValue body = c.form("body", kMaxWordingLength);
    EditorState st{body.value, {}, {}};
    // A body over the form limit is reported as too long without running checkWording on it.
    if (body.tooLong())
        st.error = problemText({WordingProblem::Kind::Long, {}});
    else if (auto p = checkWording(body.value, i18n::t(ch.lang, ch.key)))
        st.error = problemText(*p);
    bool ticked = c.form("ack", 8).value == "1";
    // The notice is required only until it has been acknowledged once.
    if (!settings->defaults.acknowledged() && !ticked) st.noticeError = t("ct_notice_required");
    // A refused post renders only the editor fragment, which keeps the posted body and shows the
    // errors; nothing is saved.
    if (!st.error.empty() || !st.noticeError.empty())
        return c.fragment("documents/contract_wording_editor", editorView(*settings, ch, st));

    // One timestamp serves the text's at and the acknowledgement.
    std::string now = formatIso8601(nowUtc());
    ContractTexts store;
    auto entry = settings->store.find(ch.key);
    // Saving in the source language, or for a clause with no entry, replaces the source and its
    // hash; any other language is saved as a translation.
    if (entry == settings->store.end() || entry->second.source == ch.lang) {
        store = setSource(settings->store, ch.key, ch.lang, body.value, now);
    } else {
        // A hand-made translation: stored as a draft until approved.
        auto added =
            addTranslation(settings->store, ch.key, ch.lang, body.value, "authored", false, now);
        if (!added)
            return PageResult::outcome(Toast::failure(added.error(), "contract wording save"));
        store = std::move(*added);
    }
    ContractDefaults defaults = settings->defaults;
    // The first acknowledgement is kept and later saves do not overwrite it; the email is empty
    // when no user is signed in.
    if (!defaults.acknowledged()) {
        defaults.ackAt = now;
        defaults.ackBy = c.signIn.user ? c.signIn.user->email : std::string();
    }
    // Texts and defaults are written in one save, so the acknowledgement and the wording that
    // needed it are stored together.
    return written(saveContractSettings(c, store, defaults), ch, "ct_saved");
}

// Approve or remove: one edit of the stored wording at the posted clause and language.
using Edit = ContractTexts (*)(ContractTexts, const std::string&, const std::string&);
// Approve and remove need neither a wording check nor the notice. For a clause or language without
// a stored text both edits return the store unchanged, and it is saved as it is.
PageHandler editAction(Edit edit, const char* toastKey) {
    return [edit, toastKey](PageContext& c) -> Result<PageResult> {
        Choice ch = choice(c.form("key", 64).value, c.form("lang", 8).value);
        auto settings = readContractSettings(c);
        if (!settings)
            return PageResult::outcome(Toast::failure(settings.error(), "contract wording edit"));
        return written(
            saveContractSettings(c, edit(settings->store, ch.key, ch.lang), settings->defaults), ch,
            toastKey);
    };
}

}  // namespace

void installPages(Pages& pages, const AppSettings&) {
    installInvoiceSettingsPage(pages);
    pages.add("settings-contracts", showPage);
    // All three write actions require the admin guard.
    pages.action("POST", "/_app/settings/contracts/save", saveAction, Guard::Admin);
    pages.action("POST", "/_app/settings/contracts/approve", editAction(approve, "ct_approved"),
                 Guard::Admin);
    pages.action("POST", "/_app/settings/contracts/remove",
                 editAction(removeLanguage, "ct_removed"), Guard::Admin);
}

}  // namespace corvanta::web::documents
