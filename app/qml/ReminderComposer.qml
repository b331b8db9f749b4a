import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Creates a reminder, standalone or linked to a task, or edits one.
KDialog {
    id: dialog
    objectName: "reminderComposer"
    required property HomeController controller
    required property var picker
    required property var messageBar
    property var initialTime
    property var initialTitle
    property string reminderId: ""
    property string taskId: ""
    signal finished()

    title: state.editing ? "تعديل المنبّه" : "أضف منبّهًا"
    width: Math.min(parent ? parent.width - 40 : 480, 480)
    closePolicy: state.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    ReminderComposerState {
        id: state
        controller: dialog.controller
        onSaved: dialog.close()
        onFailed: (message) => dialog.messageBar.show(message)
        onTextChanged: if (nameField.text !== state.text) nameField.text = state.text
    }

    Component.onCompleted: state.begin(initialTime === undefined ? null : initialTime,
                                       initialTitle === undefined ? null : initialTitle,
                                       reminderId, taskId)
    onClosed: finished()

    ColumnLayout {
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true
        width: Math.min(430, dialog.availableWidth)
        spacing: 12
        KButton {
            objectName: "reminderTime"
            kind: "outlined"
            iconName: "alarm-add"
            text: state.timeText
            enabled: !state.saving
            onClicked: dialog.picker.pick(state.time, true, function (value) {
                if (value !== null) state.time = value
            }, dialog)
        }
        KTextField {
            id: nameField
            objectName: "reminderName"
            Layout.fillWidth: true
            label: "اسم المنبّه"
            maximumLength: 256
            onTextChanged: state.text = text
            onSubmitted: state.save()
        }
        PhraseHighlighter {
            document: nameField.input.textDocument
            begin: state.proposal.begin
            end: state.proposal.end
        }
        PhraseProposalBar {
            Layout.fillWidth: true
            name: "reminder"
            caption: "وقت المنبّه"
            proposal: state.proposal
            busy: state.saving
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: state.linked ? "وقت المنبّه مستقل عن موعد المهمة." : "منبّه مستقل. لا تحتاج إلى إنشاء مهمة."
            color: "#607D8B"
            font.pixelSize: 12
        }
    }

    footer: DialogButtons {
        KButton {
            objectName: "reminderCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !state.saving
            onClicked: dialog.close()
        }
        KButton {
            objectName: "reminderSave"
            text: state.saving ? "جاري الحفظ…" : "حفظ المنبّه"
            enabled: !state.saving
            onClicked: state.save()
        }
    }
}
