// The e-mail composers' rules, with no HTML page and no transport: who receives a bulk
// mailing, the placeholders of its subject and body, the HTML a body becomes, the plain text
// of a body handed to the mail program, and which failures stop a mailing.
//
//   auto list = bulkRecipients(rows);                  contacts with an e-mail, demo rows out
//   auto picked = groupSelection(list, "Client");      ids of every client (no category too)
//   distinctEmailCount(list, picked)                   what the dialog shows as the count
//   fillPlaceholders("Dear {{ firstName }}", "Anna Berg", "a@b.example")   "Dear Anna"
//   bulkBodyHtml("Hello\n\nSee you", "Berg Violins", {"https://…/a.jpg"})
//   mailtoHref("a@b.example", "Hi", "<p>One</p><p>Two&nbsp;three</p>")
//
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::web::contacts {

struct BulkRecipient {
    std::string id;
    std::string name;
    std::string email;     // as stored, trimmed
    std::string category;  // "Client" for none
};

// Contacts with an e-mail, in the order given; demo contacts are never mailed.
std::vector<BulkRecipient> bulkRecipients(std::span<const Json> contacts);
// The ids of every recipient of `category` ("Client" includes contacts without one).
std::vector<std::string> groupSelection(std::span<const BulkRecipient> recipients,
                                        std::string_view category);
// Recipients whose name or e-mail contains the folded `query` (all for a blank one).
std::vector<std::size_t> filterRecipients(std::span<const BulkRecipient> recipients,
                                          std::string_view query);
// The number of distinct e-mails (trimmed, lower case) among the chosen ids.
std::size_t distinctEmailCount(std::span<const BulkRecipient> recipients,
                               std::span<const std::string> chosen);
// The chosen recipients in list order with duplicate e-mails (lower case) left out: one
// message per address.
std::vector<BulkRecipient> sendingOrder(std::span<const BulkRecipient> recipients,
                                        std::span<const std::string> chosen);

// {{name}}, {{firstName}} (first word of the name) and {{email}}, case-insensitive, blanks
// allowed inside the braces. Other text stays as it is.
std::string fillPlaceholders(std::string_view text, std::string_view name, std::string_view email);

// Escapes &, <, >, " and '.
std::string escapeHtml(std::string_view text);
// The body of a bulk message as HTML: the workspace's name as a heading, paragraphs split at
// blank lines with single line breaks as <br />, the images full width below, the name again
// as a footer. `body` is plain text (escaped here).
std::string bulkBodyHtml(std::string_view body, std::string_view tenantName,
                         std::span<const std::string> imageUrls = {});
// HTML reduced to plain text: line breaks for <br> and </p>, other tags removed, &nbsp; as a
// blank, the common entities decoded.
std::string htmlToPlain(std::string_view html);
// "mailto:" + the address, with subject and the body as plain text, percent-encoded.
std::string mailtoHref(std::string_view to, std::string_view subject, std::string_view html);

// A failure that would fail every further message too (not signed in, rate limit, workspace
// inactive, second factor required): the mailing stops and the rest are marked with it.
bool stopsMailing(const Error& error);

// A header value a mail may carry: no CR or LF (no header injection).
bool isHeaderSafe(std::string_view value);

}  // namespace corvanta::web::contacts
