// The payment code printed on invoices: the EPC QR code of a SEPA credit transfer (version
// 002, UTF-8, error correction M), made with libqrencode from the workspace's bank details.
//
//   EpcTransfer tr{.name = "Geigenbau Muster", .iban = "DE89 3704 0044 0532 0130 00",
//                  .bic = "COBADEFFXXX", .cents = 5058, .remittance = "RE-2026-001"};
//   auto payload = epcPayload(tr);   //
//   "BCD\n002\n1\nSCT\nCOBADEFFXXX\n…\nEUR50.58\n\n\nRE-2026-001" auto code = qrModules(*payload);
//   // modules (true = dark), no quiet zone
//
// No payload (so no code) for an invalid IBAN, a total not above 0 or above 999999999.99, or
// a payload that exceeds 331 bytes even with the name shortened. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::web::reports {

inline constexpr std::size_t kEpcMaxBytes = 331;

struct EpcTransfer {
    std::string name;  // the account holder, else the seller's name
    std::string iban;
    std::string bic;
    std::int64_t cents = 0;  // EUR
    std::string remittance;  // the invoice number
};

// The name as the code carries it: control characters as blanks, white space collapsed, cut
// to 70 characters at grapheme boundaries.
std::string epcName(std::string_view name);
// The payload lines joined by line feeds, or nullopt when no code is made.
std::optional<std::string> epcPayload(const EpcTransfer& transfer);

// A QR symbol: `size` × `size` modules, row by row, true for dark.
struct QrCode {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};
// The symbol of `data` as 8-bit bytes at error correction M, smallest version that holds it.
std::optional<QrCode> qrModules(std::string_view data);

}  // namespace corvanta::web::reports
