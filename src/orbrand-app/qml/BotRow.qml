import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// One bot in the sidebar: its avatar with the running dot, its name, the time of its last
// activity, its waiting proposals and a second line telling what it does.
RowButton {
    id: row
    property string label
    property string letter
    property color tint
    property bool running: false
    property bool failed: false
    property string when
    property int pending: 0
    property string secondLine
    property bool active: false

    implicitHeight: 56
    padding: 8
    Accessible.name: pending > 0 ? Texts.format("app.a11y.waiting", {"label": label, "count": pending}) : label
    // What the dot and the colours show, in words: working or failed, and the second line; and
    // whether this is the bot whose thread is open.
    Accessible.description: {
        const state = running ? Texts.t("app.status.running") : failed ? Texts.t("app.thread.failed") : ""
        return [state, secondLine].filter(part => part !== "").join(" ")
    }
    Accessible.selectable: true
    Accessible.selected: active
    highlighted: active
    background: Rectangle {
        radius: 8
        color: row.hovered ? Style.border : (row.active ? Style.active : "transparent")
    }
    contentItem: RowLayout {
        spacing: 12
        Item {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Avatar {
                size: 40
                letter: row.letter
                tint: row.tint
            }
            Rectangle {
                objectName: "running-dot"
                visible: row.running
                width: 16
                height: 16
                radius: 8
                x: 40 - 12
                y: 40 - 12
                color: Style.surface
                Rectangle {
                    anchors.centerIn: parent
                    width: 12
                    height: 12
                    radius: 6
                    color: Style.accent
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    objectName: "bot-name"
                    Layout.fillWidth: true
                    text: row.label
                    color: Style.text
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "bot-when"
                    text: row.when
                    color: Style.muted
                    font.pixelSize: Style.extraSmallSize
                }
                CountBadge {
                    objectName: "bot-pending"
                    visible: row.pending > 0
                    count: row.pending
                }
            }
            Label {
                objectName: "bot-line"
                Layout.fillWidth: true
                text: row.secondLine
                color: row.failed ? Style.danger : Style.muted
                font.pixelSize: Style.smallSize
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                textFormat: Text.PlainText
            }
        }
    }
}
