/*
 * Turns a LoanInput or ConsignmentInput into a fully worded model. Every label, clause and date is
 * looked up or formatted here for the document language, so the PDF code only has to place
 * strings. Each builder first normalises the language and the contract number. It then fills the
 * model in reading order: header, title and reference, item rows, parties, terms or repair block,
 * signatures, place-and-date line, footer and file name. The anonymous-namespace helpers build the
 * shared pieces, and companyAddress and contractFooter are also exported. Nothing is kept between
 * calls.
 */
#include "reports/contract_model.h"

#include <chrono>

#include "reports/page_kit.h"

namespace corvanta::web::reports {
namespace {

constexpr const char* kDash = "—";
const std::string kBlankLine(15, '_');

// Upper-cases byte by byte with std::toupper. The cast to unsigned char keeps bytes above 127 from
// reaching it as negative values. For example, "de" gives "DE" for the file-name suffix.
std::string upperCode(std::string_view lang) {
    std::string out(lang);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Today as "yyyy-MM-dd". It floors system_clock to whole days, which gives the UTC calendar day.
// It is used only when a consignment has no issuedAt.
std::string today() {
    auto now = std::chrono::system_clock::now();
    auto days = std::chrono::floor<std::chrono::days>(now);
    std::chrono::year_month_day ymd{days};
    char buf[16];
    // The 16-byte buffer holds the 10 characters plus the terminator. The chrono year, month and
    // day are cast explicitly because they do not convert on their own for printf.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// An empty logoPosition becomes "center", which drawHeader's placement also uses for any value
// other than "left" or "right".
Header headerOf(const Company& company) {
    return {company.logo, company.logoWidth, company.logoHeight,
            company.logoPosition.empty() ? "center" : company.logoPosition, company.name};
}

// Emits "Label: value" lines in the order name, address, phone, then email when withEmail is set.
// Empty values are skipped, so a party with only a phone yields a single line. The consignment
// dealer block passes false to leave the company e-mail out.
std::vector<std::string> detailLines(std::string_view lang, const Party& p, bool withEmail) {
    std::vector<std::string> lines;
    auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) lines.push_back(i18n::t(lang, key) + ": " + value);
    };
    add("label_name", p.name);
    add("label_address", p.address);
    add("label_phone", p.phone);
    if (withEmail) add("label_email", p.email);
    return lines;
}

// Wraps a Company as a Party so detailLines can print it. The address is the stored snapshot, or
// one built from the parts by companyAddress.
Party companyParty(std::string_view lang, const Company& c) {
    return {c.name, companyAddress(lang, c), c.phone, c.email};
}

// The item description of a loan row in three pieces around the type.
LoanRow describe(std::string_view lang, const LoanItem& item) {
    LoanRow row;
    // The catalogue pattern is used only when the item has both type and maker. Its "{type}"
    // placeholder is not filled but cut out: the text before it goes to before, the type goes to
    // type, and the rest goes to after, each with {maker} filled. For example, the pattern "{type}
    // by {maker}" with type "Violin" and maker "Gand" gives before "", type "Violin" and after "
    // by Gand".
    if (!item.type.empty() && !item.maker.empty()) {
        std::string pattern = i18n::t(lang, "contract_item_by");
        size_t at = pattern.find("{type}");
        i18n::Values maker{{"maker", item.maker}};
        // When the wording has no {type}, the whole filled pattern lands in before and the item
        // type is not shown at all.
        if (at == std::string::npos) {
            row.before = fillPlaceholders(pattern, maker);
        } else {
            row.before = fillPlaceholders(pattern.substr(0, at), maker);
            row.type = item.type;
            // The 6 skips the six characters of "{type}" itself.
            row.after = fillPlaceholders(pattern.substr(at + 6), maker);
        }
    } else if (!item.type.empty()) {
        row.type = item.type;
    } else {
        row.before = item.maker;
    }
    // City, year and instrument name are appended to after in that order. For example, " by Gand"
    // becomes " by Gand, Cremona 1720 "Alba"". With no type or maker, the text begins with ", ".
    if (!item.city.empty()) row.after += ", " + item.city;
    if (!item.year.empty()) row.after += " " + item.year;
    if (!item.instrumentName.empty()) row.after += " \"" + item.instrumentName + "\"";
    return row;
}

// Picks the plural form of "months_n" for months and puts the number into {n`. It is used for the
// consignment minimum and notice periods.
std::string monthsText(std::string_view lang, int months) {
    return i18n::pluralSimple(lang, "months_n", months, {{"n", std::to_string(months)}});
}

}  // namespace

// A stored address snapshot wins. Otherwise the street, "postcode city" (joined with a space) and
// the country name are passed to joinPresent with ", ".
std::string companyAddress(std::string_view lang, const Company& c) {
    if (!c.address.empty()) return c.address;
    return joinPresent(
        {c.street, joinPresent({c.postcode, c.city}, " "), countryName(lang, c.country)}, ", ");
}

std::string contractFooter(std::string_view lang, const Company& c) {
    // The phone is prefixed with the translated phone label only when a phone exists. Otherwise ""
    // is passed in its place.
    std::string phone = c.phone.empty() ? "" : i18n::t(lang, "label_phone") + " " + c.phone;
    return joinPresent({c.name, companyAddress(lang, c), phone}, " · ");
}

LoanModel buildLoanModel(const LoanInput& in) {
    LoanModel m;
    // contractLanguage normalises the requested language. Every later lookup, date and the
    // file-name suffix use this lang, not in.language.
    const std::string lang = contractLanguage(in.language);
    // Regional settings are optional. Every pdfDate call receives a pointer to them, or null when
    // the input has none.
    const i18n::Regional* regional = in.regional ? &*in.regional : nullptr;
    auto t = [&](std::string_view key) { return i18n::t(lang, key); };
    auto day = [&](std::string_view when) { return pdfDate(lang, regional, when); };
    const bool repair = in.kind == LoanKind::Repair;
    const bool isReturn = in.kind == LoanKind::Return;
    DealerName dealer = dealerName(lang, in.company.name);
    // A dash stands in for a missing contact name in the statement and the client signature. The
    // file name still uses the raw, possibly empty, name.
    std::string contactName = in.contact.name.empty() ? kDash : in.contact.name;
    std::string number = in.number;
    // One leading "#" is dropped, so "#2026-014" becomes "2026-014" in both the reference line and
    // the file name.
    if (!number.empty() && number.front() == '#') number.erase(0, 1);

    m.kind = in.kind;
    m.language = lang;
    m.header = headerOf(in.company);
    // The kind picks one of three title keys; Loan takes the last branch.
    m.title = t(repair     ? "repair_contract_title"
                : isReturn ? "contract_title_return"
                           : "contract_title_loan_agreement");
    if (!number.empty()) m.reference = fillPlaceholders(t("contract_ref_no"), {{"s", number}});
    // dealerClause fills the chosen statement with the dealer's name form, and {c} carries the
    // contact name or the dash.
    m.statement = dealerClause(lang,
                               t(repair     ? "contract_stmt_repair"
                                 : isReturn ? "contract_stmt_return"
                                            : "contract_stmt_handover"),
                               dealer, {{"c", contactName}});

    m.colStock = t("pub_stock_no");
    m.colDescription = t("label_description");
    m.colPrice = t("label_price");
    m.colReturnDate = t("loan_return_date");
    // Repairs have no return-date column; loans and returns always show it, even when empty.
    m.showReturnDate = !repair;
    std::string returnDay = day(in.returnDate);
    // A Loan wraps the date in the "return by" phrase, while a Return shows the bare date. An
    // empty formatted date leaves the cell empty. Every row gets the same value.
    std::string rowReturn = returnDay.empty() ? ""
                            : in.kind == LoanKind::Loan
                                ? fillPlaceholders(t("contract_return_by"), {{"s", returnDay}})
                                : returnDay;
    // With no items, the summary becomes a single row with a dash as stock number. With neither
    // items nor summary, the table has only its header.
    if (in.items.empty()) {
        if (!in.summary.empty()) {
            LoanRow row;
            row.stock = kDash;
            row.before = in.summary;
            row.returnDate = rowReturn;
            m.rows.push_back(row);
        }
    } else {
        for (const auto& item : in.items) {
            LoanRow row = describe(lang, item);
            row.stock = item.stockNo.empty() ? kDash : item.stockNo;
            row.price = item.price.value_or("");
            row.returnDate = rowReturn;
            // The price column appears as soon as any one item has a non-empty price. Items
            // without one get an empty cell.
            if (!row.price.empty()) m.showPrice = true;
            m.rows.push_back(std::move(row));
        }
    }
    if (in.caseHandover) {
        const auto& c = *in.caseHandover;
        // A quantity above 1 is prefixed, so quantity 2, typeLabel "Case" and description "oblong"
        // give "2× Case — oblong".
        std::string s = (c.quantity > 1 ? std::to_string(c.quantity) + "× " : "") + c.typeLabel;
        if (!c.description.empty()) s += " — " + c.description;
        m.caseRow = fillPlaceholders(t("contract_with_case"), {{"s", s}});
        // The "returned separately" note is added only when the flag is set and a return day is
        // also recorded.
        if (c.returnedSeparately && !c.returnedOn.empty())
            m.caseRow += " " + t("contract_case_returned_separately");
    }

    // Both blocks list e-mail. A return puts the person returning first and the company second,
    // while loans and repairs put the company first.
    PartyBlock company{"", detailLines(lang, companyParty(lang, in.company), true)};
    PartyBlock contact{"", detailLines(lang, in.contact, true)};
    if (isReturn) {
        contact.label = t("contract_party_returned_by");
        company.label = t("contract_party_received_by");
        m.parties = {contact, company};
    } else {
        company.label = t("contract_party_handed_over_by");
        contact.label = t(repair ? "contract_party_repairer" : "contract_party_received_by");
        m.parties = {company, contact};
    }

    if (repair) {
        // A repair without RepairInfo still gets a period block; each missing date prints as a
        // dash.
        RepairInfo r = in.repair.value_or(RepairInfo{});
        std::string from = day(r.from), until = day(r.until);
        m.repair =
            RepairBlock{t("contract_repair_period_title"),
                        t("contract_repair_from") + ": " + (from.empty() ? kDash : from) + " · " +
                            t("contract_repair_until") + ": " + (until.empty() ? kDash : until),
                        t("contract_repair_desc_title"), r.description};
        m.custody = t("contract_repair_custody");
    } else {
        // Each term is read by clauseText from the key together with in.texts, the record's own
        // wording. dealerClause then fills the dealer's name plus any extra values.
        auto clause = [&](std::string_view key, i18n::Values values = {}) {
            return dealerClause(lang, clauseText(lang, key, in.texts), dealer, std::move(values));
        };
        LoanTerms terms;
        terms.intro = clause("contract_terms_intro");
        terms.clauses.push_back(clause("contract_term_unattended"));
        // With a company country, the abroad clause names it. The name is passed as both {c} and
        // {country`, so wording with either placeholder is filled.
        if (!in.company.country.empty()) {
            std::string country = countryName(lang, in.company.country);
            terms.clauses.push_back(
                clause("contract_term_abroad_country", {{"c", country}, {"country", country}}));
        } else {
            terms.clauses.push_back(clause("contract_term_abroad"));
        }
        terms.clauses.push_back(clause("contract_term_luthier"));
        terms.clauses.push_back(clause("contract_term_photos"));
        terms.notify = clause("contract_terms_notify");
        terms.returnBy =
            clause("contract_terms_return_by", {{"date", returnDay.empty() ? kDash : returnDay}});
        terms.liability = clause("contract_liability_borrower");
        m.termsTitle = t("contract_terms_title");
        m.terms = std::move(terms);
        // Return documents carry both the loan terms and the receipt note.
        if (isReturn) m.returnNote = t("contract_return_receipt_note");
    }

    // The issue day is shared by the dealer-signature fallback and the place-and-date line.
    std::string issueDay = day(in.issuedAt);
    SignatureBlock dealerSig;
    // Without a company name, the generic dealer label is used instead of "signature of <name>".
    dealerSig.label = in.company.name.empty()
                          ? t("contract_sig_dealer")
                          : fillPlaceholders(t("contract_sig_of"), {{"s", in.company.name}});
    dealerSig.image = in.dealer.image;
    dealerSig.emptyText = t("contract_not_yet_signed");
    dealerSig.metaName = in.company.name;
    // The dealer's date falls back to the issue day. The client's date stays "" when unsigned,
    // which the renderer draws as a blank line to write on.
    dealerSig.metaDate = in.dealer.signedAt.empty() ? issueDay : day(in.dealer.signedAt);
    m.signatures.push_back(dealerSig);
    // Return documents get only the dealer signature; loans and repairs add a second column for
    // the client.
    if (!isReturn) {
        SignatureBlock client;
        client.label = t(repair ? "contract_sig_maker" : "contract_sig_receiver");
        client.image = in.client.image;
        // A client who accepted without drawing gets no placeholder text under the empty image.
        // Instead, a note shows the acceptance day.
        bool acceptedOnly = in.client.image.empty() && !in.clientAcceptedAt.empty();
        client.emptyText = acceptedOnly ? ""
                           : repair     ? t("contract_not_yet_signed")
                                        : t("contract_pending_client_signature");
        client.metaName = contactName;
        client.metaDate = in.client.signedAt.empty() ? "" : day(in.client.signedAt);
        if (acceptedOnly)
            client.note =
                fillPlaceholders(t("contract_accepted_on"), {{"date", day(in.clientAcceptedAt)}});
        m.signatures.push_back(client);
    }
    // The signing city comes first and the issue day second, joined with ", ", after the
    // translated label.
    m.placeDate = t("contract_place_date") + ": " + joinPresent({in.signingCity, issueDay}, ", ");
    m.footer = contractFooter(lang, in.company);
    // The file name is built from the kind, number, contact and language. For example, a Loan with
    // number "#14" and language "de" gives "Loan_14_" + fileNamePart(contact name) + "_DE.pdf". An
    // empty number puts "agreement" in its place.
    m.fileName = std::string(repair     ? "Repair"
                             : isReturn ? "Return"
                                        : "Loan") +
                 "_" + (number.empty() ? "agreement" : fileNamePart(number)) + "_" +
                 fileNamePart(in.contact.name) + "_" + upperCode(lang) + ".pdf";
    return m;
}

ConsignmentModel buildConsignmentModel(const ConsignmentInput& in) {
    ConsignmentModel m;
    const std::string lang = contractLanguage(in.language);
    const i18n::Regional* regional = in.regional ? &*in.regional : nullptr;
    auto t = [&](std::string_view key) { return i18n::t(lang, key); };
    DealerName dealer = dealerName(lang, in.company.name);
    std::string number = in.number;
    if (!number.empty() && number.front() == '#') number.erase(0, 1);
    // An empty issuedAt falls back to today, so the issued line, the dealer's date fallback and
    // the place line all have a day.
    std::string issuedAt = in.issuedAt.empty() ? today() : in.issuedAt;

    m.layout = in.layout;
    m.language = lang;
    m.header = headerOf(in.company);
    m.title = t("contract_title_consignment");
    if (!number.empty()) m.reference = fillPlaceholders(t("contract_ref_no"), {{"s", number}});
    // The issued line uses the long date form; signature and place dates further down use
    // pdfDate's default form.
    m.issued = pdfDate(lang, regional, issuedAt, i18n::DateForm::Long);

    // {instrument}: the single item, else the plural phrase (with the language's contractions).
    std::string instrument;
    // Exactly one item names the instrument by its description, or its maker if that is empty.
    // Zero items counts as plural, so front() is reached only when an item exists.
    bool plural = in.items.size() != 1;
    if (!plural) {
        const auto& only = in.items.front();
        instrument = only.description.empty() ? only.maker : only.description;
    } else {
        instrument = t("contract_consign_items_plural");
    }
    // Contractions are applied only in the plural case, to the already filled text, so they cover
    // the inserted plural phrase together with its neighbouring words.
    auto withInstrument = [&](std::string text) {
        return plural ? applyContractions(lang, text) : text;
    };
    m.headlineFor =
        withInstrument(fillPlaceholders(t("contract_consign_for"), {{"instrument", instrument}}));
    m.headlineBetween = fillPlaceholders(
        t("contract_consign_between"),
        {{"owner", in.owner.name.empty() ? kDash : in.owner.name}, {"agent", dealer.text}});

    m.colStock = t("pub_stock_no");
    m.colDescription = t("label_description");
    m.colPrice = t("consignment_col_price");
    for (const auto& item : in.items) {
        ConsignmentRow row;
        row.stock = item.stockNo.empty() ? kDash : item.stockNo;
        row.description = item.description.empty() ? item.maker : item.description;
        // Items with a case get " — <case label>: " plus the case description, or the translated
        // "yes" when none is given.
        if (item.caseIncluded)
            row.description +=
                " — " + t("consignment_col_case") + ": " +
                (item.caseDescription.empty() ? t("contract_yes") : item.caseDescription);
        // The test is on the optional's presence: a missing price prints a dash, while a stored 0
        // is still formatted. The item's own currency wins over the input's.
        row.price = item.priceCents ? pdfMoney(lang, regional, item.priceCents,
                                               item.currency.empty() ? in.currency : item.currency)
                                    : kDash;
        m.rows.push_back(std::move(row));
    }

    // The owner block lists e-mail; the dealer block leaves the company e-mail out.
    m.owner = {t("contract_consigner"), detailLines(lang, in.owner, true)};
    m.dealer = {t("contract_sig_agent"), detailLines(lang, companyParty(lang, in.company), false)};
    m.consignerLabel = t("contract_consigner");
    // This one-line owner summary is drawn only by the compact layout's head.
    m.ownerLine = joinPresent({in.owner.name, in.owner.email, in.owner.phone}, "  ·  ");

    m.termsTitle = t("contract_terms_title");
    // These values are shared by all four clauses. cert, pct, target and net are added only when
    // the terms have them.
    i18n::Values values{{"instrument", instrument},
                        {"min", monthsText(lang, in.terms.minMonths)},
                        {"notice", monthsText(lang, in.terms.noticeMonths)}};
    if (!in.terms.certificateBy.empty())
        values["cert"] =
            fillPlaceholders(t("contract_consign_cert_by"), {{"who", in.terms.certificateBy}});
    if (in.terms.commissionPct) {
        double pct = *in.terms.commissionPct;
        // A whole percentage prints without decimals (15.0 becomes "15"). Anything else, such as
        // 12.5, goes through formatNumber for the language and region.
        values["pct"] = pct == static_cast<double>(static_cast<long long>(pct))
                            ? std::to_string(static_cast<long long>(pct))
                            : i18n::formatNumber(lang, regional, pct);
    }
    if (in.terms.targetCents)
        values["target"] = pdfMoney(lang, regional, in.terms.targetCents, in.currency);
    if (in.terms.netCents) values["net"] = pdfMoney(lang, regional, in.terms.netCents, in.currency);
    // There are exactly four clauses, keys c1 to c4, numbered "1" to "4". Titles come from the
    // matching "_title" key and are not filled. Only the bodies get the values and, when plural,
    // the contractions.
    for (int i = 1; i <= 4; ++i) {
        std::string n = std::to_string(i);
        std::string body =
            fillPlaceholders(clauseText(lang, "contract_consign_c" + n, in.texts), values);
        m.clauses.push_back({n, clauseText(lang, "contract_consign_c" + n + "_title", in.texts),
                             withInstrument(std::move(body))});
    }
    m.notesTitle = t("contract_notes_title");
    m.notes = in.notes;

    std::string issueDay = pdfDate(lang, regional, issuedAt);
    // Fields in SignatureBlock order: label, image, emptyText, name, date, note. Unlike the
    // dealer, the owner's date has no issue-day fallback, and neither signature shows placeholder
    // text or a note.
    m.ownerSignature = {t("contract_sig_client"),
                        in.ownerSignature.image,
                        "",
                        in.owner.name.empty() ? kDash : in.owner.name,
                        pdfDate(lang, regional, in.ownerSignature.signedAt),
                        ""};
    m.dealerSignature = {t("contract_sig_agent"),
                         in.dealerSignature.image,
                         "",
                         dealer.text,
                         in.dealerSignature.signedAt.empty()
                             ? issueDay
                             : pdfDate(lang, regional, in.dealerSignature.signedAt),
                         ""};
    m.placeDate = t("contract_place_date") + ": " + joinPresent({in.place, issueDay}, ", ");
    // The ID photo and its title are set only outside the compact layout and only when photo bytes
    // exist. The capture caption also needs a capture time.
    if (in.layout != ConsignmentLayout::Compact && !in.idPhoto.empty()) {
        m.idPhoto = in.idPhoto;
        m.idTitle = t("contract_id_document");
        if (!in.idPhotoAt.empty())
            m.idCaptured = fillPlaceholders(t("contract_id_captured"),
                                            {{"s", pdfDate(lang, regional, in.idPhotoAt)}});
    }
    m.footer = contractFooter(lang, in.company);
    // Classic adds nothing, so a classic file reads "Consignment_14_<owner>_DE.pdf" and a modern
    // one "Consignment_14_<owner>_Modern_DE.pdf".
    std::string layoutPart = in.layout == ConsignmentLayout::Modern    ? "Modern_"
                             : in.layout == ConsignmentLayout::Compact ? "Compact_"
                                                                       : "";
    m.fileName = "Consignment_" + (number.empty() ? "agreement" : fileNamePart(number)) + "_" +
                 fileNamePart(in.owner.name) + "_" + layoutPart + upperCode(lang) + ".pdf";
    return m;
}

}  // namespace corvanta::web::reports
