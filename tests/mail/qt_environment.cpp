// The socket layer reports through the thread's Qt event loop: one application object
// for the whole test program.
#include <QCoreApplication>

#include "tests/support/qt_application.h"

namespace {

[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QCoreApplication>();

}  // namespace
