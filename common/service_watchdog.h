#pragma once

class QObject;

// Tells the service manager the program is ready and, when the unit asks for a watchdog,
// feeds it from the Qt event loop: a program stuck anywhere stops feeding it and the
// manager restarts it. Nothing happens outside a service.
void announceServiceReady(QObject* parent);
