#pragma once

#include <map>
#include <string>
#include <string_view>

// An HTML mail shows its inline pictures through "cid:" links to other parts of the mail;
// a renderer that reads the page alone needs other links to find them.
namespace faxprint {

// html with every cid: link whose Content-ID (without angle brackets, the link's %XX
// escapes undone) is a key of links replaced by its value; other links stay as they are.
std::string linkInlinePictures(std::string_view html,
                               const std::map<std::string, std::string>& links);

// The Content-IDs html links to with cid:, as linkInlinePictures reads them.
std::map<std::string, int> linkedContentIds(std::string_view html);

}  // namespace faxprint
