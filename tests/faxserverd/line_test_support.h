#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the line tests share: fax pages made, written as PBM and read back from a TIFF by
// libtiff, and a look into a folder.
namespace faxlinetest {

constexpr int kWidth = 1728;
constexpr int kRowBytes = kWidth / 8;

struct Page {
  int rows = 0;
  std::vector<std::uint8_t> bits;  // a set bit is black, leftmost pixel in bit 7
};

// A page a fax line can damage in many ways: a frame, bars of every width, a checker
// block and random speckle that no coder compresses well, speckleRows rows of it.
Page makePage(int rows, unsigned seed, int speckleRows = 20);

void writePbm(const std::string& path, const std::vector<Page>& pages);

// The pages of a TIFF file as libtiff decodes them, with their vertical resolution.
std::vector<Page> readTiff(const std::string& path, std::vector<float>* yResolutions = nullptr);

std::string apftool();

// The names of the files in a folder, hidden ones included, sorted.
std::vector<std::string> filesIn(const std::string& folder);

}  // namespace faxlinetest
