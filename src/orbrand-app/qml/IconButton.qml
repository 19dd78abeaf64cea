import QtQuick
import QtQuick.Controls

// A small flat button, mostly an icon, as the composer and the live view have them. Press on the
// accessibility bus clicks it, as on PushButton.
ToolButton {
    Accessible.onPressAction: if (enabled && visible) clicked()
}
