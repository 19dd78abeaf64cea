import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The watched bot's browser beside its conversation: the page's title and address with the
// control buttons, the picture that takes the user's mouse and keys while they are in control,
// the line saying who is in control, and the hosts the browser's guard refused.
Rectangle {
    id: pane
    required property ViewModel view
    color: Style.surface
    border.color: Style.border

    LiveView {
        id: live
        view: pane.view
        onFocusRequested: picture.forceActiveFocus()
    }
    readonly property var shown: live.shown
    readonly property bool controlled: shown.userInControl === true

    component SmallButton: PushButton {
        font.pixelSize: Style.smallSize
        icon.width: 14
        icon.height: 14
        Accessible.name: text
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AppIcon { name: "globe"; color: Style.muted }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "computer-title"
                    Layout.fillWidth: true
                    text: pane.shown.title || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Style.text
                    font.weight: Font.DemiBold
                    font.pixelSize: Style.smallSize
                }
                Label {
                    objectName: "computer-url"
                    Layout.fillWidth: true
                    text: pane.shown.url || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Style.muted
                    font.pixelSize: Style.extraSmallSize
                }
            }
            IconButton {
                objectName: "computer-close"
                icon.source: "qrc:/orbrand/icons/close.svg"
                Accessible.name: Texts.t("app.computer.hide")
                ToolTip.text: Texts.t("app.computer.hide")
                ToolTip.visible: hovered
                onClicked: live.close()
            }
        }
        // The control buttons, on a row of their own so that a narrow pane keeps the title.
        Flow {
            Layout.fillWidth: true
            spacing: 8
            SmallButton {
                objectName: "computer-give-back"
                visible: pane.controlled
                text: Texts.t("app.computer.give_back")
                onClicked: live.takeOver(false, false)
            }
            SmallButton {
                objectName: "computer-take-over"
                visible: !pane.controlled
                text: Texts.t("app.computer.take_over")
                icon.source: "qrc:/orbrand/icons/mouse-pointer.svg"
                onClicked: live.takeOver(true, false)
            }
            SmallButton {
                objectName: "computer-show"
                visible: !pane.controlled
                text: Texts.t("app.computer.show_how")
                ToolTip.text: Texts.t("app.computer.show_how_tooltip")
                ToolTip.visible: hovered
                ToolTip.delay: 500
                onClicked: live.takeOver(true, true)
            }
        }

        LivePicture {
            id: picture
            objectName: "computer-page"
            view: pane.view
            Layout.fillWidth: true
            Layout.fillHeight: true
            KeyContext.name: "Computer"
            // It takes the focus itself, for the page's keys: no control's going moves it on.
            readonly property bool keyHolder: true
            clip: true

            Image {
                objectName: "computer-picture"
                anchors.fill: parent
                source: live.picture
                visible: live.picture !== ""
                fillMode: Image.PreserveAspectFit
                // Each picture is decoded once by the provider; none is kept after it is replaced.
                cache: false
                asynchronous: false
                smooth: true
            }
            Label {
                objectName: "computer-waiting"
                anchors.centerIn: parent
                visible: live.picture === ""
                text: pane.shown.waiting || ""
                textFormat: Text.PlainText
                color: Style.muted
            }
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                border.color: picture.activeFocus && pane.controlled ? Style.accent : "transparent"
            }
        }

        Label {
            objectName: "computer-status"
            Layout.fillWidth: true
            text: pane.shown.status || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: pane.controlled ? Style.accent : Style.muted
            font.pixelSize: Style.smallSize
        }

        ColumnLayout {
            objectName: "computer-refused"
            visible: (pane.shown.refused || []).length > 0
            Layout.fillWidth: true
            Layout.maximumHeight: pane.height / 3
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: Texts.t("app.computer.refused")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Style.text
                font.pixelSize: Style.smallSize
            }
            ListView {
                id: refusedList
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, pane.height / 4)
                clip: true
                spacing: 4
                model: pane.shown.refused || []
                delegate: Loader {
                    required property var modelData
                    width: refusedList.width
                    sourceComponent: modelData.allowed ? allowButton : refusedHost
                    Component {
                        id: allowButton
                        SmallButton {
                            objectName: "allow-" + modelData.host
                            text: modelData.label
                            width: Math.min(implicitWidth, refusedList.width)
                            ToolTip.text: Texts.t("app.computer.allow_hint")
                            ToolTip.visible: hovered
                            onClicked: live.allow(modelData.host)
                        }
                    }
                    Component {
                        id: refusedHost
                        Label {
                            objectName: "refused-" + modelData.host
                            text: modelData.host
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Style.muted
                            font.pixelSize: Style.smallSize
                        }
                    }
                }
            }
        }
    }
}
