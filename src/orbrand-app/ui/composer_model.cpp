/*
 * Connects the composer in the view's state with a Qt text field and its list of attached files.
 * follow() runs on each ViewModel::changed, compares text and files with what was last shown, and
 * signals the parts that differ. Edits go the other way through setText(), which records the text
 * as shown first, so that typing is not sent back to the field as a replacement. Pasting, dropped
 * files and listening are handed to the composer functions.
 */
#include "orbrand_app/ui/composer_model.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <memory>

#include "orbrand_app/composer.hpp"

namespace orbrand {
namespace {

namespace composer = view::composer;

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The picture kinds a clipboard may offer, the ones that can be sent first.
const char* const sendable_pictures[] = {"image/png", "image/jpeg", "image/jpg", "image/gif", "image/tiff"};

QVariantList chips_of(ViewModel* view) {
  QVariantList files;
  if (view == nullptr) return files;
  for (const auto& chip : composer::outgoing(view->view().state())) {
    const QString path = qtext(chip.path);  // attached paths are UTF-8
    files.push_back(QVariantMap{{QStringLiteral("name"), qtext(chip.name)},
                                {QStringLiteral("path"), path},
                                {QStringLiteral("thumbnail"),
                                 chip.thumbnail ? QUrl::fromLocalFile(path).toString() : QString()}});
  }
  return files;
}

}  // namespace

ComposerModel::ComposerModel(QObject* parent) : QObject(parent) {}

// Disconnecting everything between the old view and this object covers both connections made
// below. follow() comes last, so text and files of the new view, or their absence for null, are
// signalled at once.
void ComposerModel::set_view(ViewModel* view) {
  if (view == view_) return;
  if (view_) QObject::disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) {
    QObject::connect(view_, &ViewModel::changed, this, &ComposerModel::follow);
    QObject::connect(view_, &ViewModel::composerFocusRequested, this, &ComposerModel::focusRequested);
  }
  emit viewChanged();
  follow();
}

void ComposerModel::follow() {
  listen_available_ = listen::available();
  const QString now = text();
  if (now != shown_text_) {
    // Stored before the signal, so a field that answers by calling setText() with this same text
    // is stopped there.
    shown_text_ = now;
    emit textReplaced();
  }
  QVariantList files = chips_of(view_);
  if (files != files_) {
    files_ = std::move(files);
    emit filesChanged();
  }
  emit changed();
}

QString ComposerModel::text() const { return view_ ? qtext(view_->view().state().composer.text) : QString(); }

bool ComposerModel::listening() const { return view_ && composer::listening(view_->view().state()); }

void ComposerModel::submit() {
  if (view_) composer::submit(view_->view());
}

void ComposerModel::removeFile(int index) {
  // The sign is checked before the cast, which would turn -1 into a huge index.
  if (view_ && index >= 0) composer::remove_file(view_->view(), static_cast<std::size_t>(index));
}

void ComposerModel::setText(const QString& text) {
  if (!view_ || text == shown_text_) return;
  // Must come before text_changed(): a follow() set off by that call then finds the text already
  // shown and emits no textReplaced(). Should the state end up with a different text, the signal
  // does go out.
  shown_text_ = text;
  composer::text_changed(view_->view(), text.toStdString());
}

void ComposerModel::dropUriList(const QByteArray& list) {
  if (!view_) return;
  composer::add_files(view_->view(), composer::paths_from_uri_list(std::string_view(list.constData(), list.size())));
}

// Gathers up to three entries, in the order files, picture, text, and gives them all to
// composer::paste(), whose answer is returned. Without a view or clipboard data the result is
// false.
bool ComposerModel::paste() {
  if (!view_) return false;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr) return false;
  std::vector<composer::ClipEntry> entries;
  if (data->hasFormat(QStringLiteral("text/uri-list"))) {
    const QByteArray list = data->data(QStringLiteral("text/uri-list"));
    entries.push_back(composer::ClipFiles{composer::paths_from_uri_list(std::string_view(list.constData(), list.size()))});
  }
  // One picture: a kind that can be sent when the clipboard offers one, else the first other.
  QString picture;
  // The order of the list decides, not that of the clipboard: with JPEG offered before PNG, PNG is
  // still taken.
  for (const char* kind : sendable_pictures) {
    if (data->hasFormat(QLatin1String(kind))) {
      picture = QLatin1String(kind);
      break;
    }
  }
  if (picture.isEmpty()) {
    for (const QString& format : data->formats()) {
      if (format.startsWith(QLatin1String("image/"))) {
        picture = format;
        break;
      }
    }
  }
  if (!picture.isEmpty()) {
    const QByteArray bytes = data->data(picture);
    entries.push_back(composer::ClipPicture{picture.toStdString(), std::string(bytes.constData(), bytes.size())});
  }
  if (data->hasText()) entries.push_back(composer::ClipText{data->text().toStdString()});
  return composer::paste(view_->view(), entries, {.temporary_folder = QDir::tempPath().toStdString()});
}

void ComposerModel::toggleListen() {
  if (!view_) return;
  // The helper's reader thread only posts; the values are taken on the UI thread, by the view
  // when it still exists, and the composer of the moment takes the focus.
  const std::weak_ptr<view::Orbrand> weak = view_->view().weak();
  // The callback holds neither side alive: the view is held weakly, and the QPointer turns null
  // when this model is destroyed.
  const auto self = std::make_shared<QPointer<ComposerModel>>(this);
  auto wake = [weak, self] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, self] {
          const auto held = weak.lock();
          // The order matters: what was heard is taken into the view even when this model has
          // gone, and only the focus request is then left out.
          if (held && composer::take_heard(*held) && *self) emit (*self)->focusRequested();
        },
        Qt::QueuedConnection);
  };
  composer::toggle_listen(view_->view(), std::move(wake));
}

}  // namespace orbrand
