/*
 * Finds or creates the contact for an enquiry's sender address. candidates gathers rows by an
 * ilike pattern and, when given, by the blind index. planEnquiryContact then picks the plan from
 * those rows and the house addresses. ensureEnquiryContact decides once without a lock, then again
 * under a per-tenant-and-address lock before creating. If the backend reports the address as
 * taken, it decides a third time and uses the contact that was found. enquiryEmailIndex supplies
 * the index that the second query uses.
 */
#include "contacts/enquiry_contact.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/texts.h"
#include "contacts/contact_records.h"
#include "contacts/contact_rules.h"
#include "corvanta/sealed_plan.h"
#include "data/backend_errors.h"
#include "data/entity_client.h"
#include "inventory/unicode_text.h"
#include "vault/client.h"
#include "vault/record_plan.h"

namespace corvanta::web::contacts {
namespace {

namespace text = inventory::detail;

// Applies to each of the two queries, so at most 50 rows reach the plan.
constexpr std::size_t kMaxCandidates = 25;
constexpr std::size_t kMaxName = 200;

// A row counts only if it is an object, its deletedAt is missing or null, and its _pending is
// missing, not a boolean, or false.
bool counts(const Json& row) {
    if (!row.is_object()) return false;
    auto deleted = row.find("deletedAt");
    if (deleted != row.end() && !deleted->is_null()) return false;
    auto pending = row.find("_pending");
    return pending == row.end() || !pending->is_boolean() || !pending->get<bool>();
}

// Making a contact for one address holds this lock, so that two windows of the program cannot
// both make it. Locks are made on demand and live as long as someone holds or waits for one.
class NamedLocks {
  public:
    // Each call first drops entries whose only owner is the map (use_count 1), under mutex_, so
    // the map holds only locks that are held or awaited.
    std::shared_ptr<std::mutex> get(const std::string& name) {
        std::lock_guard guard(mutex_);
        for (auto it = locks_.begin(); it != locks_.end();)
            it = it->second.use_count() == 1 ? locks_.erase(it) : std::next(it);
        auto& lock = locks_[name];
        if (!lock) lock = std::make_shared<std::mutex>();
        return lock;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// A function-local static, so it is created once on first use and that creation is thread-safe.
NamedLocks& enquiryLocks() {
    static NamedLocks locks;
    return locks;
}

// The contacts matching the address's pattern, then those found by its blind index (each
// once). While the vault seals addresses only the index can find them.
Result<std::vector<Json>> candidates(const data::EntityClient& contacts, const Enquiry& enquiry) {
    std::vector<Json> out;
    // Deduplicates by id; rows without an id are always added.
    auto add = [&](Json& rows) {
        for (auto& row : rows) {
            std::string id = row.value("id", "");
            bool seen = !id.empty() && std::any_of(out.begin(), out.end(), [&](const Json& r) {
                return r.value("id", "") == id;
            });
            if (!seen) out.push_back(std::move(row));
        }
    };
    auto rows = contacts.filter(Json{{"email", Json{{"ilike", emailLikePattern(enquiry.email)}}}},
                                {}, kMaxCandidates);
    if (!rows) return rows.error();
    add(*rows);
    // The index query runs only when a blind index was supplied.
    if (!enquiry.emailIndex.empty()) {
        auto indexed = contacts.filter(Json{{"emailIdx", enquiry.emailIndex}}, {}, kMaxCandidates);
        if (!indexed) return indexed.error();
        add(*indexed);
    }
    return out;
}

}  // namespace

// Example: " a_b*c%d@x " becomes "a\_b_c\%d@x". It is trimmed first, and "*" turns into the
// one-character wildcard "_".
std::string emailLikePattern(std::string_view email) {
    std::string out;
    for (char ch : text::trim(email)) {
        if (ch == '\\' || ch == '%' || ch == '_') {
            out += '\\';
            out += ch;
        } else if (ch == '*') {
            out += '_';
        } else {
            out += ch;
        }
    }
    return out;
}

EnquiryPlan planEnquiryContact(std::string_view email, std::span<const Json> candidates,
                               std::span<const std::string> houseEmails, const Json** match) {
    // A non-address is skipped before any comparison.
    if (!isEmailAddress(email)) return EnquiryPlan::Skip;
    const std::string wanted = normalEmail(email);
    for (const Json& row : candidates) {
        // The pattern can match more than the exact address, so each row is checked again on the
        // normalised address; the first counting row wins.
        if (!counts(row) || normalEmail(fieldText(row, "email")) != wanted) continue;
        if (match) *match = &row;
        return EnquiryPlan::Contact;
    }
    for (const auto& house : houseEmails)
        if (normalEmail(house) == wanted) return EnquiryPlan::House;
    return EnquiryPlan::Create;
}

std::string enquiryContactName(std::string_view senderName, std::string_view email) {
    std::string name;
    for (auto word : text::words(senderName)) {
        if (!name.empty()) name += ' ';
        name += word;
    }
    if (name.empty()) return std::string(text::trim(email));
    // The name is cut by code points, not bytes, so no multi-byte character is split.
    return std::string(text::firstCodePoints(name, kMaxName));
}

Result<EnquiryOutcome> ensureEnquiryContact(const data::EntityClient& contacts,
                                            const Enquiry& enquiry) {
    EnquiryOutcome out;
    // out.plan is still Skip, its default.
    if (!isEmailAddress(enquiry.email)) return out;  // Skip
    auto decide = [&]() -> Result<void> {
        auto found = candidates(contacts, enquiry);
        if (!found) return found.error();
        const Json* match = nullptr;
        out.plan = planEnquiryContact(enquiry.email, *found, enquiry.houseEmails, &match);
        if (match) out.contact = *match;
        return {};
    };
    // Fast path: a found contact, a house address or an error needs no lock.
    if (auto ok = decide(); !ok || out.plan != EnquiryPlan::Create) {
        if (!ok) return ok.error();
        return out;
    }

    // The key uses the normalised address, so "A@x" and "a@x" share one lock.
    auto lock = enquiryLocks().get("corvo-enquiry-contact:" + contacts.scope().tenantId + ":" +
                                   normalEmail(enquiry.email));
    // The lock is held until return, across both the second decision and the create.
    std::lock_guard held(*lock);
    // Another window may have made it while this one waited.
    if (auto ok = decide(); !ok || out.plan != EnquiryPlan::Create) {
        if (!ok) return ok.error();
        return out;
    }
    Json form{{"name", enquiryContactName(enquiry.name, enquiry.email)},
              {"email", std::string(text::trim(enquiry.email))},
              {"category", "Prospect"},
              {"notes", t("inbox_contact_note")}};
    Json row;
    auto made = createContact(contacts, form, row);
    if (!made) {
        // Only an "email taken" refusal is retried; any other error is returned as it is.
        if (!isEmailTaken(made.error())) return made.error();
        // Made elsewhere meanwhile: use that one.
        if (auto ok = decide(); !ok) return ok.error();
        if (out.plan == EnquiryPlan::Contact) return out;
        // If the reread still finds no contact, the original "taken" error is returned.
        return made.error();
    }
    // Field-level refusals come back as a 400 that carries the first error's code.
    if (!made->errors.empty()) {
        return Error{"invalid", "the enquiry's contact was refused: " + made->errors[0].code, 400};
    }
    out.contact = std::move(row);
    return out;
}

Result<std::string> enquiryEmailIndex(const vault::VaultClient& vault, std::string_view email) {
    auto ring = vault.ring();
    // An empty index means that no index query is run later.
    if (!ring || !isEmailAddress(email)) return std::string();
    const auto* plan = sealed::tablePlan("contacts");
    if (!plan) return std::string();
    // Only the first index on the email column is used.
    for (const auto& index : plan->indexes) {
        if (index.column != "email") continue;
        std::string normal = vault::blindIndexValue(index, Json(std::string(email)));
        if (normal.empty()) return std::string();
        return ring->current().blindIndex(index.label, normal);
    }
    return std::string();
}

std::string enquiryErrorKey(const Error& error) {
    return data::isNetworkError(error) ? "mail_err_network" : "mail_err_contact_failed";
}

}  // namespace corvanta::web::contacts
