import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// The dialog in which a new task is written: a name and, optionally, a due
// time. What the user types is kept as the profile's draft.
KDialog {
    id: dialog
    objectName: "taskComposer"
    required property HomeController controller
    required property var picker
    required property var messageBar
    property var initialTitle
    property var initialDue
    property string createdId: ""
    signal finished(string taskId)

    title: "أضف مهمة"
    width: Math.min(parent ? parent.width - 40 : 480, 480)
    closePolicy: state.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    TaskComposerState {
        id: state
        controller: dialog.controller
        onSaved: (taskId) => { dialog.createdId = taskId; dialog.close() }
        onFailed: (message) => dialog.messageBar.show(message)
        onTextChanged: if (nameField.text !== state.text) nameField.text = state.text
    }

    Component.onCompleted: state.begin(initialTitle === undefined ? null : initialTitle,
                                       initialDue === undefined ? null : initialDue)
    onClosed: finished(createdId)

    ColumnLayout {
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true
        width: Math.min(430, dialog.availableWidth)
        spacing: 12
        Label {
            text: "موعد المهمة"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        KButton {
            objectName: "composerDue"
            kind: "outlined"
            iconName: "clock"
            text: state.dueText
            enabled: !state.saving
            onClicked: dialog.picker.pick(state.due, false, function (value) {
                if (value !== null) state.due = value
            }, dialog)
        }
        KButton {
            objectName: "composerNoDue"
            kind: "text"
            text: "بدون موعد"
            enabled: !state.saving
            onClicked: state.due = null
        }
        KTextField {
            id: nameField
            objectName: "composerName"
            Layout.fillWidth: true
            label: "اسم المهمة"
            hint: "مثل: مراجعة الفاتورة"
            maxLines: 3
            autoFocus: dialog.parent !== null && dialog.parent.width >= 700
            maximumLength: 256
            onTextChanged: if (text !== state.text) state.edit(text)
            onSubmitted: state.submit()
        }
        PhraseHighlighter {
            document: nameField.input.textDocument
            begin: state.proposal.begin
            end: state.proposal.end
        }
        PhraseProposalBar {
            Layout.fillWidth: true
            name: "composer"
            caption: "موعد المهمة"
            proposal: state.proposal
            busy: state.saving
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "يمكنك إضافة منبّه وخطوات بعد الحفظ."
            color: "#607D8B"
            font.pixelSize: 12
        }
    }

    footer: DialogButtons {
        KButton {
            objectName: "composerLater"
            kind: "text"
            text: "لاحقًا"
            enabled: !state.saving
            onClicked: dialog.close()
        }
        KButton {
            objectName: "composerSave"
            text: "حفظ"
            Accessible.name: "حفظ"
            busy: state.saving
            enabled: !state.saving
            onClicked: state.submit()
        }
    }
}
