// HTTP client on libcurl. Easy handles are kept in a small pool so that connections to the
// same host are reused between calls.
#include "corvanta/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace corvanta::http {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces and tabs from the front, and spaces, tabs, CR and LF from the back, because
// libcurl hands each header line over with its CRLF still attached. For example, "  text/html\r\n"
// becomes "text/html".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// Per-call state that send keeps on its stack and hands to all three callbacks through their user
// pointer. It is therefore only valid while curl_easy_perform runs.
struct Transfer {
    const ClientRequest* request = nullptr;
    ClientResponse response;
    bool stoppedByReader = false;  // onData asked to stop
    // Set by either callback when it sees the request's cancel flag. send then reports "cancelled"
    // whatever code libcurl returned.
    bool cancelled = false;
};

// A request without a cancel flag can never be cancelled. A relaxed load is enough because the
// flag is only polled and guards no other data.
bool isCancelled(const Transfer& t) {
    return t.request->cancel && t.request->cancel->load(std::memory_order_relaxed);
}

// Returning 0 instead of n makes libcurl abort the transfer with CURLE_WRITE_ERROR, and the two
// flags tell send why it stopped. When onData is set the body is handed over piece by piece and
// response.body stays empty.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (isCancelled(*t)) {
        t->cancelled = true;
        return 0;
    }
    if (t->request->onData) {
        if (!t->request->onData(std::string_view(data, n))) {
            t->stoppedByReader = true;
            return 0;
        }
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

// A status line starting with "HTTP/" clears what was gathered, so only the last response's
// headers are kept. Lines without a colon, or with the colon first, such as the blank line that
// ends the header block, are skipped. Returning n always lets the transfer go on.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers = Headers();  // a new response (after 100 Continue, say)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        // For example, "Content-Type: text/plain\r\n" is added as the name "Content-Type" with the
        // value "text/plain".
        t->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this
// periodically even while no data moves, so a cancel is noticed on a stalled connection too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (isCancelled(*t)) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char keeps std::tolower away from negative values, on which it is
        // undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// A pool of idle easy handles shared by every call on this Client, guarded by the mutex. Handles
// left in the pool are cleaned up when the Client goes away.
struct Client::Impl {
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    // The lock is dropped before curl_easy_init, so creating a fresh handle never blocks other
    // threads. The result is null if libcurl cannot make a handle.
    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl_easy_reset(h);  // keeps the connection cache
                return h;
            }
        }
        return curl_easy_init();
    }

    void give(CURL* h) {
        std::lock_guard lock(mutex);
        // At most 16 handles are kept. Any handle returned beyond that is cleaned up at once.
        if (idle.size() < 16) {
            idle.push_back(h);
        } else {
            curl_easy_cleanup(h);
        }
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    globalInit();
}

Client::~Client() = default;

// Takes a pooled handle, builds and checks the header list, sets every option, runs the transfer
// on the calling thread, gives the handle back, then maps the libcurl result to a response or an
// Error.
Result<ClientResponse> Client::send(const ClientRequest& request) const {
    if (request.cancel && request.cancel->load()) return Error("cancelled", "request cancelled", 0);
    CURL* h = impl_->take();
    if (!h) return Error("network", "cannot create a transfer handle", 0);

    Transfer t;
    t.request = &request;
    // libcurl writes into this buffer during the transfer. It is detached from the handle before
    // the handle goes back to the pool.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* list = nullptr;
    // If curl_slist_append fails it returns null. The old list is then kept and only that one
    // header is lost.
    const auto addHeader = [&list](const std::string& line) {
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    bool hasExpect = false, hasType = false;
    // A CR or LF would split the field into extra request lines, and a colon in the name would
    // move the name/value boundary. The handle goes back to the pool before the error is returned.
    for (const auto& [name, value] : request.headers.all()) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            curl_slist_free_all(list);
            impl_->give(h);
            return Error("bad-request", "header \"" + name + "\" is not a valid field", 0);
        }
        if (iequals(name, "Expect")) hasExpect = true;
        if (iequals(name, "Content-Type")) hasType = true;
        // In libcurl, "Name;" sends a header with an empty value, while "Name:" would remove the
        // header instead.
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before bodies.
    if (!hasExpect) addHeader("Expect:");
    // A body the caller gave no type goes without one (curl would call it a form).
    if (!hasType) addHeader("Content-Type:");
    // From here on the list is freed on every return. It must stay alive through curl_easy_perform
    // because the option keeps the pointer and does not copy the list.
    const std::unique_ptr<curl_slist, SlistDeleter> headers(list);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals, which it needs in a program where other threads run too.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx response reaches the caller as it is.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy from the environment never applies to loopback (unless no_proxy says more).
    if (!std::getenv("no_proxy") && !std::getenv("NO_PROXY")) {
        curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Without this setting libcurl never calls the progress callback, and a stalled transfer could
    // not be cancelled.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const std::string& m = request.method;
    // Any non-empty body is sent, and POST, PUT and PATCH always send one even when it is empty.
    // For example, DELETE with a body becomes a POST set up with CUSTOMREQUEST "DELETE". An empty
    // PUT sends a zero-length body.
    const bool sendsBody = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // POSTFIELDS makes libcurl send POST, so any other method is sent by name instead.
        if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Stays 0 when no response arrived, such as after a connect failure.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Both options point at locals of this call that die when it returns, so they are cleared
    // before another call can reuse the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    impl_->give(h);

    // A stop asked for by onData counts as success: the status and headers are returned, and the
    // body went to the reader. A cancel that happened first still wins.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedByReader && !t.cancelled)) {
        t.response.status = static_cast<int>(status);
        return std::move(t.response);
    }
    // The error buffer usually holds the more specific message. The generic text for the code is
    // used when the buffer is empty.
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK)
        return Error("cancelled", "request cancelled", 0);
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error("timeout", text, 0);
    return Error("network", text, 0);
}

Result<ClientResponse> Client::get(const std::string& url, const Headers& headers) const {
    ClientRequest req;
    req.url = url;
    req.headers = headers;
    return send(req);
}

// Sets the JSON content type only when the caller gave none.
Result<ClientResponse> Client::postJson(const std::string& url, std::string body,
                                        const Headers& headers) const {
    ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    if (!req.headers.has("Content-Type")) req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    return send(req);
}

}  // namespace corvanta::http
