#pragma once
// The why card and the confirmation card as QML reads them: each gives its card's face as plain
// values, drawn again whenever the main view renders, and takes the card's clicks to the view.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

// The why card of one proposal.
class WhyCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(QString proposalId READ proposal_id WRITE set_proposal_id NOTIFY viewChanged)
  // ready, action, started, startedQuote (list of lines, or none), asked and said (lists of
  // quotes), steps ({time, tool, failed, detail}), rule, changed, auditIntact, audit, replay,
  // proof, below.
  Q_PROPERTY(QVariantMap face READ face NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QString proposal_id() const { return proposal_id_; }
  void set_proposal_id(const QString& id);
  QVariantMap face() const;

  Q_INVOKABLE void replay();
  Q_INVOKABLE void proof();

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  QString proposal_id_;
};

// One confirmation card of the selected bot's thread, by the row of its question item.
class ConfirmationCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(int row READ row WRITE set_row NOTIFY viewChanged)
  // requestId, title, header, lines, open, declined, status, confirm; empty when the row is no
  // confirmation question.
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  int row() const { return row_; }
  void set_row(int row);
  QVariantMap card() const;

  Q_INVOKABLE void answer(bool yes);

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  int row_ = -1;
};

}  // namespace orbrand
