#pragma once
// The approval card and the queue's lines as QML reads them: each card asks for its face (what it
// draws, as plain values) and sends its buttons' clicks here; both go to the main view. `revision`
// changes with every render of the view, so a face binding that reads it is drawn again.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class ApprovalCards : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  int revision() const { return revision_; }

  // The card of the proposal; `bot` names the thread whose approval item holds it, or is empty.
  Q_INVOKABLE QVariantMap card(const QString& id, const QString& bot) const;
  // A queue line: the bot's name, avatar colour and letter (empty when the bot is unknown) and
  // the short time the proposal was made.
  Q_INVOKABLE QVariantMap entry(const QString& id) const;
  // A case group's header text.
  Q_INVOKABLE QString header(const QString& case_id, int count) const;

  Q_INVOKABLE void approve(const QString& id);
  Q_INVOKABLE void reject(const QString& id);
  Q_INVOKABLE void toggleWhy(const QString& id);
  Q_INVOKABLE void edit(const QString& id);
  Q_INVOKABLE void cancelEdit();
  Q_INVOKABLE void typed(const QString& subject, const QString& body);
  Q_INVOKABLE void approveEdited();
  Q_INVOKABLE void toggleLater(const QString& id);
  // A later choice: the instant its button was drawn with, in Unix seconds.
  Q_INVOKABLE void later(const QString& id, double unix_seconds);
  // "NotToAnswer", "WrongRecipient" or "HandledByMe".
  Q_INVOKABLE void reason(const QString& id, const QString& name);
  Q_INVOKABLE void undo(const QString& id);
  Q_INVOKABLE void testInstructions(const QString& id);

 signals:
  void changed();

 private:
  static QVariantMap face(const orbrand_ipc::Action* action, const orbrand_ipc::Proposal& proposal,
                          const view::approval::CardContext& context, base::Instant now);

  QPointer<ViewModel> view_;
  int revision_ = 0;
};

}  // namespace orbrand
