import QtQuick
import QtQuick.Controls
import Orbrand

// A multi-line text input as every page has it: a visible frame, and Tab and Shift+Tab move the
// focus on as from any other field, so a keyboard user is never held in it; Ctrl+Tab types a tab.
TextArea {
    id: box
    // Off where the input sits in a frame of its own (the composer).
    property bool framed: true
    // What the empty box shows, wrapping as the text does (the style's placeholder keeps to one
    // line and cuts the rest off).
    property string hint
    // A box for one paragraph (a name, a role) wraps like the others but takes no line breaks.
    property bool oneParagraph: false
    // The lines the box shows: its text's, or while it is empty, its hint's.
    readonly property int shownLines: length === 0 ? Math.max(1, hintLabel.lineCount) : lineCount
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
    background: Rectangle {
        visible: box.framed
        radius: 6
        color: Style.surface
        border.width: box.activeFocus ? 2 : 1
        border.color: box.activeFocus ? Style.accent : Style.border
    }
    Label {
        id: hintLabel
        objectName: box.objectName + "-hint"
        x: box.leftPadding
        y: box.topPadding
        width: box.width - box.leftPadding - box.rightPadding
        visible: box.length === 0 && box.preeditText === ""
        text: box.hint
        color: box.placeholderTextColor
        font: box.font
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    Keys.onReturnPressed: (event) => { event.accepted = box.oneParagraph }
    Keys.onEnterPressed: (event) => { event.accepted = box.oneParagraph }
    Keys.onTabPressed: (event) => {
        if (event.modifiers & Qt.ControlModifier) {
            box.insert(box.cursorPosition, "\t")
        } else {
            const next = box.nextItemInFocusChain(true)
            if (next) next.forceActiveFocus(Qt.TabFocusReason)
        }
        event.accepted = true
    }
    Keys.onBacktabPressed: (event) => {
        const previous = box.nextItemInFocusChain(false)
        if (previous) previous.forceActiveFocus(Qt.BacktabFocusReason)
        event.accepted = true
    }
}
