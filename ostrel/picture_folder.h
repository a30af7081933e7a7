#pragma once

#include <string>

namespace ostrel {

// The pictures of a mail are made in a folder of their own in the temporary folder. Its
// name carries the process id of the post-man that made it, so that folders left by a
// post-man that was killed mid-job can be told from those of one still at work.

// Makes a new, private picture folder in tempDir (which ends with a delimiter) and returns
// its path; empty when it cannot be made.
std::string makePictureFolder(const std::string& tempDir);

// Removes the picture folders in tempDir that belong to post-men of this user that are no
// longer running, with what they hold. Returns how many were removed.
int removeAbandonedPictureFolders(const std::string& tempDir);

}  // namespace ostrel
