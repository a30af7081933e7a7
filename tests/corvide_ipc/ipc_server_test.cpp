// The IPC server's dispatcher without a window (copy data, the client register, payloads
// in four-byte pieces), and its window as other windows reach it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "corvide/ipc/IPCBase.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::COPYDATASTRUCT;
using platform::WM_COPYDATA;

// Each test run gets its own XDG_RUNTIME_DIR, so the sockets made by server windows land in a
// fresh folder that endpointCount can count. The variable is set before QCoreApplication is built.
// TearDown destroys the application before removing the folder.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<testsupport::TempDir>();
    setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override {
    application_.reset();
    runtime_.reset();
  }

 private:
  // Qt requires argc and argv to stay valid for the whole life of the QCoreApplication, so they
  // live in the environment object beside it.
  char name_[24] = "corvide_ipc_tests";
  char* argv_[2] = {name_, nullptr};
  int argc_ = 1;
  std::unique_ptr<QCoreApplication> application_;
  std::unique_ptr<testsupport::TempDir> runtime_;
};

// AddGlobalTestEnvironment takes ownership of the environment. The pointer is kept only to run the
// call at static initialization.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Result starts at 0, so a handler that leaves it alone answers 0.
TMessage message(std::uint32_t msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0) {
  return TMessage{msg, wParam, lParam, 0};
}

// This calls HandleMessage directly, with no window and no sender, and returns what the server
// left in Result.
std::intptr_t dispatch(TIPCServer& server, std::uint32_t msg, std::uintptr_t wParam = 0,
                       std::intptr_t lParam = 0) {
  TMessage m = message(msg, wParam, lParam);
  server.HandleMessage(m);
  return m.Result;
}

// With no OnClientData handler, WM_COPYDATA is answered 1. With a handler, the answer is whatever
// the handler left in dwData, here 42, and a handler that sets 0 gets 0 back, not the default. The
// wParam, 77, reaches the handler as the sending window.
TEST(IPCServerDispatch, CopyDataAnswersOneOrWhatTheHandlerLeaves) {
  TIPCServer server;
  // The fields are dwData, cbData and lpData: tag 5, three bytes, "abc".
  COPYDATASTRUCT block{5, 3, "abc"};
  EXPECT_EQ(dispatch(server, WM_COPYDATA, 77, reinterpret_cast<std::intptr_t>(&block)), 1);

  std::string seen;
  platform::WindowHandle from = 0;
  server.OnClientData = [&](TIPCServer&, platform::WindowHandle wnd, COPYDATASTRUCT& pcds) {
    seen.assign(static_cast<const char*>(pcds.lpData), pcds.cbData);
    from = wnd;
    pcds.dwData = seen == "zero" ? 0 : 42;
  };
  EXPECT_EQ(dispatch(server, WM_COPYDATA, 77, reinterpret_cast<std::intptr_t>(&block)), 42);
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(from, 77u);
  COPYDATASTRUCT zero{1, 4, "zero"};
  EXPECT_EQ(dispatch(server, WM_COPYDATA, 77, reinterpret_cast<std::intptr_t>(&zero)), 0);
}

// A second registration of the same window keeps the first value, 9. Entries are listed in
// registration order, and values stay signed, so -1 is kept as -1.
TEST(IPCServerDispatch, TheRegisterKeepsOneEntryPerWindowWithItsFirstValue) {
  TIPCServer server;
  dispatch(server, IPC_REGISTER_CLIENT, 0x1234500000007ULL, 9);
  dispatch(server, IPC_REGISTER_CLIENT, 0x1234500000007ULL, 10);
  dispatch(server, IPC_REGISTER_CLIENT, 8, -1);
  dispatch(server, IPC_UNREGISTER_CLIENT, 999);  // not registered: nothing changes
  using Clients = std::vector<std::pair<std::string, std::int32_t>>;
  // The window is keyed by its full 64-bit value written in decimal: 0x12345 * 2^32 + 7 =
  // 320254236426247, with no truncation to 32 bits.
  EXPECT_EQ(server.Clients(), (Clients{{"320254236426247", 9}, {"8", -1}}));
  dispatch(server, IPC_UNREGISTER_CLIENT, 0x1234500000007ULL);
  EXPECT_EQ(server.Clients(), (Clients{{"8", -1}}));
}

// Without OnMsg a user message is answered 0. With OnMsg, message 1923 with wParam 41 is answered
// 42. Message 16 never reaches the handler, so seen holds only 1923.
TEST(IPCServerDispatch, OtherUserMessagesGoToTheOwner) {
  TIPCServer server;
  EXPECT_EQ(dispatch(server, 2000, 1, 2), 0);  // no owner handler
  std::vector<std::uint32_t> seen;
  server.OnMsg = [&](TIPCServer&, TMessage& m) {
    seen.push_back(m.Msg);
    m.Result = static_cast<std::intptr_t>(m.WParam + 1);
  };
  EXPECT_EQ(dispatch(server, 1923, 41), 42);
  EXPECT_EQ(dispatch(server, 16 /* a close request */), 0);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{1923});
}

// Sends text as a start piece and the chunks in the given order (1-based chunk numbers).
struct PieceCase {
  const char* name;
  std::string text;
  std::vector<int> order;
  std::optional<std::string> delivered;
};

// A chunk's 1-based number sits in bits 16 and up of wParam, and the low 16 bits stay zero. A
// wParam of 0 is the start piece.
std::uintptr_t chunkWParam(int index) {
  return static_cast<std::uintptr_t>(index) << 16;
}

// This packs bytes 4*(index-1) to 4*(index-1)+3 of text little-endian, with the first byte lowest;
// bytes past the end stay zero. For "abcde", chunk 1 is 0x64636261 and chunk 2 is 0x65. The value
// is returned as a signed 32-bit number, so a high top byte gives a negative lParam.
std::intptr_t chunkBytes(const std::string& text, int index) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 4u * (index - 1) + i;
    if (at < text.size()) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at])) << (8 * i);
    }
  }
  return static_cast<std::int32_t>(value);
}

TEST(IPCServerMultiPart, PiecesInAnyOrderMakeThePayload) {
  const std::string longText(1001, 'x');
  std::vector<int> backwards;
  for (int i = 251; i >= 1; --i)
    backwards.push_back(i);
  // In "missing chunk", nine bytes need three chunks and chunk 2 never comes. In "beyond the
  // length", four bytes need only chunk 1, and chunks 5 and 9 are out of range. In "a repeat
  // counts", chunk 1 sent twice completes the 8-byte payload with its second half still zero. The
  // 1001-byte text needs (1001+3)/4 = 251 chunks, sent last first.
  const PieceCase cases[] = {
      {"five bytes", "abcde", {1, 2}, "abcde"},
      {"five bytes backwards", "abcde", {2, 1}, "abcde"},
      {"seven bytes", "PF:abcd", {1, 2}, "PF:abcd"},
      {"exact chunks", "12345678", {2, 1}, "12345678"},
      {"missing chunk", "123456789", {1, 3}, std::nullopt},
      {"beyond the length ignored", "abcd", {5, 9}, std::nullopt},
      {"a repeat counts", "12345678", {1, 1}, std::string("1234\0\0\0\0", 8)},
      {"long payload", longText, backwards, longText},
  };
  for (const PieceCase& c : cases) {
    TIPCServer server;
    std::vector<std::string> payloads;
    server.OnClientData = [&](TIPCServer&, platform::WindowHandle wnd, COPYDATASTRUCT& pcds) {
      // Assembled payloads reach the handler with no sending window and with a dwData of 1.
      EXPECT_EQ(wnd, 0u);
      EXPECT_EQ(pcds.dwData, 1u);
      payloads.emplace_back(static_cast<const char*>(pcds.lpData), pcds.cbData);
    };
    // The start carries the payload length in lParam.
    dispatch(server, IPC_MULTI_PART, 0, static_cast<std::intptr_t>(c.text.size()));
    for (int index : c.order) {
      dispatch(server, IPC_MULTI_PART, chunkWParam(index), chunkBytes(c.text, index));
    }
    if (c.delivered) {
      EXPECT_EQ(payloads, std::vector<std::string>{*c.delivered}) << c.name;
    } else {
      EXPECT_TRUE(payloads.empty()) << c.name;
    }
  }
}

TEST(IPCServerMultiPart, StartsThatCannotBeHeldAreRefused) {
  // Each of these starts is refused, so the three 'AAAA' chunks that follow deliver nothing. The
  // lengths are: zero; negative; one byte more than the 65535 four-byte chunks of the largest
  // payload test; 0x7FFFFFFF; and 0x40000 * 4 + 4.
  for (const std::intptr_t length :
       {std::intptr_t{0}, std::intptr_t{-4}, std::intptr_t{65535 * 4 + 1},
        std::intptr_t{0x7FFFFFFF}, std::intptr_t{0x40000 * 4 + 4}}) {
    TIPCServer server;
    int delivered = 0;
    server.OnClientData = [&](TIPCServer&, platform::WindowHandle, COPYDATASTRUCT&) {
      ++delivered;
    };
    dispatch(server, IPC_MULTI_PART, 0, length);
    for (int index = 1; index <= 3; ++index) {
      dispatch(server, IPC_MULTI_PART, chunkWParam(index), 0x41414141);
    }
    EXPECT_EQ(delivered, 0) << length;
  }
}

// Chunks 1 to 65535 are sent with their own number as content, because only the delivered length,
// exactly kMaxMultiPartBytes, is checked.
TEST(IPCServerMultiPart, TheLargestPayloadArrives) {
  TIPCServer server;
  std::size_t size = 0;
  server.OnClientData = [&](TIPCServer&, platform::WindowHandle, COPYDATASTRUCT& pcds) {
    size = pcds.cbData;
  };
  dispatch(server, IPC_MULTI_PART, 0, TIPCServer::kMaxMultiPartBytes);
  for (int index = 1; index <= 65535; ++index) {
    dispatch(server, IPC_MULTI_PART, chunkWParam(index), index);
  }
  EXPECT_EQ(size, TIPCServer::kMaxMultiPartBytes);
}

TEST(IPCServerMultiPart, AQueryLeavesTheTransferAloneAndANewStartDropsIt) {
  TIPCServer server;
  std::vector<std::string> payloads;
  server.OnClientData = [&](TIPCServer&, platform::WindowHandle, COPYDATASTRUCT& pcds) {
    payloads.emplace_back(static_cast<const char*>(pcds.lpData), pcds.cbData);
  };
  dispatch(server, IPC_MULTI_PART, 0, 5);
  dispatch(server, IPC_MULTI_PART, chunkWParam(1), chunkBytes("abcde", 1));
  // A wParam of 0xFFFFFFFF is answered 0 and leaves the half-received "abcde" alone, so chunk 2
  // still completes it.
  EXPECT_EQ(dispatch(server, IPC_MULTI_PART, 0xFFFFFFFFu, 123), 0);
  dispatch(server, IPC_MULTI_PART, chunkWParam(2), chunkBytes("abcde", 2));
  EXPECT_EQ(payloads, std::vector<std::string>{"abcde"});

  dispatch(server, IPC_MULTI_PART, 0, 8);
  dispatch(server, IPC_MULTI_PART, chunkWParam(1), chunkBytes("AAAABBBB", 1));
  // The new 4-byte start drops the 'AAAA' piece. Chunk 2 is then past the new length and is
  // ignored, so nothing is delivered until 'CCCC' fills chunk 1.
  dispatch(server, IPC_MULTI_PART, 0, 4);
  dispatch(server, IPC_MULTI_PART, chunkWParam(2), chunkBytes("AAAABBBB", 2));
  EXPECT_EQ(payloads.size(), 1u) << "the new start must drop the old pieces";
  dispatch(server, IPC_MULTI_PART, chunkWParam(1), chunkBytes("CCCC", 1));
  EXPECT_EQ(payloads.back(), "CCCC");
}

// The handler starts a new 64-byte transfer while the delivered payload is still being read. pcds
// must still show "wxyz" afterwards.
TEST(IPCServerMultiPart, ATransferStartedByTheHandlerDoesNotPullThePayloadAway) {
  TIPCServer server;
  std::string seen;
  server.OnClientData = [&](TIPCServer& sender, platform::WindowHandle, COPYDATASTRUCT& pcds) {
    TMessage start = message(IPC_MULTI_PART, 0, 64);
    sender.HandleMessage(start);  // reuses the server's buffer
    seen.assign(static_cast<const char*>(pcds.lpData), pcds.cbData);
  };
  dispatch(server, IPC_MULTI_PART, 0, 4);
  dispatch(server, IPC_MULTI_PART, chunkWParam(1), chunkBytes("wxyz", 1));
  EXPECT_EQ(seen, "wxyz");
}

// A piece of a transfer and who it came from.
struct SenderPiece {
  platform::MessageSender sender;
  int index;  // 0: the start, announcing text's length
  std::string text;
};

// Unlike dispatch, this goes through Receive with a WindowMessage that names its sender, so
// transfers can be kept apart by who sent them.
std::intptr_t receive(TIPCServer& server, const platform::MessageSender& sender,
                      std::uintptr_t wParam, std::intptr_t lParam) {
  platform::WindowMessage message;
  message.message = IPC_MULTI_PART;
  message.wParam = wParam;
  message.lParam = lParam;
  message.sender = sender;
  return server.Receive(message);
}

TEST(IPCServerMultiPart, PiecesOfDifferentSendersNeverCombine) {
  using platform::MessageSender;
  // Both texts are 8 bytes, so each transfer needs one start piece and chunks 1 and 2.
  const MessageSender a = MessageSender::peer(1001);
  const MessageSender b = MessageSender::peer(1002);
  const MessageSender self = MessageSender::ownThread();
  const MessageSender thread = MessageSender::otherThread();
  // A default MessageSender stands for a sender that cannot be established.
  const MessageSender nobody{};
  const std::string mine = "PF:mine.";
  const std::string forged = "PF:forg.";
  using Delivered = std::vector<std::pair<std::string, MessageSender>>;
  const struct {
    const char* name;
    std::vector<SenderPiece> pieces;
    Delivered delivered;
  } cases[] = {
      {"one sender", {{a, 0, mine}, {a, 2, mine}, {a, 1, mine}}, {{mine, a}}},
      {"another process finishes nothing",
       {{a, 0, mine}, {a, 1, mine}, {b, 2, forged}, {b, 1, forged}},
       {}},
      {"another process's start leaves the transfer alone",
       {{a, 0, mine}, {b, 0, forged}, {a, 1, mine}, {b, 1, forged}, {a, 2, mine}, {b, 2, forged}},
       {{mine, a}, {forged, b}}},
      {"the window's own thread does not join a process's transfer",
       {{a, 0, mine}, {self, 1, forged}, {self, 2, forged}, {a, 1, mine}, {a, 2, mine}},
       {{mine, a}}},
      {"a process does not join the window's own transfer",
       {{self, 0, mine}, {a, 1, forged}, {a, 2, forged}, {self, 2, mine}, {self, 1, mine}},
       {{mine, self}}},
      {"another thread is not the window's thread",
       {{self, 0, mine}, {thread, 1, forged}, {thread, 2, forged}},
       {}},
      {"pieces nobody vouches for join no transfer",
       {{a, 0, mine}, {nobody, 1, forged}, {nobody, 2, forged}},
       {}},
      {"a transfer nobody vouches for stays nobody's",
       {{nobody, 0, forged}, {nobody, 1, forged}, {nobody, 2, forged}},
       {{forged, nobody}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIPCServer server;
    Delivered delivered;
    // CurrentSender is read inside the handler, where it names the sender of the transfer being
    // delivered.
    server.OnClientData = [&](TIPCServer& from, platform::WindowHandle, COPYDATASTRUCT& pcds) {
      delivered.emplace_back(std::string(static_cast<const char*>(pcds.lpData), pcds.cbData),
                             from.CurrentSender());
    };
    for (const SenderPiece& piece : c.pieces) {
      if (piece.index == 0) {
        receive(server, piece.sender, 0, static_cast<std::intptr_t>(piece.text.size()));
      } else {
        receive(server, piece.sender, chunkWParam(piece.index),
                chunkBytes(piece.text, piece.index));
      }
    }
    EXPECT_EQ(delivered, c.delivered);
  }
}

// One start more than kMaxTransfers makes the oldest transfer, from peer 1, give way. The chunks
// then complete only peers 2 to kMaxTransfers+1, in that order.
TEST(IPCServerMultiPart, ManySendersAtOnceCostABoundedNumberOfTransfers) {
  TIPCServer server;
  std::vector<platform::MessageSender> delivered;
  server.OnClientData = [&](TIPCServer& from, platform::WindowHandle, COPYDATASTRUCT&) {
    delivered.push_back(from.CurrentSender());
  };
  const int senders = static_cast<int>(TIPCServer::kMaxTransfers) + 1;
  for (int pid = 1; pid <= senders; ++pid) {
    receive(server, platform::MessageSender::peer(pid), 0, 4);
  }
  for (int pid = 1; pid <= senders; ++pid) {
    receive(server, platform::MessageSender::peer(pid), chunkWParam(1), 0x41414141);
  }
  ASSERT_EQ(delivered.size(), TIPCServer::kMaxTransfers) << "the first start gave way";
  EXPECT_EQ(delivered.front(), platform::MessageSender::peer(2));
}

// This counts socket files under the runtime folder that QtEnvironment set, where server windows
// place their endpoints.
std::size_t endpointCount() {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::getenv("XDG_RUNTIME_DIR"))) {
    count += entry.is_socket() ? 1 : 0;
  }
  return count;
}

// Loaded makes the window, and calling it again makes no second endpoint. The window is found by
// class, with an empty title or with its name. Its user data follows setClassID even after
// loading. WM_COPYDATA sent without a handler is answered 1. Leaving the scope destroys the server
// and removes its endpoint.
TEST(IPCServerWindow, OthersFindItByClassOrTitleAndReadItsNumber) {
  const std::size_t before = endpointCount();
  {
    TIPCServer server;
    server.setServerName("TestIPCServer");
    server.setClassID(31);
    EXPECT_EQ(server.Handle(), 0u) << "no window before Loaded";
    server.Loaded();
    server.Loaded();
    ASSERT_NE(server.Handle(), 0u) << server.LoadProblem();
    EXPECT_EQ(endpointCount(), before + 1) << "a second Loaded makes no second endpoint";
    EXPECT_EQ(platform::findWindow(kIPCServerClassName, ""), server.Handle());
    EXPECT_EQ(platform::findWindow(kIPCServerClassName, "TestIPCServer"), server.Handle());
    EXPECT_EQ(platform::windowUserData(server.Handle()), 31);
    server.setClassID(4242);
    EXPECT_EQ(platform::windowUserData(server.Handle()), 4242);
    COPYDATASTRUCT block{1, 2, "hi"};
    EXPECT_EQ(platform::sendMessage(server.Handle(), WM_COPYDATA, 0,
                                    reinterpret_cast<std::intptr_t>(&block)),
              1);
  }
  EXPECT_EQ(endpointCount(), before);
}

// The client window records every IPC_UNREGISTER_CLIENT it gets. When the server is destroyed at
// the end of the scope, the client gets one notice, with the server's handle as wParam and its
// registered value, 77, as lParam. The second registration names a window that does not exist, so
// it adds no notice.
TEST(IPCServerWindow, DestroyTellsEveryRegisteredClientFirst) {
  std::vector<std::pair<std::uintptr_t, std::intptr_t>> notices;
  platform::MessageWindow client("TestClient", "client", [&](const platform::WindowMessage& m) {
    if (m.message == IPC_UNREGISTER_CLIENT)
      notices.emplace_back(m.wParam, m.lParam);
    return std::intptr_t{0};
  });
  platform::WindowHandle serverHandle = 0;
  {
    TIPCServer server;
    server.setServerName("TestIPCServer");
    server.Loaded();
    serverHandle = server.Handle();
    platform::sendMessage(serverHandle, IPC_REGISTER_CLIENT, client.handle(), 77);
    // A client that is gone costs a bounded wait only.
    platform::sendMessage(serverHandle, IPC_REGISTER_CLIENT, 0x7FFFFFF000000001ULL, 5);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, serverHandle);
  EXPECT_EQ(notices[0].second, 77);
}

}  // namespace
