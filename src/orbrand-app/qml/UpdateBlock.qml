import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The About pane's update block: its header, then the button (check, or install the found
// release) beside the status line, which turns to the danger colour when the last step failed.
// A copy run from where it was built installs nothing: its status line says how it is updated.
ColumnLayout {
    id: block
    required property UpdateState updates
    readonly property bool offersInstall: updates.state === "ready" && updates.installable
    objectName: "update-block"
    spacing: 10

    SettingsHeader {
        objectName: "update-header"
        title: Texts.t("app.update.title")
        blurb: Texts.t("app.update.blurb")
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        PushButton {
            objectName: block.offersInstall ? "update-install" : "update-check"
            text: block.offersInstall
                  ? Texts.format("app.update.install", {"version": block.updates.version})
                  : Texts.t("app.update.check")
            Accessible.name: text
            onClicked: block.offersInstall ? block.updates.install() : block.updates.check()
        }
        Label {
            objectName: "update-status"
            Layout.fillWidth: true
            text: block.updates.status
            color: block.updates.failed ? Style.danger : Style.muted
            font.family: Style.fontFamily
            font.pixelSize: Style.smallSize
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
}
