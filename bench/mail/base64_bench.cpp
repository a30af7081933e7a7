// Base64 of a 50 MB file: the attachment encoder against coreutils' base64.
// Usage: mail_base64_bench [MEGABYTES]   (goal: ratio <= 1.0)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/mail/bench_util.h"
#include "ostrel/mail/KwUUE.h"
#include "ostrel/mail/NetTool.h"
#include "tests/support/temp_dir.h"

// Input size in MB from the first argument, 50 if none is given; an argument that is not a number
// reads as 0, which gives an empty input file.
int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  testsupport::TempDir dir;
  const std::string input = dir.file("input.bin");
  {
    // The fixed seed gives the same input bytes on every run; each step copies one 8-byte value,
    // and the 1 MB block is a multiple of 8, so no copy runs past its end.
    std::mt19937_64 generator(50);
    std::string block(1 << 20, '\0');
    mail::TFileStream out(::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                          input);
    for (std::size_t i = 0; i < megabytes; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const auto value = generator();
        std::memcpy(block.data() + j, &value, 8);
      }
      out.Write(block.data(), block.size());
    }
  }
  // Encoded output goes to /dev/null, so the timing counts the encoder and its writes but no disk.
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::uint64_t encodedBytes = 0;
  // As the SMTP client uses it: a 1024-byte threshold, every block handed on at once.
  const double ours = mailbench::best(3, [&] {
    mail::TFileStream in = mail::TFileStream::OpenRead(input);
    TBufferStream buffer;
    buffer.Threshold = 1024;
    // Reset on each of the three runs, so the total printed is from the last run.
    encodedBytes = 0;
    // Writes the pending bytes from the start of the memory stream, then rewinds it and zeroes
    // Pending so the next block is built from offset zero again; the cast holds only while Stream
    // is a TMemoryStream.
    buffer.OnFlush = [&](TBufferStream& b) {
      const auto* memory = static_cast<const mail::TMemoryStream*>(b.Stream.get());
      (void)!::write(sink, memory->Memory(), static_cast<std::size_t>(b.Pending));
      encodedBytes += static_cast<std::uint64_t>(b.Pending);
      b.Stream->Seek(0, mail::TSeekOrigin::Beginning);
      b.Pending = 0;
    };
    TKwUUProcessor encoder;
    encoder.Input = &in;
    encoder.Output = &buffer;
    encoder.Encode();
    // The last Flush hands on what Encode left pending, so the tail is written and counted too.
    buffer.Flush();
  });
  int status = 0;
  const double coreutils = mailbench::best(3, [&] { status = mailbench::run({"base64", input}); });
  ::close(sink);
  // Only coreutils' exit status is checked; the encoder's result is not compared with it.
  if (status != 0) {
    std::fprintf(stderr, "coreutils base64 failed\n");
    return 1;
  }
  std::printf("input: %zu MB, encoded %llu bytes\n", megabytes,
              static_cast<unsigned long long>(encodedBytes));
  std::printf("TKwUUProcessor (base64, 60-column lines): %.3f s (%.0f MB/s)\n", ours,
              static_cast<double>(megabytes) / ours);
  std::printf("coreutils base64 (76-column lines):       %.3f s (%.0f MB/s)\n", coreutils,
              static_cast<double>(megabytes) / coreutils);
  std::printf("ratio ours/coreutils: %.2f (goal: <= 1.00) %s\n", ours / coreutils,
              ours <= coreutils ? "MET" : "NOT MET");
  return 0;
}
