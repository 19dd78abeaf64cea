import QtQuick
import QtQuick.Controls
import Orbrand

// While a connection attempt is under way.
Item {
    objectName: "connecting"
    Label {
        anchors.centerIn: parent
        text: Texts.t("app.connection.connecting")
        Accessible.name: text
        color: Style.muted
    }
}
