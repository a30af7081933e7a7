// Tests of the cross-process half of platform/winmsg: frames, socket names, the runtime
// folder, published windows reached over their sockets (from another thread and from
// another process), refusals, time-outs and the single-instance election.
#include "platform/winmsg_ipc.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"
#include "platform/winmsg.h"
#include "platform/winmsg_frame.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::COPYDATASTRUCT;
using platform::MessageWindow;
using platform::SendStatus;
using platform::WindowHandle;
using platform::WindowMessage;
using platform::WM_COPYDATA;
using platform::ipc::decodeFrame;
using platform::ipc::encodeFrame;
using platform::ipc::Frame;
using platform::ipc::FrameCheck;
using platform::ipc::FrameKind;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;

// The helper program built next to the tests; the peer tests start it as a separate process.
const std::string kPeer = std::string(GATEWAY_BIN_DIR) + "/winmsg_peer";

// The peer's messages (tests/platform/winmsg_peer.cpp).
constexpr std::uint32_t kEcho = 0x0500;
// The peer's handler keeps busy on this message; a sender with a short time-out must give up
// first.
constexpr std::uint32_t kSleep = 0x0501;
// The peer sends kCalledBack back to the window whose handle came in wParam, and answers with a
// value based on that call's result.
constexpr std::uint32_t kCallBack = 0x0502;
// The peer posts kPostedBack to the window named in wParam instead of sending it.
constexpr std::uint32_t kPostBack = 0x0503;
constexpr std::uint32_t kCalledBack = 0x0600;
constexpr std::uint32_t kPostedBack = 0x0601;

// Builds a plain Send frame to target; the fields left unset keep their defaults, which the
// decoder accepts for a request.
Frame sendFrame(WindowHandle target, std::uint32_t message, std::uint64_t wParam = 0,
                std::int64_t lParam = 0) {
  Frame frame;
  frame.kind = FrameKind::Send;
  frame.target = target;
  frame.message = message;
  frame.wParam = wParam;
  frame.lParam = lParam;
  return frame;
}

// A copy-data frame is a Send of WM_COPYDATA with hasCopyData set, its data block, and dwData.
Frame copyDataFrame(WindowHandle target, std::uint64_t dwData, std::string data) {
  Frame frame = sendFrame(target, WM_COPYDATA);
  frame.hasCopyData = true;
  frame.dwData = dwData;
  frame.data = std::move(data);
  return frame;
}

// ---------------------------------------------------------------------------------------
// Frames

TEST(WindowMessageFrameTest, FramesRoundTripByteForByte) {
  // The block contains a NUL and a 0xFF byte, so a decoder that stopped at NUL or treated bytes as
  // signed would fail the round trip.
  std::string binary("a\0b\xff", 4);
  // The frames cover a large handle with a negative lParam, a Post, a text block, dwData with
  // every bit set, an empty block, a block exactly at kMaxCopyDataBytes, and a Reply with a large
  // negative result.
  const Frame frames[] = {
      sendFrame(0x1234'0000'0001, 1923, 4242, -7),
      [] {
        Frame post = sendFrame(1, 2023);
        post.kind = FrameKind::Post;
        return post;
      }(),
      copyDataFrame(5, 1, "PF:IPCFaxMsgFile=/tmp/a.apf;IPCFaxMsgTitle=Report"),
      copyDataFrame(5, ~0ull, binary),
      copyDataFrame(5, 0, std::string()),
      copyDataFrame(5, 0, std::string(platform::ipc::kMaxCopyDataBytes, 'x')),
      [] {
        Frame reply;
        reply.kind = FrameKind::Reply;
        reply.target = 9;
        reply.result = -123456789012345;
        return reply;
      }(),
  };
  for (const Frame& frame : frames) {
    const std::string bytes = encodeFrame(frame);
    // An encoded frame is exactly the fixed header followed by the data block, with nothing else.
    ASSERT_EQ(bytes.size(), platform::ipc::kFrameHeaderSize + frame.data.size());
    Frame decoded;
    // Trailing bytes are added to show that the decoder reports only the size of the frame and
    // leaves the rest for the next frame.
    const auto result = decodeFrame(bytes + "trailing", decoded);
    ASSERT_EQ(result.check, FrameCheck::Complete) << result.problem;
    EXPECT_EQ(result.size, bytes.size());
    EXPECT_EQ(encodeFrame(decoded), bytes);
    EXPECT_EQ(decoded.data, frame.data);
    EXPECT_EQ(decoded.lParam, frame.lParam);
    EXPECT_EQ(decoded.result, frame.result);
  }
}

TEST(WindowMessageFrameTest, AFrameIsJudgedByItsHeaderBeforeItsBlockArrives) {
  const std::string bytes = encodeFrame(copyDataFrame(3, 0, "0123456789"));
  Frame frame;
  // While the header is still incomplete, the decoder asks for at least a full header.
  for (std::size_t size = 0; size < platform::ipc::kFrameHeaderSize; ++size) {
    const auto result = decodeFrame(std::string_view(bytes).substr(0, size), frame);
    EXPECT_EQ(result.check, FrameCheck::NeedMore);
    EXPECT_EQ(result.size, platform::ipc::kFrameHeaderSize);
  }
  // Once the header is read, the decoder knows the block length and asks for the whole frame. For
  // a 10-byte block it asks for kFrameHeaderSize + 10 bytes at every shorter length.
  for (std::size_t size = platform::ipc::kFrameHeaderSize; size < bytes.size(); ++size) {
    const auto result = decodeFrame(std::string_view(bytes).substr(0, size), frame);
    EXPECT_EQ(result.check, FrameCheck::NeedMore);
    EXPECT_EQ(result.size, bytes.size());
  }
}

// Overwrites bytes of a valid frame's header.
std::string patched(std::string bytes, std::size_t offset, std::string_view with) {
  // with must fit inside bytes at offset; each case below writes one field of the header at the
  // offset its description names.
  bytes.replace(offset, with.size(), with);
  return bytes;
}

// Little-endian 32-bit word as four bytes; for example, le32(1) is 01 00 00 00.
std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

TEST(WindowMessageFrameTest, MalformedHeadersAreRefused) {
  const std::string send = encodeFrame(sendFrame(7, 0x400, 1, 2));
  const std::string copy = encodeFrame(copyDataFrame(7, 0, "abc"));
  Frame post = sendFrame(7, 0x400);
  post.kind = FrameKind::Post;
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.target = 7;
  // Each case changes one header field of an otherwise valid frame, so an Invalid result can only
  // come from that field.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"bad magic", patched(send, 0, "XWM1")},
      {"kind 0", patched(send, 4, std::string(1, '\0'))},
      {"kind 4", patched(send, 4, "\x04")},
      {"unknown flag", patched(send, 5, "\x02")},
      {"reserved bytes", patched(send, 6, "\x01")},
      {"no target", patched(send, 8, std::string(8, '\0'))},
      {"request with a result", patched(send, 48, "\x01")},
      {"reply with a message", patched(encodeFrame(reply), 16, "\x01")},
      {"copy-data flag on another message", patched(send, 5, "\x01")},
      {"WM_COPYDATA without its block", patched(send, 16, le32(WM_COPYDATA))},
      {"WM_COPYDATA posted", patched(patched(copy, 4, "\x02"), 20, le32(0))},
      {"WM_COPYDATA with a pointer", patched(copy, 32, "\x01")},
      {"block length without a block", patched(send, 20, le32(1))},
      {"dwData without a block", patched(send, 40, "\x01")},
      {"block over the limit",
       patched(copy, 20, le32(static_cast<std::uint32_t>(platform::ipc::kMaxCopyDataBytes + 1)))},
      {"block length 4 GiB", patched(copy, 20, le32(0xFFFFFFFF))},
  };
  for (const auto& c : cases) {
    Frame frame;
    const auto result = decodeFrame(c.bytes, frame);
    EXPECT_EQ(result.check, FrameCheck::Invalid) << c.what;
    // Each refusal must also give a reason.
    EXPECT_STRNE(result.problem, "") << c.what;
  }
  Frame frame;
  // A Post of an ordinary message is accepted, so the refusal of a posted WM_COPYDATA above comes
  // from the message number and not from the kind.
  EXPECT_EQ(decodeFrame(encodeFrame(post), frame).check, FrameCheck::Complete);
}

// ---------------------------------------------------------------------------------------
// Socket names and the runtime folder

TEST(WindowSocketNameTest, ClassAndTitleSurviveAnyBytes) {
  // The names contain dots (the separator), percent signs, blanks, slashes, backslashes, UTF-8
  // bytes and an embedded NUL; each must be escaped into a single file name and come back
  // unchanged.
  const std::pair<std::string, std::string> names[] = {
      {"TOstrelMailPostMan", ""},
      {"QVL_IPCSvrWndCls", "VelnixAPIPCServer"},
      {"a.b", "c.d"},
      {"100%", "%41"},
      {"with blank", "slash/and\\back"},
      {"caf\xc3\xa9", std::string("nul\0inside", 10)},
  };
  for (const auto& [className, title] : names) {
    const std::string name = platform::ipc::socketFileName(0x0000'1234'0000'00ff, className, title);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name;
    const auto parsed = platform::ipc::parseSocketFileName(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->handle, 0x0000'1234'0000'00ffu);
    EXPECT_EQ(parsed->className, className);
    EXPECT_EQ(parsed->title, title);
  }
  // The layout is the prefix, 16 lower-case hex digits of the handle, then class and title
  // separated by dots. A dot is written as %2E and a blank as %20, while letters stay as they are.
  EXPECT_EQ(platform::ipc::socketFileName(1, "A.b", "x y"), "w.0000000000000001.A%2Eb.x%20y");
}

TEST(WindowSocketNameTest, OtherNamesAreNotWindows) {
  // parseSocketFileName must accept only the exact form socketFileName writes, so any other
  // spelling of the same name is rejected.
  for (const char* name : {
           "lock.TOstrelMailPostMan.start", "w.",
           "w.000000000000000g.Cls.T",   // not a hex digit
           "w.000000000000000A.Cls.T",   // upper-case digits are never written
           "w.0000000000000000.Cls.T",   // no window has handle 0
           "w.0000000000000001Cls.T",    // no separator
           "w.0000000000000001.ClsT",    // no title part
           "w.0000000000000001..T",      // no class
           "w.0000000000000001.C%2.T",   // cut escape
           "w.0000000000000001.C%2e.T",  // lower-case escape
           "w.0000000000000001.%41.T",   // a letter never needs escaping
           "w.0000000000000001.C.T.x",   // a dot inside the title
       }) {
    EXPECT_FALSE(platform::ipc::parseSocketFileName(name)) << name;
  }
}

// Each test gets a runtime folder of its own.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  // Saves both variables the runtime folder depends on, then points XDG_RUNTIME_DIR at a fresh
  // folder inside the test's temporary directory.
  RuntimeFolderTest() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(run);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  // Restores each saved variable, and removes it again if it was not set before.
  ~RuntimeFolderTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  std::map<std::string, std::string> childEnvironment() const {
    // Child processes must use the same runtime folder to find the test's windows; the offscreen
    // Qt platform lets them run without a display.
    return {{"XDG_RUNTIME_DIR", run}, {"QT_QPA_PLATFORM", "offscreen"}};
  }

  TempDir dir;
  std::string run = dir.path() + "run";
  // The folder the tests expect windows to publish their sockets into, under the runtime
  // directory.
  std::string folder = run + "/vantrel/";

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t modeOf(const std::string& path) {
  // lstat reports a symlink's own mode instead of its target's. When the call fails, info stays
  // zeroed and the result is 0.
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(RuntimeFolderTest, IsAPrivateFolderUnderTheRuntimeDirectory) {
  std::string directory;
  ASSERT_TRUE(platform::ipc::runtimeDirectory(directory));
  EXPECT_EQ(directory, folder);
  EXPECT_EQ(modeOf(folder), 0700u);

  // Opening the folder to others must not last: the next call must tighten the mode back to 0700.
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(platform::ipc::runtimeDirectory(directory));
  EXPECT_EQ(modeOf(folder), 0700u) << "a folder others may enter is made private again";
}

TEST_F(RuntimeFolderTest, FallsBackToAFolderOfTheUserUnderTheTemporaryDirectory) {
  const std::string tmp = dir.path() + "tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  // An empty, a relative and a missing runtime directory are each rejected, and the call falls
  // back to a per-user folder named with the effective uid under TMPDIR.
  for (const char* runtime : {"", "relative/run", "/no/such/folder"}) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    std::string directory;
    ASSERT_TRUE(platform::ipc::runtimeDirectory(directory)) << runtime;
    EXPECT_EQ(directory, tmp + "/vantrel-" + std::to_string(geteuid()) + "/") << runtime;
  }
  EXPECT_EQ(modeOf(tmp + "/vantrel-" + std::to_string(geteuid())), 0700u);
}

TEST_F(RuntimeFolderTest, RefusesAFolderThatIsNotAFolderOfItsOwn) {
  const std::string elsewhere = dir.path() + "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // A symlink where the folder should be is refused, and so is a regular file.
  ASSERT_EQ(symlink(elsewhere.c_str(), (run + "/vantrel").c_str()), 0);
  std::string directory;
  EXPECT_FALSE(platform::ipc::runtimeDirectory(directory)) << "a symlink could lead anywhere";
  unlink((run + "/vantrel").c_str());
  testsupport::writeText(run + "/vantrel", "a file");
  EXPECT_FALSE(platform::ipc::runtimeDirectory(directory));
}

// ---------------------------------------------------------------------------------------
// Published windows reached over their sockets

// Runs the event loop of this thread until the condition holds or the time-out passes.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Waits for events for at most 20 ms per call, so the condition and the deadline are rechecked
    // often.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// A published window on a thread of its own that runs its event loop until it is destroyed.
class PublishedWindowThread {
 public:
  using Handler = std::function<std::intptr_t(const WindowMessage&)>;

  // The window is created and published on its own thread, so its handler runs there. The
  // constructor blocks until that thread has reported its handle and whether publishing worked.
  PublishedWindowThread(std::string className, std::string title, Handler handler) {
    thread_ = std::thread([this, className, title, handler = std::move(handler)] {
      QEventLoop loop;
      MessageWindow window(className, title, [&](const WindowMessage& message) {
        // kStop is the destructor's request to end the loop; the test's handler never sees it.
        if (message.message == kStop) {
          loop.quit();
          return std::intptr_t{0};
        }
        return handler(message);
      });
      const auto published = window.publish();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        handle_ = window.handle();
        published_ = published.ok();
        started_ = true;
      }
      startedChanged_.notify_all();
      // When publishing fails, the loop never runs and the thread ends at once.
      if (published) {
        loop.exec();
      }
    });
    std::unique_lock<std::mutex> lock(mutex_);
    startedChanged_.wait(lock, [this] { return started_; });
  }
  ~PublishedWindowThread() {
    // Posting kStop goes through the window's own queue, so messages already posted are handled
    // before the loop quits.
    platform::postMessage(handle_, kStop);
    thread_.join();
  }

  WindowHandle handle() const { return handle_; }
  bool published() const { return published_; }

 private:
  static constexpr std::uint32_t kStop = 0xFFFF;
  std::mutex mutex_;
  std::condition_variable startedChanged_;
  bool started_ = false;
  bool published_ = false;
  WindowHandle handle_ = 0;
  std::thread thread_;
};

// What a window was given, safe to read from any thread.
struct Received {
  std::mutex mutex;
  std::vector<WindowMessage> messages;
  std::vector<std::string> blocks;
  std::vector<std::uint64_t> dwData;

  // Copy-data is answered with ten times the block length. Any other message gets result, or
  // wParam + lParam when result is 0; for example, 40 and 2 give 42.
  PublishedWindowThread::Handler handler(std::intptr_t result = 0) {
    return [this, result](const WindowMessage& message) -> std::intptr_t {
      const std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(message);
      if (message.message == WM_COPYDATA) {
        // lParam carries a pointer to a COPYDATASTRUCT that is only used during the call, so the
        // block's bytes are copied out here.
        const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(message.lParam);
        blocks.emplace_back(static_cast<const char*>(block->lpData), block->cbData);
        dwData.push_back(block->dwData);
        return static_cast<std::intptr_t>(block->cbData) * 10;
      }
      return result != 0 ? result : static_cast<std::intptr_t>(message.wParam) + message.lParam;
    };
  }
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

// Finds the published socket of a handle by parsing each name in the folder; returns an empty
// string if none matches.
std::string socketPathOf(const std::string& folder, WindowHandle handle) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = platform::ipc::parseSocketFileName(entry.path().filename().string());
    if (name && name->handle == handle) {
      return entry.path().string();
    }
  }
  return std::string();
}

int connectRaw(const std::string& path) {
  // Connects without any framing, so the tests can write arbitrary bytes; returns -1 when nothing
  // listens at path.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer writes until it closes the connection (nullopt: still open at the
// time-out).
std::optional<std::string> readUntilClosed(int fd, std::chrono::milliseconds timeout = 20s) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // If poll times out or fails, or no time is left, the connection counts as still open.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // End of file (or a read error) means the peer closed; everything received until then is
    // returned.
    if (got <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

class PublishedWindowTest : public RuntimeFolderTest {};

TEST_F(PublishedWindowTest, ASocketCarriesHandleClassAndTitleAndGoesWithTheWindow) {
  Received received;
  std::string path;
  {
    PublishedWindowThread window("Post Man", "Title.1", received.handler());
    ASSERT_TRUE(window.published());
    path = socketPathOf(folder, window.handle());
    ASSERT_FALSE(path.empty());
    // The file name must be exactly what socketFileName gives for this handle, class and title.
    EXPECT_EQ(std::filesystem::path(path).filename().string(),
              platform::ipc::socketFileName(window.handle(), "Post Man", "Title.1"));
    // No group or other permission bits may be set on the socket.
    EXPECT_EQ(modeOf(path) & 077, 0u);
    // The handle itself tells which process owns the window.
    EXPECT_EQ(platform::ipc::handleProcess(window.handle()), getpid());
  }
  // Destroying the window when the scope ends removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PublishedWindowTest, SentMessagesAndCopyDataArriveOverTheSocket) {
  Received received;
  PublishedWindowThread window("Receiver", "", received.handler());
  ASSERT_TRUE(window.published());

  auto outcome =
      platform::ipc::sendToPeer(window.handle(), sendFrame(window.handle(), 0x400, 40, 2), 5s);
  ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
  EXPECT_EQ(outcome.result, 42);

  // An empty block, one with an embedded NUL, and 1 MiB of data; each answer is its length times
  // ten, as Received's handler returns.
  const std::string blocks[] = {std::string(), std::string("path\0tail", 9),
                                std::string(1 << 20, '\x7f')};
  for (const std::string& block : blocks) {
    outcome = platform::ipc::sendToPeer(window.handle(),
                                        copyDataFrame(window.handle(), 0xABCDEF, block), 5s);
    ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
    EXPECT_EQ(outcome.result, static_cast<std::intptr_t>(block.size()) * 10);
  }
  const std::lock_guard<std::mutex> lock(received.mutex);
  ASSERT_EQ(received.blocks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(received.blocks[i], blocks[i]);
    EXPECT_EQ(received.dwData[i], 0xABCDEFu);
  }
}

TEST_F(PublishedWindowTest, PostedMessagesArriveInOrderWithoutWaiting) {
  Received received;
  PublishedWindowThread window("Posts", "", received.handler());
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    // lParam -i checks that negative values survive, and the message number gives the order of
    // arrival.
    Frame post = sendFrame(window.handle(), 0x400 + i, i, -i);
    post.kind = FrameKind::Post;
    // postToPeer returns once the frame is handed over, without waiting for the handler.
    ASSERT_TRUE(platform::ipc::postToPeer(window.handle(), post, 5s));
  }
  ASSERT_TRUE(waitUntil([&] { return received.count() == kCount; }));
  const std::lock_guard<std::mutex> lock(received.mutex);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(received.messages[i].message, static_cast<std::uint32_t>(0x400 + i));
    EXPECT_EQ(received.messages[i].lParam, -i);
  }
}

TEST_F(PublishedWindowTest, ForgedFramesAreRefusedAndTheWindowGoesOn) {
  Received received;
  PublishedWindowThread window("Guarded", "", received.handler());
  const std::string path = socketPathOf(folder, window.handle());
  std::string oversized = encodeFrame(copyDataFrame(window.handle(), 0, "x"));
  // Offset 20 holds the block length; 0x7FFFFFFF is far over the limit, so the header alone is
  // enough to refuse it.
  oversized.replace(20, 4, le32(0x7FFFFFFF));
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.target = window.handle();
  // A peer that keeps its side open would otherwise be dropped only at the frame deadline:
  // a refusal must come from reading the frame, well before that.
  constexpr auto kWellBeforeTheDeadline = platform::ipc::kFrameDeadline / 2;
  const struct {
    const char* what;
    std::string bytes;
    bool writerEnds;  // the sender shuts its side after the bytes
  } forged[] = {
      {"garbage", std::string(200, 'G'), false},
      {"a block over the limit", oversized, false},
      {"another window's handle", encodeFrame(sendFrame(window.handle() + 1, 0x400)), false},
      {"an answer nobody asked for", encodeFrame(reply), false},
      {"a frame cut short", encodeFrame(copyDataFrame(window.handle(), 0, "abcdef")).substr(0, 60),
       true},
  };
  for (const auto& f : forged) {
    const int fd = connectRaw(path);
    ASSERT_GE(fd, 0) << f.what;
    ASSERT_EQ(write(fd, f.bytes.data(), f.bytes.size()), static_cast<ssize_t>(f.bytes.size()));
    if (f.writerEnds) {
      shutdown(fd, SHUT_WR);
    }
    const auto answer = readUntilClosed(
        fd, std::chrono::duration_cast<std::chrono::milliseconds>(
                f.writerEnds ? std::chrono::milliseconds(20s) : kWellBeforeTheDeadline));
    close(fd);
    ASSERT_TRUE(answer) << f.what << ": the connection stays open";
    EXPECT_EQ(*answer, "") << f.what << ": a refused frame gets no answer";
  }
  // The window keeps serving afterwards: 1 + 1 is answered as 2, and only this message reached the
  // handler.
  const auto outcome =
      platform::ipc::sendToPeer(window.handle(), sendFrame(window.handle(), 0x401, 1, 1), 5s);
  ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
  EXPECT_EQ(outcome.result, 2);
  EXPECT_EQ(received.count(), 1u) << "no forged frame reached the handler";
}

TEST_F(PublishedWindowTest, APeerThatNeverCompletesItsFrameIsDroppedAtTheDeadline) {
  Received received;
  PublishedWindowThread window("Patient", "", received.handler());
  const int fd = connectRaw(socketPathOf(folder, window.handle()));
  ASSERT_GE(fd, 0);
  // 20 bytes are less than a header, so the window can only decide by waiting until the deadline.
  const std::string half = encodeFrame(sendFrame(window.handle(), 0x400)).substr(0, 20);
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // The 10-second margin covers scheduling; a nullopt here means the window never dropped the
  // connection.
  const auto answer = readUntilClosed(fd, platform::ipc::kFrameDeadline + 10s);
  close(fd);
  ASSERT_TRUE(answer) << "the window kept a stalled connection open";
  EXPECT_EQ(received.count(), 0u);
}

TEST_F(PublishedWindowTest, PeersOfAnotherUserAreRefused) {
  Received received;
  // A real second user: a child that drops to "nobody" but keeps the right to open our
  // folder, so only the peer-credential check stands in its way.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  PublishedWindowThread guarded("Private", "", received.handler());
  const std::string path = socketPathOf(folder, guarded.handle());
  const std::string frame = encodeFrame(copyDataFrame(guarded.handle(), 0, "/tmp/job.ini"));
  const pid_t child = fork();
  if (child == 0) {
    // Keeps the permitted capabilities across the change of uid, so capset can raise the two
    // file-access capabilities again afterwards.
    prctl(PR_SET_KEEPCAPS, 1);
    // Group first, because once the uid is dropped the process may no longer change its groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(10);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
      _exit(11);
    }
    // With these two capabilities the folder's 0700 mode no longer blocks the child, so the
    // socket's peer-credential check is the only thing left to refuse it.
    data[0].effective |= (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if (syscall(SYS_capset, &header, data) != 0) {
      _exit(11);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      _exit(12);
    }
    // The refusal may come before the frame is written.
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      // Exit codes: 10 and 11 mean the user could not be changed (the test is skipped), 12 means
      // the connect failed, 13 an unexpected send error, 1 that an answer came, and 0 that the
      // frame was refused.
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 13);
    }
    char answer[64];
    const ssize_t got = read(fd, answer, sizeof answer);
    // Any byte read back means the frame was answered and not refused.
    _exit(got > 0 ? 1 : 0);  // refused: closed (or reset) without an answer
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
    GTEST_SKIP() << "cannot change user here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's frame was not refused";
  // The handler must not have seen the other user's block.
  EXPECT_EQ(received.count(), 0u);
}

TEST_F(PublishedWindowTest, ASenderGivesUpOnAHungWindowAtItsTimeOut) {
  std::atomic<bool> release{false};
  PublishedWindowThread window("Hung", "", [&](const WindowMessage&) -> std::intptr_t {
    // Keeps the handler blocked for up to 30 s, far longer than the sender's 300 ms time-out.
    waitUntil([&] { return release.load(); }, 30s);
    return 1;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      platform::ipc::sendToPeer(window.handle(), sendFrame(window.handle(), 0x400), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // Lets the handler return, so the window can take the stop message when it is destroyed.
  release = true;
  EXPECT_EQ(outcome.status, SendStatus::TimedOut) << outcome.problem;
  // The sender must wait out its whole time-out but not much longer; 5 s is a generous bound.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(PublishedWindowTest, WindowsThatCallEachOtherBackDoNotWaitForEachOther) {
  // Window a, on this test's worker thread, is sent a message whose handler sends to b over
  // b's socket; b's handler sends back to a over a's socket while a's thread is still
  // waiting for b. a's thread must serve that call while it waits.
  std::atomic<WindowHandle> aHandle{0};
  std::atomic<WindowHandle> bHandle{0};
  PublishedWindowThread b("B", "", [&](const WindowMessage& message) -> std::intptr_t {
    if (message.message == 1) {
      const auto back = platform::ipc::sendToPeer(aHandle, sendFrame(aHandle, 2, 0, 5), 10s);
      return back.status == SendStatus::Answered ? back.result * 10 : -1;
    }
    return 0;
  });
  PublishedWindowThread a("A", "", [&](const WindowMessage& message) -> std::intptr_t {
    if (message.message == 2) {
      // Called by b with lParam 5, so this returns 6.
      return message.lParam + 1;  // 6
    }
    if (message.message == 3) {
      const auto there = platform::ipc::sendToPeer(bHandle, sendFrame(bHandle, 1), 10s);
      return there.status == SendStatus::Answered ? there.result : -1;
    }
    return 0;
  });
  aHandle = a.handle();
  bHandle = b.handle();
  // Call chain: 3 to a, then a sends 1 to b, then b sends 2 to a, which answers 6 while still
  // waiting for b. b answers 6 × 10 = 60 and a passes that on as its own result.
  const auto outcome = platform::sendMessageTimeout(a.handle(), 3, 0, 0, 20s);
  ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
  EXPECT_EQ(outcome.result, 60);
}

TEST_F(PublishedWindowTest, ASocketLeftByAProcessThatIsGoneIsRemoved) {
  // A socket that was bound and never listened on again: what a killed process leaves.
  std::filesystem::create_directories(folder);
  // The upper 32 bits of a handle name its process; the test takes this high process number to be
  // unused.
  const WindowHandle handle = (std::uint64_t{0x7FFFFFF0} << 32) | 1;
  const std::string path = folder + platform::ipc::socketFileName(handle, "Stale", "");
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file; closing without listening leaves a file that nobody answers
    // on.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // Looking for the window must find nothing and also remove the leftover file.
  EXPECT_EQ(platform::findWindow("Stale", ""), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The same for a send to such a handle.
  {
    // The file is bound again so the send path can be tested on its own.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const auto outcome = platform::sendMessageTimeout(handle, 0x400, 0, 0, 2s);
  EXPECT_EQ(outcome.status, SendStatus::NoWindow) << outcome.problem;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PublishedWindowTest, ASocketOfALiveProcessThatIsNotListeningYetIsLeftAlone) {
  // A window in the middle of opening: its process lives and has bound its socket but not
  // yet listens. A look for windows at that moment must not take the socket away.
  ChildProcess owner("/bin/sleep", {"60"}, {});
  std::filesystem::create_directories(folder);
  // The handle names the live sleep process as owner, while this test holds the socket itself.
  const WindowHandle handle = (static_cast<std::uint64_t>(owner.pid()) << 32) | 1;
  const std::string path = folder + platform::ipc::socketFileName(handle, "Opening", "");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_EQ(platform::findWindow("Opening", ""), 0u);
  EXPECT_EQ(platform::sendMessageTimeout(handle, 0x400, 0, 0, 2s).status, SendStatus::NoWindow);
  // The owner is still alive, so a socket that is not listening may only be opening and must be
  // kept.
  EXPECT_TRUE(std::filesystem::exists(path)) << "the socket of a live process was removed";
  ASSERT_EQ(listen(fd, 4), 0);
  // Once the socket listens, the same handle is found by class.
  EXPECT_EQ(platform::findWindow("Opening", ""), handle) << "reachable once it listens";

  // Closed, and its process gone: now it is a leftover.
  close(fd);
  owner.signal(SIGKILL);
  ASSERT_TRUE(owner.waitForExit(20s));
  EXPECT_EQ(platform::findWindow("Opening", ""), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PublishedWindowTest, LongNamesStillGetASocket) {
  // The folder path alone nearly fills a socket address.
  const std::string deep = dir.path() + std::string(60, 'd') + "/" + std::string(30, 'e');
  std::filesystem::create_directories(deep);
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  Received received;
  PublishedWindowThread window("AClassNameOfSomeLength", "And a title of some length too",
                               received.handler(7));
  ASSERT_TRUE(window.published());
  const auto outcome =
      platform::ipc::sendToPeer(window.handle(), sendFrame(window.handle(), 0x400), 5s);
  ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
  EXPECT_EQ(outcome.result, 7);
}

// ---------------------------------------------------------------------------------------
// Another process

class PeerProcessTest : public RuntimeFolderTest {
 protected:
  // Starts winmsg_peer and waits until its window is reachable.
  std::unique_ptr<ChildProcess> startPeer(const std::string& className, const std::string& title,
                                          WindowHandle& handle) {
    // The peer serves a window with the given class and title, uses this test's runtime folder,
    // and writes its progress to log.
    auto peer = std::make_unique<ChildProcess>(
        kPeer, std::vector<std::string>{"serve", className, title}, childEnvironment(), log);
    EXPECT_TRUE(waitUntil([&] { return readText(log).find("ready ") != std::string::npos; }))
        << readText(log);
    const std::string text = readText(log);
    const auto at = text.find("ready ");
    // The handle is read as a decimal number after "ready "; if the peer never got ready, it stays
    // 0 and the callers' checks fail.
    handle = at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
    return peer;
  }
  bool peerLogged(const std::string& line) const {
    return readText(log).find(line) != std::string::npos;
  }

  std::string log = dir.file("peer.log");
};

TEST_F(PeerProcessTest, FindWindowFindsAWindowOfAnotherProcessByClassAndTitle) {
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "Peer title", handle);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(platform::ipc::handleProcess(handle), peer->pid());
  const struct {
    const char* className;
    const char* title;
    bool found;
  } cases[] = {
      {"PeerCls", "", true},  {"PeerCls", "Peer title", true}, {"PeerCls", "peer title", false},
      {"peercls", "", false}, {"PeerCl", "", false},           {"Other", "Peer title", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::findWindow(c.className, c.title), c.found ? handle : 0)
        << c.className << "/" << c.title;
  }
}

TEST_F(PeerProcessTest, SendPostAndCopyDataReachAnotherProcess) {
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "", handle);
  ASSERT_NE(handle, 0u);
  // The peer echoes kEcho as wParam + lParam: 40 + 2 = 42, and 0 + -5 = -5.
  EXPECT_EQ(platform::sendMessage(handle, kEcho, 40, 2), 42);
  EXPECT_EQ(platform::sendMessage(handle, kEcho, 0, -5), -5);

  // 21 bytes including a trailing NUL, which the block must carry across unchanged.
  const std::string path("/srv/fax/job one.ini\0", 21);
  COPYDATASTRUCT block{0, static_cast<std::uint32_t>(path.size()), path.data()};
  EXPECT_EQ(platform::sendMessage(handle, WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&block)),
            22);
  // The peer logs dwData 0, the length 21 and the block's content.
  EXPECT_TRUE(peerLogged("copydata 0 21 2f7372762f6661782f6a6f62206f6e652e696e6900"));

  EXPECT_TRUE(platform::postMessage(handle, 0x777, 1, 2));
  // 0x777 is 1911 in decimal, which is how the peer logs the message number.
  EXPECT_TRUE(waitUntil([&] { return peerLogged("message 1911 1 2"); }));
  // A copy-data block points into the sender's memory and only lives for the call, so it cannot be
  // posted.
  EXPECT_FALSE(
      platform::postMessage(handle, WM_COPYDATA, 0, reinterpret_cast<std::intptr_t>(&block)))
      << "a copy-data block is only sent";
}

TEST_F(PeerProcessTest, APeerCallsBackAWindowWhoseHandleItWasGiven) {
  std::vector<std::intptr_t> calledBack;
  std::vector<std::intptr_t> postedBack;
  MessageWindow mine("Mine", "", [&](const WindowMessage& message) -> std::intptr_t {
    if (message.message == kCalledBack) {
      calledBack.push_back(message.lParam);
      return 100;
    }
    if (message.message == kPostedBack) {
      postedBack.push_back(message.lParam);
    }
    return 0;
  });
  ASSERT_TRUE(mine.publish());
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "", handle);
  ASSERT_NE(handle, 0u);

  // The peer sends back to this thread while this thread waits for the peer's answer.
  const auto outcome = platform::sendMessageTimeout(handle, kCallBack, mine.handle(), 9, 20s);
  ASSERT_EQ(outcome.status, SendStatus::Answered) << outcome.problem;
  EXPECT_EQ(outcome.result, 101);
  EXPECT_EQ(calledBack, std::vector<std::intptr_t>{9});

  // The peer answers 1 at once and posts kPostedBack later, so this thread's loop has to run for
  // it to arrive.
  EXPECT_EQ(platform::sendMessage(handle, kPostBack, mine.handle(), 11), 1);
  ASSERT_TRUE(processEventsUntil([&] { return !postedBack.empty(); }));
  EXPECT_EQ(postedBack, std::vector<std::intptr_t>{11});
}

// Who sent a message is named however it came: a process by the kernel's word, sent or
// posted, this process by its thread. Nothing is taken for the window itself by default.
TEST_F(PeerProcessTest, EveryMessageNamesItsSenderHoweverItCame) {
  constexpr std::uint32_t kMark = 0x0700;
  std::vector<std::pair<std::intptr_t, platform::MessageSender>> seen;
  MessageWindow mine("Mine", "senders", [&](const WindowMessage& message) -> std::intptr_t {
    if (message.message == kMark || message.message == kCalledBack ||
        message.message == kPostedBack) {
      // lParam carries the case's mark, so each message can be matched to the case that sent it.
      seen.emplace_back(message.lParam, message.sender);
    }
    return 0;
  });
  ASSERT_TRUE(mine.publish());
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "", handle);
  ASSERT_NE(handle, 0u);

  struct Case {
    const char* how;
    std::function<pid_t()> deliver;  // the process it came from, when another one
    platform::MessageSender::Origin origin;
  };
  const Case cases[] = {
      {"posted by the window's thread",
       [&] {
         platform::postMessage(mine.handle(), kMark, 0, 1);
         return 0;
       },
       platform::MessageSender::Origin::OwnThread},
      {"sent by the window's thread",
       [&] {
         // A send to the thread's own window is handled directly, and still counts as OwnThread.
         platform::sendMessage(mine.handle(), kMark, 0, 2);
         return 0;
       },
       platform::MessageSender::Origin::OwnThread},
      {"posted by another thread",
       [&] {
         std::thread([&] { platform::postMessage(mine.handle(), kMark, 0, 3); }).join();
         return 0;
       },
       platform::MessageSender::Origin::OtherThread},
      {"sent by another thread",
       [&] {
         // The other thread blocks until this thread handles its send, so events must be processed
         // here before join, or the two would wait for each other.
         std::thread other([&] { platform::sendMessage(mine.handle(), kMark, 0, 4); });
         processEventsUntil([&] { return !seen.empty(); });
         other.join();
         return 0;
       },
       platform::MessageSender::Origin::OtherThread},
      {"sent by another process",
       [&] {
         platform::sendMessageTimeout(handle, kCallBack, mine.handle(), 5, 20s);
         return peer->pid();
       },
       platform::MessageSender::Origin::Process},
      {"posted by another process",
       [&] {
         platform::sendMessage(handle, kPostBack, mine.handle(), 6);
         return peer->pid();
       },
       platform::MessageSender::Origin::Process},
      {"posted by a process that only posts and is gone",
       [&] {
         // A peer run in post mode posts the mark to this window and exits; the sender must still
         // be named by its process id after it is gone.
         ChildProcess poster(kPeer, {"post", "Mine", "senders", std::to_string(kMark), "0", "7"},
                             childEnvironment());
         EXPECT_EQ(poster.waitForExit(20s), 0);
         return poster.pid();
       },
       platform::MessageSender::Origin::Process},
  };
  std::intptr_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    seen.clear();
    // The marks 1 to 7 follow the order of the cases, matching the lParam each delivery sends.
    ++mark;
    const pid_t from = c.deliver();
    ASSERT_TRUE(processEventsUntil([&] { return !seen.empty(); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, mark);
    EXPECT_EQ(seen[0].second.origin, c.origin) << seen[0].second.describe();
    EXPECT_EQ(seen[0].second.process, from);
    // A message from another process must equal exactly what MessageSender::peer builds for that
    // process id.
    if (from != 0) {
      EXPECT_EQ(seen[0].second, platform::MessageSender::peer(from));
    }
  }
  EXPECT_EQ(platform::MessageSender::peer(0), platform::MessageSender{})
      << "a process the kernel does not name vouches for nobody";
}

TEST_F(PeerProcessTest, AHungProcessDoesNotHangTheSender) {
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "", handle);
  ASSERT_NE(handle, 0u);
  const auto started = std::chrono::steady_clock::now();
  // The peer is asked to stay busy (lParam 3000) while the sender waits only 200 ms; TimedOut must
  // come well within 2 s.
  const auto outcome = platform::sendMessageTimeout(handle, kSleep, 0, 3000, 200ms);
  EXPECT_EQ(outcome.status, SendStatus::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(PeerProcessTest, AKilledProcessLeavesNoWindowBehind) {
  WindowHandle handle = 0;
  auto peer = startPeer("PeerCls", "", handle);
  ASSERT_NE(handle, 0u);
  const std::string path = socketPathOf(folder, handle);
  ASSERT_FALSE(path.empty());
  peer->signal(SIGKILL);
  ASSERT_TRUE(peer->waitForExit(20s));
  // SIGKILL gives the peer no chance to remove its socket, so the file is still there.
  ASSERT_TRUE(std::filesystem::exists(path)) << "a killed process cannot clean up";

  EXPECT_EQ(platform::findWindow("PeerCls", ""), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A send to the dead handle reports NoWindow instead of waiting for its time-out.
  EXPECT_EQ(platform::sendMessageTimeout(handle, kEcho, 1, 1, 2s).status, SendStatus::NoWindow);
}

// ---------------------------------------------------------------------------------------
// Single instance

TEST_F(RuntimeFolderTest, OneStartWinsAndALaterStartWaitsUntilTheWinnerIsReachable) {
  // The first start wins the election for "Program".
  auto first = platform::InstanceElection::hold("Program", 5s);
  ASSERT_TRUE(first.problem().empty()) << first.problem();
  ASSERT_TRUE(first.won());

  std::atomic<bool> decided{false};
  std::optional<platform::InstanceElection> second;
  std::thread starter([&] {
    // Runs on a thread because hold blocks while the winner has not yet announced.
    second.emplace(platform::InstanceElection::hold("Program", 20s));
    decided = true;
  });
  // The winner has not announced its window yet: the second start must not decide.
  EXPECT_FALSE(waitUntil([&] { return decided.load(); }, 200ms));
  // Announcing tells waiting starts that the winner's window can be reached, which lets the second
  // start decide that it lost.
  first.announced();
  ASSERT_TRUE(waitUntil([&] { return decided.load(); }));
  starter.join();
  EXPECT_TRUE(second->problem().empty()) << second->problem();
  EXPECT_FALSE(second->won());

  // Once the winner is gone, the next start wins.
  first = platform::InstanceElection::hold("Other", 5s);  // drops the old election
  // With the old election gone, a new start for the same name wins.
  auto third = platform::InstanceElection::hold("Program", 5s);
  EXPECT_TRUE(third.won());
}

TEST_F(RuntimeFolderTest, AStartLockHeldTooLongEndsTheWaitWithAProblem) {
  auto first = platform::InstanceElection::hold("Stuck", 5s);
  ASSERT_TRUE(first.won());
  const auto started = std::chrono::steady_clock::now();
  // The winner never announces, so this start gives up after its 200 ms with a problem instead of
  // a decision.
  auto second = platform::InstanceElection::hold("Stuck", 200ms);
  EXPECT_FALSE(second.won());
  EXPECT_FALSE(second.problem().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RuntimeFolderTest, ManySimultaneousStartsElectExactlyOne) {
  constexpr int kStarts = 8;
  std::vector<std::optional<platform::InstanceElection>> elections(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&, i] {
      elections[i].emplace(platform::InstanceElection::hold("Crowd", 20s));
      // Each start announces right away, so the losers do not wait out their 20 s.
      elections[i]->announced();
    });
  }
  for (auto& starter : starters) {
    starter.join();
  }
  int winners = 0;
  for (auto& election : elections) {
    EXPECT_TRUE(election->problem().empty()) << election->problem();
    winners += election->won() ? 1 : 0;
  }
  // Exactly one of the eight simultaneous starts wins, and none reports a problem.
  EXPECT_EQ(winners, 1);
}

}  // namespace
