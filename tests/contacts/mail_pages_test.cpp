// The bulk e-mail's image upload through the interface against the real backend: an image
// is shrunk to at most 1400 pixels wide and stored in the workspace's `email-images` folder of
// the public bucket; a file that is not a JPEG, PNG, GIF or WebP image, or one too large, is
// refused with its text and nothing is stored.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/app.h"
#include "corvanta/base64.h"
#include "corvanta/http.h"
#include "corvanta/http_client.h"
#include "corvanta/image_resize.h"
#include "corvanta/uuid.h"
#include "workspace_backend.h"

using namespace corvanta;

namespace {

// A grey picture of `width` × `height` in `format` ("jpeg" or "png").
std::string picture(int width, int height, const std::string& format) {
    static const bool started = VIPS_INIT("contacts-test") == 0;
    EXPECT_TRUE(started);
    VipsImage *black = nullptr, *grey = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
    EXPECT_EQ(vips_linear1(black, &grey, 1.0, 128.0, nullptr), 0);
    void* buf = nullptr;
    size_t len = 0;
    int rc = format == "png" ? vips_pngsave_buffer(grey, &buf, &len, nullptr)
                             : vips_jpegsave_buffer(grey, &buf, &len, nullptr);
    EXPECT_EQ(rc, 0);
    g_object_unref(grey);
    g_object_unref(black);
    std::string out(static_cast<char*>(buf), len);
    g_free(buf);
    return out;
}

class BulkImages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        backend_ = new test::WorkspaceBackend(CORVANTA_BACKEND_BIN);
        if (!backend_->start()) return;
        dir_ = std::filesystem::temp_directory_path() / ("corvanta-contacts-web-" + randomToken(6));
        std::filesystem::create_directories(dir_);
        web::AppSettings settings;
        settings.backendUrl = backend_->url;
        settings.apikey = backend_->apikey;
        settings.dataDir = dir_.string();
        settings.workspace = "shop";
        auto app = web::App::create(settings);
        if (!app) return;
        app_ = app->release();
        auto signedIn = post("/_app/auth/password", "email=admin%40shop.example&password=" +
                                                        http::percentEncode(backend_->password));
        ready_ = signedIn.status == 303;
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
        if (backend_) backend_->stop();
        delete backend_;
        backend_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "the backend or the interface did not start"; }

    static http::Response post(const std::string& target, const std::string& body) {
        http::Request r;
        r.method = "POST";
        r.target = target;
        EXPECT_TRUE(http::splitTarget(r));
        r.body = body;
        r.headers.set("Host", "127.0.0.1");
        if (target.starts_with("/_app/contacts/")) r.headers.set("HX-Request", "true");
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        return app_->handle(r, "window-1");
    }
    // Posts a file as the dialog does: its name, size and Base64url bytes.
    static http::Response upload(const std::string& name, const std::string& bytes,
                                 bool withData = true) {
        std::string body =
            "name=" + http::percentEncode(name) + "&size=" + std::to_string(bytes.size());
        if (withData) body += "&data=" + base64UrlEncode(bytes);
        return post("/_app/contacts/bulk/image", body);
    }
    static std::string storedUrl(const std::string& html) {
        std::smatch m;
        if (!std::regex_search(html, m, std::regex("name=\"images\" value=\"([^\"]+)\"")))
            return "";
        return m[1];
    }
    static std::string fetch(const std::string& url) {
        http::Client client;
        http::ClientRequest r;
        r.method = "GET";
        r.url = url;
        auto answer = client.send(r);
        EXPECT_TRUE(answer.ok());
        return answer && answer->status == 200 ? answer->body : std::string();
    }

    static test::WorkspaceBackend* backend_;
    static web::App* app_;
    static std::filesystem::path dir_;
    static bool ready_;
};
test::WorkspaceBackend* BulkImages::backend_ = nullptr;
web::App* BulkImages::app_ = nullptr;
std::filesystem::path BulkImages::dir_;
bool BulkImages::ready_ = false;

// A wide photo is stored 1400 pixels wide in the workspace's folder; a small one keeps its
// size (never enlarged) and its PNG type; the address shown is the public one of that file.
TEST_F(BulkImages, ImagesAreShrunkAndStoredInTheWorkspacesFolder) {
    struct Case {
        std::string name, format;
        int width, height;
        int storedWidth, storedHeight;
        std::string type;
    } cases[] = {
        {"Geige von oben.jpg", "jpeg", 3000, 2000, 1400, 933, "image/jpeg"},
        {"image.png", "png", 300, 120, 300, 120, "image/png"},
    };
    for (const auto& c : cases) {
        auto answer = upload(c.name, picture(c.width, c.height, c.format));
        ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
        std::string url = storedUrl(answer.body);
        std::regex path(".*/storage/v1/object/public/instruments/" + backend_->tenantId +
                        "/email-images/[0-9]{13}-[0-9a-z]{8}-[A-Za-z0-9._-]+$");
        EXPECT_TRUE(std::regex_match(url, path)) << url;
        std::string stored = fetch(url);
        ASSERT_FALSE(stored.empty()) << url;
        auto read = resizeImage(stored, c.type, {});
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->width, c.storedWidth) << c.name;
        EXPECT_EQ(read->height, c.storedHeight) << c.name;
    }
}

TEST_F(BulkImages, NonImagesAndOverLargeFilesAreRefusedWithTheirText) {
    const std::string notAnImage = "This file is not an image.";
    struct Case {
        std::string name, bytes;
        bool withData;
        std::string text;
    } cases[] = {
        {"logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>",
         true, notAnImage},
        {"invoice.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n", true, notAnImage},
        {"notes.txt", "just text", true, notAnImage},
        // A JPEG's first bytes and nothing after them.
        {"cut.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\0'), true, notAnImage},
        {"huge.jpg", std::string(6'000'001, 'x'), false, "The file is too large (max. 6 MB)."},
    };
    for (const auto& c : cases) {
        auto answer = upload(c.name, c.bytes, c.withData);
        EXPECT_EQ(answer.status, 422) << c.name;
        EXPECT_EQ(storedUrl(answer.body), "") << c.name;
        EXPECT_NE(answer.headers.getOr("HX-Trigger").find(c.text), std::string::npos)
            << c.name << ": " << answer.headers.getOr("HX-Trigger");
    }
    // Data that is not Base64url at all.
    auto garbled = post("/_app/contacts/bulk/image", "name=x.jpg&size=3&data=%2B%2F%3D%25");
    EXPECT_EQ(garbled.status, 422);
}

}  // namespace
