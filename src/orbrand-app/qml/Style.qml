pragma Singleton
import QtQuick

// The app's built-in look until the themes are applied.
QtObject {
    readonly property color background: "#1e1f22"
    readonly property color surface: "#26282c"
    readonly property color border: "#3a3d42"
    readonly property color text: "#e6e6e6"
    readonly property color muted: "#9a9ea6"
    readonly property color active: "#34373d"
    readonly property color accent: "#5b8def"
    readonly property int baseSize: 14
    readonly property int smallSize: 12
}
