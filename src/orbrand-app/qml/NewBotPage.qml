import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The new-bot designer; its form comes with the designer itself.
Item {
    required property ViewModel view
    objectName: "new-bot-designer"
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12
        Label {
            text: Texts.t("app.new_bot.title")
            Accessible.name: text
            Accessible.role: Accessible.Heading
            color: Style.text
            font.pixelSize: 20
        }
        Label {
            Layout.fillWidth: true
            text: Texts.t("app.new_bot.blurb")
            Accessible.name: text
            color: Style.muted
            wrapMode: Text.WordWrap
        }
        Item { Layout.fillHeight: true }
    }
}
