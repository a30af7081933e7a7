#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/mail/KwSock.h"

// Held while a connection is accepted and its thread made, and while a finished client is
// removed from its server and destroyed.
std::recursive_mutex& ServerLock();

class TKwGeneralServer;
class QAbstractEventDispatcher;
class QSocketNotifier;

// The client instances of a listening server, shared between the server's thread and the
// client threads.
class TKwClientList {
 public:
  void Add(TKwGeneralServer* client);
  void Remove(TKwGeneralServer* client);
  // Runs f with the list locked.
  template <typename F>
  void Locked(F f) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    f();
  }
  std::size_t Count() const;
  // Runs f for every client with the list locked: the clients stay alive meanwhile.
  template <typename F>
  void ForEach(F f) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (TKwGeneralServer* client : clients_) {
      f(*client);
    }
  }
  // Waits until the list is empty or the time is up; whether it is empty.
  bool WaitEmpty(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TKwGeneralServer*> clients_;
};

// The thread that runs one accepted connection, with an event loop of its own. The
// client instance is used and destroyed on this thread, so its socket window and
// notifiers belong to it. Its server joins it once it has finished.
class InstantiateServeThread {
 public:
  InstantiateServeThread(std::unique_ptr<TKwGeneralServer> client, int clientSocket,
                         std::uint64_t number);
  ~InstantiateServeThread();
  InstantiateServeThread(const InstantiateServeThread&) = delete;
  InstantiateServeThread& operator=(const InstantiateServeThread&) = delete;

  void Start();
  void Join();
  // The client while the session runs.
  TKwGeneralServer* Client() const { return client_.get(); }
  // The thread's id, as seen from the thread itself.
  std::thread::id RunningOn() const { return runningOn_; }
  const int ClientSocket;

 private:
  void Run();

  std::unique_ptr<TKwGeneralServer> client_;
  const std::uint64_t number_;
  std::thread::id runningOn_;
  std::thread thread_;
};

// A listening socket that serves each incoming connection on a thread of its own, with a
// new instance of the server's own class (CreateClientInstance) as the connection. The
// listening server lives on a thread with a Qt event loop; its clients' sessions run in
// ClientConnected (by default the server's OnConnect) in the blocking style of TKwSock.
class TKwGeneralServer : public TKwSock {
 public:
  // Without an owner this is a listening server; with one, a client instance of it.
  explicit TKwGeneralServer(TKwGeneralServer* owner = nullptr);
  ~TKwGeneralServer() override;

  // Fired on the listening server after each incoming connection has been handled.
  TNotifyEvent OnClientContact;
  // In a listening server only.
  std::unique_ptr<TKwClientList> Clients;
  // In a client instance: the listening server that accepted it and the thread running it.
  TKwGeneralServer* Server = nullptr;
  InstantiateServeThread* ServeThread = nullptr;
  // How long Shutdown lets cancelled sessions end before it closes their connections, and
  // again before it gives up waiting for them.
  std::chrono::milliseconds ShutdownGrace{2000};

  bool Active() const { return active_; }
  // Listens (true) or closes the listening socket (false); while loading, only stores it.
  void SetActive(bool value);
  // Loading from a stored form: Active is only stored until Loaded.
  void BeginLoading() { loading_ = true; }
  void Loaded();

  // The session with one client; by default the server's OnConnect with the client as
  // Sender. Runs on the client's thread.
  virtual void ClientConnected();
  // Accepts the waiting connection and starts its thread.
  void AcceptClient();

  // Sleeps until the thread has a message, then handles the pending ones. A session that
  // its server cancelled stays cancelled, whatever the session calls in between.
  void WaitStep() override;
  void Connect() override {}
  // Flags every running client session as cancelled, so their waits end.
  void Cancel() override;

  // Stops listening, cancels every session and joins every client thread: sessions get
  // ShutdownGrace to end; after that their connections are closed. Idempotent; the
  // destructor calls it. Descendants whose sessions use their members call it first.
  void Shutdown();
  // In a client instance: its server asked the session to stop.
  bool Stopping() const { return stopLevel_.load() > 0; }
  // In a listening server: client threads not joined yet.
  std::size_t ThreadCount() const;

 protected:
  // A new client instance of the server's own class; descendants override it.
  virtual std::unique_ptr<TKwGeneralServer> CreateClientInstance(TKwGeneralServer& owner);
  void SocketAccepting() override;

 private:
  friend class InstantiateServeThread;
  enum StopLevel { kRun = 0, kCancel = 1, kClose = 2 };
  // On the client's thread: the whole life of the session.
  void RunSession();
  // Carries the server's stop request into this session, on its own thread; true when it
  // has just cancelled the session.
  bool ApplyStopRequest();
  void RequestStop(int level);
  void StartClientThread(int fd);
  // On a client's thread, as it ends: its number goes to the finished ones.
  void ThreadFinished(std::uint64_t number);
  // On the server's thread: joins the threads that have finished.
  void ReapThreads();

  bool active_ = false;
  bool loading_ = false;
  std::atomic<int> stopLevel_{kRun};
  // The event dispatcher of the client's thread, for waking it; null outside the session.
  // Guarded by the server's client list.
  QAbstractEventDispatcher* wakeDispatcher_ = nullptr;

  // Listening server: its client threads by number, those that have finished, and the
  // notifier that tells the server's thread to join them.
  mutable std::mutex threadsMutex_;
  std::map<std::uint64_t, std::unique_ptr<InstantiateServeThread>> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t nextThreadNumber_ = 1;
  int finishedEvent_ = -1;
  std::unique_ptr<QSocketNotifier> finishedNotifier_;
};
