import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Edits a task's name, due time or day and notes on a working copy.
Dialog {
    id: dialog
    objectName: "editTaskDialog"
    required property HomeController controller
    required property var picker
    required property var messageBar
    required property var task
    property var dueAt: task.dueAt === undefined ? null : task.dueAt
    property string dueDay: task.dueDay
    property bool saving: false

    title: "تعديل المهمة"
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 508, 508)
    height: Math.min(parent ? parent.height - 40 : 620, 620)
    closePolicy: saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { text: dialog.title }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(460, parent.width)
            spacing: 12
            KTextField {
                id: nameField
                objectName: "editName"
                Layout.fillWidth: true
                label: "الاسم"
                text: dialog.task.title
                maximumLength: 256
                counter: true
            }
            KButton {
                objectName: "editDue"
                kind: "outlined"
                iconName: "clock"
                text: dialog.controller.dueLabel(dialog.dueAt, dialog.dueDay)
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
                onClicked: { dialog.dueAt = null; dialog.dueDay = "" }
            }
            KTextField {
                id: notesField
                objectName: "editNotes"
                Layout.fillWidth: true
                label: "ملاحظات"
                text: dialog.task.notes
                minLines: 3
                maxLines: 6
                maximumLength: 10000
                submitOnEnter: false
                counter: true
            }
        }
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.bottomMargin: 16 }
        KButton {
            objectName: "editCancel"
            Layout.bottomMargin: 16
            kind: "text"
            text: "إلغاء"
            enabled: !dialog.saving
            onClicked: dialog.close()
        }
        KButton {
            objectName: "editSave"
            text: dialog.saving ? "جاري الحفظ…" : "حفظ"
            enabled: !dialog.saving
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
            onClicked: {
                dialog.saving = true
                dialog.controller.updateTask(dialog.task.id, dialog.dueAt, dialog.dueDay,
                                             notesField.text, nameField.text,
                                             function (ok, message) {
                    dialog.saving = false
                    if (ok) dialog.close()
                    else dialog.messageBar.show(message)
                })
            }
        }
        Item { implicitWidth: 8 }
    }
}
