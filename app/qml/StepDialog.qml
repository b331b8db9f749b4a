import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Korvel.App

// Adds a step to a task or renames one. The name starts from the step's
// title once and is the user's from then on.
KDialog {
    id: dialog
    objectName: "stepDialog"
    required property HomeController controller
    required property var messageBar
    required property string taskId
    property string stepId: ""
    property string stepTitle: ""
    property bool saving: false

    title: stepId === "" ? "أضف خطوة" : "تعديل الخطوة"
    width: Math.min(parent ? parent.width - 40 : 440, 440)

    function save() {
        if (saving) return
        saving = true
        controller.saveStep(taskId, stepId, field.text, null, function (ok, message) {
            saving = false
            if (ok) dialog.close()
            else messageBar.show(message)
        })
    }

    Component.onCompleted: field.text = stepTitle

    KTextField {
        id: field
        objectName: "stepName"
        width: dialog.availableWidth
        label: "اسم الخطوة"
        maximumLength: 256
        counter: true
        autoFocus: true
        onSubmitted: dialog.save()
    }
    footer: DialogButtons {
        KButton { objectName: "stepCancel"; kind: "text"; text: "إلغاء"; onClicked: dialog.close() }
        KButton {
            objectName: "stepSave"
            text: "حفظ"
            busy: dialog.saving
            enabled: !dialog.saving
            onClicked: dialog.save()
        }
    }
}
