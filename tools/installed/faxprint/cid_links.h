#pragma once

#include <map>
#include <string>
#include <string_view>

// An HTML mail shows its inline pictures through "cid:" links to other parts of the mail.
// Written beside the page as files of their own, they are linked by those files' names, so
// that a renderer reading the page from disk finds them.
namespace faxprint {

// html with every cid: link whose Content-ID (without angle brackets, the link's %XX
// escapes undone) is a key of files replaced by the file name; other links stay as they
// are.
std::string linkInlinePictures(std::string_view html,
                               const std::map<std::string, std::string>& files);

// The Content-IDs html links to with cid:, as linkInlinePictures reads them.
std::map<std::string, int> linkedContentIds(std::string_view html);

}  // namespace faxprint
