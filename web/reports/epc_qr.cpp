/*
 * Builds EPC (SEPA credit transfer) QR payloads and their module grids. epcName collapses blanks
 * and cuts the beneficiary name to 70 graphemes. epcPayload validates IBAN and amount, then
 * shrinks the remittance and after it the name until the text fits kEpcMaxBytes. qrModules encodes
 * the bytes with libqrencode at level M into a row-major boolean grid.
 */
#include "reports/epc_qr.h"

#include <qrencode.h>

#include <cstdio>
#include <memory>

#include "documents/invoice_rules.h"
#include "reports/page_kit.h"

namespace corvanta::web::reports {
namespace {

constexpr std::size_t kNameGraphemes = 70;
constexpr std::size_t kRemittanceChars = 140;
// Amounts of zero or less, or above this many cents, are rejected.
constexpr std::int64_t kMaxCents = 99999999999;  // 999 999 999.99

// The text cut to at most `count` graphemes.
std::string cutGraphemes(const std::string& text, std::size_t count) {
    auto ends = graphemeEnds(text);
    if (ends.size() <= count) return text;
    // ends holds the byte end of each grapheme, so a cut never splits one.
    return text.substr(0, count == 0 ? 0 : ends[count - 1]);
}

std::string amountText(std::int64_t cents) {
    char buf[32];
    // For example, 123450 cents gives "EUR1234.50".
    std::snprintf(buf, sizeof buf, "EUR%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return buf;
}

}  // namespace

std::string epcName(std::string_view name) {
    std::string collapsed;
    bool blank = false;
    for (unsigned char c : name) {
        bool space = c < 0x20 || c == 0x7f || c == ' ';
        if (space) {
            // A blank is only remembered after text and written only before more text, so "
            // A.\tMaker  " gives "A. Maker".
            blank = !collapsed.empty();
            continue;
        }
        if (blank) collapsed += ' ';
        blank = false;
        collapsed += static_cast<char>(c);
    }
    return cutGraphemes(collapsed, kNameGraphemes);
}

std::optional<std::string> epcPayload(const EpcTransfer& transfer) {
    auto iban = documents::normalIban(transfer.iban);
    if (!iban || transfer.cents <= 0 || transfer.cents > kMaxCents) return std::nullopt;
    std::string bic = documents::normalBic(transfer.bic);
    std::string name = epcName(transfer.name);
    auto build = [&](const std::string& n, const std::string& remittance) {
        // The two empty lines after the amount leave the purpose and the structured reference
        // empty; the remittance goes in the unstructured line.
        return "BCD\n002\n1\nSCT\n" + bic + "\n" + n + "\n" + *iban + "\n" +
               amountText(transfer.cents) + "\n\n\n" + remittance;
    };
    // The remittance: the invoice number, at most 140 characters and the bytes left.
    std::string remittance = cutGraphemes(transfer.remittance, kRemittanceChars);
    // The size with an empty name and remittance; the remittance loses one grapheme per pass until
    // it fits against this alone.
    std::size_t fixed = build("", "").size();
    while (!remittance.empty() && fixed + remittance.size() > kEpcMaxBytes)
        remittance = cutGraphemes(remittance, graphemeEnds(remittance).size() - 1);
    // The name gives way next, one grapheme at a time.
    std::string payload = build(name, remittance);
    while (payload.size() > kEpcMaxBytes && !name.empty()) {
        name = cutGraphemes(name, graphemeEnds(name).size() - 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        payload = build(name, remittance);
    }
    // An empty name means no payload.
    if (payload.size() > kEpcMaxBytes || name.empty()) return std::nullopt;
    return payload;
}

std::optional<QrCode> qrModules(std::string_view data) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    // A failed encoding gives no code.
    if (!code) return std::nullopt;
    QrCode out;
    out.size = code->width;
    out.dark.resize(static_cast<std::size_t>(out.size * out.size));
    // The low bit of each libqrencode byte marks a dark module, in width × width rows.
    for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
    return out;
}

}  // namespace corvanta::web::reports
