import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// Connected, with no bot yet: the greeting. Its sections come with the welcome page itself.
Item {
    objectName: "welcome"
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 560)
        spacing: 12
        Label {
            objectName: "welcome-title"
            text: Texts.t("app.welcome.title")
            Accessible.name: text
            Accessible.role: Accessible.Heading
            color: Style.text
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            text: Texts.t("app.welcome.blurb")
            Accessible.name: text
            color: Style.muted
            wrapMode: Text.WordWrap
        }
    }
}
