#pragma once
// The cases view, the case page and the case-wide buttons as QML reads them: plain values drawn
// again at every render of the main view, and the presses taken to it. The page's lists are
// derived once per render, not per binding that reads them.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class CasesModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY changed)
  // The list's rows: id, title, closed, shown, members ({color, letter}), when.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool showClosed READ show_closed NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString titlePlaceholder READ title_placeholder NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(QString notePlaceholder READ note_placeholder NOTIFY changed)
  Q_PROPERTY(QString noteError READ note_error NOTIFY changed)
  // The shown case's page, empty while none is shown: id, title, closed, since, waiting (ids),
  // buttons, members ({id, name}), others ({id, name}), facts ({key, text, who}), documents
  // ({id, name, path, who}), decided ({id, title, line, status}), notes ({text, line, status}).
  Q_PROPERTY(QVariantMap page READ page NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QVariantList rows() const { return rows_; }
  QVariantMap page() const { return page_; }
  bool show_closed() const;
  QString title() const;
  QString title_placeholder() const;
  QString note() const;
  QString note_placeholder() const;
  QString note_error() const;
  int revision() const { return revision_; }

  // The case-wide buttons of a case with that many waiting: shown, armed, approve, reject.
  Q_INVOKABLE QVariantMap buttons(const QString& case_id, int count) const;
  Q_INVOKABLE void decideCase(const QString& case_id, bool approve);
  Q_INVOKABLE void openCase(const QString& case_id);
  Q_INVOKABLE void pick(const QString& case_id);
  Q_INVOKABLE void newCase();
  Q_INVOKABLE void toggleClosed();
  Q_INVOKABLE void titleTyped(const QString& text);
  Q_INVOKABLE void noteTyped(const QString& text);
  Q_INVOKABLE void writeNote();
  Q_INVOKABLE void toggleStatus();
  Q_INVOKABLE void addMember(const QString& bot);
  Q_INVOKABLE void removeMember(const QString& bot);
  Q_INVOKABLE void exportCase();
  Q_INVOKABLE void openDocument(const QString& path);

 signals:
  void changed();

 private:
  void refresh();

  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  QVariantList rows_;
  QVariantMap page_;
  int revision_ = 0;
};

}  // namespace orbrand
