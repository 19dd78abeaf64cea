import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orbrand

// A case's "Approve all" (which needs a second press) and "Reject all", shown from two waiting
// proposals on.
RowLayout {
    id: row
    required property ViewModel view
    required property string caseId
    required property int count

    CasesModel { id: model; view: row.view }
    readonly property var shown: model.revision >= 0 ? model.buttons(row.caseId, row.count) : ({})

    visible: shown.shown === true
    spacing: 6
    PushButton {
        objectName: "approve-case-" + row.caseId
        text: row.shown.approve || ""
        highlighted: true
        palette.button: row.shown.armed ? Style.warning : Style.accent
        palette.buttonText: Style.onAccent
        font.pixelSize: Style.smallSize
        Accessible.name: text
        onClicked: model.decideCase(row.caseId, true)
    }
    PushButton {
        objectName: "reject-case-" + row.caseId
        text: row.shown.reject || ""
        font.pixelSize: Style.smallSize
        Accessible.name: text
        onClicked: model.decideCase(row.caseId, false)
    }
}
