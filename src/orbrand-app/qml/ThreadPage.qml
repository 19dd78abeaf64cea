import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The selected bot's conversation: its header with Stop, the browser and the settings, the
// thread (its items oldest first and, last, the answer being streamed and what the bot does now),
// the failed run's row, the notices and the composer; the live browser view beside it when open.
// The rows follow the view one by one, so the list keeps its place while items come in.
Item {
    id: page
    required property ViewModel view
    objectName: "thread"
    readonly property var bot: view.bot

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The whole column takes files dragged in, and shows the highlight while they are over it.
        DropArea {
            id: dropArea
            objectName: "conversation"
            Layout.fillWidth: true
            Layout.fillHeight: true
            keys: ["text/uri-list"]
            onDropped: (drop) => {
                composerRow.model.dropUriList(drop.getDataAsArrayBuffer("text/uri-list"))
                drop.accept(Qt.CopyAction)
            }

            Rectangle {
                objectName: "drop-highlight"
                anchors.fill: parent
                visible: dropArea.containsDrag
                color: Qt.alpha(Style.accent, 0.12)
            }

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                // The bot's name with its role under it and the buttons beside them; its routine
                // chips on a line of their own, wrapping, so that no chip pushes a button away.
                RowLayout {
                    objectName: "thread-header"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 44
                    Layout.leftMargin: 16
                    Layout.rightMargin: 12
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 8
                    Avatar {
                        objectName: "thread-avatar"
                        size: 22
                        letter: page.bot.letter || ""
                        tint: page.bot.color || "#4FB8A5"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            objectName: "thread-name"
                            Layout.fillWidth: true
                            text: page.bot.name || ""
                            Accessible.name: text
                            Accessible.role: Accessible.Heading
                            color: Style.text
                            font.weight: 500
                            // A name longer than the line is cut rather than pushing the page down.
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                        }
                        Label {
                            objectName: "thread-role"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: page.bot.role || ""
                            color: Style.muted
                            font.pixelSize: Style.smallSize
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                        }
                    }
                    PushButton {
                        objectName: "bot-stop"
                        visible: page.bot.status === "running"
                        text: Texts.t("app.thread.stop")
                        icon.source: "qrc:/orbrand/icons/close.svg"
                        icon.color: Style.text
                        icon.width: 14
                        icon.height: 14
                        flat: true
                        Accessible.name: text
                        ToolTip.text: Texts.t("app.thread.stop_tooltip")
                        ToolTip.visible: hovered
                        onClicked: page.view.interrupt(page.bot.id)
                    }
                    IconButton {
                        objectName: "bot-computer"
                        visible: page.bot.browser === true
                        checkable: false
                        highlighted: page.view.liveOpen
                        icon.source: "qrc:/orbrand/icons/monitor.svg"
                        icon.color: page.view.liveOpen ? Style.accent : Style.text
                        icon.width: 16
                        icon.height: 16
                        Accessible.name: ToolTip.text
                        ToolTip.text: page.view.liveOpen ? Texts.t("app.thread.hide_browser")
                                                         : Texts.t("app.thread.show_browser")
                        ToolTip.visible: hovered
                        onClicked: page.view.liveOpen ? page.view.closeComputer() : page.view.openComputer(page.bot.id)
                    }
                    IconButton {
                        objectName: "bot-settings"
                        icon.source: "qrc:/orbrand/icons/settings.svg"
                        icon.color: Style.text
                        icon.width: 16
                        icon.height: 16
                        Accessible.name: ToolTip.text
                        ToolTip.text: Texts.t("app.thread.settings")
                        ToolTip.visible: hovered
                        onClicked: page.view.openBotSettings()
                    }
                }
                // The bot's routine chips come here.
                RoutineChips {
                    objectName: "routine-chips"
                    view: page.view
                    bot: page.bot.id || ""
                    visible: count > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 12
                    Layout.bottomMargin: 6
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: Style.border
                }
                ListView {
                    id: list
                    objectName: "thread-list"
                    // Rows made so far: the one-second clock changes the last row, never makes it anew.
                    property int delegatesMade: 0

                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    cacheBuffer: 1000
                    model: page.view.threadRows
                    ScrollBar.vertical: ScrollBar {}
                    // Scrolls to a row, as a search jump does.
                    function revealJump(row) { positionViewAtIndex(row, ListView.Center) }
                    Connections {
                        target: page.view
                        function onJumpRequested(row) { list.revealJump(row) }
                    }
                    // Every row is wrapped alike: 24 px on the sides and 4 px above and below, a
                    // centred column at most 1,100 px wide, boxed when a jump highlights its item.
                    delegate: Item {
                        id: row
                        required property int index
                        required property var model
                        objectName: "row-" + index
                        width: ListView.view.width
                        implicitHeight: wrapper.height + 8
                        height: implicitHeight
                        Component.onCompleted: list.delegatesMade += 1
                        Component.onDestruction: page.view.threadRows.forget(index)

                        Rectangle {
                            id: wrapper
                            readonly property bool boxed: row.model.highlighted === true
                            readonly property int inset: boxed ? 4 : 0
                            objectName: boxed ? "highlight-box" : "row-box-" + row.index
                            y: 4
                            width: Math.max(0, Math.min(row.width - 48, 1100))
                            x: (row.width - width) / 2
                            height: body.implicitHeight + 2 * inset
                            radius: boxed ? 12 : 0
                            color: boxed ? Qt.alpha(Style.accent, 0.15) : "transparent"
                            ThreadRow {
                                id: body
                                x: wrapper.inset
                                y: wrapper.inset
                                width: wrapper.width - 2 * wrapper.inset
                                view: page.view
                                row: row.model
                                index: row.index
                            }
                        }
                    }
                    Component.onCompleted: positionViewAtEnd()
                }

                RowLayout {
                    objectName: "failed-run"
                    visible: page.bot.status === "failed"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 1100
                    Layout.topMargin: 6
                    spacing: 12
                    Label {
                        text: Texts.t("app.thread.failed")
                        color: Style.danger
                    }
                    PushButton {
                        objectName: "bot-retry"
                        text: Texts.t("app.thread.retry")
                        Accessible.name: text
                        ToolTip.text: Texts.t("app.thread.retry_tooltip")
                        ToolTip.visible: hovered
                        onClicked: page.view.retry(page.bot.id)
                    }
                }

                Label {
                    objectName: "listen-error"
                    visible: page.view.listenError !== undefined
                    Layout.fillWidth: true
                    Layout.maximumWidth: 1100
                    Layout.alignment: Qt.AlignHCenter
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    text: visible ? page.view.listenError : ""
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "composer-notice"
                    visible: page.view.composerNotice !== undefined
                    Layout.fillWidth: true
                    Layout.maximumWidth: 1100
                    Layout.alignment: Qt.AlignHCenter
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    text: visible ? page.view.composerNotice : ""
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }

                Composer {
                    id: composerRow
                    view: page.view
                    Layout.fillWidth: true
                    Layout.maximumWidth: 1100
                    Layout.alignment: Qt.AlignHCenter
                    Layout.margins: 12
                }
            }
        }

        // The live browser view of this bot, beside the conversation.
        Loader {
            objectName: "live-view"
            visible: page.view.liveOpen
            active: visible
            Layout.preferredWidth: visible ? Math.min(640, page.width / 2) : 0
            Layout.fillHeight: true
            sourceComponent: LivePane { view: page.view }
        }
    }
}
