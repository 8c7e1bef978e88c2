// Which addresses the page may hand to the desktop (the default browser or
// mail program), and in what form. The same rules on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolva {

// The address to give the system for a navigation that leaves the web view
// (a link clicked away from the page, a new window, a download): only one
// the user's own click or key started, and only http, https and mailto; a
// mail address keeps its recipients and ordinary fields, nothing that could
// make a mail program attach files. Nothing when it must not go out.
std::optional<std::string> AddressForSystem(std::string_view uri, bool userGesture);

// `uri` (a mailto: address) with only the recipients and the fields to, cc,
// bcc, subject, body and in-reply-to; the scheme in lower case.
std::string CleanMailAddress(std::string_view uri);

}  // namespace nolva
