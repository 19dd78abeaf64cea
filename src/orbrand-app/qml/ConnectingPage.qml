import QtQuick
import QtQuick.Controls
import Orbrand

// While a connection attempt is under way; when the app has started orbrandd itself, it says so
// until the daemon answers.
Item {
    id: page
    required property ViewModel view
    objectName: "connecting"
    Label {
        objectName: "connecting-text"
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        text: page.view.starting ? Texts.t("app.connection.starting") : Texts.t("app.connection.connecting")
        Accessible.name: text
        color: Style.muted
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }
}
