// The invoice settings page (/settings/invoices, admins only) and its save action.
#pragma once

namespace corvanta::web {
class Pages;
}

namespace corvanta::web::documents {

void installInvoiceSettingsPage(Pages& pages);

}  // namespace corvanta::web::documents
