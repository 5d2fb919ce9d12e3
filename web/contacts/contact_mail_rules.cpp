/*
 * Turns contact rows into a bulk mailing's recipients and the texts sent to them, with no shared
 * state. bulkRecipients builds the BulkRecipient list that groupSelection, filterRecipients,
 * distinctEmailCount and sendingOrder read by category, query or id. fillPlaceholders personalises
 * a subject or body, and bulkBodyHtml wraps a body as HTML. htmlToPlain turns HTML back into text
 * for mailtoHref. stopsMailing judges a failure, and isHeaderSafe judges a header value.
 */
#include "contacts/contact_mail_rules.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "contacts/contact_rules.h"
#include "corvanta/http.h"
#include "inventory/instrument_search.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {
namespace {

namespace text = inventory::detail;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    // Bytes go through unsigned char so that values above 127 never reach tolower as negative
    // ints.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// A linear search, so selection costs grow with recipients times chosen ids.
bool chosen(std::span<const std::string> ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<BulkRecipient> bulkRecipients(std::span<const Json> contacts) {
    std::vector<BulkRecipient> out;
    for (const auto& c : contacts) {
        // Non-object rows and rows flagged isDemo are skipped, and so is any contact whose e-mail
        // trims to nothing.
        if (!c.is_object() || c.value("isDemo", false)) continue;
        std::string email(text::trim(fieldText(c, "email")));
        if (email.empty()) continue;
        out.push_back({fieldText(c, "id"), std::string(text::trim(fieldText(c, "name"))), email,
                       categoryOf(c)});
    }
    return out;
}

std::vector<std::string> groupSelection(std::span<const BulkRecipient> recipients,
                                        std::string_view category) {
    std::vector<std::string> out;
    for (const auto& r : recipients)
        if (r.category == category) out.push_back(r.id);
    return out;
}

std::vector<std::size_t> filterRecipients(std::span<const BulkRecipient> recipients,
                                          std::string_view query) {
    auto words = inventory::searchWords(query);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        // With no search words every recipient passes. Otherwise every word must match the folded
        // name and e-mail joined by a blank.
        if (!words.empty()) {
            std::string t =
                inventory::foldSearchText(recipients[i].name + " " + recipients[i].email);
            if (!inventory::matchesWords(t, words)) continue;
        }
        out.push_back(i);
    }
    return out;
}

std::size_t distinctEmailCount(std::span<const BulkRecipient> recipients,
                               std::span<const std::string> ids) {
    std::set<std::string> emails;
    for (const auto& r : recipients)
        if (chosen(ids, r.id)) emails.insert(normalEmail(r.email));
    return emails.size();
}

std::vector<BulkRecipient> sendingOrder(std::span<const BulkRecipient> recipients,
                                        std::span<const std::string> ids) {
    std::vector<BulkRecipient> out;
    std::set<std::string> seen;
    for (const auto& r : recipients)
        if (chosen(ids, r.id) && seen.insert(normalEmail(r.email)).second) out.push_back(r);
    return out;
}

std::string fillPlaceholders(std::string_view s, std::string_view name, std::string_view email) {
    auto words = text::words(name);
    // Example: the name "Anna Berg" gives "Anna"; an empty name gives an empty first name.
    std::string first = words.empty() ? std::string() : std::string(words.front());
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 2, "{{") == 0) {
            auto close = s.find("}}", i + 2);
            if (close != std::string_view::npos) {
                // The key is trimmed and lower-cased, so "{{ FirstName }}" reads as firstname.
                std::string key = lowerAscii(text::trim(s.substr(i + 2, close - i - 2)));
                const std::string* value = nullptr;
                std::string n(name), e(email);
                if (key == "name") value = &n;
                if (key == "firstname") value = &first;
                if (key == "email") value = &e;
                if (value) {
                    // Values are appended and never scanned again, so a name containing braces is
                    // not expanded.
                    out += *value;
                    i = close + 2;
                    continue;
                }
            }
        }
        // An unknown key, or a "{{" with no closing pair, is copied one character at a time.
        // Example: "{{{name}}" keeps the first brace and fills the rest, giving "{Anna Berg".
        out += s[i++];
    }
    return out;
}

std::string escapeHtml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so an & written by an earlier replacement is never escaped again.
    for (char ch : s) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::string bulkBodyHtml(std::string_view body, std::string_view tenantName,
                         std::span<const std::string> imageUrls) {
    std::string normal;
    for (char ch : body)
        if (ch != '\r') normal += ch;
    std::vector<std::string> paragraphs;
    std::string current;
    std::size_t start = 0;
    auto flush = [&] {
        if (!text::trim(current).empty()) paragraphs.push_back(current);
        current.clear();
    };
    // The <= runs the loop once more after a trailing newline; that last line is blank and only
    // flushes.
    while (start <= normal.size()) {
        auto nl = normal.find('\n', start);
        std::string line =
            normal.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (text::trim(line).empty()) {
            flush();
        } else {
            if (!current.empty()) current += "<br />";
            current += escapeHtml(line);
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    flush();
    std::string name = escapeHtml(tenantName);
    std::string out = "<div style=\"font-family:sans-serif;max-width:640px;margin:0 auto\">";
    // With an empty workspace name, neither the heading nor the footer is written.
    if (!name.empty()) out += "<h2>" + name + "</h2>";
    for (const auto& p : paragraphs) out += "<p>" + p + "</p>";
    for (const auto& url : imageUrls)
        out += "<p><img src=\"" + escapeHtml(url) +
               "\" alt=\"\" style=\"width:100%;height:auto\"></p>";
    if (!name.empty()) out += "<hr><p style=\"color:#666;font-size:12px\">" + name + "</p>";
    out += "</div>";
    return out;
}

std::string htmlToPlain(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '<') {
            auto close = html.find('>', i);
            // A < with no closing > ends the output, and the rest of the input is dropped.
            if (close == std::string_view::npos) break;
            std::string tag = lowerAscii(html.substr(i + 1, close - i - 1));
            // Spaces are removed and case lowered, so <br />, <BR/> and <br> all read as a line
            // break.
            tag.erase(std::remove(tag.begin(), tag.end(), ' '), tag.end());
            if (tag == "br" || tag == "br/" || tag == "/p") out += '\n';
            i = close + 1;
        } else if (html[i] == '&') {
            static const std::pair<std::string_view, std::string_view> entities[] = {
                {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},
                {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"}};
            bool done = false;
            // Entities are matched by prefix at this &. An unknown one keeps the & as text.
            for (auto [from, to] : entities)
                if (html.compare(i, from.size(), from) == 0) {
                    out += to;
                    i += from.size();
                    done = true;
                    break;
                }
            if (!done) out += html[i++];
        } else {
            out += html[i++];
        }
    }
    // Example: <p>One</p><p>Two&nbsp;three</p> becomes One, a newline, "Two three" and a final
    // newline before the trim.
    return std::string(text::trim(out));
}

std::string mailtoHref(std::string_view to, std::string_view subject, std::string_view html) {
    // The address is trimmed before encoding, and the body passes through htmlToPlain first.
    std::string href = "mailto:" + http::percentEncode(std::string(text::trim(to)));
    href += "?subject=" + http::percentEncode(std::string(subject));
    href += "&body=" + http::percentEncode(htmlToPlain(html));
    return href;
}

bool stopsMailing(const Error& e) {
    // HTTP 401 or 429, or an error code equal to one listed here, stops the mailing; any other
    // failure returns false.
    if (e.status == 401 || e.status == 429) return true;
    static constexpr std::string_view kCodes[] = {"PGRST301",     "PGRST303",
                                                  "rate-limited", "workspace-inactive",
                                                  "mfa-required", "not-signed-in"};
    return std::find(std::begin(kCodes), std::end(kCodes), e.code) != std::end(kCodes);
}

bool isHeaderSafe(std::string_view value) {
    // An empty value passes.
    return value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace corvanta::web::contacts
