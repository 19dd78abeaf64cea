/*
 * Gives the search hits in the view's state as a list of maps ready to draw, with the matched
 * words marked in HTML. The list is built from the state on each call of hits and is not cached; a
 * new view, a change in it or a new mark colour emits changed.
 */
#include "orbrand_app/ui/search_hits.hpp"

#include <QVariantMap>

#include <algorithm>

#include "orbrand_app/search.hpp"
#include "orbrand_app/sidebar.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand {
namespace {

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

void SearchHits::set_view(ViewModel* view) {
  if (view_ == view) return;
  if (view_) QObject::disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) QObject::connect(view_, &ViewModel::changed, this, &SearchHits::changed);
  emit viewChanged();
  emit changed();
}

void SearchHits::set_mark_color(const QColor& color) {
  if (mark_color_ == color) return;
  mark_color_ = color;
  emit changed();
}

// The marks are byte ranges of the text and must come in order without overlap, since each plain
// piece starts where the last mark ended. Every piece is escaped by itself, so only the tags added
// here act as markup. With the text "a new case" and one mark from 2 to 5, "a " comes first, then
// "new" inside the tags, then " case".
QString SearchHits::snippet_html(std::string_view marked, const QColor& mark) {
  const view::search::Snippet shown = view::search::snippet(marked);
  const std::string_view text = shown.text;
  // The label draws styled text, whose bold is the nearest it has to semibold.
  const QString open = QStringLiteral("<b><font color=\"%1\">").arg(mark.name());
  QString html;
  std::size_t at = 0;
  for (const auto& [begin, end] : shown.marks) {
    html += qtext(text.substr(at, begin - at)).toHtmlEscaped();
    html += open + qtext(text.substr(begin, end - begin)).toHtmlEscaped() + QStringLiteral("</font></b>");
    at = end;
  }
  html += qtext(text.substr(at)).toHtmlEscaped();
  return html;
}

QVariantList SearchHits::hits() const {
  QVariantList out;
  if (!view_) return out;
  const view::Orbrand& view = view_->view();
  const auto& bots = view.state().bots;
  const auto now = view.now();
  const auto lang = orbrand_i18n::CURRENT.get();
  for (const auto& hit : view.state().search_hits) {
    // The state may not hold the bot of a hit. Then known is false, the name, colour and letter
    // are empty, and the spoken text gives the bot's id in place of its name.
    const auto bot = std::find_if(bots.begin(), bots.end(), [&](const orbrand_ipc::Bot& held) { return held.id == hit.bot; });
    const bool known = bot != bots.end();
    out.push_back(QVariantMap{
        {QStringLiteral("bot"), qtext(hit.bot)},
        {QStringLiteral("known"), known},
        {QStringLiteral("name"), known ? qtext(orbrand_ipc::shown_name(bot->name)) : QString()},
        {QStringLiteral("color"), known ? qtext(view::avatar_color(bot->color)) : QString()},
        {QStringLiteral("letter"), known ? qtext(view::avatar_letter(bot->name)) : QString()},
        {QStringLiteral("when"), qtext(view::when(hit.at, now, lang))},
        {QStringLiteral("snippet"), snippet_html(hit.snippet, mark_color_)},
        // What a screen reader says of the row: the bot, when, and the words, without marks.
        {QStringLiteral("spoken"),
         qtext(orbrand_i18n::format(lang, "app.a11y.hit",
                                    {{"bot", known ? bot->name : hit.bot},
                                     {"when", view::when(hit.at, now, lang)},
                                     {"text", view::search::snippet(hit.snippet).text}}))},
    });
  }
  return out;
}

}  // namespace orbrand
