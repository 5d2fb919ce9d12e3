// What the contact page shows of the business done with a contact, with no HTML: the
// instruments it bought and consigned, the state of its loans, the portal account shown for
// it, and one timeline of everything, newest first.
//
//   auto bought = purchasedBy(contact, instruments);      Sold, statusContact = name
//   auto consigned = consignedBy(contact, instruments);   ownerEmail = e-mail
//   loanState(approval)                                   "returned" / "active" / "unsigned"
//   auto shown = portalAccountFor(contact, accounts);     linked, else matched by e-mail
//   auto events = contactTimeline(contact, instruments, approvals, requests);
//
// Records are camelCase rows. Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::contacts {

// Sold instruments whose `statusContact` equals the contact's name (trimmed, any case).
std::vector<Json> purchasedBy(const Json& contact, std::span<const Json> instruments);
// Instruments whose `ownerEmail` equals the contact's e-mail (trimmed, any case).
std::vector<Json> consignedBy(const Json& contact, std::span<const Json> instruments);

// "returned" when returnedAt is set, else "active" when clientSignedAt is set, else "unsigned".
std::string loanState(const Json& approval);

struct ShownAccount {
    const Json* account = nullptr;  // one of `accounts`
    bool matchedByEmail = false;    // not linked: found by the same e-mail
};
// The portal account whose linkedContactId is the contact (newest first), else the newest
// account with the contact's e-mail (trimmed, any case).
std::optional<ShownAccount> portalAccountFor(const Json& contact, std::span<const Json> accounts);
// The accounts "Link account" offers: role Client or Owner, unlinked or linked to this contact.
std::vector<Json> linkChoices(const Json& contact, std::span<const Json> accounts);

// "Maker, year" (the maker alone without a year).
std::string instrumentSummary(const Json& instrument);

struct TimelineEvent {
    std::string at;    // ISO time
    std::string key;   // catalogue key of the text ("contact_act_purchased", …); "" for requests
    std::string text;  // {s} of the key, or the whole text for requests ("type — status")
    std::string href;  // where the event leads ("" for none)
};
std::vector<TimelineEvent> contactTimeline(const Json& contact, std::span<const Json> instruments,
                                           std::span<const Json> approvals,
                                           std::span<const Json> requests);

}  // namespace corvanta::web::contacts
