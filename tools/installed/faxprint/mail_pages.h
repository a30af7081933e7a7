#pragma once

#include <functional>
#include <string>

#include "platform/status.h"
#include "tools/installed/faxprint/converters.h"
#include "tools/installed/faxprint/mail_message.h"

// A mail (.eml) as one fax file: its text first, under a short header block (From, To,
// Cc, Date, Subject) when it is plain text, then each attachment in order, each rendered
// as a document of its kind is. An attachment that cannot be rendered fails the whole
// mail; signatures and the like are left out with a note.
namespace faxprint {

// The header block's text as it stands above a plain-text mail's own.
std::string headerBlock(const MailHeader& header);

// Writes the fax file at apfPath; pages gets its page count. note is told of each part
// left out, one line each.
platform::Status printMail(const std::string& mail, bool fine, const WorkFolder& work,
                           const std::string& apfPath, int& pages,
                           const std::function<void(const std::string&)>& note);

}  // namespace faxprint
