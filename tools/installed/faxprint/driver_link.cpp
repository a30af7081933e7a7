/*
 * Builds what the fax printer driver sends to the server's IPC window. The two text reports share
 * one body, "IPCFaxMsgFile=" and the file, then ";IPCFaxMsgTitle=" and the title, behind a
 * three-character prefix. A multi-part transfer cuts its payload into four-byte little-endian
 * chunks, reorders them as asked, and puts a start message carrying the announced length in front.
 */
#include "tools/installed/faxprint/driver_link.h"

#include <algorithm>
#include <random>

namespace faxprint {

namespace {

// The title follows the file after ';', so a file whose name holds ';' cannot be carried;
// printDocument refuses such folders.
std::string faxMessage(std::string_view prefix, std::string_view file, std::string_view title) {
  std::string text(prefix);
  text += "IPCFaxMsgFile=";
  text += file;
  text += ";IPCFaxMsgTitle=";
  text += title;
  return text;
}

}  // namespace

std::string jobRequestText(std::string_view file, std::string_view title) {
  return faxMessage("RA:", file, title);
}

std::string documentEndText(std::string_view file, std::string_view title) {
  return faxMessage("PF:", file, title);
}

std::vector<PartMessage> multiPartMessages(std::string_view payload, std::uint32_t announced,
                                           ChunkOrder order) {
  std::vector<PartMessage> chunks;
  for (std::size_t at = 0; at < payload.size(); at += 4) {
    std::uint32_t bytes = 0;
    for (std::size_t i = 0; i < 4 && at + i < payload.size(); ++i) {
      // The last chunk may be short: for "hello", chunk 2 holds only 'o', so its lParam is 0x6F
      // and the missing high bytes stay zero.
      bytes |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + i])) << (8 * i);
    }
    // Indexes start at 1 and sit in wParam's high 16 bits, so chunk 3 is sent as 0x30000; index 0
    // is left for the start message.
    const std::uintptr_t index = at / 4 + 1;
    chunks.push_back({index << 16, static_cast<std::intptr_t>(bytes)});
  }
  switch (order) {
    case ChunkOrder::Forward:
      break;
    case ChunkOrder::Reverse:
      std::reverse(chunks.begin(), chunks.end());
      break;
    case ChunkOrder::Shuffle: {
      std::mt19937 random(std::random_device{}());
      std::shuffle(chunks.begin(), chunks.end(), random);
      break;
    }
    case ChunkOrder::Repeat: {
      std::vector<PartMessage> twice;
      for (const PartMessage& chunk : chunks) {
        twice.push_back(chunk);
        twice.push_back(chunk);
      }
      chunks = std::move(twice);
      break;
    }
  }
  std::vector<PartMessage> messages{{0, static_cast<std::intptr_t>(announced)}};
  messages.insert(messages.end(), chunks.begin(), chunks.end());
  return messages;
}

}  // namespace faxprint
