import QtQuick
import QtQuick.Controls

// A row of a list that a click opens (a bot, a search hit, a palette item). Press on the
// accessibility bus clicks it, as on PushButton: Qt offers none on such rows.
ItemDelegate {
    Accessible.onPressAction: if (enabled && visible) clicked()
}
