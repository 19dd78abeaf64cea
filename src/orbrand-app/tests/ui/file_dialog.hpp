#pragma once
// Answering the app's file dialogs in the UI tests as the user would: the whole path typed into
// the dialog's file name field and its Open or Save button pressed. Test-only, header-only.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QWidget>

#include <filesystem>

#include "harness.hpp"

namespace ui_testing {

// Waits for the shown file dialog of that object name and answers it with the path; false when
// no such dialog showed within the wait.
inline bool choose_file(const QString& dialog_name, const std::filesystem::path& path) {
  QFileDialog* dialog = nullptr;
  const bool showed = wait_until([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == dialog_name && widget->isVisible()) dialog = qobject_cast<QFileDialog*>(widget);
    }
    return dialog != nullptr;
  });
  if (!showed) return false;
  auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (name_field == nullptr) return false;
  name_field->setText(QString::fromStdString(path.string()));
  static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, as its Open or Save button
  return true;
}

}  // namespace ui_testing
