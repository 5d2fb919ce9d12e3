/*
 * Tests the pure helpers that turn app-level values into backend REST requests and back. These
 * cover storage references read from URLs or plain "bucket/path" text, stored upload names,
 * field/column renaming, sort text, equality filters, the entity catalogue, the references a row
 * holds, and paging windows. Every test feeds fixed inputs and compares the result with literal
 * expected values, without a network or database. Where a helper refuses input, the tests check
 * that the Result is not ok and, for storage references, its error code.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/entities.h"
#include "data/paging.h"
#include "data/rest_names.h"
#include "data/storage_ref.h"

namespace corvanta::data {
namespace {

using nlohmann::json;

// Every accepted form reduces to a bucket plus a percent-decoded path: public, sign and
// authenticated object URLs, a relative /storage/v1 address, and plain text. Anything after "?" is
// dropped, and %20, %C3%A9 and %2B decode to a space, "é" and "+".
TEST(StorageRef, ParsesEveryAddressFormAndPlainPaths) {
    struct Case {
        const char* text;
        StorageRef want;
    } cases[] = {
        {"https://x.example/storage/v1/object/public/instruments/t1/a%20b%C3%A9.jpg",
         {"instruments", "t1/a bé.jpg"}},
        {"https://x.example/storage/v1/object/sign/documents/t1/c.pdf?token=eyJ.abc&x=1",
         {"documents", "t1/c.pdf"}},
        {"http://127.0.0.1:54321/storage/v1/object/authenticated/report-screenshots/r/1.png",
         {"report-screenshots", "r/1.png"}},
        {"/storage/v1/object/public/avatars/u/me.webp?width=64", {"avatars", "u/me.webp"}},
        {"documents/t1/id-photos/p%2B1.jpg", {"documents", "t1/id-photos/p+1.jpg"}},
        {"instruments/a.b/c", {"instruments", "a.b/c"}},
    };
    for (const auto& c : cases) {
        auto r = parseStorageRef(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.text;
    }
    // storagePath joins bucket and path with one "/", the same shape as the plain form
    // parseStorageRef accepts.
    EXPECT_EQ(storagePath({"documents", "t/x.pdf"}), "documents/t/x.pdf");
}

// Refused inputs include ".." raw, percent-encoded or inside a name, a bare or empty bucket, a
// leading "/", an address outside /storage/v1/object, bad or cut-off escapes, an encoded "/" or
// NUL, and a space in the bucket.
TEST(StorageRef, RefusesTraversalAndMalformedReferences) {
    for (auto text : {
             "documents/../secrets/x",
             "documents/t1/%2e%2e/x",
             "documents/t1/a..b",
             "https://x/storage/v1/object/sign/documents/%2E%2E%2Fother?token=1",
             "../documents/x",
             "documents/",
             "documents",
             "/documents/x",
             "",
             "https://x.example/some/other/address.jpg",
             "documents/bad%zzescape",
             "documents/trailing%2",
             "documents/%2Fetc/passwd",
             "documents/a%00b",
             "bad bucket/x",
         }) {
        auto r = parseStorageRef(text);
        EXPECT_FALSE(r.ok()) << text;
        // Reading error() only after a failure; an input that was wrongly accepted is reported
        // once, by the EXPECT_FALSE.
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, "bad-storage-ref");
        }
    }
}

// Uploaded files keep A–Z, a–z, 0–9, "." and "-" of their name; each other character (a
// whole UTF-8 character, not each of its bytes) becomes "_", and no ".." survives.
TEST(StorageRef, UploadPathsKeepOnlySafeNameCharacters) {
    // Traced: in "../../etc/passwd" each "/" becomes "_" and the first dot of each ".." becomes
    // "_", giving "_.__._etc_passwd". "ü" and the three-byte check mark each give a single "_",
    // and an empty name becomes "file".
    const std::pair<const char*, const char*> names[] = {
        {"Bogen-1.jpg", "Bogen-1.jpg"},
        {"Geige Zürich (2).png", "Geige_Z_rich__2_.png"},
        {"../../etc/passwd", "_.__._etc_passwd"},
        {"a..b.jpg", "a_.b.jpg"},
        {"\xE2\x9C\x93.gif", "_.gif"},
        {"", "file"},
    };
    for (const auto& [name, stored] : names) EXPECT_EQ(storedFileName(name), stored) << name;
    // The stored name goes through the same rules as storedFileName, so "Mein Foto.png" ends as
    // "Mein_Foto.png" behind the number and the random part.
    std::string path = uploadPath("t1", "email-images", "Mein Foto.png", 1765843200000, "k3x9q2ab");
    EXPECT_EQ(path, "t1/email-images/1765843200000-k3x9q2ab-Mein_Foto.png");
    // A built upload path must parse back unchanged under a bucket, so parseStorageRef never
    // refuses what uploadPath makes.
    auto back = parseStorageRef("instruments/" + path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->path, path);
    // randomBase36(8) must give exactly eight characters, all digits or lowercase letters.
    std::string random = randomBase36(8);
    EXPECT_EQ(random.size(), 8u);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

// Each case is checked both ways: every uppercase letter maps to "_" plus its lowercase form, and
// back again.
TEST(Names, FieldsAndColumns) {
    struct Case {
        const char* field;
        const char* column;
    } cases[] = {{"stockNo", "stock_no"},        {"priceAmountGross", "price_amount_gross"},
                 {"stockNoIdx", "stock_no_idx"}, {"id", "id"},
                 {"isDemo", "is_demo"},          {"aiMatchesAt", "ai_matches_at"}};
    for (const auto& c : cases) {
        EXPECT_EQ(toColumn(c.field), c.column);
        EXPECT_EQ(toField(c.column), c.field);
    }
    EXPECT_EQ(toField("_internal_flag"), "_internal_flag");  // left alone
    EXPECT_EQ(toField("weight_2"), "weight_2");              // "_" + digit stays
    // The "_enc" ending is converted like any other segment.
    EXPECT_EQ(toField("stock_no_enc"), "stockNoEnc");
}

// Only top-level keys are renamed, so the nested "weight_g" stays. A key starting with "_" passes
// rowToFields unchanged. fieldsToRow drops "_pending" and the discarded "notes" but keeps the
// explicit null of "owner".
TEST(Names, RowsAndFieldsConvertTopLevelOnlyAndDropUnsentFields) {
    json row = {{"stock_no", "A-1"}, {"bow_specs", {{"weight_g", 60}}}, {"_rank", 1}};
    json fields = rowToFields(row);
    EXPECT_EQ(fields, (json{{"stockNo", "A-1"}, {"bowSpecs", {{"weight_g", 60}}}, {"_rank", 1}}));

    json out = {{"stockNo", "A-2"},
                {"_pending", true},
                {"owner", nullptr},
                {"notes", json(json::value_t::discarded)},
                {"bowSpecs", {{"length_mm", 740}}}};
    EXPECT_EQ(fieldsToRow(out),
              (json{{"stock_no", "A-2"}, {"owner", nullptr}, {"bow_specs", {{"length_mm", 740}}}}));
}

// A leading "-" means descending and anything else ascending. Empty or blank text falls back to
// created_at.desc, "created_date" maps to created_at, and camelCase names are converted to
// columns.
TEST(Sort, TextToOrderClause) {
    struct Case {
        const char* text;
        const char* order;
    } cases[] = {{"-created_date", "created_at.desc"},
                 {"created_date", "created_at.asc"},
                 {"", "created_at.desc"},
                 {"  ", "created_at.desc"},
                 {"stockNo", "stock_no.asc"},
                 {"-updated_at", "updated_at.desc"}};
    for (const auto& c : cases) {
        auto o = parseSort(c.text);
        ASSERT_TRUE(o.ok()) << c.text;
        EXPECT_EQ(orderParam(*o), c.order) << c.text;
    }
    // With the second argument true, ",id.asc" follows the main order.
    EXPECT_EQ(orderParam(*parseSort("-created_date"), true), "created_at.desc,id.asc");
    // Refused: a bare "-", a dotted direction, a comma, a semicolon, a doubled "-" and a space.
    for (auto bad : {"-", "name.desc", "a,b", "x;drop", "--x", "maker asc"})
        EXPECT_FALSE(parseSort(bad).ok()) << bad;
}

// Booleans become "is.", other scalars "eq." with the value left raw even with quotes, commas and
// brackets. Arrays become in.(...) with nulls removed, and a null field such as owner produces no
// parameter at all.
TEST(Where, EqualityListsAndIgnoredNulls) {
    auto p = whereParams(json{{"status", {"Showroom", nullptr, "Workshop"}},
                              {"maker", "O\"Neil, (Jr.)"},
                              {"tenantId", "t1"},
                              {"isDemo", false},
                              {"priceAmount", 1200},
                              {"owner", nullptr}});
    ASSERT_TRUE(p.ok());
    QueryParams want = {{"is_demo", "is.false"},
                        {"maker", "eq.O\"Neil, (Jr.)"},
                        {"price_amount", "eq.1200"},
                        {"status", "in.(\"Showroom\",\"Workshop\")"},
                        {"tenant_id", "eq.t1"}};
    EXPECT_EQ(*p, want);
    // Inside in.(...) each entry is double-quoted, with a quote escaped as \" and a backslash as
    // \\; the comma is kept inside the quotes.
    auto quoted = whereParams(json{{"stockNo", {"a\"b", "c\\d,e"}}});
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted->at(0).second, R"(in.("a\"b","c\\d,e"))");
    // Refused: an operator object as a value, a dotted field name, and a field starting with "_".
    EXPECT_FALSE(whereParams(json{{"status", {{"op", "gt"}}}}).ok());
    EXPECT_FALSE(whereParams(json{{"a.b", 1}}).ok());
    EXPECT_FALSE(whereParams(json{{"_pending", true}}).ok());
    // A null filter yields an empty parameter list rather than an error.
    EXPECT_TRUE(whereParams(json(nullptr))->empty());
}

// Counts are fixed here: 24 entities, of which 12 are soft-deleted and 3 are queue tables. Lookups
// work by entity name and by table, and an unknown name yields nullptr.
TEST(Entities, TableAndFlags) {
    EXPECT_EQ(entities().size(), 24u);
    const auto* i = findEntity("Instrument");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->table, "instruments");
    EXPECT_TRUE(i->softDeleted && i->queueTable && i->sealedForVault && i->hasDemoRows);
    int soft = 0, queue = 0;
    for (const auto& e : entities()) {
        soft += e.softDeleted;
        queue += e.queueTable;
    }
    EXPECT_EQ(soft, 12);
    EXPECT_EQ(queue, 3);
    EXPECT_FALSE(findEntityByTable("activities")->softDeleted);
    EXPECT_FALSE(findEntityByTable("instruments_shared")->tenantScoped);
    EXPECT_EQ(findEntityByTable("consignment_agreements")->entity, "ConsignmentAgreement");
    EXPECT_EQ(findEntity("Nope"), nullptr);
}

// For approvals every signature column is dropped, plain or "_enc", and the rest are joined with
// commas. For contacts the result is "*", whatever columns are given.
TEST(Entities, LiteReadsOfApprovalsLeaveOutSignatures) {
    std::vector<std::string> cols = {"id",
                                     "kind",
                                     "dealer_signature",
                                     "client_signature_enc",
                                     "client_signature",
                                     "dealer_signature_enc",
                                     "status"};
    EXPECT_EQ(liteSelect("approvals", cols), "id,kind,status");
    EXPECT_EQ(liteSelect("contacts", cols), "*");
}

// Instrument and contact reads hide demo rows unless the filter names a non-null id or isDemo, so
// {"id": null} still hides them. Approvals never hide them.
TEST(Entities, DemoRowsHiddenUnlessAskedFor) {
    EXPECT_TRUE(hidesDemoRows("instruments", json::object()));
    EXPECT_TRUE(hidesDemoRows("contacts", json{{"status", "Showroom"}}));
    EXPECT_FALSE(hidesDemoRows("instruments", json{{"id", "x"}}));
    EXPECT_FALSE(hidesDemoRows("instruments", json{{"isDemo", true}}));
    EXPECT_TRUE(hidesDemoRows("instruments", json{{"id", nullptr}}));
    EXPECT_FALSE(hidesDemoRows("approvals", json::object()));
}

// Only fields ending in InstrumentId/ContactId, or named instrumentIds, are taken. Empty strings
// and nulls are skipped, and "i1" from the list is not repeated because instrumentId already gave
// it. "contactName" and "instrumentIdx" are not references.
TEST(UnsentReferences, CollectsInstrumentAndContactIds) {
    json loan = {{"id", "loan-1"},
                 {"instrumentId", "i1"},
                 {"instrumentIds", {"i2", "i1", "", nullptr}},
                 {"returnInstrumentId", "i3"},
                 {"contactId", "c1"},
                 {"ownerContactId", "c2"},
                 {"contactName", "not an id"},
                 {"instrumentIdx", "no"}};
    auto refs = collectReferences("approvals", loan);
    std::vector<Reference> want = {{RefKind::Contact, "c1", "contactId"},
                                   {RefKind::Instrument, "i1", "instrumentId"},
                                   {RefKind::Instrument, "i2", "instrumentIds"},
                                   {RefKind::Contact, "c2", "ownerContactId"},
                                   {RefKind::Instrument, "i3", "returnInstrumentId"}};
    EXPECT_EQ(refs, want);

    // For instruments the row's own id is itself an Instrument reference; for sales it is not.
    auto own = collectReferences("instruments", json{{"id", "i9"}, {"maker", "X"}});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], (Reference{RefKind::Instrument, "i9", "id"}));
    EXPECT_TRUE(collectReferences("sales", json{{"id", "s1"}}).empty());
    // A contact yields its own id c7 plus its linkedContactId c8.
    auto c = collectReferences("contacts", json{{"id", "c7"}, {"linkedContactId", "c8"}});
    EXPECT_EQ(c.size(), 2u);

    // A loan for an instrument that exists only in the outbox is refused.
    auto hit = firstUnsent(refs, [](RefKind k, std::string_view id) {
        return k == RefKind::Instrument && id == "i2";
    });
    // firstUnsent returns the first reference the predicate marks as unsent (here i2), and nothing
    // when the predicate is always false.
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->id, "i2");
    EXPECT_FALSE(firstUnsent(refs, [](RefKind, std::string_view) { return false; }));
}

}  // namespace
}  // namespace corvanta::data

namespace corvanta::data {
namespace {

// Each window asks for up to 1000 rows, and full pages keep the walk going until the limit: 5000
// gives five windows.
TEST(Paging, WindowsOf1000UntilShortOrLimit) {
    Pager full(5000);
    std::vector<Window> asked;
    while (auto w = full.next()) {
        asked.push_back(*w);
        full.received(w->count);  // the table has more rows than the limit
    }
    ASSERT_EQ(asked.size(), 5u);
    // rangeHeader gives inclusive bounds, so a window of 1000 at offset 4000 reads "4000-4999".
    EXPECT_EQ(asked.front().rangeHeader(), "0-999");
    EXPECT_EQ(asked.back().rangeHeader(), "4000-4999");
    EXPECT_EQ(full.total(), 5000u);

    // A page shorter than its window ends the walk: 1000 rows and then 17 give a total of 1017 and
    // no further window.
    Pager shortPage(5000);
    shortPage.received(1000);
    shortPage.received(17);
    EXPECT_FALSE(shortPage.next().has_value());
    EXPECT_EQ(shortPage.total(), 1017u);

    // A limit under 1000 makes one window of exactly that size, {0, 200}, and receiving 200 rows
    // reaches the limit.
    Pager deleted(200);
    EXPECT_EQ(deleted.next(), (Window{0, 200}));
    deleted.received(200);
    EXPECT_FALSE(deleted.next().has_value());
    // walkAfterParam turns an id into a "gt." filter value.
    EXPECT_EQ(walkAfterParam("b3f1"), "gt.b3f1");
}

}  // namespace
}  // namespace corvanta::data
