/*
 * Translates stored English history texts through Translate. Event names are matched exactly
 * against a table, and a "Status → " event goes through statusLabel and the hist_status template.
 * For notes, the part before " — " is matched against regex patterns whose groups fill named
 * placeholders. Text that matches nothing is returned unchanged.
 */
#include "inventory/history_text.h"

#include <regex>
#include <utility>
#include <vector>

#include "app/texts.h"

namespace corvanta::web::inventory {
namespace {

struct NotePattern {
    std::regex re;
    const char* key;
    std::vector<std::string> names;  // the groups' placeholder names
};

const std::vector<NotePattern>& notePatterns() {
    // The patterns are compiled once, on first use. regex_match must match the whole head, so
    // "Loan 12" fits hist_note_loan but "Loan 12 extra" matches nothing.
    static const std::vector<NotePattern> patterns = [] {
        std::vector<NotePattern> p;
        auto add = [&](const char* re, const char* key, std::vector<std::string> names) {
            p.push_back({std::regex(re), key, std::move(names)});
        };
        add(R"(Trial period (\S+) to (\S+))", "hist_note_trial", {"from", "to"});
        add(R"(Returned by (.+) \(return contract (\S+)\))", "hist_note_returned_by",
            {"name", "no"});
        add(R"(Handed to (.+) for repair \((\S+)\)\. Est\. (\S+) to (\S+))", "hist_note_repair",
            {"name", "no", "from", "to"});
        add(R"(Transferred to (.+) \(loan (\S+)\)\. Trial period (\S+) to (\S+))",
            "hist_note_transferred", {"name", "no", "from", "to"});
        add(R"(Loan (\S+))", "hist_note_loan", {"no"});
        add(R"(Work complete\.)", "hist_note_work_complete", {});
        return p;
    }();
    return patterns;
}

}  // namespace

std::string historyEventText(std::string_view stored, const Translate& t) {
    static const std::pair<std::string_view, std::string_view> events[] = {
        {"Check-out", "hist_checkout"},
        {"Return", "hist_return"},
        {"Repair", "hist_repair"},
        {"Transfer", "hist_transfer"},
        {"Returned from approval", "hist_returned_from_loan"},
        {"Returned to owner", "hist_returned_to_owner"},
        {"Trial extended", "hist_trial_extended"},
        {"Returned from workshop", "hist_returned_from_workshop"},
    };
    for (const auto& [text, key] : events)
        if (stored == text) return t(key);
    constexpr std::string_view status = "Status → ";
    // Only the part after the arrow is translated: "Status → Available" fills placeholder s with
    // the statusLabel of "Available".
    if (stored.substr(0, status.size()) == status)
        return fill(t("hist_status"), {{"s", statusLabel(stored.substr(status.size()), t)}});
    return std::string(stored);
}

std::string historyNoteText(std::string_view stored, const Translate& t) {
    constexpr std::string_view dash = " — ";
    // Only the head before the first " — " is matched. The dash and everything after it are
    // appended untranslated, so "Loan 42 — note" becomes the translated loan text plus " — note".
    auto cut = stored.find(dash);
    std::string head(stored.substr(0, cut));
    std::string rest =
        cut == std::string_view::npos ? std::string() : std::string(stored.substr(cut));
    for (const auto& p : notePatterns()) {
        std::smatch m;
        if (!std::regex_match(head, m, p.re)) continue;
        std::string out = t(p.key);
        for (std::size_t i = 0; i < p.names.size(); ++i)
            out = fill(std::move(out), {{p.names[i], m[i + 1].str()}});
        return out + rest;
    }
    return std::string(stored);
}

}  // namespace corvanta::web::inventory
