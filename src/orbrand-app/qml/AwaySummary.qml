import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The away summary over the content area: how long the user was away, a button to the waiting
// proposals, one row per known bot with its state and last line, and what the bots spent. It
// stays until closed, over every page: it keeps to `maxHeight`, and its rows scroll beyond that.
Rectangle {
    id: summary
    required property ViewModel view
    // The most of the content column the card may take.
    property real maxHeight: Number.POSITIVE_INFINITY
    objectName: "away"
    implicitHeight: column.implicitHeight + 2 * column.anchors.margins
    color: Style.surface

    AwayPanel {
        id: panel
        view: summary.view
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Style.border
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        spacing: 4

        // The title with the buttons at its right while they fit beside it whole; when not, the
        // buttons go under it, so the time away is never cut off, and what was spent goes on their
        // line, at the left, so the card stays low.
        Item {
            id: header
            Layout.fillWidth: true
            readonly property real buttonsWidth: (queueButton.visible ? queueButton.implicitWidth + buttons.spacing : 0) +
                                                 closeButton.implicitWidth
            readonly property bool oneLine: width >= Math.ceil(titleMetrics.advanceWidth) + 1 + 8 + buttonsWidth
            implicitHeight: oneLine ? Math.max(title.implicitHeight, buttons.implicitHeight)
                                    : title.implicitHeight + 4 + Math.max(buttons.implicitHeight, spent.implicitHeight)
            TextMetrics {
                id: titleMetrics
                font: title.font
                text: title.text
            }
            Label {
                id: title
                objectName: "away-title"
                width: header.oneLine ? header.width - header.buttonsWidth - 8 : header.width
                y: header.oneLine ? (header.implicitHeight - implicitHeight) / 2 : 0
                text: panel.title
                color: Style.text
                font.weight: 600
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Row {
                id: buttons
                spacing: 8
                anchors.right: parent.right
                y: header.oneLine ? (header.implicitHeight - implicitHeight) / 2 : title.implicitHeight + 4
                PushButton {
                    id: queueButton
                    // Small, and as high as its text rather than the style's taller frame: the
                    // card keeps low, and the title and buttons share one line in a small window.
                    font.pixelSize: Style.smallSize
                    topPadding: 4
                    bottomPadding: 4
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    objectName: "away-queue"
                    visible: panel.queue !== ""
                    text: panel.queue
                    Accessible.name: text
                    onClicked: panel.openQueue()
                }
                PushButton {
                    id: closeButton
                    // Small, and as high as its text rather than the style's taller frame: the
                    // card keeps low, and the title and buttons share one line in a small window.
                    font.pixelSize: Style.smallSize
                    topPadding: 4
                    bottomPadding: 4
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    objectName: "away-close"
                    flat: true
                    text: Texts.t("app.common.close")
                    Accessible.name: text
                    onClicked: panel.close()
                }
            }
        }

        ListView {
            id: rows
            objectName: "away-rows"
            Layout.fillWidth: true
            // One row at least; the rest of what the card may take beyond its title and footer.
            readonly property real room: summary.maxHeight - 2 * column.anchors.margins - header.implicitHeight -
                                         footer.implicitHeight - 2 * column.spacing
            readonly property real oneRow: count > 0 ? contentHeight / count : 0
            Layout.preferredHeight: Math.min(contentHeight, Math.max(oneRow, room))
            visible: count > 0
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: rows.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
            model: panel.rows
            delegate: RowButton {
                id: row
                required property var modelData
                objectName: "away-" + modelData.bot
                width: ListView.view.width
                padding: 4
                // The state beside the name, as the row shows it: the sidebar names the bot too.
                Accessible.name: Texts.format("app.a11y.choice", {"group": modelData.name, "choice": modelData.label})
                background: Rectangle {
                    radius: 8
                    color: row.hovered ? Style.raised : "transparent"
                }
                contentItem: RowLayout {
                    id: rowLine
                    spacing: 8
                    // What the name and the last line share: the row less the avatar and the
                    // state, which always shows whole.
                    readonly property real shared: Math.floor(width - avatar.width - Math.ceil(stateLabel.implicitWidth) -
                                                              3 * spacing)
                    Avatar {
                        id: avatar
                        size: 20
                        letter: row.modelData.letter
                        tint: row.modelData.color
                    }
                    // A long name gives way: it keeps at least half of what is shared, or all the
                    // last line leaves, and is cut with an ellipsis beyond that.
                    Label {
                        objectName: "away-name-" + row.modelData.bot
                        Layout.preferredWidth: Math.min(Math.ceil(implicitWidth),
                                                        Math.max(Math.floor(rowLine.shared / 2),
                                                                 rowLine.shared - Math.ceil(lastLine.implicitWidth)))
                        Layout.minimumWidth: 0
                        text: row.modelData.name
                        color: Style.text
                        font.weight: 500
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                        textFormat: Text.PlainText
                    }
                    Label {
                        id: stateLabel
                        objectName: "away-state-" + row.modelData.bot
                        Layout.minimumWidth: Math.ceil(implicitWidth)
                        text: row.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: Style.smallSize
                        color: {
                            switch (row.modelData.state) {
                            case "needs_you": return Style.warning
                            case "failed": return Style.danger
                            case "finished": return Style.success
                            default: return Style.muted
                            }
                        }
                    }
                    Label {
                        id: lastLine
                        objectName: "away-line-" + row.modelData.bot
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        text: row.modelData.line
                        color: Style.muted
                        font.pixelSize: Style.smallSize
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                        textFormat: Text.PlainText
                    }
                }
                onClicked: panel.openBot(modelData.bot)
            }
        }

        // The place of what was spent under the rows, while the title has the buttons beside it.
        Item {
            id: footer
            Layout.fillWidth: true
            visible: header.oneLine
            implicitHeight: visible ? spent.implicitHeight : 0
        }
        Label {
            id: spent
            objectName: "away-spent"
            parent: header.oneLine ? footer : header
            x: 0
            y: header.oneLine ? 0 : title.implicitHeight + 4 + Math.max(0, (buttons.implicitHeight - implicitHeight) / 2)
            width: header.oneLine ? footer.width : Math.max(0, header.width - buttons.implicitWidth - 8)
            text: panel.spent
            color: Style.muted
            font.pixelSize: Style.smallSize
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
}
