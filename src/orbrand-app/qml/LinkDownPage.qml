import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The daemon is unreachable: why, and a button to try again.
Item {
    id: page
    required property ViewModel view
    objectName: "link-down"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 560)
        spacing: 12
        Label {
            objectName: "link-down-text"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            text: page.view.link === "lost" ? Texts.t("app.connection.lost") : page.view.failure
            Accessible.name: text
            color: Style.muted
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        PushButton {
            objectName: "reconnect"
            Layout.alignment: Qt.AlignHCenter
            text: Texts.t("app.connection.retry")
            Accessible.name: text
            onClicked: page.view.connect()
        }
    }
}
