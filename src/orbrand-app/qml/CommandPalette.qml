import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The command palette over the window: a box 90 px below the top on a dimmed backdrop, with the
// query field and the catalogue's groups filtered as the user types. Up and Down move, Enter
// carries the item out, Escape or a click outside the box closes it.
Item {
    id: palette
    required property ViewModel view
    visible: view.paletteOpen
    // Escape closes it from its rows too, where Tab has taken the keyboard from the field.
    Keys.onEscapePressed: items.dismiss()

    // The control the keyboard was on when the palette opened: it has the focus again when the
    // palette closes without its item having moved the focus elsewhere. Qt would leave it on the
    // hidden query field, where typing goes on unseen.
    property Item returnTo: null

    onVisibleChanged: {
        if (visible) {
            returnTo = Window.activeFocusItem
            input.text = ""
            input.forceActiveFocus()
            return
        }
        const now = Window.activeFocusItem
        let inside = false
        for (let p = now; p; p = p.parent)
            if (p === palette) inside = true
        if (!inside) return
        if (returnTo !== null && Keyboard.shown(returnTo, Window.window))
            returnTo.forceActiveFocus(Qt.OtherFocusReason)
        else
            now.focus = false
        returnTo = null
    }

    PaletteModel {
        id: items
        view: palette.view
        window: palette.Window.window
        query: input.text
    }

    Rectangle {
        objectName: "palette-backdrop"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: items.dismiss()
        }
    }

    // The two-layer shadow under the box: offset 0, 10 px with a 15 px spread taken in by 3 px,
    // and offset 0, 4 px with 6 px taken in by 4 px, both black at 10%, softened by a few steps.
    Repeater {
        model: [{dy: 10, blur: 15, spread: -3}, {dy: 4, blur: 6, spread: -4}]
        delegate: Item {
            id: shade
            required property var modelData
            objectName: "palette-shadow"
            x: box.x
            y: box.y + modelData.dy
            width: box.width
            height: box.height
            Repeater {
                model: 3
                delegate: Rectangle {
                    required property int index
                    readonly property real grow: shade.modelData.spread + shade.modelData.blur * (index + 1) / 6
                    x: -grow
                    y: -grow
                    width: shade.width + 2 * grow
                    height: shade.height + 2 * grow
                    radius: box.radius + grow
                    color: Qt.rgba(0, 0, 0, 0.10 / 3)
                }
            }
        }
    }

    Rectangle {
        id: box
        objectName: "palette"
        width: 580
        height: column.implicitHeight
        anchors.horizontalCenter: parent.horizontalCenter
        y: 90
        radius: 12
        color: Style.background
        border.width: 1
        border.color: Style.border
        clip: true
        MouseArea { anchors.fill: parent }  // a click inside goes no further

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0

            LineField {
                id: input
                objectName: "palette-input"
                Layout.fillWidth: true
                Layout.margins: 8
                placeholderText: Texts.t("app.palette.placeholder")
                Accessible.name: placeholderText
                Keys.onUpPressed: items.move(-1)
                Keys.onDownPressed: items.move(1)
                Keys.onReturnPressed: items.confirm()
                Keys.onEnterPressed: items.confirm()
                Keys.onEscapePressed: items.dismiss()
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: Style.border
            }

            Label {
                objectName: "palette-nothing"
                visible: items.nothing
                Layout.fillWidth: true
                padding: 16
                text: Texts.t("app.palette.nothing")
                color: Style.muted
                font.pixelSize: Style.smallSize
            }

            ListView {
                id: list
                objectName: "palette-list"
                visible: !items.nothing
                Layout.fillWidth: true
                Layout.preferredHeight: 440
                clip: true
                model: items
                // The selection is the model's; the list only keeps it in view, with its group's
                // header when it is the first item.
                Connections {
                    target: items
                    function onCurrentChanged() {
                        if (items.current <= 1) list.positionViewAtBeginning()
                        else list.positionViewAtIndex(items.current, ListView.Contain)
                    }
                }
                delegate: RowButton {
                    id: row
                    required property int index
                    required property string kind
                    required property string label
                    required property string iconName
                    required property string shortcut
                    required property bool selected
                    required property string spoken
                    objectName: kind === "group" ? "palette-group-" + index : "palette-item-" + index
                    width: ListView.view.width
                    enabled: kind === "item"
                    padding: kind === "group" ? 6 : 8
                    leftPadding: 12
                    rightPadding: 12
                    Accessible.name: kind === "group" ? label : spoken
                    // A group's header is no row to press: assistive tools read its text alone.
                    Accessible.ignored: kind === "group"
                    background: Rectangle {
                        radius: 6
                        anchors.fill: parent
                        anchors.leftMargin: 4
                        anchors.rightMargin: 4
                        color: row.selected ? Style.active : (row.hovered && row.kind === "item" ? Style.raised : "transparent")
                    }
                    contentItem: RowLayout {
                        spacing: 10
                        AppIcon {
                            visible: row.kind === "item"
                            name: row.kind === "item" ? row.iconName : ""
                            size: 16
                            color: Style.muted
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.label
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: row.kind === "group" ? Style.muted : Style.text
                            font.pixelSize: row.kind === "group" ? Style.extraSmallSize : Style.baseSize
                            font.weight: row.kind === "group" ? 600 : 400
                        }
                        Label {
                            visible: row.shortcut !== ""
                            text: row.shortcut
                            color: Style.muted
                            font.pixelSize: Style.extraSmallSize
                        }
                    }
                    onClicked: items.confirmRow(index)
                }
            }
        }
    }
}
