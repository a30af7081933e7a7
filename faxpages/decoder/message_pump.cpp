/*
 * Lets other Qt work run during a long decode and reports whether the application was asked to
 * quit. A MessagePump made on the application's thread installs a QuitWatch filter on the
 * application, and the filter notes the Quit event. From then on, operator() stops handling events
 * and answers false. applicationPump wraps one shared pump in a std::function, or returns an empty
 * one when no application runs on this thread.
 */
#include "faxpages/decoder/message_pump.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

namespace ostrel {

// Notes the application's quit event on its way, without stopping it.
class QuitWatch : public QObject {
 public:
  bool quitSeen = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
      quitSeen = true;
    }
    // Returning false lets the Quit event go on, so the application still quits after the decode.
    return false;
  }
};

bool MessagePump::available() {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && application->thread() == QThread::currentThread();
}

MessagePump::MessagePump() : watch_(std::make_unique<QuitWatch>()) {
  if (available()) {
    QCoreApplication::instance()->installEventFilter(watch_.get());
  }
}

MessagePump::~MessagePump() {
  if (QCoreApplication* application = QCoreApplication::instance()) {
    application->removeEventFilter(watch_.get());
  }
}

std::function<bool()> applicationPump() {
  if (!MessagePump::available()) {
    return {};
  }
  return [pump = std::make_shared<MessagePump>()] { return (*pump)(); };
}

bool MessagePump::operator()() {
  if (!watch_->quitSeen && available()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return !watch_->quitSeen;
}

}  // namespace ostrel
