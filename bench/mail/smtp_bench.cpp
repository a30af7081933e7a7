// Sending a mail with a 20 MB attachment to aiosmtpd on loopback: the SMTP client against
// curl uploading the same mail's bytes to the same server.
// Usage: mail_smtp_bench [MEGABYTES]   (goal: ratio <= 1.2)
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/mail/bench_util.h"
#include "ostrel/mail/Kwsmtp.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRuns = 3;

// One message for the composer and every timed client, so curl and TKwSMTP send the same content.
void fillMail(TKwSMTP& smtp, const std::string& attachment) {
  TPostMessage& m = smtp.PostMessage;
  m.FromName = "Fax Gateway";
  m.FromAddress = "fax@example.test";
  m.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
  m.Subject = "Your fax";
  m.Body = {};
  m.Attachments = {attachment};
}

// Polls every 20 ms until the path exists; false once the deadline has passed.
bool waitForFile(const std::string& path, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  testsupport::TempDir dir;
  const std::string attachment = dir.file("fax.apf");
  {
    // The attachment is megabytes << 20 bytes; a linear congruential step seeded with 20 gives
    // each byte from the state's top bits, the same on every run.
    std::string bytes(megabytes << 20, '\0');
    unsigned state = 20;
    for (char& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);
    }
    testsupport::writeText(attachment, bytes);
  }

  testsupport::TempDir mails;
  const std::string portFile = dir.file("port");
  testsupport::ChildProcess server(
      "/usr/bin/python3",
      {std::string(GATEWAY_SOURCE_DIR) + "/tests/mail/smtp_sink.py", mails.path(), portFile, "900"},
      {}, dir.file("server.log"));
  // The sink's port file is waited for before reading the port, up to 30 seconds.
  if (!waitForFile(portFile, std::chrono::seconds(30))) {
    std::fprintf(stderr, "aiosmtpd did not start\n");
    return 1;
  }
  const int port = std::stoi(testsupport::readText(portFile));

  // The same mail's bytes for curl, composed once into a file.
  const std::string eml = dir.file("mail.eml");
  {
    // The composer never connects: OnFlush collects each block into bytes and rewinds the memory
    // stream, and the final Flush collects the rest.
    TKwSMTP composer;
    fillMail(composer, attachment);
    std::string bytes;
    composer.OutBuffer.OnFlush = [&](TBufferStream& b) {
      const auto* memory = static_cast<const mail::TMemoryStream*>(b.Stream.get());
      bytes.append(memory->Memory(), static_cast<std::size_t>(b.Pending));
      b.Stream->Seek(0, mail::TSeekOrigin::Beginning);
      b.Pending = 0;
    };
    composer.TrimAttachments();
    composer.SendMessageData();
    composer.OutBuffer.Flush();
    testsupport::writeText(eml, bytes);
  }

  // Counts sends of both clients: 3 + 3 = 6 with kRuns 3.
  int stored = 0;
  bool ok = true;
  const double ours = mailbench::best(kRuns, [&] {
    TKwSMTP smtp;
    smtp.Host = "127.0.0.1";
    smtp.Port = port;
    smtp.UserID = "bench.example.test";
    fillMail(smtp, attachment);
    smtp.Connect();
    // SendMail is evaluated before ok, so every run still sends after an earlier failure.
    ok = smtp.SendMail() && ok;
    smtp.Disconnect();
    ++stored;
  });
  const std::string url = "smtp://127.0.0.1:" + std::to_string(port);
  const double curl = mailbench::best(kRuns, [&] {
    // As above, curl runs before ok is looked at, so a failed run does not skip the later ones.
    ok = mailbench::run({"curl", "-sS", "--url", url, "--mail-from", "fax@example.test",
                         "--mail-rcpt", "rcpt@example.test", "--upload-file", eml}) == 0 &&
         ok;
    ++stored;
  });
  // Waits for the file named after the total send count, 6.eml after six sends, up to 60 seconds.
  ok = ok && waitForFile(mails.file(std::to_string(stored) + ".eml"), std::chrono::seconds(60));
  if (!ok) {
    std::fprintf(stderr, "a send failed\n");
    return 1;
  }
  // Size of the composed mail, encoding included, not of the attachment.
  const double mailMb = static_cast<double>(std::filesystem::file_size(eml)) / (1 << 20);
  std::printf("attachment: %zu MB, mail: %.1f MB, best of %d\n", megabytes, mailMb, kRuns);
  std::printf("TKwSMTP (encode + send):  %.3f s\n", ours);
  std::printf("curl --upload-file:       %.3f s\n", curl);
  // Met when ours is at most 1.2 times curl's best time.
  std::printf("ratio ours/curl: %.2f (goal: <= 1.20) %s\n", ours / curl,
              ours <= 1.2 * curl ? "MET" : "NOT MET");
  return 0;
}
