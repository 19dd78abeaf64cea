import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The content of one row of the conversation, by the row's kind: the user's message with its
// files (right), the bot's Markdown answer (left), a tool-call line with its mark, a saved file,
// a turn summary, a notice, a learned rule to keep or decline, the places of the proposal cards,
// and at the end the answer being streamed and the activity box of the running bot.
Item {
    id: content
    required property ViewModel view
    required property var row   // the model data of the row
    required property int index

    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        width: content.width
        height: item ? item.implicitHeight : 0
        sourceComponent: {
            if (content.row.last) return finalRow
            switch (content.row.rowKind) {
            case "user": return userRow
            case "assistant": return answerRow
            case "tool": return toolRow
            case "saved": return savedRow
            case "summary": return summaryRow
            case "notice": return noticeRow
            case "rule": return ruleRow
            case "approval": return approvalRow
            case "confirmation": return confirmationRow
            case "login": return loginRow
            default: return null
            }
        }
    }

    // A Markdown text: Qt's rich text from the model's HTML, which names no picture; a link acts
    // only on click, through the checked opener.
    component MarkdownText: Label {
        property bool rich: true
        textFormat: rich ? Text.RichText : Text.PlainText
        wrapMode: Text.Wrap
        color: Style.text
        Accessible.name: text
        onLinkActivated: link => content.view.threadRows.openLink(link)
        HoverHandler {
            cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }

    Component {
        id: userRow
        ColumnLayout {
            spacing: 4
            ColumnLayout {
                Layout.alignment: Qt.AlignRight
                Layout.maximumWidth: content.width * 0.75
                spacing: 8
                Flow {
                    objectName: "sent-files-" + content.row.itemId
                    // The tiles side by side: a short row takes only their width.
                    readonly property real natural: {
                        let sum = 0
                        for (let i = 0; i < tiles.count; ++i) {
                            const tile = tiles.itemAt(i)
                            if (tile) sum += tile.implicitWidth + (i > 0 ? spacing : 0)
                        }
                        return sum
                    }
                    visible: content.row.files.length > 0
                    Layout.alignment: Qt.AlignRight
                    Layout.preferredWidth: Math.min(natural, content.width * 0.75)
                    Layout.maximumWidth: content.width * 0.75
                    // Right-aligned on every line: the first file sits rightmost.
                    layoutDirection: Qt.RightToLeft
                    spacing: 8
                    Repeater {
                        id: tiles
                        model: content.row.files
                        delegate: SentFile {}
                    }
                }
                Rectangle {
                    visible: content.row.text !== ""
                    Layout.alignment: Qt.AlignRight
                    implicitWidth: message.implicitWidth + 32
                    implicitHeight: message.implicitHeight + 16
                    Layout.maximumWidth: content.width * 0.75
                    Layout.preferredWidth: implicitWidth
                    radius: 16
                    color: Style.text
                    // The message's widest line, measured apart: a wrapping label's own implicit
                    // width moves with its width, and a bubble bound to it fought itself.
                    Text {
                        id: unwrapped
                        visible: false
                        text: message.text
                        font: message.font
                        textFormat: Text.PlainText
                    }
                    Label {
                        id: message
                        objectName: "user-" + content.row.itemId
                        x: 16
                        y: 8
                        width: Math.min(Math.ceil(unwrapped.implicitWidth) + 1, content.width * 0.75 - 32)
                        text: content.row.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Style.background
                        Accessible.name: text
                    }
                }
            }
            Label {
                objectName: "queued-" + content.row.itemId
                visible: content.row.queued === true
                Layout.alignment: Qt.AlignRight
                Layout.maximumWidth: content.width * 0.75
                horizontalAlignment: Text.AlignRight
                text: Texts.t("app.activity.queued")
                color: Style.muted
                font.pixelSize: Style.extraSmallSize
                wrapMode: Text.Wrap
            }
        }
    }

    // One file the user sent: a picture as a thumbnail, any other file as a chip with its size.
    component SentFile: Item {
        id: tile
        required property var modelData
        required property int index
        objectName: "sent-" + content.row.itemId + "-" + index
        implicitWidth: modelData.picture && picture.status === Image.Ready ? picture.width : chip.implicitWidth
        implicitHeight: modelData.picture && picture.status === Image.Ready ? picture.height : chip.implicitHeight
        Accessible.name: modelData.name
        Accessible.role: Accessible.Button
        Accessible.onPressAction: if (visible) content.view.threadRows.openFile(modelData.path)
        activeFocusOnTab: true
        Keys.onPressed: (event) => Keyboard.press(event, () => content.view.threadRows.openFile(tile.modelData.path))
        FocusRing { control: tile; corner: 8 }
        Image {
            id: picture
            visible: tile.modelData.picture && status === Image.Ready
            source: tile.modelData.picture ? tile.modelData.url : ""
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            sourceSize.width: 260
            sourceSize.height: 200
            width: Math.min(implicitWidth, 260)
            height: Math.min(implicitHeight, 200)
        }
        Rectangle {
            id: chip
            visible: !picture.visible
            implicitWidth: chipText.implicitWidth + 24
            implicitHeight: chipText.implicitHeight + 16
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Style.border
            Label {
                id: chipText
                objectName: tile.objectName + "-text"
                anchors.centerIn: parent
                text: tile.modelData.name + " · " + tile.modelData.size
                font.pixelSize: Style.smallSize
                color: Style.text
                textFormat: Text.PlainText
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: content.view.threadRows.openFile(tile.modelData.path)
        }
    }

    Component {
        id: answerRow
        Item {
            implicitHeight: bubble.implicitHeight
            Rectangle {
                id: bubble
                implicitWidth: answer.width + 32
                implicitHeight: answer.implicitHeight + 16
                width: implicitWidth
                radius: 16
                color: Style.raised
                MarkdownText {
                    id: answer
                    objectName: "md-" + content.row.itemId
                    x: 16
                    y: 8
                    width: Math.min(implicitWidth, content.width * 0.9 - 32)
                    rich: content.row.rich !== false
                    text: content.row.html || ""
                }
            }
        }
    }

    Component {
        id: toolRow
        RowLayout {
            id: line
            objectName: "tool-" + content.index
            readonly property color tint: content.row.toolRunning ? Style.text : Style.muted
            spacing: 8
            AppIcon {
                objectName: "tool-icon-" + content.index
                name: content.row.toolIcon || "wrench"
                size: 14
                color: line.tint
            }
            Label {
                objectName: "tool-label-" + content.index
                text: content.row.toolLabel || ""
                color: line.tint
                font.pixelSize: Style.smallSize
                textFormat: Text.PlainText
            }
            Label {
                objectName: "tool-argument-" + content.index
                visible: (content.row.toolArgument || "") !== ""
                Layout.maximumWidth: content.width / 2
                text: "«" + (content.row.toolArgument || "") + "»"
                color: Style.muted
                font.pixelSize: Style.smallSize
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                textFormat: Text.PlainText
            }
            Label {
                objectName: "tool-mark-" + content.index
                readonly property string mark: content.row.toolMark || ""
                visible: mark !== ""
                text: mark === "failed" ? "✗" : mark === "done" ? "✓" : mark === "running" ? "…" : ""
                // The mark in words for those who hear the row, not the name of its sign.
                Accessible.name: mark === "failed" ? Texts.t("app.cases.status.failed")
                               : mark === "done" ? Texts.t("app.cases.status.done")
                               : mark === "running" ? Texts.t("app.status.running") : ""
                color: mark === "failed" ? Style.danger : mark === "running" ? Style.accent : line.tint
                font.pixelSize: Style.smallSize
            }
            Item { Layout.fillWidth: true }
        }
    }

    Component {
        id: savedRow
        RowLayout {
            id: saved
            objectName: "saved-" + content.index
            spacing: 8
            Label {
                objectName: "saved-text-" + content.index
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: content.row.text
                color: pointer.hovered ? Style.text : Style.muted
                font.pixelSize: Style.smallSize
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
                Accessible.name: text
                Accessible.role: Accessible.Button
                Accessible.onPressAction: if (visible) content.view.threadRows.reveal(content.row.savedPath)
                activeFocusOnTab: true
                Keys.onPressed: (event) => Keyboard.press(event, () => content.view.threadRows.reveal(content.row.savedPath))
                FocusRing { control: parent; corner: 4 }
            }
            Rectangle {
                objectName: "saved-badge-" + content.index
                visible: content.row.savedLast === true
                implicitWidth: badge.implicitWidth + 8
                implicitHeight: badge.implicitHeight + 2
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: Style.border
                Label {
                    id: badge
                    anchors.centerIn: parent
                    text: Texts.t("app.thread.open_folder")
                    color: Style.muted
                    font.pixelSize: Style.extraSmallSize
                }
            }
            Item { Layout.fillWidth: true }
            HoverHandler {
                id: pointer
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: content.view.threadRows.reveal(content.row.savedPath)
            }
        }
    }

    Component {
        id: summaryRow
        Row {
            objectName: "summary-" + content.index
            spacing: 4
            Label {
                objectName: "summary-mark-" + content.index
                text: content.row.summaryMark || ""
                color: Style.muted
                font.pixelSize: Style.extraSmallSize
            }
            Label {
                objectName: "summary-text-" + content.index
                text: content.row.summaryText || ""
                color: Style.muted
                font.pixelSize: Style.extraSmallSize
                textFormat: Text.PlainText
            }
        }
    }

    Component {
        id: noticeRow
        Label {
            objectName: "notice-" + content.index
            text: content.row.text
            color: content.row.isError ? Style.danger : Style.muted
            font.pixelSize: Style.smallSize
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            Accessible.name: text
        }
    }

    Component {
        id: ruleRow
        Rectangle {
            objectName: "rule-" + content.row.seq
            implicitHeight: card.implicitHeight + 24
            radius: 12
            color: Style.raised
            border.width: 1
            border.color: Style.border
            ColumnLayout {
                id: card
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                RowLayout {
                    spacing: 8
                    AppIcon { name: "brain"; size: 16 }
                    Label {
                        text: Texts.t("app.learn.title")
                        font.weight: 600
                        color: Style.text
                    }
                    Label {
                        objectName: "rule-state-" + content.row.seq
                        visible: content.row.outcome !== ""
                        text: content.row.outcome === "dismissed" ? Texts.t("app.learn.dismissed")
                                                                  : Texts.t("app.learn.kept")
                        color: Style.muted
                        font.pixelSize: Style.extraSmallSize
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: content.row.ruleReason || ""
                    color: Style.text
                    font.pixelSize: Style.smallSize
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: ruleText.implicitHeight + 16
                    radius: 6
                    color: Style.background
                    Label {
                        id: ruleText
                        x: 8
                        y: 8
                        width: parent.width - 16
                        text: content.row.ruleText || ""
                        color: Style.text
                        font.pixelSize: Style.smallSize
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
                RowLayout {
                    visible: content.row.outcome === ""
                    Layout.alignment: Qt.AlignRight
                    spacing: 8
                    PushButton {
                        objectName: "learn-no-" + content.row.seq
                        text: Texts.t("app.learn.no")
                        Accessible.name: text
                        flat: true
                        font.pixelSize: Style.smallSize
                        onClicked: content.view.decideLearned(content.row.seq, false)
                    }
                    PushButton {
                        objectName: "learn-keep-" + content.row.seq
                        text: Texts.t("app.learn.keep")
                        Accessible.name: text
                        highlighted: true
                        font.pixelSize: Style.smallSize
                        onClicked: content.view.decideLearned(content.row.seq, true)
                    }
                }
            }
        }
    }

    // The proposal cards take these places when they come.
    Component {
        id: approvalRow
        ApprovalCard {
            objectName: "approval-" + content.row.requestId
            view: content.view
            proposalId: content.row.requestId
            bot: content.view.selected
        }
    }

    Component {
        id: confirmationRow
        Item {
            objectName: "confirmation-" + content.row.requestId
            implicitHeight: confirmation.implicitHeight
            ConfirmationCard {
                id: confirmation
                width: Math.min(parent.width, 640)
                view: content.view
                row: content.index
            }
        }
    }

    Component {
        id: loginRow
        Item {
            objectName: "login-" + content.row.requestId
            implicitHeight: login.implicitHeight
            LoginCard {
                id: login
                width: Math.min(parent.width, 640)
                view: content.view
                row: content.index
            }
        }
    }

    Component {
        id: finalRow
        ColumnLayout {
            spacing: 8
            Rectangle {
                visible: content.row.streamed !== ""
                implicitWidth: streaming.width + 32
                implicitHeight: streaming.implicitHeight + 16
                Layout.preferredWidth: implicitWidth
                radius: 16
                color: Style.raised
                MarkdownText {
                    id: streaming
                    objectName: "streaming"
                    x: 16
                    y: 8
                    width: Math.min(implicitWidth, content.width * 0.9 - 32)
                    rich: content.row.streamedRich !== false
                    text: content.row.streamedHtml || ""
                }
            }
            ActivityBox {
                Layout.fillWidth: true
                visible: content.view.activity.text !== undefined
                view: content.view
                bot: content.view.bot.id || ""
                summary: content.view.activity.text || ""
                counts: content.view.activity.counts || ""
                dim: content.view.activity.dim === true
            }
            // The space under the last message.
            Item {
                visible: content.row.streamed === "" && content.view.activity.text === undefined
                Layout.preferredHeight: 16
            }
        }
    }
}
