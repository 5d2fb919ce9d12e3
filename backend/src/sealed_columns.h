// The columns of a table the vault seals, declared from its plan (corvanta/sealed_plan.h):
// each field in its stored type, its `_enc` companion and the blind-index columns. The
// plan is the one the interface seals by, so the backend's guard (`refusePlainInSealed`) and
// the interface agree by construction.
//
//   TableBuilder b("contacts");
//   sealedColumns(b, *sealed::tablePlan("contacts"), [&](std::string_view column) {
//       if (column == "name") b.notNull();           // constraints of the field just added
//   });
//
// Runs while the schema registry is built (one thread, at start).
#pragma once

#include <functional>
#include <string_view>

#include "corvanta/backend/schema.h"
#include "corvanta/sealed_plan.h"

namespace corvanta::backend {

void sealedColumns(TableBuilder& b, const sealed::TablePlan& plan,
                   const std::function<void(std::string_view column)>& then = {});

}  // namespace corvanta::backend
