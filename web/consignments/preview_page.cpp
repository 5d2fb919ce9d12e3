// The preview and signing page (/consignment-preview?id=…): the contract as it will be printed,
// in the contract language and layout picked on the page (default: the agreement's), the place
// of signing, the dealer's and the owner's signatures on this device, the photo of the owner's
// identity document once the dealer has signed, and the last step — sent
// to the owner for signing, or saved when the owner has signed. Thin: the contract model is the
// reports' (the PDF draws the same), the writes are the agreement page's actions and the
// backend's procedures.
#include <nlohmann/json.hpp>

#include "app/data_access.h"
#include "app/error_text.h"
#include "app/live_list.h"
#include "app/pages.h"
#include "app/texts.h"
#include "consignments/contract_document.h"
#include "consignments/page_support.h"
#include "corvanta/log.h"
#include "corvanta/uuid.h"
#include "documents/contract_texts.h"
#include "inventory/instrument.h"

namespace corvanta::web::consignments {
namespace {

constexpr std::size_t kMaxIdPhotoBytes = 8 * 1024 * 1024;

std::string firstName(const std::string& name) {
    auto space = name.find(' ');
    return space == std::string::npos ? name : name.substr(0, space);
}

Result<PageResult> previewPage(PageContext& c) {
    std::string id = c.query("id", 64).value;
    if (id.empty()) return missingAgreementPage(c, "contract_no_preview_data");
    auto loaded = loadAgreement(c, id);
    if (!loaded) {
        if (loaded.error().code != kNotFoundCode) return loaded.error();
        return missingAgreementPage(c, "consign_not_found");
    }
    // The language and layout asked for are previewed on a copy; "Save contract" keeps them.
    LoadedAgreement shown = *loaded;
    Json& a = shown.agreement;
    std::string lang = c.query("lang", 10).value, layout = c.query("layout", 10).value;
    if (documents::isContractLanguage(lang)) a["contractLanguage"] = lang;
    if (isContractLayout(layout)) a["layout"] = layout;
    lang = contractLanguage(a, currentLanguage());
    layout = isContractLayout(inventory::textField(a, "layout")) ? inventory::textField(a, "layout")
                                                                 : kContractLayouts[0];
    auto model = contractModel(c, shown);
    if (!model) return model.error();

    std::string status = inventory::textField(a, "status");
    bool can = c.signIn.user && c.signIn.user->can("contracts_create");
    bool active = status.empty() || status == kActive;
    bool dealerSigned = !inventory::textField(a, "dealerSignedAt").empty();
    bool ownerSigned = !inventory::textField(a, "signedAt").empty();
    std::string email = inventory::textField(a, "ownerEmail");
    std::string owner = inventory::textField(a, "ownerName");
    // The last step: saved once the owner has signed, else sent to the owner to sign.
    Json finish = {{"ready", dealerSigned && (ownerSigned || !email.empty())},
                   {"save", ownerSigned},
                   {"send", !ownerSigned && !email.empty()},
                   {"label", ownerSigned ? t("contract_btn_save_contract")
                                         : fill(t("contract_btn_send_for_signing"),
                                                {{"s", firstName(owner)}})},
                   {"noEmailHint", dealerSigned && !ownerSigned && email.empty()}};
    Json view = {{"id", id},
                 {"number", inventory::textField(a, "agreementNo")},
                 {"owner", owner},
                 {"ownerName", owner},
                 {"dealerName", c.signIn.user ? c.signIn.user->fullName : ""},
                 {"pageHref", "/consignment/" + http::percentEncode(id)},
                 {"place", inventory::textField(a, "signingCity")},
                 {"contract", contractView(*model)},
                 {"document", documentChoices(lang, layout)},
                 {"canChange", can && active},
                 {"ownerSigned", ownerSigned},
                 {"dealerSigned", dealerSigned},
                 {"hasIdPhoto", !inventory::textField(a, "idPhotoUrl").empty()},
                 {"finish", finish}};
    return c.render("consignments/preview", view, inventory::textField(a, "agreementNo"));
}

// The place of signing, changed before signing.
Result<PageResult> placeAction(PageContext& c) {
    std::string id = c.form("id", 64).value;
    auto called = backendClient(c)->rpc(
        "consignment_update",
        {{"p_id", id}, {"p_patch", {{"signing_city", c.form("signingCity", 120).value}}}}, false);
    if (!called) {
        if (auto e = backendFieldError(called.error()))
            return PageResult::outcome(Toast::error(fieldErrorText(*e)));
        return PageResult::outcome(Toast::failure(called.error(), "consignment place"));
    }
    ownWrites(c, kLiveTable)->wrote({id});
    return PageResult::outcome(Toast::success(t("cal_toast_saved")))
        .navigate("/consignment-preview?id=" + http::percentEncode(id));
}

// POST /_app/consignment/id-photo?id=…, the body the photo's bytes (JPEG or PNG): the owner's
// identity document, taken once the dealer has signed, kept in the private `documents` bucket
// and printed with the contract.
Result<PageResult> idPhotoAction(PageContext& c) {
    std::string id = c.query("id", 64).value;
    const std::string& bytes = c.request.body;
    static const std::string kJpeg("\xff\xd8\xff", 3), kPng("\x89PNG\r\n\x1a\n", 8);
    bool jpeg = bytes.compare(0, kJpeg.size(), kJpeg) == 0;
    if (bytes.size() > kMaxIdPhotoBytes || (!jpeg && bytes.compare(0, kPng.size(), kPng) != 0))
        return PageResult::outcome(Toast::error(t("consign_err_photo")));
    auto loaded = loadAgreement(c, id);
    if (!loaded) return PageResult::outcome(Toast::failure(loaded.error(), "consignment id photo"));
    if (inventory::textField(loaded->agreement, "dealerSignedAt").empty())
        return PageResult::outcome(Toast::error(t("consign_err_photo")));
    std::string path = inventory::textField(loaded->agreement, "tenantId") + "/id-photos/" + id +
                       "-" + newUuid() + (jpeg ? ".jpg" : ".png");
    if (auto up = uploadDocument(c, path, bytes, jpeg ? "image/jpeg" : "image/png"); !up)
        return PageResult::outcome(Toast::failure(up.error(), "consignment id photo upload"));
    auto called = backendClient(c)->rpc(
        "consignment_update", {{"p_id", id}, {"p_patch", {{"id_photo_url", path}}}}, false);
    if (!called) return PageResult::outcome(Toast::failure(called.error(), "consignment id photo"));
    ownWrites(c, kLiveTable)->wrote({id});
    return PageResult::outcome(Toast::success(t("cal_toast_saved")));
}

}  // namespace

void installPreviewPage(Pages& pages) {
    pages.add("consignment-preview", previewPage);
    pages.action("POST", "/_app/consignment/place", placeAction, Guard::Dealer, "contracts_create");
    pages.action("POST", "/_app/consignment/id-photo", idPhotoAction, Guard::Dealer,
                 "contracts_create");
}

}  // namespace corvanta::web::consignments
