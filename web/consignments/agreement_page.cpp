// The agreement page (/consignment/:id): owner, terms, items with price, commission and net to
// the owner, sums per currency and converted, and the actions of its life cycle — signing on
// this device (the signature pad of assets/consignments.js posts the image's bytes), extension,
// ending, return to the owner, the contract document (saved to the workspace's documents and
// downloaded) and, for admins, deletion. Thin: the writes are the backend's procedures.
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/contract_document.h"
#include "consignments/page_support.h"
#include "corvanta/log.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "data/rest_names.h"
#include "inventory/instrument.h"
#include "inventory/instrument_records.h"
#include "reports/contract_pdf.h"

namespace corvanta::web::consignments {
namespace {

namespace inv = corvanta::web::inventory;

// Upper bound on a posted signature body: 2 × 1024 × 1024 = 2 097 152 bytes. Larger bodies are
// refused before any backend call.
constexpr std::size_t kMaxSignatureBytes = 2 * 1024 * 1024;

// The id is percent-encoded so it stays one path segment.
std::string pageOf(const std::string& id) {
    return "/consignment/" + http::percentEncode(id);
}

}  // namespace

Status uploadDocument(PageContext& c, const std::string& path, std::string bytes,
                      const char* type) {
    return backendClient(c)->uploadFile("documents", path, std::move(bytes), type, true);
}

namespace {

Result<std::string> download(PageContext& c, const std::string& path) {
    return backendClient(c)->downloadFile("documents", path);
}

// Turns one item row into display text. A missing or non-integer cents field shows as a dash, and
// a missing commission uses kDefaultCommissionBp.
Json itemView(const Json& i) {
    std::string currency = inventory::textField(i, "currency");
    auto cents = [&](const char* k) -> std::string {
        return i.contains(k) && i[k].is_number_integer()
                   ? centsText(i[k].get<std::int64_t>(), currency)
                   : "—";
    };
    int bp = i.contains("commissionBp") && i["commissionBp"].is_number_integer()
                 ? i["commissionBp"].get<int>()
                 : kDefaultCommissionBp;
    return {{"stockNo", inventory::textField(i, "stockNo")},
            {"description", inventory::textField(i, "description")},
            {"price", cents("priceCents")},
            {"commission", basisPointsText(bp) + " %"},
            {"net", cents("netCents")},
            {"returnDate", formatDay(inventory::textField(i, "returnDate"))},
            {"status", statusText(inventory::textField(i, "status"))}};
}

Result<PageResult> agreementPage(PageContext& c) {
    std::string id = c.param("id");
    auto loaded = loadAgreement(c, id);
    if (!loaded) {
        // Only the not-found code gets the missing-agreement page; any other load failure is
        // passed on unchanged.
        if (loaded.error().code != kNotFoundCode) return loaded.error();
        return missingAgreementPage(c, "consign_not_found");
    }
    const Json& a = loaded->agreement;
    std::string status = inventory::textField(a, "status");
    bool can = c.signIn.user && c.signIn.user->can("contracts_create");
    // An agreement with no status counts as active, so it can still be changed.
    bool active = status.empty() || status == kActive;
    Json items = Json::array();
    for (const auto& i : loaded->items) items.push_back(itemView(i));
    std::string via = inventory::textField(a, "signedVia");
    // ownerSignedAt formats the first ten characters of signedAt, the date part of a timestamp.
    // signedVia shows translated text for device and link, and any other value as stored. Changing
    // needs contracts_create and an active agreement, returning needs contracts_create and an
    // active or ended one, and deleting is for admins only.
    Json view = {
        {"id", id},
        {"number", inventory::textField(a, "agreementNo")},
        {"owner", inventory::textField(a, "ownerName")},
        {"ownerEmail", inventory::textField(a, "ownerEmail")},
        {"sendForSigning",
         fill(t("contract_btn_send_for_signing"), {{"s", inventory::textField(a, "ownerEmail")}})},
        {"ownerPhone", inventory::textField(a, "ownerPhone")},
        {"ownerAddress", inventory::textField(a, "ownerAddress")},
        {"place", inventory::textField(a, "signingCity")},
        {"start", formatDay(inventory::textField(a, "startDate"))},
        {"end", formatDay(inventory::textField(a, "endDate"))},
        {"endValue", inventory::textField(a, "endDate")},
        {"status", statusText(status)},
        {"statusValue", status},
        {"signed", signedStateText(a)},
        {"ownerSigned", !inventory::textField(a, "signedAt").empty()},
        {"ownerSignedAt", formatDay(inventory::textField(a, "signedAt").substr(0, 10))},
        {"signedVia", via == "device" ? t("sig_origin_in_person")
                      : via == "link" ? t("sig_origin_portal")
                                      : via},
        {"dealerSigned", !inventory::textField(a, "dealerSignedAt").empty()},
        {"commission",
         basisPointsText(static_cast<int>(a.value("commissionBp", kDefaultCommissionBp)))},
        {"minTerm", a.value("minTermMonths", kDefaultMinTermMonths)},
        {"notice", a.value("noticeMonths", kDefaultNoticeMonths)},
        {"certificateBy", inventory::textField(a, "certificateBy")},
        {"notes", inventory::textField(a, "notes")},
        {"items", items},
        {"money", proceedsView(loaded->items, totalsRates(c))},
        {"hasPdf", !inventory::textField(a, "contractPdfUrl").empty()},
        {"canChange", can && active},
        {"canReturn", can && (active || status == kEnded)},
        {"canSave", can},
        {"canDelete", c.signIn.user && c.signIn.user->role == Role::Admin},
        {"ownerName", inventory::textField(a, "ownerName")},
        {"dealerName", c.signIn.user ? c.signIn.user->fullName : ""},
        {"extendMin", inventory::textField(a, "endDate")},
        {"document", documentChoices(contractLanguage(a, currentLanguage()),
                                     inventory::textField(a, "layout"))},
    };
    // The agreement number is passed as the page title.
    return c.render("consignments/consignment", view, inventory::textField(a, "agreementNo"));
}

// The agreement's outcome after a life-cycle call: the page shown again with a toast.
Result<PageResult> after(PageContext& c, const std::string& id, Result<Json> called,
                         const char* done, const char* area) {
    // Field errors from the backend get their own text; other failures get a generic failure toast
    // tagged with area.
    if (!called) {
        if (auto e = backendFieldError(called.error()))
            return PageResult::outcome(Toast::error(fieldErrorText(*e)));
        return PageResult::outcome(Toast::failure(called.error(), area));
    }
    // On success the id is reported through ownWrites for kLiveTable before the page is shown
    // again with the done text.
    ownWrites(c, kLiveTable)->wrote({id});
    return PageResult::outcome(Toast::success(t(done))).navigate(pageOf(id));
}

// POST /_app/consignment/sign?id=…&party=owner|dealer&name=…, the body the PNG's bytes.
Result<PageResult> signAction(PageContext& c) {
    std::string id = c.query("id", 64).value;
    // Query values are capped at 64, 10 and 200 characters. Any party other than dealer is treated
    // as owner.
    std::string party = c.query("party", 10).value == "dealer" ? "dealer" : "owner";
    std::string name = c.query("name", 200).value;
    const std::string& bytes = c.request.body;
    static const std::string kPng("\x89PNG\r\n\x1a\n", 8);
    // Checked before the agreement is loaded: a body over kMaxSignatureBytes, or one not starting
    // with kPng's eight bytes, is refused with the signature error.
    if (bytes.size() > kMaxSignatureBytes || bytes.compare(0, kPng.size(), kPng) != 0)
        return PageResult::outcome(Toast::error(t("consign_err_signature")));
    auto loaded = loadAgreement(c, id);
    if (!loaded) return PageResult::outcome(Toast::failure(loaded.error(), "consignment sign"));
    std::string tenant = inventory::textField(loaded->agreement, "tenantId");
    // Each signing gets a fresh file. For tenant T and agreement A, the owner's image goes to
    // T/consignments/A/owner-<uuid>.png, so an earlier signature file is not reused.
    std::string path = tenant + "/consignments/" + id + "/" + party + "-" + newUuid() + ".png";
    // The image is uploaded first; the procedure receives only its path.
    if (auto up = uploadDocument(c, path, bytes, "image/png"); !up)
        return PageResult::outcome(Toast::failure(up.error(), "consignment signature upload"));
    Json args = {{"p_id", id}, {"p_party", party}, {"p_signature_path", path}};
    // A typed name is used as given. A dealer who typed none signs under the signed-in user's full
    // name, while an owner without a name sends no p_signer_name.
    if (!name.empty()) args["p_signer_name"] = name;
    if (party == "dealer" && name.empty() && c.signIn.user)
        args["p_signer_name"] = c.signIn.user->fullName;
    args["p_contract_language"] = contractLanguage(loaded->agreement, currentLanguage());
    auto called = backendClient(c)->rpc("consignment_sign", args, false);
    // Activity is logged only after a successful call. The owner case names the agreement's owner
    // and appends "on device".
    if (called) {
        std::string number = inventory::textField(loaded->agreement, "agreementNo");
        std::string who = party == "owner" ? inventory::textField(loaded->agreement, "ownerName")
                                           : (c.signIn.user ? c.signIn.user->fullName : "");
        logActivity(
            c, {.action = party == "owner" ? "contract_signed_client" : "contract_signed_dealer",
                .entityType = "ConsignmentAgreement",
                .entityId = id,
                .description =
                    who + " signed consignment " + number + (party == "owner" ? " on device" : ""),
                .userName = {},
                .timestamp = std::nullopt});
    }
    return after(c, id, std::move(called), "consign_signed_done", "consignment sign");
}

Result<PageResult> extendAction(PageContext& c) {
    std::string id = c.form("id", 64).value;
    auto called = backendClient(c)->rpc(
        "consignment_extend", {{"p_id", id}, {"p_end_date", c.form("endDate", 20).value}}, false);
    return after(c, id, std::move(called), "consign_extended", "consignment extend");
}

// Ending or returning; a return also marks the instruments returned to their owner through
// the inventory's record update.
Result<PageResult> closeWith(PageContext& c, const char* outcome, const char* done) {
    std::string id = c.form("id", 64).value;
    auto called =
        backendClient(c)->rpc("consignment_close", {{"p_id", id}, {"p_outcome", outcome}}, false);
    // Only a return touches inventory, and only after the close has succeeded.
    if (called && std::string(outcome) == "returned") {
        // If the Instrument entities cannot be reached, the instrument updates are skipped and the
        // close still reports success.
        if (auto instruments = entities(c, "Instrument")) {
            std::string user = c.signIn.user ? c.signIn.user->fullName : "";
            for (const auto& item : (*called)["items"]) {
                auto base = instruments->filter(Json{{"id", item.value("instrument_id", "")}});
                // An item whose instrument id finds no row is skipped. Each update failure is
                // logged and stops neither the other items nor the success toast.
                if (!base || !base->is_array() || base->empty()) continue;
                Json stored;
                auto w = inv::updateInstrument(*instruments, (*base)[0],
                                               {{"status", std::string(inv::kReturnedToOwner)}},
                                               stored, user);
                if (!w) logFailure("consignment return instrument", w.error());
            }
        }
    }
    return after(c, id, std::move(called), done, "consignment close");
}
Result<PageResult> endAction(PageContext& c) {
    return closeWith(c, "ended", "consign_ended");
}
Result<PageResult> returnAction(PageContext& c) {
    return closeWith(c, "returned", "consign_returned");
}

Result<PageResult> deleteAction(PageContext& c) {
    std::string id = c.form("id", 64).value;
    auto called = backendClient(c)->rpc("consignment_delete", {{"p_id", id}}, false);
    // Does not go through after(): a deleted agreement has no page to return to, so success goes
    // to the /consign list.
    if (!called) return PageResult::outcome(Toast::failure(called.error(), "consignment delete"));
    ownWrites(c, kLiveTable)->wrote({id});
    return PageResult::outcome(Toast::success(t("consign_deleted"))).navigate("/consign");
}

}  // namespace

Result<reports::ConsignmentModel> contractModel(PageContext& c, const LoadedAgreement& loaded) {
    auto tenant = loadTenant(c);
    if (!tenant) return tenant.error();
    SignatureImages images;
    // Both signature images are optional. An empty path is skipped, but a path whose download
    // fails aborts the whole model.
    for (auto [column, target] : {std::pair{"signaturePath", &images.owner},
                                  std::pair{"dealerSignaturePath", &images.dealer}}) {
        std::string path = inventory::textField(loaded.agreement, column);
        if (path.empty()) continue;
        auto bytes = download(c, path);
        if (!bytes) return bytes.error();
        *target = std::move(*bytes);
    }
    std::string lang = contractLanguage(loaded.agreement, currentLanguage());
    auto in = contractInput(loaded.agreement, loaded.items, *tenant, images, lang);
    // The ID photo works the same way: absent means none, and a failed download is an error.
    if (std::string photo = inventory::textField(loaded.agreement, "idPhotoUrl"); !photo.empty()) {
        auto bytes = download(c, photo);
        if (!bytes) return bytes.error();
        in.idPhoto = std::move(*bytes);
        in.idPhotoAt = inventory::textField(loaded.agreement, "idPhotoCapturedAt");
    }
    return reports::buildConsignmentModel(in);
}

namespace {

// The contract as it stands now, in the agreement's language and layout.
Result<reports::PdfFile> contractPdf(PageContext& c, const LoadedAgreement& loaded) {
    auto model = contractModel(c, loaded);
    if (!model) return model.error();
    return reports::renderConsignmentPdf(*model);
}

}  // namespace

Result<reports::PdfFile> storeContract(PageContext& c, const LoadedAgreement& loaded) {
    auto pdf = contractPdf(c, loaded);
    if (!pdf) return pdf.error();
    std::string path =
        inventory::textField(loaded.agreement, "tenantId") + "/contracts/" + pdf->fileName;
    if (auto up = uploadDocument(c, path, pdf->bytes, "application/pdf"); !up) return up.error();
    auto stored = backendClient(c)->rpc("consignment_update",
                                        {{"p_id", inventory::textField(loaded.agreement, "id")},
                                         {"p_patch", {{"contract_pdf_url", path}}}},
                                        false);
    if (!stored) return stored.error();
    // The rendered file is handed back so a download can offer it without rendering again.
    return std::move(*pdf);
}

namespace {

// "Save contract": the PDF made now, in the language and layout chosen with it, is stored with
// the agreement.
Result<PageResult> saveContractAction(PageContext& c) {
    std::string id = c.form("id", 64).value;
    auto loaded = loadAgreement(c, id);
    if (!loaded) return PageResult::outcome(Toast::failure(loaded.error(), "consignment contract"));
    Json choice = Json::object();
    // Each form choice is patched only when it is non-empty and differs from the agreement's
    // value, keyed by the backend column name.
    for (auto [form, column, field] :
         {std::tuple{"contractLanguage", "contract_language", "contractLanguage"},
          std::tuple{"layout", "layout", "layout"}}) {
        std::string v = c.form(form, 10).value;
        if (!v.empty() && v != inventory::textField(loaded->agreement, field)) choice[column] = v;
    }
    if (!choice.empty()) {
        auto chosen =
            backendClient(c)->rpc("consignment_update", {{"p_id", id}, {"p_patch", choice}}, false);
        // chosen holds an error here, so after() produces only its failure toast; the empty done
        // text is never shown.
        if (!chosen) return after(c, id, std::move(chosen), "", "consignment contract choice");
        // Reloaded so storeContract renders with the language and layout just saved.
        loaded = loadAgreement(c, id);
        if (!loaded)
            return PageResult::outcome(Toast::failure(loaded.error(), "consignment contract"));
    }
    auto stored = storeContract(c, *loaded);
    if (!stored) {
        Toast failed = Toast::failure(stored.error(), "consignment contract");
        // Keeps the failure's text but gives it the failed-contract title.
        failed.title = t("toast_contract_failed");
        return PageResult::outcome(std::move(failed));
    }
    ownWrites(c, kLiveTable)->wrote({id});
    return PageResult::outcome(Toast::success(t("toast_contract_generated"))).navigate(pageOf(id));
}

// The contract to download: the stored one unless a signature is newer; then made again,
// stored and offered.
Result<PageResult> contractDownload(PageContext& c) {
    std::string id = c.query("id", 64).value;
    auto loaded = loadAgreement(c, id);
    if (!loaded) return loaded.error();
    const Json& a = loaded->agreement;
    std::string stored = inventory::textField(a, "contractPdfUrl"),
                made = inventory::textField(a, "contractPdfGeneratedAt");
    // The comparison is of text, which orders timestamps correctly when both use the same sortable
    // format. An empty signedAt or dealerSignedAt is never greater, so it never makes the stored
    // copy stale.
    bool stale = stored.empty() || inventory::textField(a, "signedAt") > made ||
                 inventory::textField(a, "dealerSignedAt") > made;
    if (!stale) {
        auto bytes = download(c, stored);
        if (bytes) {
            // The download name is the part of the stored path after its last slash, or the whole
            // path when it has none.
            auto slash = stored.rfind('/');
            return PageResult::download(std::move(*bytes), "application/pdf",
                                        stored.substr(slash == std::string::npos ? 0 : slash + 1));
        }
        // A stored copy that cannot be read is logged and then made again below.
        logFailure("consignment contract read", bytes.error());
    }
    // Only users with contracts_create store the regenerated PDF. If storing fails, or for anyone
    // else, a fresh PDF is rendered and offered without being saved.
    if (c.signIn.user && c.signIn.user->can("contracts_create")) {
        if (auto made = storeContract(c, *loaded))
            return PageResult::download(std::move(made->bytes), "application/pdf", made->fileName);
        else
            logFailure("consignment contract store", made.error());
    }
    auto pdf = contractPdf(c, *loaded);
    if (!pdf) return pdf.error();
    return PageResult::download(std::move(pdf->bytes), "application/pdf", pdf->fileName);
}

}  // namespace

void installAgreementPage(Pages& pages) {
    pages.add("consignment", agreementPage);
    const char* perm = "contracts_create";
    // Each POST action needs the Dealer guard and contracts_create. Downloading needs only the
    // Dealer guard, and deletion the Admin guard with no permission.
    pages.action("POST", "/_app/consignment/sign", signAction, Guard::Dealer, perm);
    pages.action("POST", "/_app/consignment/extend", extendAction, Guard::Dealer, perm);
    pages.action("POST", "/_app/consignment/end", endAction, Guard::Dealer, perm);
    pages.action("POST", "/_app/consignment/return", returnAction, Guard::Dealer, perm);
    pages.action("POST", "/_app/consignment/contract", saveContractAction, Guard::Dealer, perm);
    pages.action("GET", "/_app/consignment/contract", contractDownload, Guard::Dealer);
    pages.action("POST", "/_app/consignment/delete", deleteAction, Guard::Admin);
}

}  // namespace corvanta::web::consignments
