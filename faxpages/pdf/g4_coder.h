#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxpages/decoder/mh_row_walk.h"

// Rows coded two-dimensionally as ITU-T T.6 codes them (CCITTFaxDecode with /K -1), made
// from the columns where each row changes colour, so that no row is ever drawn. The first
// row's reference is a white row.
namespace apf::pdf {

class G4Coder final : public ostrel::mh::RowChangeSink {
 public:
  explicit G4Coder(int width);

  // Where the next row's changes go: room for width + 1 columns.
  std::uint16_t* nextRow() override { return current_.data() + 1; }
  // Codes the row left in nextRow(): count columns where it changes colour, ascending,
  // the first one to black, all below the width.
  void addRow(int count) override;
  // The codes, MSB first as PDF filters read them, closed by the end-of-block mark; the
  // coder is spent.
  std::string finish();

 private:
  int width_;
  std::vector<std::uint16_t> reference_;  // the last row's changes, then sentinels
  std::vector<std::uint16_t> current_;
  std::vector<std::uint32_t> words_;  // the codes in whole words, bytes in file order
  std::size_t used_ = 0;              // words written; the rest is room
  std::uint64_t pending_ = 0;         // bits not yet stored, from bit 63 down
  unsigned filled_ = 0;
};

}  // namespace apf::pdf
