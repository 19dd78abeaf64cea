import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// Connected with bots, none of them chosen: a way to the first one of one's own.
Item {
    id: page
    required property ViewModel view
    objectName: "no-bot"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: Texts.t("app.thread.no_bots")
            Accessible.name: text
            color: Style.muted
        }
        PushButton {
            objectName: "first-bot"
            Layout.alignment: Qt.AlignHCenter
            text: Texts.t("app.thread.first_bot")
            Accessible.name: text
            onClicked: page.view.openNewBot()
        }
    }
}
