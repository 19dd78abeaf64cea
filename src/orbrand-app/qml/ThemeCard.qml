import QtQuick
import QtQuick.Controls
import Orbrand

// One theme choice: a miniature window in the theme's colours, its name ("in use" when it is
// the one stored), six swatches and a blurb. The automatic card adds a night strip. A button to
// the keyboard and to assistive tools, as a chip is: Left and Right move between the cards.
AbstractButton {
    id: card
    required property SettingsView view
    required property string value   // what `theme` stores
    required property string title
    required property string blurb
    required property string row     // the theme table row that paints the card
    property bool automatic: false
    readonly property bool selected: view.theme === value

    function slot(name) { return view.paletteColor(row, name) }

    property string keyGroup: "card"

    objectName: "theme-" + value
    width: 214
    implicitWidth: 214
    implicitHeight: column.implicitHeight + 20
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: blurb
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: if (enabled && visible) card.clicked()
    Keys.onReturnPressed: Keyboard.activate(card)
    Keys.onEnterPressed: Keyboard.activate(card)
    Keys.onLeftPressed: (event) => { event.accepted = Keyboard.step(card, false) }
    Keys.onRightPressed: (event) => { event.accepted = Keyboard.step(card, true) }
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(card)
    onClicked: view.chooseTheme(value)

    background: Rectangle {
        radius: 10
        border.width: 2
        border.color: card.selected ? Style.accent : Style.border
        color: Style.background
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { control: card; corner: 10 }

    Column {
        id: column
        x: 10
        y: 10
        width: parent.width - 20
        spacing: 8

        Rectangle {
            objectName: card.objectName + "-mini"
            width: parent.width
            height: 74
            color: card.slot("background")
            clip: true

            Rectangle {
                objectName: card.objectName + "-sidebar"
                width: 54
                height: parent.height
                color: card.slot("surface")
                Rectangle { x: 8; y: 10; width: 30; height: 6; radius: 3; color: card.slot("accent") }
                Rectangle { x: 8; y: 24; width: 24; height: 5; radius: 3; color: card.slot("muted") }
                Rectangle { x: 8; y: 34; width: 28; height: 5; radius: 3; color: card.slot("muted") }
            }
            Item {
                x: 54
                width: parent.width - 54 - (card.automatic ? 60 : 0)
                height: parent.height
                clip: true
                Rectangle { x: 10; y: 10; width: 96; height: 14; radius: 7; color: card.slot("raised") }
                Rectangle { x: 10; y: 34; width: 110; height: 5; radius: 3; color: card.slot("text") }
                Rectangle { x: 10; y: 46; width: 76; height: 5; radius: 3; color: card.slot("muted") }
            }
            Rectangle {
                objectName: card.objectName + "-night"
                visible: card.automatic
                anchors.right: parent.right
                width: 60
                height: parent.height
                color: card.view.hexColor("#1a1b26")
                Rectangle { x: 8; y: 10; width: 40; height: 14; radius: 7; color: card.view.hexColor("#24283b") }
                Rectangle { x: 8; y: 34; width: 36; height: 5; radius: 3; color: card.view.hexColor("#c0caf5") }
                Rectangle { x: 8; y: 46; width: 26; height: 5; radius: 3; color: card.view.hexColor("#7aa2f7") }
            }
        }
        Row {
            spacing: 6
            Label {
                id: nameLabel
                text: card.title
                color: Style.text
                font.family: Style.fontFamily
                font.pixelSize: Style.baseSize
                font.weight: 600
            }
            Label {
                objectName: card.objectName + "-in-use"
                visible: card.selected
                anchors.baseline: nameLabel.baseline
                text: Texts.t("app.settings_window.in_use")
                color: Style.accent
                font.family: Style.fontFamily
                font.pixelSize: Style.smallSize
            }
        }
        Row {
            spacing: 4
            Repeater {
                model: ["accent", "blue", "green", "yellow", "red", "magenta"]
                Rectangle {
                    required property string modelData
                    width: 12
                    height: 12
                    radius: 3
                    color: card.slot(modelData)
                }
            }
        }
        Label {
            width: parent.width
            text: card.blurb
            color: Style.muted
            font.family: Style.fontFamily
            font.pixelSize: Style.smallSize
            wrapMode: Text.Wrap
        }
    }
}
