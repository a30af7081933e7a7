/*
 * Asks questions and shows notices in modal Qt message boxes. When no window can be seen, it
 * writes the text to stderr and the optional status sink, and answers with the default.
 */
#include "common/message_prompter.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <iostream>

WidgetPrompter::WidgetPrompter(QWidget* parent, StatusSink status)
    : parent_(parent), status_(std::move(status)) {}

bool WidgetPrompter::headless() {
  const QString platform = QGuiApplication::platformName();
  // Qt's offscreen and minimal platforms show no window a user could answer.
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void WidgetPrompter::log(const std::string& text, const char* answer) const {
  std::cerr << text;
  if (answer != nullptr) {
    std::cerr << " [answered " << answer << ']';
  }
  std::cerr << std::endl;
  // The status sink may be empty; then only stderr gets the text.
  if (status_) {
    status_(text);
  }
}

bool WidgetPrompter::confirm(const std::string& text, bool defaultYes) {
  if (headless()) {
    // The logged line records the answer taken, e.g. "Send again? [answered No]".
    log(text, defaultYes ? "Yes" : "No");
    return defaultYes;
  }
  const auto answer = QMessageBox::question(
      parent_, QGuiApplication::applicationDisplayName(), QString::fromStdString(text),
      QMessageBox::Yes | QMessageBox::No, defaultYes ? QMessageBox::Yes : QMessageBox::No);
  return answer == QMessageBox::Yes;
}

void WidgetPrompter::inform(const std::string& text) {
  if (headless()) {
    log(text, nullptr);
    return;
  }
  QMessageBox::information(parent_, QGuiApplication::applicationDisplayName(),
                           QString::fromStdString(text));
}
