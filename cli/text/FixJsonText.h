// The last step of every JSON text the application writes.
#pragma once

#include <string>

namespace Quarn::Tachymark {

// Writers wrap a value in these markers when it must stay a string although it
// looks like a number or a boolean ("__STRING__0042__ENDSTRING__").
extern const char* const kJsonStringBegin;  // "__STRING__"
extern const char* const kJsonStringEnd;    // "__ENDSTRING__"

// Three passes over the whole text:
// 1. A string value that is exactly true, false or a JSON number without
//    exponent ("12", "-1.5", "0.25"; not "007", "1e5" or "12a") loses its quotes
//    when it follows '[', ':' or ',' (with at most one blank between) or starts a
//    line after white space. A quoted key is never touched.
// 2. "__STRING__x__ENDSTRING__" becomes "x".
// 3. Every "\/" becomes "/".
std::string fixJsonText(const std::string& text);

}  // namespace Quarn::Tachymark
