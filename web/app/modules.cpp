// The areas of the interface register their pages here, one line each, e.g.
//   inventory::installPages(pages, settings);
#include "pages.h"

namespace corvanta::web {

void installModules(Pages& pages, const AppSettings& settings) {
    (void)pages;
    (void)settings;
}

}  // namespace corvanta::web
