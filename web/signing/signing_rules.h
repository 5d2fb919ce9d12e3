// Signing links and the mails around them, as plain rules: which kinds of documents are
// signed through a link, what a well-formed link looks like, which languages a public signing
// page offers, and the wording of the signing request and the signed copy.
//
//   auto link = signingLink("https://shop.example/", "consign", token);
//   // "https://shop.example/s/consign/<64 hex>", nullopt for an unknown kind or a bad token
//   auto mail = requestMail({.language = "de", .dealer = "Geigenbau Roth", .number = "K-1",
//                            .name = "Olga Ortiz", .link = *link});
//   mail.subject   // "Bitte unterschreiben: Kommissionsvertrag mit Geigenbau Roth — K-1"
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::web::signing {

// A link lasts 14 days (the backend's expiry of its tokens).
inline constexpr int kLinkDays = 14;

// The public page of a kind ("consign" → "/public/sign-consignment/"), nullopt for others.
std::optional<std::string> publicPagePrefix(std::string_view kind);
// Exactly 64 lower-case hexadecimal digits.
bool wellFormedToken(std::string_view token);
// origin (trailing slashes removed; scheme and host, no path) + "/s/" + kind + "/" + token.
std::optional<std::string> signingLink(std::string_view origin, std::string_view kind,
                                       std::string_view token);
// Whether an address answered by the backend is a page of the kind on our own origin: a plain
// path "/public/…" (no scheme, host, "//", backslash, query or blank).
bool ownSigningPath(std::string_view url, std::string_view kind);

// The languages a public signing page offers: the five contract languages, then the
// visitor's language when the catalogue has it and it is not among them.
std::vector<std::string> pageLanguages(std::string_view visitorLanguage);
// The page's language: `asked` when offered, else the visitor's when offered, else the
// contract's, else English.
std::string pageLanguage(std::string_view asked, std::string_view visitorLanguage,
                         std::string_view contractLanguage);
// One of the five contract languages (en, de, it, fr, es), English for anything else.
std::string contractLanguage(std::string_view language);

struct MailInput {
    std::string language;  // the contract language
    std::string dealer;    // the workspace's name
    std::string number;    // the document number
    std::string name;      // the other party
    std::string link;      // the signing link (request) or "" (signed copy)
};
struct Mail {
    std::string subject;  // one line: never a CR or LF
    std::string text;
};
// The request to sign a consignment agreement, with the link and its 14 days.
Mail requestMail(const MailInput& in);
// The signed copy of a consignment agreement (the PDF is kept with the dealer; the link, when
// given, opens it again while it lasts).
Mail signedCopyMail(const MailInput& in);

}  // namespace corvanta::web::signing
