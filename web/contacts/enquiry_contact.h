// The sender of an e-mail enquiry becomes a contact when the dealer first answers it: the
// rule that decides whether one is made, and the step that makes it exactly once.
//
//   auto contacts = entities(c, "Contact");
//   auto index = enquiryEmailIndex(**sessionVault(c), from);   // "" unless the vault is open
//   auto done = ensureEnquiryContact(*contacts, {.email = from, .name = senderName,
//                                                .houseEmails = houseEmails(c),
//                                                .emailIndex = *index});
//   if (!done) toast(t(enquiryErrorKey(done.error())));
//   else switch (done->plan) { Skip: not an address; House: our own address; Contact: the
//                              contact that has it (done->contact); Create: a new Prospect }
//
// The plan: "skip" for a text that is not an address; "contact" when a live contact of the
// workspace has the same address (trimmed, lower case), found by a pattern on the address or,
// while the vault seals addresses, by the address's blind index; else "house" when it is the
// address of the workspace's owner or one of its accounts; else "create". A created contact is a
// Prospect named after the sender (white space collapsed, at most 200 characters; the address when
// there is no name) with the note `inbox_contact_note`. Two windows answering the same enquiry make
// one contact: making one holds a lock per workspace and address within the program, and a refusal
// of the address as taken (another program, another device) reads the contact that won.
//
// Threads: ensureEnquiryContact blocks on the backend; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::data {
class EntityClient;
}
namespace corvanta::web::vault {
class VaultClient;
}

namespace corvanta::web::contacts {

enum class EnquiryPlan { Skip, Contact, House, Create };

// The case-insensitive pattern that finds a contact by this address: "\", "%" and "_" escaped,
// "*" standing for one character (the backend reads "*" as any text).
std::string emailLikePattern(std::string_view email);

// The plan for `email` given the candidate contacts (camelCase rows; deleted ones and ones
// still waiting to be sent do not count) and the workspace's own addresses. `match` is set to
// the candidate when the plan is Contact.
EnquiryPlan planEnquiryContact(std::string_view email, std::span<const Json> candidates,
                               std::span<const std::string> houseEmails,
                               const Json** match = nullptr);

// The new contact's name: the sender's name with white space collapsed and trimmed, cut to 200
// characters; the address when that leaves nothing.
std::string enquiryContactName(std::string_view senderName, std::string_view email);

struct Enquiry {
    std::string email;
    std::string name;                      // the sender's display name, may be empty
    std::vector<std::string> houseEmails;  // owner's and accounts' addresses
    // The address's blind index while the workspace's vault is open here ("" otherwise):
    // candidates are then also the contacts whose `email_idx` holds it.
    std::string emailIndex;
};

// The blind index of `email` under the vault's open key ("contacts.email", trimmed and lower
// case), "" when the vault is not open in this session or `email` is not an address.
Result<std::string> enquiryEmailIndex(const vault::VaultClient& vault, std::string_view email);

struct EnquiryOutcome {
    EnquiryPlan plan = EnquiryPlan::Skip;
    Json contact;  // Contact and Create: the contact (camelCase)
};

// Finds or makes the enquiry's contact. Fails with the backend's error when it cannot read or
// write; see enquiryErrorKey for the text to show.
Result<EnquiryOutcome> ensureEnquiryContact(const data::EntityClient& contacts,
                                            const Enquiry& enquiry);

// "mail_err_network" when the connection failed, else "mail_err_contact_failed".
std::string enquiryErrorKey(const Error& error);

}  // namespace corvanta::web::contacts
