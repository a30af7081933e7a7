/*
 * A line edit with a "..." button that opens a file or folder dialog and puts the chosen path into
 * the edit; a double click on the edit can run a handler.
 */
#include "common/path_edit.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QStringList>
#include <QToolButton>

namespace {

// "Text|pattern|Text|pattern" -> "Text (pattern);;Text (pattern)" as the file dialog wants it.
QString dialogFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList entries;
  // Only the text of each text/pattern pair is kept, since it names its pattern already: "Exe
  // files (*.exe)|*.exe|All files (*.*)|*.*" gives "Exe files (*.exe);;All files (*.*)". A last
  // text without a pattern is dropped.
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    entries << parts[i];
  }
  return entries.join(QStringLiteral(";;"));
}

}  // namespace

PathEdit::PathEdit(Kind kind, const QString& filter, QWidget* parent)
    : QWidget(parent), kind_(kind), filter_(filter), edit_(new QLineEdit(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* button = new QToolButton(this);
  button->setText(QStringLiteral("..."));
  layout->addWidget(edit_);
  layout->addWidget(button);
  connect(button, &QToolButton::clicked, this, [this] { browse(); });
  edit_->installEventFilter(this);
}

bool PathEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::MouseButtonDblClick && doubleClick_) {
    doubleClick_();
    // Returning true consumes the double click, so the line edit does not handle it as well.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void PathEdit::browse() {
  const QString chosen =
      kind_ == Kind::Directory
          ? QFileDialog::getExistingDirectory(this, QString(), edit_->text())
          : QFileDialog::getOpenFileName(this, QString(), edit_->text(), dialogFilter(filter_));
  // A cancelled dialog returns an empty string, which leaves the edit's text as it was.
  if (!chosen.isEmpty()) {
    edit_->setText(chosen);
  }
}
