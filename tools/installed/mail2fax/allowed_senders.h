#pragma once

#include <string_view>

// Whether the envelope sender may fax: `allowed` is a comma-separated list of plain
// addresses ("ann@example.com") and domains ("@example.com"). Domains match without regard
// to case, local parts exactly; an empty list, an empty sender (a bounce) or a sender without
// a domain is refused.
bool senderAllowed(std::string_view sender, std::string_view allowed);
