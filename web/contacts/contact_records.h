// Creating, editing and deleting contacts through the entity client: the steps between a form
// as typed and the row written, with no HTML. Pages read the form, call these and turn the
// outcome into field errors or a toast.
//
//   auto contacts = entities(c, "Contact");
//   Json row;
//   auto made = createContact(*contacts, form, row);
//   if (!made) → isEmailTaken(made.error()) ? contact_email_exists : toast_save_failed
//   else if (!made->errors.empty()) → field errors, nothing written
//   else `row` is the stored contact (made->firstContactNo set when that number was taken)
//
// A new contact's number is the next after every number of the workspace, read fresh (trashed
// contacts included: the unique key `contacts_tenant_contact_no_key` covers them too). Two
// people creating at the same moment may both pick the same number; the backend refuses the
// second insert and the create tries again with the next number (at most kNumberRetries).
//
// The form: name, category, tags (a JSON list or a comma-separated text), phone, email,
// address, wish, notes, plus `tagEntry`, a label still typed in the label input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::data {
class EntityClient;
}

namespace corvanta::web::contacts {

inline constexpr int kNumberRetries = 20;

struct FieldError {
    std::string field;  // "name", "email", "tags", …
    // "toast_name_required", "bad_email", "too_long", "ctags_limit"
    std::string code;
    bool operator==(const FieldError&) const = default;
};

// Longest text of each field (code points); 0 for fields the form does not know.
std::size_t fieldLimit(std::string_view field);

// Checks the form and builds the fields to write (trimmed name, category default Client,
// empty strings for blank texts, cleaned labels). Faults come back in order of the form.
std::vector<FieldError> prepareContact(const Json& form, Json& fields);

struct CreateOutcome {
    std::vector<FieldError> errors;  // the form's faults; nothing was written
    std::string firstContactNo;      // set when the first number was taken meanwhile
};
struct EditOutcome {
    std::vector<FieldError> errors;
    bool changed = false;
};

// Every contact number of the workspace (live, trashed and demo contacts).
Result<std::vector<std::string>> tenantContactNumbers(const data::EntityClient& contacts);

// Is this the refusal of a duplicate e-mail (23505 naming contacts_tenant_email_uniq)?
bool isEmailTaken(const Error& error);
bool isContactNumberTaken(const Error& error);

Result<CreateOutcome> createContact(const data::EntityClient& contacts, const Json& form,
                                    Json& row);

// The edit's patch: always name, category, phone, email, address, wish and notes; `tags` only
// when `base` had a tag list or the new list is not empty.
Json editPatch(const Json& fields, const Json& base);
Result<EditOutcome> editContact(const data::EntityClient& contacts, const Json& base,
                                const Json& form, Json& row);

}  // namespace corvanta::web::contacts
