import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App

// Adds a step to a task or renames one.
Dialog {
    id: dialog
    objectName: "stepDialog"
    required property HomeController controller
    required property var messageBar
    required property string taskId
    property string stepId: ""
    property string stepTitle: ""
    property bool saving: false

    title: stepId === "" ? "أضف خطوة" : "تعديل الخطوة"
    modal: true
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 440, 440)
    padding: 24
    background: Rectangle { radius: 28; color: "#F6F8F7" }
    Material.background: "#F6F8F7"
    header: DialogTitle { text: dialog.title }

    function save() {
        if (saving) return
        saving = true
        controller.saveStep(taskId, stepId, field.text, null, function (ok, message) {
            saving = false
            if (ok) dialog.close()
            else messageBar.show(message)
        })
    }

    KTextField {
        id: field
        objectName: "stepName"
        width: dialog.availableWidth
        label: "اسم الخطوة"
        text: dialog.stepTitle
        maximumLength: 256
        counter: true
        autoFocus: true
        onSubmitted: dialog.save()
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true; Layout.bottomMargin: 16 }
        KButton { objectName: "stepCancel"; kind: "text"; text: "إلغاء"; onClicked: dialog.close(); Layout.bottomMargin: 16 }
        KButton {
            objectName: "stepSave"
            text: "حفظ"
            enabled: !dialog.saving
            onClicked: dialog.save()
            Layout.leftMargin: 16
            Layout.bottomMargin: 16
        }
        Item { implicitWidth: 8 }
    }
}
