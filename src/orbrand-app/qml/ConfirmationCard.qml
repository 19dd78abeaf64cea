import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// A bot asks, in its thread, to send (or reject) several of its proposals in one answer. The card
// lists them as they stand now; "No" only closes it here, the confirm button decides those that
// still wait.
Rectangle {
    id: card
    required property ViewModel view
    required property int row

    ConfirmationCardModel {
        id: model
        view: card.view
        row: card.row
    }
    readonly property var shown: model.card
    readonly property bool open: shown.open === true
    readonly property string requestId: shown.requestId || ""

    objectName: "confirmation-card-" + requestId
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Style.surface
    border.color: open ? Style.accent : Style.border

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            AppIcon { name: "check-circle" }
            Label {
                objectName: "confirmation-title-" + card.requestId
                Layout.fillWidth: true
                text: card.shown.title || ""
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                color: Style.text
                elide: Text.ElideRight
                Accessible.name: text
            }
            Label {
                objectName: "confirmation-state-" + card.requestId
                visible: !card.open
                text: card.shown.status || ""
                textFormat: Text.PlainText
                color: Style.muted
                font.pixelSize: Style.smallSize
                Accessible.name: text
            }
        }
        Label {
            objectName: "confirmation-header-" + card.requestId
            visible: (card.shown.header || "") !== ""
            Layout.fillWidth: true
            text: "«" + (card.shown.header || "") + "»"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.muted
            font.pixelSize: Style.smallSize
            Accessible.name: text
        }
        Repeater {
            model: card.shown.lines || []
            delegate: Label {
                required property string modelData
                required property int index
                objectName: "confirmation-line-" + index + "-" + card.requestId
                Layout.fillWidth: true
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Style.text
                Accessible.name: text
            }
        }
        Flow {
            visible: card.open
            Layout.fillWidth: true
            spacing: 8
            PushButton {
                objectName: "no-" + card.requestId
                font.pixelSize: Style.smallSize
                text: Texts.t("app.confirmation.no")
                // A thread may hold several cards: the name says which one this button answers.
                target: card.shown.title || ""
                onClicked: model.answer(false)
            }
            PushButton {
                objectName: "yes-" + card.requestId
                font.pixelSize: Style.smallSize
                text: card.shown.confirm || ""
                highlighted: true
                palette.button: Style.accent
                palette.buttonText: Style.onAccent
                target: card.shown.title || ""
                onClicked: model.answer(true)
            }
        }
    }
}
