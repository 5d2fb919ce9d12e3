// Provenance seals against the backend program and a real local time-stamping authority
// (`corvanta-backend tsa`). Between the backend and the authority stands a small relay that can
// spoil the exchange the way a broken or hostile authority would.
#include <openssl/ts.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvanta/base64.h"
#include "corvanta/http_server.h"
#include "corvanta/provenance_file.h"
#include "corvanta/seal_record.h"
#include "corvanta/uuid.h"
#include "support.h"

namespace corvanta::backend::test {
namespace {

// Each mode names what the relay does with one time-stamp exchange: Pass forwards it untouched,
// Garbage answers with a body that is not a time-stamp reply, WrongNonce, OtherImprint and
// WeakHash alter the request before forwarding, Untrusted forwards it untouched to the second
// authority, and Down answers 503 without forwarding.
enum class Relay { Pass, Garbage, WrongNonce, OtherImprint, Untrusted, WeakHash, Down };

// Rewrites a time-stamp request before it goes on: another nonce, another imprint, or SHA-1.
std::string rewrite(const std::string& der, Relay how) {
    // d2i_TS_REQ advances the pointer it is given, so a separate local is used rather than
    // der.data() itself.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size()));
    // A body that does not parse as a time-stamp request is forwarded unchanged, so the authority
    // gets to refuse it.
    if (!req) return der;
    // Only the nonce is replaced here; the imprint stays correct, so any refusal must come from
    // the backend comparing the reply's nonce with the one it sent.
    if (how == Relay::WrongNonce) {
        ASN1_INTEGER* nonce = ASN1_INTEGER_new();
        ASN1_INTEGER_set(nonce, 12345);
        TS_REQ_set_nonce(req, nonce);
        // The OpenSSL setter stores its own duplicate of the integer, so the local one is released
        // straight away.
        ASN1_INTEGER_free(nonce);
    } else {
        // The brace list sets the first three bytes and the rest are zero, giving a digest that
        // cannot match the real file; 32 bytes is the length of a SHA-256 value.
        unsigned char other[32] = {1, 2, 3};
        TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(req);
        // For WeakHash the algorithm becomes SHA-1 and the message 20 bytes, the SHA-1 length, so
        // the request stays well formed but uses the weaker hash.
        if (how == Relay::WeakHash) {
            X509_ALGOR* sha1 = X509_ALGOR_new();
            X509_ALGOR_set0(sha1, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr);
            TS_MSG_IMPRINT_set_algo(imprint, sha1);
            X509_ALGOR_free(sha1);
            TS_MSG_IMPRINT_set_msg(imprint, other, 20);
        } else {
            // OtherImprint keeps the algorithm and swaps in the wrong 32-byte digest, so the
            // authority stamps a value that is not the file's.
            TS_MSG_IMPRINT_set_msg(imprint, other, 32);
        }
    }
    // Two-pass DER encoding: the call with a null output returns only the length, and the second
    // call writes into the sized string and moves q past the bytes it wrote.
    int n = i2d_TS_REQ(req, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* q = reinterpret_cast<unsigned char*>(out.data());
    i2d_TS_REQ(req, &q);
    TS_REQ_free(req);
    return out;
}

// Run once per engine (GetParam(): PostgreSQL when true).
class ProvenanceSeal : public ::testing::TestWithParam<bool> {
  protected:
    // The two authorities get separate data directories under one temporary root, so each has its
    // own key and certificate and the second one's stamps do not chain to the first one's CA.
    void SetUp() override {
        base = std::filesystem::temp_directory_path() / ("corvanta-seal-" + newUuid());
        // Port 0 lets the system pick a free port; baseUrl later reports the one chosen.
        ASSERT_TRUE(authority.start(CORVANTA_BACKEND_BIN, {"tsa", "--data", (base / "a").string(),
                                                           "--listen", "127.0.0.1:0"}));
        ASSERT_TRUE(stranger.start(CORVANTA_BACKEND_BIN, {"tsa", "--data", (base / "b").string(),
                                                          "--listen", "127.0.0.1:0"}));
        // Every time-stamp call from the backend arrives at this relay, which decides through pass
        // what reaches an authority.
        relay = std::make_unique<http::Server>(http::ServerOptions{},
                                               [this](const http::Request& r) { return pass(r); });
        // The relay must be running and both variables set before world.setUp, because the backend
        // started there is pointed at the relay's URL and at the first authority's CA file.
        ASSERT_TRUE(relay->start().ok());
        ::setenv("CORVANTA_TSA_URL", relay->baseUrl().c_str(), 1);
        ::setenv("CORVANTA_TSA_CA_FILE", caFile().c_str(), 1);
        world.binary = CORVANTA_BACKEND_BIN;
        ASSERT_TRUE(world.setUp(GetParam())) << "backend did not start";
        // Every test starts with one instrument in tenant A, created by adminA.
        instrument = addInstrument("adminA", world.tenantA, "V-100");
    }
    // The backend is stopped first so that no seal call is still going through the relay when the
    // relay and the authorities go away; the temporary tree is removed last, ignoring errors.
    void TearDown() override {
        world.tearDown();
        relay->stop();
        authority.stop();
        stranger.stop();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // The CA file lies in the first authority's data directory, so only stamps signed by that
    // authority chain to the trust root the backend is given.
    std::string caFile() const { return (base / "a" / "tsa" / "ca.pem").string(); }

    // Relay handler: reads the current mode, then either answers by itself or forwards the request
    // to an authority and passes the reply back.
    http::Response pass(const http::Request& r) {
        Relay how;
        {
            // mode is changed by relayAs from the test body while this handler runs inside the
            // relay server, so both sides take the same mutex; the lock is dropped before any
            // network call.
            std::lock_guard lock(mutex);
            how = mode;
        }
        if (how == Relay::Garbage)
            return http::Response::text(200, "certainly a time stamp",
                                        "application/timestamp-reply");
        if (how == Relay::Down) return http::Response::text(503, "down");
        http::ClientRequest fwd;
        fwd.method = "POST";
        // Untrusted differs from Pass only in the target: the bytes are the backend's own, but the
        // reply is signed by the stranger authority.
        fwd.url = (how == Relay::Untrusted ? stranger : authority).baseUrl() + "/";
        fwd.headers.set("Content-Type", "application/timestamp-query");
        // Pass and Untrusted keep the original body; every other forwarding mode rewrites it, with
        // rewrite choosing the change from the mode.
        fwd.body = how == Relay::Pass || how == Relay::Untrusted ? r.body : rewrite(r.body, how);
        auto answer = client.send(fwd);
        // A failed forward is reported as 502, a status the backend sees as a broken authority.
        if (!answer) return http::Response::text(502, "relay failed");
        http::Response out;
        out.status = answer->status;
        out.body = answer->body;
        // The content type is set to a time-stamp reply whatever the authority sent, so the
        // backend's decision rests on the body and status alone.
        out.headers.set("Content-Type", "application/timestamp-reply");
        return out;
    }
    // Switches the relay's behaviour for the following seal calls; it is used between calls, never
    // during one.
    void relayAs(Relay how) {
        std::lock_guard lock(mutex);
        mode = how;
    }

    // Creates an instrument with a client-made id and returns that id; EXPECT_EQ rather than
    // ASSERT_EQ because gtest's fatal assertions can only be used in functions returning void.
    std::string addInstrument(const std::string& as, const std::string& tenant,
                              const std::string& stockNo) {
        std::string id = newUuid();
        auto r = world.call("POST", "/rest/v1/instruments", as,
                            Json{{"id", id}, {"tenant_id", tenant}, {"stock_no", stockNo}}.dump());
        EXPECT_EQ(r.status, 201) << r.body;
        return id;
    }
    // Posts one provenance entry as adminA, always in tenant A; id, tenant and instrument are
    // written over whatever the caller put in fields.
    std::string addEntry(const std::string& instrumentId, Json fields) {
        std::string id = newUuid();
        fields["id"] = id;
        fields["tenant_id"] = world.tenantA;
        fields["instrument_id"] = instrumentId;
        auto r = world.call("POST", "/rest/v1/instrument_provenance", "adminA", fields.dump());
        EXPECT_EQ(r.status, 201) << r.body;
        return id;
    }
    // Calls the seal function with action "seal" or "verify"; the caller defaults to staffA, which
    // lets the tests tell the team's seal rights apart from adminA's.
    Reply seal(const std::string& action, const std::string& id, const std::string& as = "staffA") {
        return world.call("POST", "/functions/v1/provenance-seal", as,
                          Json{{"action", action}, {"instrumentId", id}}.dump());
    }
    // Returns the "error" member of the reply, or an empty string when the body is not a JSON
    // object or has no such member.
    std::string errorOf(const Reply& r) {
        auto j = r.json();
        return j.is_object() ? j.value("error", "") : "";
    }

    // Temporary root for both authorities' data and for the unpacked seal record.
    std::filesystem::path base;
    corvanta::test::ServerProcess authority, stranger;
    // Held by pointer so it can be built in SetUp with a handler that captures this.
    std::unique_ptr<http::Server> relay;
    // Used only by pass to forward requests to an authority.
    http::Client client;
    // Guards mode, shared between the test body and the relay handler.
    std::mutex mutex;
    Relay mode = Relay::Pass;
    World world;
    // Id of the instrument created in SetUp.
    std::string instrument;
};

// The same instrument is sealed once and then verified after each edit, so every verify compares
// against that single seal.
TEST_P(ProvenanceSeal, SealsTheStoredFileAndFollowsItsChanges) {
    std::string owner = addEntry(instrument, {{"kind", "owner"},
                                              {"event_date", "1890-02"},
                                              {"title", "Bought from the maker"},
                                              {"party", "J. Hill"}});
    addEntry(instrument, {{"kind", "exhibition"},
                          {"event_date", "1950"},
                          {"title", "Cremona"},
                          {"is_public", true}});
    auto sealed = seal("seal", instrument);
    ASSERT_EQ(sealed.status, 200) << sealed.body;
    Json s = sealed.json()["seal"];
    // token.ok reports that the stored time-stamp token checks out, separately from whether the
    // data still matches.
    EXPECT_TRUE(sealed.json()["token"]["ok"].get<bool>());
    // The digest is the one of the stored entries' canonical file, worked out independently.
    auto expected = provenance::canonicalFile(
        instrument,
        {{.kind = "owner", .date = "1890-2", .title = "Bought from the maker", .party = "J. Hill"},
         {.kind = "exhibition", .date = "1950", .title = "Cremona"}});
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(s["digest"], provenance::sha256Hex(*expected));
    EXPECT_EQ(s["format"], "corvanta-provenance/1");
    EXPECT_EQ(s["entry_count"], 2);
    // The host is the relay's loopback address, because the backend only ever talks to the relay.
    EXPECT_EQ(s["tsa_host"], "127.0.0.1");
    EXPECT_FALSE(s["tsa_serial"].get<std::string>().empty());
    // A trailing Z marks sealed_at as a UTC time.
    EXPECT_EQ(s["sealed_at"].get<std::string>().back(), 'Z') << s["sealed_at"];

    // Readable by the workspace's team through REST, never written there.
    auto rows = world.call("GET",
                           "/rest/v1/provenance_seals?instrument_id=eq." + instrument +
                               "&select=id,digest&order=created_at.desc&limit=1",
                           "adminA");
    ASSERT_EQ(rows.status, 200);
    EXPECT_EQ(rows.json()[0]["id"], s["id"]);
    // A client account must either be refused or see no seals at all; both outcomes are accepted.
    auto client = world.call("GET", "/rest/v1/provenance_seals?select=id", "clientA");
    EXPECT_TRUE(client.status == 403 || client.json().empty()) << client.body;
    // Even an admin cannot insert a seal row directly through REST, so seals can only come from
    // the seal function.
    auto forged = world.call("POST", "/rest/v1/provenance_seals", "adminA",
                             Json{{"tenant_id", world.tenantA},
                                  {"instrument_id", instrument},
                                  {"format", "corvanta-provenance/1"},
                                  {"digest", "00"},
                                  {"entry_count", 1},
                                  {"token", "AA=="}}
                                 .dump());
    EXPECT_GE(forged.status, 400);

    struct Step {
        const char* what;
        Json patch;
        const char* state;
    };
    // Patches build on each other: a step's change stays in place for the steps after it, so the
    // last step's title change is checked on top of the whitespace and public-flag edits.
    const Step steps[] = {
        {"unchanged", Json::object(), "unchanged"},
        {"trailing blanks and Windows line ends",
         {{"title", "Bought from the maker  \r\n"}},
         "unchanged"},
        {"public flag", {{"is_public", true}}, "unchanged"},
        {"another title", {{"title", "Bought from his widow"}}, "changed"},
    };
    // Each step patches the owner entry, then verifies: whitespace and line-end changes and the
    // public flag must leave the state unchanged, while a real title change must turn it into
    // changed.
    for (const Step& step : steps) {
        // An empty patch skips the PATCH, so the first step verifies the freshly sealed data.
        if (!step.patch.empty()) {
            auto p = world.call("PATCH", "/rest/v1/instrument_provenance?id=eq." + owner, "adminA",
                                step.patch.dump());
            ASSERT_LT(p.status, 300) << p.body;
        }
        auto v = seal("verify", instrument);
        ASSERT_EQ(v.status, 200) << v.body;
        EXPECT_EQ(v.json()["state"], step.state) << step.what;
        EXPECT_TRUE(v.json()["token"]["ok"].get<bool>()) << step.what << v.body;
        // Verifying never creates a new seal; it always reports the one made at the start.
        EXPECT_EQ(v.json()["seal"]["id"], s["id"]);
    }
}

// The names and bytes of every file in a ZIP.
std::map<std::string, std::string> unzip(const std::string& bytes) {
    std::map<std::string, std::string> out;
    zip_error_t err;
    // A last argument of 0 tells libzip not to free the buffer, so bytes must stay alive until the
    // archive is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    // ZIP_CHECKCONS makes the open fail on an inconsistent archive rather than reading whatever is
    // there.
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
    if (!z) {
        // When opening fails, the source still belongs to the caller and is freed here.
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // Each file's buffer is sized from its stat entry before reading.
        std::string data(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        // A std::map keeps names in sorted order, which the test below relies on when it compares
        // the list of names.
        out[st.name] = std::move(data);
    }
    zip_close(z);
    return out;
}

// The downloaded record is checked by OpenSSL's own command, exactly as its README says.
TEST_P(ProvenanceSeal, TheSealRecordVerifiesWithOpenSsl) {
    const std::vector<provenance::Entry> entries = {
        {.kind = "owner", .date = "1890", .title = "Caf\xC3\xA9 owner", .party = "A. B."},
        {.kind = "restoration",
         .date = "1955-03-01",
         .title = "Top repaired",
         .note = "Line\nTwo"}};
    // Absent optional fields are sent as JSON null.
    for (const auto& e : entries)
        addEntry(instrument, {{"kind", e.kind},
                              {"event_date", *e.date},
                              {"title", *e.title},
                              {"party", e.party ? Json(*e.party) : Json()},
                              {"note", e.note ? Json(*e.note) : Json()}});
    auto sealed = seal("seal", instrument);
    ASSERT_EQ(sealed.status, 200) << sealed.body;
    Json s = sealed.json()["seal"];
    // The file is rebuilt on the test side from the same entries; the seal can only verify if the
    // backend sealed exactly these bytes.
    auto file = provenance::canonicalFile(instrument, entries);
    // The seal's token is the base64 of the DER time-stamp reply that the record stores as
    // seal.tsr.
    auto der = base64Decode(s["token"].get<std::string>());
    ASSERT_TRUE(file.ok() && der);

    // The record is built from the seal's own response fields, the way a download of the record
    // would be.
    provenance::SealRecord record{.file = *file,
                                  .response = *der,
                                  .digest = s["digest"],
                                  .entries = s["entry_count"],
                                  .sealedAt = s["sealed_at"],
                                  .authority = s["tsa_name"],
                                  .authorityHost = s["tsa_host"],
                                  .serial = s["tsa_serial"],
                                  .policy = s["policy_oid"],
                                  .containsOwners = true,
                                  .texts = {.title = "Seal record", .steps = "Check it:"}};
    auto zip = provenance::sealRecordZip(record);
    ASSERT_TRUE(zip.ok()) << zip.error().describe();
    auto files = unzip(*zip);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    // The names are in alphabetical order because they come out of the sorted map, not in the
    // archive's order.
    EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "provenance-file.json", "seal.json",
                                               "seal.tsr", "tsa-certificate.pem"}));
    EXPECT_EQ(files["provenance-file.json"], *file);
    Json facts = Json::parse(files["seal.json"]);
    EXPECT_EQ(facts["digest_sha256"], s["digest"]);
    EXPECT_EQ(facts["contains_owners"], true);

    // The record's files are written to disk because the openssl command reads files by name.
    auto dir = base / "record";
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir / name, std::ios::binary);
        out << bytes;
    }
    // Runs openssl ts -verify inside the record's directory with stderr merged into stdout and
    // returns all output; if the command cannot be started the text is empty, which counts as a
    // failed check.
    auto verify = [&](const std::string& caFile) {
        std::string cmd = "cd '" + dir.string() +
                          "' && openssl ts -verify -data provenance-file.json -in seal.tsr "
                          "-CAfile '" +
                          caFile + "' 2>&1";
        std::string text;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p)) text += buf;
            ::pclose(p);
        }
        return text;
    };
    // The record verifies both against the authority's CA file and against the certificate shipped
    // inside the record, the latter given as a path relative to that directory.
    EXPECT_NE(verify(caFile()).find("Verification: OK"), std::string::npos);
    EXPECT_NE(verify("tsa-certificate.pem").find("Verification: OK"), std::string::npos);
    // A file that differs by one character fails the same check.
    {
        // Opening the stream truncates the file, which is then rewritten with one extra trailing
        // space.
        std::ofstream out(dir / "provenance-file.json", std::ios::binary);
        out << *file << " ";
    }
    EXPECT_EQ(verify(caFile()).find("Verification: OK"), std::string::npos);
}

// After a first good seal a second entry is added, so the data has changed and every later seal
// attempt would replace the first seal if it succeeded.
TEST_P(ProvenanceSeal, AFaultyAuthorityLeavesThePreviousSeal) {
    addEntry(instrument, {{"kind", "owner"}, {"event_date", "1901"}, {"title", "Estate"}});
    auto first = seal("seal", instrument);
    ASSERT_EQ(first.status, 200) << first.body;
    Json firstId = first.json()["seal"]["id"];
    addEntry(instrument, {{"kind", "publication"}, {"event_date", "1930"}, {"title", "Catalogue"}});

    // Every case where the reply is present but wrong, including a valid reply from the wrong
    // authority, maps to tsa_invalid; an authority that refuses the SHA-1 request maps to
    // tsa_rejected, and a 503 maps to tsa_unreachable.
    const std::pair<Relay, const char*> cases[] = {
        {Relay::Garbage, "tsa_invalid"},      {Relay::WrongNonce, "tsa_invalid"},
        {Relay::OtherImprint, "tsa_invalid"}, {Relay::Untrusted, "tsa_invalid"},
        {Relay::WeakHash, "tsa_rejected"},    {Relay::Down, "tsa_unreachable"},
    };
    for (const auto& [how, code] : cases) {
        relayAs(how);
        auto r = seal("seal", instrument);
        // The mode is printed as its number so a failure says which case broke.
        EXPECT_EQ(errorOf(r), code) << static_cast<int>(how) << " " << r.body;
        EXPECT_GE(r.status, 400);
    }
    relayAs(Relay::Pass);
    // With the relay working again, verify still finds the first seal, and state is changed
    // because of the entry added after it.
    auto v = seal("verify", instrument);
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(v.json()["seal"]["id"], firstId);
    EXPECT_EQ(v.json()["state"], "changed");
    EXPECT_TRUE(v.json()["token"]["ok"].get<bool>()) << v.body;
}

// Sets up an instrument with one entry, one with none, and one whose only entry carries an
// encrypted title.
TEST_P(ProvenanceSeal, Refusals) {
    addEntry(instrument, {{"kind", "owner"}, {"event_date", "1901"}, {"title", "Estate"}});
    std::string empty = addInstrument("adminA", world.tenantA, "V-101");
    std::string locked = addInstrument("adminA", world.tenantA, "V-102");
    addEntry(locked, {{"kind", "owner"},
                      {"event_date", "0000"},
                      {"title", "\xF0\x9F\x94\x92"},
                      {"title_enc", "sealed-text"}});

    // Another workspace's instrument is refused exactly like one that does not exist.
    auto foreign = seal("seal", instrument, "adminB");
    auto missing = seal("seal", newUuid(), "adminB");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, missing.body);
    EXPECT_EQ(seal("verify", instrument, "adminB").body, missing.body);

    // An instrument without entries is refused with "empty", and one holding encrypted text with
    // "vault".
    EXPECT_EQ(errorOf(seal("seal", empty)), "empty");
    EXPECT_EQ(errorOf(seal("seal", locked)), "vault");
    // A client account of the same tenant is refused with 403.
    EXPECT_EQ(seal("seal", instrument, "clientA").status, 403);

    // A workspace that requires a second factor needs it for sealing too.
    auto mfa = world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA, "adminA",
                          R"({"mfa_required_from":"2020-01-01T00:00:00Z"})");
    ASSERT_LT(mfa.status, 300) << mfa.body;
    EXPECT_EQ(errorOf(seal("seal", instrument)), "mfa_required");
    world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA, "adminA",
               R"({"mfa_required_from":null})");

    // Once the tenant turns the vault on, sealing is refused even for an instrument without
    // encrypted entries.
    auto vault = world.call("PATCH", "/rest/v1/tenants?id=eq." + world.tenantA, "adminA",
                            R"({"vault_enabled":true})");
    ASSERT_LT(vault.status, 300) << vault.body;
    EXPECT_EQ(errorOf(seal("seal", instrument)), "vault");
    // No seal row exists for tenant A at this point, because every seal attempt in this test has
    // been refused.
    EXPECT_EQ(world.call("GET", "/rest/v1/provenance_seals?select=id", "adminA").body, "[]");

    // Each account has a small burst of seals, counted before anything else is looked at.
    std::string last;
    // Random ids make each attempt a 404, and the loop stops at the first rate_limited answer, or
    // after 12 attempts without one.
    for (int i = 0; i < 12 && last != "rate_limited"; ++i)
        last = errorOf(seal("seal", newUuid(), "adminA"));
    EXPECT_EQ(last, "rate_limited");
}

// With no authority URL configured, sealing is refused with 503 and tsa_not_configured; the next
// test's SetUp sets the variable again.
TEST_P(ProvenanceSeal, WithoutAnAuthorityNothingIsAsked) {
    ::unsetenv("CORVANTA_TSA_URL");
    // The backend is restarted so it starts without the unset variable.
    ASSERT_TRUE(world.restart());
    addEntry(instrument, {{"kind", "owner"}, {"event_date", "1901"}, {"title", "Estate"}});
    auto r = seal("seal", instrument);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errorOf(r), "tsa_not_configured");
}

// Each test runs twice, with false and then true as the engine flag; engineName turns the flag
// into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Engines, ProvenanceSeal, ::testing::Values(false, true), engineName);

}  // namespace
}  // namespace corvanta::backend::test
