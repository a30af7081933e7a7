#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the fax printer driver says to the conversion server's IPC window.
namespace faxprint {

inline constexpr char kServerClass[] = "QVL_IPCSvrWndCls";
inline constexpr char kServerTitle[] = "VelnixAPIPCServer";

inline constexpr std::uint32_t kRegisterClient = 1024;
inline constexpr std::uint32_t kUnregisterClient = 1025;
inline constexpr std::uint32_t kMultiPart = 1026;
inline constexpr std::uint32_t kLinkRequest = 1923;
inline constexpr std::uintptr_t kTextData = 1;

// "RA:" (job request) and "PF:" (document finished) with the file and the title.
std::string jobRequestText(std::string_view file, std::string_view title);
std::string documentEndText(std::string_view file, std::string_view title);

enum class ChunkOrder { Forward, Reverse, Shuffle, Repeat };

struct PartMessage {
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// The messages of one multi-part transfer: the start (chunk index 0, the announced length)
// and chunk i >= 1 with bytes 4(i-1) .. 4i-1 of the payload, little-endian in lParam, in
// the given order. Repeat sends every chunk twice in a row.
std::vector<PartMessage> multiPartMessages(std::string_view payload, std::uint32_t announced,
                                           ChunkOrder order);

}  // namespace faxprint
