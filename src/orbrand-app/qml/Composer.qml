import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The composer row, left to right: the files to send as chips over the text area (which grows
// from one line to ten), the dictation button when a speech helper is there, and the send button.
// Enter and Ctrl+Enter send, Shift+Enter breaks the line; the paste key hands pictures and files
// to the composer first.
RowLayout {
    id: row
    required property ViewModel view
    readonly property ComposerModel model: composerModel
    objectName: "composer-row"
    spacing: 6

    ComposerModel {
        id: composerModel
        view: row.view
        onTextReplaced: if (area && area.text !== text) area.text = text
        onFocusRequested: area.forceActiveFocus()
    }

    FontMetrics {
        id: metrics
        font: area.font
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignBottom
        spacing: 6

        Flow {
            objectName: "outgoing"
            visible: composerModel.files.length > 0
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: composerModel.files
                delegate: Rectangle {
                    id: chip
                    required property int index
                    required property var modelData
                    objectName: "chip-" + index
                    radius: 6
                    color: Style.active
                    width: chipRow.implicitWidth + 6
                    height: chipRow.implicitHeight + 4
                    RowLayout {
                        id: chipRow
                        x: 4
                        y: 2
                        spacing: 4
                        Image {
                            objectName: "thumbnail-" + chip.index
                            visible: chip.modelData.thumbnail !== ""
                            source: chip.modelData.thumbnail
                            Layout.preferredWidth: 24
                            Layout.preferredHeight: 24
                            sourceSize.width: 48
                            sourceSize.height: 48
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                        Label {
                            objectName: "chip-name-" + chip.index
                            text: chip.modelData.name
                            Layout.maximumWidth: 180
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            wrapMode: Text.NoWrap
                            textFormat: Text.PlainText
                            color: Style.text
                            font.pixelSize: Style.extraSmallSize
                        }
                        IconButton {
                            objectName: "outgoing-" + chip.index
                            flat: true
                            padding: 2
                            icon.source: "qrc:/orbrand/icons/close.svg"
                            icon.color: Style.muted
                            icon.width: 12
                            icon.height: 12
                            // Each file's button says which file it takes away.
                            Accessible.name: Texts.format("app.a11y.acts_on", {"action": ToolTip.text, "target": chip.modelData.name})
                            ToolTip.text: Texts.t("app.composer.file_remove")
                            ToolTip.visible: hovered
                            // The chip goes with its button: the keyboard's focus goes back to the
                            // message first, not to the top of the window.
                            onClicked: {
                                if (activeFocus) area.forceActiveFocus(Qt.TabFocusReason)
                                composerModel.removeFile(chip.index)
                            }
                        }
                    }
                }
            }
        }

        ScrollView {
            id: scroller
            objectName: "composer-scroller"
            Layout.fillWidth: true
            // One line to ten, then it scrolls.
            Layout.preferredHeight: Math.min(area.implicitHeight,
                                             area.topPadding + area.bottomPadding + 10 * metrics.lineSpacing)
            TextBox {
                id: area
                objectName: "composer"
                // The composer's box is its frame.
                framed: false
                hint: row.view.composerPlaceholder
                Accessible.name: hint
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                // Ctrl+Enter here sends instead of showing the folder.
                KeyContext.actions: ["orbrand::OpenFolder"]
                KeyContext.onTriggered: (action) => composerModel.submit()
                // A page made anew shows the text the view kept.
                Component.onCompleted: text = composerModel.text
                onTextChanged: composerModel.setText(text)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        if (event.modifiers & Qt.ShiftModifier)
                            return
                        event.accepted = true
                        composerModel.submit()
                    } else if (event.matches(StandardKey.Paste)) {
                        if (composerModel.paste())
                            event.accepted = true
                    }
                }
            }
        }
    }

    IconButton {
        objectName: "listen"
        visible: composerModel.listenAvailable
        Layout.alignment: Qt.AlignBottom
        highlighted: composerModel.listening
        icon.source: composerModel.listening ? "qrc:/orbrand/icons/circle-stop.svg" : "qrc:/orbrand/icons/mic.svg"
        icon.color: composerModel.listening ? Style.danger : Style.text
        icon.width: 18
        icon.height: 18
        Accessible.name: ToolTip.text
        ToolTip.text: composerModel.listening ? Texts.t("app.composer.listening") : Texts.t("app.composer.listen")
        ToolTip.visible: hovered
        onClicked: composerModel.toggleListen()
    }

    IconButton {
        objectName: "send"
        Layout.alignment: Qt.AlignBottom
        icon.source: "qrc:/orbrand/icons/arrow-up.svg"
        icon.color: Style.accent
        icon.width: 18
        icon.height: 18
        Accessible.name: Texts.t("app.a11y.send")
        onClicked: composerModel.submit()
    }
}
