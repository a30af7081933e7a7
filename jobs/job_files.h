#pragma once

#include <string>
#include <vector>

// Where a ticket's files are, and whether a program may touch them. A ticket reaches only the
// regular files of its own folder: nothing it names elsewhere, nothing through a link and no
// file that is also another file of the system is converted, sent, mailed, held or moved.
// Every program asks these rules, so none can be led further than another.
namespace job_files {

// A hidden file in the work directory naming the ticket whose document is with the
// converter; it lives as long as the conversion.
inline constexpr const char* kConvertingMarker = ".corvide-converting";

// The job's fax file: the ticket's path with ".apf" for its extension.
std::string faxFileOf(const std::string& ticket);

// The document a ticket names: the path itself when it has a folder and exists, else the
// bare name looked for in the job's folder.
std::string resolveJobFile(const std::string& file, const std::string& jobDirectory);

// The file a mail job attaches: the document by its name beside the ticket when the job mails
// its original, else the job's fax file.
std::string mailAttachment(const std::string& ticket, const std::string& faxFile,
                           bool mailOriginal);

// Why a file beside the ticket may not be taken as it is: a symbolic link, or a file that is
// also some other file of the system; empty when neither (or when it is missing).
std::string aliasProblem(const std::string& path);

// Why a ticket may not use its document where it names it: a FaxFile climbing out with
// "..", a folder other than the job's own, a document that is a link. Empty when it may.
std::string documentPlaceProblem(const std::string& faxFile, const std::string& document,
                                 const std::string& jobDirectory);

// Why a document cannot be converted or mailed as it stands ("is missing", "is a folder");
// empty when it is a regular file.
std::string documentProblem(const std::string& document);

// True for the file itself, never what a link in its place points to: a regular file of
// one name.
bool isPlainFile(const std::string& path);

// The files whose change ends a hold: the job's fax file and the document where either
// program looks for it (as named, and by its name beside the ticket).
std::vector<std::string> holdFiles(const std::string& ticket, const std::string& faxFile);

// Tickets and fax files are never anybody's document.
bool isTicketOrFaxFile(const std::string& path);

// The name under which the archive keeps a job's document beside its ticket; empty when the
// ticket names none the archive would have moved (hidden, a ticket, a fax file).
std::string archivedDocumentName(const std::string& faxFile);

}  // namespace job_files
