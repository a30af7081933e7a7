#pragma once

#include <string>

#include "platform/status.h"

// The shell's "open" action. Programs get exactly one argument, passed as it is (blanks
// included, no quoting), and nothing passes through a shell.
namespace platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Starts program (a regular executable file) with argument as its only parameter.
  virtual Status startProgram(const std::string& program, const std::string& argument) = 0;
  // Opens a folder or a page with the desktop's handler (xdg-open).
  virtual Status openDocument(const std::string& target) = 0;
};

// Spawns without a shell; children are reaped in the background so none stays a zombie.
class PosixShell final : public Shell {
 public:
  Status startProgram(const std::string& program, const std::string& argument) override;
  Status openDocument(const std::string& target) override;
};

}  // namespace platform
