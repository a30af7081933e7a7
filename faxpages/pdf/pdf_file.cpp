#include "faxpages/pdf/pdf_file.h"

#include <cmath>
#include <cstdio>

namespace apf::pdf {

using platform::Status;

PdfFile::PdfFile(ByteSink& sink, int objectCount)
    : sink_(sink), offsets_(static_cast<std::size_t>(objectCount) + 1, 0) {}

namespace {

// The dictionaries and markers between the images are a few dozen bytes each: gathered
// into one write instead of a system call each.
constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

Status PdfFile::put(std::string_view bytes) {
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return Status::success();
  }
  if (Status flushed = flush(); !flushed) {
    return flushed;
  }
  if (bytes.size() < kBufferSize) {
    buffer_.append(bytes);
    return Status::success();
  }
  return sink_.write(bytes.data(), bytes.size());
}

Status PdfFile::flush() {
  if (buffer_.empty()) {
    return Status::success();
  }
  const Status written = sink_.write(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

Status PdfFile::mark(int number) {
  if (number < 1 || static_cast<std::size_t>(number) >= offsets_.size() ||
      offsets_[static_cast<std::size_t>(number)] != 0) {
    return Status::failure("PDF object " + std::to_string(number) + " is out of place");
  }
  // A cross-reference entry has ten digits for the offset.
  if (written_ >= 10'000'000'000ULL) {
    return Status::failure("the PDF is too large");
  }
  offsets_[static_cast<std::size_t>(number)] = written_;
  return put(std::to_string(number) + " 0 obj\n");
}

Status PdfFile::begin() {
  // The second line's high bytes tell a transfer program the file is binary.
  return put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

Status PdfFile::object(int number, std::string_view body) {
  if (Status marked = mark(number); !marked) {
    return marked;
  }
  if (Status written = put(body); !written) {
    return written;
  }
  return put("\nendobj\n");
}

Status PdfFile::stream(int number, std::string_view dictionary, std::string_view data) {
  if (Status marked = mark(number); !marked) {
    return marked;
  }
  const std::string head =
      "<< " + std::string(dictionary) + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  if (Status written = put(head); !written) {
    return written;
  }
  if (Status written = put(data); !written) {
    return written;
  }
  return put("\nendstream\nendobj\n");
}

Status PdfFile::finish() {
  const std::uint64_t xref = written_;
  std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n";
  // Every entry is exactly 20 bytes: ten digits, five digits, the type, space and LF.
  table += "0000000000 65535 f \n";
  char entry[32];
  for (std::size_t number = 1; number < offsets_.size(); ++number) {
    if (offsets_[number] == 0) {
      return Status::failure("PDF object " + std::to_string(number) + " was not written");
    }
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                  static_cast<unsigned long long>(offsets_[number]));
    table += entry;
  }
  table += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  if (Status written = put(table); !written) {
    return written;
  }
  return flush();
}

std::string points(double value) {
  char text[32];
  // Rounded down: a renderer sizes the page by rounding up, and a length a millionth too
  // long would give the page one pixel more.
  std::snprintf(text, sizeof text, "%.6f", std::floor(value * 1e6) / 1e6);
  return text;
}

}  // namespace apf::pdf
