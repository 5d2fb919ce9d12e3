// Folders that belong to a workspace or an account, per bucket, with two workspaces: only the
// owner writes there, and the answer to anyone else is the same whether or not the name is taken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace corvanta::backend::test {
namespace {

// Fixture whose two helpers take a caller's name, not a token: upload posts to a bucket path, and
// download reads back through the authenticated route, so private buckets are read with that
// caller's rights.
class StoragePaths : public EngineTest {
  protected:
    // headers is taken by value, so adding Content-Type does not change the caller's list; any
    // extra headers a case passes, such as x-upsert or x-metadata, are sent along with it.
    Reply upload(const std::string& as, const std::string& bucketPath, const std::string& type,
                 std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: " + type);
        // The body names the uploader (staffA writes "bytes of staffA"), so a later download can
        // show whether anyone but the owner replaced the object.
        return world.call("POST", "/storage/v1/object/" + bucketPath, as, "bytes of " + as,
                          headers);
    }
    Reply download(const std::string& as, const std::string& bucketPath) {
        return world.call("GET", "/storage/v1/object/authenticated/" + bucketPath, as);
    }
};

// One folder owned by a workspace or an account; owner is the caller who first puts an object
// named taken in it.
struct Folder {
    std::string bucket;
    std::string owner;  // who put the taken object there
    std::string folder;
    std::string type;
};

TEST_P(StoragePaths, OthersFoldersRefuseWritesAlikeWhetherTakenOrFree) {
    // Keyed by the name the cases use. The instruments and documents folders sit under workspace
    // A's id, and the avatars and screenshots folders under a user's id; the key screenshots maps
    // to the bucket report-screenshots.
    const std::map<std::string, Folder> folders = {
        {"instruments", {"instruments", "staffA", world.tenantA + "/images", "image/jpeg"}},
        {"documents", {"documents", "staffA", world.tenantA + "/contracts", "application/pdf"}},
        {"avatars", {"avatars", "clientA", world.userIds.at("clientA"), "image/png"}},
        {"screenshots", {"report-screenshots", "adminA", world.userIds.at("adminA"), "image/jpeg"}},
    };
    // Each owner must first be able to write its own folder, or the later taken-versus-free
    // comparisons would prove nothing, hence ASSERT.
    for (const auto& [key, f] : folders) {
        auto r = upload(f.owner, f.bucket + "/" + f.folder + "/taken", f.type);
        ASSERT_EQ(r.status, 200) << key << " " << r.body;
    }
    // Metadata naming workspace B, sent into a folder of workspace A: the path, not the claimed
    // workspace, decides who may write.
    std::string metaB = "x-metadata: {\"tenant_id\":\"" + world.tenantB + "\"}";
    // Each case expects one status for both the taken name and a free one: 403 for a signed-in
    // caller who is not the owner, 401 for anon.
    struct {
        const char* folder;
        const char* as;
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {"instruments", "adminB", {}, 403},
        {"instruments", "adminB", {"x-upsert: true"}, 403},
        {"instruments", "adminB", {metaB}, 403},  // its own workspace named, A's folder used
        {"instruments", "clientA", {}, 403},      // a member, not of the team
        {"instruments", "anon", {}, 401},
        {"documents", "adminB", {}, 403},
        {"documents", "adminB", {"x-upsert: true"}, 403},
        {"documents", "clientA", {}, 403},
        {"documents", "anon", {}, 401},
        {"avatars", "staffA", {}, 403},
        {"avatars", "staffA", {"x-upsert: true"}, 403},
        {"avatars", "adminB", {}, 403},
        {"avatars", "anon", {}, 401},
        {"screenshots", "adminB", {}, 403},
        {"screenshots", "staffA", {}, 403},
        {"screenshots", "anon", {}, 401},
    };
    int n = 0;
    for (const auto& c : cases) {
        const Folder& f = folders.at(c.folder);
        // A fresh name per case (free-1, free-2, …), so an object left behind by one case cannot
        // affect the free-name check of another.
        std::string free = "free-" + std::to_string(++n);
        SCOPED_TRACE(std::string(c.folder) + " as " + c.as + " #" + std::to_string(n));
        auto taken = upload(c.as, f.bucket + "/" + f.folder + "/taken", f.type, c.headers);
        auto open = upload(c.as, f.bucket + "/" + f.folder + "/" + free, f.type, c.headers);
        EXPECT_EQ(taken.status, c.status) << taken.body;
        EXPECT_EQ(open.status, c.status) << open.body;
        // Equal error codes mean a refusal does not reveal whether the name is already in use.
        EXPECT_EQ(taken.json()["code"], open.json()["code"]);
        // Nothing was written: the owner's object is as it was, the free name stays free.
        EXPECT_EQ(download(f.owner, f.bucket + "/" + f.folder + "/taken").body,
                  "bytes of " + f.owner);
        // The owner gets 404 on the free name, which proves the refused upload stored nothing.
        EXPECT_EQ(download(f.owner, f.bucket + "/" + f.folder + "/" + free).status, 404);
    }
    // Nothing planted is served from the public bucket either.
    EXPECT_EQ(world
                  .call("GET",
                        "/storage/v1/object/public/instruments/" + world.tenantA + "/images/free-1",
                        "anon")
                  .status,
              404);
    // The owners still write their own folders.
    EXPECT_EQ(upload("adminA", "instruments/" + world.tenantA + "/images/new", "image/jpeg").status,
              200);
    // The owner may still replace its own taken object when it sends x-upsert.
    EXPECT_EQ(upload("staffA", "instruments/" + world.tenantA + "/images/taken", "image/jpeg",
                     {"x-upsert: true"})
                  .status,
              200);
    // The same leaf name under workspace B's own folder is a different path, so adminB's first
    // upload there succeeds.
    EXPECT_EQ(
        upload("adminB", "instruments/" + world.tenantB + "/images/taken", "image/jpeg").status,
        200);
    // A folder of one workspace with metadata naming another is refused, not filed elsewhere.
    EXPECT_EQ(upload("staffA", "documents/" + world.tenantA + "/contracts/mixed", "application/pdf",
                     {metaB})
                  .status,
              400);
}

// Others asking about private objects get the same answer whether or not the name exists: 404 on
// download, info and sign, and an empty removal result.
TEST_P(StoragePaths, OthersPrivateObjectsReadAlikeWhetherTakenOrFree) {
    std::string doc = "documents/" + world.tenantA + "/contracts/";
    std::string shot = "report-screenshots/" + world.userIds.at("adminA") + "/";
    ASSERT_EQ(upload("staffA", doc + "taken", "application/pdf").status, 200);
    ASSERT_EQ(upload("adminA", shot + "taken", "image/jpeg").status, 200);
    for (const auto& base : {doc, shot}) {
        for (const char* as : {"adminB", "clientA"}) {
            // For the screenshots folder only adminB is tried; clientA is checked against the
            // documents folder alone.
            if (base == shot && std::string(as) == "clientA") continue;
            SCOPED_TRACE(base + " as " + as);
            for (const char* name : {"taken", "free"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(download(as, base + name).status, 404);
                EXPECT_EQ(world.call("GET", "/storage/v1/object/info/" + base + name, as).status,
                          404);
                EXPECT_EQ(world
                              .call("POST", "/storage/v1/object/sign/" + base + name, as,
                                    R"({"expiresIn":60})")
                              .status,
                          404);
                // With base "documents/<tenantA>/contracts/" and name "taken", this yields bucket
                // "documents" and path "<tenantA>/contracts/taken", the form the removal request
                // takes.
                std::string bucket = base.substr(0, base.find('/'));
                std::string path = base.substr(base.find('/') + 1) + name;
                auto rm = world.call("DELETE", "/storage/v1/object/" + bucket, as,
                                     Json({{"prefixes", {path}}}).dump());
                // Removal answers 200 with an empty list, the same as for a name that does not
                // exist.
                EXPECT_EQ(rm.status, 200);
                EXPECT_EQ(rm.json(), Json::array());
            }
        }
    }
    // The owners' objects are still readable, so none of the removals above deleted anything.
    EXPECT_EQ(download("adminA", doc + "taken").status, 200);
    EXPECT_EQ(download("adminA", shot + "taken").status, 200);
}

// Each test runs once per engine parameter, false and true, and engineName gives the two runs
// their names.
INSTANTIATE_TEST_SUITE_P(Engines, StoragePaths, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
