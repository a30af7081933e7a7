/*
 * Reads raw PBM images that follow one another in a stream. nextImage parses one P4 header, and
 * readRow must then be called height times before the next nextImage; rowsLeft_ enforces this.
 * Header numbers are decimal, may be preceded by white space and '#' comments, and are capped at
 * kMaxDimension. images_ counts the headers read, so an empty stream is an error while running out
 * after an image is a normal end.
 */
#include "faxpages/format/pbm.h"

#include <cctype>
#include <string>

namespace apf {
namespace {

using platform::Status;

// Far beyond any fax page; keeps a damaged header from asking for absurd rows.
constexpr int kMaxDimension = 1 << 20;

}  // namespace

// Returns the first character that is neither white space nor part of a comment; a comment runs
// from '#' to its line end, which is then skipped as white space.
int PbmReader::skipSpaceAndComments() {
  int c = std::fgetc(in_);
  for (;;) {
    while (c != EOF && std::isspace(c)) {
      c = std::fgetc(in_);
    }
    if (c != '#') {
      return c;
    }
    while (c != EOF && c != '\n' && c != '\r') {
      c = std::fgetc(in_);
    }
  }
}

Status PbmReader::readNumber(int& value) {
  int c = skipSpaceAndComments();
  if (c == EOF || !std::isdigit(c)) {
    return Status::failure("damaged PBM header: a number is missing");
  }
  long long number = 0;
  while (c != EOF && std::isdigit(c)) {
    number = number * 10 + (c - '0');
    // Checked after each digit, so the number cannot overflow; a width of 1048577 fails on its
    // last digit.
    if (number > kMaxDimension) {
      return Status::failure("PBM image is too large");
    }
    c = std::fgetc(in_);
  }
  // The single white space after the height ends the header; after the width it is
  // just a separator.
  if (c != EOF && !std::isspace(c)) {
    // Only a character other than white space is pushed back; one white space is consumed, so
    // after the height the stream is at the first row byte.
    std::ungetc(c, in_);
  }
  value = static_cast<int>(number);
  return Status::success();
}

Status PbmReader::nextImage(bool& more) {
  more = false;
  if (rowsLeft_ > 0) {
    return Status::failure("the PBM image was not read to its end");
  }
  int c = std::fgetc(in_);
  // White space before a header is skipped only between images; the first image must begin with
  // 'P'.
  while (images_ > 0 && c != EOF && std::isspace(c)) {
    c = std::fgetc(in_);
  }
  if (c == EOF) {
    if (images_ == 0) {
      return Status::failure("not a PBM image: the input is empty");
    }
    return Status::success();
  }
  const int kind = std::fgetc(in_);
  if (c != 'P' || kind != '4') {
    if (c == 'P' && kind == '1') {
      return Status::failure("plain PBM (P1) is not read; convert it with pnmtopnm or pamtopnm");
    }
    return Status::failure("not a raw PBM (P4) image");
  }
  if (Status width = readNumber(width_); !width) {
    return width;
  }
  if (Status height = readNumber(height_); !height) {
    return height;
  }
  // A height of 0 is accepted: rowsLeft_ is 0, so nextImage may follow at once.
  if (width_ == 0) {
    return Status::failure("PBM image has no columns");
  }
  rowsLeft_ = height_;
  ++images_;
  more = true;
  return Status::success();
}

Status PbmReader::readRow(std::uint8_t* row) {
  if (rowsLeft_ <= 0) {
    return Status::failure("no more rows in the PBM image");
  }
  const std::size_t bytes = static_cast<std::size_t>(rowBytes());
  if (std::fread(row, 1, bytes, in_) != bytes) {
    return Status::failure("the PBM image ends early (" + std::to_string(height_ - rowsLeft_) +
                           " of " + std::to_string(height_) + " rows)");
  }
  // With width 10 a row is two bytes, and the mask 0xC0 keeps only the top two bits of the last
  // one.
  if ((width_ & 7) != 0) {
    row[bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - (width_ & 7)));
  }
  --rowsLeft_;
  return Status::success();
}

}  // namespace apf
