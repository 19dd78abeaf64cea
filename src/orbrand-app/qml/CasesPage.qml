import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// The cases view: the list of cases on the left with the new-case input and the closed-cases
// switch, the shown case's page on the right. Where the two do not fit side by side, one shows
// at a time: the list, and a case picked from it with the way back to the list over it.
Item {
    id: casesView
    required property ViewModel view
    objectName: "cases-view"
    readonly property bool narrow: width < 640
    // While narrow: the user picked a case, so its page shows in place of the list.
    property bool caseWanted: false

    CasesModel { id: casesModel; view: casesView.view }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Label {
            Layout.margins: 12
            text: Texts.t("app.cases.heading")
            Accessible.name: text
            Accessible.role: Accessible.Heading
            color: Style.text
            font.weight: Font.DemiBold
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Style.border }
        // The two sides are placed by hand from the width: a layout told at once that a side
        // went and that the other changed its size kept the old places after a resize.
        Item {
            id: sides
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property real listWidth: casesView.narrow ? width : 280
            ColumnLayout {
                objectName: "case-list-column"
                visible: !casesView.narrow || !casesView.caseWanted
                x: 8
                y: 8
                width: sides.listWidth - 16
                height: sides.height - 16
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    LineField {
                        id: titleInput
                        objectName: "case-title"
                        Layout.fillWidth: true
                        placeholderText: casesModel.titlePlaceholder
                        Accessible.name: casesModel.titlePlaceholder
                        text: casesModel.title
                        onTextChanged: casesModel.titleTyped(text)
                        onAccepted: { casesView.caseWanted = true; casesModel.newCase() }
                    }
                    PushButton {
                        objectName: "new-case"
                        icon.source: "qrc:/orbrand/icons/plus.svg"
                        flat: true
                        Accessible.name: Texts.t("app.cases.new")
                        ToolTip.visible: hovered
                        ToolTip.text: Texts.t("app.cases.new")
                        onClicked: { casesView.caseWanted = true; casesModel.newCase() }
                    }
                }
                Label {
                    objectName: "cases-none"
                    visible: casesModel.rows.length === 0
                    Layout.fillWidth: true
                    text: Texts.t("app.cases.none")
                    wrapMode: Text.Wrap
                    color: Style.muted
                    font.pixelSize: Style.smallSize
                    Accessible.name: text
                }
                ListView {
                    objectName: "case-list"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: casesModel.rows
                    delegate: RowButton {
                        id: caseRow
                        required property var modelData
                        objectName: "case-" + modelData.id
                        width: ListView.view.width
                        padding: 0
                        implicitHeight: rowColumn.implicitHeight + 12
                        Accessible.name: modelData.title
                        background: Rectangle {
                            radius: 6
                            color: caseRow.modelData.shown ? Style.active : (caseRow.hovered ? Style.raised : "transparent")
                        }
                        onClicked: {
                            casesView.caseWanted = true
                            casesModel.pick(modelData.id)
                        }
                        contentItem: Item {}
                        ColumnLayout {
                            id: rowColumn
                            x: 8
                            y: 6
                            width: parent.width - 16
                            spacing: 2
                            Label {
                                objectName: "case-title-" + modelData.id
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: modelData.closed ? Style.muted : Style.text
                                Accessible.name: text
                            }
                            RowLayout {
                                spacing: 4
                                Repeater {
                                    model: modelData.members
                                    delegate: Avatar {
                                        required property var modelData
                                        size: 16
                                        letter: modelData.letter
                                        tint: modelData.color
                                    }
                                }
                                Label {
                                    text: modelData.when
                                    color: Style.muted
                                    font.pixelSize: Style.extraSmallSize
                                }
                            }
                        }
                    }
                }
                PushButton {
                    objectName: "closed-cases"
                    flat: true
                    text: Texts.t(casesModel.showClosed ? "app.cases.hide_closed" : "app.cases.show_closed")
                    font.pixelSize: Style.smallSize
                    Accessible.name: text
                    onClicked: casesModel.toggleClosed()
                }
            }
            Rectangle { visible: !casesView.narrow; x: sides.listWidth; height: sides.height; width: 1; color: Style.border }
            Item {
                id: pageSide
                objectName: "case-page-side"
                visible: !casesView.narrow || casesView.caseWanted
                x: casesView.narrow ? 0 : sides.listWidth + 1
                width: sides.width - x
                height: sides.height
                PushButton {
                    id: back
                    objectName: "cases-back"
                    visible: casesView.narrow
                    flat: true
                    x: 4
                    y: 4
                    text: "← " + Texts.t("app.cases.heading")
                    Accessible.name: Texts.t("app.cases.heading")
                    onClicked: casesView.caseWanted = false
                }
                Item {
                    y: back.visible ? back.y + back.height + 4 : 0
                    width: pageSide.width
                    height: pageSide.height - y
                    Label {
                        objectName: "case-pick"
                        visible: casesModel.page.id === undefined
                        anchors.centerIn: parent
                        width: parent.width - 48
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: Texts.t("app.cases.pick")
                        Accessible.name: text
                        color: Style.muted
                    }
                    Loader {
                        anchors.fill: parent
                        active: casesModel.page.id !== undefined
                        sourceComponent: CasePage { view: casesView.view; cases: casesModel }
                    }
                }
            }
        }
    }
}
