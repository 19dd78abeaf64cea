import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// A bot asks the user to sign in, in the bot's own browser: the card opens the live view with
// the user in control, and "Done, continue" gives the browser back and tells the bot to go on.
Rectangle {
    id: card
    required property ViewModel view
    required property int row

    LoginCardModel {
        id: model
        view: card.view
        row: card.row
    }
    readonly property var shown: model.card
    readonly property bool done: shown.done === true

    objectName: "login-card-" + (shown.requestId || "")
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Style.surface
    border.color: done ? Style.border : Style.accent

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            AppIcon { name: "log-in" }
            Label {
                Layout.fillWidth: true
                text: card.shown.title || ""
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                color: Style.text
                elide: Text.ElideRight
            }
            Label {
                objectName: "login-state-" + (card.shown.requestId || "")
                visible: card.done
                text: Texts.t("app.login_card.done")
                color: Style.muted
                font.pixelSize: Style.smallSize
            }
        }
        Label {
            visible: (card.shown.question || "") !== ""
            Layout.fillWidth: true
            text: card.shown.question || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.text
            font.pixelSize: Style.smallSize * 1.08
        }
        Label {
            visible: !card.done
            Layout.fillWidth: true
            text: Texts.t("app.login_card.blurb")
            wrapMode: Text.Wrap
            color: Style.muted
            font.pixelSize: Style.smallSize
        }
        Flow {
            visible: !card.done
            Layout.fillWidth: true
            spacing: 8
            PushButton {
                font.pixelSize: Style.smallSize
                objectName: "login-open-" + (card.shown.requestId || "")
                text: Texts.t("app.login_card.open_browser")
                // A thread may hold several sign-ins: each says which it is.
                target: card.shown.site || ""
                onClicked: model.openBrowser()
            }
            PushButton {
                font.pixelSize: Style.smallSize
                objectName: "login-done-" + (card.shown.requestId || "")
                text: Texts.t("app.login_card.finish")
                highlighted: true
                palette.button: Style.accent
                palette.buttonText: Style.onAccent
                target: card.shown.site || ""
                onClicked: model.finish()
            }
        }
    }
}
