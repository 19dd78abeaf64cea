import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The command palette over the window; its catalogue comes with the palette itself.
Item {
    id: palette
    required property ViewModel view
    visible: view.paletteOpen

    onVisibleChanged: if (visible) input.forceActiveFocus()

    Rectangle {
        objectName: "palette-backdrop"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: palette.view.togglePalette()
        }
    }

    Rectangle {
        objectName: "palette"
        width: 580
        height: 320
        anchors.horizontalCenter: parent.horizontalCenter
        y: 90
        radius: 12
        color: Style.background
        border.color: Style.border
        clip: true
        MouseArea { anchors.fill: parent }  // a click inside goes no further

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 8
            TextField {
                id: input
                objectName: "palette-input"
                Layout.fillWidth: true
                placeholderText: Texts.t("app.palette.placeholder")
                Accessible.name: placeholderText
            }
            Item { Layout.fillHeight: true }
        }
    }
}
