// Job tickets come from other programs: parsing and editing any bytes must be safe, and an
// edit must never add or lose a key other than the one written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = platform::profile::IniDocument::parse(text);
  const auto before = document.value("Status", "FaxProgress");
  (void)document.value("information", "FaxFile");
  if (document.set("Status", "InFax", "1")) {
    const auto reparsed = platform::profile::IniDocument::parse(document.text());
    if (reparsed.value("Status", "InFax") != std::optional<std::string>("1")) {
      std::abort();
    }
    if (reparsed.value("Status", "FaxProgress") != before) {
      std::abort();
    }
  }
  return 0;
}
