/*
 * Sends a bulk mailing one message at a time, paced through the caller's pause and recorded per
 * recipient in the shared progress.
 */
#include "contacts/bulk_mail.h"

namespace corvanta::web::contacts {

// No wait before the first message, 200 ms before messages 1 to 29, then 1100 ms before each later
// one.
int pauseMillis(std::size_t index) {
    if (index == 0) return 0;
    return index < 30 ? 200 : 1100;
}

BulkResult sendBulk(const BulkMailing& m, const std::vector<BulkRecipient>& recipients,
                    const SendMail& send, const PauseBefore& pause, BulkProgress& progress) {
    BulkResult result;
    result.total = recipients.size();
    progress.total = recipients.size();
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const auto& r = recipients[i];
        // A pause that answers false stops the run before message i: it and every later recipient
        // are recorded as cancelled (499) and none are sent.
        if (i > 0 && pause && !pause(i)) {
            result.stopped = true;
            for (std::size_t j = i; j < recipients.size(); ++j)
                result.failures.push_back({recipients[j].name, recipients[j].email,
                                           Error{"cancelled", "the mailing was stopped", 499}});
            break;
        }
        std::string subject = fillPlaceholders(m.subject, r.name, r.email);
        std::string body = fillPlaceholders(m.body, r.name, r.email);
        Status s = send(r.email, subject, bulkBodyHtml(body, m.tenantName, m.imageUrls));
        if (s) {
            ++result.sent;
        } else {
            result.failures.push_back({r.name, r.email, s.error()});
            // A stopping error fails every recipient after this one with the same error, without
            // trying them.
            if (stopsMailing(s.error())) {
                result.stopped = true;
                for (std::size_t j = i + 1; j < recipients.size(); ++j)
                    result.failures.push_back({recipients[j].name, recipients[j].email, s.error()});
                progress.done = recipients.size();
                break;
            }
        }
        progress.done = i + 1;
    }
    // `done` reaches the total even after a stop, and the result is written under the mutex before
    // `finished`, so a reader that sees `finished` finds the whole result.
    progress.done = recipients.size();
    {
        std::lock_guard lock(progress.mutex);
        progress.result = result;
    }
    progress.finished = true;
    return result;
}

}  // namespace corvanta::web::contacts
