#pragma once

#include <QWidget>
#include <functional>
#include <string>

// Message boxes. On a display they are modal; headless (a service, the offscreen
// platform) nothing may block the gateway, so the text goes to the log and the status
// line and the question takes its default answer.
class MessagePrompter {
 public:
  virtual ~MessagePrompter() = default;
  // A Yes/No question; defaultYes tells what a headless run answers.
  virtual bool confirm(const std::string& text, bool defaultYes) = 0;
  virtual void inform(const std::string& text) = 0;
};

class WidgetPrompter final : public MessagePrompter {
 public:
  using StatusSink = std::function<void(const std::string&)>;
  WidgetPrompter(QWidget* parent, StatusSink status);

  bool confirm(const std::string& text, bool defaultYes) override;
  void inform(const std::string& text) override;

  // True when no user can see a window.
  static bool headless();

 private:
  void log(const std::string& text, const char* answer) const;

  QWidget* parent_;
  StatusSink status_;
};
