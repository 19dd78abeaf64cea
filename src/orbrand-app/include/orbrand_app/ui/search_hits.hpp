#pragma once
// The sidebar's message hits as QML draws them: per hit its bot's avatar and name (empty for a
// bot the window does not know), the short time and the snippet as rich text with the matched
// stretches in bold in the mark colour.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <string_view>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class SearchHits : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(QColor markColor READ mark_color WRITE set_mark_color NOTIFY changed)
  // {bot, known, name, color, letter, when, snippet} per hit, in the reply's order.
  Q_PROPERTY(QVariantList hits READ hits NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QColor mark_color() const { return mark_color_; }
  void set_mark_color(const QColor& color);
  QVariantList hits() const;

  // A snippet as rich text: its text escaped, each matched stretch bold in the mark colour.
  static QString snippet_html(std::string_view marked, const QColor& mark);

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<ViewModel> view_;
  QColor mark_color_{QStringLiteral("#3B82F6")};
};

}  // namespace orbrand
