import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// Connected, with no bot yet: the greeting, the agent programs' state, the first bot from a
// recipe that comes with the app or from a description, and two hints, as four numbered steps.
ScrollView {
    id: page
    required property ViewModel view
    objectName: "welcome"
    contentWidth: availableWidth
    clip: true

    NewBotModel {
        id: designer
        view: page.view
    }
    readonly property var welcome: designer.welcome
    // The widest agent name drawn so far: the names' column.
    property real agentNameWidth: 0

    component Body: Label {
        color: Style.muted
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
    }
    // A numbered badge beside the step's title and body; a step's own rows go below them.
    component Step: RowLayout {
        id: step
        property string number
        property alias title: heading.text
        property alias body: text.text
        default property alias rows: extra.data
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            objectName: "welcome-step-" + step.number
            Layout.alignment: Qt.AlignTop
            implicitWidth: 24
            implicitHeight: 24
            radius: 12
            color: Style.accent
            Label {
                anchors.centerIn: parent
                text: step.number
                color: Style.onAccent
                font.weight: Font.DemiBold
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                id: heading
                color: Style.text
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Layout.fillWidth: true
            }
            Body { id: text }
            ColumnLayout {
                id: extra
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 4
            }
        }
    }

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 64
        ColumnLayout {
            id: column
            width: Math.min(page.availableWidth - 64, 560)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 32
            spacing: 20
            Label {
                objectName: "welcome-title"
                text: Texts.t("app.welcome.title")
                Accessible.name: text
                Accessible.role: Accessible.Heading
                color: Style.text
                font.pixelSize: 22
                font.weight: Font.DemiBold
            }
            Body { text: Texts.t("app.welcome.blurb") }

            Step {
                number: "1"
                title: Texts.t("app.welcome.agents_title")
                body: Texts.t("app.welcome.agents_body")
                Label {
                    objectName: "welcome-agents-looking"
                    visible: page.welcome.agents === undefined
                    text: Texts.t("app.welcome.agents_looking")
                    color: Style.muted
                    textFormat: Text.PlainText
                }
                Repeater {
                    model: page.welcome.agents || []
                    // The names stand in a column as wide as the longest, the state after a gap,
                    // wrapping where the page is narrow.
                    delegate: RowLayout {
                        required property var modelData
                        required property int index
                        objectName: "welcome-agent-" + index
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            objectName: "welcome-agent-mark-" + index
                            Layout.preferredWidth: Math.max(14, implicitWidth)
                            Layout.alignment: Qt.AlignTop
                            text: modelData.mark
                            color: modelData.state === "ready" ? Style.success
                                 : modelData.state === "sign-in" ? Style.accent : Style.muted
                        }
                        Label {
                            objectName: "welcome-agent-name-" + index
                            Layout.preferredWidth: Math.max(page.agentNameWidth, implicitWidth)
                            Layout.alignment: Qt.AlignTop
                            text: modelData.name
                            color: Style.text
                            textFormat: Text.PlainText
                            onImplicitWidthChanged: page.agentNameWidth = Math.max(page.agentNameWidth, implicitWidth)
                            Component.onCompleted: page.agentNameWidth = Math.max(page.agentNameWidth, implicitWidth)
                        }
                        Label {
                            objectName: "welcome-agent-status-" + index
                            Layout.fillWidth: true
                            text: modelData.status
                            color: Style.muted
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                        }
                    }
                }
            }

            Step {
                number: "2"
                title: Texts.t("app.welcome.start_title")
                body: Texts.t("app.welcome.start_body")
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: page.welcome.recipes || []
                        delegate: PushButton {
                            required property var modelData
                            required property int index
                            objectName: "welcome-recipe-" + index
                            text: modelData
                            Accessible.name: Texts.format("app.a11y.recipe", {"name": modelData})
                            onClicked: designer.openWithRecipe(index)
                        }
                    }
                    PushButton {
                        objectName: "welcome-describe"
                        text: Texts.t("app.welcome.describe")
                        highlighted: true
                        Accessible.name: text
                        onClicked: page.view.openNewBot()
                    }
                }
            }

            Step {
                number: "3"
                title: Texts.t("app.welcome.try_title")
                body: Texts.t("app.welcome.try_body")
            }
            Step {
                number: "4"
                title: Texts.t("app.welcome.phone_title")
                body: Texts.t("app.welcome.phone_body")
            }
        }
    }
}
