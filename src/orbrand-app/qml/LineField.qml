import QtQuick
import QtQuick.Controls
import Orbrand

// A one-line text input whose grey text wraps onto more lines where the field is too narrow for
// it, the field growing to show it while it is empty (the style's placeholder keeps to one line
// and cuts the rest off).
TextField {
    id: field
    // The style's own placeholder item, found once the style has made it.
    property Item hintItem: null
    readonly property real hintHeight: hintItem !== null && hintItem.visible ? hintItem.contentHeight : 0

    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding,
                             hintHeight + topPadding + bottomPadding)

    Component.onCompleted: {
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (String(child).startsWith("QQuickPlaceholderText")) {
                child.elide = Text.ElideNone
                child.wrapMode = Text.Wrap
                hintItem = child
                break
            }
        }
    }
}
