// What the contacts area's pages share: the posted form as the record module reads it, the
// texts of field errors, a contact's view for headers and rows, the label editor's view, and
// the new/edit dialog's view.
//
//   Json form = postedForm(c.request);          "tags" repeated → a list
//   Json row = contactRowView(contact);         number, name, badges, category label, …
//   Json dialog = contactFormView(values, errors, facets, "new");
//
// Threads: called from the page handlers on the request's worker thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "contacts/contact_records.h"
#include "contacts/contact_rules.h"
#include "corvanta/http.h"
#include "corvanta/json.h"

namespace corvanta::web {
struct PageContext;
}

namespace corvanta::web::contacts {

// The posted form: repeated "tags" fields become a list; other fields keep their last value.
Json postedForm(const http::Request& request);

// A contact's number as shown ("#07"), "" without one.
std::string numberText(const Json& contact);
bool isDeleted(const Json& contact);

// The user's text of a field error.
std::string fieldErrorText(const FieldError& e);

// One contact as rows, cards and headers show it.
Json contactRowView(const Json& contact);

// The label editor: chips (hidden inputs `tags`), the input, the suggestions and the
// outcome's message. `prefix` keeps element ids apart ("new", "edit").
Json labelEditorView(std::span<const std::string> labels, std::span<const LabelFacet> facets,
                     std::string_view typed, std::string_view prefix,
                     std::optional<LabelOutcome> outcome = std::nullopt);

// The new/edit dialog's form. `values` is the contact or the form as typed.
Json contactFormView(const Json& values, const std::vector<FieldError>& errors,
                     std::span<const LabelFacet> facets, std::string_view prefix);

// The workspace's name (for mail), "" when unknown.
std::string tenantName(PageContext& c);

}  // namespace corvanta::web::contacts
