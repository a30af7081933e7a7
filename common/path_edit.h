#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <functional>

// An edit for a file or folder path with a browse button beside it.
class PathEdit : public QWidget {
 public:
  enum class Kind { File, Directory };

  // filter: "Exe files (*.exe)|*.exe|All files (*.*)|*.*" style, pairs of text and pattern.
  PathEdit(Kind kind, const QString& filter, QWidget* parent = nullptr);

  QString text() const { return edit_->text(); }
  void setText(const QString& text) { edit_->setText(text); }
  QLineEdit* lineEdit() const { return edit_; }
  void onDoubleClick(std::function<void()> handler) { doubleClick_ = std::move(handler); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void browse();

  Kind kind_;
  QString filter_;
  QLineEdit* edit_;
  std::function<void()> doubleClick_;
};
