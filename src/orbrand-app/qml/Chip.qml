import QtQuick
import QtQuick.Controls
import Orbrand

// A rounded pill to pick one choice; a selected chip has the highlight fill. With `family` set,
// its text is drawn in that family. A button to the keyboard and to assistive tools: it takes the
// focus, acts on Space, Enter and Press as on a click, says whether it is the one selected, and
// Left and Right move to the chips beside it. `name` replaces a label that says nothing alone
// ("‹", "On"); `target` says what a chip acts on where several alike stand on one page.
AbstractButton {
    id: chip
    property string family: ""
    property bool selected: false
    property string name: ""
    property string target: ""
    property string keyGroup: "chip"
    // The fill: the highlight while selected; a page may give another (a danger chip).
    property color color: selected ? Style.accent : Style.raised

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: hovered ? 0.9 : 1
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: {
        const said = name !== "" ? name : text
        return target === "" ? said : Texts.format("app.a11y.acts_on", {"action": said, "target": target})
    }
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: if (enabled && visible) chip.clicked()
    Keys.onReturnPressed: Keyboard.activate(chip)
    Keys.onEnterPressed: Keyboard.activate(chip)
    Keys.onLeftPressed: (event) => { event.accepted = Keyboard.step(chip, false) }
    Keys.onRightPressed: (event) => { event.accepted = Keyboard.step(chip, true) }
    onActiveFocusChanged: if (activeFocus) Keyboard.reveal(chip)

    background: Rectangle {
        radius: 7
        color: chip.color
    }
    contentItem: Label {
        text: chip.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: chip.selected ? Style.onAccent : Style.text
        font.family: chip.family !== "" ? chip.family : Style.fontFamily
        font.pixelSize: Style.smallSize
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { control: chip; corner: 7 }
}
