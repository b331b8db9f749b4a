import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App
import "Icons.js" as Icons

// One task with its notes, steps and reminders, bound to the task's id: it
// shows whatever the store holds for that id now, or the "unavailable" form.
KDialog {
    id: sheet
    objectName: "taskDetails"
    required property HomeController controller
    required property var picker
    required property var messageBar
    required property var screen
    required property string taskId
    // Read again on every store change, except while the user's own deletion
    // runs: the sheet closes on it and never shows the "unavailable" form.
    property var task: controller.task(taskId)
    property bool deleting: false
    readonly property bool found: task.found === true
    signal finished()

    Connections {
        target: sheet.controller
        function onRefreshed() { if (!sheet.deleting) sheet.reload() }
    }
    function reload() {
        task = controller.task(taskId)
        syncSteps()
    }
    Component.onCompleted: syncSteps()

    // The step rows live in a list model updated in place, so that a store
    // change keeps each row (and a step menu open on it).
    ListModel { id: stepRows }
    function syncSteps() {
        const steps = task.steps || []
        for (let i = stepRows.count - 1; i >= 0; --i) {
            const id = stepRows.get(i).stepId
            if (!steps.some(s => s.id === id)) stepRows.remove(i)
        }
        for (let i = 0; i < steps.length; ++i) {
            const step = steps[i]
            let at = -1
            for (let j = i; j < stepRows.count; ++j) {
                if (stepRows.get(j).stepId === step.id) { at = j; break }
            }
            const row = { stepId: step.id, title: step.title, completed: step.completed }
            if (at < 0) {
                stepRows.insert(i, row)
            } else {
                if (at !== i) stepRows.move(at, i, 1)
                stepRows.set(i, row)
            }
        }
    }

    width: found ? Math.min(parent ? parent.width - 40 : 610, 610) : Math.min(parent ? parent.width - 40 : 360, 360)
    height: found ? Math.min(parent ? parent.height - 40 : 760, 760) : implicitHeight
    padding: found ? 20 : 24
    title: found ? "" : "المهمة غير متاحة"
    onClosed: finished()

    footer: found ? null : unavailableFooter
    property Item unavailableFooter: DialogButtons {
        visible: !sheet.found
        KButton {
            objectName: "detailsUnavailableClose"
            kind: "text"
            text: "إغلاق"
            onClicked: sheet.close()
        }
    }

    function toggleCompleted(value) {
        screen.confirmComplete(taskId, value, function (yes) {
            if (!yes) return
            controller.setCompleted(taskId, value, function (ok, message) {
                if (!ok) messageBar.show(message)
            })
        })
    }
    function moveStep(stepId, up) {
        controller.moveStep(taskId, stepId, up, function (ok, message) {
            if (!ok) messageBar.show(message)
        })
    }
    function openStep(stepId, stepTitle) {
        const dialog = stepDialog.createObject(Overlay.overlay, { stepId: stepId, stepTitle: stepTitle })
        dialog.closed.connect(dialog.destroy)
        dialog.open()
    }
    function askDelete() {
        const dialog = confirmDelete.createObject(Overlay.overlay)
        dialog.answered.connect(function (yes) {
            dialog.destroy()
            if (!yes) return
            sheet.deleting = true
            controller.deleteTask(taskId, function (ok, message) {
                if (ok) {
                    sheet.close()
                    return
                }
                sheet.deleting = false
                sheet.reload()
                messageBar.show(message)
            })
        })
        dialog.open()
    }

    Component {
        id: stepDialog
        StepDialog { controller: sheet.controller; messageBar: sheet.messageBar; taskId: sheet.taskId }
    }
    Component {
        id: editDialog
        EditTaskDialog { controller: sheet.controller; messageBar: sheet.messageBar; picker: sheet.picker; taskId: sheet.taskId }
    }
    Component {
        id: confirmDelete
        ConfirmDialog {
            objectName: "deleteConfirm"
            title: "حذف المهمة؟"
            text: "ستحذف هذه المهمة وخطواتها، وتُلغى منبّهاتها المرتبطة على الأجهزة بعد وصول التغيير."
            confirmText: "حذف"
            destructive: true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        visible: sheet.found
        spacing: 8
        LayoutMirroring.enabled: true
        LayoutMirroring.childrenInherit: true

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "detailsHeading"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: "تفاصيل المهمة"
                font.pixelSize: 22
                font.weight: Font.Bold
            }
            IconButton {
                objectName: "detailsEdit"
                icon.source: Icons.source("edit")
                Accessible.name: "تعديل"
                ToolTip.visible: hovered
                ToolTip.text: "تعديل"
                onClicked: {
                    const dialog = editDialog.createObject(Overlay.overlay)
                    dialog.closed.connect(dialog.destroy)
                    dialog.open()
                }
            }
            IconButton {
                objectName: "detailsClose"
                icon.source: Icons.source("close")
                Accessible.name: "إغلاق"
                ToolTip.visible: hovered
                ToolTip.text: "إغلاق"
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: "#E1E8E5" }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: scroller.availableWidth
                spacing: 10

                RowLayout {
                    Layout.fillWidth: true
                    KCheckBox {
                        objectName: "detailsCompleted"
                        checked: sheet.task.completed === true
                        Accessible.name: "مكتملة"
                        onToggled: {
                            const value = checked
                            checked = Qt.binding(() => sheet.task.completed === true)
                            sheet.toggleCompleted(value)
                        }
                    }
                    Label {
                        objectName: "detailsTitle"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: sheet.task.title || ""
                        wrapMode: Text.Wrap
                        font.pixelSize: 22
                        font.weight: Font.Bold
                    }
                }
                RowLayout {
                    spacing: 8
                    Icon { name: "calendar"; size: 20 }
                    Label { objectName: "detailsDate"; text: sheet.task.dateText || ""; color: "#607D8B" }
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    visible: (sheet.task.notes || "") !== ""
                    text: sheet.task.notes || ""
                    wrapMode: Text.Wrap
                    font.pixelSize: 16
                    lineHeight: 1.5
                }
                Label {
                    Layout.topMargin: 8
                    objectName: "detailsStepsHeading"
                    text: "الخطوات  " + (sheet.task.stepsCount || "")
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                }
                Repeater {
                    model: stepRows
                    delegate: RowLayout {
                        id: stepRow
                        required property int index
                        required property string stepId
                        required property string title
                        required property bool completed
                        objectName: "step-" + index
                        Layout.fillWidth: true
                        KCheckBox {
                            objectName: "stepCheck-" + stepRow.index
                            checked: stepRow.completed
                            Accessible.name: stepRow.title
                            onToggled: {
                                const value = checked
                                checked = Qt.binding(() => stepRow.completed)
                                sheet.controller.saveStep(sheet.taskId, stepRow.stepId,
                                                          stepRow.title, value,
                                                          function (ok, message) {
                                    if (!ok) sheet.messageBar.show(message)
                                })
                            }
                        }
                        Label {
                            objectName: "stepTitle-" + stepRow.index
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            text: stepRow.title
                            font.strikeout: stepRow.completed
                            color: stepRow.completed ? "#607D8B" : "#1B1F1E"
                            wrapMode: Text.Wrap
                        }
                        IconButton {
                            id: stepMenuButton
                            objectName: "stepMenu-" + stepRow.index
                            icon.source: Icons.source("more")
                            Accessible.name: "خيارات الخطوة"
                            onClicked: menu.open()
                            // The button's own tip, not the shared one: it
                            // leaves at once when the menu opens instead of
                            // fading out over it.
                            ToolTip {
                                text: "خيارات الخطوة"
                                visible: stepMenuButton.hovered && !menu.visible
                                exit: null
                            }
                            KMenu {
                                id: menu
                                MenuItem {
                                    objectName: "stepEdit-" + stepRow.index
                                    text: "تعديل"
                                    onTriggered: sheet.openStep(stepRow.stepId, stepRow.title)
                                }
                                MenuItem {
                                    objectName: "stepUp-" + stepRow.index
                                    text: "إلى أعلى"
                                    onTriggered: sheet.moveStep(stepRow.stepId, true)
                                }
                                MenuItem {
                                    objectName: "stepDown-" + stepRow.index
                                    text: "إلى أسفل"
                                    onTriggered: sheet.moveStep(stepRow.stepId, false)
                                }
                            }
                        }
                    }
                }
                KButton {
                    objectName: "addStep"
                    kind: "text"
                    iconName: "add"
                    text: "أضف مهمة فرعية"
                    onClicked: sheet.openStep("", "")
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#E1E8E5" }
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: "المنبّهات"
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                    }
                    IconButton {
                        objectName: "detailsAddReminder"
                        icon.source: Icons.source("alarm-add")
                        icon.color: enabled ? "#147D72" : "#B9C4C1"
                        enabled: sheet.task.completed !== true
                        Accessible.name: "أضف منبّهًا"
                        ToolTip.visible: hovered
                        ToolTip.text: "أضف منبّهًا"
                        onClicked: sheet.screen.showReminderComposer(undefined, undefined, "", sheet.taskId)
                    }
                }
                Label {
                    visible: (sheet.task.reminders || []).length === 0
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    text: "لا يوجد منبّه. موعد المهمة وحده لا يصدر تنبيهًا."
                    color: "#607D8B"
                }
                Repeater {
                    model: sheet.task.reminders || []
                    delegate: ItemDelegate {
                        id: reminderRow
                        required property var modelData
                        Layout.fillWidth: true
                        Accessible.name: modelData.title
                        onClicked: sheet.screen.showReminderComposer(undefined, undefined, modelData.id, "")
                        contentItem: RowLayout {
                            spacing: 12
                            Icon { name: reminderRow.modelData.enabled ? "alarm" : "alarm-off"; size: 22 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; text: reminderRow.modelData.dateText; font.pixelSize: 15 }
                                Label { Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft; text: reminderRow.modelData.stateText; color: "#607D8B"; font.pixelSize: 12 }
                            }
                            IconButton {
                                visible: reminderRow.modelData.enabled
                                icon.source: Icons.source("close")
                                Accessible.name: "إلغاء المنبّه"
                                ToolTip.visible: hovered
                                ToolTip.text: "إلغاء المنبّه"
                                onClicked: sheet.controller.cancelReminder(reminderRow.modelData.id, function (ok, message) {
                                    if (!ok) sheet.messageBar.show(message)
                                })
                            }
                        }
                    }
                }
                KButton {
                    objectName: "deleteTask"
                    kind: "text"
                    iconName: "delete"
                    tint: "#B3261E"
                    text: "حذف المهمة"
                    onClicked: sheet.askDelete()
                }
            }
        }
    }
}
