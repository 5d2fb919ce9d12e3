/*
 * Checks how centsInputText writes whole cents as form-field text: whole amounts drop the decimals
 * and others keep two digits, so 260050 gives 2600.50, -5 gives -0.05 and 0 gives 0.
 */
#include "corvanta/money.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvanta {
namespace {

TEST(Money, CentsAsAFormFieldShowsThem) {
    struct Case {
        std::int64_t cents;
        const char* text;
    } cases[] = {{260000, "2600"}, {260050, "2600.50"}, {260005, "2600.05"}, {0, "0"},
                 {-1205, "-12.05"}, {-5, "-0.05"}, {99, "0.99"}};
    for (const auto& c : cases) EXPECT_EQ(centsInputText(c.cents), c.text) << c.cents;
    // A stored number reads back as what was typed.
    EXPECT_EQ(centsInputText(*toCents(Json(2600.0))), "2600");
    EXPECT_EQ(centsInputText(*toCents(Json(19.9))), "19.90");
}

}  // namespace
}  // namespace corvanta
