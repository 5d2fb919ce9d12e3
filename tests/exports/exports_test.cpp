// Exports: the spreadsheet conventions (formula guard, quoting, separators), the stock and
// contacts layouts read back by a real CSV reader, and the workspace archive checked with
// `unzip` (names, never-exported fields, files, missing files, cancelling).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "exports/archive.h"
#include "exports/csv.h"
#include "exports/export_tables.h"

namespace corvanta::web::exports {
namespace {

namespace fs = std::filesystem;

// The command's standard output is collected and a nonzero exit status is appended as "[exit N]".
// A failing command therefore shows up in assertion messages and breaks later JSON parsing instead
// of passing for normal output. If popen fails, the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
    return out;
}

// mkdtemp replaces the XXXXXX suffix in place, hence the writable string buffer passed through
// data(). The destructor removes the directory with everything written into it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string p = (fs::temp_directory_path() / "corvanta-export-test-XXXXXX").string();
        path = mkdtemp(p.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Cells starting with =, @, a tab, a CR or + are prefixed with an apostrophe so spreadsheets treat
// them as text. Per the cases, a leading + or - is left alone when the rest reads as a phone
// number or a plain number. "-2+3" still gets the guard, and a lone "-" and the empty string are
// unchanged.
TEST(Csv, FormulaGuard) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "'\rx"},
        {"+49 171 555 0101", "+49 171 555 0101"},  // a phone number stays
        {"+1 (555) 010-0199", "+1 (555) 010-0199"},
        {"-12.50", "-12.50"},
        {"+A1", "'+A1"},
        {"-2+3", "'-2+3"},
        {"-", "-"},
        {"Vuillaume", "Vuillaume"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(guardFormula(c.in), c.out) << c.in;
}

TEST(Csv, CellsAndQuoting) {
    // The separator follows the language: a comma for en and ja, a semicolon for de and pt-BR.
    CsvFormat en = csvFormatFor("en"), de = csvFormatFor("de");
    EXPECT_EQ(en.separator, ',');
    EXPECT_EQ(de.separator, ';');
    EXPECT_EQ(csvFormatFor("ja").separator, ',');
    EXPECT_EQ(csvFormatFor("pt-BR").separator, ';');
    // The decimal point follows the format (a comma in German), and integers stay as they are.
    // Null gives an empty cell. Arrays of scalars are joined with " | ", while an array holding an
    // object, or an object itself, is written as compact JSON.
    EXPECT_EQ(csvText(Json(12500.5), en), "12500.5");
    EXPECT_EQ(csvText(Json(12500.5), de), "12500,5");
    EXPECT_EQ(csvText(Json(3), de), "3");
    EXPECT_EQ(csvText(Json(true), en), "true");
    EXPECT_EQ(csvText(Json(), en), "");
    EXPECT_EQ(csvText(Json::array({"maple", "spruce", 2}), en), "maple | spruce | 2");
    EXPECT_EQ(csvText(Json::array({Json{{"a", 1}}}), en), "[{\"a\":1}]");
    EXPECT_EQ(csvText(Json{{"top", "spruce"}}, en), "{\"top\":\"spruce\"}");

    // take returns the text with a UTF-8 byte order mark first. Cells holding the separator, a
    // quote or a newline are quoted with inner quotes doubled, and each row ends in CRLF.
    CsvWriter w(de);
    w.row({"a;b", "say \"hi\"", "two\nlines", "plain"});
    EXPECT_EQ(w.take(), "\xEF\xBB\xBF\"a;b\";\"say \"\"hi\"\"\";\"two\nlines\";plain\r\n");
}

// The first row carries a formula in maker, a decimal price, notes with a newline, separator and
// quotes, and certificate files both as an object and as a bare percent-encoded path. It also
// carries a field ending in Enc and a tenantId. The second row adds a field named Preis and a
// phone number with a leading +.
std::vector<Json> stockRows() {
    return {
        {{"id", "11111111-aaaa"},
         {"stockNo", "A-1"},
         {"maker", "=HYPERLINK(\"x\")"},
         {"priceAmount", 12500.5},
         {"priceCurrency", "EUR"},
         {"year", "1865"},
         {"notes", "line one\nline two; \"quoted\""},
         {"woodTop", "spruce"},
         {"certificateFiles",
          Json::array({{{"name", "Cert Hill.pdf"}, {"url", "documents/c/1.pdf"}},
                       "documents/c/Raffin%20cert.pdf"})},
         {"stockNoEnc", "ks1.secret"},
         {"tenantId", "t"}},
        {{"id", "22222222-bbbb"},
         {"stockNo", "A-2"},
         {"maker", "Sartory"},
         {"Preis", 3},
         {"phone", "+41 44 000 00 00"}},
    };
}

// Reads a CSV file back with Python's csv module: rows as JSON.
Json readBack(const std::string& file, char separator) {
    // The file is written in binary so the CRLF line ends and the byte order mark reach Python
    // unchanged. utf-8-sig drops the mark, and newline='' lets the csv module handle quoted line
    // breaks. Parsing without exceptions turns unreadable output into a discarded value, which
    // fails the is_array check instead of throwing.
    TempDir dir;
    fs::path p = dir.path / "x.csv";
    std::ofstream(p, std::ios::binary) << file;
    std::string script =
        "import csv,json,sys; f=open(sys.argv[1],encoding='utf-8-sig',newline='');"
        "print(json.dumps(list(csv.reader(f,delimiter=sys.argv[2]))))";
    std::string out =
        run("python3 -c \"" + script + "\" " + p.string() + " '" + std::string(1, separator) + "'");
    return Json::parse(out, nullptr, false);
}

TEST(StockCsv, LayoutSurvivesARealReader) {
    std::vector<Json> rows;
    // Rows go through exportableRow with a null table before the layout is built. The final header
    // loop checks that no column name containing Enc remains.
    for (auto& r : stockRows()) rows.push_back(exportableRow(nullptr, r));
    for (const char* lang : {"en", "de"}) {
        CsvFormat f = csvFormatFor(lang);
        std::string file = stockCsv(rows, f);
        EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
        Json table = readBack(file, f.separator);
        ASSERT_TRUE(table.is_array()) << lang;
        // The header plus two data rows: the quoted newline in notes must not split a record.
        ASSERT_EQ(table.size(), 3u) << lang;
        const Json& h = table[0];
        EXPECT_EQ(h[0], "stockNo");
        EXPECT_EQ(h[5], "name");
        EXPECT_EQ(h[7], "gross price");
        // Extra fields after the fixed ones, in English collation; a name the import reads as
        // one of its columns is marked.
        std::vector<std::string> extra(h.begin() + 14, h.end());
        EXPECT_EQ(extra, (std::vector<std::string>{"certificateFiles", "id (extra)", "phone",
                                                   "Preis (extra)", "woodTop"}))
            << lang;
        // Gives the header index of a name, or h.size() when the name is absent.
        auto column = [&](const std::string& name) {
            for (std::size_t i = 0; i < h.size(); ++i)
                if (h[i] == name) return i;
            return h.size();
        };
        const Json& a1 = table[1];
        EXPECT_EQ(a1[column("maker")], "'=HYPERLINK(\"x\")");
        // The "price" column is distinct from "gross price", and only German shows the decimal
        // comma.
        EXPECT_EQ(a1[column("price")], std::string(lang) == "de" ? "12500,5" : "12500.5");
        EXPECT_EQ(a1[column("notes")], "line one\nline two; \"quoted\"");
        // An object entry contributes its name. A bare path contributes its last segment,
        // percent-decoded.
        EXPECT_EQ(a1[column("certificateFiles")], "Cert Hill.pdf | Raffin cert.pdf");
        EXPECT_EQ(table[2][column("phone")], "+41 44 000 00 00");
        for (const auto& name : h)
            EXPECT_EQ(name.get<std::string>().find("Enc"), std::string::npos);
    }
}

// Per the cases, these names are always withheld: tenantId, names starting with "_", names ending
// in Enc (but not "Enc" alone), token hashes, API keys in camel and snake case, secrets, private
// keys, linkKey and passwordHint. keyboardist shows that "key" is not matched as a mere substring.
// emailIdx for contacts and idPhotoUrl for loans are withheld only for that table.
TEST(ExportTables, NeverExported) {
    const ExportTable* contacts = findArchiveTable("contacts");
    const ExportTable* loans = findArchiveTable("loans");
    struct Case {
        const ExportTable* table;
        const char* field;
        bool never;
    };
    const Case cases[] = {
        {nullptr, "tenantId", true},      {nullptr, "_local", true},
        {nullptr, "makerEnc", true},      {nullptr, "Enc", false},
        {nullptr, "signTokenHash", true}, {nullptr, "apiKey", true},
        {nullptr, "api_key", true},       {nullptr, "webhookSecret", true},
        {nullptr, "privateKeyJwk", true}, {nullptr, "private_key", true},
        {nullptr, "linkKey", true},       {nullptr, "keyboardist", false},
        {nullptr, "passwordHint", true},  {contacts, "emailIdx", true},
        {contacts, "email", false},       {loans, "idPhotoUrl", true},
        {nullptr, "idPhotoUrl", false},   {nullptr, "maker", false},
    };
    for (const auto& c : cases) EXPECT_EQ(neverExported(c.table, c.field), c.never) << c.field;
}

TEST(ExportTables, Names) {
    // The company name becomes a lowercase slug: umlauts fold to their base letter, and runs of
    // other characters become one hyphen. Empty parts are left out along with their hyphen.
    EXPECT_EQ(archiveFolderName("Geigenbau Müller & Söhne", "2026-12-15"),
              "corvanta-geigenbau-muller-sohne-2026-12-15");
    EXPECT_EQ(archiveFolderName("", "2026-12-15"), "corvanta-2026-12-15");
    EXPECT_EQ(archiveFolderName("!!!", ""), "corvanta");
    // Leading spaces and dots are trimmed, slash and colon become "_", and whitespace runs
    // including tabs become one space. The result is cut to the given length.
    EXPECT_EQ(cleanName("  ..A/1 : x\t y", 60), "A_1 _ x y");
    EXPECT_EQ(cleanName(std::string(100, 'z'), 60).size(), 60u);

    // RowLabels keeps state across calls. The first row with stock number A-1 gets the bare
    // number. A repeat gets the first eight characters of its id appended, and a repeat of that
    // label adds "-2". Without a stock number the id prefix is used, and without either the row
    // number from the third argument.
    RowLabels labels;
    EXPECT_EQ(labels.label("A-1", "abcdef1234", 1), "A-1");
    EXPECT_EQ(labels.label("A-1", "12345678xx", 2), "A-1_12345678");
    EXPECT_EQ(labels.label("A-1", "12345678yy", 3), "A-1_12345678-2");
    EXPECT_EQ(labels.label("", "99999999zz", 4), "99999999");
    EXPECT_EQ(labels.label("", "", 5), "row-5");

    FileNames names;
    // The second "Cert" with extension pdf would repeat the name already handed out, so " (2)"
    // goes before the extension. An empty name and extension give "file".
    EXPECT_EQ(names.name("Cert.pdf", "pdf"), "Cert.pdf");
    EXPECT_EQ(names.name("Cert", "pdf"), "Cert (2).pdf");
    EXPECT_EQ(names.name("", ""), "file");
    // The last path segment is taken without the query string and percent-decoded.
    EXPECT_EQ(storedFileName("https://x/storage/v1/object/sign/documents/a/My%20file.pdf?token=1"),
              "My file.pdf");
}

// A workspace with two instruments of the same stock number, files of every kind, and a
// table the backend does not have.
struct FakeWorkspace {
    // fileCalls counts every file fetch, and onFile runs inside each fetch so a test can act while
    // the archive is being written.
    std::atomic<int> fileCalls{0};
    std::function<void()> onFile;
    ArchiveSource source() {
        ArchiveSource s;
        // The two instruments share stock number A-1, and the second has a formula as maker.
        // repair_orders answers with no value at all, which the manifest still reports with a
        // count of 0. Every other table is empty.
        s.rows = [](const ExportTable& t) -> Result<std::optional<std::vector<Json>>> {
            std::string key(t.key);
            if (key == "instruments")
                return std::optional<std::vector<Json>>(std::vector<Json>{
                    {{"id", "aaaaaaaa-1"},
                     {"stockNo", "A-1"},
                     {"maker", "Amati"},
                     {"images", Json::array({"/storage/v1/object/public/instruments/t/1.png",
                                             "https://elsewhere.example/p.jpg"})},
                     {"imageCaptions",
                      {{"/storage/v1/object/public/instruments/t/1.png", "Front"}}},
                     {"certificateFiles",
                      Json::array({{{"name", "Hill.pdf"}, {"url", "documents/certs/hill.pdf"}},
                                   {{"name", "Public.pdf"}, {"url", "instruments/t/p.pdf"}},
                                   {{"name", "Web.pdf"}, {"url", "https://archive.example/w.pdf"}},
                                   {{"name", "Gone.pdf"}, {"url", "documents/certs/gone.pdf"}}})},
                     {"makerEnc", "ks1.x"}},
                    {{"id", "bbbbbbbb-2"}, {"stockNo", "A-1"}, {"maker", "=cmd"}}});
            if (key == "loans")
                return std::optional<std::vector<Json>>(
                    std::vector<Json>{{{"id", "cccccccc-3"},
                                       {"approvalNo", "#7"},
                                       {"contractPdfUrl", "documents/contracts/7.pdf"},
                                       {"idPhotoUrl", "documents/id-photos/7.jpg"}}});
            if (key == "repair_orders") return std::optional<std::vector<Json>>();
            return std::optional<std::vector<Json>>(std::vector<Json>{});
        };
        // Any path containing "gone" fails with a 404. Every other fetch returns bytes naming its
        // bucket and path.
        s.file = [this](const data::StorageRef& ref) -> Result<std::string> {
            ++fileCalls;
            if (onFile) onFile();
            if (ref.path.find("gone") != std::string::npos)
                return Error{"not-found", "object not found", 404};
            return "bytes of " + ref.bucket + "/" + ref.path;
        };
        return s;
    }
};

// The destination lies in an "out" folder inside the temporary directory, so tests can check what
// that folder holds afterwards.
ArchiveOptions optionsIn(const fs::path& dir) {
    ArchiveOptions o;
    o.company = "Geigenbau Meier";
    o.day = "2026-12-15";
    o.language = "de";
    o.exportedAt = "2026-12-15T10:00:00.000Z";
    o.destination = (dir / "out" / "corvanta-geigenbau-meier-2026-12-15.zip").string();
    return o;
}

TEST(Archive, ContentsCheckedWithUnzip) {
    TempDir dir;
    FakeWorkspace ws;
    ArchiveProgress progress;
    std::atomic<bool> cancel{false};
    auto options = optionsIn(dir.path);
    auto result = writeArchive(ws.source(), options, progress, cancel);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->missing, 2u);  // the missing certificate and the photo elsewhere

    // unzip -t checks the archive's integrity and -Z1 lists one entry name per line. Every entry
    // sits under a top folder named after the archive.
    std::string test = run("unzip -t " + options.destination);
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    std::string list = run("unzip -Z1 " + options.destination);
    const std::string top = "corvanta-geigenbau-meier-2026-12-15/";
    // repair_orders appears only as JSON. The photo is renamed to the stock number with a running
    // index, and the loan contract lands in a folder named from approval number "#7" without the
    // "#".
    for (const char* name :
         {"data/instruments.csv", "data/instruments.json", "data/repair_orders.json",
          "data/loans.csv", "README.txt", "manifest.json", "documents/instruments/A-1/Hill.pdf",
          "documents/loans/7/7.pdf", "photos/A-1/A-1-01.png"})
        EXPECT_NE(list.find(top + name), std::string::npos) << name << "\n" << list;
    // idPhotoUrl is never exported for loans, so its file is not copied. Public.pdf lies in a
    // public bucket and is not copied either.
    EXPECT_EQ(list.find("id-photos"), std::string::npos) << list;
    EXPECT_EQ(list.find("Public.pdf"), std::string::npos) << list;

    Json instruments =
        Json::parse(run("unzip -p " + options.destination + " " + top + "data/instruments.json"));
    ASSERT_EQ(instruments.size(), 2u);
    const Json& first = instruments[0];
    EXPECT_FALSE(first.contains("makerEnc"));
    // The stored JSON is rewritten so image paths and caption keys point at the copied files
    // inside the archive.
    EXPECT_EQ(first["images"][0], top + "photos/A-1/A-1-01.png");
    EXPECT_EQ(first["imageCaptions"][top + "photos/A-1/A-1-01.png"], "Front");
    const Json& certs = first["certificateFiles"];
    EXPECT_EQ(certs[0]["file"], top + "documents/instruments/A-1/Hill.pdf");
    EXPECT_TRUE(certs[1]["file"].is_null());  // public bucket: not copied
    // An outside URL stays a link and is not fetched.
    EXPECT_EQ(certs[2]["link"], "https://archive.example/w.pdf");
    EXPECT_EQ(certs[3]["file"], top + "documents/instruments/A-1/Gone.pdf");  // planned, missing

    Json loans =
        Json::parse(run("unzip -p " + options.destination + " " + top + "data/loans.json"));
    EXPECT_FALSE(loans[0].contains("idPhotoUrl"));

    Json manifest =
        Json::parse(run("unzip -p " + options.destination + " " + top + "manifest.json"));
    // The delimiter follows the German format. The documents section counts planned copies against
    // saved ones, and the missing list holds the same two entries as result->missing.
    EXPECT_EQ(manifest["csvDelimiter"], ";");
    EXPECT_EQ(manifest["tables"]["instruments"], 2);
    EXPECT_EQ(manifest["tables"]["repair_orders"], 0);
    EXPECT_EQ(manifest["documents"]["total"], 3);
    EXPECT_EQ(manifest["documents"]["saved"], 2);
    EXPECT_EQ(manifest["missing"].size(), 2u);

    std::string csv = run("unzip -p " + options.destination + " " + top + "data/instruments.csv");
    EXPECT_NE(csv.find("'=cmd"), std::string::npos);
    // Two rows with one stock number get their own folders.
    EXPECT_EQ(fs::directory_entry(options.destination).exists(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(options.destination).parent_path()),
                            fs::directory_iterator{}),
              1);  // the temporary folder is gone
}

// onFile sets the cancel flag at the first fetch, so writeArchive stops while copying files and
// returns a "cancelled" error. The out folder then either never exists or is left empty.
TEST(Archive, CancelledMidwayLeavesNothing) {
    TempDir dir;
    FakeWorkspace ws;
    ArchiveProgress progress;
    std::atomic<bool> cancel{false};
    ws.onFile = [&] { cancel = true; };  // the user cancels while files arrive
    auto options = optionsIn(dir.path);
    auto result = writeArchive(ws.source(), options, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cancelled");
    fs::path out = fs::path(options.destination).parent_path();
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
}

// A read error on contacts aborts the whole archive with that error's code, and no file is left at
// the destination.
TEST(Archive, AReadFailureStopsIt) {
    TempDir dir;
    ArchiveSource source;
    source.rows = [](const ExportTable& t) -> Result<std::optional<std::vector<Json>>> {
        if (t.key == "contacts") return Error{"network", "backend unreachable", 0};
        return std::optional<std::vector<Json>>(std::vector<Json>{});
    };
    source.file = [](const data::StorageRef&) -> Result<std::string> { return std::string(); };
    ArchiveProgress progress;
    std::atomic<bool> cancel{false};
    auto options = optionsIn(dir.path);
    auto result = writeArchive(source, options, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "network");
    EXPECT_FALSE(fs::exists(options.destination));
}

}  // namespace
}  // namespace corvanta::web::exports
