#include "ostrel/mail/KwSockServer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QSocketNotifier>
#include <cstdint>
#include <utility>

std::recursive_mutex& ServerLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---- TKwClientList ----

void TKwClientList::Add(TKwGeneralServer* client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(client);
  changed_.notify_all();
}

void TKwClientList::Remove(TKwGeneralServer* client) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::erase(clients_, client);
  changed_.notify_all();
}

std::size_t TKwClientList::Count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

bool TKwClientList::WaitEmpty(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return clients_.empty(); });
}

// ---- InstantiateServeThread ----

InstantiateServeThread::InstantiateServeThread(std::unique_ptr<TKwGeneralServer> client,
                                               int clientSocket, std::uint64_t number)
    : ClientSocket(clientSocket), client_(std::move(client)), number_(number) {}

InstantiateServeThread::~InstantiateServeThread() {
  Join();
}

void InstantiateServeThread::Start() {
  thread_ = std::thread([this] { Run(); });
}

void InstantiateServeThread::Join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void InstantiateServeThread::Run() {
  runningOn_ = std::this_thread::get_id();
  TKwGeneralServer* const server = client_->Server;
  {
    // Gives the thread its own event dispatcher, for the client's window and notifiers.
    QEventLoop makesDispatcher;
  }
  client_->RunSession();
  {
    // The client's window and notifiers belong to this thread: it goes here.
    const std::lock_guard<std::recursive_mutex> lock(ServerLock());
    server->Clients->Remove(client_.get());
    client_.reset();
  }
  server->ThreadFinished(number_);
}

// ---- TKwGeneralServer ----

TKwGeneralServer::TKwGeneralServer(TKwGeneralServer* owner) : TKwSock(DeferWindow{}) {
  if (owner == nullptr) {
    Clients = std::make_unique<TKwClientList>();
    // Finished client threads are joined on the server's thread soon after they end.
    finishedEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (finishedEvent_ >= 0) {
      finishedNotifier_ = std::make_unique<QSocketNotifier>(finishedEvent_, QSocketNotifier::Read);
      QObject::connect(finishedNotifier_.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t count = 0;
        (void)!::read(finishedEvent_, &count, sizeof count);
        ReapThreads();
      });
    }
  }
}

TKwGeneralServer::~TKwGeneralServer() {
  Shutdown();
  finishedNotifier_.reset();
  if (finishedEvent_ >= 0) {
    ::close(finishedEvent_);
  }
}

std::unique_ptr<TKwGeneralServer> TKwGeneralServer::CreateClientInstance(TKwGeneralServer& owner) {
  return std::make_unique<TKwGeneralServer>(&owner);
}

void TKwGeneralServer::SetActive(bool value) {
  if (value == active_) {
    return;
  }
  active_ = value;
  if (loading_) {
    return;
  }
  if (value) {
    try {
      Listen(false);
    } catch (...) {
      active_ = false;  // a server that could not listen is not active
      throw;
    }
  } else {
    CloseSocket();
  }
}

void TKwGeneralServer::Loaded() {
  loading_ = false;
  if (active_) {
    try {
      Listen(false);
    } catch (...) {
      active_ = false;
      throw;
    }
  }
}

void TKwGeneralServer::SocketAccepting() {
  if (Clients) {
    AcceptClient();
  }
}

void TKwGeneralServer::AcceptClient() {
  ReapThreads();
  {
    const std::lock_guard<std::recursive_mutex> lock(ServerLock());
    try {
      AsyncDone = true;
      StartClientThread(Accept());
    } catch (...) {
      // One connection that could not be taken must not stop the server.
    }
  }
  if (OnClientContact) {
    OnClientContact(*this);
  }
}

void TKwGeneralServer::StartClientThread(int fd) {
  std::unique_ptr<TKwGeneralServer> client;
  try {
    client = CreateClientInstance(*this);
  } catch (...) {
    ::close(fd);
    throw;
  }
  client->Connected = true;
  client->Address = Address;
  client->AdoptSocket(fd);
  // Whatever the listening socket holds belongs to the connection.
  if (!RecvBuf().Empty()) {
    client->RecvBuf().Append(RecvBuf().Data(), RecvBuf().Size());
    RecvBuf().Clear();
  }
  client->Server = this;
  TKwGeneralServer* const raw = client.get();
  InstantiateServeThread* started = nullptr;
  std::uint64_t number = 0;
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    number = nextThreadNumber_++;
    auto thread = std::make_unique<InstantiateServeThread>(std::move(client), fd, number);
    started = thread.get();
    threads_.emplace(number, std::move(thread));
  }
  raw->ServeThread = started;
  Clients->Add(raw);
  try {
    started->Start();
  } catch (...) {
    // No thread for it (the system is out of them): the connection is dropped.
    Clients->Remove(raw);
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.erase(number);
    throw;
  }
}

void TKwGeneralServer::ThreadFinished(std::uint64_t number) {
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    finished_.push_back(number);
  }
  const std::uint64_t one = 1;
  (void)!::write(finishedEvent_, &one, sizeof one);
}

void TKwGeneralServer::ReapThreads() {
  std::vector<std::unique_ptr<InstantiateServeThread>> done;
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    for (const std::uint64_t number : finished_) {
      const auto it = threads_.find(number);
      if (it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  // Each has left its session; joining waits only for its last steps.
  for (auto& thread : done) {
    thread->Join();
  }
}

std::size_t TKwGeneralServer::ThreadCount() const {
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  return threads_.size();
}

void TKwGeneralServer::RunSession() {
  try {
    MakeSocketWindow();
    SelectAllEvents();
    Server->Clients->Locked([this] { wakeDispatcher_ = QAbstractEventDispatcher::instance(); });
    ClientConnected();
  } catch (...) {
    // A failing session ends its thread, nothing else.
  }
  Server->Clients->Locked([this] { wakeDispatcher_ = nullptr; });
}

void TKwGeneralServer::ClientConnected() {
  if (Server != nullptr && Server->OnConnect) {
    OnConnect = Server->OnConnect;
    OnConnect(*this);
  }
}

bool TKwGeneralServer::ApplyStopRequest() {
  const int level = stopLevel_.load();
  if (level == kRun) {
    return false;
  }
  if (level >= kClose && SocketHandle() >= 0) {
    CloseSocket();
  }
  const bool fresh = !Cancelled;
  MarkCancelled();
  return fresh;
}

void TKwGeneralServer::WaitStep() {
  // A session cancelled since its last step sees it before it sleeps again.
  if (ApplyStopRequest()) {
    return;
  }
  TKwSock::WaitStep();
  ApplyStopRequest();
}

void TKwGeneralServer::RequestStop(int level) {
  if (!Clients) {
    return;
  }
  Clients->ForEach([level](TKwGeneralServer& client) {
    int current = client.stopLevel_.load();
    while (current < level && !client.stopLevel_.compare_exchange_weak(current, level)) {
    }
    // The flag is read on the client's own thread; waking it ends its sleep. A thread
    // that has not started its session yet reads the flag at its first wait.
    if (client.wakeDispatcher_ != nullptr) {
      client.wakeDispatcher_->wakeUp();
    }
  });
}

void TKwGeneralServer::Cancel() {
  if (!Clients) {
    TKwSock::Cancel();  // a client instance cancels its own session
    return;
  }
  RequestStop(kCancel);
}

void TKwGeneralServer::Shutdown() {
  if (!Clients) {
    return;
  }
  active_ = false;
  CloseSocket();
  RequestStop(kCancel);
  if (!Clients->WaitEmpty(ShutdownGrace)) {
    RequestStop(kClose);
    Clients->WaitEmpty(ShutdownGrace);
  }
  // Every session has been told to stop and to drop its connection: join them all.
  std::map<std::uint64_t, std::unique_ptr<InstantiateServeThread>> threads;
  {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& [number, thread] : threads) {
    thread->Join();
  }
  const std::lock_guard<std::mutex> lock(threadsMutex_);
  finished_.clear();
}
