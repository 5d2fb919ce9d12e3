// The e-mail composers: to one contact (from its page) and to many (from the list). Both send
// through the backend's send-email function, one message per recipient. A bulk mailing runs
// on a thread of the window's session, paced (bulk_mail.h); the dialog polls its progress and
// shows the result per recipient. Thin: the rules live in contact_mail_rules and bulk_mail.
//
// Threads: handlers on the request's worker; a mailing on its own thread (one per window at a
// time), joined when the window's session goes.
#include <charconv>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/pages.h"
#include "app/texts.h"
#include "contacts/bulk_mail.h"
#include "contacts/contact_mail_rules.h"
#include "contacts/email_images.h"
#include "contacts/page_support.h"
#include "contacts/pages_internal.h"
#include "corvanta/base64.h"
#include "corvanta/log.h"
#include "data/backend_client.h"
#include "data/storage_ref.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {
namespace {

// Form caps: the text beyond them is cut by c.form.
constexpr std::size_t kSubjectMax = 300;
constexpr std::size_t kBodyMax = 100000;

std::string trimmed(std::string_view s) {
    return std::string(inventory::detail::trim(s));
}

// A refused or failed send: the toast, with a status that leaves the dialog open.
PageResult refused(Toast toast) {
    PageResult r = PageResult::outcome(std::move(toast));
    r.status = 422;
    return r;
}

// One message through send-email.
Status sendOne(const data::BackendClient& backend, const std::string& tenantId,
               const std::string& tenantName, const std::string& to, const std::string& subject,
               const std::string& html) {
    // The plain-text part is derived from the same HTML, so both parts of each message match.
    Json body = {{"to", to},
                 {"subject", subject},
                 {"html", html},
                 {"text", htmlToPlain(html)},
                 {"from_name", tenantName}};
    // tenant_id is sent only when the scope resolved.
    if (!tenantId.empty()) body["tenant_id"] = tenantId;
    auto r = backend.function("send-email", body, false);
    if (!r) return r.error();
    return {};
}

// ---- to one contact ----

Result<PageResult> emailDialog(PageContext& c) {
    std::string id = c.query("id", 100).value;
    auto contacts = entities(c, "Contact");
    if (!contacts) return contacts.error();
    auto row = contacts->get(id);
    if (!row) return row.error();
    // A missing or deleted contact gives "not found" rather than an empty dialog.
    if (!*row || isDeleted(**row)) return notFoundError("contact_not_found");
    Json view = {{"id", id}, {"to", fieldText(**row, "email")}, {"subject", ""}, {"body", ""}};
    return c.fragment("contacts/email_contact", view);
}

struct Composed {
    std::string to, subject, body;
    std::string problem;  // catalogue key of what is missing
};

Composed composed(PageContext& c) {
    // Only the address is trimmed; the subject and body are kept as typed, and the subject is
    // trimmed only for the emptiness test.
    Composed m{trimmed(c.form("to", 254).value),
               c.form("subject", kSubjectMax).value,
               c.form("body", kBodyMax).value,
               {}};
    // The checks run in order and only the first problem is reported.
    if (m.to.empty())
        m.problem = "toast_recipient_required";
    else if (trimmed(m.subject).empty())
        m.problem = "toast_subject_required";
    else if (!isHeaderSafe(m.to) || !isHeaderSafe(m.subject))
        m.problem = "contacts_err_line_break";
    return m;
}

Result<PageResult> emailSend(PageContext& c) {
    Composed m = composed(c);
    if (!m.problem.empty()) return refused(Toast::error(t(m.problem)));
    auto scope = entityScope(c);
    std::string tenantId = scope ? scope->tenantId : std::string();
    Status s = sendOne(*backendClient(c), tenantId, tenantName(c), m.to, m.subject,
                       bulkBodyHtml(m.body, {}));
    if (!s) {
        Toast failed = Toast::failure(s.error(), "contact email");
        failed.title = t("toast_email_send_failed");
        return refused(std::move(failed));
    }
    return PageResult::outcome(Toast::success(fill(t("toast_email_sent_to"), {{"s", m.to}})));
}

// "Open mail app": the mail program gets the address, the subject and the body as text.
Result<PageResult> emailMailto(PageContext& c) {
    // m.problem is not consulted here: the mail program receives whatever was typed.
    Composed m = composed(c);
    PageResult r = PageResult::nothing();
    // The HX-Redirect header makes the client navigate to the mailto link, which hands the message
    // to the mail program.
    r.headers.set("HX-Redirect", mailtoHref(m.to, m.subject, bulkBodyHtml(m.body, {})));
    return r;
}

// ---- to many ----

struct BulkJob {
    // Guards progress and the worker swap against two requests from the same window.
    std::mutex mutex;
    std::shared_ptr<BulkProgress> progress;
    // Members are destroyed in reverse order, so the jthread requests a stop and joins before
    // progress and mutex are destroyed.
    std::jthread worker;  // declared last: joined before the rest goes
};

std::shared_ptr<BulkJob> bulkJob(PageContext& c) {
    // One job per window session under "contacts-bulk", shared by the send and progress requests.
    return c.session.slot<BulkJob>("contacts-bulk");
}

// The posted values of a repeated field, at most `limit`.
std::vector<std::string> postedList(const http::Request& r, std::string_view name,
                                    std::size_t limit) {
    std::vector<std::string> out;
    for (auto& [k, v] : r.formParams())
        if (k == name && !v.empty() && out.size() < limit) out.push_back(v);
    return out;
}

std::vector<std::string> postedIds(const http::Request& r) {
    return postedList(r, "ids", 20000);
}

Result<std::vector<BulkRecipient>> recipientsOf(PageContext& c) {
    auto list = loadContacts(c);
    if (!list) return list.error();
    return bulkRecipients(list->rows);
}

// The picker: every recipient (those the filter leaves out hidden but kept), the count of
// distinct addresses, the group buttons.
Json pickerView(const std::vector<BulkRecipient>& all, const std::vector<std::string>& chosen,
                std::string_view query) {
    auto visible = filterRecipients(all, query);
    // The filter returns indices, and these become a flag per row so that hidden rows are still
    // rendered and stay checked.
    std::vector<bool> shown(all.size(), false);
    for (auto i : visible) shown[i] = true;
    Json rows = Json::array();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& r = all[i];
        bool on = std::find(chosen.begin(), chosen.end(), r.id) != chosen.end();
        rows.push_back({{"id", r.id},
                        {"name", r.name},
                        {"email", r.email},
                        {"category", t(categoryLabelKey(r.category))},
                        {"checked", on},
                        {"hidden", !shown[i]}});
    }
    // The count is of distinct addresses among the chosen rows, not of rows.
    return {{"rows", rows},
            {"count", fill(t("contacts_bulk_count"),
                           {{"n", std::to_string(distinctEmailCount(all, chosen))}})},
            {"query", std::string(query)},
            {"none", all.empty()}};
}

Result<PageResult> bulkDialog(PageContext& c) {
    auto all = recipientsOf(c);
    if (!all) return all.error();
    // Nothing chosen and no filter applied.
    Json view = pickerView(*all, {}, "");
    // The hint names the placeholders: a value, so that they are shown, not filled in.
    return c.fragment("contacts/bulk_email", Json{{"picker", view},
                                                  {"bulkHint", t("contacts_bulk_hint")},
                                                  {"maxImageBytes", kEmailImageMaxBytes}});
}

// A change of the choice: `do` = "all"/"none" (the filtered rows), "group:Client",
// "group:Dealer" (all of the group, or none when all were chosen); else just the count.
Result<PageResult> bulkPick(PageContext& c) {
    auto all = recipientsOf(c);
    if (!all) return all.error();
    auto chosen = postedIds(c.request);
    std::string q = c.form("q", 200).value;
    std::string act = c.form("do", 40).value;
    auto has = [&](const std::string& id) {
        return std::find(chosen.begin(), chosen.end(), id) != chosen.end();
    };
    // "all" and "none" touch only the rows the current query leaves visible; chosen rows outside
    // the filter stay as they are.
    if (act == "all" || act == "none") {
        for (auto i : filterRecipients(*all, q)) {
            const auto& id = (*all)[i].id;
            if (act == "all" && !has(id)) chosen.push_back(id);
            if (act == "none") std::erase(chosen, id);
        }
    } else if (act.rfind("group:", 0) == 0) {
        // substr(6) drops "group:", so "group:Client" passes "Client".
        auto group = groupSelection(*all, act.substr(6));
        // The group toggles: when every member is already chosen, all of them are removed,
        // otherwise the missing ones are added. An empty group changes nothing.
        bool every = std::all_of(group.begin(), group.end(), has);
        for (const auto& id : group) {
            if (every)
                std::erase(chosen, id);
            else if (!has(id))
                chosen.push_back(id);
        }
    }
    return c.fragment("contacts/bulk_picker", pickerView(*all, chosen, q));
}

Json progressView(const std::shared_ptr<BulkProgress>& p) {
    // While running, the view shows "done/total", for example "3/20".
    Json v = {{"done", p->done.load()}, {"total", p->total.load()}};
    if (!p->finished) {
        v["running"] = true;
        v["progress"] = std::to_string(p->done.load()) + "/" + std::to_string(p->total.load());
        return v;
    }
    // The result is read under the progress mutex.
    std::lock_guard lock(p->mutex);
    const auto& r = p->result;
    v["finished"] = true;
    if (r.failures.empty())
        v["summary"] = fill(t("bulk_email_sent_all"), {{"n", std::to_string(r.sent)}});
    else
        v["summary"] = fill(t("bulk_email_sent_partial"),
                            {{"sent", std::to_string(r.sent)}, {"total", std::to_string(r.total)}});
    // Failures grouped by identical message.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    // Groups keep the order in which each message first appeared; each entry is "Name <email>", or
    // only the email when the name is empty.
    for (const auto& f : r.failures) {
        std::string text = userErrorText(f.error);
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == text; });
        if (it == groups.end()) {
            groups.push_back({text, {}});
            it = groups.end() - 1;
        }
        it->second.push_back(f.name.empty() ? f.email : f.name + " <" + f.email + ">");
    }
    Json failed = Json::array();
    for (auto& [text, who] : groups) failed.push_back({{"message", text}, {"who", who}});
    v["failures"] = failed;
    v["hasFailures"] = !failed.empty();
    return v;
}

Result<PageResult> bulkSend(PageContext& c) {
    std::string subject = c.form("subject", kSubjectMax).value;
    std::string body = c.form("body", kBodyMax).value;
    if (trimmed(subject).empty())
        return PageResult::outcome(Toast::error(t("toast_subject_required")));
    if (trimmed(body).empty())
        return PageResult::outcome(Toast::error(t("contacts_body_required")));
    if (!isHeaderSafe(subject))
        return PageResult::outcome(Toast::error(t("contacts_err_line_break")));
    auto all = recipientsOf(c);
    if (!all) return PageResult::outcome(Toast::failure(all.error(), "bulk email"));
    // The order is derived from the posted ids; when it is empty nobody is chosen.
    auto order = sendingOrder(*all, postedIds(c.request));
    if (order.empty()) return PageResult::outcome(Toast::error(t("toast_recipient_required")));
    auto scope = entityScope(c);
    if (!scope) return PageResult::outcome(Toast::failure(scope.error(), "bulk email"));

    auto job = bulkJob(c);
    // The check and the start happen under one lock, so two sends from one window cannot both
    // start a mailing.
    std::lock_guard lock(job->mutex);
    // A running mailing is shown instead of being started again.
    if (job->progress && !job->progress->finished)
        return c.fragment("contacts/bulk_progress", progressView(job->progress));
    // Joins the finished previous worker before a new thread is assigned.
    if (job->worker.joinable()) job->worker.join();
    // A fresh progress object is shared by the worker and later polls; a poll then sees only this
    // mailing.
    auto progress = std::make_shared<BulkProgress>();
    progress->total = order.size();
    job->progress = progress;
    BulkMailing mailing{subject, body, tenantName(c), {}};
    auto backend = backendClient(c);
    std::string tenantId = scope->tenantId;
    // Up to 80 posted addresses are read and at most 20 are kept; the lambda captures by reference
    // because mailingImageUrls runs synchronously.
    mailing.imageUrls =
        mailingImageUrls(postedList(c.request, "images", kEmailImagesPerMailing * 4), tenantId,
                         [&](const std::string& bucket, const std::string& path) {
                             return backend->publicFileUrl(bucket, path);
                         });
    // [=] copies mailing, order, backend, tenantId and progress into the thread; the inner [&]
    // lambdas refer to those copies, which live as long as the thread.
    job->worker = std::jthread([=](std::stop_token stop) {
        SendMail send = [&](const std::string& to, const std::string& s, const std::string& html) {
            return sendOne(*backend, tenantId, mailing.tenantName, to, s, html);
        };
        // Waits pauseMillis(i) in 20 ms slices, so a stop request is noticed within about 20 ms;
        // false ends the mailing.
        PauseBefore pause = [&](std::size_t i) {
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMillis(i));
            while (std::chrono::steady_clock::now() < until) {
                if (stop.stop_requested()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return !stop.stop_requested();
        };
        auto result = sendBulk(mailing, order, send, pause, *progress);
        // Cancelled sends are expected when the session goes, so they are not logged.
        for (const auto& f : result.failures)
            if (f.error.code != "cancelled") logFailure("bulk email", f.error);
    });
    return c.fragment("contacts/bulk_progress", progressView(progress));
}

// One image of the mailing, sent as Base64url text in the field `data` (the desktop shell
// cannot post a file's bytes), with `name` and the file's `size`; a file over the limit comes
// without its data. Answers the image's thumbnail for the dialog, or a toast and 422.
Result<PageResult> bulkImage(PageContext& c) {
    // For the size error the text is filled with the limit in whole MB: 6000000 / 1000000 gives "6
    // MB".
    auto refusedImage = [](const Error& e) {
        std::string text =
            e.message == "ui_clip_err_size"
                ? fill(t("ui_clip_err_size"),
                       {{"s", std::to_string(kEmailImageMaxBytes / 1000000) + " MB"}})
                : t(e.message);
        return refused(Toast::error(text));
    };
    std::string size = c.form("size", 20).value;
    unsigned long long declared = 0;
    // An unparseable or missing size leaves 0, so the data limit below is what applies.
    std::from_chars(size.data(), size.data() + size.size(), declared);
    // An oversized file arrives without data, so it is refused by its declared size.
    if (declared > kEmailImageMaxBytes) return refusedImage(catalogueError("ui_clip_err_size"));
    // 6000000 / 3 * 4 + 8 gives 8000008 characters, the Base64 length of the largest accepted file
    // plus slack.
    auto data = c.form("data", kEmailImageMaxBytes / 3 * 4 + 8);
    if (data.tooLong()) return refusedImage(catalogueError("ui_clip_err_size"));
    auto bytes = base64UrlDecode(data.value);
    // Bad Base64 or an empty payload is treated as "not an image".
    if (!bytes || bytes->empty()) return refusedImage(catalogueError("ui_ai_meas_not_image"));
    auto image = shrinkEmailImage(*bytes);
    if (!image) return refusedImage(image.error());
    auto scope = entityScope(c);
    if (!scope) return refused(Toast::failure(scope.error(), "email image"));
    long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::string path = emailImagePath(scope->tenantId, c.form("name", 200).value,
                                      image->contentType, nowMs, data::randomBase36(8));
    auto backend = backendClient(c);
    std::string bucket(kEmailImageBucket);
    if (auto stored =
            backend->uploadFile(bucket, path, std::move(image->bytes), image->contentType, false);
        !stored) {
        Toast failed = Toast::failure(stored.error(), "email image");
        failed.title = t("toast_upload_failed");
        return refused(std::move(failed));
    }
    // The dialog shows the stored copy, with its shrunken width and height.
    return c.fragment("contacts/bulk_image", Json{{"url", backend->publicFileUrl(bucket, path)},
                                                  {"width", image->width},
                                                  {"height", image->height}});
}

Result<PageResult> bulkProgress(PageContext& c) {
    auto job = bulkJob(c);
    std::lock_guard lock(job->mutex);
    // No mailing has been started in this window yet.
    if (!job->progress) return PageResult::nothing();
    return c.fragment("contacts/bulk_progress", progressView(job->progress));
}

}  // namespace

// Every route requires Guard::Dealer.
void installMailPages(Pages& pages) {
    pages.action("GET", "/_app/contacts/email", emailDialog, Guard::Dealer);
    pages.action("POST", "/_app/contacts/email/send", emailSend, Guard::Dealer);
    pages.action("POST", "/_app/contacts/email/mailto", emailMailto, Guard::Dealer);
    pages.action("GET", "/_app/contacts/bulk", bulkDialog, Guard::Dealer);
    pages.action("POST", "/_app/contacts/bulk/pick", bulkPick, Guard::Dealer);
    pages.action("POST", "/_app/contacts/bulk/send", bulkSend, Guard::Dealer);
    pages.action("GET", "/_app/contacts/bulk/progress", bulkProgress, Guard::Dealer);
    pages.action("POST", "/_app/contacts/bulk/image", bulkImage, Guard::Dealer);
}

}  // namespace corvanta::web::contacts
