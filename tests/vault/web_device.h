// One device of a workspace's member in tests of pages: its own data folder and an App signed
// in with one window, asked the way the browser asks (`/_app/vault/…` actions as htmx requests).
//
//   test::Device ada(backend, "ada@shop.example");     // member made with test::kPassword
//   ada.get("/stock").body; ada.act("/_app/vault/unlock", {{"passphrase", "…"}});
//   test::status(ada.page())                          // the vault's state on Settings → Encryption
//
// Threads: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "corvanta/http.h"
#include "corvanta/uuid.h"
#include "vault/passkey.h"
#include "workspace_backend.h"

namespace corvanta::test {

inline const char* kPassword = "sign-in password 1";

// One device (its own data folder) with one window signed in to the workspace.
class Device {
  public:
    // `shell`: the desktop shell's commands on this device (none: browser mode).
    Device(const WorkspaceBackend& backend, const std::string& email,
           web::vault::ShellCommand shell = nullptr) {
        dir_ = std::filesystem::temp_directory_path() / ("corvanta-vault-web-" + randomToken(6));
        std::filesystem::create_directories(dir_);
        web::AppSettings settings;
        settings.backendUrl = backend.url;
        settings.apikey = backend.apikey;
        settings.dataDir = dir_.string();
        settings.workspace = "shop";
        settings.shellCommand = std::move(shell);
        auto app = web::App::create(settings);
        if (app) app_ = std::move(*app);
        signedIn =
            app_ && post("/_app/auth/password", "email=" + http::percentEncode(email) +
                                                    "&password=" + http::percentEncode(kPassword))
                            .status == 303;
    }
    ~Device() {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    http::Response get(const std::string& target) { return send("GET", target, ""); }
    http::Response post(const std::string& target, const std::string& body) {
        return send("POST", target, body);
    }
    // The section an action answers with.
    std::string act(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string body;
        for (const auto& [k, v] : fields)
            body += (body.empty() ? "" : "&") + k + "=" + http::percentEncode(v);
        return post(path, body).body;
    }
    std::string page() { return get("/settings/encryption").body; }

    bool signedIn = false;

  private:
    http::Response send(const std::string& method, const std::string& target,
                        const std::string& body) {
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::splitTarget(r));
        r.body = body;
        r.headers.set("Host", "127.0.0.1");
        if (target.rfind("/_app/vault/", 0) == 0) r.headers.set("HX-Request", "true");
        if (method == "POST") r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return app_->handle(r, "window-1");
    }

    std::filesystem::path dir_;
    std::unique_ptr<web::App> app_;
};

// The vault's state shown on Settings → Encryption ("none", "locked", "unlocked", …).
inline std::string status(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m,
                           std::regex("data-testid=\"vault-section\" data-status=\"([a-z-]+)\"")))
        return "";
    return m[1];
}

// The text of the element with this test id.
inline std::string between(const std::string& html, const std::string& testId) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("data-testid=\"" + testId + "\">([^<]*)<")))
        return "";
    return m[1];
}

inline bool has(const std::string& html, const std::string& text) {
    return html.find(text) != std::string::npos;
}

}  // namespace corvanta::test
