#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <functional>
#include <memory>

#include "tests/support/wait.h"

namespace testsupport {

// One application object of type App (QCoreApplication, QGuiApplication, QApplication) for
// a whole test program: message windows, sockets and widgets need its event loop. Anything
// drawn goes to the offscreen platform.
template <class App = QCoreApplication>
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (QCoreApplication::instance() == nullptr) {
      application_ = std::make_unique<App>(argc_, argv_);
    }
  }
  void TearDown() override { application_.reset(); }

 private:
  char name_[16] = "gateway_tests";
  char* argv_[2] = {name_, nullptr};
  int argc_ = 1;
  std::unique_ptr<App> application_;
};

// Registers the application for the test program; call it from a namespace-scope initializer.
template <class App = QCoreApplication>
::testing::Environment* addQtApplication() {
  return ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<App>);
}

// Runs the application's events until condition holds, for at most waitUntil's time-out.
inline bool pumpUntil(const std::function<bool()>& condition) {
  return waitUntil([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

}  // namespace testsupport
