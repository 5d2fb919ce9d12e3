// Sending a bulk mailing: one message per recipient (never a visible list of recipients), one
// after another with a pause between them, the placeholders filled per recipient, and a
// result per recipient. A failure is recorded with the recipient's name and the error; a
// failure that would fail every further message (stopsMailing) marks all remaining
// recipients failed with the same error and stops.
//
//   BulkMailing m{.subject = "News for {{firstName}}", .body = "…", .tenantName = "Berg"};
//   BulkProgress progress;                       read by the page while the run goes on
//   auto result = sendBulk(m, sendingOrder(list, ids), send, pause, progress);
//   result.sent, result.failures                 grouped by identical message in the page
//
// `send(to, subject, html)` delivers one message (the backend's send-email); `pause(i)` waits
// before message i (i ≥ 1) and answers false when the run should stop (the window closed).
// Threads: sendBulk runs on the caller's thread (the page starts it on a thread of its own);
// BulkProgress is read from other threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contacts/contact_mail_rules.h"
#include "corvanta/error.h"

namespace corvanta::web::contacts {

struct BulkMailing {
    std::string subject;
    std::string body;  // plain text; becomes HTML per recipient
    std::string tenantName;
    std::vector<std::string> imageUrls;
};

struct BulkFailure {
    std::string name;
    std::string email;
    Error error;
};

struct BulkResult {
    std::size_t total = 0;
    std::size_t sent = 0;
    std::vector<BulkFailure> failures;
    bool stopped = false;  // a stopping failure (or the caller) ended the run early
};

struct BulkProgress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> total{0};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    BulkResult result;  // complete once `finished` (read under `mutex`)
};

using SendMail = std::function<Status(const std::string& to, const std::string& subject,
                                      const std::string& html)>;
using PauseBefore = std::function<bool(std::size_t index)>;

// How long to wait before message `index` so that a mailing stays inside the send function's
// rate limit: the first ones quickly, then about one a second.
int pauseMillis(std::size_t index);

BulkResult sendBulk(const BulkMailing& mailing, const std::vector<BulkRecipient>& recipients,
                    const SendMail& send, const PauseBefore& pause, BulkProgress& progress);

}  // namespace corvanta::web::contacts
