import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Edits a task's name, due time or day and notes on a working copy taken
// from the task once, when the dialog opens: later store changes (a sync, a
// return to the foreground) never overwrite what the user is typing.
KDialog {
    id: dialog
    objectName: "editTaskDialog"
    required property HomeController controller
    required property var picker
    required property var messageBar
    required property string taskId
    property var dueAt: null
    property string dueDay: ""
    property bool saving: false

    title: "تعديل المهمة"
    width: Math.min(parent ? parent.width - 40 : 508, 508)
    height: Math.min(parent ? parent.height - 40 : 620, 620)
    closePolicy: saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // A date phrase typed into the name proposes the due time; the stored
    // name's own phrases were read when it was written.
    PhraseProposal {
        id: phrases
        controller: dialog.controller
        onAccepted: (title, at, day) => {
            nameField.text = title
            const timed = at !== undefined && at !== null
            dialog.dueAt = timed ? at : null
            dialog.dueDay = timed ? "" : day
        }
    }

    Component.onCompleted: {
        const task = controller.task(taskId)
        if (!task.found) return
        phrases.start(task.title)
        nameField.text = task.title
        notesField.text = task.notes
        dueAt = task.dueAt === undefined ? null : task.dueAt
        dueDay = task.dueDay
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true
        ColumnLayout {
            width: Math.min(460, scroller.availableWidth)
            spacing: 12
            KTextField {
                id: nameField
                objectName: "editName"
                Layout.fillWidth: true
                label: "الاسم"
                maximumLength: 256
                counter: true
                onTextChanged: phrases.read(text)
            }
            PhraseHighlighter {
                document: nameField.input.textDocument
                begin: phrases.begin
                end: phrases.end
            }
            PhraseProposalBar {
                Layout.fillWidth: true
                name: "edit"
                caption: "موعد المهمة"
                proposal: phrases
                busy: dialog.saving
            }
            KButton {
                objectName: "editDue"
                kind: "outlined"
                iconName: "clock"
                text: dialog.controller.dueLabel(dialog.dueAt, dialog.dueDay)
                enabled: !dialog.saving
                onClicked: {
                    let start = dialog.dueAt
                    if (start === null && dialog.dueDay !== "") start = new Date(dialog.dueDay + "T00:00:00")
                    dialog.picker.pick(start, false, function (value) {
                        if (value === null) return
                        dialog.dueAt = value
                        dialog.dueDay = ""
                    }, dialog)
                }
            }
            KButton {
                objectName: "editClearDue"
                kind: "text"
                text: "إزالة الموعد"
                enabled: !dialog.saving
                onClicked: { dialog.dueAt = null; dialog.dueDay = "" }
            }
            KTextField {
                id: notesField
                objectName: "editNotes"
                Layout.fillWidth: true
                label: "ملاحظات"
                minLines: 3
                maxLines: 6
                maximumLength: 10000
                submitOnEnter: false
                counter: true
            }
        }
    }
    footer: DialogButtons {
        KButton {
            objectName: "editCancel"
            kind: "text"
            text: "إلغاء"
            enabled: !dialog.saving
            onClicked: dialog.close()
        }
        KButton {
            objectName: "editSave"
            text: dialog.saving ? "جاري الحفظ…" : "حفظ"
            enabled: !dialog.saving
            onClicked: {
                dialog.saving = true
                dialog.controller.updateTask(dialog.taskId, dialog.dueAt, dialog.dueDay,
                                             notesField.text, nameField.text,
                                             function (ok, message) {
                    dialog.saving = false
                    if (ok) dialog.close()
                    else dialog.messageBar.show(message)
                })
            }
        }
    }
}
