import QtQuick
import QtQuick.Controls
import Orbrand

// The selected bot's settings page; its form and sections come with the settings page's own
// work.
Item {
    id: page
    required property ViewModel view
    objectName: "bot-settings-page"

    Label {
        anchors.centerIn: parent
        text: page.view.bot.name || ""
        color: Style.muted
        textFormat: Text.PlainText
    }
}
