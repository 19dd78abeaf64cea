import QtQuick
import QtQuick.Controls.impl
import Orbrand

// One icon of the app's set by the name the app uses, drawn in one colour.
ColorImage {
    property string name
    property real size: 16

    source: name === "" ? "" : "qrc:/orbrand/icons/" + name + ".svg"
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    color: Style.text
}
