import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Korvel.App
import "Icons.js" as Icons

// The top-level screen once the store is ready: tasks, reminders, inbox and
// settings behind a navigation rail (wide) or bar (narrow), the sync state,
// and the place where the host's actions arrive.
Item {
    id: home
    objectName: "homeScreen"

    required property AppStore store
    required property var messenger
    readonly property bool narrow: width < 920
    readonly property bool extended: width > 1150
    readonly property alias controller: homeController

    focus: true

    HomeController {
        id: homeController
        objectName: "homeController"
        store: home.store
        messenger: home.messenger
        onComposerRequested: (title) => home.showTaskComposer(title, undefined, () => homeController.actionFinished())
        onDetailsRequested: (taskId) => home.showTaskDetails(taskId, () => homeController.actionFinished())
        onFailed: (message) => home.showError(message)
    }

    Shortcut {
        sequence: "Ctrl+N"
        context: Qt.WindowShortcut
        onActivated: home.showTaskComposer()
    }

    Component.onCompleted: {
        forceActiveFocus()
        const win = home.Window.window
        if (win) {
            const once = function () {
                win.frameSwapped.disconnect(once)
                homeController.requestPendingAction()
            }
            win.frameSwapped.connect(once)
        } else {
            Qt.callLater(homeController.requestPendingAction)
        }
    }

    // ---- Shared functions of the screens ----

    function showError(message) { bar.show(message) }

    // The dialogs are compiled when first opened (the engine keeps each
    // compiled file), not with the screen.
    function dialogType(file) {
        const component = Qt.createComponent(file)
        if (component.status === Component.Error) console.warn(component.errorString())
        return component
    }
    function openDialog(component, properties, done) {
        const dialog = component.createObject(Overlay.overlay, properties)
        if (dialog === null) {
            if (done) done()
            return null
        }
        dialog.finished.connect(function (result) {
            dialog.destroy()
            if (done) done(result)
        })
        dialog.open()
        return dialog
    }
    // `done(task)` gets the created task (as `HomeController.task` gives it),
    // or null when the composer was closed without saving.
    function showTaskComposer(initialTitle, initialDue, done) {
        return openDialog(dialogType("TaskComposer.qml"), {
            controller: homeController, picker: dateTimePicker, messageBar: bar,
            initialTitle: initialTitle, initialDue: initialDue
        }, function (taskId) {
            if (done) done(taskId ? homeController.task(taskId) : null)
        })
    }
    function showTaskDetails(taskId, done) {
        return openDialog(dialogType("TaskDetails.qml"), {
            controller: homeController, picker: dateTimePicker, messageBar: bar, screen: home,
            taskId: taskId
        }, done)
    }
    function showReminderComposer(initialTime, initialTitle, reminderId, taskId, done) {
        return openDialog(dialogType("ReminderComposer.qml"), {
            controller: homeController, picker: dateTimePicker, messageBar: bar,
            initialTime: initialTime, initialTitle: initialTitle,
            reminderId: reminderId || "", taskId: taskId || ""
        }, done)
    }
    // The voice dialog for the store's active profile; `done()` once closed.
    function showVoiceDialog(done) {
        return openDialog(dialogType("VoiceDialog.qml"), {
            store: home.store, messenger: home.messenger, controller: homeController, screen: home
        }, done)
    }
    // Asks before completing a task with unfinished steps; `answer(yes)`.
    function confirmComplete(taskId, completed, answer) {
        if (!homeController.needsConfirm(taskId, completed)) {
            answer(true)
            return
        }
        const dialog = confirmDialog.createObject(Overlay.overlay)
        dialog.answered.connect(function (yes) {
            dialog.destroy()
            answer(yes)
        })
        dialog.open()
    }
    function toggleTask(taskId, value) {
        confirmComplete(taskId, value, function (yes) {
            if (!yes) return
            homeController.setCompleted(taskId, value, function (ok, message) {
                if (!ok) {
                    home.showError(message)
                    return
                }
                bar.showAction(value ? "أُكملت المهمة" : "أُعيد فتح المهمة", "تراجع", function () {
                    // The undo is not asked about and its failure is not shown.
                    if (homeController.task(taskId).found) homeController.setCompleted(taskId, !value, function () {})
                })
            })
        })
    }

    Component {
        id: confirmDialog
        ConfirmDialog {
            objectName: "completeConfirm"
            title: "توجد خطوات غير مكتملة"
            text: "هل تريد إكمال المهمة؟ ستبقى حالات الخطوات كما هي، وتُلغى المنبّهات المرتبطة."
            confirmText: "إكمال المهمة"
        }
    }

    // ---- Frame ----

    readonly property var destinations: [
        { label: "المهام", icon: "tasks" },
        { label: "المنبّهات", icon: "alarm" },
        { label: "الوارد", icon: "inbox" },
        { label: "الإعدادات", icon: "settings" }
    ]

    Rectangle {
        id: rail
        objectName: "navRail"
        visible: !home.narrow
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: visible ? (home.extended ? 220 : 96) : 0
        color: "#F6F8F7"
        Column {
            anchors.top: parent.top
            anchors.topMargin: 76
            width: parent.width
            spacing: 8
            Repeater {
                model: home.destinations
                delegate: Pressable {
                    id: railItem
                    required property var modelData
                    required property int index
                    objectName: "rail-" + index
                    readonly property bool current: homeController.section === index || (index === 0 && (homeController.section < 0 || homeController.section > 3))
                    width: rail.width
                    height: home.extended ? 52 : 68
                    Accessible.name: modelData.label
                    Accessible.role: Accessible.PageTab
                    onClicked: homeController.section = index
                    contentItem: Item {
                        Rectangle {
                            visible: railItem.current
                            x: home.extended ? 12 : (parent.width - 56) / 2
                            y: home.extended ? 2 : 4
                            width: home.extended ? parent.width - 24 : 56
                            height: home.extended ? 48 : 32
                            radius: home.extended ? 24 : 16
                            color: "#B9EFE3"
                        }
                        Row {
                            visible: home.extended
                            anchors.left: parent.left
                            anchors.leftMargin: 28
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 14
                            Icon {
                                name: railItem.modelData.icon
                                color: railItem.current ? "#0B4F47" : "#52605C"
                            }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: railItem.modelData.label
                                font.pixelSize: 14
                                font.weight: railItem.current ? Font.Bold : Font.Normal
                            }
                        }
                        Column {
                            visible: !home.extended
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 8
                            spacing: 10
                            Icon {
                                anchors.horizontalCenter: parent.horizontalCenter
                                name: railItem.modelData.icon
                                color: railItem.current ? "#0B4F47" : "#52605C"
                            }
                            Label {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: railItem.modelData.label
                                font.pixelSize: 12
                                font.weight: railItem.current ? Font.Bold : Font.Normal
                            }
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        objectName: "railDivider"
        visible: rail.visible
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: rail.right
        width: 1
        color: "#E1E8E5"
    }

    Rectangle {
        id: bottomBar
        objectName: "navBar"
        visible: home.narrow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: visible ? 80 : 0
        color: "#EAF0EE"
        // Made only while the window is narrow.
        Loader {
            anchors.fill: parent
            active: home.narrow
            sourceComponent: navBarRow
        }
    }
    Component {
        id: navBarRow
        Row {
            Repeater {
                model: home.destinations
                delegate: Pressable {
                    id: barItem
                    required property var modelData
                    required property int index
                    objectName: "bar-" + index
                    readonly property bool current: homeController.section === index || (index === 0 && (homeController.section < 0 || homeController.section > 3))
                    width: bottomBar.width / 4
                    height: bottomBar.height
                    Accessible.name: modelData.label
                    Accessible.role: Accessible.PageTab
                    onClicked: homeController.section = index
                    contentItem: Item {
                        Rectangle {
                            visible: barItem.current
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 12
                            width: 64
                            height: 32
                            radius: 16
                            color: "#B9EFE3"
                        }
                        Icon {
                            name: barItem.modelData.icon
                            color: barItem.current ? "#0B4F47" : "#52605C"
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 16
                        }
                        Label {
                            text: barItem.modelData.label
                            font.pixelSize: 12
                            font.weight: barItem.current ? Font.Bold : Font.Normal
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 50
                        }
                    }
                }
            }
        }
    }

    Item {
        id: body
        anchors.top: parent.top
        anchors.bottom: bottomBar.top
        anchors.left: rail.visible ? rail.right : parent.left
        anchors.leftMargin: rail.visible ? 1 : 0
        anchors.right: parent.right

        // Top bar: the product mark and name, and the sync state at the end.
        Item {
            id: topBar
            objectName: "topBar"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: 64
            Row {
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Rectangle {
                    width: 32
                    height: 32
                    radius: 9
                    color: "#147D72"
                    Icon { anchors.centerIn: parent; name: "check"; size: 22; color: "white" }
                }
                Label {
                    objectName: "productName"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2066Korvel\u2069"
                    font.pixelSize: 22
                    font.weight: Font.Black
                    color: "#1B1F1E"
                }
            }
            IconButton {
                objectName: "syncIcon"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                icon.source: Icons.source(homeController.syncIcon)
                icon.color: "#607D8B"
                Accessible.name: homeController.syncLabel
                ToolTip.visible: hovered
                ToolTip.text: homeController.syncLabel
            }
        }

        // The other sections are made the first time they are shown, so that
        // the home screen's first frame waits only for the tasks.
        StackLayout {
            id: sections
            anchors.top: topBar.bottom
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, 1050)
            currentIndex: homeController.section >= 0 && homeController.section <= 3 ? homeController.section : 0

            TasksSection { controller: homeController; screen: home }
            // The other sections are compiled and made when first shown,
            // then kept with their place and what was typed in them.
            Loader {
                active: homeController.section === 1 || item !== null
                onActiveChanged: if (active) setSource("RemindersSection.qml",
                                                       { controller: homeController, screen: home })
            }
            Loader {
                active: homeController.section === 2 || item !== null
                onActiveChanged: if (active) setSource("InboxScreen.qml", {
                    store: home.store, messenger: home.messenger, controller: homeController, screen: home
                })
            }
            Loader {
                active: homeController.section === 3 || item !== null
                onActiveChanged: if (active) setSource("SettingsScreen.qml",
                                                       { store: home.store, messenger: home.messenger, screen: home })
            }
        }
    }

    // The date and time picker, made when first asked for: its calendar and
    // clock are a good part of the screen's memory.
    QtObject {
        id: dateTimePicker
        function pick(initial, futureOnly, done, asker) {
            pickerLoader.active = true
            pickerLoader.item.pick(initial, futureOnly, done, asker)
        }
    }
    Loader {
        id: pickerLoader
        active: false
        onActiveChanged: if (active) setSource("DateTimePicker.qml",
                                               { objectName: "dateTimePicker", controller: homeController })
    }

    MessageBar {
        id: bar
        parent: Overlay.overlay
        // Above the bottom navigation bar, never over its destinations.
        bottomInset: bottomBar.height
    }
}
