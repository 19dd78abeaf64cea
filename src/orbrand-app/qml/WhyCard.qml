import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// Why a proposal waits or went ahead: what started the run, what the user wrote, what the bot did
// first and said, which rule decided, whether the audit log holds, and the replay and audit-record
// actions. Every text is plain, whatever the daemon sent. The steps are a list that makes only
// the rows in view, so a run of a thousand calls opens at once.
Rectangle {
    id: why
    required property ViewModel view
    required property string proposalId
    // What the proposal does (its card's title): Replay and the audit record say it to assistive
    // tools, as several cards may have theirs open at once.
    property string target: ""

    WhyCardModel {
        id: model
        view: why.view
        proposalId: why.proposalId
    }
    readonly property var face: model.face
    readonly property bool ready: face.ready === true

    objectName: "why-card-" + proposalId
    implicitHeight: column.implicitHeight + 16
    radius: 6
    color: "transparent"
    border.width: 1
    border.color: Style.border

    component Small: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Style.text
        font.pixelSize: Style.smallSize
        Accessible.name: text
        Layout.fillWidth: true
    }
    component Heading: Small {
        font.weight: Font.DemiBold
        color: Style.muted
        font.pixelSize: Style.extraSmallSize
        Accessible.role: Accessible.Heading
    }
    // A quoted text: a line on its left, one row per line; an empty line keeps its height.
    component Quote: Item {
        id: quote
        property var lines: []
        property string key: ""
        objectName: key
        Layout.fillWidth: true
        implicitHeight: quoteColumn.implicitHeight
        Rectangle { width: 2; height: parent.height; color: Style.border }
        Column {
            id: quoteColumn
            x: 10
            width: quote.width - 10
            Repeater {
                model: quote.lines
                delegate: Small {
                    required property string modelData
                    required property int index
                    objectName: quote.key + "-line-" + index
                    width: quoteColumn.width
                    // A space holds an empty line's height.
                    text: modelData === "" ? " " : modelData
                    color: Style.muted
                }
            }
        }
    }

    ColumnLayout {
        id: column
        x: 8
        y: 8
        width: why.width - 16
        spacing: 6

        Small {
            objectName: "why-loading-" + why.proposalId
            visible: !why.ready
            text: Texts.t("app.why.loading")
            color: Style.muted
        }

        Heading { visible: why.ready; text: Texts.t("app.why.started") }
        Small {
            objectName: "why-started-" + why.proposalId
            visible: why.ready
            text: why.face.started || ""
        }
        Quote {
            key: "why-started-quote-" + why.proposalId
            visible: why.ready && (why.face.startedQuote || []).length > 0
            lines: why.face.startedQuote || []
        }

        Heading { visible: why.ready && (why.face.asked || []).length > 0; text: Texts.t("app.why.asked") }
        Repeater {
            model: why.ready ? why.face.asked : []
            delegate: Quote {
                required property var modelData
                required property int index
                key: "why-asked-" + index + "-" + why.proposalId
                lines: modelData
            }
        }

        Heading { visible: why.ready && (why.face.steps || []).length > 0; text: Texts.t("app.why.steps") }
        ListView {
            id: steps
            objectName: "why-steps-" + why.proposalId
            visible: count > 0
            Layout.fillWidth: true
            readonly property real row: Math.ceil(fontMetrics.height) + 4
            // At most twelve rows in view; the rest scroll.
            Layout.preferredHeight: Math.min(count, 12) * row
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: why.ready ? why.face.steps : []
            FontMetrics { id: fontMetrics; font.pixelSize: Style.smallSize }
            delegate: RowLayout {
                required property var modelData
                required property int index
                width: steps.width
                height: steps.row
                spacing: 8
                Label {
                    objectName: "why-step-time-" + index
                    text: modelData.time
                    textFormat: Text.PlainText
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                    Layout.fillWidth: false
                }
                Label {
                    objectName: "why-step-tool-" + index
                    text: modelData.tool
                    textFormat: Text.PlainText
                    font.family: Style.monoFamily
                    font.pixelSize: Style.smallSize
                    color: modelData.failed ? Style.warning : Style.text
                    Layout.fillWidth: false
                }
                Label {
                    objectName: "why-step-detail-" + index
                    text: modelData.detail
                    textFormat: Text.PlainText
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    Layout.fillWidth: true
                }
            }
        }

        Heading { visible: why.ready && (why.face.said || []).length > 0; text: Texts.t("app.why.said") }
        Repeater {
            model: why.ready ? why.face.said : []
            delegate: Quote {
                required property var modelData
                required property int index
                key: "why-said-" + index + "-" + why.proposalId
                lines: modelData
            }
        }

        Heading { visible: why.ready; text: Texts.t("app.why.rules") }
        Small {
            objectName: "why-rule-" + why.proposalId
            visible: why.ready
            text: why.face.rule || ""
        }
        Small {
            objectName: "why-changed-" + why.proposalId
            visible: why.ready && text !== ""
            text: why.face.changed || ""
            color: Style.accent
        }

        RowLayout {
            visible: why.ready
            Layout.fillWidth: true
            spacing: 6
            AppIcon {
                name: why.face.auditIntact ? "check-circle" : "warning-triangle"
                color: why.face.auditIntact ? Style.muted : Style.warning
                size: 14
            }
            Small {
                objectName: "why-audit-" + why.proposalId
                text: why.face.audit || ""
                color: why.face.auditIntact ? Style.muted : Style.warning
            }
        }

        RowLayout {
            visible: why.ready && (why.face.replay || why.face.proof)
            spacing: 6
            PushButton {
                objectName: "replay-" + (why.face.action || "")
                visible: why.face.replay === true
                text: Texts.t("app.why.replay")
                target: why.target
                font.pixelSize: Style.smallSize
                onClicked: model.replay()
            }
            PushButton {
                objectName: "proof-" + (why.face.action || "")
                visible: why.face.proof === true
                text: Texts.t("app.why.proof")
                target: why.target
                font.pixelSize: Style.smallSize
                onClicked: model.proof()
            }
        }
        Small {
            objectName: "why-below-" + why.proposalId
            visible: why.ready && text !== ""
            text: why.face.below || ""
            color: Style.muted
        }
    }
}
