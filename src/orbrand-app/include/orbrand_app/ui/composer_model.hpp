#pragma once
// The composer as QML sees it, over the main view's state: the outgoing chips, the text, sending,
// files dropped on the conversation or pasted (the X clipboard read here), and the dictation
// button. Made by the conversation page with its view; the state itself lives in the view, so a
// page made anew finds the files and a running dictation as they were.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class ComposerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // The chips: {name, path, thumbnail (a file URL, or empty)}, in order.
  Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)
  // The text the view holds; the text area follows it when `textReplaced` says so.
  Q_PROPERTY(QString text READ text NOTIFY changed)
  // Whether a speech helper is there to offer dictation, and whether one runs.
  Q_PROPERTY(bool listenAvailable READ listen_available NOTIFY changed)
  Q_PROPERTY(bool listening READ listening NOTIFY changed)

 public:
  explicit ComposerModel(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QVariantList files() const { return files_; }
  QString text() const;
  bool listen_available() const { return listen_available_; }
  bool listening() const;

  Q_INVOKABLE void submit();
  Q_INVOKABLE void removeFile(int index);
  // The text area's text changed by the user.
  Q_INVOKABLE void setText(const QString& text);
  // A drop's `text/uri-list`, as its bytes.
  Q_INVOKABLE void dropUriList(const QByteArray& list);
  // The paste key: true when the composer took the clipboard, so the text area must not paste.
  Q_INVOKABLE bool paste();
  Q_INVOKABLE void toggleListen();

 signals:
  void viewChanged();
  void changed();
  void filesChanged();
  // The view replaced the text (a send, dictation): the text area takes `text`.
  void textReplaced();
  // A dictation ended, or a bot was just made: the composer takes the keyboard focus.
  void focusRequested();

 private:
  void follow();

  QPointer<ViewModel> view_;
  QString shown_text_;
  QVariantList files_;
  bool listen_available_ = false;
};

}  // namespace orbrand
