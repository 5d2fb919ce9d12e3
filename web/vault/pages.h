// The vault's pages: Settings → Encryption (/settings/encryption) with the vault's life cycle
// (set-up, joining, approval, unlock by passphrase or recovery key, change of passphrase,
// rotation with removal, lock and forget this device), and the check before every dealer page
// that reads the vault's state (at most every 30 s) and, in a workspace whose vault is locked
// here, shows a short "unlock" prompt in place of pages that need sealed data. Registered with
// one call from app/modules.cpp, as every area does:
//
//   web::vault::installPages(pages, settings);
//
// Threads: handlers run on the transports' worker threads; PBKDF2 and the backend calls of the
// vault block only that worker (never the GTK main loop).
#pragma once

#include <string>
#include <string_view>

namespace corvanta::web {
class Pages;
struct AppSettings;
}  // namespace corvanta::web

namespace corvanta::web::vault {

void installPages(Pages& pages, const AppSettings& settings);

// The table whose sealed data the page `pageId` shows ("" for none): the pages the unlock
// prompt stands in for.
std::string sealedTableOfPage(std::string_view pageId);

}  // namespace corvanta::web::vault
