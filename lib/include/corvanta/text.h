// Small rules about Unicode text shared by the backend and the interface. Plain functions,
// safe on any thread.
//
//   isTrimSpace(U'\u3000')   → true   (what trimming removes at either end)
#pragma once

namespace corvanta {

// White space as ECMAScript's String.prototype.trim removes it: tab, line ends, vertical tab,
// form feed, the Unicode space separators, U+2028/U+2029 and the byte-order mark U+FEFF.
bool isTrimSpace(char32_t c);

}  // namespace corvanta
