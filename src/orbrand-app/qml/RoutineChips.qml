import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The bot's routines as chips under its conversation's header, wrapping onto more lines as the
// width asks: a click pauses or resumes one. The label changes when the daemon's changed routine
// comes back, not at the click.
Flow {
    id: chips
    required property ViewModel view
    property string bot
    readonly property int count: chipRepeater.count
    spacing: 6

    BotSections {
        id: adapter
        view: chips.view
        bot: chips.bot
    }

    Repeater {
        id: chipRepeater
        model: adapter.chips
        delegate: PushButton {
            id: chip
            required property var modelData
            objectName: modelData.id
            text: modelData.text
            // As wide as its text, up to the whole line; a longer text wraps inside the chip.
            width: Math.min(implicitWidth, chips.width)
            padding: 4
            leftPadding: 8
            rightPadding: 8
            Accessible.name: text
            contentItem: Row {
                spacing: 4
                Image {
                    source: "qrc:/orbrand/icons/clock.svg"
                    sourceSize.width: 12
                    sourceSize.height: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    objectName: chip.modelData.id + "-text"
                    text: chip.text
                    color: chip.modelData.paused ? Style.muted : Style.text
                    font.pixelSize: Style.smallSize
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, chips.width - 16 - 16)
                }
            }
            background: Rectangle {
                radius: height / 2
                color: chip.hovered ? Style.active : "transparent"
                border.color: Style.border
            }
            onClicked: adapter.toggleRoutine(modelData.routine)
        }
    }
}
