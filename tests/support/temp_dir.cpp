/*
 * Gives tests a private scratch folder and whole-file text input and output. The TempDir
 * constructor builds the folder's name from TMPDIR, or from /tmp when TMPDIR is unset or empty,
 * and the destructor deletes the folder and everything in it. readText and writeText treat files
 * as raw bytes.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/gateway-test-XXXXXX";
  // mkdtemp replaces the six trailing X characters inside the string's own buffer, so pattern
  // holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory");
  }
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when the folder is already gone or
  // cannot be removed.
  std::filesystem::remove_all(path_, ignored);
}

std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeText(const std::string& path, std::string_view text) {
  // Truncation replaces any earlier content; binary mode stops newline translation, so the bytes
  // land as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Checking after the write catches both a failed open and a failed write.
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace testsupport
