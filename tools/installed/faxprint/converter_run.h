#pragma once

#include <string>

#include "platform/status.h"
#include "tools/installed/faxprint/converters.h"
#include "tools/installed/faxprint/run_program.h"

// What every converter faxprint starts shares: finding it, naming its package when it is
// missing, bounding it and saying why it failed.
namespace faxprint {

struct Tool {
  const char* program;
  const char* package;
  const char* what;
};

inline constexpr Tool kGhostscript{"gs", "ghostscript", "Ghostscript"};
inline constexpr Tool kOffice{"soffice", "libreoffice-writer-nogui", "LibreOffice"};
inline constexpr Tool kPaps{"paps", "paps", "paps"};

// Ghostscript, paps and netpbm get the same bounds; LibreOffice starts slowly and may use
// its whole wall time computing.
inline constexpr Limits kConverterLimits{std::chrono::seconds(120), std::chrono::seconds(180)};
inline constexpr Limits kOfficeLimits{std::chrono::seconds(300), std::chrono::seconds(300)};

// path gets the program's full path; fails naming the package when it is not installed.
platform::Status requireTool(const Tool& tool, std::string& path);

// The last lines a converter wrote, to say why it failed.
std::string tailOf(const std::string& file);

// Runs a converter within defaults (or the limits the environment sets), its messages in
// work's label.log; a failure carries the last lines it wrote.
platform::Status runConverter(ProgramRun run, Limits defaults, const WorkFolder& work,
                              const std::string& label);

}  // namespace faxprint
