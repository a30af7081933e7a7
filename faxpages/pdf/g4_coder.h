#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rows coded two-dimensionally as ITU-T T.6 codes them (CCITTFaxDecode with /K -1), made
// from the columns where each row changes colour, so that no row is ever drawn. The first
// row's reference is a white row.
namespace apf::pdf {

class G4Coder {
 public:
  explicit G4Coder(int width);

  // changes: the columns where the row changes colour, ascending, the first one to black;
  // all below the width.
  void addRow(const std::uint16_t* changes, int count);
  // The codes, MSB first as PDF filters read them, closed by the end-of-block mark; the
  // coder is spent.
  std::string finish();

 private:
  void put(std::uint32_t bits, unsigned length);
  void putRun(int colour, int length);

  int width_;
  std::vector<std::uint16_t> reference_;  // the last row's changes, then sentinels
  std::vector<std::uint16_t> current_;
  std::string out_;
  std::uint64_t pending_ = 0;
  unsigned filled_ = 0;
};

}  // namespace apf::pdf
