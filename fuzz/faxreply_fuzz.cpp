// Whatever a fax server answers, the client ends with a result from 0 to 3 or an error,
// keeps its memory bounded and leaves no connection open. The first input byte chooses
// the client's options; the rest is everything the server says, sent at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvide/faxclient/FaxMan.h"

namespace {

struct Peer {
  int listener = -1;
  int port = 0;
  std::string dir;
  std::string faxFile;
};

Peer& peer() {
  static Peer p = [] {
    Peer made;
    made.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(made.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(made.listener, 4) != 0 ||
        ::getsockname(made.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    made.port = ntohs(address.sin_port);
    char dir[] = "/tmp/faxreply-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      std::abort();
    }
    made.dir = dir;
    made.faxFile = made.dir + "/fuzz.apf";
    return made;
  }();
  // The folder goes when the run ends, also when the test suite replays the seeds;
  // registered after p is made, so it runs while p still exists.
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ignored;
                                      std::filesystem::remove_all(p.dir, ignored);
                                    }) == 0;
  (void)removedAtExit;
  return p;
}

void playServer(int listener, const std::string& replies) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, 2000) <= 0) {
    return;
  }
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) {
    return;
  }
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < replies.size()) {
    const ssize_t n = ::send(fd, replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Take whatever the client sends until it hangs up, so no reset cuts the replies short.
  ::shutdown(fd, SHUT_WR);
  char block[4096];
  while (::recv(fd, block, sizeof block, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  Peer& p = peer();
  const std::uint8_t options = data[0];
  const std::string replies(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::ofstream file(p.faxFile, std::ios::binary | std::ios::trunc);
    file << "APF fax bytes for the transfer";
  }
  std::thread server(playServer, p.listener, replies);

  TFaxSendRec job{};
  SetField(job.FaxNumber, "0123");
  SetField(job.FaxTitle, "fuzz");
  TFaxMan fm;
  fm.port = p.port;
  fm.timeout = 200;
  fm.connectTimeout = 2000;
  fm.silenceLimit = 400;
  fm.DeleteFax = static_cast<TDelFax>((options & 3) % 3);
  if (options & 4) {
    fm.OnRemoteFaxException = [options](TFaxMan&, TRFaxEResponse& response) {
      response = (options & 8) ? RRCancel : RRSave;
    };
  }
  fm.OnRemoteState = [](TFaxMan&, const std::string& state, int) {
    if (state.size() > TTcpClient::kMaxLineLength + 16) {
      std::abort();
    }
  };
  std::uint8_t result = 0;
  try {
    result = fm.SendFax(job, p.faxFile, "127.0.0.1", "fuzz:pw", (options & 16) != 0);
  } catch (const std::runtime_error&) {
  }
  if (fm.IsConnected() || result > 3) {
    std::abort();
  }
  server.join();
  return 0;
}
