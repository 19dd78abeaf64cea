import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The Industry packs pane: one card per installed pack, in the daemon's order, with where it
// comes from, its bots and files, a waiting update and removal with a second, confirming press.
ColumnLayout {
    id: pane
    required property PacksSettings packs
    objectName: "packs-pane"
    spacing: 10

    component Line: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Style.text
        font.family: Style.fontFamily
        font.pixelSize: Style.smallSize
        Accessible.name: text
    }

    SettingsHeader {
        title: Texts.t("app.settings_window.packs_title")
        blurb: Texts.t("app.settings_window.packs_blurb")
    }
    Line {
        objectName: "packs-loading"
        visible: !pane.packs.loaded
        text: Texts.t("app.settings_window.packs_loading")
        color: Style.muted
    }
    Line {
        objectName: "packs-empty"
        visible: pane.packs.loaded && pane.packs.packs.length === 0
        text: Texts.t("app.settings_window.packs_empty")
        color: Style.muted
    }
    Repeater {
        model: pane.packs.packs
        Rectangle {
            id: card
            required property var modelData
            readonly property bool marked: pane.packs.packToRemove === modelData.id
            objectName: "pack-" + modelData.id
            Layout.fillWidth: true
            implicitHeight: cardBody.implicitHeight + 20
            radius: 8
            color: "transparent"
            border.color: Style.border
            border.width: 1

            ColumnLayout {
                id: cardBody
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 10
                spacing: 4

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "pack-title-" + card.modelData.id
                        Layout.fillWidth: true
                        text: card.modelData.title
                        color: Style.text
                        font.family: Style.fontFamily
                        font.pixelSize: Style.baseSize
                        font.weight: 600
                        Accessible.name: text
                    }
                    Chip {
                        objectName: "pack-remove-" + card.modelData.id
                        text: card.marked ? card.modelData.removeConfirm : Texts.t("app.settings_window.packs_remove")
                        color: card.marked ? Style.danger : Style.raised
                        property bool danger: card.marked
                        onClicked: pane.packs.removePack(card.modelData.id)
                    }
                }
                Line {
                    objectName: "pack-publisher-" + card.modelData.id
                    text: card.modelData.publisher
                    color: card.modelData.verified ? Style.muted : Theme.colors["warning.foreground"]
                }
                Line {
                    objectName: "pack-bots-" + card.modelData.id
                    text: card.modelData.bots
                }
                Line {
                    objectName: "pack-files-" + card.modelData.id
                    text: card.modelData.files
                    color: Style.muted
                    font.pixelSize: Style.extraSmallSize
                }
                Line {
                    objectName: "pack-remove-note-" + card.modelData.id
                    visible: card.marked
                    text: Texts.t("app.settings_window.packs_remove_note")
                    color: Style.danger
                    font.pixelSize: Style.extraSmallSize
                }
                Rectangle {
                    id: updateBlock
                    readonly property var update: card.modelData.update
                    objectName: "pack-update-block-" + card.modelData.id
                    visible: update !== null && update !== undefined
                    Layout.fillWidth: true
                    implicitHeight: visible ? updateBody.implicitHeight + 16 : 0
                    radius: 6
                    color: Style.raised

                    ColumnLayout {
                        id: updateBody
                        visible: updateBlock.visible
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 8
                        spacing: 3
                        RowLayout {
                            Layout.fillWidth: true
                            Line {
                                objectName: "pack-update-title-" + card.modelData.id
                                text: updateBlock.update ? updateBlock.update.title : ""
                                font.weight: 500
                            }
                            Chip {
                                objectName: "pack-update-" + card.modelData.id
                                enabled: !pane.packs.busy
                                opacity: enabled ? 1 : 0.5
                                text: updateBlock.update ? updateBlock.update.install : ""
                                onClicked: pane.packs.updatePack(card.modelData.id)
                            }
                        }
                        Repeater {
                            model: updateBlock.update ? updateBlock.update.notes : []
                            Line {
                                required property var modelData
                                required property int index
                                objectName: "pack-update-note-" + card.modelData.id + "-" + index
                                text: modelData
                            }
                        }
                        Repeater {
                            model: updateBlock.update ? updateBlock.update.changed : []
                            ColumnLayout {
                                id: change
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                spacing: 1
                                Line {
                                    objectName: "pack-change-" + card.modelData.id + "-" + change.index
                                    text: change.modelData.path
                                    color: Style.muted
                                    font.pixelSize: Style.extraSmallSize
                                }
                                Repeater {
                                    model: change.modelData.lines
                                    Line {
                                        required property var modelData
                                        required property int index
                                        objectName: "pack-change-" + card.modelData.id + "-" + change.index + "-" + index
                                        text: modelData.text
                                        color: modelData.added ? Theme.colors["success.foreground"] : Style.danger
                                        font.family: Style.monoFamily
                                        font.pixelSize: Style.extraSmallSize
                                        wrapMode: Text.WrapAnywhere
                                    }
                                }
                            }
                        }
                        Line {
                            objectName: "pack-update-added-" + card.modelData.id
                            visible: text !== ""
                            text: updateBlock.update ? updateBlock.update.added : ""
                        }
                        Line {
                            objectName: "pack-update-removed-" + card.modelData.id
                            visible: text !== ""
                            text: updateBlock.update ? updateBlock.update.removed : ""
                        }
                        Line {
                            objectName: "pack-update-bots-" + card.modelData.id
                            visible: text !== ""
                            text: updateBlock.update ? updateBlock.update.newBots : ""
                        }
                        Line {
                            text: Texts.t("app.settings_window.packs_update_note")
                            color: Style.muted
                            font.pixelSize: Style.extraSmallSize
                        }
                    }
                }
            }
        }
    }
    Line {
        objectName: "packs-notice"
        visible: pane.packs.notice !== ""
        text: pane.packs.notice
        color: Style.danger
    }
    Chip {
        objectName: "packs-check"
        visible: pane.packs.loaded && pane.packs.packs.length > 0
        enabled: !pane.packs.busy
        opacity: enabled ? 1 : 0.5
        text: Texts.t("app.settings_window.packs_check")
        onClicked: pane.packs.checkPacks()
    }
    Line {
        text: Texts.t("app.settings_window.packs_note")
        color: Style.muted
    }
}
